#pragma once
// How a splitter sees the controls of its window: the controls in the window's own order, the
// kind of each control, its parent control and page, and its geometry in the coordinates of the
// window's content area (the central widget of a QMainWindow, otherwise the window itself).
//
// Kinds come from the widget's class (QLineEdit is an edit field, QListWidget a list box, ...);
// a widget may name its kind itself with the dynamic property "zuboControlKind" holding one of
// the kind names below ("line", "rectangle", "placard", "imageWell", ...), which wins over its
// class. A canvas is a class of the program's own (declared with Q_OBJECT) that derives from
// QWidget directly or through other classes of the program; a plain QWidget is a container of
// no particular kind.
#include <QColor>
#include <QString>

#include <vector>

class QWidget;

enum class ControlKind {
    Other,
    Line,
    TabPanel,
    PagePanel,
    GroupBox,
    Canvas,
    Rectangle,
    EditField,
    ListBox,
    CheckBox,
    RadioButton,
    PopupMenu,
    StaticText,
    Separator,
    Placard,
    ImageWell,
    PushButton,
    BevelButton,
};

namespace splitterctl {

// The name of the dynamic property through which a widget can declare its kind.
inline constexpr const char* kKindProperty = "zuboControlKind";

// One control of a window with its place in the window's tree of controls.
struct WindowControl
{
    QWidget* control = nullptr;
    QWidget* parent = nullptr; // its parent control; null for a control on the window itself
    int page = -1;             // its page on a tab or page panel, -1 when not on one
};

// The content area that holds `widget`'s controls: the central widget of its top-level
// QMainWindow, or its top-level window.
QWidget* ContentOf(const QWidget* widget);

// Every control inside `content`, depth first in creation order: a control comes before the
// controls embedded in it. Internal widgets of compound controls (scroll bars, viewports, tab
// bars) and the plain page widgets of tab and page panels are not controls.
std::vector<WindowControl> ControlsOf(QWidget* content);

ControlKind KindOf(const QWidget* control);
// A control is rectangular unless it is a line control.
bool IsRectangular(const QWidget* control);
QWidget* ParentControlOf(const QWidget* control);
int PageIndexOf(const QWidget* control);

// The multi-line and scroll-bar flags of edit fields, static texts and list boxes.
bool IsMultiline(const QWidget* control);
bool HasVerticalScrollBar(const QWidget* control);
bool HasHorizontalScrollBar(const QWidget* control);

// Geometry in content coordinates (see Width below).
int Left(const QWidget* control);
int Top(const QWidget* control);
void SetLeft(QWidget* control, int left);
void SetTop(QWidget* control, int top);

// Geometry is the controls' logical geometry (ui/EdgeLocks.h), shared with the edge locks: a
// width or height may be 0 or negative (the widget then shows at size 0) and is read back as it
// was written as long as nobody else moved or resized the widget meanwhile. Positions beyond the
// range of int read as its nearest end.
int Width(const QWidget* control);
int Height(const QWidget* control);
void SetWidth(QWidget* control, int width);
void SetHeight(QWidget* control, int height);

// The control's own Visible flag (not whether its window shows).
bool IsVisible(const QWidget* control);
void SetVisible(QWidget* control, bool visible);

QString NameOf(const QWidget* control);

// The grey of brightness `value` (0 black, 1 white): equal red, green and blue, each
// value x 255 rounded; a brightness above 1 is white.
QColor Grey(double value);

} // namespace splitterctl
