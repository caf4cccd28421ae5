// SmartSplitter: limits, moving the bar under its stop zones, and re-laying out the attached
// controls.
#include "splitter/CanvasSmartSplitterDebugger.h"
#include "splitter/SmartSplitter.h"
#include "splitter/SplitterControls.h"

#include <algorithm>
#include <cmath>

using namespace splitterctl;

namespace {

// A MinLimit of 9999 means "not computed yet".
constexpr int kMinLimitNotComputed = 9999;

int ToPixels(double value)
{
    return static_cast<int>(std::lround(value));
}

} // namespace

void SmartSplitter::assignLimits()
{
    if (MinLimit == kMinLimitNotComputed) {
        MinLimit = 0;
    }
    if (minAttachedControl && !minLimitPropSet) {
        MinLimit = PositionOf(minAttachedControl) - Thickness();
    }
    if (maxAttachedControl) {
        if (!maxLimitPropSet) {
            MaxLimit = PositionOf(maxAttachedControl) + SizeOf(maxAttachedControl);
        }
    } else if (!maxLimitPropSet) {
        MaxLimit = MaxLimit + WindowSize() - windowSizeLast;
    }
    windowSizeLast = WindowSize();
}

void SmartSplitter::moveDistance(int distance, bool relayout)
{
    if (MinLimit == kMinLimitNotComputed) {
        MinLimit = 0;
    }
    const int p = position();
    int d = distance;

    // Proportion: a re-layout of a proportional bar places it by its proportion; every other
    // move records the proportion of the requested position.
    const double range = static_cast<double>(MaxLimit) - MinLimit;
    if (relayout && StayProportional) {
        d = ToPixels(MinLimit + range * proportionValue - p);
    } else if (range != 0.0) {
        proportionValue = (static_cast<double>(p) + d - MinLimit) / range;
    } else {
        proportionValue = p + d > MinLimit ? 1.0 : 0.0;
    }
    if (!(proportionValue >= 0.0)) { // also catches a NaN
        proportionValue = 0.0;
    }
    proportionValue = std::min(proportionValue, 1.0);

    // Min stop zone: the nearer half snaps to the limit unless the bar stops at the zone.
    const bool minSnapHalf =
        static_cast<double>(p) + d < MinLimit + MinLimitOffset / 2.0 || (relayout && atMinLimit);
    if (minSnapHalf && !StopAtMinOffset) {
        atMinLimit = true;
        d = MinLimit - p;
    } else {
        atMinLimit = false;
        if (p + d < MinLimit + MinLimitOffset) {
            d = MinLimit + MinLimitOffset - p;
        }
    }

    // Max stop zone, mirrored.
    const bool maxSnapHalf =
        static_cast<double>(p) + d > MaxLimit - MaxLimitOffset / 2.0 || (relayout && atMaxLimit);
    if (maxSnapHalf && !StopAtMaxOffset) {
        atMaxLimit = true;
        d = MaxLimit - p;
    } else {
        atMaxLimit = false;
        if (p + d > MaxLimit - MaxLimitOffset) {
            d = MaxLimit - MaxLimitOffset - p;
        }
    }

    // Hard limits; when they cross, MaxLimit wins.
    if (p + d < MinLimit) {
        d = MinLimit - p;
    }
    if (p + d > MaxLimit) {
        d = MaxLimit - p;
    }

    if (d == 0 && !relayout) {
        return;
    }
    if (isVertical) {
        SetLeft(this, Left(this) + d);
    } else {
        SetTop(this, Top(this) + d);
    }
    if (mouseDownTriggered && debugCanvas) {
        debugCanvas->clearP();
    }
    if (DisableLiveDrag) {
        if (relayout) {
            adjustAttachedControls(d, true);
        }
        return;
    }
    emit Moved(d);
    adjustAttachedControls(d, relayout);
}

void SmartSplitter::adjustAttachedControls(int distance, bool relayout)
{
    const int barPosition = position();
    const int thickness = Thickness();
    // The Moved handler or a nested splitter may change the attachments meanwhile: walk by
    // index and re-check the bounds at every step.
    for (size_t i = 0; i < m_attached.size(); ++i) {
        QWidget* c = m_attached[i].control;
        if (!c) {
            continue;
        }
        const Attached settings = m_attached[i];
        int pos = PositionOf(c);
        int size = SizeOf(c);
        if (settings.behind) {
            if (settings.shouldCenter) {
                pos = ToPixels(MinLimit + thickness / 2.0 + (barPosition - MinLimit) / 2.0 -
                               size / 2.0);
            } else {
                if (settings.shouldMove) {
                    pos += distance;
                }
                if (settings.shouldResize) {
                    size += distance;
                }
            }
        } else {
            if (settings.shouldCenter) {
                pos = ToPixels(barPosition + thickness +
                               (static_cast<double>(MaxLimit) - barPosition - thickness) / 2.0 -
                               size / 2.0);
            } else {
                if (settings.shouldMove) {
                    pos += distance;
                }
                if (settings.shouldResize) {
                    size -= distance;
                }
            }
        }

        // Writing: hide before squeezing below nothing, then size, then position.
        if (size < 1 && IsVisible(c)) {
            SetVisible(c, false);
        }
        if (SizeOf(c) != size) {
            if (isVertical) {
                SetWidth(c, size);
            } else {
                SetHeight(c, size);
            }
        }
        if (PositionOf(c) != pos) {
            if (isVertical) {
                SetLeft(c, pos);
            } else {
                SetTop(c, pos);
            }
        }

        // Visibility.
        bool show = size >= 1 && size >= settings.minSizeVisible;
        const int cl = Left(c);
        const int ct = Top(c);
        const int cw = Width(c);
        const int ch = Height(c);
        if (!settings.shouldMove && !settings.shouldResize) {
            // A control that stays put must not reach under the bar.
            if (isVertical) {
                const int barLeft = Left(this);
                if (settings.behind ? barLeft + 1 < cl + cw : cl < barLeft + Width(this) - 1) {
                    show = false;
                }
            } else {
                const int barTop = Top(this);
                if (settings.behind ? barTop + 2 < ct + ch : ct < barTop + Height(this) - 2) {
                    show = false;
                }
            }
        }
        if (!qobject_cast<SmartSplitter*>(c)) {
            if (QWidget* parent = ParentControlOf(c)) {
                const int pl = Left(parent);
                const int pt = Top(parent);
                if (cl < pl || pl + Width(parent) < cl + cw || ct < pt ||
                    pt + Height(parent) < ct + ch) {
                    show = false;
                }
            }
        }
        if (show) {
            if (!IsVisible(c) && settings.normallyVisible) {
                SetVisible(c, true);
            }
        } else if (IsVisible(c)) {
            SetVisible(c, false);
        }
        if (debugCanvas) {
            debugCanvas->markControl(c);
        }
    }

    if (!relayout) {
        for (size_t i = 0; i < m_attached.size(); ++i) {
            auto* nested = qobject_cast<SmartSplitter*>(m_attached[i].control.data());
            if (nested && nested->isVertical == isVertical) {
                nested->behave();
            }
        }
    }
}

void SmartSplitter::behave()
{
    assignLimits();
    moveDistance(0, true);
    refreshDebugCanvas();
}
