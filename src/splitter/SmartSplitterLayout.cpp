// SmartSplitter: limits, moving the bar under its stop zones, and re-laying out the attached
// controls.
#include "splitter/CanvasSmartSplitterDebugger.h"
#include "splitter/SmartSplitter.h"
#include "splitter/SplitterControls.h"
#include "ui/EdgeLocks.h"

#include <algorithm>
#include <cmath>

using namespace splitterctl;

namespace {

// A MinLimit of 9999 means "not computed yet".
constexpr int kMinLimitNotComputed = 9999;

// A requested distance is cut to this before anything is added to it: far beyond every limit
// (limits are ints), and far from the ends of qint64.
constexpr qint64 kFarthest = qint64{1} << 62;

// A pixel distance from a computed one: rounded to the nearest whole pixel, an infinity or a
// value beyond kFarthest cut back to kFarthest, NaN taken as no distance.
qint64 WidePixels(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    const double far = static_cast<double>(kFarthest);
    return std::llround(std::clamp(value, -far, far));
}

} // namespace

void SmartSplitter::assignLimits()
{
    if (MinLimit == kMinLimitNotComputed) {
        MinLimit = 0;
    }
    if (minAttachedControl && !minLimitPropSet) {
        MinLimit = SaturatedInt(qint64{PositionOf(minAttachedControl)} - Thickness());
    }
    if (maxAttachedControl) {
        if (!maxLimitPropSet) {
            MaxLimit =
                SaturatedInt(qint64{PositionOf(maxAttachedControl)} + SizeOf(maxAttachedControl));
        }
    } else if (!maxLimitPropSet) {
        MaxLimit = SaturatedInt(qint64{MaxLimit} + WindowSize() - windowSizeLast);
    }
    windowSizeLast = WindowSize();
}

void SmartSplitter::moveDistance(qint64 distance, bool relayout)
{
    if (MinLimit == kMinLimitNotComputed) {
        MinLimit = 0;
    }
    // Computed in 64 bits: the sums of ints below cannot overflow, and every result is cut back
    // to the limits, which are ints.
    const qint64 p = position();
    const qint64 minLimit = MinLimit;
    const qint64 maxLimit = MaxLimit;
    const qint64 minOffset = MinLimitOffset;
    const qint64 maxOffset = MaxLimitOffset;
    qint64 d = std::clamp(distance, -kFarthest, kFarthest);

    // Proportion: a re-layout of a proportional bar places it by its proportion; every other
    // move records the proportion of the requested position.
    const double range = static_cast<double>(maxLimit - minLimit);
    if (relayout && StayProportional) {
        // Equal limits leave one place, whatever the proportion (even an infinite one).
        const double target = range == 0.0
                                  ? static_cast<double>(minLimit)
                                  : static_cast<double>(minLimit) + range * proportionValue;
        d = WidePixels(target - static_cast<double>(p));
    } else if (range != 0.0) {
        proportionValue = (static_cast<double>(p + d) - static_cast<double>(minLimit)) / range;
    } else {
        proportionValue = p + d > minLimit ? 1.0 : 0.0;
    }
    if (!(proportionValue >= 0.0)) { // also catches a NaN
        proportionValue = 0.0;
    }
    proportionValue = std::min(proportionValue, 1.0);

    // Min stop zone: the nearer half snaps to the limit unless the bar stops at the zone.
    const bool minSnapHalf =
        static_cast<double>(p + d) < static_cast<double>(minLimit) + minOffset / 2.0 ||
        (relayout && atMinLimit);
    if (minSnapHalf && !StopAtMinOffset) {
        atMinLimit = true;
        d = minLimit - p;
    } else {
        atMinLimit = false;
        if (p + d < minLimit + minOffset) {
            d = minLimit + minOffset - p;
        }
    }

    // Max stop zone, mirrored.
    const bool maxSnapHalf =
        static_cast<double>(p + d) > static_cast<double>(maxLimit) - maxOffset / 2.0 ||
        (relayout && atMaxLimit);
    if (maxSnapHalf && !StopAtMaxOffset) {
        atMaxLimit = true;
        d = maxLimit - p;
    } else {
        atMaxLimit = false;
        if (p + d > maxLimit - maxOffset) {
            d = maxLimit - maxOffset - p;
        }
    }

    // Hard limits; when they cross, MaxLimit wins.
    if (p + d < minLimit) {
        d = minLimit - p;
    }
    if (p + d > maxLimit) {
        d = maxLimit - p;
    }

    if (d == 0 && !relayout) {
        return;
    }
    // p + d now lies between the limits (or on MaxLimit): an int.
    if (isVertical) {
        SetLeft(this, static_cast<int>(p + d));
    } else {
        SetTop(this, static_cast<int>(p + d));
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

void SmartSplitter::adjustAttachedControls(qint64 distance, bool relayout)
{
    const qint64 barPosition = position();
    const qint64 thickness = Thickness();
    const qint64 minLimit = MinLimit;
    const qint64 maxLimit = MaxLimit;
    // The Moved handler or a nested splitter may change the attachments meanwhile: walk by
    // index and re-check the bounds at every step.
    for (size_t i = 0; i < m_attached.size(); ++i) {
        QWidget* c = m_attached[i].control;
        if (!c) {
            continue;
        }
        const Attached settings = m_attached[i];
        // In 64 bits, then cut back to what a control can hold.
        qint64 widePos = PositionOf(c);
        qint64 wideSize = SizeOf(c);
        if (settings.behind) {
            if (settings.shouldCenter) {
                widePos =
                    WidePixels(static_cast<double>(minLimit) + thickness / 2.0 +
                               static_cast<double>(barPosition - minLimit) / 2.0 - wideSize / 2.0);
            } else {
                if (settings.shouldMove) {
                    widePos += distance;
                }
                if (settings.shouldResize) {
                    wideSize += distance;
                }
            }
        } else {
            if (settings.shouldCenter) {
                widePos = WidePixels(static_cast<double>(barPosition + thickness) +
                                     static_cast<double>(maxLimit - barPosition - thickness) / 2.0 -
                                     wideSize / 2.0);
            } else {
                if (settings.shouldMove) {
                    widePos += distance;
                }
                if (settings.shouldResize) {
                    wideSize -= distance;
                }
            }
        }
        const int pos = SaturatedInt(widePos);
        const int size = SaturatedInt(wideSize);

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
        const qint64 cl = Left(c);
        const qint64 ct = Top(c);
        const qint64 cw = Width(c);
        const qint64 ch = Height(c);
        if (!settings.shouldMove && !settings.shouldResize) {
            // A control that stays put must not reach under the bar.
            if (isVertical) {
                const qint64 barLeft = Left(this);
                if (settings.behind ? barLeft + 1 < cl + cw : cl < barLeft + Width(this) - 1) {
                    show = false;
                }
            } else {
                const qint64 barTop = Top(this);
                if (settings.behind ? barTop + 2 < ct + ch : ct < barTop + Height(this) - 2) {
                    show = false;
                }
            }
        }
        if (!qobject_cast<SmartSplitter*>(c)) {
            if (QWidget* parent = ParentControlOf(c)) {
                const qint64 pl = Left(parent);
                const qint64 pt = Top(parent);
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
