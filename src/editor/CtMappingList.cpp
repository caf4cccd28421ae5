/*
 * Keeps the editor's mapping rows in one flat vector and offers them to views as a five-column
 * table model. Fill walks the book's fields and hands each link, or one null link for an unlinked
 * field, to AddMappingField. AddMappingField expands a field into one row per sub-field, or a
 * single row, and matches each row to a link by field ID. AddMappingRow and RemoveMappingRow add
 * or drop whole instances and rewrite the shared count through UpdateFieldCounts. WriteLinks
 * reverses the expansion by grouping consecutive part rows of one top object into a parent link.
 * Every change goes through the row insert and remove notifications or dataChanged, so attached
 * views stay in step.
 */
#include "editor/CtMappingList.h"

#include "app/BundlePictures.h"
#include "editor/CtFieldBoxes.h"
#include "engine/CtAddressBook.h"
#include "engine/CtMap.h"
#include "engine/CtMapLink.h"
#include "platform/text/Text.h"

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <algorithm>

namespace {

// The least room between a field name and the label beside it.
const int kTextGap = 4;

// Draws `picture` at its own size with its left edge at x, centred vertically in the cell.
void DrawCentred(QPainter& g, const QImage* picture, int x, QSize cell)
{
    // A missing picture draws nothing.
    if (!picture) {
        return;
    }
    // The top edge is half the spare height: a 20-pixel cell and a 9-pixel picture give 5.5, which
    // Whole turns into a pixel row.
    g.drawImage(QPoint(x, CtFieldBoxes::Whole((cell.height() - picture->height()) / 2.0)),
                *picture);
}

} // namespace

CtMappingList::CtMappingList(std::shared_ptr<CtAddressBook> book, QObject* parent)
    : QAbstractTableModel(parent), m_book(std::move(book))
{
}

void CtMappingList::Fill(const CtMap& map)
{
    for (int32_t i = 0; i < m_book->FieldCount(); ++i) {
        const auto field = m_book->Field(i);
        const auto links = map.Links(field->ID());
        if (links.empty()) {
            // A field with no links still gets one unmapped instance with count 1. It uses the
            // book's own field object, not a clone.
            AddMappingField(field, nullptr, 1, -1);
            continue;
        }
        const auto count = static_cast<int32_t>(links.size());
        for (const auto& link : links) {
            // Each linked instance gets its own clone, so every instance has a distinct top
            // object; UpdateFieldCounts and WriteLinks rely on this to tell adjacent instances
            // apart. Every instance carries the total, so three links give three instances that
            // each show 3.
            AddMappingField(field->Clone(), link, count, -1);
        }
    }
}

void CtMappingList::AddMappingField(const std::shared_ptr<CtAddressBookField>& field,
                                    const std::shared_ptr<CtMapLink>& link, int32_t count,
                                    int32_t insertRow)
{
    // A field without sub-fields becomes a single row for itself. That is how the rest of the
    // class tells a plain row (field == top) from a part row (field != top).
    std::vector<std::shared_ptr<CtAddressBookField>> rowFields;
    for (int32_t i = 0; i < field->SubFieldCount(); ++i) {
        rowFields.push_back(field->SubField(i));
    }
    if (rowFields.empty()) {
        rowFields.push_back(field);
    }

    std::vector<std::shared_ptr<CtMapLink>> links;
    // For a multi-part field the candidates are the link's first sub-links, at most one per
    // sub-field. A plain field's own link is its only candidate.
    if (link && field->SubFieldCount() != 0) {
        for (int32_t i = 0; i < link->SubLinkCount() && i < field->SubFieldCount(); ++i) {
            links.push_back(link->SubLink(i));
        }
    } else if (link) {
        links.push_back(link);
    }

    // Label precedence is the link's own label, then the field's first predefined label, then its
    // custom label when both of those are empty.
    std::string label;
    if (link && !link->Label.empty()) {
        label = link->Label;
    } else if (field->LabelCount() != 0) {
        label = field->Label(0);
    }
    if (label.empty()) {
        label = field->CustomLabel;
    }

    for (size_t i = 0; i < rowFields.size(); ++i) {
        const auto& rowField = rowFields[i];
        Row row;
        // Only an instance's first row carries the count, the Multiple flag and the label. The
        // part rows below it show 1, false and no label.
        row.count = i == 0 ? count : 1;
        row.multiple = i == 0 ? field->Multiple : false;
        row.field = rowField;
        row.fieldText = m_book->LocalizedFieldName(*rowField);
        row.top = field;
        if (i == 0) {
            row.labelText = label;
        }
        // The first candidate whose address-book field ID equals the row field's ID, ignoring
        // case, gives the mapped column. With no match the row stays at -1.
        for (const auto& candidate : links) {
            if (text::EqualsIgnoreCase(candidate->AddressBookField, rowField->ID())) {
                row.column = candidate->ImportField;
                break;
            }
        }
        // Rows go in one at a time, and with an insert position each part lands right after the
        // previous one. A position past the end is clamped: insertRow 5 on a 3-row list puts the
        // first row at 3, then the next at 4.
        int32_t at = RowCount();
        if (insertRow != -1) {
            at = std::min(insertRow, RowCount());
            ++insertRow;
        }
        beginInsertRows({}, at, at);
        m_rows.insert(m_rows.begin() + at, std::move(row));
        endInsertRows();
    }
}

