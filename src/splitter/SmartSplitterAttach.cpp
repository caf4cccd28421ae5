// SmartSplitter: attaching controls, per-control settings, suggestions and warnings.
#include "splitter/SmartSplitter.h"

#include "splitter/SplitterControls.h"
#include "ui/EdgeLocks.h"

#include <cstdlib>

using namespace splitterctl;

namespace {

// A control's extent along the bar (s, e) and across it (p, q), in 64 bits: a far edge may lie
// beyond the range of int.
struct Extent
{
    qint64 s = 0;
    qint64 e = 0;
    qint64 p = 0;
    qint64 q = 0;
};

// For a vertical bar, the along axis is y, so top to bottom fills s and e and left to right fills
// p and q. Otherwise x and y swap, so callers can always compare s and e with the bar's length and
// p and q with its thickness.
Extent ExtentOf(const QWidget* control, bool vertical)
{
    const qint64 left = Left(control);
    const qint64 top = Top(control);
    const qint64 width = Width(control);
    const qint64 height = Height(control);
    if (vertical) {
        return {top, top + height, left, left + width};
    }
    return {left, left + width, top, top + height};
}

// A bar placed on one of these panels only gathers controls on its own page.
bool IsPanel(ControlKind kind)
{
    return kind == ControlKind::TabPanel || kind == ControlKind::PagePanel;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Attaching

void SmartSplitter::attachNearbyControls()
{
    // Only controls with the same parent as the bar are candidates, and a null parent matches only
    // other parentless controls.
    QWidget* barParent = ParentControlOf(this);
    const int barPage = PageIndexOf(this);
    const bool onPanel = barParent && IsPanel(KindOf(barParent));
    const Extent bar = ExtentOf(this, isVertical);
    const auto controls = ControlsOf(Content());
    for (const WindowControl& entry : controls) {
        QWidget* c = entry.control;
        if (!IsRectangular(c) || entry.parent != barParent) {
            continue;
        }
        if (onPanel && entry.page != barPage) {
            continue;
        }
        const Extent ce = ExtentOf(c, isVertical);
        // Overlap along the bar, with 5 pixels of slack: the control's start or end lies strictly
        // inside the bar's span widened by 5 on each side, or the control spans the whole bar.
        // Example: with a bar at s=100, e=300, a control at s=298 passes because 95 < 298 < 305.
        const bool along = (bar.s - 5 < ce.s && ce.s < bar.e + 5) ||
                           (bar.s - 5 < ce.e && ce.e < bar.e + 5) ||
                           (ce.s - 5 < bar.s && ce.e + 5 > bar.e);
        if (!along) {
            continue;
        }
        // Across the bar, one of the control's sides must lie within 5 pixels of the facing side
        // of the bar. Example: with the bar at p=200, q=206, a control whose p is 208 passes
        // because |206 - 208| = 2.
        const bool beside = std::abs(bar.p - ce.q) < 5 || std::abs(bar.q - ce.p) < 5;
        if (!beside) {
            continue;
        }
        attach(c);
    }
}

void SmartSplitter::attach(QWidget* control)
{
    // A null control, the bar itself and Line controls are ignored without a warning.
    if (!control || control == this || KindOf(control) == ControlKind::Line) {
        return;
    }
    QWidget* parent = ParentControlOf(control);
    bool embedded = false;
    // One pass serves two checks. It flags the control as embedded when its parent is already
    // attached, and it rejects a duplicate, with a warning only when showWarningsDialogs is set.
    for (const Attached& a : m_attached) {
        if (parent && a.control == parent) {
            embedded = true;
        }
        if (a.control == control) {
            if (showWarningsDialogs) {
                ShowWarning(QStringLiteral("The control '") + NameOf(control) +
                            QStringLiteral("' is already attached to smartSplitter '") +
                            objectName() +
                            QStringLiteral("'.   This attach request will be ignored."));
            }
            return;
        }
    }

    Attached entry;
    entry.control = control;
    // The visibility at attach time is recorded because adjustAttachedControls re-shows a control
    // only if this flag is set.
    entry.normallyVisible = IsVisible(control);
    entry.shouldCenter = false;
    entry.minSizeVisible = suggestMinSizeControlShouldBeVisible(control);
    m_attached.push_back(entry);
    const size_t index = m_attached.size() - 1;

    const Extent bar = ExtentOf(this, isVertical);
    const Extent c = ExtentOf(control, isVertical);
    bool before = false;
    bool move = false;
    bool resize = false;
    // A control whose near side lies before the bar's (left of a vertical bar, above a horizontal
    // one) is behind the bar. Its move flag stays false, so only its far edge follows the bar.
    if (c.p < bar.p) {
        before = true;
        if (!embedded) {
            resize = suggestWhetherControlShouldResize(control);
        } else {
            const Extent p = ExtentOf(parent, isVertical);
            // An embedded control behind the bar resizes only when its far side is within 5 pixels
            // of its parent's far side, that is, flush against the side facing the bar.
            resize = std::abs(p.q - c.q) < 5 && suggestWhetherControlShouldResize(control);
        }
        // The offer only replaces the current min control when this one starts nearer the start.
        setMinAttachedControl(control, true);
    } else {
        // Controls after the bar move with it. Embedded ones keep move and resize both false.
        if (!embedded) {
            resize = suggestWhetherControlShouldResize(control);
            move = true;
        }
        setMaxAttachedControl(control, true);
    }
    // The flags are written only if the slot still holds this control, so a vector that changed
    // during the calls above is not written through a stale index.
    if (index < m_attached.size() && m_attached[index].control == control) {
        m_attached[index].behind = before;
        m_attached[index].shouldMove = move;
        m_attached[index].shouldResize = resize;
    }

    // Each attach raises the stop zone on its side to the largest suggestion so far, unless that
    // offset was set explicitly. Example: a TabPanel (140) and then a vertical bar's ListBox (86),
    // both behind the bar, leave MinLimitOffset at 140.
    const int offset = suggestOffsetSizeForControl(control);
    if (before) {
        if (!minLimitOffsetPropSet) {
            MinLimitOffset = std::max(MinLimitOffset, offset);
        }
    } else if (!maxLimitOffsetPropSet) {
        MaxLimitOffset = std::max(MaxLimitOffset, offset);
    }

    // Children of container kinds are attached in turn. Because the container is already in
    // m_attached, each child is treated as embedded.
    if (!doNotAttachEmbeddedControls && controlCommonlyHasEmbeddedControls(control)) {
        const auto controls = ControlsOf(Content());
        for (const WindowControl& child : controls) {
            if (child.parent == control && IsRectangular(child.control)) {
                attach(child.control);
            }
        }
    }
}

void SmartSplitter::unAttach(QWidget* control, bool silent)
{
    // A negative index means the control is not attached.
    const int index = indexOfAttached(control);
    if (index < 0) {
        if (!silent) {
            warningForControlNotAttached(control, QStringLiteral("unAttach"));
        }
        return;
    }
    m_attached.erase(m_attached.begin() + index);
    // Children are detached silently, so children that were never attached raise no warning. This
    // step does not check doNotAttachEmbeddedControls.
    if (controlCommonlyHasEmbeddedControls(control)) {
        const auto controls = ControlsOf(Content());
        for (const WindowControl& child : controls) {
            if (child.parent == control && IsRectangular(child.control)) {
                unAttach(child.control, true);
            }
        }
    }
}

void SmartSplitter::unAttachAllControls()
{
    m_attached.clear();
    // The min and max controls are cleared so that the next attach starts offering afresh.
    minAttachedControl = nullptr;
    maxAttachedControl = nullptr;
}

// These are the kinds whose children attach and unAttach also process.
bool SmartSplitter::controlCommonlyHasEmbeddedControls(const QWidget* control)
{
    switch (KindOf(control)) {
    case ControlKind::TabPanel:
    case ControlKind::PagePanel:
    case ControlKind::GroupBox:
    case ControlKind::Canvas:
    case ControlKind::Rectangle:
    case ControlKind::EditField:
    case ControlKind::ListBox:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Per-control settings

void SmartSplitter::setAttachedControlShouldResize(QWidget* control, bool resize)
{
    // This shape repeats in every setter here: an unattached or null control only produces a
    // warning and changes nothing.
    Attached* a = FindAttached(control);
    if (!a) {
        warningForControlNotAttached(control, QStringLiteral("setAttachedControlShouldResize"));
        return;
    }
    a->shouldResize = resize;
    // Resizing and centring exclude each other, so turning one on turns the other off.
    if (resize) {
        a->shouldCenter = false;
    }
}

void SmartSplitter::setAttachedControlShouldMove(QWidget* control, bool move)
{
    Attached* a = FindAttached(control);
    if (!a) {
        warningForControlNotAttached(control, QStringLiteral("setAttachedControlShouldMove"));
        return;
    }
    a->shouldMove = move;
}

void SmartSplitter::setAttachedControlShouldCenter(QWidget* control, bool center)
{
    Attached* a = FindAttached(control);
    if (!a) {
        warningForControlNotAttached(control, QStringLiteral("setAttachedControlShouldCenter"));
        return;
    }
    a->shouldCenter = center;
    if (center) {
        a->shouldResize = false;
    }
    // Only centring takes effect at once. The limits are recomputed and the controls are laid out
    // again with zero distance and relayout false, which also makes nested bars of the same
    // orientation behave. The other setters act at the next adjustment.
    assignLimits();
    adjustAttachedControls(0, false);
}

void SmartSplitter::setAttachedControlMinSizeVisible(QWidget* control, int size)
{
    Attached* a = FindAttached(control);
    if (!a) {
        warningForControlNotAttached(control, QStringLiteral("setAttachedControlMinSizeVisible"));
        return;
    }
    // adjustAttachedControls hides the control while its size across the bar is below this value.
    a->minSizeVisible = size;
}

void SmartSplitter::setAttachedControlNormallyVisible(QWidget* control, bool visible)
{
    Attached* a = FindAttached(control);
    if (!a) {
        warningForControlNotAttached(control, QStringLiteral("setAttachedControlNormallyVisible"));
        return;
    }
    a->normallyVisible = visible;
}

void SmartSplitter::setMinAttachedControl(QWidget* control, bool offer)
{
    // With offer false the control is set unconditionally, including null. With offer true a null
    // control is ignored, and otherwise the control that starts first wins.
    if (!offer) {
        minAttachedControl = control;
    } else if (control) {
        if (!minAttachedControl || PositionOf(control) < PositionOf(minAttachedControl)) {
            minAttachedControl = control;
        }
    }
    refreshDebugCanvas();
}

void SmartSplitter::setMaxAttachedControl(QWidget* control, bool offer)
{
    if (!offer) {
        maxAttachedControl = control;
    } else if (control) {
        // The control whose far edge (position plus size, summed in 64 bits) lies farthest wins.
        if (!maxAttachedControl ||
            qint64{PositionOf(control)} + SizeOf(control) >
                qint64{PositionOf(maxAttachedControl)} + SizeOf(maxAttachedControl)) {
            maxAttachedControl = control;
        }
    }
    refreshDebugCanvas();
}

// ---------------------------------------------------------------------------------------------
// Suggestions

int SmartSplitter::suggestMinSizeControlShouldBeVisible(const QWidget* control) const
{
    // These are pixel sizes across the bar (width for a vertical bar) below which the control is
    // hidden. For example, a CheckBox beside a vertical bar needs 18 pixels, but beside a
    // horizontal one only 2.
    switch (KindOf(control)) {
    case ControlKind::ListBox:
        return 20;
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
        return isVertical ? 18 : 2;
    case ControlKind::EditField:
        return isVertical ? 20 : 2;
    case ControlKind::PopupMenu:
        return isVertical ? 18 : 2;
    case ControlKind::GroupBox:
    case ControlKind::PagePanel:
    case ControlKind::TabPanel:
        return 28;
    default:
        return 2;
    }
}

bool SmartSplitter::suggestWhetherControlShouldResize(const QWidget* control) const
{
    // A nested SmartSplitter with the same orientation as this one is never resized. Its
    // orientation is judged by shape: narrower than tall counts as vertical.
    if (auto* other = qobject_cast<const SmartSplitter*>(control)) {
        const bool otherVertical = other->width() < other->height();
        if (otherVertical == isVertical) {
            return false;
        }
    }
    // A control locked to both edges that the bar's movement pulls on is always resized: left and
    // right for a vertical bar, top and bottom for a horizontal one.
    const int locks = EdgeLocks::Of(control);
    if (isVertical && (locks & LockLeft) && (locks & LockRight)) {
        return true;
    }
    if (!isVertical && (locks & LockTop) && (locks & LockBottom)) {
        return true;
    }
    const ControlKind kind = KindOf(control);
    switch (kind) {
    case ControlKind::Separator:
    case ControlKind::Rectangle:
    case ControlKind::Placard:
    case ControlKind::ImageWell:
    case ControlKind::Canvas:
    case ControlKind::ListBox:
        return true;
    case ControlKind::EditField:
        // An edit field resizes beside a vertical bar always, and beside a horizontal bar only if
        // it is multiline.
        return isVertical || IsMultiline(control);
    case ControlKind::StaticText:
        return !isVertical && IsMultiline(control);
    case ControlKind::PopupMenu:
        return isVertical;
    case ControlKind::GroupBox:
    case ControlKind::PagePanel:
    case ControlKind::TabPanel:
        return true;
    default:
        return false;
    }
}

int SmartSplitter::suggestOffsetSizeForControl(const QWidget* control) const
{
    // Each value is the width of the stop zone that attach folds into MinLimitOffset or
    // MaxLimitOffset.
    switch (KindOf(control)) {
    case ControlKind::TabPanel:
        return 140;
    case ControlKind::GroupBox:
    case ControlKind::PagePanel:
        return 100;
    case ControlKind::ListBox:
        if (isVertical) {
            return 86;
        }
        // Example: beside a horizontal bar, a ListBox with a horizontal scroll bar gets 66, and
        // one without gets 30.
        return HasHorizontalScrollBar(control) ? 66 : 30;
    case ControlKind::EditField:
        if (isVertical) {
            return HasVerticalScrollBar(control) ? 80 : 60;
        }
        return IsMultiline(control) && HasHorizontalScrollBar(control) ? 46 : 30;
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
        return isVertical ? 60 : 30;
    case ControlKind::PopupMenu:
    case ControlKind::StaticText:
        return isVertical ? 40 : 30;
    default:
        return 30;
    }
}

// ---------------------------------------------------------------------------------------------
// Warnings

void SmartSplitter::warningForControlNotAttached(const QWidget* control, const QString& method)
{
    // Every warning depends on showWarningsDialogs, so with that flag off these calls only return.
    if (!showWarningsDialogs) {
        return;
    }
    if (control) {
        ShowWarning(QStringLiteral("The control '") + NameOf(control) +
                    QStringLiteral("' passed to the SmartSplitter '") + objectName() +
                    QStringLiteral("' method '") + method +
                    QStringLiteral("' has not been attached.") + QStringLiteral("\n\n") +
                    QStringLiteral("Control must be attached BEFORE calling this method."));
    } else {
        ShowWarning(QStringLiteral("The control passed to the SmartSplitter '") + objectName() +
                    QStringLiteral("' method '") + method + QStringLiteral("' is NIL.") +
                    QStringLiteral("\n\n") +
                    QStringLiteral("Don't go calling this method with nonexistent controls!"));
    }
}

bool SmartSplitter::warningIfNonAttached(const QString& method)
{
    // This returns true when nothing is attached, so the caller can ignore its own call. The
    // dialog is optional but the result is not.
    if (!m_attached.empty()) {
        return false;
    }
    if (showWarningsDialogs) {
        ShowWarning(QStringLiteral("SmartSplitter '") + objectName() +
                    QStringLiteral("' method '") + method + QStringLiteral("' WARNING:") +
                    QStringLiteral("\n\n") +
                    QStringLiteral("All controls should be attached BEFORE calling this method.   "
                                   "Call will be ignored."));
    }
    return true;
}
