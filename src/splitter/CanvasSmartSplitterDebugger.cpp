/*
 * Draws debugging marks for splitters and controls into an offscreen transparent image and shows
 * that image through a widget laid over the window's content. The image is made on demand by
 * createP when debug is set, and is wiped by clearP whenever the widget's size has changed since
 * the last paint. markControl and markSplitter paint frames, lines and labels into the image.
 * drawRect also widens the min/max drawn bounds, and Event_Paint copies only that dirty part onto
 * the widget.
 */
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

// When set, createP builds a null image instead of a screen-sized one, so the no-memory path (one
// message box, no picture) can be exercised.
bool g_failPicture = false;

// Exact products of two 64-bit coordinates.
__extension__ using Int128 = __int128;

// Coordinates handed to the painter stay within this: far outside any device, and far from
// where the painter's own arithmetic overflows.
constexpr qint64 kPaintRange = qint64{1} << 24;

// Empty when the painter has no device, which makes drawLine visit no points and pins drawRect's
// recorded extent to 0.
QRect DeviceRect(const QPainter& g)
{
    const QPaintDevice* device = g.device();
    return device ? QRect(0, 0, device->width(), device->height()) : QRect();
}

// Fills the rectangle from (x, y) to (x + w, y + h) as QPainter::fillRect does, with corners far
// off the device moved closer: what shows on the device stays the same.
void FillRect(QPainter& g, qint64 x, qint64 y, qint64 w, qint64 h, const QColor& color)
{
    // Example: x = -10^10 and w = 10^10 + 50 give left -16777216 and width 16777266, which fits an
    // int, while the part from 0 to 50 still fills as before.
    const auto near = [](qint64 v) { return std::clamp(v, -kPaintRange, kPaintRange); };
    const qint64 left = near(x);
    const qint64 top = near(y);
    g.fillRect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(near(x + w) - left),
               static_cast<int>(near(y + h) - top), color);
}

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

// The overlay takes no mouse events, no focus and no background, so the widgets beneath keep their
// input and show through.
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

// Empty after clearP, because min is then the width and max is 0, until drawRect widens it. One
// drawRect(10, 20, 30, 40) on a cleared picture gives QRect(10, 20, 30, 40).
QRect CanvasSmartSplitterDebugger::dirtyRect() const
{
    if (minXdrawn >= maxXdrawn || minYdrawn >= maxYdrawn) {
        return {};
    }
    return QRect(minXdrawn, minYdrawn, maxXdrawn - minXdrawn, maxYdrawn - minYdrawn);
}

// Locks all four edges, covers the content widget when ContentOf gives another one, and raises the
// overlay above its siblings. A boxHeight of 11 leaves room for the 9-pixel label font with its
// baseline at y + 9.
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

// Opens on the first show only, unless Event_Open was already called directly.
void CanvasSmartSplitterDebugger::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_opened) {
        Event_Open();
    }
}

// Returns true when there is still no picture: debug is off, or the image could not be allocated.
// The allocation is retried on each call, but alreadyWarned limits the warning to one message box.
// The picture has the primary screen's size, or 1024 x 768 without a screen, and starts fully
// transparent.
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
    // Source mode makes the transparent fill replace pixels; under the default SourceOver a
    // transparent fill would leave the old marks in place.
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

// The size check runs after the copy, so marks made before a resize still show in this paint and
// are gone from the next. On the first paint with debug set, a changed size also makes clearP
// create the picture.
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

QPaintDevice* CanvasSmartSplitterDebugger::markDevice()
{
    return p.get();
}

