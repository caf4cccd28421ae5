// The mapping editor with a real pointer and real keys: carrying an import column from its box
// to a field row, the floating box following the pointer and hiding as it leaves the lists;
// Alt and a letter opening a menu and never typing into a field; Tab and Shift+Tab moving the
// focus through the window's and its sheets' controls.
#include "gui/AppTestSupport.h"
#include "gui/RealKeyboard.h"

#include "editor/CtCustomLabelWindow.h"
#include "editor/CtFieldBoxes.h"
#include "editor/CtListBox.h"
#include "editor/CtMappingList.h"
#include "editor/CtRangeSelectionWindow.h"
#include "engine/CtAddressBookField.h"
#include "engine/CtImportFile.h"
#include "ui/MenuCommands.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>

namespace {

// Notes the position of the last pointer move that the window system delivered to a window of
// this program; the program has handled a move once it is noted here.
class PointerMoves : public QObject
{
public:
    PointerMoves() { QCoreApplication::instance()->installEventFilter(this); }
    ~PointerMoves() override { QCoreApplication::instance()->removeEventFilter(this); }
    PointerMoves(const PointerMoves&) = delete;
    PointerMoves& operator=(const PointerMoves&) = delete;

    QPoint Last() const { return m_last; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::MouseMove && watched->isWindowType()) {
            m_last = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        }
        return false;
    }

private:
    QPoint m_last{-1, -1};
};

} // namespace

class CtImportWindowXvfbTest : public QObject
{
    Q_OBJECT

private:
    static QPoint CellCentre(CtListBox* list, int row, int column)
    {
        const QRect cell = list->visualRect(list->model()->index(row, column));
        return cell.center();
    }
    // Moves the real pointer to `at` in `widget` (a list's viewport for a list) and waits until
    // the program has handled the move.
    static void MoveTo(QWidget* widget, QPoint at)
    {
        if (auto* list = qobject_cast<CtListBox*>(widget)) {
            widget = list->viewport();
        }
        PointerMoves moves;
        const QPoint global = widget->mapToGlobal(at);
        QVERIFY(QCursor::pos() != global); // else no move would come
        QTest::mouseMove(widget, at);
        QTRY_COMPARE(QCursor::pos(), global);
        QTRY_COMPARE(moves.Last(), global);
    }
    static int RowOf(CtImportWindow* w, const std::string& id)
    {
        for (int row = 0; row < w->m_mappings->RowCount(); ++row) {
            if (w->m_mappings->RowAt(row).field->ID() == id) {
                return row;
            }
        }
        return -1;
    }

    static CtImportWindow* OpenActiveWindow()
    {
        auto* w = new CtImportWindow();
        w->show();
        w->activateWindow();
        if (!QTest::qWaitForWindowActive(w)) {
            return nullptr;
        }
        return w;
    }
    static QString FocusName()
    {
        QWidget* focus = QApplication::focusWidget();
        return focus ? focus->objectName() : QStringLiteral("(none)");
    }
    // The sheet of `w` of the given kind once it is shown, made the active window; null when
    // none is shown.
    template <typename Sheet> static Sheet* ShownSheet(CtImportWindow* w)
    {
        Sheet* sheet = nullptr;
        const bool shown = QTest::qWaitFor([&] {
            sheet = w->findChild<Sheet*>();
            return sheet && sheet->isVisible();
        });
        if (!shown) {
            return nullptr;
        }
        sheet->activateWindow();
        return QTest::qWaitForWindowActive(sheet) ? sheet : nullptr;
    }
    // Opens the custom-label sheet of the first phone row.
    static CtCustomLabelWindow* OpenCustomLabelSheet(CtImportWindow* w)
    {
        CtImportWindow::SetMenuChooserForTesting([](QMenu& menu) -> QAction* {
            const QList<QAction*> actions = menu.actions();
            return actions.isEmpty() ? nullptr : actions.last();
        });
        w->OpenLabelPopup(RowOf(w, "Phone"));
        CtImportWindow::SetMenuChooserForTesting({});
        return ShownSheet<CtCustomLabelWindow>(w);
    }
    // Real Alt presses with a letter that no menu takes leave `field` as it is, while the
    // same key without Alt types into it.
    static void AltNeverTypes(RealKeyboard& keys, QLineEdit* field, char key)
    {
        field->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), field);
        field->selectAll();
        const QString before = field->text();
        QVERIFY(!before.isEmpty());
        keys.Type({RealKeyboard::Alt, static_cast<unsigned long>(key)});
        QCOMPARE(field->text(), before);
        keys.Type(key);
        QCOMPARE(field->text(), QString(QLatin1Char(key)));
    }
    // Tab from the first control of `order` visits the others in order and comes back to it;
    // Shift+Tab goes the same way back.
    static void TabCycles(RealKeyboard& keys, const QStringList& order)
    {
        QWidget* window = QApplication::activeWindow();
        QVERIFY(window);
        QWidget* first = window->findChild<QWidget*>(order.first());
        QVERIFY(first);
        first->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(FocusName(), order.first());
        QStringList forward;
        for (qsizetype i = 0; i < order.size(); ++i) {
            keys.Type(RealKeyboard::Tab);
            forward << FocusName();
        }
        QCOMPARE(forward, order.mid(1) << order.first());
        QStringList backward;
        for (qsizetype i = 0; i < order.size(); ++i) {
            keys.Type({RealKeyboard::Shift, RealKeyboard::Tab});
            backward << FocusName();
        }
        QStringList reversed(order.rbegin(), order.rend());
        QCOMPARE(backward, reversed);
    }

