// The small window helpers: edge locks, the dialog hooks and sheets.
#include "gui/AppTestSupport.h"

#include "ui/EdgeLocks.h"
#include "ui/Sheets.h"

#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>

// Lets DialogButton be held in a QVariant, as QTest data columns require; the rows in this file
// store it cast to int instead.
Q_DECLARE_METATYPE(DialogButton)

class UiLayerTest : public QObject
{
    Q_OBJECT

private slots:
    void edgeLocks_data()
    {
        // Each row pairs a lock mask with the place expected after the container grows by 100 wide
        // and 40 high. For example, with "right" only the x moves, 100 + 100 = 200; with "left
        // right" the width grows, 100 + 100 = 200; with "top bottom" the height grows, 20 + 40 =
        // 60. Rows with no right or bottom lock keep the designed rect.
        QTest::addColumn<int>("locks");
        QTest::addColumn<QRect>("expected");
        // A control at 100,50 100x20 in a 400x300 container that grows to 500x340.
        QTest::newRow("none") << int(LockNone) << QRect(100, 50, 100, 20);
        QTest::newRow("left top") << int(LockLeft | LockTop) << QRect(100, 50, 100, 20);
        QTest::newRow("right") << int(LockRight) << QRect(200, 50, 100, 20);
        QTest::newRow("left right") << int(LockLeft | LockRight) << QRect(100, 50, 200, 20);
        QTest::newRow("bottom") << int(LockBottom) << QRect(100, 90, 100, 20);
        QTest::newRow("top bottom") << int(LockTop | LockBottom) << QRect(100, 50, 100, 60);
        QTest::newRow("right bottom") << int(LockRight | LockBottom) << QRect(200, 90, 100, 20);
        QTest::newRow("all") << int(LockLeft | LockTop | LockRight | LockBottom)
                             << QRect(100, 50, 200, 60);
    }

    void edgeLocks()
    {
        QFETCH(int, locks);
        QFETCH(QRect, expected);
        QWidget container;
        container.resize(400, 300);
        container.show();
        auto* control = new QWidget(&container);
        control->setGeometry(100, 50, 100, 20);
        EdgeLocks::Set(control, locks);
        // The mask read back must equal the one stored, bit for bit.
        QCOMPARE(EdgeLocks::Of(control), locks);
        container.resize(500, 340);
        QCOMPARE(control->geometry(), expected);
        // Back to the designed size: back to the designed place.
        container.resize(400, 300);
        QCOMPARE(control->geometry(), QRect(100, 50, 100, 20));
    }

    void edgeLocksKeepWhatOthersMoved()
    {
        QWidget container;
        // Attaching with the size the container is about to get makes 600x498 the size that later
        // changes are measured from.
        EdgeLocks::Attach(&container, QSize(600, 498));
        container.resize(600, 498);
        container.show();
        auto* list = new QWidget(&container);
        list->setGeometry(200, 40, 380, 400);
        EdgeLocks::Set(list, LockLeft | LockTop | LockRight | LockBottom);
        // A splitter moves the list's left edge by 30...
        list->setGeometry(230, 40, 350, 400);
        // ...and a resize adds only the change of the window's size.
        container.resize(700, 498);
        // The moved left edge 230 stays, and only the 100 pixel growth of the window is added to
        // the width: 350 + 100 = 450. The height is untouched because the window's height did not
        // change.
        QCOMPARE(list->geometry(), QRect(230, 40, 450, 400));
    }

    // A container smaller than its controls need squeezes a stretching control below nothing;
    // the control keeps that logical size and comes back to exactly its place.
    void edgeLocksBelowNothing()
    {
        QWidget container;
        container.resize(400, 300);
        container.show();
        auto* control = new QWidget(&container);
        control->setGeometry(100, 50, 100, 20);
        EdgeLocks::Set(control, LockLeft | LockTop | LockRight | LockBottom);
        // Shrinking from 400x300 to 150x40 changes the size by -250 and -260, so the logical size
        // becomes 100 - 250 = -150 by 20 - 260 = -240. The widget itself shows this as 0x0.
        container.resize(150, 40);
        QCOMPARE(control->geometry(), QRect(100, 50, 0, 0));
        QCOMPARE(EdgeLocks::Geometry(control), (LogicalRect{100, 50, -150, -240}));
        // At 200x60 the logical size is 100 - 200 = -100 by 20 - 240 = -220. It is still not
        // positive, so the widget stays 0x0.
        container.resize(200, 60);
        QCOMPARE(control->geometry(), QRect(100, 50, 0, 0));
        container.resize(400, 300);
        QCOMPARE(control->geometry(), QRect(100, 50, 100, 20));
        // A place set on the widget itself starts over from there.
        container.resize(150, 40);
        control->setGeometry(10, 10, 30, 30);
        // The explicit setGeometry replaces the negative logical rect instead of being added to
        // it.
        QCOMPARE(EdgeLocks::Geometry(control), (LogicalRect{10, 10, 30, 30}));
        container.resize(400, 300);
        // Growing from 150x40 back to 400x300 adds 250 and 260 to the new 30x30, giving 280x290.
        QCOMPARE(control->geometry(), QRect(10, 10, 280, 290));
    }

