// SmartSplitter: grips, concealing, the cursor and the debug overlay.
#include "splitter/CanvasSmartSplitterDebugger.h"
#include "splitter/SmartSplitter.h"
#include "splitter/SplitterControls.h"
#include "ui/Dialogs.h"

#include <QPainter>

#include <algorithm>

using namespace splitterctl;

namespace {

void Pixel(QPainter& g, int x, int y, const QColor& color)
{
    g.fillRect(x, y, 1, 1, color);
}

// An axis-aligned line of one pixel's width, both ends included.
void Line(QPainter& g, int x1, int y1, int x2, int y2, const QColor& color)
{
    // Taking the smaller corner and the absolute extents lets the two ends come in either order.
    g.fillRect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1) + 1, std::abs(y2 - y1) + 1,
               color);
}

} // namespace

void SmartSplitter::setHandleType(int type)
{
    // Types 1 to 4 are fixed styles, 0 chooses one from the frame and the size, and any other
    // value draws no grips.
    switch (type) {
    case 1:
        handleDimple = false;
        handleLarge = false;
        handleCount = 3;
        break;
    case 2:
        handleDimple = false;
        handleLarge = true;
        handleCount = 2;
        break;
    case 3:
        handleDimple = true;
        handleLarge = false;
        handleCount = 3;
        break;
    case 4:
        handleDimple = true;
        handleLarge = true;
        handleCount = 1;
        break;
    case 0: {
        // Before opening the orientation follows the shape.
        const bool vertical = m_opened ? isVertical : width() < height();
        const int thickness = vertical ? width() : height();
        const int length = vertical ? height() : width();
        // Dimples are used only for frame type 9 on a parent that is not a TabPanel.
        handleDimple =
            FrameTypeOf(this) == 9 && KindOf(ParentControlOf(this)) != ControlKind::TabPanel;
        handleLarge = false;
        if (handleDimple) {
            handleCount = 3;
            // Example: a dimpled bar 6 thick and 30 long gets a single large dimple.
            if (thickness > 5 && length > 20) {
                handleLarge = true;
                handleCount = 1;
            }
        } else {
            handleCount = 3;
            // Example: a plain bar 14 thick and 200 long gets two large bars, one 8 thick gets two
            // small ones, and one 11 thick and short gets three small ones.
            if (thickness > 12 && length > 120) {
                handleLarge = true;
                handleCount = 2;
            } else if (thickness < 10) {
                handleCount = 2;
            }
        }
        break;
    }
    default:
        handleCount = 0;
        break;
    }
    repaint();
}

void SmartSplitter::setConceal(bool on)
{
    conceal = on;
    repaint();
}

void SmartSplitter::assignCursor()
{
    // A concealed or disabled bar falls back to the parent's cursor. A vertical bar drags
    // sideways, so it gets the horizontal split cursor.
    if (conceal || !isEnabled()) {
        unsetCursor();
    } else {
        setCursor(isVertical ? Qt::SplitHCursor : Qt::SplitVCursor);
    }
}

bool SmartSplitter::IsActiveLook() const
{
    // The opening flag keeps the active look until the window first becomes active, at which point
    // drawHandle clears it.
    return (isActiveWindow() && isEnabled()) || opening;
}

void SmartSplitter::paintEvent(QPaintEvent*)
{
    QPainter g(this);
    // Event_Paint draws the grips first and then emits Paint, so subscribers draw on top of them.
    Event_Paint(g);
}

void SmartSplitter::Event_Paint(QPainter& g)
{
    drawHandle(g);
    emit Paint(g);
}

void SmartSplitter::drawHandle(QPainter& g)
{
    if (isActiveWindow()) {
        opening = false;
    }
    if (conceal) {
        return;
    }
    g.setRenderHint(QPainter::Antialiasing, false);
    const int w = width();
    const int h = height();
    const int cx = w / 2;
    const int cy = h / 2;
    // During a drag without live dragging, the bar is drawn as a dark outline filled with the
    // window colour.
    if (DisableLiveDrag && mouseDownTriggered) {
        // A bar reaching above the window's top edge has the frame's top side out of sight, at
        // the window's top; 2 pixels above the bar draw the same as any farther.
        const int barTop = Top(this);
        // Example: barTop -7 gives top -2 and barTop -1 gives -1, while any barTop of 0 or more
        // gives 0.
        const int top = barTop < 0 ? std::max(barTop, -2) : 0;
        const int frameHeight = h - top;
        Line(g, 0, top, w - 1, top, colorDark);
        Line(g, 0, top + frameHeight - 1, w - 1, top + frameHeight - 1, colorDark);
        Line(g, 0, top, 0, top + frameHeight - 1, colorDark);
        Line(g, w - 1, top, w - 1, top + frameHeight - 1, colorDark);
        if (w > 2 && frameHeight > 2) {
            g.fillRect(1, top + 1, w - 2, frameHeight - 2, palette().window());
        }
    }
    const int n = handleCount;
    if (n <= 0) {
        return;
    }
    // The grips lie `step` apart around the centre; only those that reach into the bar are
    // drawn (a grip reaches at most 2 pixels from its place).
    const double s = handleDimple ? (handleLarge ? 5.0 : 3.0) : (handleLarge ? 1.5 : 1.0);
    // After truncation, step is 10 for large dimples, 6 for small ones, 3 for large bars and 2 for
    // small bars.
    const int step = static_cast<int>(2 * s);
    // The grips are centred on the bar. Examples: three small bars (s=1) start at -2 and take
    // offsets -2, 0 and 2 with lastOffset 3. Two large bars (s=1.5) start at trunc(-1.5) = -1 and
    // take -1 and 2. One large dimple takes only 0.
    const qint64 firstOffset = static_cast<qint64>(s * (1.0 - n));
    const double lastOffset = n * s;
    // Offsets whose place lies within 3 pixels of the bar: the place is centre - offset for
    // dimples and centre + offset for bars, along the bar's length (dimples) or thickness.
    const bool alongLength = handleDimple;
    const qint64 centre = (isVertical == alongLength) ? cy : cx;
    const qint64 extent = (isVertical == alongLength) ? h : w;
    const qint64 lowest = alongLength ? centre - extent - 3 : -centre - 3;
    const qint64 highest = alongLength ? centre + 3 : extent - centre + 3;
    qint64 offset = firstOffset;
    if (offset < lowest) {
        // This jumps by a whole number of steps (a ceiling division) to the first offset at or
        // above lowest, so the grip spacing is kept.
        offset += (lowest - offset + step - 1) / step * step;
    }
    // The walk ends at whichever comes first: the bar's far bound or the last grip.
    for (; offset <= highest && static_cast<double>(offset) <= lastOffset; offset += step) {
        if (handleDimple) {
            if (isVertical) {
                drawDimple(g, cx, static_cast<int>(cy - offset));
            } else {
                drawDimple(g, static_cast<int>(cx - offset), cy);
            }
        } else if (isVertical) {
            drawBar(g, static_cast<int>(cx + offset), cy);
        } else {
            drawBar(g, cx, static_cast<int>(cy + offset));
        }
    }
}

