#pragma once
// The working copy of a mapping as the editor's mapping list shows it: one block of rows per
// field instance (one row, or one row per part of a multi-part field such as the postal
// address), with five columns: count, multiple, field, label and mapping. The list is filled
// from a CtMap when the editor opens, edited in place, and written back into the map.
#include <QAbstractTableModel>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CtAddressBook;
class CtAddressBookField;
class CtMap;
class CtMapLink;
class QPainter;

class CtMappingList : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { CountColumn = 0, MultipleColumn, FieldColumn, LabelColumn, MappingColumn };

    // What the cells of one row hold.
    struct Row
    {
        // Count column: the number of instances of the field on an instance's first row, 1 on
        // its other rows.
        int32_t count = 1;
        // Multiple column: the field's Multiple on an instance's first row, false elsewhere.
        bool multiple = false;
        // Field column: the row's field (on an address row the part, not the address).
        std::shared_ptr<CtAddressBookField> field;
        std::string fieldText;
        // The instance's top-level field; the same object on every row of one instance, never
        // shared by two instances. It also keeps a cloned address alive for its parts.
        std::shared_ptr<CtAddressBookField> top;
        // Label column: the tag (the label chosen from the menu) and the cell text.
        std::string labelTag;
        std::string labelText;
        // Mapping column: the import column mapped onto the row, or -1.
        int32_t column = -1;
    };

    explicit CtMappingList(std::shared_ptr<CtAddressBook> book, QObject* parent = nullptr);

    // One instance per link of each field of the book, in the book's order; one unmapped
    // instance of a field without links.
    void Fill(const CtMap& map);

    // Adds the rows of one instance of `field`, taking columns and label from `link` (may be
    // null), showing `count` instances, at `insertRow` (-1 appends).
    void AddMappingField(const std::shared_ptr<CtAddressBookField>& field,
                         const std::shared_ptr<CtMapLink>& link, int32_t count, int32_t insertRow);
    // Adds a new unmapped instance after the instance whose first row is `row`.
    void AddMappingRow(int32_t row);
    // Removes the instance whose first row is `row`.
    void RemoveMappingRow(int32_t row);
    // Writes `count` into the count column of every instance of `field` (by ID).
    void UpdateFieldCounts(const CtAddressBookField& field, int32_t count);
    std::shared_ptr<CtAddressBookField> AddressBookFieldAt(int32_t row) const;
    // True when some row is mapped.
    bool AnyRowMapped() const;
    // Replaces the links of `map` by those of the list, in row order.
    void WriteLinks(CtMap& map) const;

    // The label of a row: its label tag when not empty, else its label text.
    std::string LabelOf(int32_t row) const;
    void SetLabel(int32_t row, std::string tag, std::string text);
    int32_t MappedColumn(int32_t row) const;
    void SetMappedColumn(int32_t row, int32_t column);

    const Row& RowAt(int32_t row) const { return m_rows.at(static_cast<size_t>(row)); }
    int32_t RowCount() const { return static_cast<int32_t>(m_rows.size()); }

    // Has the views draw one cell again.
    void InvalidateCell(int32_t row, int32_t column);

    // The label-choice rule: two or more predefined labels, or one and a custom-label entry.
    static bool OffersLabelChoice(const CtAddressBookField& field);

    // Draws one cell (not the mapping column, which shows an import-field box) of a row that
    // is `selected` or not. Returns false for the mapping column. Each text stays inside its
    // cell: one too wide for it is shortened with an ellipsis.
    bool PaintCell(QPainter& g, QSize cell, int32_t row, int32_t column, bool selected) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    std::shared_ptr<CtAddressBook> m_book;
    std::vector<Row> m_rows;
};