    // Logical places beyond what a widget holds are kept and shown cut back.
    void logicalGeometryBeyondTheWidget()
    {
        QWidget container;
        auto* control = new QWidget(&container);
        const LogicalRect far{2000000000, -2000000000, 2000000000, 100};
        // These values lie far outside what a QWidget can hold. The logical rect keeps them
        // exactly, while the widget is clamped to QWIDGETSIZE_MAX on each axis.
        EdgeLocks::SetGeometry(control, far);
        QCOMPARE(EdgeLocks::Geometry(control), far);
        QCOMPARE(control->geometry(),
                 QRect(QWIDGETSIZE_MAX, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX, 100));
        // The edge locks add to it without overflowing.
        EdgeLocks::Set(control, LockLeft | LockRight | LockBottom);
        EdgeLocks::Apply(&container, QSize(2000000000, 2000000000));
        // The width stops at INT_MAX, 2147483647, rather than wrapping to a negative number when
        // the growth is added to 2000000000.
        QCOMPARE(EdgeLocks::Geometry(control), (LogicalRect{2000000000, 0, 2147483647, 100}));
    }

    void edgeLocksCountFromTheDesignedSize()
    {
        // Controls placed for 600x498 while the container still had another size.
        QWidget container;
        container.resize(100, 30);
        // The designed size is attached while the container is still 100x30, so the 100x30 size
        // must not become the base.
        EdgeLocks::Attach(&container, QSize(600, 498));
        auto* button = new QWidget(&container);
        button->setGeometry(480, 458, 100, 20);
        EdgeLocks::Set(button, LockRight | LockBottom);
        container.resize(600, 498);
        container.show(); // a hidden widget gets its resize event when it is shown
        QCOMPARE(button->geometry(), QRect(480, 458, 100, 20));
        container.resize(650, 500);
        // Growing from 600x498 to 650x500 shifts the right- and bottom-locked button by 50 and 2,
        // giving 530,460.
        QCOMPARE(button->geometry(), QRect(530, 460, 100, 20));
    }