private slots:
    void initTestCase() { TheApp()->Activated = true; }
    void cleanup() { CloseAllWindows(); }

    void altKeysOpenMenusAndNeverType()
    {
        RealKeyboard keys;
        CtImportWindow* w = OpenActiveWindow();
        QVERIFY(w);
        // A new mapping opens with the group name focused and selected.
        QCOMPARE(QApplication::focusWidget(), w->GroupField);
        QCOMPARE(w->GroupField->selectedText(), QStringLiteral("Imported Contacts"));

        // Alt+F opens the File menu and leaves the name alone; Escape goes back to the field.
        QMenu* file = w->menuBar()->findChild<QMenu*>(QStringLiteral("FileMenu"));
        QVERIFY(file);
        keys.Type({RealKeyboard::Alt, 'f'});
        QTRY_VERIFY(file->isVisible());
        QCOMPARE(w->GroupField->text(), QStringLiteral("Imported Contacts"));
        keys.Type(RealKeyboard::Escape);
        QTRY_VERIFY(!file->isVisible());
        if (QApplication::focusWidget() != w->GroupField) {
            keys.Type(RealKeyboard::Escape); // the menu bar's own keyboard mode ends too
        }
        QTRY_COMPARE(QApplication::focusWidget(), w->GroupField);
        QCOMPARE(w->GroupField->text(), QStringLiteral("Imported Contacts"));
        QVERIFY(!w->Modified);

        // Alt with a key that no menu takes types nothing either, in the window and its sheets.
        AltNeverTypes(keys, w->GroupField, 'z');
        if (QTest::currentTestFailed()) {
            return;
        }
        w->RangePopup_Change(2);
        auto* range = ShownSheet<CtRangeSelectionWindow>(w);
        QVERIFY(range);
        AltNeverTypes(keys, range->findChild<QLineEdit*>(QStringLiteral("RangeStartField")), '7');
        if (QTest::currentTestFailed()) {
            return;
        }
        range->reject();
        Settle(w);
        auto* label = OpenCustomLabelSheet(w);
        QVERIFY(label);
        auto* labelField = label->findChild<QLineEdit*>(QStringLiteral("LabelField"));
        labelField->setText(QStringLiteral("Boat"));
        AltNeverTypes(keys, labelField, 'z');
        if (QTest::currentTestFailed()) {
            return;
        }
        label->reject();
        Settle(w);
        w->close();
    }

    void tabMovesTheFocusInTheTableOrder()
    {
        RealKeyboard keys;
        CtImportWindow* w = OpenActiveWindow();
        QVERIFY(w);
        DialogTestHooks::QueueFile(QStringLiteral(ZUBO_TEST_DATA "/import-small.csv"));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileChooseImportFile"), w));
        Settle(w);
        QVERIFY(w->ImportFile);
        // The progress sheet has gone; without a window manager nobody activates the window.
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        const int last = RowOf(w, "LastName");
        w->FieldList->selectRow(1);
        w->MappingList->selectRow(last);

        // The right arrow in a list maps the selected column onto the selected row.
        w->MappingList->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), w->MappingList);
        keys.Type(RealKeyboard::Right);
        QCOMPARE(w->m_mappings->MappedColumn(last), 1);
        QVERIFY(w->ImportButton->isEnabled());

        // Tab leaves the lists; the controls that take no focus are passed over.
        TabCycles(keys, {"ChooseFileButton", "ImportButton", "ImportIntoGroupBox", "GroupField",
                         "RangePopup", "FieldList", "MappingList"});
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(w->FieldList->SelectedRow(), 1);
        QCOMPARE(w->MappingList->SelectedRow(), last);
        QCOMPARE(w->m_mappings->MappedColumn(last), 1);

        // The left arrow still unmaps, from either list.
        w->FieldList->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), w->FieldList);
        keys.Type(RealKeyboard::Left);
        QCOMPARE(w->m_mappings->MappedColumn(last), -1);

        // The sheets: the range sheet from the From field to Cancel, the custom-label sheet
        // from OK (enabled once there is a label) to the label field.
        w->RangePopup_Change(2);
        auto* range = ShownSheet<CtRangeSelectionWindow>(w);
        QVERIFY(range);
        TabCycles(keys, {"RangeStartField", "RangeEndField", "OKButton", "CancelButton"});
        if (QTest::currentTestFailed()) {
            return;
        }
        range->reject();
        Settle(w);
        auto* label = OpenCustomLabelSheet(w);
        QVERIFY(label);
        label->findChild<QLineEdit*>(QStringLiteral("LabelField"))->setText(QStringLiteral("Boat"));
        TabCycles(keys, {"OKButton", "CancelButton", "LabelField"});
        if (QTest::currentTestFailed()) {
            return;
        }
        label->reject();
        Settle(w);
        w->close();
    }

    void carryAColumnWithThePointer()
    {
        auto* w = new CtImportWindow();
        w->show();
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        DialogTestHooks::QueueFile(QStringLiteral(ZUBO_TEST_DATA "/import-small.csv"));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileChooseImportFile"), w));
        Settle(w);
        QVERIFY(w->ImportFile);

        // A click on the second box picks column 1 up; the box sits under the pointer.
        const QPoint box = CellCentre(w->FieldList, 1, 0);
        MoveTo(w->FieldList, box);
        QTest::mouseClick(w->FieldList->viewport(), Qt::LeftButton, {}, box);
        QCOMPARE(w->MovedField, 1);
        QVERIFY(w->Floater->isVisible());
        const QPoint pointer = w->m_content->mapFromGlobal(QCursor::pos());
        QVERIFY(w->Floater->geometry().contains(pointer));

        // It follows the pointer into the mapping list.
        const int last = RowOf(w, "LastName");
        const QPoint cell = CellCentre(w->MappingList, last, 4);
        MoveTo(w->MappingList, cell);
        const QPoint there = w->m_content->mapFromGlobal(QCursor::pos());
        QTRY_VERIFY(w->Floater->geometry().contains(there));
        QVERIFY(w->Floater->isVisible());

        // Leaving the mapping list downwards hides it; coming back shows it.
        QTest::mouseMove(w->ImportButton, QPoint(5, 5));
        QTRY_VERIFY(w->Floater->isHidden());
        QCOMPARE(w->MovedField, 1);
        MoveTo(w->MappingList, cell);
        QTRY_VERIFY(w->Floater->isVisible());

        // A click on the mapping cell (through the box) maps the column and ends carrying.
        QTest::mouseClick(w->MappingList->viewport(), Qt::LeftButton, {}, cell);
        QCOMPARE(w->m_mappings->MappedColumn(last), 1);
        QCOMPARE(w->MovedField, -1);
        QVERIFY(w->Floater->isHidden());
        QVERIFY(w->ImportButton->isEnabled());
        QVERIFY(w->Modified);

        // Leaving the field list to the left hides the box; coming back does not show it, a
        // click on a box does. Leaving it to the right, over the splitter, keeps it shown and
        // following the pointer.
        MoveTo(w->FieldList, box);
        QTest::mouseClick(w->FieldList->viewport(), Qt::LeftButton, {}, box);
        QVERIFY(w->Floater->isVisible());
        const QPoint left(8, 150);
        QTest::mouseMove(w->m_content, left);
        QTRY_VERIFY(w->Floater->isHidden());
        QCOMPARE(w->MovedField, 1);
        MoveTo(w->FieldList, box);
        QVERIFY(w->Floater->isHidden());
        QTest::mouseClick(w->FieldList->viewport(), Qt::LeftButton, {}, box);
        QVERIFY(w->Floater->isVisible());
        const QPoint splitter(184, 150);
        MoveTo(w->m_content, splitter);
        QVERIFY(w->Floater->geometry().contains(splitter));
        QVERIFY(w->Floater->isVisible());
        QCOMPARE(w->MovedField, 1);
        // It follows over the mapping list's scroll bar too.
        QScrollBar* scroller = w->MappingList->verticalScrollBar();
        const QPoint onScroller = scroller->rect().center();
        QTest::mouseMove(scroller, onScroller);
        QTRY_VERIFY(w->Floater->geometry().contains(
            w->m_content->mapFromGlobal(scroller->mapToGlobal(onScroller))));
        QVERIFY(w->Floater->isVisible());

        // Escape while carrying puts the column down.
        MoveTo(w->FieldList, box);
        QTest::mouseClick(w->FieldList->viewport(), Qt::LeftButton, {}, box);
        QCOMPARE(w->MovedField, 1);
        QTest::keyClick(w->FieldList, Qt::Key_Escape);
        QCOMPARE(w->MovedField, -1);
        QVERIFY(w->Floater->isHidden());
        w->close();
    }
};

ZUBO_APP_TEST_MAIN(CtImportWindowXvfbTest)
#include "CtImportWindowXvfbTest.moc"
