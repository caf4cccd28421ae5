// SmartSplitter: state, opening and closing, limits, position and dragging.
#include "splitter/SmartSplitter.h"

#include "splitter/CanvasSmartSplitterDebugger.h"
#include "splitter/SplitterControls.h"
#include "ui/Dialogs.h"
#include "ui/EdgeLocks.h"

#include <QCoreApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

using namespace splitterctl;

namespace {

// Posted to the splitter when its window is asked to close: by the time it arrives the window
// has either closed or refused.
const QEvent::Type kCloseCheck = static_cast<QEvent::Type>(QEvent::registerEventType());

// Grey levels of the large dimple in percent, rows y = 1..5, columns x = 1..5; -1 is a corner
// pixel that is not drawn.
constexpr int kDimpleEnabled[5][5] = {
    {-1, 49, 9, 48, -1},    {48, 2, 22, 29, 56},  {11, 37, 64, 75, 65},
    {57, 64, 100, 100, 83}, {-1, 75, 96, 84, -1},
};
// Disabled counterpart of kDimpleEnabled, laid out the same way; OpenSmartSplitter copies both
// tables transposed into the [x][y] arrays, leaving index 0 unused.
constexpr int kDimpleDisabled[5][5] = {
    {-1, 62, 42, 62, -1}, {61, 38, 48, 51, 65}, {44, 57, 71, 76, 72},
    {67, 70, 88, 89, 80}, {-1, 77, 87, 81, -1},
};

} // namespace

// Does no setup: limits, colours and attached controls are all set when the splitter opens,
// through Event_Open or its first showEvent.
SmartSplitter::SmartSplitter(QWidget* parent) : QWidget(parent) {}

