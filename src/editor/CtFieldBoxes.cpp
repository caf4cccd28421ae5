#include "editor/CtFieldBoxes.h"

#include "app/BundlePictures.h"
#include "engine/CtRecord.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

QFont BoxFont(int pixels)
{
    QFont font(QStringLiteral("Helvetica"));
    font.setPixelSize(pixels);
    return font;
}

} // namespace

QFont CtFieldBoxes::NumberFont()
{
    return BoxFont(9);
}

QFont CtFieldBoxes::ValueFont()
{
    return BoxFont(11);
}

void CtFieldBoxes::PaintField(QPainter& g, QSize cell, int32_t column, const CtRecord* sample,
                              bool removeIcon)
{
    const int width = cell.width();
    const int height = cell.height();
    g.save();
    g.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box(0.5, 1.5, width - 4 - 1, height - 2 - 1);
    g.setPen(QColor(0x7F, 0x7F, 0x7F));
    g.setBrush(column != -1 ? QColor(0xEE, 0xEE, 0xEE) : QColor(Qt::white));
    g.drawRoundedRect(box, 5.5, 5.5);
    g.setRenderHint(QPainter::Antialiasing, false);
    if (column == -1) {
        g.restore();
        return;
    }

    const QFont numberFont = NumberFont();
    const QFontMetricsF numberMetrics(numberFont);
    const QString number = QString::number(static_cast<int64_t>(column) + 1);
    g.setFont(numberFont);
    g.setPen(QColor(0x93, 0x93, 0x93));
    g.drawText(QPointF(4, Whole((height - numberMetrics.ascent()) / 2.0 + numberMetrics.ascent())),
               number);
    const double left = 4 + numberMetrics.horizontalAdvance(number) + 4;

    double rightMargin = 7;
    if (removeIcon) {
        if (const QImage* icon = RemoveMappingIcon()) {
            const int iconLeft = width - 7 - icon->width();
            g.drawImage(QPoint(iconLeft, Whole((height - icon->height()) / 2.0)), *icon);
            rightMargin = width - iconLeft + 4;
        }
    }

    if (sample) {
        const QString value =
            column < sample->FieldCount()
                ? OneLine(QString::fromUtf8(sample->Field(column).data(),
                                            static_cast<qsizetype>(sample->Field(column).size())))
                : QString();
        const QFont valueFont = ValueFont();
        const QFontMetricsF valueMetrics(valueFont);
        double x = (width - 4 - valueMetrics.horizontalAdvance(value)) / 2.0;
        if (x < left) {
            x = left;
        }
        const QString shown = Shortened(value, width - rightMargin - left, valueMetrics);
        g.setFont(valueFont);
        g.setPen(Qt::black);
        g.drawText(QPointF(Whole(x),
                           Whole((height - valueMetrics.ascent()) / 2.0 + valueMetrics.ascent())),
                   shown);
    }
    g.restore();
}

QString CtFieldBoxes::OneLine(QString value)
{
    static const QString mark = QStringLiteral(" \u21B5 ");
    value.replace(QStringLiteral("\r\n"), mark);
    for (const QChar lineBreak : {QChar(u'\n'), QChar(u'\r'), QChar(QChar::LineSeparator),
                                  QChar(QChar::ParagraphSeparator)}) {
        value.replace(lineBreak, mark);
    }
    return value;
}

QString CtFieldBoxes::Shortened(const QString& value, double room, const QFontMetricsF& metrics)
{
    if (metrics.horizontalAdvance(value) <= room) {
        return value;
    }
    // Whole characters only (never half a surrogate pair).
    const std::u32string characters = value.toStdU32String();
    const auto prefix = [&characters](size_t count) {
        return QString::fromUcs4(characters.data(), static_cast<qsizetype>(count));
    };
    // A value may be thousands of characters long, and every paint shortens it anew. A prefix
    // that is wider than the room (with a margin for the shaping at the cut) even without the
    // ellipsis cannot fit with it, so dropping characters starts at the longest prefix that is
    // not, found by doubling and halving on short texts.
    const double limit = room + metrics.height();
    size_t fitting = 0;
    size_t wider = characters.size();
    for (size_t count = 16; count < wider; count *= 2) {
        if (metrics.horizontalAdvance(prefix(count)) > limit) {
            wider = count;
            break;
        }
        fitting = count;
    }
    while (wider - fitting > 1) {
        const size_t middle = fitting + (wider - fitting) / 2;
        if (metrics.horizontalAdvance(prefix(middle)) > limit) {
            wider = middle;
        } else {
            fitting = middle;
        }
    }
    const QString ellipsis(QChar(0x2026));
    for (size_t kept = std::min(fitting, characters.size() - 1) + 1; kept-- > 0;) {
        const QString shown = prefix(kept) + ellipsis;
        if (metrics.horizontalAdvance(shown) <= room) {
            return shown;
        }
    }
    return ellipsis;
}

int CtFieldBoxes::Whole(double value)
{
    return static_cast<int>(std::floor(value));
}

void CtFieldBoxes::FillFieldList(QStandardItemModel& model, int32_t fieldCount)
{
    model.clear();
    model.setColumnCount(1);
    for (int32_t i = 0; i < fieldCount; ++i) {
        auto* item = new QStandardItem();
        item->setData(i, Qt::UserRole);
        item->setEditable(false);
        model.appendRow(item);
    }
}

int32_t CtFieldBoxes::ColumnOfRow(const QStandardItemModel& model, int row)
{
    if (row < 0 || row >= model.rowCount()) {
        return -1;
    }
    return model.item(row, 0)->data(Qt::UserRole).toInt();
}

CtFloater::CtFloater(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Floater"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // Erased to the window's background before each paint.
    setAutoFillBackground(true);
}

void CtFloater::paintEvent(QPaintEvent*)
{
    if (Paint) {
        QPainter g(this);
        Paint(g, size());
    }
}
