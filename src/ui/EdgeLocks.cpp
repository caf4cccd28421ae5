/*
 * Stores each control's locks and its last logical geometry as dynamic properties, and gives each
 * container one watcher object that turns its resize events into a size change. Apply walks the
 * container's direct children and adds that change to the left or width and the top or height of
 * each locked one. It writes the result back through SetGeometry, which cuts the values into what
 * a widget can hold and records the logical and shown geometry as a pair. Geometry trusts the
 * recorded logical value only while the widget still shows exactly what was recorded.
 */
#include "ui/EdgeLocks.h"

#include <QEvent>
#include <QObject>
#include <QResizeEvent>
#include <QVariant>
#include <QWidget>

#include <algorithm>

namespace {

// Dynamic property names: the locks are held as an int, the geometry as a StoredGeometry inside a
// QVariant.
const char* const kLocksProperty = "zuboEdgeLocks";
const char* const kGeometryProperty = "zuboLogicalGeometry";

// The largest position or size a widget is given; logical values beyond it are shown cut back.
constexpr int kShownLimit = QWIDGETSIZE_MAX;

// A logical geometry with the widget geometry that showed it.
struct StoredGeometry
{
    LogicalRect logical;
    QRect shown;
};

// Positions pass -kShownLimit as `low` and sizes pass 0, so a logical width of -30 shows as 0
// while a left of -30 shows as -30.
int Shown(int value, int low)
{
    return std::clamp(value, low, kShownLimit);
}

// Watches one container's resizes and applies its children's locks.
class LockWatcher : public QObject
{
public:
    // The watcher is a child of the container and goes with it; its object name is how WatcherOf
    // finds it, so Attach never installs a second filter on one container.
    LockWatcher(QWidget* container, QSize size) : QObject(container), m_size(size)
    {
        setObjectName(QStringLiteral("zuboEdgeLockWatcher"));
        container->installEventFilter(this);
    }

    void Reset(QSize size) { m_size = size; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Growing from 400x300 to 450x280 gives a delta of (50, -20). The stored size moves on
        // before Apply runs, and returning false lets the container still handle the resize
        // itself.
        if (event->type() == QEvent::Resize && watched == parent()) {
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            const QSize delta = size - m_size;
            m_size = size;
            if (!delta.isNull()) {
                EdgeLocks::Apply(static_cast<QWidget*>(watched), delta);
            }
        }
        return false;
    }

private:
    QSize m_size;
};

LockWatcher* WatcherOf(QWidget* container)
{
    return container->findChild<LockWatcher*>(QStringLiteral("zuboEdgeLockWatcher"),
                                              Qt::FindDirectChildrenOnly);
}

} // namespace

void EdgeLocks::Attach(QWidget* container, QSize size)
{
    if (LockWatcher* watcher = WatcherOf(container)) {
        watcher->Reset(size);
    } else {
        new LockWatcher(container, size);
    }
}

void EdgeLocks::Set(QWidget* control, int locks)
{
    control->setProperty(kLocksProperty, locks);
    QWidget* container = control->parentWidget();
    if (container && !WatcherOf(container)) {
        Attach(container, container->size());
    }
}

int EdgeLocks::Of(const QWidget* control)
{
    return control->property(kLocksProperty).toInt();
}

void EdgeLocks::Apply(QWidget* container, QSize delta)
{
    const auto children = container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        const int locks = Of(child);
        // Only direct children are walked; a child that is a window of its own is skipped even
        // when it has locks.
        if (locks == LockNone || child->isWindow()) {
            continue;
        }
        const LogicalRect before = Geometry(child);
        LogicalRect geometry = before;
        // The sum is taken in 64 bits and cut back, so repeated growth stops at the int limit
        // instead of wrapping round.
        const auto add = [](int& value, int change) {
            value = SaturatedInt(std::int64_t{value} + change);
        };
        // Locked left and right, a width of 100 grows to 150 when the container grows by 50;
        // locked right only, a left of 20 moves to 70. A left or top lock alone changes nothing.
        if (locks & LockRight) {
            add((locks & LockLeft) ? geometry.width : geometry.left, delta.width());
        }
        if (locks & LockBottom) {
            add((locks & LockTop) ? geometry.height : geometry.top, delta.height());
        }
        if (geometry != before) {
            SetGeometry(child, geometry);
        }
    }
}

LogicalRect EdgeLocks::Geometry(const QWidget* control)
{
    const QRect actual = control->geometry();
    const QVariant stored = control->property(kGeometryProperty);
    if (stored.isValid()) {
        const auto geometry = stored.value<StoredGeometry>();
        // When other code has set the widget's geometry since, the stored pair no longer matches
        // and the widget geometry becomes the new logical geometry.
        if (geometry.shown == actual) {
            return geometry.logical;
        }
    }
    return {actual.x(), actual.y(), actual.width(), actual.height()};
}

void EdgeLocks::SetGeometry(QWidget* control, const LogicalRect& geometry)
{
    const QRect shown(Shown(geometry.left, -kShownLimit), Shown(geometry.top, -kShownLimit),
                      Shown(geometry.width, 0), Shown(geometry.height, 0));
    // Setting an unchanged geometry is skipped, so no needless move or resize reaches the widget.
    if (control->geometry() != shown) {
        control->setGeometry(shown);
    }
    // The widget may hold less than it was given (its own minimum or maximum size): what it
    // shows is what a later read compares with.
    control->setProperty(kGeometryProperty,
                         QVariant::fromValue(StoredGeometry{geometry, control->geometry()}));
}