SmartSplitter::~SmartSplitter()
{
    // Drop the references without raising Close: the window is going away.
    m_attached.clear();
    minAttachedControl = nullptr;
    maxAttachedControl = nullptr;
    debugCanvas = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Helpers

QWidget* SmartSplitter::Content() const
{
    return ContentOf(this);
}

// The length along which the bar moves: the content area's width for a vertical bar, its height
// otherwise.
int SmartSplitter::WindowSize() const
{
    const QWidget* content = Content();
    // No content area, or a splitter that is its own content, gives 0, so the limits derived from
    // it start at 0.
    if (!content || content == this) {
        return 0;
    }
    return isVertical ? content->width() : content->height();
}

int SmartSplitter::Thickness() const
{
    return isVertical ? Width(this) : Height(this);
}

int SmartSplitter::PositionOf(const QWidget* control) const
{
    return isVertical ? Left(control) : Top(control);
}

int SmartSplitter::SizeOf(const QWidget* control) const
{
    return isVertical ? Width(control) : Height(control);
}

void SmartSplitter::ShowWarning(const QString& text)
{
    ShowMessageBox(text, window());
}

// Read from the top-level window, not from the widget itself; a null widget or a window without
// the property both give 0.
int SmartSplitter::FrameTypeOf(const QWidget* widget)
{
    return widget ? widget->window()->property("zuboFrameType").toInt() : 0;
}

// The pointer goes into m_attached, so it stays valid only until the vector next grows or shrinks
// (attach, unAttach).
SmartSplitter::Attached* SmartSplitter::FindAttached(const QWidget* control)
{
    const int index = indexOfAttached(control);
    return index < 0 ? nullptr : &m_attached[index];
}

// A linear search. A null control returns -1 at once, so it never matches the empty entries left
// by controls destroyed while attached.
int SmartSplitter::indexOfAttached(const QWidget* control) const
{
    if (!control) {
        return -1;
    }
    for (size_t i = 0; i < m_attached.size(); ++i) {
        if (m_attached[i].control == control) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

QWidget* SmartSplitter::attachedControlAt(int index) const
{
    // An index out of range gives null, just as an entry whose control was destroyed does.
    if (index < 0 || index >= attachedCount()) {
        return nullptr;
    }
    return m_attached[index].control;
}

SmartSplitter::AttachedSettings SmartSplitter::attachedSettingsAt(int index) const
{
    AttachedSettings settings;
    // An index out of range returns all-false settings with minSizeVisible 0.
    if (index < 0 || index >= attachedCount()) {
        return settings;
    }
    const Attached& a = m_attached[index];
    settings.behind = a.behind;
    settings.shouldMove = a.shouldMove;
    settings.shouldResize = a.shouldResize;
    settings.shouldCenter = a.shouldCenter;
    settings.normallyVisible = a.normallyVisible;
    settings.minSizeVisible = a.minSizeVisible;
    return settings;
}

std::array<QColor, 6> SmartSplitter::gripColors() const
{
    return {colorLight,         colorMedium,         colorDark,
            colorLightDisabled, colorMediumDisabled, colorDarkDisabled};
}

// Indices 0 to 5 pass the bounds check, but only 1 to 5 are filled at open; index 0 reads the zero
// the arrays start with.
double SmartSplitter::dimpleValue(int x, int y, bool disabled) const
{
    if (x < 0 || x > 5 || y < 0 || y > 5) {
        return 0.0;
    }
    return disabled ? dimplePixelValueDisabled[x][y] : dimplePixelValue[x][y];
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

void SmartSplitter::Event_Open()
{
    // Set first, so that the showEvent a window sends while opening does not open the splitter a
    // second time.
    m_opened = true;
    WatchWindow();
    opening = true;
    isVertical = width() < height();
    // These flags record whether the designed limits and offsets were non-zero before
    // OpenSmartSplitter puts defaults in their place; a designed 0 counts as not set.
    maxLimitPropSet = MaxLimit != 0;
    minLimitPropSet = MinLimit != 0;
    maxLimitOffsetPropSet = MaxLimitOffset != 0;
    minLimitOffsetPropSet = MinLimitOffset != 0;
    if (Debug) {
        setDebug(true);
    }
    if (SwapOrientation) {
        isVertical = !isVertical;
    }
    // Taken before OpenSmartSplitter; resetPosition returns to this position, shifted by the
    // window's growth since open when the bar is locked to the far edge.
    positionAtOpen = position();
    windowSizeAtOpen = WindowSize();
    windowSizeLast = windowSizeAtOpen;
    OpenSmartSplitter();
    // Taken after OpenSmartSplitter, which is what computes proportionValue.
    proportionAtOpen = proportionValue;
}

void SmartSplitter::OpenSmartSplitter()
{
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    showWarningsDialogs = false;
    // A negative designed offset becomes 0, just as the offset setters clamp it.
    MaxLimitOffset = std::max(0, MaxLimitOffset);
    MinLimitOffset = std::max(0, MinLimitOffset);
    atMaxLimit = false;
    atMinLimit = false;
    doNotAttachEmbeddedControls = false;
    if (!minLimitPropSet) {
        MinLimit = 9999;
    }
    // Only the metal frame (type 9) gets the darker greys, and only when the bar's parent is not a
    // tab panel.
    backgroundDark =
        FrameTypeOf(this) == 9 && KindOf(ParentControlOf(this)) != ControlKind::TabPanel;
    colorLight = Grey(0.75);
    colorLightDisabled = Grey(0.87);
    colorMedium = Grey(0.62);
    colorMediumDisabled = Grey(0.82);
    colorDark = Grey(0.55);
    colorDarkDisabled = Grey(0.70);
    if (backgroundDark) {
        colorLight = Grey(0.58);
        colorLightDisabled = Grey(0.63);
        colorMedium = Grey(0.50);
        colorMediumDisabled = Grey(0.55);
        colorDark = Grey(0.42);
        colorDarkDisabled = Grey(0.50);
    }
    assignCursor();
    if (!maxLimitPropSet) {
        // Computed in 64 bits and saturated. For example, a vertical bar 6 wide in a content area
        // 800 wide gets MaxLimit 794.
        MaxLimit = SaturatedInt(qint64{WindowSize()} - Thickness());
    }
    setHandleType(HandleType);
    // On the light background the dimple greys are raised by a tenth, so a table value of 50 gives
    // 0.55.
    const double factor = backgroundDark ? 1.0 : 1.1;
    for (int y = 1; y <= 5; ++y) {
        for (int x = 1; x <= 5; ++x) {
            dimplePixelValue[x][y] = kDimpleEnabled[y - 1][x - 1] / 100.0 * factor;
            dimplePixelValueDisabled[x][y] = kDimpleDisabled[y - 1][x - 1] / 100.0 * factor;
        }
    }
    // Controls are detached before Open is emitted, so the window's handler starts with an empty
    // list. Nearby controls are attached only when that handler attached none itself.
    unAttachAllControls();
    emit Open();
    if (m_attached.empty()) {
        attachNearbyControls();
    }
    assignLimits();
    // Equal limits leave no room to move: the bar counts as at the start.
    const qint64 range = qint64{MaxLimit} - MinLimit;
    // With MinLimit 100, MaxLimit 500 and the bar at 200, the proportion is 100 / 400 = 0.25.
    proportionValue = range == 0 ? 0.0
                                 : static_cast<double>(qint64{position()} - MinLimit) /
                                       static_cast<double>(range);
}

void SmartSplitter::Event_Close()
{
    unAttachAllControls();
    debugCanvas = nullptr;
    emit Close();
}

// Moves the event filter to the current top-level window, so that the right window's closing is
// seen. A splitter that is itself a window watches nothing.
void SmartSplitter::WatchWindow()
{
    QWidget* top = window();
    if (m_window == top) {
        return;
    }
    if (m_window) {
        m_window->removeEventFilter(this);
    }
    m_window = top != this ? top : nullptr;
    m_closeAsked = false;
    if (m_window) {
        m_window->installEventFilter(this);
    }
}

// The window closes: a close request it accepted hides it at once (a hidden window that deletes
// itself on close is deleted later instead); a request it refused leaves it as it was. Either
// way the controls still exist here.
bool SmartSplitter::eventFilter(QObject* watched, QEvent* event)
{
    // Only an open splitter reacts, and WindowClosed clears m_opened, so Hide, DeferredDelete and
    // the posted check close it once at most.
    if (watched == m_window && m_opened) {
        switch (event->type()) {
        case QEvent::Close:
            m_closeAsked = true;
            // Posted rather than handled now, because at this point the window has not yet
            // accepted or refused the request.
            QCoreApplication::postEvent(this, new QEvent(kCloseCheck));
            break;
        case QEvent::Hide:
            if (m_closeAsked) {
                WindowClosed();
            }
            break;
        case QEvent::DeferredDelete:
            WindowClosed();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SmartSplitter::customEvent(QEvent* event)
{
    if (event->type() != kCloseCheck) {
        QWidget::customEvent(event);
        return;
    }
    // No hiding followed the request: it was refused, or the window was hidden already.
    if (m_closeAsked && m_window && m_window->isHidden()) {
        WindowClosed();
    }
    m_closeAsked = false;
}

void SmartSplitter::WindowClosed()
{
    m_closeAsked = false;
    if (!m_opened) {
        return;
    }
    // Cleared before Event_Close runs, so that the next showEvent calls Event_Open again.
    m_opened = false; // shown again, the window opens its splitter again
    Event_Close();
}

void SmartSplitter::Event_MouseEnter()
{
    assignCursor();
    emit MouseEnter();
}

void SmartSplitter::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Opens on the first show and on each show after a close; a splitter already open is left as
    // it is.
    if (!m_opened) {
        Event_Open();
    }
}

// ---------------------------------------------------------------------------------------------
// Limits, stop zones, position and proportion

void SmartSplitter::setMaxLimit(int value)
{
    MaxLimit = value;
    // Setting a limit by number drops the control it was tied to, and the same goes for the min
    // side.
    maxAttachedControl = nullptr;
    refreshDebugCanvas();
}

void SmartSplitter::setMinLimit(int value)
{
    MinLimit = value;
    minAttachedControl = nullptr;
    refreshDebugCanvas();
}

void SmartSplitter::setMaxLimitOffset(int value)
{
    MaxLimitOffset = std::max(value, 0);
    refreshDebugCanvas();
}

void SmartSplitter::setMinLimitOffset(int value)
{
    MinLimitOffset = std::max(value, 0);
    refreshDebugCanvas();
}

void SmartSplitter::setMinLimitOffset(QWidget* control)
{
    if (!control) {
        return;
    }
    assignLimits();
    // The stop zone reaches to the control's far edge. For example, with MinLimit 0 and a control
    // at 10 that is 150 long, MinLimitOffset is 160. assignLimits runs first so that MinLimit is
    // current.
    MinLimitOffset = SaturatedInt(qint64{PositionOf(control)} + SizeOf(control) - MinLimit);
    refreshDebugCanvas();
}

void SmartSplitter::setMaxLimitOffset(QWidget* control)
{
    if (!control) {
        return;
    }
    assignLimits();
    // For example, with MaxLimit 794, a control at 700 and a bar 6 thick, MaxLimitOffset is 794 -
    // 700 + 6 = 100.
    MaxLimitOffset = SaturatedInt(qint64{MaxLimit} - PositionOf(control) + Thickness());
    refreshDebugCanvas();
}

int SmartSplitter::position() const
{
    return isVertical ? Left(this) : Top(this);
}

void SmartSplitter::setPosition(int newPosition)
{
    // With nothing attached the call does nothing (it warns only while warnings are on).
    if (warningIfNonAttached(QStringLiteral("setPosition"))) {
        return;
    }
    // Kept as 64-bit, so newPosition - before cannot overflow int even when the two are at
    // opposite ends of its range.
    const qint64 before = position();
    moveDistance(newPosition - before, false);
    if (DisableLiveDrag) {
        // Uses the distance the bar really moved, which can be shorter than asked, not newPosition
        // - before.
        adjustAttachedControls(position() - before, true);
    }
    refreshDebugCanvas();
}

void SmartSplitter::resetPosition()
{
    if (StayProportional) {
        setProportion(QVariant(proportionAtOpen));
        return;
    }
    const int locks = EdgeLocks::Of(this);
    // For example, a bar opened at 300 in a window 800 long is set to 500 once the window is 1000
    // long.
    const bool lockedToFarEdge = isVertical ? (locks & LockRight) : (locks & LockBottom);
    if (lockedToFarEdge) {
        setPosition(SaturatedInt(qint64{positionAtOpen} + WindowSize() - windowSizeAtOpen));
    } else {
        setPosition(positionAtOpen);
    }
}

void SmartSplitter::setProportion(const QVariant& value)
{
    if (warningIfNonAttached(QStringLiteral("setProportion"))) {
        return;
    }
    const int type = value.metaType().id();
    const bool real = type == QMetaType::Double || type == QMetaType::Float;
    if (showWarningsDialogs && !real) {
        const int whole = value.toInt();
        if (whole != 0 && whole != 1) {
            ShowWarning(QStringLiteral("The value type passed to the SmartSplitter '") +
                        objectName() +
                        QStringLiteral("' method 'setProportion' is not a single or double.") +
                        QStringLiteral("\n\n") +
                        QStringLiteral("Proportion must be referenced as a single or double - "
                                       "double is preferred as that is how it is referenced "
                                       "internally."));
            return;
        }
    }
    const double proportion = value.toDouble();
    if (std::isnan(proportion)) {
        return; // no place between the limits: the request is ignored
    }
    proportionValue = proportion;
    atMinLimit = false;
    atMaxLimit = false;
    // StayProportional is forced on for this one behave call, so the bar is placed from
    // proportionValue, and then the designed value is put back.
    const bool stay = StayProportional;
    StayProportional = true;
    behave();
    StayProportional = stay;
    refreshDebugCanvas();
}

// ---------------------------------------------------------------------------------------------
// Dragging

bool SmartSplitter::Event_MouseDown(int x, int y)
{
    // A concealed bar refuses the press, and mousePressEvent then passes it on to the widgets
    // beneath.
    if (conceal) {
        return false;
    }
    // The limits are refreshed at each press, so the drag uses the current layout.
    assignLimits();
    mouseDownTriggered = true;
    mouseDownX = x;
    mouseDownY = y;
    positionAtMouseDown = position();
    refreshDebugCanvas();
    emit MouseDown(x, y);
    return true;
}

void SmartSplitter::Event_MouseDrag(int x, int y)
{
    // The distance is measured from the press point inside the bar. For example, a press at x 3
    // and a drag event at x 13 move a vertical bar by 10.
    moveDistance(isVertical ? qint64{x} - mouseDownX : qint64{y} - mouseDownY, false);
    if (debugCanvas) {
        debugCanvas->markSplitter(this, MinLimit, MaxLimit, isVertical);
    }
    emit MouseDrag(x, y);
}

void SmartSplitter::Event_MouseUp(int x, int y)
{
    if (DisableLiveDrag) {
        // Without live drag the controls stay put during the drag and are adjusted once here, by
        // the total distance since the press.
        const qint64 distance = qint64{position()} - positionAtMouseDown;
        emit Moved(distance);
        adjustAttachedControls(distance, false);
    }
    mouseDownTriggered = false;
    if (QWidget* content = Content()) {
        // The whole window is repainted at release, not only the bar.
        content->window()->update();
    }
    update();
    emit MouseUp(x, y);
}

void SmartSplitter::mousePressEvent(QMouseEvent* event)
{
    // A second press during a drag, or any button but the left, is ignored and goes to the parent.
    if (event->button() != Qt::LeftButton || mouseDownTriggered) {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    if (Event_MouseDown(at.x(), at.y())) {
        event->accept();
    } else {
        event->ignore();
    }
}

void SmartSplitter::mouseMoveEvent(QMouseEvent* event)
{
    if (!mouseDownTriggered) {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    Event_MouseDrag(at.x(), at.y());
}

void SmartSplitter::mouseReleaseEvent(QMouseEvent* event)
{
    // A release is handled only for the left button of a drag this bar started.
    if (!mouseDownTriggered || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPoint at = event->position().toPoint();
    Event_MouseUp(at.x(), at.y());
}

void SmartSplitter::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    Event_MouseEnter();
}

void SmartSplitter::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::ActivationChange) {
        update(); // the grips change their look; the cursor follows at the next entry
    }
}
