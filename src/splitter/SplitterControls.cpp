/*
 * Lists the controls of a window's content area, classifies each widget into a ControlKind, and
 * reads and writes control geometry in content coordinates. ControlsOf starts a depth-first walk
 * in Collect, which records every control with its parent control and page, and descends only into
 * controls whose children count as embedded controls. Plain page widgets of tab and page panels
 * are skipped, so their children are recorded as lying directly on the panel; ParentControlOf and
 * PageIndexOf apply the same rule to a single widget. Positions go through the EdgeLocks logical
 * geometry: a control's stored place is relative to its parent widget, and OriginOfParent adds the
 * places of the widgets between it and the content.
 */
#include "splitter/SplitterControls.h"

#include "splitter/CanvasSmartSplitterDebugger.h"
#include "splitter/SmartSplitter.h"
#include "ui/EdgeLocks.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QFocusFrame>
#include <QFrame>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRubberBand>
#include <QSizeGrip>
#include <QSplitterHandle>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace splitterctl {

namespace {

// Pairs a kind name that a widget may declare in its kind property with the kind it stands for;
// KindOf searches kKindNames for it.
struct KindName
{
    // Compared ignoring case, so "TabPanel" and "tabpanel" both select ControlKind::TabPanel.
    const char* name;
    ControlKind kind;
};

// One entry for each kind except Other. Line, Placard and ImageWell appear only here: no class
// test in KindOf yields them, so a widget has one of these kinds only by declaring it.
constexpr std::array<KindName, 17> kKindNames{{
    {"line", ControlKind::Line},
    {"tabPanel", ControlKind::TabPanel},
    {"pagePanel", ControlKind::PagePanel},
    {"groupBox", ControlKind::GroupBox},
    {"canvas", ControlKind::Canvas},
    {"rectangle", ControlKind::Rectangle},
    {"editField", ControlKind::EditField},
    {"listBox", ControlKind::ListBox},
    {"checkBox", ControlKind::CheckBox},
    {"radioButton", ControlKind::RadioButton},
    {"popupMenu", ControlKind::PopupMenu},
    {"staticText", ControlKind::StaticText},
    {"separator", ControlKind::Separator},
    {"placard", ControlKind::Placard},
    {"imageWell", ControlKind::ImageWell},
    {"pushButton", ControlKind::PushButton},
    {"bevelButton", ControlKind::BevelButton},
}};

// The Qt classes that derive directly from QWidget: a class below QWidget that is none of them
// is the program's own drawing control, a canvas.
bool IsQtDirectSubclass(const QMetaObject* meta)
{
    // Matched by meta-object identity, so only these exact classes count. A subclass of one of
    // them, such as QLabel under QFrame, is found by comparing the class just below QWidget in its
    // chain.
    static const std::array<const QMetaObject*, 24> qtClasses{
        &QFrame::staticMetaObject,           &QAbstractButton::staticMetaObject,
        &QAbstractSlider::staticMetaObject,  &QAbstractSpinBox::staticMetaObject,
        &QComboBox::staticMetaObject,        &QLineEdit::staticMetaObject,
        &QProgressBar::staticMetaObject,     &QTabBar::staticMetaObject,
        &QTabWidget::staticMetaObject,       &QGroupBox::staticMetaObject,
        &QDialogButtonBox::staticMetaObject, &QMenu::staticMetaObject,
        &QMenuBar::staticMetaObject,         &QToolBar::staticMetaObject,
        &QStatusBar::staticMetaObject,       &QDialog::staticMetaObject,
        &QMainWindow::staticMetaObject,      &QSplitterHandle::staticMetaObject,
        &QSizeGrip::staticMetaObject,        &QRubberBand::staticMetaObject,
        &QDockWidget::staticMetaObject,      &QCalendarWidget::staticMetaObject,
        &QKeySequenceEdit::staticMetaObject, &QFocusFrame::staticMetaObject,
    };
    // Linear search over the 24 entries; returns true as soon as one is the same meta-object.
    for (const QMetaObject* qt : qtClasses) {
        if (meta == qt) {
            return true;
        }
    }
    return false;
}

// Finds the class in the widget's chain that derives directly from QWidget and calls the widget a
// canvas when that class is not a Qt one. For example, a class deriving from QLabel climbs to
// QFrame, which is listed, so it is not a canvas.
bool IsCanvasClass(const QWidget* widget)
{
    const QMetaObject* meta = widget->metaObject();
    // A plain QWidget has no class of its own below QWidget and is a container, not a canvas.
    if (meta == &QWidget::staticMetaObject) {
        return false;
    }
    // Climbs until the superclass is QWidget, or until there is no superclass left.
    while (meta->superClass() && meta->superClass() != &QWidget::staticMetaObject) {
        meta = meta->superClass();
    }
    // The superclass test rejects a chain that ended without ever reaching QWidget.
    return meta->superClass() == &QWidget::staticMetaObject && !IsQtDirectSubclass(meta);
}

bool IsPlainWidget(const QWidget* widget)
{
    // Exact class only: any subclass of QWidget, even an empty one, is not plain.
    return widget->metaObject() == &QWidget::staticMetaObject;
}

// The internal stacked widget of a tab panel.
QTabWidget* TabWidgetOfStack(const QWidget* widget)
{
    // QTabWidget keeps its pages in an internal QStackedWidget with this object name. Checking
    // both the parent type and the name keeps a program's own QStackedWidget inside a tab widget
    // from being mistaken for that internal stack.
    if (!widget || !qobject_cast<const QStackedWidget*>(widget)) {
        return nullptr;
    }
    auto* tabs = qobject_cast<QTabWidget*>(widget->parentWidget());
    if (tabs && widget->objectName() == QLatin1String("qt_tabwidget_stackedwidget")) {
        return tabs;
    }
    return nullptr;
}

// The tab or page panel that shows `page` as one of its pages, or null.
QWidget* PanelOfPage(const QWidget* page, int* index)
{
    // A page is any widget that is a direct child of a QStackedWidget and is listed among its
    // pages.
    QWidget* parent = page->parentWidget();
    auto* stack = qobject_cast<QStackedWidget*>(parent);
    if (!stack) {
        return nullptr;
    }
    // indexOf takes a non-const pointer; the widget is only searched for, not changed.
    const int i = stack->indexOf(const_cast<QWidget*>(page));
    if (i < 0) {
        return nullptr;
    }
    // The index is written only when a panel is found; callers that pass a pointer must preset it,
    // as they do with -1.
    if (index) {
        *index = i;
    }
    // The internal stack of a tab widget is reported as the tab widget itself, so the tab panel is
    // the parent; any other stack is a page panel of its own.
    if (QTabWidget* tabs = TabWidgetOfStack(stack)) {
        return tabs;
    }
    return stack;
}

// A plain widget that serves as a page of a panel: not a control itself, its children lie on
// the page.
bool IsTransparentPage(const QWidget* widget)
{
    // Only an exact QWidget counts. A page of some other class is itself a control shown as a
    // page.
    return IsPlainWidget(widget) && PanelOfPage(widget, nullptr);
}

// Main-window furniture and transient helper widgets; Collect skips these and everything inside
// them.
bool IsFrameworkChrome(const QWidget* widget)
{
    return qobject_cast<const QMenuBar*>(widget) || qobject_cast<const QStatusBar*>(widget) ||
           qobject_cast<const QToolBar*>(widget) || qobject_cast<const QSizeGrip*>(widget) ||
           qobject_cast<const QRubberBand*>(widget) || qobject_cast<const QFocusFrame*>(widget) ||
           qobject_cast<const QDockWidget*>(widget) || qobject_cast<const QMenu*>(widget);
}

// Whether the children of a control are controls too (embedded in it).
bool ChildrenAreControls(const QWidget* control)
{
    // Group boxes, panels, canvases, rectangles and placards embed controls. Any other known kind,
    // such as an edit field or list box, has only internal widgets as children, and those must not
    // be listed.
    switch (KindOf(control)) {
    case ControlKind::GroupBox:
    case ControlKind::TabPanel:
    case ControlKind::PagePanel:
    case ControlKind::Canvas:
    case ControlKind::Rectangle:
    case ControlKind::Placard:
        return true;
    case ControlKind::Other:
        // An exact QFrame reaching this branch has a shape other than a line or box (for example
        // NoFrame), since those shapes gave Separator or Rectangle.
        return IsPlainWidget(control) ||
               control->metaObject() == &QFrame::staticMetaObject; // plain containers
    default:
        return false;
    }
}

// Appends in children() order and recurses right after each append, so a control always precedes
// the controls embedded in it.
void Collect(QWidget* widget, std::vector<WindowControl>& out)
{
    // A tab panel's controls lie on its pages, which live in its internal stack.
    if (auto* tabs = qobject_cast<QTabWidget*>(widget)) {
        // Each page is handled by its index, with the tab widget as parent: a plain page is
        // unwrapped and its children recorded as controls, while a page of any other class is
        // recorded as a control itself.
        for (int i = 0; i < tabs->count(); ++i) {
            QWidget* page = tabs->widget(i);
            if (IsPlainWidget(page)) {
                for (QObject* child : page->children()) {
                    // Only widget children count, and a child that is its own window (such as a
                    // dialog parented here) is not a control of this window.
                    if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) {
                        out.push_back({w, tabs, i});
                        if (ChildrenAreControls(w)) {
                            Collect(w, out);
                        }
                    }
                }
            } else {
                out.push_back({page, tabs, i});
                if (ChildrenAreControls(page)) {
                    Collect(page, out);
                }
            }
        }
        // The tab widget's own children, the internal stack and the tab bar, are never visited, so
        // they never appear as controls.
        return;
    }
    for (QObject* child : widget->children()) {
        auto* w = qobject_cast<QWidget*>(child);
        // Top-level windows and framework chrome are skipped along with their whole subtrees.
        if (!w || w->isWindow() || IsFrameworkChrome(w)) {
            continue;
        }
        // A plain page of a page panel reaches here when Collect descends into the QStackedWidget.
        // Its children get the panel as parent and the page's index, matching what ParentControlOf
        // and PageIndexOf would give them.
        if (IsTransparentPage(w)) {
            int page = -1;
            QWidget* panel = PanelOfPage(w, &page);
            for (QObject* grandChild : w->children()) {
                auto* g = qobject_cast<QWidget*>(grandChild);
                if (g && !g->isWindow()) {
                    out.push_back({g, panel, page});
                    if (ChildrenAreControls(g)) {
                        Collect(g, out);
                    }
                }
            }
            continue;
        }
        // Every other child computes its parent and page through the public functions, so
        // ControlsOf and those functions agree.
        out.push_back({w, ParentControlOf(w), PageIndexOf(w)});
        if (ChildrenAreControls(w)) {
            Collect(w, out);
        }
    }
}