    void messageDialogHooks()
    {
        // Clearing first drops any answers and history left by earlier tests.
        DialogTestHooks::Clear();
        MessageDialogSpec spec;
        spec.message = QStringLiteral("Question?");
        spec.alternateVisible = true;
        // Answers are consumed in the order they are queued, one per dialog.
        DialogTestHooks::QueueAnswer(DialogButton::Alternate);
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);
        QCOMPARE(ShowMessageDialog(spec), DialogButton::Alternate);
        QCOMPARE(ShowMessageDialog(spec), DialogButton::Cancel);
        QCOMPARE(ShowMessageDialog(spec), DialogButton::Action); // nothing queued
        ShowMessageBox(QStringLiteral("Plain"));
        // History records every dialog shown: the two answered ones, the unanswered one and the
        // plain message box, four in all.
        QCOMPARE(DialogTestHooks::History().size(), size_t(4));
        QCOMPARE(DialogTestHooks::History()[0].spec.message, QStringLiteral("Question?"));
        QCOMPARE(DialogTestHooks::History()[3].kind, DialogTestHooks::Kind::MessageBox);
        QCOMPARE(DialogTestHooks::History()[3].spec.message, QStringLiteral("Plain"));
    }

    // A real dialog (hooks off): with a window it is a sheet of that window, without one it
    // blocks the whole application.
    void messageDialogModality()
    {
        // With the hooks off a real message box is shown. ShowMessageDialog blocks until the box
        // closes, so the timer below fires inside the box's own event loop, reads the box's
        // modality and closes it.
        DialogTestHooks::SetActive(false);
        QWidget window;
        window.show();
        // The first pass runs with a parent window and the second with none.
        for (QWidget* parent : {&window, static_cast<QWidget*>(nullptr)}) {
            Qt::WindowModality seen = Qt::NonModal;
            QTimer::singleShot(50, [&seen] {
                if (QWidget* box = QApplication::activeModalWidget()) {
                    seen = box->windowModality();
                    box->close();
                }
            });
            MessageDialogSpec spec;
            spec.message = QStringLiteral("Done.");
            ShowMessageDialog(spec, parent);
            QCOMPARE(seen, parent ? Qt::WindowModal : Qt::ApplicationModal);
        }
        // The hooks are switched back on so later tests get queued answers again.
        DialogTestHooks::SetActive(true);
    }

    void openMessageDialogAnswersLater_data()
    {
        QTest::addColumn<QString>("press"); // a caption, "Escape", or "parent goes"
        QTest::addColumn<bool>("withParent");
        QTest::addColumn<int>("expected"); // -1: no answer at all
        QTest::newRow("action") << "Go" << true << int(DialogButton::Action);
        QTest::newRow("cancel") << "Stop" << true << int(DialogButton::Cancel);
        QTest::newRow("alternate") << "Other" << false << int(DialogButton::Alternate);
        QTest::newRow("escape") << "Escape" << false << int(DialogButton::Cancel);
        QTest::newRow("parent goes first") << "parent goes" << true << -1;
    }

    // A real dialog (hooks off) that does not wait: the call returns with the dialog up, the
    // answer comes once it closes, and never when its window has gone first.
    void openMessageDialogAnswersLater()
    {
        QFETCH(QString, press);
        QFETCH(bool, withParent);
        QFETCH(int, expected);
        DialogTestHooks::SetActive(false);
        auto window = std::make_unique<QWidget>();
        window->show();
        MessageDialogSpec spec;
        spec.message = QStringLiteral("Choose.");
        spec.actionCaption = QStringLiteral("Go");
        spec.cancelCaption = QStringLiteral("Stop");
        spec.cancelVisible = true;
        spec.alternateCaption = QStringLiteral("Other");
        spec.alternateVisible = true;
        int answers = 0;
        int answer = -1;
        // OpenMessageDialog returns while the box is still up. The answer is recorded only when
        // the callback runs, which counts each call.
        OpenMessageDialog(spec, withParent ? window.get() : nullptr,
                          [&answers, &answer](DialogButton button) {
                              ++answers;
                              answer = int(button);
                          });
        // A QPointer becomes null when the box is deleted, which lets the wait below detect that
        // the box has gone.
        QPointer<QMessageBox> box;
        // The visible QMessageBox is found by scanning every widget, since the call returned no
        // handle to it.
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible()) {
                box = b;
            }
        }
        QVERIFY(box);
        QCOMPARE(answers, 0);
        QCOMPARE(box->windowModality(), withParent ? Qt::WindowModal : Qt::ApplicationModal);
        if (press == QLatin1String("parent goes")) {
            // Destroying the parent window takes the box with it. The row expects no callback at
            // all in this case.
            window.reset();
        } else if (press == QLatin1String("Escape")) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == press) {
                    button->click();
                }
            }
        }
        // QTRY_VERIFY keeps the event loop running until the box has been deleted, giving the
        // answer time to arrive.
        QTRY_VERIFY(box.isNull());
        // Exactly one answer is expected per closed box, and none when the parent window went
        // first.
        QCOMPARE(answers, expected == -1 ? 0 : 1);
        QCOMPARE(answer, expected);
        DialogTestHooks::SetActive(true);
    }

    void openMessageDialogHooksAnswerAtOnce()
    {
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Alternate);
        MessageDialogSpec spec;
        spec.message = QStringLiteral("Choose.");
        std::vector<DialogButton> answers;
        // With the hooks on, both callbacks have already run by the time their calls return, so
        // the checks below need no waiting.
        OpenMessageDialog(spec, nullptr, [&answers](DialogButton b) { answers.push_back(b); });
        bool closed = false;
        OpenMessageBox(QStringLiteral("Plain"), nullptr, [&closed] { closed = true; });
        QCOMPARE(answers, std::vector<DialogButton>({DialogButton::Alternate}));
        QVERIFY(closed);
        // Both the dialog and the plain box are recorded, the plain box second.
        QCOMPARE(DialogTestHooks::History().size(), size_t(2));
        QCOMPARE(DialogTestHooks::History()[1].kind, DialogTestHooks::Kind::MessageBox);
    }

    void fileDialogHooks()
    {
        DialogTestHooks::Clear();
        // Each queued path answers one file dialog. With the queue empty, the next dialog reports
        // a cancel as nullopt.
        DialogTestHooks::QueueFile(QStringLiteral("/tmp/a.map"));
        QCOMPARE(ChooseFileToOpen(QStringLiteral("Map file")),
                 std::optional<QString>("/tmp/a.map"));
        QCOMPARE(ChooseFileToOpen(QStringLiteral("Map file")), std::nullopt); // cancelled
        DialogTestHooks::QueueFile(QStringLiteral("/tmp/b.map"));
        QCOMPARE(ChooseFileToSave(QStringLiteral("Map file"), QStringLiteral("Untitled.map")),
                 std::optional<QString>("/tmp/b.map"));
        // The cancelled open is still recorded, which puts the save dialog at index 2.
        QCOMPARE(DialogTestHooks::History().size(), size_t(3));
        QCOMPARE(DialogTestHooks::History()[2].kind, DialogTestHooks::Kind::Save);
        QCOMPARE(DialogTestHooks::History()[2].suggestedName, QStringLiteral("Untitled.map"));
    }

    void saveDialogAddsTheExtension_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("saved");
        // ".map" is added only when the file name itself has no extension. A dot in a folder name
        // does not count, an extension in capitals or a different extension is kept, and a name
        // that starts with a dot is left as it is.
        QTest::newRow("no extension") << "/d/noext"
                                      << "/d/noext.map";
        QTest::newRow("point only in the folder") << "/d/v1.2/noext"
                                                  << "/d/v1.2/noext.map";
        QTest::newRow("the extension") << "/d/a.map"
                                       << "/d/a.map";
        QTest::newRow("the extension in capitals") << "/d/a.MAP"
                                                   << "/d/a.MAP";
        QTest::newRow("another extension") << "/d/notes.txt"
                                           << "/d/notes.txt";
        QTest::newRow("hidden file") << "/d/.mapping"
                                     << "/d/.mapping";
    }

    void saveDialogAddsTheExtension()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, saved);
        DialogTestHooks::Clear();
        DialogTestHooks::QueueFile(chosen);
        QCOMPARE(ChooseFileToSave(QStringLiteral("Map file"), QStringLiteral("Untitled.map")),
                 std::optional<QString>(saved));
        // A filter of no registered type adds nothing.
        DialogTestHooks::QueueFile(chosen);
        // With a filter name that matches no registered type, the chosen path comes back
        // unchanged.
        QCOMPARE(ChooseFileToSave(QStringLiteral("No such type"), QString()),
                 std::optional<QString>(chosen));
    }

    // The real dialog (hooks off): a name typed without extension is saved with it.
    void saveDialogAddsTheExtensionOnScreen()
    {
        // The temporary folder gives the dialog an empty place to save into and is removed when
        // the test ends.
        QTemporaryDir folder;
        DialogTestHooks::SetActive(false);
        bool typed = false;
        // The timer fires inside the file dialog's modal loop. It types into the child named
        // "fileNameEdit"; if no such child exists, typed stays false and the check further down
        // fails.
        QTimer::singleShot(50, [&typed] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            auto* name =
                dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
            if (name) {
                name->selectAll();
                QTest::keyClicks(name, QStringLiteral("noext"));
                typed = true;
            }
            if (dialog) {
                static_cast<QDialog*>(dialog)->accept();
            }
        });
        const std::optional<QString> file =
            ChooseFileToSave(QStringLiteral("Map file"),
                             QDir(folder.path()).filePath(QStringLiteral("Untitled.map")));
        // The hooks are switched back on before any check, so a failing comparison does not leave
        // them off for later tests.
        DialogTestHooks::SetActive(true);
        QVERIFY(typed);
        QCOMPARE(file, std::optional<QString>(QDir(folder.path()).filePath("noext.map")));
    }

    void sheetRunsUntilClosed()
    {
        QWidget window;
        window.show();
        // The sheet starts without a parent, so the checks below show that Run gave it the window
        // as its parent.
        auto* sheet = new QDialog;
        // Using the sheet as the timer's context means the call is dropped if the sheet is deleted
        // first. Run blocks, so done is called from inside its loop.
        QTimer::singleShot(50, sheet, [sheet] { sheet->done(QDialog::Accepted); });
        QCOMPARE(Sheets::Run(sheet, &window), int(QDialog::Accepted));
        QCOMPARE(sheet->parentWidget(), &window);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        // After done the sheet is hidden but still exists, so its parent and modality can still be
        // read.
        QVERIFY(!sheet->isVisible());
    }

    void sheetOpenReturnsAtOnce()
    {
        QWidget window;
        window.show();
        auto* sheet = new QDialog;
        std::vector<int> results;
        // Open returns at once; the callback receives the dialog's result only when the sheet is
        // finished.
        Sheets::Open(sheet, &window, [&results](int result) { results.push_back(result); });
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->parentWidget(), &window);
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        QVERIFY(results.empty());
        sheet->done(QDialog::Rejected);
        QCOMPARE(results, std::vector<int>({int(QDialog::Rejected)}));
        // Opening the sheet again outside Sheets::Open attaches no new callback, so the single
        // result stays the only one.
        sheet->open();
        sheet->done(QDialog::Accepted); // a sheet answers the one wait it was opened for
        QCOMPARE(results.size(), size_t(1));
    }
};

ZUBO_APP_TEST_MAIN(UiLayerTest)
#include "UiLayerTest.moc"
