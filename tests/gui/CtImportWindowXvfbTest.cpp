// The mapping editor with a real pointer and real keys: carrying an import column from its box
// to a field row, the floating box following the pointer and hiding as it leaves the lists;
// Alt and a letter opening a menu and never typing into a field; Tab and Shift+Tab moving the
// focus through the window's and its sheets' controls; the arrow keys, Home and End in the
// lists, from the keypad too, keeping the selected row in view; the range sheet's numbers, the
// range pop-up's items and a message's folder shown whole, the folder selectable; Ctrl+L with an
// xdg-open that fails; Cancel of an import, or its failure, saying that the import is taken back
// while the book goes on answering.
#include "gui/AppTestSupport.h"
#include "gui/RealKeyboard.h"

#include "editor/CtCustomLabelWindow.h"
#include "editor/CtFieldBoxes.h"
#include "editor/CtImportThread.h"
#include "editor/CtListBox.h"
#include "editor/CtMappingList.h"
#include "editor/CtProgressWindow.h"
#include "editor/CtRangeSelectionWindow.h"
#include "editor/CtWorkerThread.h"
#include "engine/CtAddressBookField.h"
#include "engine/CtImportFile.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"
#include "ui/MenuCommands.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCursor>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSemaphore>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <atomic>
#include <functional>
#include <thread>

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

// The last key press that `widget` was given, and whether it came from the keypad.
class KeyPresses : public QObject
{
public:
    explicit KeyPresses(QWidget* widget) : m_widget(widget) { widget->installEventFilter(this); }
    ~KeyPresses() override
    {
        if (m_widget) {
            m_widget->removeEventFilter(this);
        }
    }
    KeyPresses(const KeyPresses&) = delete;
    KeyPresses& operator=(const KeyPresses&) = delete;