void CtMappingList::AddMappingRow(int32_t row)
{
    // `row` must be an instance's first row, since only there does count hold the instance total.
    const auto top = RowAt(row).top;
    const int32_t count = RowAt(row).count;
    // The existing instances are raised to count+1 before the insert, and the new instance is
    // created with the same count+1, so all instances agree.
    UpdateFieldCounts(*top, count + 1);
    // The new instance goes right after this one, past all its parts or one row for a plain field.
    // Row 4 of a five-part field inserts at 9.
    const int32_t insertRow = row + (top->SubFieldCount() != 0 ? top->SubFieldCount() : 1);
    AddMappingField(top->Clone(), nullptr, count + 1, insertRow);
}

void CtMappingList::RemoveMappingRow(int32_t row)
{
    const Row& first = RowAt(row);
    const auto top = first.top;
    const int32_t count = first.count;
    int32_t rows = 1;
    // A plain instance is one row. A part row here means a multi-part instance spanning
    // SubFieldCount rows from `row`.
    if (first.field != top) {
        rows = top->SubFieldCount();
    }
    // Never past the end of the list.
    rows = std::min(rows, RowCount() - row);
    beginRemoveRows({}, row, row + rows - 1);
    m_rows.erase(m_rows.begin() + row, m_rows.begin() + row + rows);
    endRemoveRows();
    // The remaining instances of the field are lowered after the rows are gone.
    UpdateFieldCounts(*top, count - 1);
}

void CtMappingList::UpdateFieldCounts(const CtAddressBookField& field, int32_t count)
{
    // Only the first row of each instance is written: a row whose top object differs from the
    // previous row's starts a new instance, so part rows keep their count of 1. Matching is by ID,
    // ignoring case, because each instance holds its own clone.
    const CtAddressBookField* previous = nullptr;
    for (int32_t i = 0; i < RowCount(); ++i) {
        Row& row = m_rows[static_cast<size_t>(i)];
        if (row.top.get() != previous && text::EqualsIgnoreCase(row.top->ID(), field.ID())) {
            row.count = count;
            InvalidateCell(i, CountColumn);
        }
        previous = row.top.get();
    }
}

std::shared_ptr<CtAddressBookField> CtMappingList::AddressBookFieldAt(int32_t row) const
{
    return RowAt(row).field;
}

bool CtMappingList::AnyRowMapped() const
{
    for (const Row& row : m_rows) {
        if (row.column != -1) {
            return true;
        }
    }
    return false;
}

void CtMappingList::WriteLinks(CtMap& map) const
{
    // The map is cleared first, so the list fully replaces its links.
    map.DeleteAllLinks();
    const CtAddressBookField* currentParent = nullptr;
    std::shared_ptr<CtMapLink> parentLink;
    // A parent link is appended only when at least one of its parts was mapped. A wholly unmapped
    // multi-part instance leaves nothing in the map.
    auto flush = [&] {
        if (parentLink && parentLink->SubLinkCount() > 0) {
            map.AppendLink(parentLink);
        }
    };
    for (int32_t i = 0; i < RowCount(); ++i) {
        const Row& row = RowAt(i);
        const bool isPart = row.field != row.top;
        if (isPart) {
            // A change of top object, not of ID, opens a new parent link, so two adjacent
            // instances of one multi-part field become two parent links. Each is labelled from its
            // first row.
            if (!currentParent || row.top.get() != currentParent) {
                flush();
                currentParent = row.top.get();
                parentLink = std::make_shared<CtMapLink>();
                parentLink->AddressBookField = row.top->ID();
                parentLink->Label = LabelOf(i);
            }
        } else if (currentParent) {
            flush();
            currentParent = nullptr;
            parentLink.reset();
        }
        // Unmapped rows are skipped only after the grouping above, so they still open or close a
        // group.
        if (row.column == -1) {
            continue;
        }
        auto link = std::make_shared<CtMapLink>();
        link->AddressBookField = row.field->ID();
        link->ImportField = row.column;
        // Part links go under the parent and take no label of their own; a plain link carries its
        // row's label.
        if (parentLink) {
            parentLink->AppendSubLink(link);
        } else {
            link->Label = LabelOf(i);
            map.AppendLink(link);
        }
    }
    // The last group has no following row to close it.
    flush();
}

