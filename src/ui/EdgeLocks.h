#pragma once
// Edge locks for controls placed at fixed pixel positions. A control locked to an edge keeps
// its distance to that edge of its parent when the parent is resized; locked to both left and
// right (or top and bottom) it stretches. On every resize the change in the parent's size is
// added to each locked control's current logical geometry (below), so code that moved a control
// meanwhile (a splitter, for example) keeps its work.
//
// Logical geometry: the place the window's layout code gave a control, which the widget cannot
// always show. A control squeezed below nothing keeps its negative width or height, and the
// next change adds to it, so it comes back to exactly its former size; the widget meanwhile
// shows at size 0. Positions and sizes far outside what a widget can hold are kept as well and
// shown cut back to that range. Code that sets a widget's geometry directly starts a new logical
// geometry: a control whose widget geometry is no longer what was last shown for it reads as its
// widget geometry.
#include <QSize>

#include <cstdint>
#include <limits>

class QWidget;

enum EdgeLock : int {
    LockNone = 0,
    LockLeft = 1,
    LockTop = 2,
    LockRight = 4,
    LockBottom = 8,
};

// A rectangle whose width and height may be 0 or negative.
struct LogicalRect
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// `value` cut back to the range of int.
inline int SaturatedInt(std::int64_t value)
{
    if (value < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    if (value > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(value);
}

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

    // The logical geometry of `control` in its parent's coordinates.
    static LogicalRect Geometry(const QWidget* control);
    // Gives `control` a logical geometry and shows it as far as the widget can.
    static void SetGeometry(QWidget* control, const LogicalRect& geometry);
};
