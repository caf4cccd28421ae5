#include "splitter/CanvasSmartSplitterDebugger.h"

#include "splitter/SmartSplitter.h"
#include "splitter/SplitterControls.h"
#include "ui/Dialogs.h"
#include "ui/EdgeLocks.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace splitterctl;

namespace {

bool g_failPicture = false;

const QColor kRed(200, 0, 0);
const QColor kGreen(0, 150, 0);
const QColor kBlue(0, 0, 150);

QFont LabelFont()
{
    QFont font(QStringLiteral("Geneva"));
    font.setPixelSize(9);
    font.setBold(true);
    return font;
}

} // namespace

CanvasSmartSplitterDebugger::CanvasSmartSplitterDebugger(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

CanvasSmartSplitterDebugger::~CanvasSmartSplitterDebugger() = default;

void CanvasSmartSplitterDebugger::SetFailPictureForTesting(bool fail)
{
    g_failPicture = fail;
}

QRect CanvasSmartSplitterDebugger::dirtyRect() const
{
    if (minXdrawn >= maxXdrawn || minYdrawn >= maxYdrawn) {
        return {};
    }
    return QRect(minXdrawn, minYdrawn, maxXdrawn - minXdrawn, maxYdrawn - minYdrawn);
}

void CanvasSmartSplitterDebugger::Event_Open()
{
    m_opened = true;
    EdgeLocks::Set(this, LockLeft | LockTop | LockRight | LockBottom);
    QWidget* content = ContentOf(this);
    if (content && content != this) {
        setGeometry(0, 0, content->width(), content->height());
    }
    raise();
    boxHeight = 11;
}

void CanvasSmartSplitterDebugger::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_opened) {
        Event_Open();
    }
}

bool CanvasSmartSplitterDebugger::createP()
{
    if (debug && !p) {
        QSize size(1024, 768);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            size = screen->size();
        }
        auto picture = g_failPicture
                           ? std::make_unique<QImage>()
                           : std::make_unique<QImage>(size, QImage::Format_ARGB32_Premultiplied);
        if (picture->isNull()) {
            if (!alreadyWarned) {
                alreadyWarned = true;
                ShowMessageBox(QStringLiteral("CanvasSmartSplitterDebugger can not be "
                                              "initialized.   Not enough available memory."),
                               window());
            }
        } else {
            picture->fill(Qt::transparent);
            p = std::move(picture);
        }
    }
    return !p;
}

void CanvasSmartSplitterDebugger::clearP()
{
    if (createP()) {
        return;
    }
    QPainter g(p.get());
    g.setCompositionMode(QPainter::CompositionMode_Source);
    g.fillRect(0, 0, width(), height(), Qt::transparent);
    minXdrawn = width();
    minYdrawn = height();
    maxXdrawn = 0;
    maxYdrawn = 0;
}

void CanvasSmartSplitterDebugger::paintEvent(QPaintEvent*)
{
    QPainter g(this);
    Event_Paint(g);
}

void CanvasSmartSplitterDebugger::Event_Paint(QPainter& g)
{
    if (debug && p) {
        const QRect dirty = dirtyRect();
        if (!dirty.isEmpty()) {
            g.drawImage(dirty.topLeft(), *p, dirty);
        }
    }
    if (width() != lastWidth || height() != lastHeight) {
        clearP();
    }
    lastWidth = width();
    lastHeight = height();
}

void CanvasSmartSplitterDebugger::drawRect(int x, int y, int w, int h)
{
    {
        QPainter g(p.get());
        // A 2 x 2 pen frames the rectangle from the inside.
        g.fillRect(x, y, w, std::min(2, h), m_pen);
        g.fillRect(x, y + h - 2, w, std::min(2, h), m_pen);
        g.fillRect(x, y, std::min(2, w), h, m_pen);
        g.fillRect(x + w - 2, y, std::min(2, w), h, m_pen);
    }
    minXdrawn = std::min(minXdrawn, x);
    minYdrawn = std::min(minYdrawn, y);
    maxXdrawn = std::max(maxXdrawn, x + w);
    maxYdrawn = std::max(maxYdrawn, y + h);
}

