#pragma once
// A splitter bar placed between controls of a window. It attaches the controls beside it and,
// when the user drags the bar or the window asks it to follow a resize (behave), moves the bar
// within its limits and moves, resizes, centres or hides the attached controls. A bar narrower
// than it is tall is vertical and moves left and right; otherwise it moves up and down.
//
// Positions and sizes are in the coordinates of the window's content area (see
// SplitterControls.h). The public data members are the designed values: set them before the
// splitter opens. The splitter opens when Event_Open is called, or by itself the first time it
// is shown; the window's content area should have its designed size by then, since opening
// records the window size and derives the limits from it. It closes (Event_Close) when its
// window closes, while the window's controls still exist, and opens again should the window be
// shown again; the window's code may call Event_Close itself too. When it is destroyed without
// its window having closed it only drops its references. A control destroyed while attached
// stays in the list as an empty entry that the re-layout passes over.
//
// Misuse (attaching a control twice, a setter for a control that is not attached, positioning
// with nothing attached, a wrong value type) is reported with a plain message box only while
// showWarningsDialogs is true; opening resets it to false.
#include "splitter/CanvasSmartSplitterDebugger.h"

#include <QColor>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <array>
#include <vector>

class QPainter;

class SmartSplitter : public QWidget
{
    Q_OBJECT

public:
    explicit SmartSplitter(QWidget* parent = nullptr);
    ~SmartSplitter() override;

    // Designed values (public properties).
    bool handleLarge = false;
    int MaxLimit = 0;
    int MinLimit = 0;
    int MaxLimitOffset = 0;
    int MinLimitOffset = 0;
    bool StayProportional = false;
    bool handleDimple = false;
    int handleCount = 0;
    bool doNotAttachEmbeddedControls = false;
    bool StopAtMinOffset = false;
    bool StopAtMaxOffset = false;
    bool showWarningsDialogs = false;
    bool DisableLiveDrag = false;

    // Designed values of the non-public properties, applied at open.
    void setDesignedHandleType(int type) { HandleType = type; }
    void setDesignedDebug(bool on) { Debug = on; }
    void setDesignedSwapOrientation(bool swap) { SwapOrientation = swap; }

    // Handlers of the control's own events; the window may call Event_Open and Event_Close
    // itself (opening a second time is allowed and starts over).
    void Event_Open();
    void Event_Close();
    bool Event_MouseDown(int x, int y);
    void Event_MouseDrag(int x, int y);
    void Event_MouseUp(int x, int y);
    void Event_MouseEnter();
    void Event_Paint(QPainter& g);

    // Attaching controls.
    void attachNearbyControls();
    void attach(QWidget* control);
    void unAttach(QWidget* control, bool silent = false);
    void unAttachAllControls();

    // Limits, stop zones, position and proportion.
    void setMaxLimit(int value);
    void setMinLimit(int value);
    void setMaxLimitOffset(int value);
    void setMinLimitOffset(int value);
    // Stop zones that end right beside `control` (the far edge of a control before the bar,
    // the near edge of one after it). Null leaves the offset unchanged.
    void setMinLimitOffset(QWidget* control);
    void setMaxLimitOffset(QWidget* control);
    void resetPosition();
    void setPosition(int position);
    int position() const;
    // Accepts a double (or float); with warnings on an integer other than 0 or 1 is refused.
    // A proportion below 0 or above 1 (infinities included) takes the bar as far as the limits
    // let it go; NaN is ignored.
    void setProportion(const QVariant& value);
    double proportion() const { return proportionValue; }

    // Moving the bar and re-laying out. Distances are 64-bit: between limits at the far ends
    // of int a move can be longer than an int holds.
    virtual void moveDistance(qint64 distance, bool relayout);
    virtual void behave();

    // Per-control settings.
    void setMaxAttachedControl(QWidget* control, bool offer);
    void setMinAttachedControl(QWidget* control, bool offer);
    void setAttachedControlMinSizeVisible(QWidget* control, int size);
    void setAttachedControlShouldResize(QWidget* control, bool resize);
    void setAttachedControlShouldMove(QWidget* control, bool move);
    void setAttachedControlShouldCenter(QWidget* control, bool center);
    void setAttachedControlNormallyVisible(QWidget* control, bool visible);

    // Drawing and debugging.
    void setDebug(bool on);
    void setConceal(bool on);
    void setHandleType(int type);

