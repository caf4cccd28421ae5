#pragma once
// Edge locks for controls placed at fixed pixel positions. A control locked to an edge keeps
// its distance to that edge of its parent when the parent is resized; locked to both left and
// right (or top and bottom) it stretches. On every resize the change in the parent's size is
// added to each locked control's current geometry, so code that moved a control meanwhile (a
// splitter, for example) keeps its work.
#include <QSize>

class QWidget;

enum EdgeLock : int {
    LockNone = 0,
    LockLeft = 1,
    LockTop = 2,
    LockRight = 4,
    LockBottom = 8,
};

class EdgeLocks
{
public:
    // Makes `container` apply its children's locks on every resize, counting from `size`, the
    // size at which the children were placed. Call it before the container is resized from its
    // designed size; Set calls it with the container's current size when it was not called.
    static void Attach(QWidget* container, QSize size);

    // Sets the locks (EdgeLock values joined with |) of `control` within its parent.
    static void Set(QWidget* control, int locks);
    // The locks of `control`; LockNone when none were set.
    static int Of(const QWidget* control);

    // Moves and resizes every locked child of `container` for a change of `delta` in the
    // container's size. The resize handling calls it; code that changes the size without a
    // resize event may call it too.
    static void Apply(QWidget* container, QSize delta);
};
