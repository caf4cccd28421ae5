// The mapping editor window: opening from a mapping, the mapping list and its write-back,
// instances, labels, carrying columns, the group and range options, loading an import file,
// importing into an address book, saving mappings and the File-menu commands.
#include "gui/AppTestSupport.h"

#include "app/BundlePictures.h"

#include "MapLinks.h"
#include "editor/CtCustomLabelWindow.h"
#include "editor/CtFieldBoxes.h"
#include "editor/CtListBox.h"
#include "editor/CtMappingList.h"
#include "editor/CtProgressWindow.h"
#include "editor/CtRangeSelectionWindow.h"
#include "engine/CtAddressBookField.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtImportFile.h"
#include "engine/CtMap.h"
#include "platform/addressbook/AddressBook.h"
#include "splitter/SmartSplitter.h"
#include "strings/Strings.h"
#include "ui/MenuBarDescription.h"
#include "ui/MenuCommands.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardItemModel>
#include <QToolButton>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a map from nothing but a new CtAppleAddressBook; everything else is as the CtMap
// constructor leaves it. Tests add links, a range or a group to it before opening a window on it.
std::unique_ptr<CtMap> NewMap()
{
    return std::make_unique<CtMap>(std::make_shared<CtAppleAddressBook>());
}

// Joins a file name to the test data folder the build passes in as ZUBO_TEST_DATA, so
// Data("import-small.csv") names the sample file whatever the working folder is.
QString Data(const char* name)
{
    return QStringLiteral(ZUBO_TEST_DATA "/") + QLatin1String(name);
}

// Answers the next sheet of `type` that opens, through `answer`.
template <typename Sheet> void AnswerNextSheet(std::function<void(Sheet&)> answer)
{
    // The zero-delay timer runs the answer on a later pass of the event loop, after the call that
    // opens the sheet has shown it. A test therefore queues the answer first, then does what opens
    // the sheet, and lets events run (as Settle does) for the answer to happen.
    QTimer::singleShot(0, [answer] {
        // All widgets are searched, not only top-level ones, because the sheets are children of
        // their window, as the findChild lookups in sheetsTakeTheWindowsTitle show.
        for (QWidget* widget : QApplication::allWidgets()) {
            // Only a shown sheet of the asked type is answered, and only the first one found.
            if (auto* sheet = qobject_cast<Sheet*>(widget); sheet && sheet->isVisible()) {
                answer(*sheet);
                return;
            }
        }
        // Reached when the timer fires and no sheet of that type is showing; QFAIL marks the
        // running test failed and returns from this lambda.
        QFAIL("no sheet opened");
    });
}

// Matches the button text exactly, so a caption written with a mnemonic ampersand would not match.
// Returns nullptr when no button matches, which the custom-label answer checks before using the
// button.
QPushButton* ButtonOf(QWidget& sheet, const QString& caption)
{
    for (QPushButton* button : sheet.findChildren<QPushButton*>()) {
        if (button->text() == caption) {
            return button;
        }
    }
    return nullptr;
}

// Counts the paint events of a widget that come while `when` holds.
class PaintCounter : public QObject
{
public:
    // Installing the filter starts the counting at construction. Qt removes the filter by itself
    // when the counter is destroyed, so a counter on the stack stops counting when its scope ends.
    PaintCounter(QWidget* widget, std::function<bool()> when) : m_when(std::move(when))
    {
        widget->installEventFilter(this);
    }
    // Raised by the filter and read by the test, usually inside a QTRY loop that lets paints
    // arrive.
    int count = 0;

protected:
    // Because of the && short-circuit, the predicate is asked only about paint events. Returning
    // false passes every event on, so the widget paints exactly as it would without the counter.
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::Paint && m_when() ? 1 : 0;
        return false;
    }

private:
    // Decides whether a paint counts, for example only once an import file is loaded.
    std::function<bool()> m_when;
};

// The columns of an image that hold ink (a pixel darker than near-white), and the darkest.
struct Span
{
    // -1 means no inked column was found; otherwise it is the first inked column.
    int left = -1;
    // One past the last inked column, so right - left is the width in pixels: ink found from
    // column 4 to column 9 gives left 4 and right 10.
    int right = 0;
};
struct Ink : Span
{
    // The lowest qGray value among the inked pixels; it stays 255 when nothing is inked.
    int darkest = 255;
};

// Scans every pixel of `area`, whose right and bottom are inclusive as QRect gives them. A pixel
// is ink when its grey is below 250, so faint anti-aliased edges count too.
Ink InkIn(const QImage& image, QRect area)
{
    Ink ink;
    // With x as the outer loop, the first ink found sets left and every later ink moves right on,
    // whichever row it is in.
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const int grey = qGray(image.pixel(x, y));
            if (grey < 250) {
                ink.left = ink.left == -1 ? x : ink.left;
                ink.right = x + 1;
                ink.darkest = std::min(ink.darkest, grey);
            }
        }
    }
    return ink;
}

// The columns that `text` drawn in `font` from `x` covers with ink, to the pixel.
Span TextInk(const QFont& font, const QString& text, int x)
{
    // The tight bounding rectangle is the ink itself, relative to where the pen starts. Its left
    // can be fractional or negative, and its width differs from the advance used to lay text out.
    const QRectF ink = QFontMetricsF(font).tightBoundingRect(text);
    // The left edge goes through CtFieldBoxes::Whole and the right edge is rounded up, so the span
    // covers every column the text can touch. With x = 10, ink left 0.5 and width 20.2, the right
    // end is 10 + ceil(20.7) = 31.
    return {x + CtFieldBoxes::Whole(ink.left()),
            x + static_cast<int>(std::ceil(ink.left() + ink.width()))};
}

// The advance is how far the pen moves, not the width of the ink. The label and value positions
// below are computed from it, the way right-aligned or centred text is laid out.
double AdvanceOf(const QFont& font, const QString& text)
{
    return QFontMetricsF(font).horizontalAdvance(text);
}

// Reads the bytes as UTF-8, as QString::fromStdString does.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

// Every slot runs on the one App made by ZUBO_APP_TEST_MAIN. init() closes the windows the slot
// before left open, so each slot creates its windows with new and never deletes them itself.
class CtImportWindowTest : public QObject
{
    Q_OBJECT

private:
    // Scratch folder for the files the tests write: sample imports, saved maps and an xdg-open
    // script. It lives until qExec returns, so a file left for a program a test started stays in
    // place.
    QTemporaryDir m_dir;
    // The address book folder used by default. Tests that point the book elsewhere set it back to
    // this one.
    QTemporaryDir m_contacts;

