#include "editor/CtFieldBoxes.h"

#include "app/BundlePictures.h"
#include "engine/CtRecord.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <string_view>

namespace {

QFont BoxFont(int pixels)
{
    QFont font(QStringLiteral("Helvetica"));
    font.setPixelSize(pixels);
    return font;
}

std::atomic<uint64_t> g_textWork{0};

double Advance(const QFontMetricsF& metrics, const QString& text)
{
    g_textWork.fetch_add(static_cast<uint64_t>(text.size()), std::memory_order_relaxed);
    return metrics.horizontalAdvance(text);
}

void Draw(QPainter& g, QPointF at, const QString& text)
{
    g_textWork.fetch_add(static_cast<uint64_t>(text.size()), std::memory_order_relaxed);
    g.drawText(at, text);
}

// How many characters of a value are enough to fill `room` pixels: more than a box can show
// even in its narrowest glyphs.
size_t CharactersFor(double room)
{
    return static_cast<size_t>(std::clamp(room, 0.0, 100000.0)) * 2 + 16;
}

// The first `count` characters of UTF-8 `text` (whole sequences), and whether any were left.
std::string_view Utf8Prefix(std::string_view text, size_t count, bool& cut)
{
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            continue; // a continuation byte of the character before it
        }
        if (characters++ == count) {
            cut = true;
            return text.substr(0, i);
        }
    }
    cut = false;
    return text;
}

} // namespace

uint64_t CtFieldBoxes::TextWork()
{
    return g_textWork.load(std::memory_order_relaxed);
}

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
    Draw(g, QPointF(4, Whole((height - numberMetrics.ascent()) / 2.0 + numberMetrics.ascent())),
         number);
    const double left = 4 + Advance(numberMetrics, number) + 4;

    double rightMargin = 7;
    if (removeIcon) {
        if (const QImage* icon = RemoveMappingIcon()) {
            const int iconLeft = width - 7 - icon->width();
            g.drawImage(QPoint(iconLeft, Whole((height - icon->height()) / 2.0)), *icon);
            rightMargin = width - iconLeft + 4;
        }
    }

    if (sample) {
        // A value may be megabytes long, and the box shows a few dozen of its characters: only
        // a beginning that more than fills the box is converted, measured and drawn, followed
        // by an ellipsis when the value goes on.
        const double room = width - rightMargin - left;
        bool cut = false;
        const std::string_view field =
            column < sample->FieldCount()
                ? Utf8Prefix(sample->Field(column), CharactersFor(room), cut)
                : std::string_view();
        QString value =
            OneLine(QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size())));
        if (cut) {
            value += QChar(0x2026);
        }
        const QFont valueFont = ValueFont();
        const QFontMetricsF valueMetrics(valueFont);
        double x = (width - 4 - Advance(valueMetrics, value)) / 2.0;
        if (x < left) {
            x = left;
        }
        const QString shown = Shortened(value, room, valueMetrics);
        g.setFont(valueFont);
        g.setPen(Qt::black);
        Draw(g,
             QPointF(Whole(x),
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
    // Of a long value only a beginning that more than fills the room is looked at; whole
    // characters only (never half a surrogate pair).
    qsizetype head = std::min<qsizetype>(value.size(), static_cast<qsizetype>(CharactersFor(room)));
    if (head < value.size() && head > 0 && value.at(head - 1).isHighSurrogate()) {
        --head;
    }
    const bool cut = head < value.size();
    if (!cut && Advance(metrics, value) <= room) {
        return value;
    }
    const std::u32string characters = value.left(head).toStdU32String();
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
        if (Advance(metrics, prefix(count)) > limit) {
            wider = count;
            break;
        }
        fitting = count;
    }
    while (wider - fitting > 1) {
        const size_t middle = fitting + (wider - fitting) / 2;
        if (Advance(metrics, prefix(middle)) > limit) {
            wider = middle;
        } else {
            fitting = middle;
        }
    }
    const QString ellipsis(QChar(0x2026));
    for (size_t kept = std::min(fitting, characters.size() - 1) + 1; kept-- > 0;) {
        const QString shown = prefix(kept) + ellipsis;
        if (Advance(metrics, shown) <= room) {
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
