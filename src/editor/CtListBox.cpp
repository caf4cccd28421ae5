#include "editor/CtListBox.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>

namespace {

const int kRowHeight = 20;

// Draws the selection background, then hands the cell to the list's paint handler.
class CellDelegate : public QStyledItemDelegate
{
public:
    explicit CellDelegate(CtListBox* list) : QStyledItemDelegate(list), m_list(list) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& focused,
               const QModelIndex& index) const override
    {
        // No cell draws a focus ring.
        QStyleOptionViewItem option = focused;
        option.state &= ~QStyle::State_HasFocus;
        if (!m_list->CellTextPaint) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem background = option;
        initStyleOption(&background, index);
        background.text.clear();
        background.features &= ~QStyleOptionViewItem::HasDisplay;
        m_list->style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, m_list);
        painter->save();
        painter->translate(option.rect.topLeft());
        painter->setClipRect(QRect(QPoint(0, 0), option.rect.size()));
        painter->setFont(m_list->font());
        // Text on the selected row takes the colour meant for the selection's background.
        if (background.state & QStyle::State_Selected) {
            QPalette::ColorGroup group = QPalette::Normal;
            if (!(background.state & QStyle::State_Enabled)) {
                group = QPalette::Disabled;
            } else if (!(background.state & QStyle::State_Active)) {
                group = QPalette::Inactive;
            }
            painter->setPen(background.palette.color(group, QPalette::HighlightedText));
        } else {
            painter->setPen(Qt::black);
        }
        const bool drawn =
            m_list->CellTextPaint(*painter, option.rect.size(), index.row(), index.column());
        painter->restore();
        if (!drawn) {
            QStyledItemDelegate::paint(painter, option, index);
        }
    }

private:
    CtListBox* m_list;
};

} // namespace

CtListBox::CtListBox(QWidget* parent) : QTableView(parent)
{
    setItemDelegate(new CellDelegate(this));
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    verticalHeader()->setMinimumSectionSize(1);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab and Shift+Tab move the keyboard focus to the window's next control, not the
    // selection to the next row.
    setTabKeyNavigation(false);
    setDragEnabled(false);
    setShowGrid(false);
    setWordWrap(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // Pointer moves over the scroll bars reach whoever watches the list, as those over the
    // rows do: a scroll bar keeps them to itself.
    for (QScrollBar* bar : {verticalScrollBar(), horizontalScrollBar()}) {
        bar->setMouseTracking(true);
        bar->installEventFilter(this);
    }
}

bool CtListBox::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseMove &&
        (watched == verticalScrollBar() || watched == horizontalScrollBar())) {
        const auto* move = static_cast<QMouseEvent*>(event);
        if (move->buttons() == Qt::NoButton) {
            QMouseEvent copy(QEvent::MouseMove, mapFromGlobal(move->globalPosition()),
                             move->globalPosition(), Qt::NoButton, Qt::NoButton, move->modifiers());
            QCoreApplication::sendEvent(this, &copy);
        }
    }
    return QTableView::eventFilter(watched, event);
}

int CtListBox::SelectedRow() const
{
    if (!selectionModel()) {
        return -1;
    }
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void CtListBox::InvalidateCell(int row, int column)
{
    if (model()) {
        viewport()->update(visualRect(model()->index(row, column)));
    }
}

QString CtListBox::KeyText(const QKeyEvent& event)
{
    switch (event.key()) {
    case Qt::Key_Escape:
        return QString(QChar(27));
    case Qt::Key_Left:
        return QString(QChar(28));
    case Qt::Key_Right:
        return QString(QChar(29));
    case Qt::Key_Up:
        return QString(QChar(30));
    case Qt::Key_Down:
        return QString(QChar(31));
    default:
        return event.text();
    }
}

void CtListBox::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || event->button() != Qt::LeftButton || !CellClick) {
        QTableView::mousePressEvent(event);
        return;
    }
    // The clicked row becomes the selected one, then the owner handles the click.
    setFocus(Qt::MouseFocusReason);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                 QItemSelectionModel::Rows);
    const QRect cell = visualRect(index);
    const QPoint at = event->position().toPoint() - cell.topLeft();
    if (!CellClick(index.row(), index.column(), at.x(), at.y())) {
        QTableView::mousePressEvent(event);
        return;
    }
    event->accept();
}

void CtListBox::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A second click is a click of its own.
    mousePressEvent(event);
}

void CtListBox::SelectRow(int row)
{
    const QModelIndex index = model()->index(row, 0);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                 QItemSelectionModel::Rows);
    scrollTo(index);
}

int CtListBox::RowForKey(int key) const
{
    const int rows = model() && selectionModel() ? model()->rowCount() : 0;
    if (rows == 0) {
        return -1;
    }
    const int selected = SelectedRow();
    switch (key) {
    case Qt::Key_Down:
        return selected == -1 ? 0 : std::min(selected + 1, rows - 1);
    case Qt::Key_Up:
        return selected == -1 ? rows - 1 : std::max(selected - 1, 0);
    case Qt::Key_Home:
        return 0;
    case Qt::Key_End:
        return rows - 1;
    default:
        return -1;
    }
}

void CtListBox::keyPressEvent(QKeyEvent* event)
{
    if (KeyDown && KeyDown(KeyText(*event))) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        // Escape goes on to the window.
        event->ignore();
        return;
    }
    // Up, Down, Home and End go from the selected row, not from the view's current cell
    // (which the keyboard focus puts on the first row without selecting it): with no row
    // selected, Down selects the first row and Up the last.
    if ((event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (const int row = RowForKey(event->key()); row != -1) {
            SelectRow(row);
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

void CtListBox::enterEvent(QEnterEvent* event)
{
    QTableView::enterEvent(event);
    if (MouseEnter) {
        MouseEnter();
    }
}

void CtListBox::leaveEvent(QEvent* event)
{
    QTableView::leaveEvent(event);
    if (MouseExit) {
        MouseExit();
    }
}
