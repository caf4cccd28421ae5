#pragma once
// A list box whose cells the owner draws and whose clicks, keys and pointer crossings the owner
// handles: a table view without headings, one row selected at a time, rows 20 pixels high,
// and no focus ring, neither around the list nor around a cell: the selected row is what the
// keyboard works on. Down and Up select the next and the previous row (the first and the last
// when none is selected), Home and End the first and the last. Each handler is optional; a
// handler that returns true has dealt with the event itself.
#include <QTableView>

#include <functional>

class QPainter;

class CtListBox : public QTableView
{
    Q_OBJECT

public:
    // Draws the cell (row, column) into a painter whose origin is the cell's top-left corner
    // and whose clip is the cell; the cell's size is given. The selection background is drawn
    // already; the pen is black, or on the selected row the palette's selected-text colour.
    using CellTextPaintHandler = std::function<bool(QPainter& g, QSize cell, int row, int column)>;
    // A click at (x, y) inside the cell (row, column).
    using CellClickHandler = std::function<bool(int row, int column, int x, int y)>;
    // A typed key as a one-character text: Escape is "\x1b", the left arrow "\x1c" and the
    // right arrow "\x1d".
    using KeyDownHandler = std::function<bool(const QString& key)>;

    explicit CtListBox(QWidget* parent = nullptr);

    CellTextPaintHandler CellTextPaint;
    CellClickHandler CellClick;
    KeyDownHandler KeyDown;
    std::function<void()> MouseEnter;
    std::function<void()> MouseExit;

    // The selected row; -1 when none is.
    int SelectedRow() const;
    // Selects `row` (an existing one) and scrolls it into view.
    void SelectRow(int row);
    // Has the list draw one cell again.
    void InvalidateCell(int row, int column);

    // The key text of a key press, as the handlers see it.
    static QString KeyText(const QKeyEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The row that Up, Down, Home or End (`key`) selects; -1 for other keys or an empty list.
    int RowForKey(int key) const;
};