void CanvasSmartSplitterDebugger::drawRect(QPainter& g, qint64 x, qint64 y, qint64 w, qint64 h)
{
    // A 2 x 2 pen frames the rectangle from the inside.
    FillRect(g, x, y, w, std::min<qint64>(2, h), m_pen);
    // The bottom and right strips start 2 pixels in from the far edges, keeping the whole frame
    // within x .. x + w and y .. y + h.
    FillRect(g, x, y + h - 2, w, std::min<qint64>(2, h), m_pen);
    FillRect(g, x, y, std::min<qint64>(2, w), h, m_pen);
    FillRect(g, x + w - 2, y, std::min<qint64>(2, w), h, m_pen);
    // The recorded extent is clamped to the device, so dirtyRect never reaches outside the
    // picture.
    const QRect area = DeviceRect(g);
    const auto inX = [&area](qint64 v) {
        return static_cast<int>(std::clamp<qint64>(v, 0, area.width()));
    };
    const auto inY = [&area](qint64 v) {
        return static_cast<int>(std::clamp<qint64>(v, 0, area.height()));
    };
    minXdrawn = std::min(minXdrawn, inX(x));
    minYdrawn = std::min(minYdrawn, inY(y));
    maxXdrawn = std::max(maxXdrawn, inX(x + w));
    maxYdrawn = std::max(maxYdrawn, inY(y + h));
}

void CanvasSmartSplitterDebugger::drawLine(QPainter& g, qint64 x1, qint64 y1, qint64 x2, qint64 y2)
{
    // The points of the line are those of Bresenham's algorithm; the 2 x 2 pen hangs below and
    // right of each. Along the longer axis the line has one point per pixel: point k lies k
    // pixels from the start, and (k * minor / major) rounded, halves up, from it across. Only
    // the points whose pen touches the device are visited.
    const QRect area = DeviceRect(g);
    const qint64 dx = x2 >= x1 ? x2 - x1 : x1 - x2;
    const qint64 dy = y2 >= y1 ? y2 - y1 : y1 - y2;
    const int sx = x1 < x2 ? 1 : -1;
    const int sy = y1 < y2 ? 1 : -1;
    const bool alongX = dx >= dy;
    const qint64 major = alongX ? dx : dy;
    const qint64 minor = alongX ? dy : dx;
    const qint64 majorStart = alongX ? x1 : y1;
    const int majorStep = alongX ? sx : sy;
    const qint64 majorEnd = (alongX ? area.width() : area.height()) - 1;
    // The visible points along the longer axis: start + step * k within -1 .. majorEnd.
    qint64 first = 0;
    qint64 last = major;
    // A point at -1 still shows, because its pen covers pixel 0. Example: majorStart = -5 on a
    // device 100 wide with step +1 gives first = 4 and last = min(major, 104).
    if (majorStep > 0) {
        first = std::max(first, -1 - majorStart);
        last = std::min(last, majorEnd - majorStart);
    } else {
        first = std::max(first, majorStart - majorEnd);
        last = std::min(last, majorStart + 1);
    }
    for (qint64 k = first; k <= last; ++k) {
        // Example: for (0,0) to (4,2), major 4 and minor 2 give across values (4+4)/8 = 1, 12/8 =
        // 1, 16/8 = 2 and 20/8 = 2 for k = 1..4. The exact half at k = 1 rounds up. Int128 keeps 2
        // * minor * k from overflowing when both coordinates are near the 64-bit limits.
        const qint64 across =
            major == 0 ? 0
                       : static_cast<qint64>((Int128{2} * minor * k + major) / (Int128{2} * major));
        const qint64 along = majorStart + majorStep * k;
        const qint64 x = alongX ? along : x1 + sx * across;
        const qint64 y = alongX ? y1 + sy * across : along;
        FillRect(g, x, y, 2, 2, m_pen);
    }
}

// The diagonals end at w - 2 and h - 2 because the 2 x 2 pen hangs right and below each point, so
// the last pen fills the far corner pixel.
void CanvasSmartSplitterDebugger::drawX(QPainter& g, QWidget* control)
{
    const qint64 l = Left(control);
    const qint64 t = Top(control);
    const qint64 w = Width(control);
    const qint64 h = Height(control);
    drawLine(g, l, t, l + w - 2, t + h - 2);
    drawLine(g, l, t + h - 2, l + w - 2, t);
}

// Frames the control in the current pen and crosses it out when IsVisible reports it hidden.
void CanvasSmartSplitterDebugger::drawBox(QPainter& g, QWidget* control)
{
    drawRect(g, Left(control), Top(control), Width(control), Height(control));
    if (!IsVisible(control)) {
        drawX(g, control);
    }
}

