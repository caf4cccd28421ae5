// The editor's sheets: the progress sheet, the custom-label sheet and the range sheet.
#include "editor/CtCustomLabelWindow.h"
#include "editor/CtProgressWindow.h"
#include "editor/CtRangeSelectionWindow.h"
#include "gui/TestFonts.h"
#include "ui/Sheets.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdint>
#include <limits>

namespace {

// Looks up a descendant widget by object name and stops the whole run with qFatal if it is
// missing, so callers can dereference the result without a null check.
template <typename T> T* Child(QWidget& parent, const char* name)
{
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    if (!child) {
        qFatal("no control %s", name);
    }
    return child;
}

// Tries a label first, then a line edit, and finally a push button through Child, so a name that
// matches none of the three aborts the run rather than returning an empty string.
QString Text(QWidget& parent, const char* name)
{
    if (auto* label = parent.findChild<QLabel*>(QString::fromLatin1(name))) {
        return label->text();
    }
    if (auto* field = parent.findChild<QLineEdit*>(QString::fromLatin1(name))) {
        return field->text();
    }
    return Child<QPushButton>(parent, name)->text();
}

// A line edit's text replaced as the user would: select all, then type.
void Type(QLineEdit* field, const QString& text)
{
    field->setFocus();
    field->selectAll();
    // keyClicks with an empty string would send no keys and leave the selected text in place, so
    // an empty replacement needs an explicit Delete to clear the selection.
    if (text.isEmpty()) {
        QTest::keyClick(field, Qt::Key_Delete);
    } else {
        QTest::keyClicks(field, text);
    }
}

} // namespace

// Each private slot is a Qt Test case, and a slot with the _data suffix supplies the rows that its
// namesake reads with QFETCH, running once per row.
class EditorSheetsTest : public QObject
{
    Q_OBJECT

private slots:
    // ---- progress sheet

    void progressSheetOpensEmptyAndIndeterminate()
    {
        CtProgressWindow sheet;
        QCOMPARE(sheet.size(), QSize(400, 115));
        QCOMPARE(Text(sheet, "Message"), QString());
        QCOMPARE(Text(sheet, "Status"), QString());
        // A maximum of 0, with the minimum also 0, puts QProgressBar into its busy, indeterminate
        // mode.
        QCOMPARE(Child<QProgressBar>(sheet, "Progress")->maximum(), 0);
        QCOMPARE(Child<QProgressBar>(sheet, "Progress")->value(), 0);
        auto* cancel = Child<QPushButton>(sheet, "CancelButton");
        QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
        QVERIFY(cancel->isEnabled());
        QVERIFY(!cancel->isDefault());
        QCOMPARE(cancel->geometry(), QRect(290, 46, 90, 20));
        QVERIFY(!sheet.Canceled());
    }

    void progressSheetSettersForwardToTheControls()
    {
        CtProgressWindow sheet;
        // Message takes a std::string and Status a QString, and the quote characters must come
        // through both unchanged.
        sheet.Message(std::string("Loading \"people.csv\"."));
        sheet.Status(QStringLiteral("Counting records..."));
        QCOMPARE(Text(sheet, "Message"), QStringLiteral("Loading \"people.csv\"."));
        QCOMPARE(Text(sheet, "Status"), QStringLiteral("Counting records..."));
        auto* bar = Child<QProgressBar>(sheet, "Progress");
        sheet.Maximum(10);
        sheet.Progress(4);
        QCOMPARE(bar->maximum(), 10);
        QCOMPARE(bar->value(), 4);
        // Back to indeterminate after a determinate phase, whatever the value.
        sheet.Maximum(0);
        QCOMPARE(bar->maximum(), 0);
        QCOMPARE(bar->minimum(), 0);
        // Texts are shown as they are, not as markup.
        sheet.Status("<b>x</b>");
        // With PlainText the tags show literally instead of making the text bold.
        QCOMPARE(Child<QLabel>(sheet, "Status")->textFormat(), Qt::PlainText);
    }