void CanvasSmartSplitterDebugger::drawLine(int x1, int y1, int x2, int y2)
{
    // The 2 x 2 pen hangs below and right of each point of the line.
    QPainter g(p.get());
    const int dx = std::abs(x2 - x1);
    const int dy = -std::abs(y2 - y1);
    const int sx = x1 < x2 ? 1 : -1;
    const int sy = y1 < y2 ? 1 : -1;
    int err = dx + dy;
    int x = x1;
    int y = y1;
    for (;;) {
        g.fillRect(x, y, 2, 2, m_pen);
        if (x == x2 && y == y2) {
            break;
        }
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

void CanvasSmartSplitterDebugger::drawX(QWidget* control)
{
    const int l = Left(control);
    const int t = Top(control);
    const int w = Width(control);
    const int h = Height(control);
    drawLine(l, t, l + w - 2, t + h - 2);
    drawLine(l, t + h - 2, l + w - 2, t);
}

void CanvasSmartSplitterDebugger::drawBox(QWidget* control)
{
    drawRect(Left(control), Top(control), Width(control), Height(control));
    if (!IsVisible(control)) {
        drawX(control);
    }
}

void CanvasSmartSplitterDebugger::drawBoxedString(const QString& text, int x, int y, int align)
{
    const QFont font = LabelFont();
    const int w = QFontMetrics(font).horizontalAdvance(text) + 2;
    if (align == 1) {
        x = x - w / 2;
    } else if (align == 2) {
        x = x - w;
    }
    QPainter g(p.get());
    g.fillRect(x, y, w, boxHeight, m_pen);
    g.setFont(font);
    g.setPen(Grey(0.94));
    g.drawText(x + 1, y + 9, text);
}

void CanvasSmartSplitterDebugger::markControl(QWidget* control)
{
    if (!p || !control) {
        return;
    }
    m_pen = kRed;
    drawBox(control);
}

void CanvasSmartSplitterDebugger::markSplitter(SmartSplitter* splitter, int minLimit, int maxLimit,
                                               bool vertical)
{
    if (!p || !splitter) {
        return;
    }
    const int l = Left(splitter);
    const int t = Top(splitter);
    const int w = Width(splitter);
    const int h = Height(splitter);
    m_pen = kGreen;
    drawBox(splitter);
    const QString minOffset =
        QStringLiteral("minLOffset=") + QString::number(splitter->MinLimitOffset);
    const QString maxOffset =
        QStringLiteral("maxLOffset=") + QString::number(splitter->MaxLimitOffset);
    const QString minText = QStringLiteral("minLimit=") + QString::number(minLimit);
    const QString maxText = QStringLiteral("maxLimit=") + QString::number(maxLimit);
    if (vertical) {
        m_pen = kBlue;
        const int a = minLimit + splitter->MinLimitOffset;
        drawLine(a, t, a, t + h - 2);
        drawBoxedString(minOffset, a, t + h / 2 - boxHeight, 0);
        const int b = maxLimit - splitter->MaxLimitOffset;
        drawLine(b, t, b, t + h - 2);
        drawBoxedString(maxOffset, b, t + h / 2, 2);
        m_pen = kGreen;
        drawRect(minLimit, t, maxLimit - minLimit, h);
        drawLine(minLimit + 20, t, maxLimit - 22, t + h - 2);
        drawBoxedString(minText, minLimit, t, 0);
        drawBoxedString(maxText, maxLimit, t + h - boxHeight, 2);
    } else {
        const int c = l + w / 2;
        m_pen = kBlue;
        const int a = minLimit + splitter->MinLimitOffset;
        drawLine(l, a, l + w - 2, a);
        drawBoxedString(minOffset, c, a, 1);
        const int b = maxLimit - splitter->MaxLimitOffset;
        drawLine(l, b, l + w - 2, b);
        drawBoxedString(maxOffset, c, b - boxHeight + 2, 1);
        m_pen = kGreen;
        drawRect(l, minLimit, w, maxLimit - minLimit);
        drawLine(l + 20, minLimit, l + w - 22, maxLimit - 2);
        drawBoxedString(minText, l, minLimit, 0);
        drawBoxedString(maxText, l + w, maxLimit - boxHeight, 2);
    }
}