    // A window on `map`, shown.
    static CtImportWindow* Open(std::unique_ptr<CtMap> map = nullptr)
    {
        // Without a map, the window starts a new, untitled mapping of its own.
        auto* window = map ? new CtImportWindow(std::move(map)) : new CtImportWindow();
        window->show();
        return window;
    }
    // The window's mapping list, reached through its m_mappings member; every row number below is
    // a row of this list.
    static CtMappingList& List(CtImportWindow* w) { return *w->m_mappings; }
    // The first row of instance `instance` of the field (or part) `id`; -1 when none.
    static int RowOf(CtImportWindow* w, const std::string& id, int instance = 0)
    {
        // Walks the rows, keeping the top field of the previous row. A row begins an instance when
        // its top differs from that one, because each instance of a field has a top object of its
        // own.
        const CtAddressBookField* previousTop = nullptr;
        for (int row = 0; row < List(w).RowCount(); ++row) {
            const auto& cells = List(w).RowAt(row);
            const bool starts = cells.top.get() != previousTop;
            previousTop = cells.top.get();
            // A row counts when its field has `id` and it either begins an instance or shows one
            // part of a larger field. So a field counts once per instance, and a part such as
            // Street counts once per address instance.
            if (cells.field->ID() == id && (starts || cells.field != cells.top)) {
                // The post-decrement makes instance 0 the first match and instance 1 the second.
                // With Phone instances on rows 20 and 21, RowOf(w, "Phone", 1) returns 21.
                if (instance-- == 0) {
                    return row;
                }
            }
        }
        return -1;
    }
    // One cell of the mapping list drawn on white, as the list draws it.
    static QImage PaintMappingCell(CtImportWindow* w, QSize cell, int row, int column)
    {
        // Draws on an RGB32 image filled white, with the list's font and a black pen. The ink
        // checks then see only what the cell painter draws, not the live list's palette or
        // selection.
        QImage image(cell, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter g(&image);
        g.setFont(w->MappingList->font());
        g.setPen(Qt::black);
        // Calls the window's own cell painter, the code the list runs when it draws this cell.
        w->MappingList_CellTextPaint(g, cell, row, column);
        return image;
    }
    // ClearAndSelect with Rows makes `row` the only selected row, through the selection model
    // alone; the current index is not moved.
    static void Select(CtListBox* list, int row)
    {
        list->selectionModel()->select(list->model()->index(row, 0),
                                       QItemSelectionModel::ClearAndSelect |
                                           QItemSelectionModel::Rows);
    }
    // The queued path answers the open dialog the menu command shows. Settle waits for the loading
    // worker, so ImportFile is set by the time it is checked.
    void LoadSmallFile(CtImportWindow* w)
    {
        DialogTestHooks::QueueFile(Data("import-small.csv"));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileChooseImportFile"), w));
        Settle(w);
        QVERIFY(w->ImportFile);
    }

private slots:
    void initTestCase()
    {
        // The shared folder is set once for the whole run, before any window or address book
        // object is made.
        ab::AddressBook::SetSharedFolder(m_contacts.path().toStdString());
        TheApp()->Activated = true; // no launch-time update check
        // Every label menu is answered with no choice unless a test sets its own chooser, so no
        // menu waits for a person. labelMenu and sheetsTakeTheWindowsTitle put this chooser back
        // before they end.
        CtImportWindow::SetMenuChooserForTesting([](QMenu&) { return nullptr; });
    }

    void init()
    {
        // Each slot starts with no windows from the slot before, and with a dialog history that
        // holds only what this slot shows.
        CloseAllWindows();
        DialogTestHooks::Clear();
    }

    void newMappingOpens()
    {
        CtImportWindow* w = Open();
        QCOMPARE(w->windowTitle(), QStringLiteral("Untitled"));
        QCOMPARE(w->CurrentMap().Group, Strings::ImportDefaultGroupName());
        QVERIFY(w->ImportIntoGroupBox->isChecked());
        QVERIFY(w->GroupField->isEnabled());
        QCOMPARE(w->GroupField->text(), QStringLiteral("Imported Contacts"));
        // The default group name is shown, selected and focused, so typing replaces it.
        QCOMPARE(w->GroupField->selectedText(), QStringLiteral("Imported Contacts"));
        QCOMPARE(w->focusWidget(), w->GroupField);
        // Three range rows: all records, all but the first, and a chosen range.
        QCOMPARE(w->RangePopup->count(), 3);
        QCOMPARE(w->RangePopup->currentIndex(), 0);
        QCOMPARE(w->RangePopup->itemText(2), QStringLiteral("Import selected records..."));
        QCOMPARE(w->FilePathField->text(), QStringLiteral("None selected"));
        QCOMPARE(w->RecordPopup->text(), QStringLiteral("No records"));
        QCOMPARE(w->MappingPromptButton->text(),
                 QStringLiteral("Drag fields from the left to associate with the address book"));
        QVERIFY(!w->ImportButton->isEnabled());
        QVERIFY(!w->Modified);
        // -1 means no field column is being carried.
        QCOMPARE(w->MovedField, -1);
        QVERIFY(w->Floater->isHidden());
        QVERIFY(w->ImportFile == nullptr);
        // Without an import file there are no field boxes.
        QCOMPARE(w->m_fields->rowCount(), 0);

        // One unmapped instance of every field, in the book's order; the address has 5 rows.
        const CtAddressBook& book = *w->CurrentMap().AddressBook;
        // Each field takes max(1, SubFieldCount()) rows, one per part: a field without parts takes
        // 1 row and the address with its 5 parts takes 5. The sum must equal the row count, so the
        // list holds no other rows.
        int row = 0;
        for (int32_t i = 0; i < book.FieldCount(); ++i) {
            const auto field = book.Field(i);
            const auto& cells = List(w).RowAt(row);
            QCOMPARE(cells.top, field);
            QCOMPARE(cells.count, 1);
            QCOMPARE(cells.multiple, field->Multiple);
            QCOMPARE(cells.column, -1);
            row += std::max(1, field->SubFieldCount());
        }
        QCOMPARE(row, List(w).RowCount());
        QCOMPARE(List(w).RowAt(RowOf(w, "FirstName")).fieldText, Strings::FieldFirstName());
        // A new instance of a field with labels takes the first predefined label, which for a
        // phone is work.
        QCOMPARE(List(w).RowAt(RowOf(w, "Phone")).labelText, std::string("work"));

        // Save Mapping is off until a change; Save Mapping As is on.
        MenuCommands::RunEnableMenuItemsHandler(w);
        // On an unchanged mapping without a file, Save Mapping and Import are off. Editing the
        // group text below marks the mapping modified, which turns Save Mapping on.
        QVERIFY(!FindMenuAction(w, QStringLiteral("FileSaveMapping"))->isEnabled());
        QVERIFY(!FindMenuAction(w, QStringLiteral("FileImport"))->isEnabled());
        QVERIFY(FindMenuAction(w, QStringLiteral("FileSaveMappingAs"))->isEnabled());
        w->GroupField->setText(QStringLiteral("Friends"));
        MenuCommands::RunEnableMenuItemsHandler(w);
        QVERIFY(FindMenuAction(w, QStringLiteral("FileSaveMapping"))->isEnabled());
    }

    void designedLayout()
    {
        CtImportWindow* w = Open();
        // The content area's designed size; every geometry below is in its coordinates.
        QCOMPARE(w->m_content->size(), QSize(600, 498));
        QCOMPARE(w->FieldList->geometry(), QRect(20, 64, 160, 357));
        QCOMPARE(w->MappingList->geometry(), QRect(188, 64, 392, 357));
        // The 10-pixel bar spans x 179 to 188: from the field list's last column (20 + 160 - 1 =
        // 179) to the mapping list's first column.
        QCOMPARE(w->Splitter->geometry(), QRect(179, 46, 10, 375));
        // Every control as designed, and after the window grew by 100 x 50.
        struct Place
        {
            QWidget* control;
            QRect designed;
            QRect grown;
        };
        // Each control's designed place and its place after the window grows by 100 x 50. Controls
        // held to the right edge move 100 (the Import button goes from x 480 to 580), and those
        // held to the bottom move 50. Stretching controls grow: the mapping list goes from 392 x
        // 357 to 492 x 407, the field list only in height.
        const Place places[] = {
            {w->ChooseFileButton, {20, 14, 160, 20}, {20, 14, 160, 20}},
            {w->FilePathLabel, {188, 16, 45, 17}, {188, 16, 45, 17}},
            {w->FilePathField, {241, 16, 339, 17}, {241, 16, 439, 17}},
            {w->ImportButton, {480, 458, 100, 20}, {580, 508, 100, 20}},
            {w->ImportIntoGroupBox, {20, 434, 190, 17}, {20, 484, 190, 17}},
            {w->GroupField, {213, 433, 150, 19}, {213, 483, 150, 19}},
            {w->RangePopup, {20, 460, 275, 18}, {20, 510, 275, 18}},
            {w->FieldList, {20, 64, 160, 357}, {20, 64, 160, 407}},
            {w->RecordPopup, {20, 46, 160, 19}, {20, 46, 160, 19}},
            {w->MappingList, {188, 64, 392, 357}, {188, 64, 492, 407}},
            {w->MappingPromptButton, {188, 46, 392, 19}, {188, 46, 492, 19}},
            {w->Floater, {480, 167, 114, 39}, {480, 167, 114, 39}},
            {w->Splitter, {179, 46, 10, 375}, {179, 46, 10, 425}},
        };
        for (const Place& place : places) {
            // The object name tells which control is out of place when a check fails.
            QVERIFY2(place.control->geometry() == place.designed,
                     qPrintable(place.control->objectName()));
        }
        // The focus moves in the designed order; the bevel buttons, the floating box and the
        // splitter never take it.
        const auto next = [](QWidget* from) {
            // Follows the focus chain, skipping widgets that take no Tab focus or are hidden in
            // this window; that is how the bevel buttons, the floater and the splitter are passed
            // over.
            QWidget* at = from->nextInFocusChain();
            while (!(at->focusPolicy() & Qt::TabFocus) || !at->isVisibleTo(from->window())) {
                at = at->nextInFocusChain();
            }
            return at;
        };
        const QWidget* order[] = {w->ChooseFileButton, w->ImportButton, w->ImportIntoGroupBox,
                                  w->GroupField,       w->RangePopup,   w->FieldList,
                                  w->MappingList};
        QWidget* at = w->ChooseFileButton;
        for (const QWidget* expected : order) {
            QCOMPARE(at, expected);
            at = next(at);
        }
        // After the mapping list the chain comes back to the first control, so these seven are the
        // whole Tab order.
        QCOMPARE(at, w->ChooseFileButton);
        // Wider and taller: locked controls follow.
        w->resize(w->width() + 100, w->height() + 50);
        // Lets the resize and layout events be handled before the new geometries are read.
        QCoreApplication::processEvents();
        for (const Place& place : places) {
            QVERIFY2(place.control->geometry() == place.grown,
                     qPrintable(place.control->objectName()));
        }
        QCOMPARE(w->MappingList->geometry(), QRect(188, 64, 492, 407));
        QCOMPARE(w->FieldList->geometry(), QRect(20, 64, 160, 407));
        QCOMPARE(w->ImportButton->geometry(), QRect(580, 508, 100, 20));
        QCOMPARE(w->FilePathField->geometry(), QRect(241, 16, 439, 17));
        QCOMPARE(w->ChooseFileButton->geometry(), QRect(20, 14, 160, 20));
        QCOMPARE(w->Splitter->geometry(), QRect(179, 46, 10, 425));
    }

    // A window system that ignores the minimum size may make the window smaller than its
    // controls need; once it has its size back, every control has its place back.
    void shrinkingBelowTheMinimumAndBack_data()
    {
        // Each row shrinks the window by `shrink`; with dragFirst the splitter is moved before the
        // shrink.
        QTest::addColumn<QSize>("shrink"); // how much smaller the window gets
        QTest::addColumn<bool>("dragFirst");
        QTest::newRow("much lower") << QSize(0, 460) << false;
        QTest::newRow("almost nothing left") << QSize(0, 490) << false;
        QTest::newRow("narrower and lower") << QSize(100, 470) << false;
        QTest::newRow("lower, bar dragged") << QSize(0, 480) << true;
    }

    void shrinkingBelowTheMinimumAndBack()
    {
        QFETCH(QSize, shrink);
        QFETCH(bool, dragFirst);
        CtImportWindow* w = Open();
        QCoreApplication::processEvents();
        if (dragFirst) {
            // The bar is moved before the places are recorded, so the places expected after the
            // shrink are the dragged ones, not the designed ones.
            w->Splitter->setPosition(250);
        }
        struct Place
        {
            QPointer<QWidget> control;
            QRect geometry;
            bool visible;
        };
        std::vector<Place> places;
        // Records the content area's direct children through QPointer, so a control deleted on the
        // way is caught by the check below instead of being read after deletion.
        for (QWidget* control :
             w->m_content->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            places.push_back({control, control->geometry(), control->isVisible()});
        }
        const QSize size = w->size();
        // Lifting the minimum lets resize() make the window smaller than its controls need, as a
        // window system that ignores the minimum would.
        w->setMinimumSize(0, 0);
        w->resize(size - shrink);
        QCoreApplication::processEvents();
        // Confirms the shrink really went far below the designed height of 498 before the size is
        // given back.
        QVERIFY(w->m_content->height() < 498 - 300); // well below the minimum
        w->resize(size);
        QCoreApplication::processEvents();
        // Back at the old window size, the content must have exactly its designed size again.
        QCOMPARE(w->m_content->size(), QSize(600, 498));
        for (const Place& place : places) {
            QVERIFY(place.control);
            const QRect now = place.control->geometry();
            QVERIFY2(now == place.geometry, qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                           .arg(place.control->objectName())
                                                           .arg(now.x())
                                                           .arg(now.y())
                                                           .arg(now.width())
                                                           .arg(now.height())));
            QVERIFY2(place.control->isVisible() == place.visible,
                     qPrintable(place.control->objectName()));
        }
    }