    int Last() const { return m_key; }
    bool FromKeypad() const { return m_keypad; }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            m_key = key->key();
            m_keypad = key->modifiers().testFlag(Qt::KeypadModifier);
        }
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    int m_key = 0;
    bool m_keypad = false;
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

    // A window with the small import file loaded, active again after the progress sheet.
    static CtImportWindow* OpenActiveWindowWithFile()
    {
        CtImportWindow* w = OpenActiveWindow();
        if (!w) {
            return nullptr;
        }
        DialogTestHooks::QueueFile(QStringLiteral(ZUBO_TEST_DATA "/import-small.csv"));
        if (!MenuCommands::DispatchTo(QStringLiteral("FileChooseImportFile"), w)) {
            return nullptr;
        }
        Settle(w);
        // The progress sheet has gone; without a window manager nobody activates the window.
        w->activateWindow();
        return w->ImportFile && QTest::qWaitForWindowActive(w) ? w : nullptr;
    }
    // A line in which a label shows its text: the paragraph it is in, its text and its width.
    struct ShownLine
    {
        int paragraph;
        QString text;
        qreal width;
    };
    // `text` without the marks that steer where a line ends (a word joiner, a zero-width space),
    // as copying gives it.
    static QString Unmarked(QString text)
    {
        text.remove(QChar(0x2060));
        text.remove(QChar(0x200B));
        text.replace(QChar(QChar::Nbsp), QLatin1Char(' ')); // a space within a name
        return text;
    }
    // The lines in which `label` (rich text, wrapped at words) shows its text at its width.
    static std::vector<ShownLine> LinesOf(QLabel* label)
    {
        QTextDocument document;
        document.setDefaultFont(label->font());
        document.setDocumentMargin(0);
        QTextOption option = document.defaultTextOption();
        option.setWrapMode(QTextOption::WordWrap);
        document.setDefaultTextOption(option);
        document.setHtml(label->text());
        document.setTextWidth(label->contentsRect().width());
        document.size(); // lays the text out
        std::vector<ShownLine> lines;
        int paragraph = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            const QTextLayout* layout = block.layout();
            for (int i = 0; i < layout->lineCount(); ++i) {
                const QTextLine line = layout->lineAt(i);
                lines.push_back({paragraph, block.text().mid(line.textStart(), line.textLength()),
                                 line.naturalTextWidth()});
            }
            ++paragraph;
        }
        return lines;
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
        CtImportWindow* w = OpenActiveWindowWithFile();
        QVERIFY(w);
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

    // Down in a list with no selected row selects its first row, Up its last; Home and End
    // select the first and the last row; the arrow keys map and unmap as before. The lists
    // draw no focus ring: the selected row is what shows where the keys go.
    void arrowKeysHomeAndEndInTheLists()
    {
        RealKeyboard keys;
        CtImportWindow* w = OpenActiveWindowWithFile();
        QVERIFY(w);
        QCOMPARE(w->FieldList->SelectedRow(), -1);
        QCOMPARE(w->MappingList->SelectedRow(), -1);
        const int fields = w->FieldList->model()->rowCount();
        const int rows = w->m_mappings->RowCount();
        QVERIFY(fields > 2 && rows > 2);

        // From the group name: Tab Tab Down Tab Down Right maps column 1 onto the first row.
        w->GroupField->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), w->GroupField);
        const QImage unfocused = w->FieldList->grab().toImage();
        keys.Type(RealKeyboard::Tab);
        keys.Type(RealKeyboard::Tab);
        QCOMPARE(FocusName(), QStringLiteral("FieldList"));
        QCOMPARE(w->FieldList->grab().toImage(), unfocused);
        keys.Type(RealKeyboard::Down);
        QCOMPARE(w->FieldList->SelectedRow(), 0);
        keys.Type(RealKeyboard::Tab);
        QCOMPARE(FocusName(), QStringLiteral("MappingList"));
        keys.Type(RealKeyboard::Down);
        QCOMPARE(w->MappingList->SelectedRow(), 0);
        keys.Type(RealKeyboard::Right);
        QCOMPARE(w->m_mappings->MappedColumn(0), 0);
        for (int row = 1; row < rows; ++row) {
            QCOMPARE(w->m_mappings->MappedColumn(row), -1);
        }

        // Down and Up go from the selected row and stop at the ends; End and Home.
        keys.Type(RealKeyboard::Down);
        QCOMPARE(w->MappingList->SelectedRow(), 1);
        keys.Type(RealKeyboard::Up);
        keys.Type(RealKeyboard::Up);
        QCOMPARE(w->MappingList->SelectedRow(), 0);
        keys.Type(RealKeyboard::End);
        QCOMPARE(w->MappingList->SelectedRow(), rows - 1);
        keys.Type(RealKeyboard::Down);
        QCOMPARE(w->MappingList->SelectedRow(), rows - 1);
        keys.Type(RealKeyboard::Home);
        QCOMPARE(w->MappingList->SelectedRow(), 0);

        // Up with no row selected selects the last one; Home and End in the column list.
        w->FieldList->clearSelection();
        w->FieldList->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), w->FieldList);
        keys.Type(RealKeyboard::Up);
        QCOMPARE(w->FieldList->SelectedRow(), fields - 1);
        keys.Type(RealKeyboard::Home);
        QCOMPARE(w->FieldList->SelectedRow(), 0);
        keys.Type(RealKeyboard::End);
        QCOMPARE(w->FieldList->SelectedRow(), fields - 1);

        // The left arrow unmaps the selected field row, from either list.
        keys.Type(RealKeyboard::Left);
        QCOMPARE(w->m_mappings->MappedColumn(0), -1);
        QCOMPARE(w->FieldList->SelectedRow(), fields - 1);
        QCOMPARE(w->MappingList->SelectedRow(), 0);
        w->close();
    }

    // The keypad's arrows, Home and End (Num Lock off) go where the other keys go, and each of
    // them leaves the row it selects in view, in a list longer than it shows.
    void listKeysSelectByTheRulesAndKeepTheRowInView()
    {
        RealKeyboard keys;
        CtImportWindow* w = OpenActiveWindowWithFile();
        QVERIFY(w);
        CtListBox* list = w->MappingList;
        const int rows = w->m_mappings->RowCount();
        const int last = rows - 1;
        QVERIFY2(list->rowHeight(0) * rows > list->viewport()->height(),
                 "the list shows every row at once");
        KeyPresses pressed(list);
        list->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), list);

        // Where the list is scrolled before the key: the row to come lies outside the view.
        enum Scroll { ToTop, ToBottom, SelectedAtTop, SelectedAtBottom };
        const struct
        {
            const char* what;
            unsigned long key;
            unsigned long keypadKey;
            Qt::Key qtKey;
            int from; // -1: no row selected
            Scroll scroll;
            int expected;
        } cases[] = {
            {"Down, none selected", RealKeyboard::Down, RealKeyboard::KeypadDown, Qt::Key_Down, -1,
             ToBottom, 0},
            {"Up, none selected", RealKeyboard::Up, RealKeyboard::KeypadUp, Qt::Key_Up, -1, ToTop,
             last},
            {"Home, none selected", RealKeyboard::Home, RealKeyboard::KeypadHome, Qt::Key_Home, -1,
             ToBottom, 0},
            {"End, none selected", RealKeyboard::End, RealKeyboard::KeypadEnd, Qt::Key_End, -1,
             ToTop, last},
            {"Down below the view", RealKeyboard::Down, RealKeyboard::KeypadDown, Qt::Key_Down,
             last - 2, SelectedAtBottom, last - 1},
            {"Up above the view", RealKeyboard::Up, RealKeyboard::KeypadUp, Qt::Key_Up, 2,
             SelectedAtTop, 1},
            {"End from the first row", RealKeyboard::End, RealKeyboard::KeypadEnd, Qt::Key_End, 0,
             SelectedAtTop, last},
            {"Home from the last row", RealKeyboard::Home, RealKeyboard::KeypadHome, Qt::Key_Home,
             last, SelectedAtBottom, 0},
            {"Down at the last row", RealKeyboard::Down, RealKeyboard::KeypadDown, Qt::Key_Down,
             last, SelectedAtBottom, last},
            {"Up at the first row", RealKeyboard::Up, RealKeyboard::KeypadUp, Qt::Key_Up, 0,
             SelectedAtTop, 0},
        };
        for (const bool keypad : {false, true}) {
            for (const auto& c : cases) {
                const QString what =
                    QStringLiteral("%1%2").arg(keypad ? "keypad " : "", QLatin1String(c.what));
                list->clearSelection();
                if (c.from != -1) {
                    list->selectRow(c.from);
                }
                const QModelIndex from = list->model()->index(std::max(c.from, 0), 0);
                switch (c.scroll) {
                case ToTop:
                    list->scrollToTop();
                    break;
                case ToBottom:
                    list->scrollToBottom();
                    break;
                case SelectedAtTop:
                    list->scrollTo(from, QAbstractItemView::PositionAtTop);
                    break;
                case SelectedAtBottom:
                    list->scrollTo(from, QAbstractItemView::PositionAtBottom);
                    break;
                }
                auto inView = [list](int row) {
                    return list->viewport()->rect().contains(
                        list->visualRect(list->model()->index(row, 0)));
                };
                QVERIFY2(c.expected == c.from || !inView(c.expected),
                         qPrintable(what + QStringLiteral(": the row is in view before the key")));
                keys.Type(keypad ? c.keypadKey : c.key);
                // The key came as the list's own key, from the keypad or not.
                QVERIFY2(pressed.Last() == c.qtKey && pressed.FromKeypad() == keypad,
                         qPrintable(what + QStringLiteral(": key %1, modifiers %2")
                                               .arg(pressed.Last())
                                               .arg(pressed.FromKeypad())));
                QVERIFY2(list->SelectedRow() == c.expected,
                         qPrintable(what + QStringLiteral(": row %1").arg(list->SelectedRow())));
                QVERIFY2(inView(c.expected),
                         qPrintable(what + QStringLiteral(": the row is out of view")));
            }
        }
        w->close();
    }

    // The range sheet's fields show the largest number they take whole, at their own font: with
    // the caret after the last digit and then before the first, the field has not scrolled its
    // text (the caret moved by the digits' whole width), and both places lie inside the field.
    void rangeFieldsShowNineDigitsWhole()
    {
        RealKeyboard keys;
        CtImportWindow* w = OpenActiveWindow();
        QVERIFY(w);
        w->RangePopup_Change(2);
        auto* range = ShownSheet<CtRangeSelectionWindow>(w);
        QVERIFY(range);
        for (const char* name : {"RangeStartField", "RangeEndField"}) {
            auto* field = range->findChild<QLineEdit*>(QString::fromLatin1(name));
            QVERIFY(field);
            field->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), field);
            field->selectAll();
            for (int i = 0; i < 10; ++i) {
                keys.Type('9');
            }
            QCOMPARE(field->text(), QStringLiteral("999999999")); // a tenth digit is refused
            // A line edit works out how far its text is scrolled when it paints; the caret is
            // where the input method is told it is.
            field->repaint();
            const QRect atEnd = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            keys.Type(RealKeyboard::Home);
            QCOMPARE(field->cursorPosition(), 0);
            field->repaint();
            const QRect atStart = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
            const int width = qRound(QFontMetricsF(field->font()).horizontalAdvance(field->text()));
            const int moved = atEnd.center().x() - atStart.center().x();
            QVERIFY2(moved == width,
                     qPrintable(QStringLiteral("%1: the caret moved %2 pixels over %3 pixels of "
                                               "digits")
                                    .arg(QLatin1String(name))
                                    .arg(moved)
                                    .arg(width)));
            QVERIFY(field->rect().contains(atStart.center()) &&
                    field->rect().contains(atEnd.center()));
            QVERIFY(range->rect().contains(field->geometry()));
        }
        range->reject();
        Settle(w);
        w->close();
    }

    // The range pop-up shows its items whole, closed and open, with the largest numbers that
    // the range sheet takes (typed there with the keys).
    void rangePopupShowsItsItemsWhole()
    {
        RealKeyboard keys;
        CtImportWindow* w = OpenActiveWindow();
        QVERIFY(w);
        QComboBox* popup = w->RangePopup;
        w->RangePopup_Change(2); // as choosing the range row does
        auto* range = ShownSheet<CtRangeSelectionWindow>(w);
        QVERIFY(range);
        for (const auto& [name, number] :
             {std::pair{"RangeStartField", "98765432"}, std::pair{"RangeEndField", "123456789"}}) {
            auto* field = range->findChild<QLineEdit*>(QLatin1String(name));
            QVERIFY(field);
            field->setFocus();
            QTRY_COMPARE(QApplication::focusWidget(), field);
            field->selectAll();
            for (const char* digit = number; *digit; ++digit) {
                keys.Type(*digit);
            }
        }
        keys.Type(RealKeyboard::Return);
        Settle(w);
        const QString item = QStringLiteral("Import records from 98765432 to 123456789");
        QCOMPARE(popup->currentText(), item);

        // Closed, the pop-up's label has room for the chosen item.
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        QStyleOptionComboBox option;
        option.initFrom(popup);
        option.currentText = popup->currentText();
        option.editable = false;
        const QRect label = popup->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                           QStyle::SC_ComboBoxEditField, popup);
        const int width = popup->fontMetrics().horizontalAdvance(item);
        QVERIFY2(
            width <= label.width() - 2,
            qPrintable(QStringLiteral("%1 pixels of text in %2").arg(width).arg(label.width())));
        QVERIFY(w->m_content->rect().contains(popup->geometry()));
        QVERIFY(!popup->geometry().intersects(w->ImportButton->geometry()));

        // Open, its list is as wide as its widest item.
        popup->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), popup);
        keys.Type(' ');
        QAbstractItemView* list = popup->view();
        QTRY_VERIFY(list->isVisible());
        QVERIFY2(list->viewport()->width() >= list->sizeHintForColumn(0),
                 qPrintable(QStringLiteral("items %1 pixels wide in %2")
                                .arg(list->sizeHintForColumn(0))
                                .arg(list->viewport()->width())));
        keys.Type(RealKeyboard::Escape);
        QTRY_VERIFY(!list->isVisible());
        QCOMPARE(popup->currentText(), item);
        w->close();
    }

    void aFolderInAMessageIsShownWhole_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::newRow("hyphens") << QStringList{"zubo-shared-contacts",
                                                "address-book-of-the-whole-family",
                                                "people-met-at-the-fair",
                                                "friends-from-school",
                                                "neighbours",
                                                "club"};
        QTest::newRow("spaces, digits, quotes")
            << QStringList{"Zubo contacts 2024", "2025-03-01 backup", "\"R&D\" <team> friends",
                           "Müller's (old) list", "+49 café"};
        QTest::newRow("a name wider than the box")
            << QStringList{"contacts", QString(120, QLatin1Char('w')), "club"};
    }

    // The message that no contacts program could be opened shows the contacts folder whole at
    // any length: in a paragraph of its own, wrapped where the box is too narrow for it, every
    // line inside the label; a line ends after a slash, within a name only where that name alone
    // is wider than the box. Selected and copied with the keys, it is the folder.
    void aFolderInAMessageIsShownWhole()
    {
        QFETCH(QStringList, names);
        struct Restore
        {
            QByteArray path = qgetenv("PATH");
            ~Restore()
            {
                qputenv("PATH", path);
                DialogTestHooks::SetActive(true);
                ab::AddressBook::SetSharedFolder({});
            }
        } restore;
        RealKeyboard keys;
        QTemporaryDir dir;
        QString folder = dir.path();
        for (const QString& name : names) {
            folder += QLatin1Char('/') + name;
        }
        while (folder.size() < 144) {
            folder += QStringLiteral("/more");
        }
        ab::AddressBook::SetSharedFolder(folder.toStdString());
        qputenv("PATH", dir.path().toLocal8Bit()); // no contacts program, no xdg-open
        DialogTestHooks::SetActive(false);

        CtImportWindow* w = OpenActiveWindow();
        QVERIFY(w);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileLaunchAddressBook"), w));
        QPointer<QMessageBox> box;
        QTRY_VERIFY((box = w->findChild<QMessageBox*>()) && box->isVisible());
        box->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(box));
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
        QVERIFY(label);
        QVERIFY(box->rect().contains(label->geometry()));
        const int width = label->contentsRect().width();
        const std::vector<ShownLine> lines = LinesOf(label);
        QVERIFY(!lines.empty());
        QStringList pathLines;
        qreal bottom = 0;
        for (const ShownLine& line : lines) {
            QVERIFY2(line.width <= width,
                     qPrintable(QStringLiteral("\"%1\" is %2 pixels wide in %3")
                                    .arg(line.text)
                                    .arg(line.width)
                                    .arg(width)));
            if (line.paragraph == lines.back().paragraph) {
                pathLines << Unmarked(line.text);
            }
            bottom += QFontMetricsF(label->font()).lineSpacing();
        }
        QCOMPARE(pathLines.join(QString()), folder);
        QVERIFY(label->contentsRect().height() >= bottom);
        qsizetype end = 0;
        for (qsizetype i = 0; i + 1 < pathLines.size(); ++i) {
            end += pathLines[i].size();
            if (pathLines[i].endsWith(QLatin1Char('/'))) {
                continue;
            }
            const qsizetype start = folder.lastIndexOf(QLatin1Char('/'), end - 1) + 1;
            const QString name = folder.mid(start, folder.indexOf(QLatin1Char('/'), end) - start);
            QVERIFY2(QFontMetricsF(label->font()).horizontalAdvance(name) > width,
                     qPrintable(QStringLiteral("a line ends within \"%1\": %2")
                                    .arg(name, pathLines.join(QLatin1Char('|')))));
        }

        // Ctrl+A and Ctrl+C in the explanation copy it, the folder on a line of its own; so
        // does the selection.
        QApplication::clipboard()->clear();
        label->setFocus(Qt::MouseFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), label);
        keys.Type({RealKeyboard::Control, 'a'});
        keys.Type({RealKeyboard::Control, 'c'});
        QTRY_VERIFY(QApplication::clipboard()->text().split(QLatin1Char('\n')).contains(folder));
        if (QApplication::clipboard()->supportsSelection()) {
            QTRY_VERIFY(QApplication::clipboard()
                            ->text(QClipboard::Selection)
                            .split(QLatin1Char('\n'))
                            .contains(folder));
        }
        box->buttons().constFirst()->click();
        QTRY_VERIFY(!box || !box->isVisible());
        w->close();
    }

    // Ctrl+L (Launch Address Book) with an xdg-open that runs but fails, as on a desktop without
    // a file manager: once it has ended, the message that no contacts program could be opened.
    void aFailedOpenerSaysSo()
    {
        struct Restore
        {
            QByteArray path = qgetenv("PATH");
            ~Restore()
            {
                qputenv("PATH", path);
                ab::AddressBook::SetSharedFolder({});
            }
        } restore;
        RealKeyboard keys;
        // A folder that lasts as long as the test program: the opener may still read its script.
        static QTemporaryDir bin;
        const QString opener = QDir(bin.path()).filePath(QStringLiteral("xdg-open"));
        WriteTestFile(opener, "#!/bin/sh\nexit 4\n");
        QVERIFY(QFile::setPermissions(opener, QFile::ReadOwner | QFile::ExeOwner));
        qputenv("PATH", bin.path().toLocal8Bit());
        QTemporaryDir contacts;
        ab::AddressBook::SetSharedFolder(contacts.path().toStdString());

        CtImportWindow* w = OpenActiveWindow();
        QVERIFY(w);
        DialogTestHooks::Clear();
        keys.Type({RealKeyboard::Control, 'l'});
        QTRY_COMPARE_WITH_TIMEOUT(DialogTestHooks::History().size(), size_t(1), kTestAnswerMs);
        const auto& shown = DialogTestHooks::History()[0].spec;
        QCOMPARE(shown.message, QStringLiteral("No contacts program could be opened."));
        QVERIFY(shown.explanation.contains(contacts.path()));
        w->close();
    }

    void cancelSaysTheImportIsTakenBack_data()
    {
        QTest::addColumn<bool>("failed");
        QTest::newRow("cancelled") << false;
        // The folder's lock is refused when the import's turn to save comes.
        QTest::newRow("failed") << true;
    }

    // A cancelled or failed import: while the added persons are taken back the sheet says so
    // and how far it is, Cancel is off (Escape does nothing), and the book answers its other
    // callers meanwhile.
    void cancelSaysTheImportIsTakenBack()
    {
        QFETCH(bool, failed);
        RealKeyboard keys;
        CtImportWindow* w = OpenActiveWindowWithFile();
        QVERIFY(w);
        QTemporaryDir contacts;
        ab::AddressBook::SetSharedFolder(contacts.path().toStdString());
        QSemaphore atStep, goOn, atRemoval, removeOn;
        std::atomic<int> removals{0};
        std::atomic<bool> answered{false};
        std::thread other;
        struct Cleanup
        {
            std::function<void()> run;
            ~Cleanup() { run(); }
        } cleanup{[&] {
            goOn.release();
            removeOn.release();
            if (other.joinable()) {
                other.join();
            }
            CtWorkerThread::SetGateForTesting({});
            ab::SetPauseHookForTesting({});
            sys::ClearFaultsForTesting();
            ab::AddressBook::SetSharedFolder({});
        }};
        // The import waits after the third record (to be cancelled there), and at the first
        // file it takes back.
        CtWorkerThread::SetGateForTesting([&](CtWorkerThread& thread, CtWorkerThread::Point point) {
            if (!failed && point == CtWorkerThread::Point::Step && thread.RecordIndex() == 3 &&
                qobject_cast<CtImportThread*>(&thread)) {
                atStep.release();
                goOn.tryAcquire(1, kTestAnswerMs);
            }
        });
        ab::SetPauseHookForTesting([&](ab::PausePoint point, std::string_view) {
            if (point == ab::PausePoint::TakeBackRemoves && removals++ == 0) {
                atRemoval.release();
                removeOn.tryAcquire(1, kTestAnswerMs);
            }
        });

        if (failed) {
            sys::InjectFaultForTesting(sys::FileOp::Lock, ENOLCK);
        }
        w->MapField(0, RowOf(w, "FirstName"));
        DialogTestHooks::Clear();
        w->ImportRecords();
        CtProgressWindow* sheet = w->findChild<CtProgressWindow*>();
        QVERIFY(sheet && sheet->isVisible());
        sheet->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(sheet));
        if (!failed) {
            QTRY_VERIFY(atStep.available() > 0);
            keys.Type(RealKeyboard::Escape);
            QVERIFY(sheet->Canceled());
            goOn.release();
        }

        // The first of the persons added is being taken back: three before the cancel, or all.
        const int added = failed ? int(w->ImportFile->RecordCount()) : 3;
        QTRY_VERIFY(atRemoval.available() > 0);
        auto* status = sheet->findChild<QLabel*>(QStringLiteral("Status"));
        QTRY_COMPARE(status->text(),
                     QStringLiteral("Undoing the import: removing record 1 of %1").arg(added));
        QVERIFY(!sheet->findChild<QPushButton*>(QStringLiteral("CancelButton"))->isEnabled());
        if (failed) {
            keys.Type(RealKeyboard::Escape);
            QVERIFY(!sheet->Canceled());
        }
        // Meanwhile another caller of the book is answered: the book's lock is free.
        other = std::thread([&] {
            ab::AddressBook::Shared()->HasUnsavedChanges();
            answered.store(true);
        });
        QTRY_VERIFY(answered.load());
        removeOn.release();
        Settle(w);
        QCOMPARE(removals.load(), added);
        // Nothing left but the folder's lock file, which the first try to lock it makes for good.
        QStringList left = QDir(contacts.path()).entryList(QDir::Files | QDir::Hidden);
        left.removeAll(QString::fromUtf8(sys::kFolderLockFile.data(),
                                         static_cast<qsizetype>(sys::kFolderLockFile.size())));
        QCOMPARE(left, QStringList());
        // A failure is told once the persons are taken back; a cancel says nothing.
        QCOMPARE(DialogTestHooks::History().size(), size_t(failed ? 1 : 0));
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