    // Read-only views of the state, for the window's code and for tests.
    struct AttachedSettings
    {
        bool behind = false;
        bool shouldMove = false;
        bool shouldResize = false;
        bool shouldCenter = false;
        bool normallyVisible = false;
        int minSizeVisible = 0;
    };
    int attachedCount() const { return static_cast<int>(m_attached.size()); }
    // Null for a control that was destroyed while attached.
    QWidget* attachedControlAt(int index) const;
    AttachedSettings attachedSettingsAt(int index) const;
    // The index of `control` among the attached controls, -1 when it is not attached.
    int indexOfAttached(const QWidget* control) const;
    QWidget* minAttachedControlRef() const { return minAttachedControl; }
    QWidget* maxAttachedControlRef() const { return maxAttachedControl; }
    bool vertical() const { return isVertical; }
    bool isAtMinLimit() const { return atMinLimit; }
    bool isAtMaxLimit() const { return atMaxLimit; }
    bool isConcealed() const { return conceal; }
    bool isDragging() const { return mouseDownTriggered; }
    bool isBackgroundDark() const { return backgroundDark; }
    bool isOpening() const { return opening; }
    int designedHandleType() const { return HandleType; }
    double proportionAtOpenValue() const { return proportionAtOpen; }
    int positionAtOpenValue() const { return positionAtOpen; }
    int windowSizeAtOpenValue() const { return windowSizeAtOpen; }
    CanvasSmartSplitterDebugger* debugCanvasRef() const { return debugCanvas; }
    // The six grip colours: light, medium, dark, enabled then disabled.
    std::array<QColor, 6> gripColors() const;
    // Stored large-dimple grey at (x, y), x and y from 1 to 5.
    double dimpleValue(int x, int y, bool disabled) const;

    // The window's frame type; 9 is the textured metal window, which has a dark background.
    // Taken from the dynamic property "zuboFrameType" of the top-level window (0 without).
    static int FrameTypeOf(const QWidget* widget);

signals:
    void Open();
    void Moved(qint64 distance);
    void MouseDown(int x, int y);
    void MouseUp(int x, int y);
    void Paint(QPainter& g);
    void Close();
    void MouseEnter();
    void MouseDrag(int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void customEvent(QEvent* event) override;

    int mouseDownX = 0;
    int mouseDownY = 0;
    int positionAtOpen = 0;
    int windowSizeAtOpen = 0;
    int windowSizeLast = 0;
    double proportionValue = 0.0;
    double proportionAtOpen = 0.0;
    int positionAtMouseDown = 0;
    bool mouseDownTriggered = false;
    bool SwapOrientation = false;
    bool minLimitOffsetPropSet = false;
    bool minLimitPropSet = false;
    bool opening = false;

private:
    // One element of the per-control arrays.
    struct Attached
    {
        QPointer<QWidget> control;
        int minSizeVisible = 0;
        bool shouldResize = false;
        bool shouldMove = false;
        bool behind = false;
        bool shouldCenter = false;
        bool normallyVisible = false;
    };

    void OpenSmartSplitter();
    void adjustAttachedControls(qint64 distance, bool relayout);
    void assignLimits();
    int suggestMinSizeControlShouldBeVisible(const QWidget* control) const;
    bool suggestWhetherControlShouldResize(const QWidget* control) const;
    int suggestOffsetSizeForControl(const QWidget* control) const;
    static bool controlCommonlyHasEmbeddedControls(const QWidget* control);
    void warningForControlNotAttached(const QWidget* control, const QString& method);
    bool warningIfNonAttached(const QString& method);
    void assignCursor();
    void drawHandle(QPainter& g);
    void drawBar(QPainter& g, int x, int y);
    void drawDimple(QPainter& g, int x, int y);
    void refreshDebugCanvas();
    void WatchWindow();
    void WindowClosed();

    // Helpers.
    Attached* FindAttached(const QWidget* control);
    QWidget* Content() const;
    int WindowSize() const;
    int Thickness() const;
    int PositionOf(const QWidget* control) const;
    int SizeOf(const QWidget* control) const;
    bool IsActiveLook() const;
    void ShowWarning(const QString& text);

    bool isVertical = false;
    QColor colorLight;
    QColor colorDark;
    std::vector<Attached> m_attached; // attachedControl with its per-control settings
    QPointer<QWidget> maxAttachedControl;
    QPointer<QWidget> minAttachedControl;
    bool atMinLimit = false;
    bool atMaxLimit = false;
    QColor colorMediumDisabled;
    QColor colorLightDisabled;
    QColor colorMedium;
    std::array<std::array<double, 6>, 6> dimplePixelValue{};
    QColor colorDarkDisabled;
    std::array<std::array<double, 6>, 6> dimplePixelValueDisabled{};
    bool conceal = false;
    bool Debug = false;
    bool maxLimitOffsetPropSet = false;
    bool maxLimitPropSet = false;
    int HandleType = 0;
    bool backgroundDark = false;
    QPointer<CanvasSmartSplitterDebugger> debugCanvas;
    bool m_opened = false;
    QPointer<QWidget> m_window; // the top-level window whose closing closes the splitter
    bool m_closeAsked = false;  // the window got a close request that it may still refuse
};