// Where the control's parent lies in content coordinates: the sum of the logical places of the
// containers between the content and the control.
std::pair<std::int64_t, std::int64_t> OriginOfParent(const QWidget* control)
{
    // Returns (0, 0) when the control is not inside its content area, so its own stored place is
    // then its whole position.
    QWidget* content = ContentOf(control);
    std::int64_t x = 0;
    std::int64_t y = 0;
    if (!content || !content->isAncestorOf(control)) {
        return {x, y};
    }
    // Stops before the content, so a control placed directly on the content has origin (0, 0).
    // Plain pages and internal stacks in between are added too. For example, a control inside a
    // group box at (10, 20), which sits in a frame at (5, 5), gets the origin (15, 25).
    for (QWidget* parent = control->parentWidget(); parent && parent != content;
         parent = parent->parentWidget()) {
        // Uses the EdgeLocks logical place rather than QWidget::geometry, so containers whose
        // logical size is zero or negative still contribute their logical left and top.
        const LogicalRect place = EdgeLocks::Geometry(parent);
        x += place.left;
        y += place.top;
    }
    return {x, y};
}

} // namespace

// Null gives null. A widget outside the central widget of a QMainWindow, such as a toolbar, gets
// the main window itself as content.
QWidget* ContentOf(const QWidget* widget)
{
    if (!widget) {
        return nullptr;
    }
    QWidget* window = widget->window();
    if (auto* main = qobject_cast<QMainWindow*>(window)) {
        if (QWidget* central = main->centralWidget();
            central && (central == widget || central->isAncestorOf(widget))) {
            return central;
        }
    }
    return window;
}

