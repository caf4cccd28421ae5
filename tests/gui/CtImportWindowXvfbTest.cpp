// The mapping editor with a real pointer: carrying an import column from its box to a field
// row, the floating box following the pointer and hiding as it leaves the lists.
#include "gui/AppTestSupport.h"

#include "editor/CtFieldBoxes.h"
#include "editor/CtListBox.h"
#include "editor/CtMappingList.h"
#include "engine/CtAddressBookField.h"
#include "engine/CtImportFile.h"
#include "ui/MenuCommands.h"

#include <QCursor>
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

private slots:
    void initTestCase() { TheApp()->Activated = true; }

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