void SmartSplitter::drawBar(QPainter& g, int x, int y)
{
    const bool enabledLook = IsActiveLook();
    const QColor light = enabledLook ? colorLight : colorLightDisabled;
    const QColor medium = enabledLook ? colorMedium : colorMediumDisabled;
    const QColor dark = enabledLook ? colorDark : colorDarkDisabled;
    // l is the half-length. A small grip is one dark line of 11 pixels. A large grip is 19 pixels
    // long: a light line with a medium line beside it and medium caps at both ends.
    const int l = handleLarge ? 9 : 5;
    if (isVertical) {
        if (!handleLarge) {
            Line(g, x, y - l, x, y + l, dark);
            return;
        }
        Line(g, x, y - l, x, y + l, light);
        Line(g, x - 1, y - l, x - 1, y + l, medium);
        Line(g, x - 1, y - l, x, y - l, medium);
        Line(g, x - 1, y + l, x, y + l, medium);
    } else {
        if (!handleLarge) {
            Line(g, x - l, y, x + l, y, dark);
            return;
        }
        Line(g, x - l, y, x + l, y, light);
        Line(g, x - l, y - 1, x + l, y - 1, medium);
        Line(g, x - l, y - 1, x - l, y, medium);
        Line(g, x + l, y - 1, x + l, y, medium);
    }
}

void SmartSplitter::drawDimple(QPainter& g, int x, int y)
{
    g.setRenderHint(QPainter::Antialiasing, false);
    const bool enabledLook = IsActiveLook();
    // The large dimple is a 5 by 5 block from the table, placed from x-2 to x+2. Entries below
    // zero are left unpainted.
    if (handleLarge) {
        const auto& table = enabledLook ? dimplePixelValue : dimplePixelValueDisabled;
        for (int i = 1; i <= 5; ++i) {
            for (int j = 1; j <= 5; ++j) {
                if (table[i][j] >= 0.0) {
                    Pixel(g, x - 3 + i, y - 3 + j, Grey(table[i][j]));
                }
            }
        }
        return;
    }
    // The small dimple is a 3 by 3 square in the base grey with lower values on its top and left
    // arms and centre, and higher ones on its bottom and right arms. The inactive look adds 0.2 to
    // each value.
    const double raise = enabledLook ? 0.0 : 0.2;
    const double base = backgroundDark ? 0.68 : 0.80;
    g.fillRect(x - 1, y - 1, 3, 3, Grey(base + raise));
    Pixel(g, x - 1, y, Grey(0.44 + raise));
    Pixel(g, x, y - 1, Grey(0.44 + raise));
    Pixel(g, x, y + 1, Grey(0.60 + raise));
    Pixel(g, x + 1, y, Grey(0.60 + raise));
    Pixel(g, x, y, Grey(0.30 + raise));
}

// ---------------------------------------------------------------------------------------------
// Debug overlay

void SmartSplitter::setDebug(bool on)
{
    if (on) {
        // The first CanvasSmartSplitterDebugger found among the window's controls is used.
        for (const WindowControl& entry : ControlsOf(Content())) {
            if (auto* overlay = qobject_cast<CanvasSmartSplitterDebugger*>(entry.control)) {
                debugCanvas = overlay;
                overlay->debug = true;
                break;
            }
        }
        if (!debugCanvas) {
            ShowMessageBox(QStringLiteral("SmartSplitter '") + objectName() +
                               QStringLiteral("' needs a CanvasSmartSplitterDebugger to be "
                                              "present in the window for debug mode to work."),
                           window());
        }
    } else if (debugCanvas) {
        // The canvas gets one last refresh while the pointer is still held.
        debugCanvas->debug = false;
        refreshDebugCanvas();
        debugCanvas = nullptr;
    }
    // Once debugCanvas is null this returns at once.
    refreshDebugCanvas();
}

void SmartSplitter::refreshDebugCanvas()
{
    if (!debugCanvas) {
        return;
    }
    // The canvas is wiped, this bar and its current limits are marked on it, and a repaint is
    // queued.
    debugCanvas->clearP();
    debugCanvas->markSplitter(this, MinLimit, MaxLimit, isVertical);
    debugCanvas->update();
}