std::vector<WindowControl> ControlsOf(QWidget* content)
{
    std::vector<WindowControl> out;
    // A null content gives an empty list.
    if (content) {
        Collect(content, out);
    }
    return out;
}

ControlKind KindOf(const QWidget* control)
{
    if (!control) {
        return ControlKind::Other;
    }
    // A declared kind wins over every class test. A property holding text that matches no entry is
    // ignored, and the class decides.
    const QVariant declared = control->property(kKindProperty);
    if (declared.isValid()) {
        const QString name = declared.toString();
        for (const KindName& entry : kKindNames) {
            if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
                return entry.kind;
            }
        }
    }
    // Checked before the generic tests, so these two classes are canvases whatever their base
    // classes are.
    if (qobject_cast<const SmartSplitter*>(control) ||
        qobject_cast<const CanvasSmartSplitterDebugger*>(control)) {
        return ControlKind::Canvas;
    }
    if (qobject_cast<const QTabWidget*>(control)) {
        return ControlKind::TabPanel;
    }
    if (qobject_cast<const QStackedWidget*>(control)) {
        return ControlKind::PagePanel;
    }
    if (qobject_cast<const QGroupBox*>(control)) {
        return ControlKind::GroupBox;
    }
    // Spin boxes count as edit fields alongside single- and multi-line text editors.
    if (qobject_cast<const QLineEdit*>(control) || qobject_cast<const QTextEdit*>(control) ||
        qobject_cast<const QPlainTextEdit*>(control) ||
        qobject_cast<const QAbstractSpinBox*>(control)) {
        return ControlKind::EditField;
    }
    // Every item view, including tables and trees, counts as a list box.
    if (qobject_cast<const QAbstractItemView*>(control)) {
        return ControlKind::ListBox;
    }
    if (qobject_cast<const QCheckBox*>(control)) {
        return ControlKind::CheckBox;
    }
    if (qobject_cast<const QRadioButton*>(control)) {
        return ControlKind::RadioButton;
    }
    if (qobject_cast<const QComboBox*>(control)) {
        return ControlKind::PopupMenu;
    }
    // QLabel derives from QFrame, so it has to be tested before the exact-QFrame test below.
    if (qobject_cast<const QLabel*>(control)) {
        return ControlKind::StaticText;
    }
    if (qobject_cast<const QToolButton*>(control)) {
        return ControlKind::BevelButton;
    }
    if (auto* button = qobject_cast<const QPushButton*>(control)) {
        // A push button that carries a menu counts as a bevel button; one without a menu is a push
        // button.
        return button->menu() ? ControlKind::BevelButton : ControlKind::PushButton;
    }
    // Only an exact QFrame is classified by its shape. Frame subclasses such as item views and
    // labels have already been classified, or fall through to the canvas test.
    if (control->metaObject() == &QFrame::staticMetaObject) {
        const auto* frame = static_cast<const QFrame*>(control);
        switch (frame->frameShape()) {
        case QFrame::HLine:
        case QFrame::VLine:
            return ControlKind::Separator;
        case QFrame::Box:
        case QFrame::Panel:
        case QFrame::StyledPanel:
        case QFrame::WinPanel:
            return ControlKind::Rectangle;
        default:
            return ControlKind::Other;
        }
    }
    // Last resort: any widget whose class below QWidget is not a Qt class.
    if (IsCanvasClass(control)) {
        return ControlKind::Canvas;
    }
    return ControlKind::Other;
}