    void progressSheetCancelRaisesTheFlagOnce_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Escape key") << true;
    }

    void progressSheetCancelRaisesTheFlagOnce()
    {
        QFETCH(bool, escape);
        QWidget window;
        window.resize(600, 400);
        window.show();
        // The sheet is parented to a shown window so that ShowAsSheet can make it window-modal,
        // and the flag handle is taken before cancelling to check it from the outside.
        auto* sheet = new CtProgressWindow(&window);
        auto flag = sheet->CancelFlag();
        sheet->ShowAsSheet(&window);
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        auto* cancel = Child<QPushButton>(*sheet, "CancelButton");
        if (escape) {
            QTest::keyClick(sheet, Qt::Key_Escape);
        } else {
            cancel->click();
        }
        QVERIFY(sheet->Canceled());
        QVERIFY(flag->load());
        // Disabling the button after the first cancel is what makes the flag rise only once; later
        // Escape and Return presses below must neither clear it nor close the sheet.
        QVERIFY(!cancel->isEnabled());
        QVERIFY(sheet->isVisible()); // the sheet never closes itself
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTest::keyClick(sheet, Qt::Key_Return);
        QVERIFY(sheet->Canceled());
        QVERIFY(sheet->isVisible());
        sheet->Close();
        QVERIFY(!sheet->isVisible());
        QVERIFY(sheet->Canceled());
        delete sheet;
        // The flag is read after delete, so the handle returned by CancelFlag must keep the flag
        // alive independently of the sheet.
        QVERIFY(flag->load()); // a worker's copy of the flag outlives the sheet
    }

    void progressSheetIgnoresCloseRequests()
    {
        CtProgressWindow sheet;
        sheet.show();
        // QWidget::close returns false when the close event is ignored, so this checks that an
        // ordinary close request is refused without counting as a cancel; only Close hides the
        // sheet.
        QVERIFY(!sheet.close());
        QVERIFY(sheet.isVisible());
        QVERIFY(!sheet.Canceled());
        sheet.Close();
        QVERIFY(!sheet.isVisible());
    }

    // ---- custom-label sheet

    void customLabelSheetLayout()
    {
        CtCustomLabelWindow sheet;
        QCOMPARE(sheet.size(), QSize(285, 120));
        QCOMPARE(Text(sheet, "LabelLabel"), QStringLiteral("Custom label:"));
        QCOMPARE(Text(sheet, "LabelField"), QString());
        QCOMPARE(Text(sheet, "CancelButton"), QStringLiteral("Cancel"));
        QCOMPARE(Text(sheet, "OKButton"), QStringLiteral("OK"));
        QVERIFY(Child<QPushButton>(sheet, "OKButton")->isDefault());
        QVERIFY(!Child<QPushButton>(sheet, "OKButton")->isEnabled());
        const std::pair<const char*, QRect> places[] = {
            {"LabelLabel", {20, 14, 245, 20}},
            {"LabelField", {20, 46, 245, 22}},
            {"CancelButton", {73, 80, 90, 20}},
            {"OKButton", {175, 80, 90, 20}},
        };
        for (const auto& [name, place] : places) {
            QCOMPARE(Child<QWidget>(sheet, name)->geometry(), place);
        }
        // Tab order: OK, Cancel, the field, and round again.
        const auto next = [](QWidget* from) {
            QWidget* at = from->nextInFocusChain();
            while (!(at->focusPolicy() & Qt::TabFocus)) {
                at = at->nextInFocusChain();
            }
            return at;
        };
        QWidget* ok = Child<QPushButton>(sheet, "OKButton");
        QCOMPARE(next(ok), Child<QPushButton>(sheet, "CancelButton"));
        QCOMPARE(next(next(ok)), Child<QLineEdit>(sheet, "LabelField"));
        // Three steps returning to OK means the cycle has exactly these three stops.
        QCOMPARE(next(next(next(ok))), ok);
        QVERIFY(!sheet.Canceled());
        QCOMPARE(sheet.Label(), QString());
    }

    void customLabelOKFollowsTheText()
    {
        CtCustomLabelWindow sheet;
        // The sheet is shown so that the synthesized key events reach the field.
        sheet.show();
        auto* field = Child<QLineEdit>(sheet, "LabelField");
        auto* ok = Child<QPushButton>(sheet, "OKButton");
        QTest::keyClicks(field, QStringLiteral("x"));
        QVERIFY(ok->isEnabled());
        QTest::keyClick(field, Qt::Key_Backspace);
        QVERIFY(!ok->isEnabled());
        QTest::keyClicks(field, QStringLiteral("  "));
        QVERIFY(ok->isEnabled()); // blanks alone are a label
        // Return with an empty field does not close the sheet.
        field->clear();
        // OK is disabled here, so Return cannot trigger the default button, and result stays at
        // its initial value, which equals QDialog::Rejected.
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY(sheet.isVisible());
        QCOMPARE(sheet.result(), int(QDialog::Rejected));
    }

    void customLabelResults_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("close"); // 0 OK, 1 Return, 2 Cancel, 3 Escape, 4 window close
        QTest::addColumn<bool>("canceled");
        QTest::addColumn<QString>("label");
        // The surrounding blanks survive into Label, so the text is not trimmed.
        QTest::newRow("OK") << " My Label " << 0 << false << " My Label ";
        QTest::newRow("Return") << "Ferienhaus" << 1 << false << "Ferienhaus";
        // Every cancelling route yields an empty Label even though text was typed.
        QTest::newRow("Cancel") << "typed" << 2 << true << "";
        QTest::newRow("Escape") << "typed" << 3 << true << "";
        QTest::newRow("closed") << "typed" << 4 << true << "";
    }

    void customLabelResults()
    {
        QFETCH(QString, typed);
        QFETCH(int, close);
        QFETCH(bool, canceled);
        QFETCH(QString, label);
        QWidget window;
        window.resize(500, 300);
        window.show();
        CtCustomLabelWindow sheet;
        // The test expects Sheets::Run to return only after the sheet has closed, so the typing
        // and the closing action are queued on a zero timer to run inside it; with the sheet as
        // context, the timer is dropped if the sheet is destroyed first.
        QTimer::singleShot(0, &sheet, [&] {
            auto* field = Child<QLineEdit>(sheet, "LabelField");
            QTest::keyClicks(field, typed);
            switch (close) {
            case 0:
                Child<QPushButton>(sheet, "OKButton")->click();
                break;
            case 1:
                QTest::keyClick(field, Qt::Key_Return);
                break;
            case 2:
                Child<QPushButton>(sheet, "CancelButton")->click();
                break;
            case 3:
                QTest::keyClick(field, Qt::Key_Escape);
                break;
            default:
                // Code 4 uses QWidget::close, as a window-manager close would, and must count as a
                // cancel.
                sheet.close();
                break;
            }
        });
        Sheets::Run(&sheet, &window);
        QVERIFY(!sheet.isVisible());
        QCOMPARE(sheet.Canceled(), canceled);
        QCOMPARE(sheet.Label(), label);
    }

    // ---- range sheet

    void rangeSheetLayoutAndOpening()
    {
        // The range is given zero-based and the fields show it one-based: 0 appears as "1" and
        // 9998 as "9999".
        CtRangeSelectionWindow sheet(0, 9998);
        QCOMPARE(sheet.size(), QSize(258, 154));
        QCOMPARE(Text(sheet, "RangePrompt"), QStringLiteral("Import selection range:"));
        QCOMPARE(Text(sheet, "RangeStartLabel"), QStringLiteral("From:"));
        QCOMPARE(Text(sheet, "RangeEndLabel"), QStringLiteral("To:"));
        QCOMPARE(Text(sheet, "CancelButton"), QStringLiteral("Cancel"));
        QCOMPARE(Text(sheet, "OKButton"), QStringLiteral("OK"));
        auto* from = Child<QLineEdit>(sheet, "RangeStartField");
        QCOMPARE(from->text(), QStringLiteral("1"));
        QCOMPARE(Text(sheet, "RangeEndField"), QStringLiteral("9999"));
        // The start field opens with its text selected, so typing replaces it at once.
        QCOMPARE(from->selectedText(), QStringLiteral("1"));
        QVERIFY(Child<QPushButton>(sheet, "OKButton")->isEnabled());
        QVERIFY(Child<QPushButton>(sheet, "OKButton")->isDefault());
        QVERIFY(!sheet.Canceled());
        QCOMPARE(sheet.RangeStart(), 0);
        QCOMPARE(sheet.RangeEnd(), 9998);
    }

    void rangeSheetShowsExtremeRangesAsTheyAre()
    {
        // The start of 2147483646 is shown as 2147483647, and the end of 2147483647 as 2147483648,
        // a value outside int32_t, so the display must add one without int32_t overflow.
        CtRangeSelectionWindow sheet(std::numeric_limits<int32_t>::max() - 1,
                                     std::numeric_limits<int32_t>::max());
        QCOMPARE(Text(sheet, "RangeStartField"), QStringLiteral("2147483647"));
        QCOMPARE(Text(sheet, "RangeEndField"), QStringLiteral("2147483648"));
        // Accepting without editing hands back the given values unchanged rather than parsing the
        // shown text back.
        Child<QPushButton>(sheet, "OKButton")->click();
        QVERIFY(!sheet.Canceled());
        QCOMPARE(sheet.RangeStart(), std::numeric_limits<int32_t>::max() - 1);
        QCOMPARE(sheet.RangeEnd(), std::numeric_limits<int32_t>::max());

        CtRangeSelectionWindow unset(0, -1); // an end never made explicit shows 0
        QCOMPARE(Text(unset, "RangeEndField"), QStringLiteral("0"));
        // A shown end of 0 is invalid, as in the "to zero" row, so OK starts disabled.
        QVERIFY(!Child<QPushButton>(unset, "OKButton")->isEnabled());
    }

    void rangeSheetValidation_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        // The typed values are one-based and start and end are zero-based, so each expected value
        // is the typed value minus one: "007" and "010" give 6 and 9.
        QTest::newRow("plain") << "2"
                               << "5" << true << 1 << 4;
        QTest::newRow("equal") << "3"
                               << "3" << true << 2 << 2;
        QTest::newRow("leading zeros") << "007"
                                       << "010" << true << 6 << 9;
        // Nine digits is the most a field takes; 999999999 gives an end of 999999998.
        QTest::newRow("nine digits") << "1"
                                     << "999999999" << true << 0 << 999999998;
        // The disabled rows carry 0 and 0, but those columns are not read; the test checks instead
        // that the constructor's range 0 to 9 is kept.
        QTest::newRow("from above to") << "6"
                                       << "5" << false << 0 << 0;
        QTest::newRow("from zero") << "0"
                                   << "5" << false << 0 << 0;
        QTest::newRow("to zero") << "1"
                                 << "000" << false << 0 << 0;
        QTest::newRow("from empty") << ""
                                    << "5" << false << 0 << 0;
        QTest::newRow("to empty") << "1"
                                  << "" << false << 0 << 0;
    }

    void rangeSheetValidation()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, enabled);
        QFETCH(int, start);
        QFETCH(int, end);
        CtRangeSelectionWindow sheet(0, 9);
        sheet.show();
        Type(Child<QLineEdit>(sheet, "RangeStartField"), from);
        Type(Child<QLineEdit>(sheet, "RangeEndField"), to);
        auto* ok = Child<QPushButton>(sheet, "OKButton");
        QCOMPARE(ok->isEnabled(), enabled);
        // Return in the end field triggers the default OK button only when it is enabled, so the
        // sheet hides exactly in the enabled rows.
        QTest::keyClick(Child<QLineEdit>(sheet, "RangeEndField"), Qt::Key_Return);
        QCOMPARE(sheet.isVisible(), !enabled);
        QVERIFY(!sheet.Canceled());
        if (enabled) {
            QCOMPARE(sheet.RangeStart(), start);
            QCOMPARE(sheet.RangeEnd(), end);
        } else {
            QCOMPARE(sheet.RangeStart(), 0);
            QCOMPARE(sheet.RangeEnd(), 9);
        }
    }

    void rangeFieldsTakeNineDigitsAtMost()
    {
        CtRangeSelectionWindow sheet(0, 9);
        sheet.show();
        auto* from = Child<QLineEdit>(sheet, "RangeStartField");
        // The field keeps only digits and at most nine of them: the digits here run 1234567890 12,
        // and the first nine give "123456789".
        Type(from, QStringLiteral("12a-3 4.5+6789012"));
        QCOMPARE(from->text(), QStringLiteral("123456789"));
    }

    void rangeSheetCancelKeepsTheGivenRange_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Cancel button") << false;
        QTest::newRow("Escape key") << true;
    }

    void rangeSheetCancelKeepsTheGivenRange()
    {
        QFETCH(bool, escape);
        QWidget window;
        window.resize(500, 300);
        window.show();
        // The range 4 to 19 is shown as 5 to 20; typing "2" into the start field and then
        // cancelling must leave RangeStart at 4.
        CtRangeSelectionWindow sheet(4, 19);
        QTimer::singleShot(0, &sheet, [&] {
            auto* from = Child<QLineEdit>(sheet, "RangeStartField");
            Type(from, QStringLiteral("2"));
            if (escape) {
                QTest::keyClick(from, Qt::Key_Escape);
            } else {
                Child<QPushButton>(sheet, "CancelButton")->click();
            }
        });
        Sheets::Run(&sheet, &window);
        QVERIFY(!sheet.isVisible());
        QVERIFY(sheet.Canceled());
        QCOMPARE(sheet.RangeStart(), 4);
        QCOMPARE(sheet.RangeEnd(), 19);
    }
};

ZUBO_QT_TEST_MAIN(EditorSheetsTest)
#include "EditorSheetsTest.moc"