// align 0 starts the box at x, 1 centres it on x and 2 ends it at x. For a text advance of 40 the
// box is 42 wide, so align 1 moves x left by 21.
void CanvasSmartSplitterDebugger::drawBoxedString(QPainter& g, const QString& text, qint64 x,
                                                  qint64 y, int align)
{
    const QFont font = LabelFont();
    const int w = QFontMetrics(font).horizontalAdvance(text) + 2;
    if (align == 1) {
        x = x - w / 2;
    } else if (align == 2) {
        x = x - w;
    }
    const QRect area = DeviceRect(g);
    if (x + w <= area.left() || x > area.right() || y + boxHeight <= area.top() ||
        y > area.bottom()) {
        return; // wholly off the device
    }
    FillRect(g, x, y, w, boxHeight, m_pen);
    g.setFont(font);
    g.setPen(Grey(0.94));
    // The baseline at y + 9 puts the 9-pixel bold text inside the box, one pixel in from its left
    // edge.
    g.drawText(static_cast<int>(x + 1), static_cast<int>(y + 9), text);
}

// Does nothing until createP has made the picture. The control gets a red frame, plus an X when
// hidden.
void CanvasSmartSplitterDebugger::markControl(QWidget* control)
{
    if (!p || !control) {
        return;
    }
    QPainter g(markDevice());
    m_pen = kRed;
    drawBox(g, control);
}

// The splitter gets a green frame. Blue lines mark its limits shifted inward by MinLimitOffset and
// MaxLimitOffset, and a green rectangle with a diagonal spans minLimit to maxLimit, each labelled
// with its value.
void CanvasSmartSplitterDebugger::markSplitter(SmartSplitter* splitter, int minLimit, int maxLimit,
                                               bool vertical)
{
    if (!p || !splitter) {
        return;
    }
    QPainter g(markDevice());
    const qint64 l = Left(splitter);
    const qint64 t = Top(splitter);
    const qint64 w = Width(splitter);
    const qint64 h = Height(splitter);
    const qint64 low = minLimit;
    const qint64 high = maxLimit;
    m_pen = kGreen;
    drawBox(g, splitter);
    const QString minOffset =
        QStringLiteral("minLOffset=") + QString::number(splitter->MinLimitOffset);
    const QString maxOffset =
        QStringLiteral("maxLOffset=") + QString::number(splitter->MaxLimitOffset);
    const QString minText = QStringLiteral("minLimit=") + QString::number(minLimit);
    const QString maxText = QStringLiteral("maxLimit=") + QString::number(maxLimit);
    // Vertical: the limits are x positions; the lines and rectangle span the splitter's full
    // height.
    if (vertical) {
        m_pen = kBlue;
        const qint64 a = low + splitter->MinLimitOffset;
        drawLine(g, a, t, a, t + h - 2);
        drawBoxedString(g, minOffset, a, t + h / 2 - boxHeight, 0);
        const qint64 b = high - splitter->MaxLimitOffset;
        drawLine(g, b, t, b, t + h - 2);
        drawBoxedString(g, maxOffset, b, t + h / 2, 2);
        m_pen = kGreen;
        drawRect(g, low, t, high - low, h);
        drawLine(g, low + 20, t, high - 22, t + h - 2);
        drawBoxedString(g, minText, low, t, 0);
        drawBoxedString(g, maxText, high, t + h - boxHeight, 2);
    } else {
        const qint64 c = l + w / 2;
        m_pen = kBlue;
        const qint64 a = low + splitter->MinLimitOffset;
        drawLine(g, l, a, l + w - 2, a);
        drawBoxedString(g, minOffset, c, a, 1);
        const qint64 b = high - splitter->MaxLimitOffset;
        drawLine(g, l, b, l + w - 2, b);
        drawBoxedString(g, maxOffset, c, b - boxHeight + 2, 1);
        m_pen = kGreen;
        drawRect(g, l, low, w, high - low);
        drawLine(g, l + 20, low, l + w - 22, high - 2);
        drawBoxedString(g, minText, l, low, 0);
        drawBoxedString(g, maxText, l + w, high - boxHeight, 2);
    }
}
