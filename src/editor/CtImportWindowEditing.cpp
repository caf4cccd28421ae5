/*
 * Lets the user change the mapping in place: which import column each address-book field row
 * takes, row instances, labels, and the group and record range. MovedField holds the column being
 * carried, or -1 when none, and Floater draws that column's box at the pointer. Clicks and arrow
 * keys on the two lists pick a column up, drop it, map it or unmap it. Every change sets Modified,
 * and ApplyChanges copies the row links, group and range into Map. The label and range sheets are
 * asynchronous: Wait is called before each opens and Waited in its continuation.
 */
#include "editor/CtImportWindow.h"

#include "editor/CtCustomLabelWindow.h"
#include "editor/CtFieldBoxes.h"
#include "editor/CtListBox.h"
#include "editor/CtMappingList.h"
#include "editor/CtRangeSelectionWindow.h"
#include "engine/CtAddressBookField.h"
#include "engine/CtImportFile.h"
#include "engine/CtMap.h"
#include "platform/text/Text.h"
#include "strings/Strings.h"
#include "ui/Sheets.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QToolButton>

#include <algorithm>

// The editing half of the window: the mapping list's cells, labels, carrying import columns
// onto field rows, and the group and range options.

namespace {

// The end handed to the range sheet when the range is open-ended and no import file is loaded.
const int kNoFileRangeEnd = 9998;
// These match the characters CtListBox::KeyText gives for the Left and Right keys.
const QChar kLeftArrow(28);
const QChar kRightArrow(29);

// A function-local static, so one hook serves every window; while it is empty, OpenLabelPopup runs
// the real menu.
CtImportWindow::MenuChooser& MenuChooserHook()
{
    static CtImportWindow::MenuChooser chooser;
    return chooser;
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string Number(int64_t value)
{
    return std::to_string(value);
}

} // namespace

void CtImportWindow::SetMenuChooserForTesting(MenuChooser chooser)
{
    MenuChooserHook() = std::move(chooser);
}

// ----------------------------------------------------------------------------------------------
// The mapping list

void CtImportWindow::AddMappingRow(int32_t row)
{
    m_mappings->AddMappingRow(row);
    Modified = true;
}

void CtImportWindow::RemoveMappingRow(int32_t row)
{
    m_mappings->RemoveMappingRow(row);
    // The instance may have held the last mapped row.
    EnableImportButton();
    Modified = true;
}

std::shared_ptr<CtAddressBookField> CtImportWindow::AddressBookFieldAt(int32_t row) const
{
    return m_mappings->AddressBookFieldAt(row);
}

void CtImportWindow::EnableImportButton()
{
    // The button is enabled only while at least one row has a column mapped onto it.
    ImportButton->setEnabled(m_mappings->AnyRowMapped());
}

void CtImportWindow::ApplyChanges()
{
    // Called before the mapping is used. While the box is unchecked the group is stored as empty,
    // even when the field still holds text.
    m_mappings->WriteLinks(*Map);
    Map->Group = ImportIntoGroupBox->isChecked() ? GroupField->text().toStdString() : "";
    Map->RangeStart = RangeStart;
    Map->RangeEnd = RangeEnd;
}

void CtImportWindow::OpenLabelPopup(int32_t row)
{
    // The menu is built from the row's top field; rows whose field offers no label choice open
    // nothing.
    const CtAddressBookField& field = *m_mappings->RowAt(row).top;
    if (!CtMappingList::OffersLabelChoice(field)) {
        return;
    }
    QMenu menu(this);
    auto addItem = [&menu](const std::string& label) {
        QString text = Q(label);
        // Doubling '&' keeps Qt from reading it as a mnemonic. The unescaped label goes into the
        // item's data, so the tag read back below is the real one.
        QAction* item = menu.addAction(text.replace(QLatin1Char('&'), QStringLiteral("&&")));
        item->setData(Q(label));
    };
    for (int32_t i = 0; i < field.LabelCount(); ++i) {
        addItem(field.Label(i));
    }
    if (!field.CustomLabel.empty()) {
        menu.addSeparator();
        addItem(field.CustomLabel);
    }
    QAction* chosen = MenuChooserHook() ? MenuChooserHook()(menu) : menu.exec(QCursor::pos());
    if (!chosen) {
        return;
    }
    const std::string tag = chosen->data().toString().toStdString();
    // The comparison ignores case. Any other entry sets both tag and label to the chosen text; the
    // custom-label entry opens the sheet instead.
    if (!text::EqualsIgnoreCase(tag, field.CustomLabel)) {
        m_mappings->SetLabel(row, tag, tag);
        Modified = true;
        return;
    }
    auto* sheet = new CtCustomLabelWindow(this);
    Wait();
    // The sheet is this window's child: its answer never comes after the window has gone.
    Sheets::Open(sheet, this, [this, sheet, row](int) {
        sheet->deleteLater();
        Waited();
        if (!sheet->Canceled()) {
            // A custom label is stored with an empty tag. A canceled sheet leaves the row as it
            // was.
            m_mappings->SetLabel(row, "", sheet->Label().toStdString());
            Modified = true;
        }
    });
}

bool CtImportWindow::MappingList_CellTextPaint(QPainter& g, QSize cell, int row, int column)
{
    // The mapping column shows the mapped import column as a field box with its remove icon. Every
    // other column is painted by CtMappingList, which is told whether the row is selected.
    if (column == CtMappingList::MappingColumn) {
        PaintField(m_mappings->MappedColumn(row), g, cell, true);
        return true;
    }
    const bool selected =
        MappingList->selectionModel() && MappingList->selectionModel()->isRowSelected(row, {});
    return m_mappings->PaintCell(g, cell, row, column, selected);
}

bool CtImportWindow::MappingList_CellClick(int row, int column, int, int)
{
    // While a column is carried, a click in any known column drops it, and only the mapping column
    // maps it first. Otherwise the count column removes an instance only while there is more than
    // one, the multiple column adds one, and the mapping column picks the mapped column back up
    // and clears the row. Returning true keeps CtListBox from running its default click handling.
    const bool carrying = MovedField != -1;
    const CtMappingList::Row& cells = m_mappings->RowAt(row);
    switch (column) {
    case CtMappingList::CountColumn:
        if (carrying) {
            DropField();
        } else if (cells.count > 1) {
            RemoveMappingRow(row);
        }
        break;
    case CtMappingList::MultipleColumn:
        if (carrying) {
            DropField();
        } else if (cells.multiple) {
            AddMappingRow(row);
        }
        break;
    case CtMappingList::FieldColumn:
        if (carrying) {
            DropField();
        }
        break;
    case CtMappingList::LabelColumn:
        if (carrying) {
            DropField();
        } else {
            OpenLabelPopup(row);
        }
        break;
    case CtMappingList::MappingColumn:
        if (carrying) {
            MapField(MovedField, row);
            DropField();
        } else if (const int32_t mapped = cells.column; mapped != -1) {
            GrabField(mapped);
            UnmapField(row);
        }
        break;
    default:
        break;
    }
    return true;
}

void CtImportWindow::MappingList_MouseEnter()
{
    // The floater is shown over the mapping list only while a column is carried.
    if (MovedField != -1 && Floater->isHidden()) {
        Floater->show();
    }
}

void CtImportWindow::MappingList_MouseExit()
{
    if (MovedField != -1 && !Floater->isHidden()) {
        Floater->hide();
    }
}

bool CtImportWindow::MappingList_KeyDown(const QString& key)
{
    return DoListKeyDown(key);
}

// ----------------------------------------------------------------------------------------------
// The import-field boxes and carrying a column

void CtImportWindow::PaintField(int32_t column, QPainter& g, QSize size, bool removeIcon)
{
    // The sample is the record chosen in RecordPopup. With no file loaded the box is painted with
    // a null sample.
    std::shared_ptr<CtRecord> sample;
    if (ImportFile) {
        sample = ImportFile->Record(m_recordValue);
    }
    CtFieldBoxes::PaintField(g, size, column, sample.get(), removeIcon);
}

bool CtImportWindow::FieldList_CellTextPaint(QPainter& g, QSize cell, int row, int)
{
    // The list's row is turned into the import column it shows before painting.
    PaintField(CtFieldBoxes::ColumnOfRow(*m_fields, row), g, cell, false);
    return true;
}

bool CtImportWindow::FieldList_CellClick(int row, int, int, int)
{
    GrabField(CtFieldBoxes::ColumnOfRow(*m_fields, row));
    return true;
}

bool CtImportWindow::FieldList_KeyDown(const QString& key)
{
    return DoListKeyDown(key);
}

void CtImportWindow::FieldList_MouseExit()
{
    // The floater is hidden only when the pointer leaves through the left, top or bottom edge.
    // Leaving through the right edge, toward the mapping list, keeps it shown.
    if (MovedField == -1 || Floater->isHidden()) {
        return;
    }
    const QPoint at = PointerPosition();
    const QRect list = FieldList->geometry();
    if (at.x() < list.left() || at.y() < list.top() || at.y() >= list.top() + list.height()) {
        Floater->hide();
    }
}

void CtImportWindow::RecordPopup_Action(int row)
{
    if (!ImportFile) {
        return;
    }
    // The row is zero-based and the title is one-based: with 12 records, row 0 shows "1" of "12".
    // Both lists are repainted because both draw values from the sample record.
    m_recordValue = row;
    RecordPopup->setText(Q(Strings::Fill(Strings::ImportRecordXOfYTitle(), Number(row + 1),
                                         Number(ImportFile->RecordCount()))));
    FieldList->viewport()->update();
    MappingList->viewport()->update();
}

void CtImportWindow::Floater_Paint(QPainter& g, QSize size)
{
    if (MovedField != -1) {
        PaintField(MovedField, g, size, false);
    }
}

void CtImportWindow::GrabField(int32_t column)
{
    // If the floater is already shown, only the carried column changes and it is repainted in
    // place. Otherwise it is sized to one list row and centred on the pointer.
    MovedField = column;
    if (!Floater->isHidden()) {
        Floater->update();
        return;
    }
    Floater->resize(FieldList->width() - 19, FieldList->verticalHeader()->defaultSectionSize());
    PlaceFloater(PointerPosition());
    Floater->raise();
    Floater->show();
}

void CtImportWindow::DropField()
{
    // Dropping only ends the carrying; any mapping was already made by MapField.
    Floater->hide();
    MovedField = -1;
}

void CtImportWindow::MapField(int32_t column, int32_t row)
{
    m_mappings->SetMappedColumn(row, column);
    EnableImportButton();
    Modified = true;
}

void CtImportWindow::UnmapField(int32_t row)
{
    // -1 marks the row as having no import column.
    m_mappings->SetMappedColumn(row, -1);
    EnableImportButton();
    Modified = true;
}

bool CtImportWindow::DoListKeyDown(const QString& key)
{
    // Left unmaps the selected mapping row. Right maps the selected field-list column onto the
    // selected mapping row. Both return true even when nothing is selected, so the list does not
    // also act on these keys. Any other key returns false and goes on to CtListBox.
    if (key == QString(kLeftArrow)) {
        if (const int row = MappingList->SelectedRow(); row != -1) {
            UnmapField(row);
        }
        return true;
    }
    if (key == QString(kRightArrow)) {
        const int fieldRow = FieldList->SelectedRow();
        const int32_t column = fieldRow == -1 ? -1 : CtFieldBoxes::ColumnOfRow(*m_fields, fieldRow);
        if (const int row = MappingList->SelectedRow(); column != -1 && row != -1) {
            MapField(column, row);
        }
        return true;
    }
    return false;
}

void CtImportWindow::PlaceFloater(QPoint pointer)
{
    // Subtracting half the floater's size centres it on the pointer.
    Floater->move(CtFieldBoxes::Whole(pointer.x() - Floater->width() / 2.0),
                  CtFieldBoxes::Whole(pointer.y() - Floater->height() / 2.0));
}

QPoint CtImportWindow::PointerPosition() const
{
    // Gives the pointer in the content widget's coordinates.
    return m_content->mapFromGlobal(QCursor::pos());
}

// ----------------------------------------------------------------------------------------------
// Group and record range

void CtImportWindow::ImportIntoGroupBox_Action()
{
    // Checking the box enables the group field and focuses it for typing; unchecking disables it.
    if (ImportIntoGroupBox->isChecked()) {
        GroupField->setEnabled(true);
        GroupField->setFocus();
    } else {
        GroupField->setEnabled(false);
    }
    Modified = true;
}

void CtImportWindow::GroupField_TextChange()
{
    Modified = true;
}

int CtImportWindow::RowForRange() const
{
    // Start 0 with an open end (-1) is row 0, "all records", and start 1 with an open end is row
    // 1. Any other pair is row 2: for example start 0 with end 5, or start 3 with an open end.
    if (RangeStart == 0 && RangeEnd == -1) {
        return 0;
    }
    if (RangeStart == 1 && RangeEnd == -1) {
        return 1;
    }
    return 2;
}

QString CtImportWindow::RangeRowText() const
{
    // An open end shows the plain choice text. Otherwise the range is shown one-based: start 0 and
    // end 9 show 1 and 10. Widening to 64 bits keeps the +1 from overflowing.
    if (RangeEnd == -1) {
        return Q(Strings::ImportSelectedRecordsChoice());
    }
    return Q(Strings::Fill(Strings::ImportRecordsFromXToYChoice(),
                           Number(static_cast<int64_t>(RangeStart) + 1),
                           Number(static_cast<int64_t>(RangeEnd) + 1)));
}

void CtImportWindow::FillRangePopup()
{
    // The guard keeps the signals from clear, addItem and setCurrentIndex out of
    // RangePopup_Change.
    AdjustingRange = true;
    RangePopup->clear();
    RangePopup->addItem(Q(Strings::ImportAllRecordsChoice()));
    RangePopup->addItem(Q(Strings::ImportAllRecordsButFirstChoice()));
    RangePopup->addItem(RangeRowText());
    RangePopup->setCurrentIndex(RowForRange());
    AdjustingRange = false;
    FitRangePopup();
}

void CtImportWindow::ReplaceRangeRow(int selectRow)
{
    // The pop-up reports only the user's choices, but the guard keeps any change made here
    // from reaching the handler.
    AdjustingRange = true;
    // The third row is removed and appended again, so it stays at index 2 with text for the new
    // range.
    RangePopup->removeItem(2);
    RangePopup->addItem(RangeRowText());
    RangePopup->setCurrentIndex(selectRow);
    AdjustingRange = false;
    FitRangePopup();
}

void CtImportWindow::FitRangePopup()
{
    // The room the style gives around the label of a closed pop-up, for the widest item; the
    // open list is never narrower than the pop-up. (The pop-up's own adjusting to its contents
    // would also change its height, and its width again whenever the window resizes.)
    int widest = 0;
    const QFontMetrics metrics(RangePopup->font());
    for (int row = 0; row < RangePopup->count(); ++row) {
        widest = std::max(widest, metrics.horizontalAdvance(RangePopup->itemText(row)));
    }
    QStyleOptionComboBox option;
    option.initFrom(RangePopup);
    option.editable = false;
    const QSize needed = RangePopup->style()->sizeFromContents(
        QStyle::CT_ComboBox, &option, QSize(widest, RangePopup->height()), RangePopup);
    // The pop-up widens only when the widest item needs more than kRangePopupWidth, and never gets
    // narrower than it.
    RangePopup->resize(std::max(kRangePopupWidth, needed.width()), RangePopup->height());
}

void CtImportWindow::RangePopup_Change(int row)
{
    if (AdjustingRange) {
        return;
    }
    // Rows 0 and 1 set the start to the row and leave the end open. The third row is rebuilt, so
    // it no longer shows an earlier custom range.
    if (row == 0 || row == 1) {
        RangeStart = row;
        RangeEnd = -1;
        ReplaceRangeRow(row);
        Modified = true;
        return;
    }
    if (row != 2) {
        return;
    }
    int32_t end = RangeEnd;
    // For an open end, the sheet is offered the last record's index, or kNoFileRangeEnd when no
    // file is loaded.
    if (end == -1) {
        end = ImportFile ? ImportFile->RecordCount() - 1 : kNoFileRangeEnd;
    }
    auto* sheet = new CtRangeSelectionWindow(RangeStart, end, this);
    Wait();
    // The sheet is this window's child: its answer never comes after the window has gone.
    Sheets::Open(sheet, this, [this, sheet](int) {
        sheet->deleteLater();
        Waited();
        // On cancel the range is unchanged, so the pop-up goes back to the row that matches it.
        // The guard keeps this change from reopening the sheet.
        if (sheet->Canceled()) {
            AdjustingRange = true;
            RangePopup->setCurrentIndex(RowForRange());
            AdjustingRange = false;
            return;
        }
        // The sheet's range replaces the window's and is shown in the rebuilt third row, which
        // stays selected.
        RangeStart = sheet->RangeStart();
        RangeEnd = sheet->RangeEnd();
        ReplaceRangeRow(2);
        Modified = true;
    });
}