    void rangeFromMap_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("third");
        const QString selected = QStringLiteral("Import selected records...");
        // RangeStart counts from 0, and a RangeEnd of -1 means up to the last record. 0 to -1
        // selects row 0, 1 to -1 selects row 1, and any other pair selects row 2.
        QTest::newRow("all") << 0 << -1 << 0 << selected;
        QTest::newRow("all but first") << 1 << -1 << 1 << selected;
        // Row 2 names its range in numbers counted from 1, so 4 to 9 reads "from 5 to 10".
        QTest::newRow("4 to 9") << 4 << 9 << 2 << QStringLiteral("Import records from 5 to 10");
        // A start other than 0 or 1 with no end still selects row 2. The row keeps its generic
        // caption, because there is no end to name.
        QTest::newRow("5 to end") << 5 << -1 << 2 << selected;
        // A one-record range at the start is row 2, not row 0: 0 to 0 reads "from 1 to 1".
        QTest::newRow("0 to 0") << 0 << 0 << 2 << QStringLiteral("Import records from 1 to 1");
    }

    void rangeFromMap()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(int, row);
        QFETCH(QString, third);
        auto map = NewMap();
        map->RangeStart = start;
        map->RangeEnd = end;
        CtImportWindow* w = Open(std::move(map));
        QCOMPARE(w->RangePopup->currentIndex(), row);
        QCOMPARE(w->RangePopup->itemText(2), third);
        // The map's group is empty, so the box is off and the field disabled, yet the field still
        // shows the default name.
        QVERIFY(!w->ImportIntoGroupBox->isChecked()); // no group in this map
        QVERIFY(!w->GroupField->isEnabled());
        QCOMPARE(w->GroupField->text(), QStringLiteral("Imported Contacts"));
        QVERIFY(!w->Modified);
        // ApplyChanges writes the window's state back into the map. The range comes back as it was
        // read, and the unchecked box gives an empty group.
        w->ApplyChanges();
        QCOMPARE(w->CurrentMap().RangeStart, start);
        QCOMPARE(w->CurrentMap().RangeEnd, end);
        QCOMPARE(w->CurrentMap().Group, std::string());
    }

    void linksOpenAsInstancesAndWriteBack()
    {
        auto map = NewMap();
        map->AppendLink(Link("Phone", 3, "home"));
        map->AppendLink(Link("firstname", 0)); // letter case differs
        map->AppendLink(Link("Phone", 4));     // empty label: the first predefined one
        map->AppendLink(Link("Boat", 13));     // no such field
        auto address = Link("Address", 0, "home");
        // The parts are added City first; the write-back below lists them in the list's row order
        // instead.
        address->AppendSubLink(Link("City", 7));
        address->AppendSubLink(Link("Street", 6));
        map->AppendLink(address);
        // A label that is not one of the predefined ones is kept as given.
        map->AppendLink(Link("Phone", 9, "boat phone"));
        CtImportWindow* w = Open(std::move(map));
        // Import is on at once, because the opened links map columns.
        QVERIFY(w->ImportButton->isEnabled());
        QVERIFY(!w->Modified);

        QCOMPARE(List(w).MappedColumn(RowOf(w, "FirstName")), 0);
        // The three phone links fill three consecutive rows in the map's order. Each row reports
        // the instance count 3, its own column and its label.
        const int phone = RowOf(w, "Phone");
        const int columns[] = {3, 4, 9};
        const char* labels[] = {"home", "work", "boat phone"};
        for (int i = 0; i < 3; ++i) {
            const auto& cells = List(w).RowAt(phone + i);
            QCOMPARE(cells.count, 3);
            QCOMPARE(cells.column, columns[i]);
            QCOMPARE(cells.labelText, std::string(labels[i]));
        }
        // Each instance has a top object of its own, which is how RowOf tells instances apart.
        QVERIFY(List(w).RowAt(phone).top != List(w).RowAt(phone + 1).top);
        // The address's first row is Street and the next is City, so the map's Street and City
        // parts land on street and street + 1; its other three parts stay unmapped.
        const int street = RowOf(w, "Street");
        QCOMPARE(List(w).MappedColumn(street), 6);
        QCOMPARE(List(w).MappedColumn(street + 1), 7);
        for (int i = 2; i < 5; ++i) {
            QCOMPARE(List(w).MappedColumn(street + i), -1);
        }

        w->ApplyChanges();
        const CtMap& out = w->CurrentMap();
        // Five links: FirstName, three phones and the address; the unknown Boat field is dropped.
        // FirstName comes first because the list follows the address book's field order, not the
        // map's.
        QCOMPARE(out.LinkCount(), 5); // Boat is gone
        QCOMPARE(out.Link(0)->AddressBookField, std::string("FirstName"));
        QCOMPARE(out.Link(1)->Label, std::string("home"));
        QCOMPARE(out.Link(2)->Label, std::string("work"));
        QCOMPARE(out.Link(3)->Label, std::string("boat phone"));
        const auto written = out.Link(4);
        QCOMPARE(written->AddressBookField, std::string("Address"));
        QCOMPARE(written->Label, std::string("home"));
        QCOMPARE(written->SubLinkCount(), 2);
        QCOMPARE(written->SubLink(0)->AddressBookField, std::string("Street")); // row order
        QCOMPARE(written->SubLink(0)->ImportField, 6);
        QCOMPARE(written->SubLink(1)->AddressBookField, std::string("City"));
        // A part carries no label; the address link's label is on the link itself.
        QCOMPARE(written->SubLink(1)->Label, std::string());
        // Writing back exactly what was opened leaves the window unmodified.
        QVERIFY(!w->Modified);
    }

    void addressInstancesWriteSeparateLinks()
    {
        CtImportWindow* w = Open();
        const int first = RowOf(w, "Street");
        // Adding an address instance inserts five rows right after the first instance, so the
        // second Street is 5 rows below the first.
        w->AddMappingRow(first);
        QVERIFY(w->Modified);
        const int second = RowOf(w, "Street", 1);
        QCOMPARE(second, first + 5);
        QCOMPARE(List(w).RowAt(first).count, 2);
        QCOMPARE(List(w).RowAt(second).count, 2);
        QCOMPARE(List(w).RowAt(second).labelText, std::string("work"));
        // A later row of an address instance is neither multiple nor counted, which is why no plus
        // or minus is drawn on it.
        QVERIFY(!List(w).RowAt(second + 1).multiple);
        QCOMPARE(List(w).RowAt(second + 1).count, 1);

        // The first instance: City and Country, labelled home; the second: Street.
        List(w).SetLabel(first, "home", "home");
        // Columns 7 and 10 go to City (first + 1) and Country (first + 4) of the first instance,
        // and column 6 goes to the second instance's Street.
        w->MapField(7, first + 1);
        w->MapField(10, first + 4);
        w->MapField(6, second);
        List(w).SetLabel(second + 2, "other", "other"); // a later row's label is not written
        w->MapField(2, RowOf(w, "Note"));
        w->ImportIntoGroupBox->setChecked(false);
        w->ApplyChanges();
        const CtMap& out = w->CurrentMap();
        QCOMPARE(out.Group, std::string());
        // Three links: the first address, labelled home, with its two parts in row order; the
        // second address, with the default work label and one part; then Note. The group is empty
        // because the box is off.
        QCOMPARE(out.LinkCount(), 3);
        QCOMPARE(out.Link(0)->Label, std::string("home"));
        QCOMPARE(out.Link(0)->SubLinkCount(), 2);
        QCOMPARE(out.Link(0)->SubLink(0)->AddressBookField, std::string("City"));
        QCOMPARE(out.Link(0)->SubLink(1)->AddressBookField, std::string("Country"));
        QCOMPARE(out.Link(1)->Label, std::string("work"));
        QCOMPARE(out.Link(1)->SubLinkCount(), 1);
        QCOMPARE(out.Link(2)->AddressBookField, std::string("Note"));
    }

    void instancesAddAndRemove()
    {
        CtImportWindow* w = Open();
        const int phone = RowOf(w, "Phone");
        // Two more instances make three phone rows, each reporting the count 3.
        w->AddMappingRow(phone);
        w->AddMappingRow(phone);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(List(w).RowAt(phone + i).count, 3);
        }
        w->MapField(5, phone + 1);
        QVERIFY(w->ImportButton->isEnabled());
        // Removing the middle instance drops its row and its mapped column with it. The row after
        // the phones is now Email, the field that follows Phone in the book's order.
        w->RemoveMappingRow(phone + 1);
        QCOMPARE(List(w).RowAt(phone).count, 2);
        QCOMPARE(List(w).RowAt(phone + 1).count, 2);
        QCOMPARE(List(w).RowAt(phone + 2).field->ID(), std::string("Email"));
        // With its only mapped instance gone nothing is mapped: no import.
        QVERIFY(!w->ImportButton->isEnabled());
        MenuCommands::RunEnableMenuItemsHandler(w);
        QVERIFY(!FindMenuAction(w, QStringLiteral("FileImport"))->isEnabled());
        // Removing an unmapped instance keeps a mapped one importable.
        w->MapField(5, phone);
        // Removing the unmapped second instance, while the first holds column 5, leaves Import on.
        w->RemoveMappingRow(phone + 1);
        QVERIFY(w->ImportButton->isEnabled());
        // A second phone instance is added back. It shifts the rows below, but RowOf finds Street
        // afresh.
        w->AddMappingRow(phone);

        // Address instances: remove one of three.
        const int street = RowOf(w, "Street");
        w->AddMappingRow(street);
        // street + 5 is the second instance's Street, so this adds a third instance after the
        // second; RowOf confirms it starts at street + 10.
        w->AddMappingRow(street + 5);
        QCOMPARE(RowOf(w, "Street", 2), street + 10);
        const int rows = List(w).RowCount();
        // Removing the middle address takes its five rows away. The two instances left each report
        // the count 2, and street + 6 is a later row of the second one, counted 1.
        w->RemoveMappingRow(street + 5);
        QCOMPARE(List(w).RowCount(), rows - 5);
        QCOMPARE(List(w).RowAt(street).count, 2);
        QCOMPARE(List(w).RowAt(street + 5).count, 2);
        QCOMPARE(List(w).RowAt(street + 6).count, 1);
    }

    void mappingCellClicks()
    {
        CtImportWindow* w = Open();
        const int first = RowOf(w, "FirstName");
        const int phone = RowOf(w, "Phone");
        const int rows = List(w).RowCount();
        // Idle: single instance, single-valued field, unmapped cell do nothing.
        QVERIFY(w->MappingList_CellClick(phone, 0, 1, 1));
        // Columns run minus, plus, field name, label, mapping (0 to 4). A single-valued field has
        // no plus, and an unmapped mapping cell does nothing while nothing is carried; the handler
        // still reports each click handled.
        QVERIFY(w->MappingList_CellClick(first, 1, 1, 1));
        QVERIFY(w->MappingList_CellClick(first, 4, 1, 1));
        QCOMPARE(List(w).RowCount(), rows);
        QCOMPARE(w->MovedField, -1);
        QVERIFY(!w->Modified);
        // Plus on the phone adds an instance; minus removes it again.
        w->MappingList_CellClick(phone, 1, 1, 1);
        QCOMPARE(List(w).RowCount(), rows + 1);
        // The new instance is the row right after the first phone row, and its minus removes it
        // again.
        w->MappingList_CellClick(phone + 1, 0, 1, 1);
        QCOMPARE(List(w).RowCount(), rows);

        // Carrying: clicks outside the mapping column only put the column down.
        for (int column = 0; column < 4; ++column) {
            // Column 2 is picked up again on every pass, because a click outside the mapping
            // column drops what is carried without mapping it, even on the plus column.
            w->GrabField(2);
            QVERIFY(w->Floater->isVisible());
            w->MappingList_CellClick(phone, column, 1, 1);
            QCOMPARE(w->MovedField, -1);
            QVERIFY(w->Floater->isHidden());
            QCOMPARE(List(w).RowCount(), rows);
            QCOMPARE(List(w).MappedColumn(phone), -1);
        }
        // A click in the mapping cell maps; on a mapped row it replaces the column.
        w->GrabField(2);
        // With column 2 carried, a click in FirstName's mapping cell maps it there; carrying 5 and
        // clicking the same cell replaces 2 with 5.
        w->MappingList_CellClick(first, 4, 1, 1);
        QCOMPARE(List(w).MappedColumn(first), 2);
        QVERIFY(w->ImportButton->isEnabled());
        w->GrabField(5);
        w->MappingList_CellClick(first, 4, 1, 1);
        QCOMPARE(List(w).MappedColumn(first), 5);
        // Idle click on a mapped cell lifts the column off the row.
        w->MappingList_CellClick(first, 4, 1, 1);
        // With nothing carried, the click on a mapped cell picks its column up again and unmaps
        // the row. With nothing mapped any more, Import goes off.
        QCOMPARE(w->MovedField, 5);
        QCOMPARE(List(w).MappedColumn(first), -1);
        QVERIFY(!w->ImportButton->isEnabled());
        // Putting the carried column down on the phone's mapping cell maps it there and ends
        // carrying.
        w->MappingList_CellClick(phone, 4, 1, 1);
        QCOMPARE(List(w).MappedColumn(phone), 5);
        QCOMPARE(w->MovedField, -1);
    }

    void mappingCellDrawing()
    {
        CtImportWindow* w = Open();
        // A second phone instance gives the phone rows a minus, and clearing its label leaves the
        // arrow alone on row phone + 1.
        w->AddMappingRow(RowOf(w, "Phone"));
        const int phone = RowOf(w, "Phone");
        List(w).SetLabel(phone + 1, "", ""); // the arrow alone
        const QSize cell(120, 20);
        // The arrow's width decides where a label beside it must end, so the test needs a real
        // icon to measure.
        const int arrow = PopupArrowIcon() ? PopupArrowIcon()->width() : 0;
        QVERIFY(arrow > 0);
        // Where the text of a field name (from the left) or a label (bold, ending at `end`)
        // leaves ink, in the list's font.
        const QFont font = w->MappingList->font();
        QFont bold = font;
        bold.setBold(true);
        // A field name is drawn from the cell's left edge, so its ink span is measured from x = 0.
        const auto fieldName = [&](int row) {
            return TextInk(font, Q(List(w).RowAt(row).fieldText), 0);
        };
        // A label ends at `end`: it starts at Whole(end - advance), and its ink is the bold text's
        // span measured from there.
        const auto label = [&](int row, int end) {
            const QString text = Q(List(w).RowAt(row).labelText);
            return TextInk(bold, text, CtFieldBoxes::Whole(end - AdvanceOf(bold, text)));
        };
        // The label keeps a 4-pixel margin from the cell's right edge: 120 - 4 = 116.
        const int labelEnd = 120 - 4;
        // Beside the arrow, the label ends a further 4 pixels left of the arrow. With an arrow 9
        // pixels wide that is 120 - 4 - 9 - 4 = 103.
        const int arrowLabelEnd = 120 - 4 - arrow - 4;
        struct Case
        {
            const char* name;
            int row;
            int column;
            // The inked columns: within [left, right) for icons, that span to a pixel for
            // text; none at all when left is -1.
            Span expected;
            // For text, the ink must also reach both ends of the span to within a pixel; icons
            // need only stay inside it.
            bool text;
            // Some ink is black (a label) or all of it at least grey (a field name).
            bool black;
        };
        // Icons lie in the first 16 columns of their cell. "label and arrow" spans from where the
        // label's ink starts to the right margin, and an arrow alone lies within the arrow's width
        // before that margin.
        const Case cases[] = {
            {"minus on two instances", phone, 0, {0, 16}, false, false},
            {"no minus on one instance", RowOf(w, "FirstName"), 0, {-1, 0}, false, false},
            {"plus on a multi-value field", phone, 1, {0, 16}, false, false},
            {"no plus on a single-valued field", RowOf(w, "FirstName"), 1, {-1, 0}, false, false},
            {"no icons on a later address row", RowOf(w, "City"), 0, {-1, 0}, false, false},
            {"no plus on a later address row", RowOf(w, "City"), 1, {-1, 0}, false, false},
            {"field name in grey from the left", RowOf(w, "FirstName"), 2,
             fieldName(RowOf(w, "FirstName")), true, false},
            {"label without a choice: right-aligned", RowOf(w, "MaidenName"), 3,
             label(RowOf(w, "MaidenName"), labelEnd), true, true},
            {"no label, no choice", RowOf(w, "FirstName"), 3, {-1, 0}, false, false},
            {"label and arrow",
             phone,
             3,
             {label(phone, arrowLabelEnd).left, labelEnd},
             false,
             true},
            {"arrow alone", phone + 1, 3, {120 - 4 - arrow, labelEnd}, false, false},
            {"arrow on a later address row",
             RowOf(w, "City"),
             3,
             {120 - 4 - arrow, labelEnd},
             false,
             false},
        };
        for (const Case& test : cases) {
            const QImage image = PaintMappingCell(w, cell, test.row, test.column);
            // The whole cell is scanned, so any ink outside the expected span fails the
            // containment check.
            const Ink ink = InkIn(image, QRect(QPoint(0, 0), cell));
            // A case that expects no ink passes only on a blank cell, and skips the other checks.
            if (test.expected.left == -1) {
                QVERIFY2(ink.left == -1, test.name);
                continue;
            }
            QVERIFY2(ink.left >= test.expected.left && ink.right <= test.expected.right, test.name);
            if (test.text) {
                // Text must fill its expected span to within one pixel at each end, so a shifted
                // or cut text fails.
                QVERIFY2(ink.left <= test.expected.left + 1 && ink.right >= test.expected.right - 1,
                         test.name);
            }
            if (test.column == 2) {
                // In the field-name column no pixel may be more than 8 levels darker than grey
                // 0x7F, so the name is drawn in grey, not black.
                QVERIFY2(ink.darkest >= 0x7F - 8, test.name);
            }
            if (test.black) {
                // A label needs at least one pixel darker than 0x40, so it is drawn in black.
                QVERIFY2(ink.darkest < 0x40, test.name);
            }
        }
        // With the arrow, the label ends 4 pixels left of it.
        const QImage image = PaintMappingCell(w, cell, phone, 3);
        // The four columns from arrowLabelEnd up to the arrow hold no ink, while the label's ink
        // still reaches its expected right end to within a pixel.
        QCOMPARE(InkIn(image, QRect(arrowLabelEnd, 0, 4, cell.height())).left, -1);
        QVERIFY(InkIn(image, QRect(0, 0, arrowLabelEnd, cell.height())).right >=
                label(phone, arrowLabelEnd).right - 1);
    }

    // The list as drawn on the screen: the selected row, and cells narrowed by the splitter.
    void mappingListOnScreen()
    {
        CtImportWindow* w = Open();
        const int first = RowOf(w, "FirstName");
        // Selecting FirstName makes its cell draw in the selection colours checked below.
        Select(w->MappingList, first);
        const auto cellOf = [w](int row, int column) {
            // The rectangle is in viewport coordinates, the same coordinates as the viewport grab.
            return w->MappingList->visualRect(List(w).index(row, column));
        };
        const auto shoot = [w] {
            // Pending paints run first, so the grab shows the list's current state.
            QCoreApplication::processEvents();
            return w->MappingList->viewport()->grab().toImage();
        };
        const QFont font = w->MappingList->font();

        // The selected row's field name takes the selection's text colour.
        QImage shot = shoot();
        const QRect field = cellOf(first, CtMappingList::FieldColumn);
        // The pixel at the field cell's right end, at mid-height, is taken as the selection
        // background; the field name is not expected to reach that far.
        const QRgb background = shot.pixel(field.right(), field.center().y());
        QRgb strongest = background;
        // The sum of the three channel differences: white against (0, 120, 215) gives 255 + 135 +
        // 40 = 430.
        const auto distance = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                   std::abs(qBlue(a) - qBlue(b));
        };
        // Columns with a pixel more than 48 away from the background form the drawn name's span,
        // measured from the cell's left edge. The pixel farthest from the background is kept as
        // the text's colour.
        Span ink;
        for (int x = field.left(); x <= field.right(); ++x) {
            for (int y = field.top(); y <= field.bottom(); ++y) {
                const QRgb pixel = shot.pixel(x, y);
                if (distance(pixel, background) > distance(strongest, background)) {
                    strongest = pixel;
                }
                if (distance(pixel, background) > 48) {
                    ink.left = ink.left == -1 ? x - field.left() : ink.left;
                    ink.right = x - field.left() + 1;
                }
            }
        }
        const QPalette& palette = w->MappingList->palette();
        // The strongest colour must be within 24 of the highlighted-text colour of either the
        // active or the inactive palette, since the window may or may not be active during the
        // test.
        QVERIFY(distance(strongest,
                         palette.color(QPalette::Active, QPalette::HighlightedText).rgb()) < 24 ||
                distance(strongest,
                         palette.color(QPalette::Inactive, QPalette::HighlightedText).rgb()) < 24);
        const Span name = TextInk(font, Q(List(w).RowAt(first).fieldText), 0);
        // The name's ink lies where TextInk puts it from the cell's left edge, to within a pixel
        // at each end.
        QVERIFY(std::abs(ink.left - name.left) <= 1 && std::abs(ink.right - name.right) <= 1);

        // At the splitter's far stop the cells are narrower than the maiden name's field name
        // and label: each stays inside its own cell, apart from the other.
        w->Splitter->setPosition(1000);
        // With the bar at its far stop, the mapping list is at its narrowest.
        const int maiden = RowOf(w, "MaidenName");
        // Scrolling brings the maiden name row into view before the grab.
        w->MappingList->scrollTo(List(w).index(maiden, 0));
        shot = shoot();
        const QRect nameCell = cellOf(maiden, CtMappingList::FieldColumn);
        const QRect labelCell = cellOf(maiden, CtMappingList::LabelColumn);
        QFont bold = font;
        bold.setBold(true);
        // Preconditions: the field name is wider than its cell, and the bold label is wider than
        // its cell less the 4-pixel margin, so both must be cut.
        QVERIFY(AdvanceOf(font, Q(List(w).RowAt(maiden).fieldText)) > nameCell.width());
        QVERIFY(AdvanceOf(bold, Q(List(w).RowAt(maiden).labelText)) > labelCell.width() - 4);
        const Ink nameInk = InkIn(shot, nameCell);
        const Ink labelInk = InkIn(shot, labelCell);
        // The name still starts where an uncut name would, at the cell's left edge.
        QVERIFY(std::abs(nameInk.left - nameCell.left() -
                         TextInk(font, Q(List(w).RowAt(maiden).fieldText), 0).left) <= 1);
        // The name's ink stops at least 4 pixels before the cell's right edge, inside its own
        // cell.
        QVERIFY(nameInk.right <= nameCell.right() + 1 - 4);
        QVERIFY(labelInk.left >= labelCell.left() + 4);
        // The label starts 4 or more pixels into its cell, and its ink ends between 8 and 3 pixels
        // before the cell's last column. It stays right-aligned while its start is cut.
        QVERIFY(labelInk.right <= labelCell.right() + 1 - 4 &&
                labelInk.right >= labelCell.right() - 8);
    }

    void carryingPointerAndKeys()
    {
        CtImportWindow* w = Open();
        w->GrabField(1);
        // The floating box is the field list's width less 19, so 141 by 20.
        QCOMPARE(w->Floater->size(), QSize(160 - 19, 20));
        const QPoint placed = w->Floater->pos();
        // A second box while carrying swaps the column and keeps the place.
        w->GrabField(3);
        // Grabbing another column while carrying swaps what is carried and leaves the box where it
        // is.
        QCOMPARE(w->MovedField, 3);
        QCOMPARE(w->Floater->pos(), placed);
        // The box follows the pointer, centred on it.
        w->Event_MouseMove(300, 200);
        // 141 wide: its left edge lies 70.5 pixels left of the pointer, made whole downwards.
        QCOMPARE(w->Floater->pos(), QPoint(300 - 71, 200 - 10));
        // Leaving the mapping list hides it, entering shows it again.
        w->MappingList_MouseExit();
        // Leaving the list hides the box but keeps the column carried; entering the list shows the
        // box again.
        QVERIFY(w->Floater->isHidden());
        QCOMPARE(w->MovedField, 3);
        w->MappingList_MouseEnter();
        QVERIFY(w->Floater->isVisible());
        // Escape ends carrying; the window's key handler never reports a key as handled.
        QVERIFY(!w->Event_KeyDown(QString(QChar(27))));
        // Escape ends carrying and hides the box; entering the list afterwards shows nothing.
        QCOMPARE(w->MovedField, -1);
        QVERIFY(w->Floater->isHidden());
        QVERIFY(!w->Event_KeyDown(QString(QChar(27))));
        w->MappingList_MouseEnter();
        QVERIFY(w->Floater->isHidden());
    }

    void arrowKeys()
    {
        CtImportWindow* w = Open();
        LoadSmallFile(w);
        const int last = RowOf(w, "LastName");
        // Right arrow with nothing selected does nothing, but is consumed.
        QVERIFY(w->DoListKeyDown(QString(QChar(29))));
        // Character 29 with nothing selected maps nothing and leaves the mapping unmodified.
        QVERIFY(!w->Modified);
        Select(w->FieldList, 1);
        Select(w->MappingList, last);
        // With field list row 1 and the LastName row selected, character 29 maps column 1 onto
        // LastName and turns Import on.
        QVERIFY(w->DoListKeyDown(QString(QChar(29))));
        QCOMPARE(List(w).MappedColumn(last), 1);
        QVERIFY(w->ImportButton->isEnabled());
        // Character 28 takes the mapping off the selected row again.
        QVERIFY(w->DoListKeyDown(QString(QChar(28))));
        QCOMPARE(List(w).MappedColumn(last), -1);
        QVERIFY(!w->ImportButton->isEnabled());
        // Other keys are not consumed by the list key handler.
        QVERIFY(!w->DoListKeyDown(QStringLiteral("a")));
        // Through the list itself.
        w->MappingList->setFocus();
        // The same through real key events: Right in the mapping list maps, and Left sent to the
        // field list unmaps, so both lists pass the arrow keys on.
        QTest::keyClick(w->MappingList, Qt::Key_Right);
        QCOMPARE(List(w).MappedColumn(last), 1);
        QTest::keyClick(w->FieldList, Qt::Key_Left);
        QCOMPARE(List(w).MappedColumn(last), -1);
    }

    void labelMenu()
    {
        CtImportWindow* w = Open();
        const int phone = RowOf(w, "Phone");
        QStringList shown;
        QString pick = QStringLiteral("home");
        // The chooser records the data of every menu item, with "-" for separators, and picks the
        // item whose data equals `pick`. It captures by reference, so changing pick changes the
        // answers that follow.
        CtImportWindow::SetMenuChooserForTesting([&](QMenu& menu) -> QAction* {
            shown.clear();
            QAction* chosen = nullptr;
            for (QAction* action : menu.actions()) {
                shown << (action->isSeparator() ? QStringLiteral("-") : action->data().toString());
                if (!action->isSeparator() && action->data().toString() == pick) {
                    chosen = action;
                }
            }
            return chosen;
        });
        // Nothing chosen: nothing changes.
        pick.clear();
        // An empty pick matches no item: the menu is recorded but nothing changes.
        w->MappingList_CellClick(phone, 3, 1, 1);
        QCOMPARE(shown, QStringList({"work", "home", "mobile", "main", "home fax", "work fax",
                                     "pager", "other", "-", "Custom..."}));
        QVERIFY(!w->Modified);
        pick = QStringLiteral("home");
        // Choosing home relabels the row and marks the mapping modified.
        w->MappingList_CellClick(phone, 3, 1, 1);
        QCOMPARE(List(w).RowAt(phone).labelText, std::string("home"));
        QVERIFY(w->Modified);

        // Fields without a choice open no menu.
        shown.clear();
        // MaidenName has a label without a choice and FirstName has no label, so neither opens a
        // menu and `shown` stays empty.
        w->OpenLabelPopup(RowOf(w, "MaidenName"));
        w->OpenLabelPopup(RowOf(w, "FirstName"));
        QVERIFY(shown.isEmpty());

        // A custom label, exactly as typed.
        pick = QStringLiteral("Custom...");
        w->Modified = false;
        // The OK button is off while the field is empty and turns on after typing; the typed text
        // keeps its spaces.
        AnswerNextSheet<CtCustomLabelWindow>([](CtCustomLabelWindow& sheet) {
            QPushButton* ok = ButtonOf(sheet, QStringLiteral("OK"));
            QVERIFY(ok && !ok->isEnabled());
            sheet.findChild<QLineEdit*>()->setText(QStringLiteral(" Boat "));
            QVERIFY(ok->isEnabled());
            ok->click();
        });
        w->OpenLabelPopup(phone);
        // Settle waits until the sheet has closed and the window has taken the label.
        Settle(w);
        QCOMPARE(List(w).RowAt(phone).labelText, std::string(" Boat "));
        // A custom label has only its text, no tag.
        QCOMPARE(List(w).RowAt(phone).labelTag, std::string());
        QVERIFY(w->Modified);
        // Cancel leaves the label and Modified.
        w->Modified = false;
        AnswerNextSheet<CtCustomLabelWindow>(
            [](CtCustomLabelWindow& sheet) { ButtonOf(sheet, QStringLiteral("Cancel"))->click(); });
        w->OpenLabelPopup(phone);
        Settle(w);
        QCOMPARE(List(w).RowAt(phone).labelText, std::string(" Boat "));
        // Cancel leaves both the custom label and Modified as they were.
        QVERIFY(!w->Modified);

        // The State row of an address opens the address labels; the label stays on that row.
        pick = QStringLiteral("other");
        const int state = RowOf(w, "State");
        // The State row offers the address labels, and the chosen label is shown on that row only.
        w->OpenLabelPopup(state);
        QCOMPARE(shown, QStringList({"work", "home", "other", "-", "Custom..."}));
        QCOMPARE(List(w).RowAt(state).labelText, std::string("other"));
        w->MapField(0, phone);
        w->MapField(1, state);
        w->ApplyChanges();
        QCOMPARE(w->CurrentMap().Link(std::string_view("Phone"))->Label, std::string(" Boat "));
        // The written address label is work, the label of the instance's first row; the State
        // row's "other" is not written.
        QCOMPARE(w->CurrentMap().Link(std::string_view("Address"))->Label, std::string("work"));
        // Puts the no-choice chooser back, because this one refers to locals of this test.
        CtImportWindow::SetMenuChooserForTesting([](QMenu&) { return nullptr; });
    }

    void groupAndRangeOptions()
    {
        CtImportWindow* w = Open();
        // Turning the group box off disables the field, keeps its text and marks the mapping
        // modified.
        w->ImportIntoGroupBox->setChecked(false);
        QVERIFY(!w->GroupField->isEnabled());
        QCOMPARE(w->GroupField->text(), QStringLiteral("Imported Contacts"));
        QVERIFY(w->Modified);

        // Row 2 without a file: the sheet shows 1 to 9999; OK unchanged names that range.
        w->Modified = false;
        // Without a file the sheet shows 1 and 9999. The texts are sorted first, so the order
        // findChildren returns them in does not matter.
        AnswerNextSheet<CtRangeSelectionWindow>([](CtRangeSelectionWindow& sheet) {
            const auto fields = sheet.findChildren<QLineEdit*>();
            QCOMPARE(fields.size(), 2);
            QStringList texts{fields[0]->text(), fields[1]->text()};
            texts.sort();
            QCOMPARE(texts, QStringList({"1", "9999"}));
            ButtonOf(sheet, QStringLiteral("OK"))->click();
        });
        // The row is set, and then the change handler is called directly.
        w->RangePopup->setCurrentIndex(2);
        w->RangePopup_Change(2);
        Settle(w);
        // The sheet's 1 to 9999, counted from 1, is stored counted from 0 as 0 to 9998, and the
        // row's caption names it.
        QCOMPARE(w->RangeStart, 0);
        QCOMPARE(w->RangeEnd, 9998);
        QCOMPARE(w->RangePopup->itemText(2), QStringLiteral("Import records from 1 to 9999"));
        QCOMPARE(w->RangePopup->currentIndex(), 2);
        QVERIFY(w->Modified);

        // Cancel keeps a custom range on row 2.
        w->Modified = false;
        AnswerNextSheet<CtRangeSelectionWindow>([](CtRangeSelectionWindow& sheet) {
            ButtonOf(sheet, QStringLiteral("Cancel"))->click();
        });
        w->RangePopup_Change(2);
        Settle(w);
        // Cancelling on row 2 when a range is already chosen keeps the row, the range and
        // Modified.
        QCOMPARE(w->RangePopup->currentIndex(), 2);
        QCOMPARE(w->RangeEnd, 9998);
        QVERIFY(!w->Modified);

        // Row 1, then row 2 cancelled: back on row 1.
        w->RangePopup->setCurrentIndex(1);
        w->RangePopup_Change(1);
        // Row 1 sets the range to all but the first record and resets row 2's caption.
        QCOMPARE(w->RangeStart, 1);
        QCOMPARE(w->RangeEnd, -1);
        QCOMPARE(w->RangePopup->itemText(2), QStringLiteral("Import selected records..."));
        AnswerNextSheet<CtRangeSelectionWindow>([](CtRangeSelectionWindow& sheet) {
            ButtonOf(sheet, QStringLiteral("Cancel"))->click();
        });
        w->RangePopup->setCurrentIndex(2);
        w->RangePopup_Change(2);
        Settle(w);
        // Cancelling the sheet opened from row 1 puts the popup back on row 1.
        QCOMPARE(w->RangePopup->currentIndex(), 1);

        // With a file of N records the sheet offers N as the end.
        LoadSmallFile(w);
        AnswerNextSheet<CtRangeSelectionWindow>(
            [](CtRangeSelectionWindow& sheet) { ButtonOf(sheet, QStringLiteral("OK"))->click(); });
        w->RangePopup_Change(2);
        Settle(w);
        // OK on the unchanged sheet keeps the start from row 1 and ends at the last of the file's
        // four records: 1 to 3 counted from 0, or 2 to 4 in the caption.
        QCOMPARE(w->RangeStart, 1);
        QCOMPARE(w->RangeEnd, 3); // the heading line is a record too
        QCOMPARE(w->RangePopup->itemText(2), QStringLiteral("Import records from 2 to 4"));
        w->ApplyChanges();
        QCOMPARE(w->CurrentMap().RangeStart, 1);
        QCOMPARE(w->CurrentMap().RangeEnd, 3);
        // The group is still off, as set at the start of this test.
        QCOMPARE(w->CurrentMap().Group, std::string());
    }

    void loadingAFile()
    {
        CtImportWindow* w = Open();
        LoadSmallFile(w);
        // The last dialog shown was the open dialog, with the tab and CSV filter.
        const auto& opened = DialogTestHooks::History().back();
        QCOMPARE(opened.kind, DialogTestHooks::Kind::Open);
        QCOMPARE(opened.filter, QStringLiteral("Tab-delimited file;CSV file"));
        QCOMPARE(w->FilePathField->text(), Data("import-small.csv"));
        QCOMPARE(w->RecordPopup->text(), QStringLiteral("Record 1 of 4"));
        // One Record menu item for each of the four records.
        QCOMPARE(w->RecordPopup->menu()->actions().size(), 4);
        QCOMPARE(w->m_fields->rowCount(), 14);
        for (int i = 0; i < 14; ++i) {
            // Field box i shows column i, for all 14 columns of the file.
            QCOMPARE(CtFieldBoxes::ColumnOfRow(*w->m_fields, i), i);
        }
        QVERIFY(!w->Modified);
        // Choosing the third item shows the third record, index 2.
        w->RecordPopup->menu()->actions().at(2)->trigger();
        QCOMPARE(w->RecordPopup->text(), QStringLiteral("Record 3 of 4"));
        QCOMPARE(w->m_recordValue, 2);

        // A file that cannot be read, and one without records, leave the window as it was.
        const auto before = w->ImportFile;
        // After this, the history holds only the two load failures below.
        DialogTestHooks::Clear();
        const QString missing = m_dir.filePath(QStringLiteral("missing.csv"));
        // A missing file, and a file of nothing but empty lines, each give one message and leave
        // the earlier file and its path shown.
        w->LoadImportFile(missing.toStdString(), TextEncoding::SystemDefault);
        Settle(w);
        const QString blank = m_dir.filePath(QStringLiteral("blank.txt"));
        WriteTestFile(blank, "\n\n\n");
        w->LoadImportFile(blank.toStdString(), TextEncoding::SystemDefault);
        Settle(w);
        QCOMPARE(DialogTestHooks::History().size(), size_t(2));
        qWarning() << "DEBUG" << DialogTestHooks::History()[0].spec.explanation
                   << int(DialogTestHooks::History()[0].kind);
        // The missing file is reported in a message box that names the file name only.
        QCOMPARE(DialogTestHooks::History()[0].kind, DialogTestHooks::Kind::MessageBox);
        QCOMPARE(DialogTestHooks::History()[0].spec.message,
                 QStringLiteral("The import file \"missing.csv\" could not be loaded."));
        QCOMPARE(DialogTestHooks::History()[1].spec.message,
                 QStringLiteral("The import file \"blank.txt\" doesn't have any records."));
        // The window still holds the earlier file object.
        QCOMPARE(w->ImportFile, before);
        QCOMPARE(w->FilePathField->text(), Data("import-small.csv"));
    }

    void byteOrderMarkDecidesTheEncoding()
    {
        // A UTF-16 export with a byte-order mark, chosen with "Choose Import File..." (the
        // system's default encoding): its seven records, not garbage.
        QByteArray text = "Name,City\r\n";
        // Six data lines after a heading line: seven records.
        for (int i = 1; i <= 6; ++i)
            text += "Zo\xC3\xAB " + QByteArray::number(i) + ",K\xC3\xB6ln\r\n";
        const QString utf16 = QString::fromUtf8(text);
        // The bytes start with the two-byte order mark, followed by each UTF-16 code unit low byte
        // first, which is UTF-16 little-endian.
        QByteArray bytes("\xFF\xFE");
        for (const QChar c : utf16) {
            bytes += static_cast<char>(c.unicode() & 0xFF);
            bytes += static_cast<char>(c.unicode() >> 8);
        }
        const QString path = m_dir.filePath(QStringLiteral("unicode.csv"));
        WriteTestFile(path, bytes);
        CtImportWindow* w = Open();
        DialogTestHooks::QueueFile(path);
        // The plain choose command reads with the system's default encoding, so only the mark can
        // make the file read correctly.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileChooseImportFile"), w));
        Settle(w);
        QVERIFY(w->ImportFile);
        QCOMPARE(w->RecordPopup->text(), QStringLiteral("Record 1 of 7"));
        QCOMPARE(w->m_fields->rowCount(), 2);
        // The first data record's first field compares equal to the UTF-8 bytes the text was built
        // from.
        QCOMPARE(w->ImportFile->Record(1)->Field(0), std::string_view("Zo\xC3\xAB 1"));
    }

    void loadRedrawsMappedBoxes()
    {
        // A column mapped in the list is not a link of the map before the mapping is applied;
        // its box must still be drawn again with the new file's values.
        CtImportWindow* w = Open();
        // The column is mapped in the list only; the map holds no link until ApplyChanges.
        w->MapField(0, RowOf(w, "FirstName"));
        QCOMPARE(w->CurrentMap().LinkCount(), 0);
        // Pending paints are handled before the counter exists, so only later paints can be
        // counted, and of those only the ones after ImportFile is set.
        QCoreApplication::processEvents();
        PaintCounter paints(w->MappingList->viewport(), [w] { return w->ImportFile != nullptr; });
        LoadSmallFile(w);
        // QTRY_VERIFY lets events run until a paint with the file loaded arrives.
        QTRY_VERIFY(paints.count > 0);
    }

    void recordMenuHoldsFiftyRows()
    {
        QByteArray bytes;
        for (int i = 0; i < 120; ++i) {
            // 120 lines of seven tab-separated fields, plus a last line of one field: 121 records.
            bytes += "name " + QByteArray::number(i) + "\tx\ty\tz\ta\tb\tc\n";
        }
        bytes += "short\n";
        const QString path = m_dir.filePath(QStringLiteral("many.txt"));
        WriteTestFile(path, bytes);
        CtImportWindow* w = Open();
        // A dropped file is loaded just as the menu command loads one.
        w->Event_DropObject(path.toStdString());
        Settle(w);
        QVERIFY(w->ImportFile);
        // The record menu holds 50 items, though the file has 121 records.
        QCOMPARE(w->RecordPopup->menu()->actions().size(), 50);
        QCOMPARE(w->RecordPopup->text(), QStringLiteral("Record 1 of 121"));
        // The boxes follow the first record's seven columns, not the short last line.
        QCOMPARE(w->m_fields->rowCount(), 7);
    }

    void fieldBoxValues()
    {
        const QFontMetricsF metrics(CtFieldBoxes::ValueFont());
        const QString value = QStringLiteral("A rather long value");
        const double whole = metrics.horizontalAdvance(value);
        // A value that fits exactly is not cut. With one pixel less room it is cut to a prefix
        // plus the ellipsis U+2026, fitting the room, and with no room only the ellipsis is left.
        QCOMPARE(CtFieldBoxes::Shortened(value, whole, metrics), value);
        const QString cut = CtFieldBoxes::Shortened(value, whole - 1, metrics);
        QVERIFY(cut.endsWith(QChar(0x2026)));
        QVERIFY(value.startsWith(cut.chopped(1)));
        QVERIFY(metrics.horizontalAdvance(cut) <= whole - 1);
        QCOMPARE(CtFieldBoxes::Shortened(value, 0, metrics), QString(QChar(0x2026)));
        // The rule: drop the last character until the rest and the ellipsis fit.
        const auto dropOneByOne = [&metrics](const QString& text, double room) {
            // The reference rule: keep the text when it fits; otherwise drop one character at a
            // time until the rest plus the ellipsis fits. Characters are counted as code points,
            // so a character outside the BMP is never split.
            if (metrics.horizontalAdvance(text) <= room) {
                return text;
            }
            const std::u32string characters = text.toStdU32String();
            for (size_t kept = characters.size(); kept-- > 0;) {
                const QString shown =
                    QString::fromUcs4(characters.data(), static_cast<qsizetype>(kept)) +
                    QChar(0x2026);
                if (metrics.horizontalAdvance(shown) <= room) {
                    return shown;
                }
            }
            return QString(QChar(0x2026));
        };
        const QString samples[] = {
            value, QStringLiteral("Hauptstra\u00dfe 5; Hof 2, Hinterhaus"),
            QStringLiteral("\U0001F600\U0001F601 smileys \U0001F602"),
            QString(300, QLatin1Char('W')),
            QStringLiteral("iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii")};
        for (const QString& sample : samples) {
            // Every sample is compared at room sizes from none to more than any sample needs.
            for (const double room : {0.0, 5.0, 30.0, 75.5, 120.0, 400.0, 2000.0}) {
                QCOMPARE(CtFieldBoxes::Shortened(sample, room, metrics),
                         dropOneByOne(sample, room));
            }
        }
        // A very long value is cut to the longest prefix that fits with the ellipsis.
        const QString note = QString(20000, QLatin1Char('x')) + QStringLiteral("end");
        // The cut of a 20003-character value fits in 120 pixels, and keeping one more character of
        // the value would not fit.
        const QString shortNote = CtFieldBoxes::Shortened(note, 120, metrics);
        QVERIFY(shortNote.endsWith(QChar(0x2026)));
        QVERIFY(metrics.horizontalAdvance(shortNote) <= 120);
        const QString longer = note.left(shortNote.size()) + QChar(0x2026);
        QVERIFY(metrics.horizontalAdvance(longer) > 120);
        // A box draws without a sample record and with a column the record lacks.
        QImage image(200, 20, QImage::Format_ARGB32);
        QPainter g(&image);
        // Drawing with no record, with column 5 of a one-field record, and with no column at all
        // must all go through; the image itself is not checked.
        CtFieldBoxes::PaintField(g, image.size(), 0, nullptr, true);
        CtRecord record(std::vector<std::string>{"one"});
        CtFieldBoxes::PaintField(g, image.size(), 5, &record, false);
        CtFieldBoxes::PaintField(g, image.size(), -1, &record, false);
        g.end();

        // The box: 4 pixels narrower than the cell, 1 pixel in from top and bottom, framed
        // in grey; white without a column, light grey with one.
        const QRgb outside = qRgb(0xFF, 0, 0xFF);
        // The cell is filled magenta first, so any pixel still magenta was not touched by the box.
        const auto box = [&](int32_t column, bool removeIcon) {
            QImage cell(200, 20, QImage::Format_RGB32);
            cell.fill(outside);
            QPainter painter(&cell);
            CtFieldBoxes::PaintField(painter, cell.size(), column, &record, removeIcon);
            return cell;
        };
        const QImage empty = box(-1, true);
        // Rows 0 and 19 and column 197 lie outside the box, while row 1 and column 195 are its
        // grey frame: a 200-wide cell gets a 196-wide box from x 0 to 195.
        QCOMPARE(empty.pixel(100, 0), outside);
        QCOMPARE(empty.pixel(100, 19), outside);
        QCOMPARE(empty.pixel(197, 10), outside);
        QCOMPARE(qGray(empty.pixel(100, 1)), 0x7F);
        QCOMPARE(qGray(empty.pixel(195, 10)), 0x7F);
        // Inside, a box without a column is plain white.
        for (int x = 2; x < 194; ++x) {
            QCOMPARE(empty.pixel(x, 10), qRgb(0xFF, 0xFF, 0xFF)); // nothing in it
        }
        const QImage mapped = box(0, true);
        // A box with a column is filled light grey.
        QCOMPARE(mapped.pixel(100, 3), qRgb(0xEE, 0xEE, 0xEE));
        // Inked columns: the number at the left, the value about the middle, the icon at
        // the right.
        QList<int> inked;
        // In each column, the first pixel in rows 7 to 13 darker than 0xC0 marks the column as
        // inked.
        for (int x = 2; x < 194; ++x) {
            for (int y = 7; y < 14; ++y) {
                if (qGray(mapped.pixel(x, y)) < 0xC0) {
                    inked << x;
                    break;
                }
            }
        }
        // The first ink, the column number, starts between x 4 and 7.
        QVERIFY(!inked.isEmpty() && inked.first() >= 4 && inked.first() < 8);
        const QImage* icon = RemoveMappingIcon();
        QVERIFY(icon);
        // The last ink, the remove icon, ends before x 193 and begins no more than the icon's
        // width before that.
        QVERIFY(inked.last() < 200 - 7 && inked.last() >= 200 - 7 - icon->width());
        const QString one = QStringLiteral("one");
        // The value is centred in the 196-pixel box, so it starts at Whole((196 - advance) / 2).
        const Span valueInk =
            TextInk(CtFieldBoxes::ValueFont(), one,
                    CtFieldBoxes::Whole((196 - AdvanceOf(CtFieldBoxes::ValueFont(), one)) / 2));
        // The first inked column past x 40 is taken as the value's start, beyond the column
        // number.
        const auto middle = std::find_if(inked.begin(), inked.end(), [](int x) { return x > 40; });
        QVERIFY(middle != inked.end());
        QVERIFY(std::abs(*middle - valueInk.left) <= 1);
    }

    void fieldBoxLineBreaks()
    {
        // Each line break is one visible mark.
        const QString marked = QStringLiteral("10 Elm Rd \u21B5 Flat 0");
        // Each line break, whether LF, CR LF, CR or U+2028, becomes one " ↵ " mark, so a CR LF
        // pair gives one mark, not two.
        for (const char* value : {"10 Elm Rd\nFlat 0", "10 Elm Rd\r\nFlat 0", "10 Elm Rd\rFlat 0",
                                  "10 Elm Rd\u2028Flat 0"}) {
            QCOMPARE(CtFieldBoxes::OneLine(QString::fromUtf8(value)), marked);
        }
        // Two breaks in a row give two marks, each keeping its spaces.
        QCOMPARE(CtFieldBoxes::OneLine(QStringLiteral("a\n\nb")),
                 QStringLiteral("a \u21B5  \u21B5 b"));
        // The box draws the marked value, not the lines glued together.
        const auto box = [](const char* value) {
            QImage cell(200, 20, QImage::Format_RGB32);
            cell.fill(Qt::white);
            QPainter g(&cell);
            const CtRecord record(std::vector<std::string>{value});
            CtFieldBoxes::PaintField(g, cell.size(), 0, &record, false);
            return cell;
        };
        const QImage drawn = box("10 Elm Rd\nFlat 0");
        // The box draws exactly what it draws for the marked text itself, and something different
        // from the lines joined without a mark.
        QCOMPARE(drawn, box(marked.toUtf8().constData()));
        QVERIFY(drawn != box("10 Elm RdFlat 0"));
        const Span expected =
            TextInk(CtFieldBoxes::ValueFont(), marked,
                    CtFieldBoxes::Whole((196 - AdvanceOf(CtFieldBoxes::ValueFont(), marked)) / 2));
        QList<int> inked;
        for (int x = 20; x < 190; ++x) { // inside the box's frame and rounded corners
            for (int y = 4; y < 16; ++y) {
                if (qGray(drawn.pixel(x, y)) < 0xC0) {
                    inked << x;
                    break;
                }
            }
        }
        QVERIFY(!inked.isEmpty());
        // The drawn value starts and ends within a pixel of where the marked text sits when
        // centred in the box.
        QVERIFY(std::abs(inked.first() - expected.left) <= 1);
        QVERIFY(std::abs(inked.last() + 1 - expected.right) <= 1);
    }

    // A box shows a few dozen characters of a value that may be megabytes long: the work of
    // drawing it (characters handed to font metrics and the painter) does not grow with the
    // value, the box shows the value's beginning with an ellipsis, exactly as it shows a
    // value cut short by hand, and characters and line breaks are never split.
    void fieldBoxWorkDoesNotGrowWithTheValue()
    {
        // Returns how much CtFieldBoxes::TextWork grew over one PaintField call, and copies the
        // cell into `drawn` when asked.
        const auto paint = [](const std::string& value, QImage* drawn = nullptr) {
            QImage cell(200, 20, QImage::Format_RGB32);
            cell.fill(Qt::white);
            QPainter g(&cell);
            const CtRecord record(std::vector<std::string>{value});
            const uint64_t before = CtFieldBoxes::TextWork();
            CtFieldBoxes::PaintField(g, cell.size(), 0, &record, true);
            g.end();
            if (drawn) {
                *drawn = cell;
            }
            return CtFieldBoxes::TextWork() - before;
        };
        const std::string huge(5 * 1024 * 1024, 'x');
        const struct
        {
            const char* name;
            // Only whole pieces are repeated, so a multi-byte character is never split at the end
            // of either value.
            std::string piece; // repeated to a short value and to a 5 MB one
        } values[] = {
            {"letters", "x"},
            {"line breaks", "ab\r\n"},
            {"two-byte characters", "\xC3\xBC"},
            {"characters outside the BMP", "\xF0\x9F\x98\x80"},
            {"narrow letters", "i"},
        };
        for (const auto& v : values) {
            QString name = QString::fromUtf8(v.name);
            std::string shortValue, longValue;
            // The short value is at least 2000 bytes and the long one at least 5 MiB.
            while (shortValue.size() < 2000) {
                shortValue += v.piece;
            }
            while (longValue.size() < huge.size()) {
                longValue += v.piece;
            }
            // The short value is painted twice: first to measure its work, then again for its
            // image.
            const uint64_t shortWork = paint(shortValue);
            QImage shortImage, longImage;
            const uint64_t longWork = paint(longValue, &longImage);
            paint(shortValue, &shortImage);
            // The long value costs no more work than the short one and stays under 5000 units, and
            // both give the same image, so the box only ever reaches the value's beginning.
            QVERIFY2(longWork <= shortWork, qPrintable(name));
            QVERIFY2(longWork < 5000,
                     qPrintable(name + QStringLiteral(": ") + QString::number(longWork)));
            QVERIFY2(longImage == shortImage, qPrintable(name));
        }
        // Shortened alone, on a long text and with little room
        const QFontMetricsF metrics(CtFieldBoxes::ValueFont());
        const QString longText = QString(3000000, QLatin1Char('w'));
        const uint64_t before = CtFieldBoxes::TextWork();
        const QString shown = CtFieldBoxes::Shortened(longText, 120, metrics);
        // Shortening three million characters into 120 pixels costs under 5000 units, and gives
        // the same result as shortening only the first 500.
        QVERIFY(CtFieldBoxes::TextWork() - before < 5000);
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QCOMPARE(shown, CtFieldBoxes::Shortened(longText.left(500), 120, metrics));
        // a cut never leaves half a surrogate pair
        QString smileys;
        // 500 copies of a character outside the BMP, each taking two UTF-16 units.
        for (int i = 0; i < 500; ++i) {
            smileys += QStringLiteral("\U0001F600");
        }
        for (const double room : {0.0, 7.0, 50.0, 120.0}) {
            const QString cut = CtFieldBoxes::Shortened(smileys, room, metrics);
            // The unit before the ellipsis is never a high surrogate, and what is kept is a prefix
            // of the text.
            QVERIFY(cut.size() < 2 || !cut.at(cut.size() - 2).isHighSurrogate());
            QVERIFY(smileys.startsWith(cut.chopped(1)));
        }
    }

    // The same in the window: a sample record with a 5 MB field is drawn in the field list and
    // in the mapping list at the cost of a short one, and the whole value is imported.
    void aHugeSampleValueIsDrawnCheaply()
    {
        // One record: a short first field and a note of more than 5 MiB between two marker words.
        const std::string note = "Begins" + std::string(5 * 1024 * 1024, 'y') + "ends";
        const QString path = m_dir.filePath(QStringLiteral("huge.csv"));
        WriteTestFile(path, QByteArray("Ann,") + QByteArray::fromStdString(note) + "\n");
        CtImportWindow* w = Open();
        w->Event_DropObject(path.toStdString());
        Settle(w);
        QVERIFY(w->ImportFile);
        w->MapField(0, RowOf(w, "FirstName"));
        w->MapField(1, RowOf(w, "Note"));
        // Lets layout and pending paints run before the work is measured.
        QCoreApplication::processEvents();
        // The work of drawing both lists and the Note mapping cell is measured together. It must
        // be above zero, so something was drawn, and below 100000.
        const uint64_t before = CtFieldBoxes::TextWork();
        const QPixmap fields = w->FieldList->grab();
        const QPixmap mappings = w->MappingList->grab();
        const QImage cell =
            PaintMappingCell(w, QSize(200, 20), RowOf(w, "Note"), CtMappingList::MappingColumn);
        QVERIFY(!fields.isNull() && !mappings.isNull() && !cell.isNull());
        const uint64_t work = CtFieldBoxes::TextWork() - before;
        QVERIFY2(work > 0, "the boxes were drawn");
        QVERIFY2(work < 100000, qPrintable(QString::number(work)));

        // Drawing cut only the shown value; the record still holds the whole note.
        QVERIFY(w->ImportFile->Record(0)->Field(1) == note); // the record keeps all of it
    }

    void importIntoAddressBook()
    {
        const std::filesystem::path folder = m_contacts.path().toStdString();
        CtImportWindow* w = Open();
        // Without a file, Import does nothing.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileImport"), w));
        // The command is handled, but it starts no worker and shows nothing, as there is no file.
        QVERIFY(!w->Waiting());
        QVERIFY(DialogTestHooks::History().empty());

        LoadSmallFile(w);
        w->MapField(0, RowOf(w, "FirstName"));
        w->MapField(1, RowOf(w, "LastName"));
        w->MapField(3, RowOf(w, "Phone"));
        w->GroupField->setText(QStringLiteral("Window Test"));
        w->RangePopup->setCurrentIndex(1); // the heading line is no contact
        w->RangePopup_Change(1);
        DialogTestHooks::Clear();
        // The success dialog is answered with its cancel button, Don't View, so no address book is
        // opened.
        DialogTestHooks::QueueAnswer(DialogButton::Cancel); // Don't View
        w->ImportButton->click();
        Settle(w);
        // Exactly one dialog: the success note.
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
        const auto& shown = DialogTestHooks::History()[0].spec;
        QCOMPARE(shown.icon, DialogIcon::Note);
        QCOMPARE(shown.message, QStringLiteral("The import was successful."));
        QCOMPARE(shown.explanation, QStringLiteral("Would you like to view the address book?"));
        QCOMPARE(shown.actionCaption, QStringLiteral("View"));
        QCOMPARE(shown.cancelCaption, QStringLiteral("Don't View"));
        QVERIFY(shown.cancelVisible);

        int cards = 0;
        QByteArray all;
        // Every .vcf file in the shared folder is counted and read into one buffer for the text
        // checks.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".vcf") {
                ++cards;
                QFile file(QString::fromStdString(entry.path().string()));
                QVERIFY(file.open(QIODevice::ReadOnly));
                all += file.readAll();
            }
        }
        QCOMPARE(cards, 4); // three persons and the group
        QVERIFY(all.contains("Ann"));
        QVERIFY(all.contains("Müller"));
        QVERIFY(all.contains("Window Test"));
        QVERIFY(all.contains("+44 20 7946 0000"));
        // The import applied the window's group name to the map.
        QCOMPARE(w->CurrentMap().Group, std::string("Window Test"));
    }

    void importFailureShowsError()
    {
        // An address book that cannot be saved: its folder is a plain file. The message names
        // the folder and the system's reason.
        const QString notAFolder = m_dir.filePath(QStringLiteral("not-a-folder"));
        // The shared folder is pointed at a plain file, so writing into it fails with ENOTDIR.
        WriteTestFile(notAFolder, "x");
        ab::AddressBook::SetSharedFolder(notAFolder.toStdString());
        CtImportWindow* w = Open();
        LoadSmallFile(w);
        w->MapField(0, RowOf(w, "FirstName"));
        DialogTestHooks::Clear();
        w->ImportRecords();
        Settle(w);
        // The folder is set back before the checks below, so a failed check does not leave the
        // following tests on the plain file.
        ab::AddressBook::SetSharedFolder(m_contacts.path().toStdString());
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
        const auto& shown = DialogTestHooks::History()[0];
        QCOMPARE(shown.kind, DialogTestHooks::Kind::Message);
        QCOMPARE(shown.spec.message, QStringLiteral("An error occurred."));
        // std::strerror gives the system's text for ENOTDIR, read in the local 8-bit encoding, as
        // the message is expected to show it.
        QCOMPARE(shown.spec.explanation,
                 QStringLiteral("The address book folder \"%1\" cannot be written: %2.")
                     .arg(notAFolder, QString::fromLocal8Bit(std::strerror(ENOTDIR))));
        QVERIFY(!shown.spec.cancelVisible && !shown.spec.alternateVisible); // OK alone
    }

    void launchingTheAddressBook()
    {
        // An address book whose Launch counts its calls and reports success without starting any
        // program.
        struct CountingBook : CtAppleAddressBook
        {
            int launches = 0;
            bool Launch(std::unique_ptr<sys::ProgramRun>*) override
            {
                ++launches;
                return true;
            }
        };
        const QString folder = m_dir.filePath(QStringLiteral("launch-contacts"));
        ab::AddressBook::SetSharedFolder(folder.toStdString());
        auto book = std::make_shared<CountingBook>();
        // The window's map uses the counting book, so every launch shows up in `launches`.
        CtImportWindow* w = Open(std::make_unique<CtMap>(book));
        // The menu command needs no import file.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileLaunchAddressBook"), w));
        // Launch Address Book works without an import file.
        QCOMPARE(book->launches, 1);
        // After an import, View opens the address book and Don't View does not.
        LoadSmallFile(w);
        w->MapField(0, RowOf(w, "FirstName"));
        // View after the import launches the book; the next import, answered Don't View, does not.
        DialogTestHooks::QueueAnswer(DialogButton::Action);
        w->ImportRecords();
        Settle(w);
        QCOMPARE(book->launches, 2);
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);
        w->ImportRecords();
        Settle(w);
        QCOMPARE(book->launches, 2);
        ab::AddressBook::SetSharedFolder(m_contacts.path().toStdString());
    }

    // With no contacts program and no xdg-open on the path, or an xdg-open that fails, Launch
    // Address Book and View after an import say so instead of doing nothing.
    void launchingWithoutAContactsProgram()
    {
        struct PathFor
        {
            // While this object lives, PATH holds only `folder`.
            explicit PathFor(const QString& folder) { qputenv("PATH", folder.toLocal8Bit()); }
            ~PathFor() { qputenv("PATH", saved); }
            PathFor(const PathFor&) = delete;
            PathFor& operator=(const PathFor&) = delete;
            // Initialised before the constructor's body runs, so it holds PATH as it was before
            // the change. Copying is deleted, so PATH is put back exactly once.
            QByteArray saved = qgetenv("PATH");
        };
        // A folder that lasts as long as the test program: a started opener may still read its
        // script after the test.
        const QString bin = m_dir.filePath(QStringLiteral("launch-bin"));
        // This empty folder becomes PATH, so neither a contacts program nor xdg-open can be found.
        QVERIFY(QDir().mkpath(bin));
        const PathFor path(bin);
        // The message names the folder, and tells whether an xdg-open was there to open it.
        bool openerInstalled = false;
        // A dialog counts when it is the no-contacts-program message, with the reason matching the
        // current `openerInstalled` and with the contacts folder's path.
        auto saidNoProgram = [this, &openerInstalled](const DialogTestHooks::Shown& shown) {
            const QString reason =
                openerInstalled
                    ? QStringLiteral("and xdg-open could not open the contacts folder.")
                    : QStringLiteral("and no xdg-open is installed to open the contacts folder.");
            return shown.kind == DialogTestHooks::Kind::Message &&
                   shown.spec.message == QStringLiteral("No contacts program could be opened.") &&
                   shown.spec.explanation.contains(reason) &&
                   shown.spec.explanation.contains(m_contacts.path());
        };
        CtImportWindow* w = Open();
        // With nothing on PATH, the message comes at once and is the only dialog.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileLaunchAddressBook"), w));
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
        QVERIFY(saidNoProgram(DialogTestHooks::History()[0]));

        LoadSmallFile(w);
        w->MapField(0, RowOf(w, "FirstName"));
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Action); // View
        w->ImportRecords();
        Settle(w);
        // View after an import shows the success dialog, then the message.
        QCOMPARE(DialogTestHooks::History().size(), size_t(2));
        QCOMPARE(DialogTestHooks::History()[0].spec.message, Q(Strings::ImportSuccessMessage()));
        QVERIFY(saidNoProgram(DialogTestHooks::History()[1]));
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Cancel); // Don't View
        w->ImportRecords();
        Settle(w);
        // Don't View shows only the success dialog.
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));

        // With an opener on the path the folder is handed to it. One that succeeds says
        // nothing; one that ends as failed (a desktop without a program for folders) gets the
        // same message, for Launch Address Book and for View, once it has ended.
        const QString opener = QDir(bin).filePath(QStringLiteral("xdg-open"));
        openerInstalled = true;
        // The script exits with 0 on the first pass and 3 on the second.
        for (const int status : {0, 3}) {
            // The script is removed before it is written again, because it is left readable and
            // executable, but not writable, by its owner.
            QFile::remove(opener);
            WriteTestFile(opener, "#!/bin/sh\nexit " + QByteArray::number(status) + "\n");
            QVERIFY(QFile::setPermissions(opener, QFile::ReadOwner | QFile::ExeOwner));
            // The test takes the disappearance of the window's child notifier named OpenerWatch as
            // the end of the opener.
            auto openerEnded = [w] {
                return !w->findChild<QSocketNotifier*>(QStringLiteral("OpenerWatch"));
            };
            DialogTestHooks::Clear();
            QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileLaunchAddressBook"), w));
            // The opener's end is awaited before the dialogs are counted, as its failure is
            // reported only once it has ended.
            QTRY_VERIFY_WITH_TIMEOUT(openerEnded(), kTestAnswerMs);
            // Exit 0 shows nothing; exit 3 shows the message.
            QCOMPARE(DialogTestHooks::History().size(), size_t(status == 0 ? 0 : 1));
            QVERIFY(status == 0 || saidNoProgram(DialogTestHooks::History()[0]));

            DialogTestHooks::Clear();
            DialogTestHooks::QueueAnswer(DialogButton::Action); // View
            w->ImportRecords();
            Settle(w);
            QTRY_VERIFY_WITH_TIMEOUT(openerEnded(), kTestAnswerMs);
            // After View the success dialog is always shown, followed by the message when the
            // opener failed.
            QCOMPARE(DialogTestHooks::History().size(), size_t(status == 0 ? 1 : 2));
            QVERIFY(status == 0 || saidNoProgram(DialogTestHooks::History()[1]));
        }
    }

    // The window's sheets and message boxes are titled as the window is, for a window system
    // that gives them a title bar of their own.
    void sheetsTakeTheWindowsTitle()
    {
        CtImportWindow* w = Open();
        DialogTestHooks::QueueFile(m_dir.filePath(QStringLiteral("google.map")));
        // Saving under a name titles the window with that name, which every sheet below must take.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMappingAs"), w));
        const QString title = QStringLiteral("google.map");
        QCOMPARE(w->windowTitle(), title);

        // Row 2 opens the range sheet with nothing queued to answer it; the test finds the sheet
        // as a child of the window and closes it.
        w->RangePopup_Change(2);
        auto* range = w->findChild<CtRangeSelectionWindow*>();
        QVERIFY(range && range->isVisible());
        QCOMPARE(range->windowTitle(), title);
        range->reject();
        Settle(w);

        // The last menu item is Custom..., so the custom label sheet opens; the no-choice chooser
        // is put back straight after.
        CtImportWindow::SetMenuChooserForTesting(
            [](QMenu& menu) -> QAction* { return menu.actions().last(); }); // Custom...
        w->OpenLabelPopup(RowOf(w, "Phone"));
        CtImportWindow::SetMenuChooserForTesting([](QMenu&) { return nullptr; });
        auto* label = w->findChild<CtCustomLabelWindow*>();
        QVERIFY(label && label->isVisible());
        QCOMPARE(label->windowTitle(), title);
        label->reject();
        Settle(w);

        // The progress sheet is shown while the file loads; Settle then waits for the load to end.
        w->LoadImportFile(Data("import-small.csv").toStdString(), TextEncoding::UTF8);
        auto* progress = w->findChild<CtProgressWindow*>();
        QVERIFY(progress && progress->isVisible());
        QCOMPARE(progress->windowTitle(), title);
        Settle(w);

        // With the hooks off, the two calls open real message boxes; the hooks are switched back
        // on before anything else is shown.
        DialogTestHooks::SetActive(false);
        OpenMessageBox(QStringLiteral("A message"), w);
        MessageDialogSpec spec;
        spec.message = QStringLiteral("Another message");
        OpenMessageDialog(spec, w);
        DialogTestHooks::SetActive(true);
        const QList<QMessageBox*> boxes = w->findChildren<QMessageBox*>();
        // Both boxes are children of the window; each one is checked and then closed.
        QCOMPARE(boxes.size(), 2);
        for (QMessageBox* box : boxes) {
            QCOMPARE(box->windowTitle(), title);
            box->reject();
        }
    }

    void cancelShowsNothing()
    {
        auto write = [this](const char* name, int lines) {
            QByteArray bytes;
            for (int i = 0; i < lines; ++i) {
                bytes += "Person " + QByteArray::number(i) + "\tLast\t555\n";
            }
            const QString path = m_dir.filePath(QLatin1String(name));
            WriteTestFile(path, bytes);
            return path;
        };
        // The large file keeps the load running long enough for its progress sheet to be answered;
        // the smaller file is used for the import.
        const QString big = write("big.txt", 300000);
        const QString some = write("some.txt", 3000);
        CtImportWindow* w = Open();
        LoadSmallFile(w);
        const auto before = w->ImportFile;
        DialogTestHooks::Clear();

        // A cancelled load leaves the earlier file.
        AnswerNextSheet<CtProgressWindow>([](CtProgressWindow& sheet) {
            // The progress sheet names the file it is loading, and Cancel stops the load.
            QCOMPARE(sheet.findChild<QLabel*>(QStringLiteral("Message"))->text(),
                     QStringLiteral("Loading \"big.txt\"."));
            ButtonOf(sheet, QStringLiteral("Cancel"))->click();
        });
        w->LoadImportFile(big.toStdString(), TextEncoding::SystemDefault);
        Settle(w);
        // A cancelled load shows no dialog and leaves the earlier file and its path in place.
        QVERIFY(DialogTestHooks::History().empty());
        QCOMPARE(w->ImportFile, before);
        QCOMPARE(w->FilePathField->text(), Data("import-small.csv"));

        // A cancelled import shows neither the success dialog nor the error.
        w->LoadImportFile(some.toStdString(), TextEncoding::SystemDefault);
        Settle(w);
        // Every line of the heading-less file is a record.
        QCOMPARE(w->ImportFile->RecordCount(), 3000);
        w->MapField(0, RowOf(w, "FirstName"));
        AnswerNextSheet<CtProgressWindow>([](CtProgressWindow& sheet) {
            QCOMPARE(sheet.findChild<QLabel*>(QStringLiteral("Message"))->text(),
                     QStringLiteral("Importing \"some.txt\"."));
            ButtonOf(sheet, QStringLiteral("Cancel"))->click();
        });
        w->ImportRecords();
        Settle(w);
        // A cancelled import shows nothing.
        QVERIFY(DialogTestHooks::History().empty());
    }

    void returnKeyImports()
    {
        CtImportWindow* w = Open();
        LoadSmallFile(w);
        w->MapField(0, RowOf(w, "FirstName"));
        w->RangePopup->setCurrentIndex(1);
        w->RangePopup_Change(1);
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);
        // Two Cancel answers are queued, one for the success dialog of each of the two imports
        // below.
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);
        // Return in the group field presses the Import button; pressing it again imports again.
        QTest::keyClick(w->GroupField, Qt::Key_Return);
        // Return in the group field presses Import; the test waits for that import's success
        // dialog before pressing the button again.
        QTRY_COMPARE(DialogTestHooks::History().size(), size_t(1));
        w->ImportButton->click();
        Settle(w);
        QCOMPARE(DialogTestHooks::History().size(), size_t(2));
        QCOMPARE(DialogTestHooks::History()[1].spec.message,
                 QStringLiteral("The import was successful."));
    }

    void savingAMapping()
    {
        CtImportWindow* w = Open();
        w->MapField(4, RowOf(w, "FirstName"));
        // Cancelled: nothing is written.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMapping"), w));
        // With nothing queued, the save dialog is cancelled. It was shown suggesting
        // "Untitled.map" with the map filter.
        QCOMPARE(DialogTestHooks::History().back().suggestedName, QStringLiteral("Untitled.map"));
        QCOMPARE(DialogTestHooks::History().back().filter, QStringLiteral("Map file"));
        QVERIFY(w->Modified);
        // After a cancelled save the mapping stays modified, and the list's change has not gone
        // into the map.
        QCOMPARE(w->CurrentMap().LinkCount(), 0);

        const QString path = m_dir.filePath(QStringLiteral("Friends.MAP"));
        DialogTestHooks::QueueFile(path);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMapping"), w));
        QVERIFY(!w->Modified);
        // The chosen name keeps its capital extension and titles the window.
        QCOMPARE(w->windowTitle(), QStringLiteral("Friends.MAP"));
        CtMap reread(path.toStdString());
        // A second map read from the same file sees what was saved: one link for column 4, and the
        // default group.
        QVERIFY(reread.Load());
        QCOMPARE(reread.LinkCount(), 1);
        QCOMPARE(reread.Link(0)->ImportField, 4);
        QCOMPARE(reread.Group, std::string("Imported Contacts"));

        // Save Mapping again writes in place without a dialog; Save As suggests the title.
        DialogTestHooks::Clear();
        w->MapField(5, RowOf(w, "LastName"));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMapping"), w));
        // Save Mapping on a mapping that has a file writes there without a dialog.
        QVERIFY(DialogTestHooks::History().empty());
        QVERIFY(reread.Load());
        QCOMPARE(reread.LinkCount(), 2);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMappingAs"), w));
        // Save As suggests the current title as the name.
        QCOMPARE(DialogTestHooks::History().back().suggestedName, QStringLiteral("Friends.MAP"));

        // A name typed without an extension is saved with ".map", so that the Open dialog's
        // filter shows it.
        DialogTestHooks::QueueFile(m_dir.filePath(QStringLiteral("noext")));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMappingAs"), w));
        // ".map" is added to a name without an extension, and only the name with it exists on
        // disk.
        QCOMPARE(w->windowTitle(), QStringLiteral("noext.map"));
        QVERIFY(QFileInfo::exists(m_dir.filePath(QStringLiteral("noext.map"))));
        QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("noext"))));
        QCOMPARE(QString::fromStdString(w->CurrentMap().File().string()),
                 m_dir.filePath(QStringLiteral("noext.map")));

        // A window on the saved file opens titled with its name.
        auto map = std::make_unique<CtMap>(path.toStdString());
        QVERIFY(map->Load());
        CtImportWindow* second = Open(std::move(map));
        QCOMPARE(second->windowTitle(), QStringLiteral("Friends.MAP"));
        QVERIFY(!second->Modified);
        // The reopened window maps the last saved link: LastName on column 5.
        QCOMPARE(List(second).MappedColumn(RowOf(second, "LastName")), 5);
    }

    void saveFailures_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("explanation");
        // The message for a save that fails for a reason the window does not name.
        const auto unknown = [](const QString& name) {
            return QStringLiteral("The mapping could not be saved as \"%1\" for an unknown reason.")
                .arg(name);
        };
        const QString missing = QStringLiteral("no such folder");
        // 27 letters plus ".map" make 31 characters, and 32 letters plus ".map" make 36. Each
        // U+00FC takes two bytes in UTF-8, so the wide name has 31 characters but more bytes.
        const QString name31 = QString(27, QLatin1Char('a')) + QStringLiteral(".map");
        const QString name36 = QString(32, QLatin1Char('a')) + QStringLiteral(".map");
        const QString wide = QString(27, QChar(0x00FC)) + QStringLiteral(".map"); // 31 chars
        // In a missing folder the name's length plays no part: all three names give the
        // unknown-reason message.
        QTest::newRow("missing folder, 31 characters") << missing << name31 << unknown(name31);
        // The length of a name that the file system takes is no reason.
        QTest::newRow("missing folder, 36 characters") << missing << name36 << unknown(name36);
        QTest::newRow("missing folder, 31 characters, more bytes")
            << missing << wide << unknown(wide);
        // A name the file system refuses as too long (longer than any file system's limit).
        const QString refused = QString(300, QLatin1Char('a')) + QStringLiteral(".map");
        // Only a name the file system refuses as too long gets the length message, and that
        // message names the 31-character limit.
        QTest::newRow("name refused as too long")
            << QString() << refused
            << QStringLiteral("The filename \"%1\" is longer than 31 characters. Try saving with "
                              "a shorter name.")
                   .arg(refused);
    }

    void saveFailures()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, explanation);
        CtImportWindow* w = Open();
        // An empty folder puts the file straight into the scratch folder.
        const QString path = m_dir.filePath(folder.isEmpty() ? name : folder + u'/' + name);
        DialogTestHooks::QueueFile(path);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMappingAs"), w));
        const auto& shown = DialogTestHooks::History().back();
        QCOMPARE(shown.kind, DialogTestHooks::Kind::Message);
        QCOMPARE(shown.spec.icon, DialogIcon::Note);
        QCOMPARE(shown.spec.message, QStringLiteral("Saving the mapping failed."));
        QCOMPARE(shown.spec.explanation, explanation);
        QCOMPARE(shown.spec.actionCaption, QStringLiteral("OK"));
        QVERIFY(!shown.spec.cancelVisible);
        // A failed save leaves the window untitled.
        QCOMPARE(w->windowTitle(), QStringLiteral("Untitled"));
        // The map keeps the file chosen: Save Mapping now names it without a dialog.
        DialogTestHooks::Clear();
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileSaveMapping"), w));
        // The map kept the chosen file, so Save Mapping tries it again without a dialog and fails
        // the same way.
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
        QCOMPARE(DialogTestHooks::History()[0].spec.explanation, explanation);
    }

    void menuCommands()
    {
        CtImportWindow* w = Open();
        // The encoding items reach the window and show the open dialog (cancelled here).
        const char* items[] = {"FileChooseImportFile",         "FileChooseImportFileCp1252",
                               "FileChooseImportFileISO88591", "FileChooseImportFileMacRoman",
                               "FileChooseImportFileUTF16",    "FileChooseImportFileUTF8"};
        for (const char* item : items) {
            DialogTestHooks::Clear();
            // Each encoding item reaches the window and shows an open dialog, which is cancelled
            // because nothing is queued.
            QVERIFY(MenuCommands::DispatchTo(QLatin1String(item), w));
            QCOMPARE(DialogTestHooks::History().size(), size_t(1));
            QCOMPARE(DialogTestHooks::History()[0].kind, DialogTestHooks::Kind::Open);
        }
        // Mac OS Roman reads the file in that encoding.
        const QString roman = m_dir.filePath(QStringLiteral("roman.txt"));
        WriteTestFile(roman, "J\x9Arg\tM\x9Fller\n");
        DialogTestHooks::QueueFile(roman);
        // The queued file is read in the Mac OS Roman encoding, and its first field compares equal
        // to the UTF-8 text.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("fileChooseImportFileMacRoman"), w));
        Settle(w);
        QVERIFY(w->ImportFile);
        QCOMPARE(w->ImportFile->Record(0)->Field(0), std::string_view("Jörg"));

        // Close on a modified mapping closes without a question.
        DialogTestHooks::Clear();
        w->GroupField->setText(QStringLiteral("changed"));
        // The guard becomes null once the window is deleted.
        QPointer<CtImportWindow> guard(w);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileClose"), w));
        // The window is deleted later, so the deferred deletions are run before the check; closing
        // asked nothing, though the mapping was modified.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard.isNull());
        QVERIFY(DialogTestHooks::History().empty());
    }

    void splitterSetUp()
    {
        CtImportWindow* w = Open();
        QCoreApplication::processEvents();
        SmartSplitter* bar = w->Splitter;
        // Four widgets are attached to the bar: the field list and record popup behind it, and the
        // mapping list and prompt button after it.
        QCOMPARE(bar->attachedCount(), 4);
        for (QWidget* before :
             {static_cast<QWidget*>(w->FieldList), static_cast<QWidget*>(w->RecordPopup)}) {
            const int index = bar->indexOfAttached(before);
            QVERIFY(index >= 0);
            QVERIFY(bar->attachedSettingsAt(index).behind);
        }
        for (QWidget* after : {static_cast<QWidget*>(w->MappingList),
                               static_cast<QWidget*>(w->MappingPromptButton)}) {
            const int index = bar->indexOfAttached(after);
            QVERIFY(index >= 0);
            QVERIFY(!bar->attachedSettingsAt(index).behind);
        }
        // The record popup is resized along with the bar.
        QVERIFY(bar->attachedSettingsAt(bar->indexOfAttached(w->RecordPopup)).shouldResize);
        QCOMPARE(bar->MinLimit, 10);
        // The far limit, 580, is the mapping list's right edge: 188 + 392.
        QCOMPARE(bar->MaxLimit, 580);
        // One large dimple as the grip.
        QVERIFY(bar->handleDimple && bar->handleLarge);
        // One large dimple serves as the grip.
        QCOMPARE(bar->handleCount, 1);
        // The bar stops 120 and 220 pixels inside its limits.
        bar->setPosition(0);
        // The bar stops 120 pixels inside the near limit and 220 inside the far one: 10 + 120 =
        // 130 and 580 - 220 = 360.
        QCOMPARE(bar->position(), 130);
        bar->setPosition(1000);
        QCOMPARE(bar->position(), 360);
        bar->setPosition(179);
        QCOMPARE(bar->position(), 179);

        // Moving the bar widens the left column and narrows the right one.
        bar->moveDistance(30, true);
        // Moving 30 widens the left column to 190 and moves the mapping list's left edge to 218,
        // narrowing it to 362; the Import button stays where it is.
        QCOMPARE(w->FieldList->width(), 190);
        QCOMPARE(w->RecordPopup->width(), 190);
        QCOMPARE(w->MappingList->geometry(), QRect(218, 64, 362, 357));
        QCOMPARE(w->MappingPromptButton->geometry(), QRect(218, 46, 362, 19));
        QCOMPARE(w->ImportButton->geometry(), QRect(480, 458, 100, 20));
        // The bar goes back to 179 for the checks below.
        bar->moveDistance(-30, true);

        // A wider window moves the far limit; the bar keeps its place.
        w->resize(w->width() + 100, w->height());
        QCoreApplication::processEvents();
        // The far limit follows the window: 580 + 100 = 680, so the far stop becomes 680 - 220 =
        // 460.
        QCOMPARE(bar->MaxLimit, 680);
        QCOMPARE(bar->position(), 179);
        QCOMPARE(w->MappingList->geometry(), QRect(188, 64, 492, 357));
        bar->setPosition(1000);
        QCOMPARE(bar->position(), 460);
    }

    void fileDrops_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        // .csv, .txt and .tab are accepted in any letter case; map files and other files are
        // refused when dragged in.
        QTest::newRow("csv") << "import-small.csv" << true;
        QTest::newRow("CSV in capitals") << "IMPORT.CSV" << true;
        QTest::newRow("txt") << "list.txt" << true;
        QTest::newRow("tab") << "list.tab" << true;
        QTest::newRow("map") << "mapping.map" << false;
        QTest::newRow("other") << "picture.png" << false;
    }

    void fileDrops()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        CtImportWindow* w = Open();
        QMimeData data;
        // Only the sample file exists. The other names are judged by their names alone when the
        // drag enters.
        data.setUrls({QUrl::fromLocalFile(name == QLatin1String("import-small.csv")
                                              ? Data("import-small.csv")
                                              : m_dir.filePath(name))});
        QDragEnterEvent enter(QPoint(300, 200), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        // The flag is cleared first, so after sending it shows only the window's own decision.
        enter.setAccepted(false);
        QCoreApplication::sendEvent(w, &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        // Only the real file is dropped.
        if (name != QLatin1String("import-small.csv")) {
            return;
        }
        QDropEvent drop(QPointF(300, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &drop);
        // The dropped file is loaded without the test driving it, so the test waits until
        // ImportFile is set.
        QTRY_VERIFY(w->ImportFile != nullptr);
        QCOMPARE(w->FilePathField->text(), Data("import-small.csv"));
    }

    void screenshotWithFile()
    {
        auto map = NewMap();
        map->AppendLink(Link("FirstName", 0));
        map->AppendLink(Link("LastName", 1));
        map->AppendLink(Link("Phone", 3, "work"));
        map->AppendLink(Link("Phone", 4, "mobile"));
        map->Group = "Friends";
        CtImportWindow* w = Open(std::move(map));
        LoadSmallFile(w);
        // Scrolls FirstName to the top so the mapped rows are in view.
        w->MappingList->scrollTo(w->m_mappings->index(RowOf(w, "FirstName"), 0),
                                 QAbstractItemView::PositionAtTop);
        w->RecordPopup->menu()->actions().at(2)->trigger();
        // The floating box is placed by the mouse move that follows.
        w->GrabField(12); // a long value, shortened on the carried box
        w->Event_MouseMove(380, 330);
        QCoreApplication::processEvents();
        const QImage shot = w->grab().toImage();
        QVERIFY(!shot.isNull());
        // The image is written to a file only when ZUBO_SCREENSHOT names one.
        if (const QByteArray target = qgetenv("ZUBO_SCREENSHOT"); !target.isEmpty()) {
            QVERIFY(shot.save(QString::fromLocal8Bit(target)));
        }
    }
};

// Expands to the main() from AppTestSupport.h: it sets up temporary XDG folders, the App, the test
// fonts, the dialog hooks, the URL recorder and a refusing update server before this class runs.
ZUBO_APP_TEST_MAIN(CtImportWindowTest)
#include "CtImportWindowTest.moc"
