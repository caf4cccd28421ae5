#include "ui/EdgeLocks.h"

#include <QEvent>
#include <QObject>
#include <QResizeEvent>
#include <QVariant>
#include <QWidget>

namespace {

const char* const kLocksProperty = "zuboEdgeLocks";

// Watches one container's resizes and applies its children's locks.
class LockWatcher : public QObject
{
public:
    LockWatcher(QWidget* container, QSize size) : QObject(container), m_size(size)
    {
        setObjectName(QStringLiteral("zuboEdgeLockWatcher"));
        container->installEventFilter(this);
    }

    void Reset(QSize size) { m_size = size; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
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
        if (locks == LockNone || child->isWindow()) {
            continue;
        }
        QRect geometry = child->geometry();
        if (locks & LockRight) {
            if (locks & LockLeft) {
                geometry.setWidth(geometry.width() + delta.width());
            } else {
                geometry.moveLeft(geometry.left() + delta.width());
            }
        }
        if (locks & LockBottom) {
            if (locks & LockTop) {
                geometry.setHeight(geometry.height() + delta.height());
            } else {
                geometry.moveTop(geometry.top() + delta.height());
            }
        }
        if (geometry != child->geometry()) {
            child->setGeometry(geometry);
        }
    }
}