bool IsRectangular(const QWidget* control)
{
    // Null is not rectangular.
    return control && KindOf(control) != ControlKind::Line;
}

QWidget* ParentControlOf(const QWidget* control)
{
    if (!control) {
        return nullptr;
    }
    // A non-plain widget that is itself a page belongs to its panel. A plain page is not a control
    // and falls through to the normal parent lookup.
    if (QWidget* panel = PanelOfPage(control, nullptr); panel && !IsPlainWidget(control)) {
        return panel; // a control shown directly as a page
    }
    QWidget* parent = control->parentWidget();
    QWidget* content = ContentOf(control);
    // No parent control for a widget placed directly on the content, for a window, or for a widget
    // without a parent.
    if (!parent || parent == content || control->isWindow()) {
        return nullptr;
    }
    // A plain page is skipped: the parent control of a widget on a page is the panel that shows
    // the page.
    if (IsTransparentPage(parent)) {
        return PanelOfPage(parent, nullptr);
    }
    return parent;
}

int PageIndexOf(const QWidget* control)
{
    if (!control) {
        return -1;
    }
    int index = -1;
    // Mirrors ParentControlOf: either the control is a page itself, or it lies on a plain page.
    if (!IsPlainWidget(control) && PanelOfPage(control, &index)) {
        return index;
    }
    QWidget* parent = control->parentWidget();
    if (parent && IsTransparentPage(parent)) {
        // The index is set here because IsTransparentPage has just found the panel for this
        // parent.
        PanelOfPage(parent, &index);
        return index;
    }
    return -1;
}