std::string CtMappingList::LabelOf(int32_t row) const
{
    const Row& r = RowAt(row);
    return r.labelTag.empty() ? r.labelText : r.labelTag;
}

void CtMappingList::SetLabel(int32_t row, std::string tag, std::string text)
{
    // at() throws for an out-of-range row rather than writing past the vector.
    Row& r = m_rows.at(static_cast<size_t>(row));
    r.labelTag = std::move(tag);
    r.labelText = std::move(text);
    InvalidateCell(row, LabelColumn);
}

int32_t CtMappingList::MappedColumn(int32_t row) const
{
    return RowAt(row).column;
}

void CtMappingList::SetMappedColumn(int32_t row, int32_t column)
{
    m_rows.at(static_cast<size_t>(row)).column = column;
    InvalidateCell(row, MappingColumn);
}

void CtMappingList::InvalidateCell(int32_t row, int32_t column)
{
    // Announces a change of a single cell, so attached views repaint only that cell.
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at);
}

bool CtMappingList::OffersLabelChoice(const CtAddressBookField& field)
{
    return field.LabelCount() >= 2 || (field.LabelCount() == 1 && !field.CustomLabel.empty());
}

bool CtMappingList::PaintCell(QPainter& g, QSize cell, int32_t row, int32_t column,
                              bool selected) const
{
    const Row& r = RowAt(row);
    const QFontMetricsF metrics(g.font());
    // The baseline centres the font's ascent in the cell: a 20-pixel cell with a 12-pixel ascent
    // gives (20 - 12) / 2 + 12 = 16.
    const int baseline =
        CtFieldBoxes::Whole((cell.height() - metrics.ascent()) / 2.0 + metrics.ascent());
    switch (column) {
    case CountColumn:
        // The minus picture shows only on rows whose count is 2 or more, so a field's sole
        // instance shows none.
        if (r.count >= 2) {
            DrawCentred(g, MinusIcon(), 0, cell);
        }
        return true;
    case MultipleColumn:
        if (r.multiple) {
            DrawCentred(g, PlusIcon(), 0, cell);
        }
        return true;
    case FieldColumn:
        // Grey, except on the selected row, where the list's selected-text colour stands.
        if (!selected) {
            g.setPen(QColor(0x7F, 0x7F, 0x7F));
        }
        g.drawText(QPointF(0, baseline),
                   CtFieldBoxes::Shortened(QString::fromStdString(r.fieldText),
                                           cell.width() - kTextGap, metrics));
        return true;
    case LabelColumn: {
        // Text is right-aligned against a 4-pixel margin, and the popup arrow takes its width plus
        // 4 more. With a 100-pixel cell and a 9-pixel arrow, the arrow sits at 87 and the label
        // ends at 83.
        double right = cell.width() - 4;
        if (OffersLabelChoice(*r.top)) {
            if (const QImage* arrow = PopupArrowIcon()) {
                right -= arrow->width();
                DrawCentred(g, arrow, CtFieldBoxes::Whole(right), cell);
                right -= 4;
            }
        }
        QFont bold = g.font();
        bold.setBold(true);
        g.setFont(bold);
        g.setPen(Qt::black);
        // A label wider than its cell (a narrow list) is shortened from the end rather than
        // running into the field name.
        const QFontMetricsF boldMetrics(bold);
        const QString label = CtFieldBoxes::Shortened(QString::fromStdString(r.labelText),
                                                      right - kTextGap, boldMetrics);
        const double width = boldMetrics.horizontalAdvance(label);
        // The label is right-aligned by taking its shortened advance off the right edge.
        g.drawText(QPointF(CtFieldBoxes::Whole(right - width), baseline), label);
        return true;
    }
    default:
        // The mapping column is drawn by its owner.
        return false;
    }
}

int CtMappingList::rowCount(const QModelIndex& parent) const
{
    // A flat table: only the invisible root has rows and columns.
    return parent.isValid() ? 0 : RowCount();
}

int CtMappingList::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 5;
}

QVariant CtMappingList::data(const QModelIndex& index, int role) const
{
    // Only display text for the field and label columns is offered; the other columns exist for
    // views only through PaintCell.
    if (!index.isValid() || role != Qt::DisplayRole) {
        return {};
    }
    const Row& r = RowAt(index.row());
    switch (index.column()) {
    case FieldColumn:
        return QString::fromStdString(r.fieldText);
    case LabelColumn:
        return QString::fromStdString(r.labelText);
    default:
        return {};
    }
}
