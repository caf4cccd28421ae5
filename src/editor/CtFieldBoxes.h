#pragma once
// The import-field boxes: one rounded box per column of the import file, showing the column's
// number (from 1) and its value in the sample record. The same box is drawn in the field
// list, on the floating box that follows the pointer while a column is carried, and in the
// mapping cells of the mapping list (there with an icon that removes the mapping).
#include <QStandardItemModel>
#include <QWidget>

#include <cstdint>
#include <functional>

class CtRecord;
class QPainter;

class CtFieldBoxes
{
public:
    // Draws one box filling `cell`: column -1 is an empty white box. The value is taken from
    // `sample` (may be null: no value); `removeIcon` adds the remove-mapping icon.
    static void PaintField(QPainter& g, QSize cell, int32_t column, const CtRecord* sample,
                           bool removeIcon);

    // The fonts of a box: the column number's and the sample value's.
    static QFont NumberFont();
    static QFont ValueFont();

    // A value as one line: each line break (CR LF, CR, LF, or a Unicode line or paragraph
    // separator) becomes a visible return mark between blanks.
    static QString OneLine(QString value);

    // The value as shown in a box: the whole value when it is at most `room` wide in
    // `metrics`, else as many of its first characters as fit followed by an ellipsis (the
    // ellipsis alone when none fits). Its work does not grow with the length of the value.
    static QString Shortened(const QString& value, double room, const class QFontMetricsF& metrics);

    // The number of characters that the boxes' drawing has handed to font metrics and to the
    // painter since the program started: a measure of its work.
    static uint64_t TextWork();

    // Makes a computed position whole pixels: the one conversion of every centring and
    // alignment in the editor's drawing and of the carried box's place.
    static int Whole(double value);

    // Fills `model` with one row per import column, each tagged (Qt::UserRole) with its index.
    static void FillFieldList(QStandardItemModel& model, int32_t fieldCount);
    // The column tagged on a field-list row; -1 for none.
    static int32_t ColumnOfRow(const QStandardItemModel& model, int row);
};

// The box that follows the pointer while a column is carried. It lets every mouse event
// through to the controls beneath it.
class CtFloater : public QWidget
{
    Q_OBJECT

public:
    explicit CtFloater(QWidget* parent);

    // Draws the box; set by the window.
    std::function<void(QPainter& g, QSize size)> Paint;

protected:
    void paintEvent(QPaintEvent* event) override;
};