bool IsMultiline(const QWidget* control)
{
    // Text editors are always multi-line. A label is multi-line when it wraps or its text holds a
    // line break; any other widget is multi-line only through its dynamic boolean property, which
    // is false when unset or when the pointer is null.
    if (qobject_cast<const QTextEdit*>(control) || qobject_cast<const QPlainTextEdit*>(control)) {
        return true;
    }
    if (auto* label = qobject_cast<const QLabel*>(control)) {
        return label->wordWrap() || label->text().contains(QLatin1Char('\n'));
    }
    return control && control->property("zuboMultiline").toBool();
}

bool HasVerticalScrollBar(const QWidget* control)
{
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(control)) {
        // ScrollBarAsNeeded counts as having a scroll bar; only AlwaysOff counts as having none.
        return area->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    }
    return false;
}

bool HasHorizontalScrollBar(const QWidget* control)
{
    if (auto* area = qobject_cast<const QAbstractScrollArea*>(control)) {
        return area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    }
    return false;
}

int Left(const QWidget* control)
{
    // Content position = parent origin + own logical left, summed in 64 bits and then clamped to
    // int. For example, an origin of 15 and a left of 7 read as 22.
    return SaturatedInt(OriginOfParent(control).first + EdgeLocks::Geometry(control).left);
}

int Top(const QWidget* control)
{
    return SaturatedInt(OriginOfParent(control).second + EdgeLocks::Geometry(control).top);
}

void SetLeft(QWidget* control, int left)
{
    LogicalRect place = EdgeLocks::Geometry(control);
    // Inverse of Left: subtracts the parent origin so the stored place stays parent-relative.
    // Writing 22 with an origin of 15 stores 7. The rest of the rectangle is written back
    // unchanged.
    place.left = SaturatedInt(left - OriginOfParent(control).first);
    EdgeLocks::SetGeometry(control, place);
}

void SetTop(QWidget* control, int top)
{
    LogicalRect place = EdgeLocks::Geometry(control);
    place.top = SaturatedInt(top - OriginOfParent(control).second);
    EdgeLocks::SetGeometry(control, place);
}

int Width(const QWidget* control)
{
    // Size needs no origin: it is the same in parent and content coordinates.
    return EdgeLocks::Geometry(control).width;
}

int Height(const QWidget* control)
{
    return EdgeLocks::Geometry(control).height;
}

void SetWidth(QWidget* control, int width)
{
    // Read-modify-write of the whole logical rectangle, so the left, top and height stay as they
    // were.
    LogicalRect place = EdgeLocks::Geometry(control);
    place.width = width;
    EdgeLocks::SetGeometry(control, place);
}

void SetHeight(QWidget* control, int height)
{
    LogicalRect place = EdgeLocks::Geometry(control);
    place.height = height;
    EdgeLocks::SetGeometry(control, place);
}

bool IsVisible(const QWidget* control)
{
    // Reads the flag as set by show and hide calls. A widget that was never shown or hidden
    // explicitly counts as visible, even while Qt still marks it hidden before its window first
    // shows. Hiding an ancestor does not change it.
    return !(control->isHidden() && control->testAttribute(Qt::WA_WState_ExplicitShowHide));
}

void SetVisible(QWidget* control, bool visible)
{
    control->setVisible(visible);
}

QString NameOf(const QWidget* control)
{
    return control ? control->objectName() : QString();
}

QColor Grey(double value)
{
    // Rounds half up, then clamps into 0..255. For example, 0.5 gives 127.5 + 0.5 = 128, and a
    // negative value gives 0.
    const int level = std::clamp(static_cast<int>(value * 255.0 + 0.5), 0, 255);
    return QColor(level, level, level);
}

} // namespace splitterctl
