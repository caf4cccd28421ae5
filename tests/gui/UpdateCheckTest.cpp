// The update check against a local HTTP server: every outcome, from the menu and at launch,
// with and without an ignored version, the three buttons of the newer-version dialog, and
// windows closed while the check waits.
#include "gui/AppTestSupport.h"

#include "app/CtAboutWindow.h"
#include "app/CtPreferencesWindow.h"
#include "ui/MenuBarDescription.h"
#include "ui/MenuCommands.h"

#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>

namespace {

enum class Shown { None, Unreachable, UpToDate, Newer };

struct Running
{
    int major, minor, bug, stage, prerelease;
};

Shown ShownDialog(QString* explanation = nullptr)
{
    const auto& history = DialogTestHooks::History();
    if (history.empty()) {
        return Shown::None;
    }
    const MessageDialogSpec& spec = history.back().spec;
    if (explanation) {
        *explanation = spec.explanation;
    }
    if (spec.message == QLatin1String("Update server unreachable.")) {
        return Shown::Unreachable;
    }
    if (spec.message == QLatin1String("No newer version available.")) {
        return Shown::UpToDate;
    }
    if (spec.message == QLatin1String("A newer version of Zubo is available.")) {
        return Shown::Newer;
    }
    return Shown::None;
}

} // namespace

Q_DECLARE_METATYPE(Shown)
Q_DECLARE_METATYPE(Running)
Q_DECLARE_METATYPE(DialogButton)
Q_DECLARE_METATYPE(TinyHttpServer::Mode)

class UpdateCheckTest : public QObject
{
    Q_OBJECT

private:
    static constexpr int kAnswered = 60000; // ms: a time-out that a reply never reaches
    static constexpr int kStalled = 400;    // ms: the time-out where the server stalls

    TinyHttpServer m_server;
    std::unique_ptr<TempXdgFolders> m_folders;
    std::unique_ptr<UpdateChecks> m_checks;

    void SetRunning(const Running& v)
    {
        TheApp()->SetVersionForTesting(KyVersion(v.major, v.minor, v.bug, v.stage, v.prerelease));
    }

    // Runs `start` (which starts a check) and waits until the check is over.
    static void Await(const std::function<void()>& start)
    {
        QSignalSpy ended(TheApp(), &App::UpdateCheckEnded);
        start();
        QVERIFY(ended.count() == 1 || ended.wait(5000));
        QCOMPARE(ended.count(), 1);
    }
    static void Check(bool userInitiated)
    {
        Await([userInitiated] { TheApp()->CheckForUpdate(userInitiated); });
    }

private slots:
    void initTestCase()
    {
        TheApp()->Activated = true; // no launch-time check when an editor window activates
    }

    void init()
    {
        m_folders = std::make_unique<TempXdgFolders>();
        TheApp()->Event_Open();
        SetRunning({1, 0, 0, 3, 0});
        TheApp()->SetWebServer(m_server.BaseUrl());
        // A server that answers is never cut short, however slow the machine; the tests of a
        // server that stops answering set a short time-out.
        TheApp()->SetUpdateTimeoutMs(kAnswered);
        DialogTestHooks::SetActive(true);
        DialogTestHooks::Clear();
        OpenedUrls().clear();
        m_checks = std::make_unique<UpdateChecks>();
    }

    // Every check of a test is over before the next test starts.
    void cleanup() { QTRY_COMPARE(m_checks->Ended(), m_checks->Started()); }

    void outcomes_data()
    {
        QTest::addColumn<TinyHttpServer::Mode>("mode");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("ignored");
        QTest::addColumn<bool>("fromMenu");
        QTest::addColumn<Shown>("expected");

        using M = TinyHttpServer::Mode;
        const struct
        {
            const char* name;
            M mode;
            const char* body;
            int status;
            const char* ignored;
            Shown menu;
            Shown launch;
        } cases[] = {
            {"newer", M::Reply, "1.1", 200, "", Shown::Newer, Shown::Newer},
            {"equal", M::Reply, "1.0", 200, "", Shown::UpToDate, Shown::None},
            {"equal written longer", M::Reply, "1.0.0", 200, "", Shown::UpToDate, Shown::None},
            {"older", M::Reply, "0.9.5", 200, "", Shown::UpToDate, Shown::None},
            {"ignored", M::Reply, "1.1", 200, "1.1", Shown::Newer, Shown::None},
            {"newer than ignored", M::Reply, "1.2", 200, "1.1", Shown::Newer, Shown::Newer},
            {"blanks and line ends", M::Reply, " \r\n1.1\r\n\t", 200, "1.1", Shown::Newer,
             Shown::None},
            {"not a version", M::Reply, "<html>oops</html>", 200, "", Shown::UpToDate, Shown::None},
            {"empty reply", M::Reply, "", 200, "", Shown::Unreachable, Shown::None},
            {"blank reply", M::Reply, " \n", 200, "", Shown::Unreachable, Shown::None},
            {"error page", M::Reply, "Not Found", 404, "", Shown::Unreachable, Shown::None},
            {"time-out", M::Silent, "", 200, "", Shown::Unreachable, Shown::None},
            {"time-out in the body", M::Partial, "1.1.0000000", 200, "", Shown::Unreachable,
             Shown::None},
        };
        for (const auto& c : cases) {
            for (bool fromMenu : {true, false}) {
                QTest::addRow("%s, %s", c.name, fromMenu ? "menu" : "launch")
                    << c.mode << QByteArray(c.body) << c.status << QString::fromLatin1(c.ignored)
                    << fromMenu << (fromMenu ? c.menu : c.launch);
            }
        }
    }

    void outcomes()
    {
        QFETCH(TinyHttpServer::Mode, mode);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, ignored);
        QFETCH(bool, fromMenu);
        QFETCH(Shown, expected);

        m_server.Set(mode, body, status);
        if (mode == TinyHttpServer::Mode::Silent || mode == TinyHttpServer::Mode::Partial) {
            TheApp()->SetUpdateTimeoutMs(kStalled);
        }
        TheApp()->Preferences()->Setting("IgnoredUpdateVersion", ignored.toStdString());
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);
        const int requests = m_server.Requests();
        Check(fromMenu);
        QCOMPARE(m_server.Requests(), requests + 1);
        QCOMPARE(m_server.LastPath(), QByteArray("/zubo/latest_version.txt"));
        QCOMPARE(ShownDialog(), expected);
        QVERIFY(DialogTestHooks::History().size() <= 1);
    }

    void replyEndedByClosingTheConnection()
    {
        m_server.Set(TinyHttpServer::Mode::ReplyUntilClose, "1.1\n");
        Check(false);
        QCOMPARE(ShownDialog(), Shown::Newer);
    }

    void unreachableServer()
    {
        TheApp()->SetWebServer(RefusingServer());
        Check(false);
        QCOMPARE(ShownDialog(), Shown::None);
        Check(true);
        QCOMPARE(ShownDialog(), Shown::Unreachable);
        const MessageDialogSpec& spec = DialogTestHooks::History().back().spec;
        QCOMPARE(spec.icon, DialogIcon::Caution);
        QCOMPARE(spec.explanation,
                 QStringLiteral("Please verify your network connection or try again later."));
        QCOMPARE(spec.actionCaption, QStringLiteral("OK"));
        QVERIFY(!spec.cancelVisible && !spec.alternateVisible);
    }

    void dialogTexts()
    {
        m_server.Set(TinyHttpServer::Mode::Reply, "1.0");
        QString explanation;
        Check(true);
        QCOMPARE(ShownDialog(&explanation), Shown::UpToDate);
        QCOMPARE(explanation, QStringLiteral("This version of Zubo is 1.0 and it is up to date."));
        const MessageDialogSpec upToDate = DialogTestHooks::History().back().spec;
        QCOMPARE(upToDate.icon, DialogIcon::Default);
        QCOMPARE(upToDate.actionCaption, QStringLiteral("OK"));
        QVERIFY(!upToDate.cancelVisible && !upToDate.alternateVisible);

        // The newer version is written in its text form, not as the server sent it.
        m_server.Set(TinyHttpServer::Mode::Reply, "2.0.0b07 ");
        Check(true);
        QCOMPARE(ShownDialog(&explanation), Shown::Newer);
        QCOMPARE(explanation, QStringLiteral("This version of Zubo is 1.0. The newer version is "
                                             "2.0b7 and is a recommended update for all users."));
        const MessageDialogSpec& spec = DialogTestHooks::History().back().spec;
        QCOMPARE(spec.icon, DialogIcon::Default);
        QCOMPARE(spec.actionCaption, QStringLiteral("Download..."));
        QCOMPARE(spec.cancelCaption, QStringLiteral("Update Later"));
        QCOMPARE(spec.alternateCaption, QStringLiteral("Ignore"));
        QVERIFY(spec.cancelVisible && spec.alternateVisible);
    }

    void buttonsOfTheNewerVersionDialog_data()
    {
        QTest::addColumn<DialogButton>("button");
        QTest::addColumn<QString>("ignoredAfter");
        QTest::addColumn<bool>("opensProductPage");
        QTest::newRow("download") << DialogButton::Action << "0.5" << true;
        QTest::newRow("update later") << DialogButton::Cancel << "" << false;
        QTest::newRow("ignore") << DialogButton::Alternate << "1.1" << false;
    }

    void buttonsOfTheNewerVersionDialog()
    {
        QFETCH(DialogButton, button);
        QFETCH(QString, ignoredAfter);
        QFETCH(bool, opensProductPage);
        m_server.Set(TinyHttpServer::Mode::Reply, "1.1\n");
        TheApp()->Preferences()->Setting("IgnoredUpdateVersion", "0.5");
        DialogTestHooks::QueueAnswer(button);
        Check(true);
        QCOMPARE(ShownDialog(), Shown::Newer);
        QCOMPARE(TheApp()->Preferences()->StringSetting("IgnoredUpdateVersion"),
                 ignoredAfter.toStdString());
        QCOMPARE(OpenedUrls().size(), size_t(opensProductPage ? 1 : 0));
        if (opensProductPage) {
            QCOMPARE(OpenedUrls()[0], QUrl(m_server.BaseUrl() + QStringLiteral("/zubo/")));
        }
    }

    void ignoringAVersionWithoutPrereleaseNumber()
    {
        // "1.1b" is a beta with prerelease number 0, written "1.1": Ignore stores that text,
        // which reads back as the final 1.1, so the next launch still shows the dialog.
        m_server.Set(TinyHttpServer::Mode::Reply, "1.1b");
        DialogTestHooks::QueueAnswer(DialogButton::Alternate);
        Check(true);
        QCOMPARE(TheApp()->Preferences()->StringSetting("IgnoredUpdateVersion"),
                 std::string("1.1"));
        DialogTestHooks::Clear();
        Check(false);
        QCOMPARE(ShownDialog(), Shown::Newer);
    }

    void runningVersionStages_data()
    {
        QTest::addColumn<Running>("running");
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<Shown>("expected");
        QTest::newRow("final with prerelease number, same numbers")
            << Running{1, 2, 3, 3, 5} << QByteArray("1.2.3") << Shown::UpToDate;
        QTest::newRow("beta, final offered")
            << Running{1, 2, 3, 2, 4} << QByteArray("1.2.3") << Shown::Newer;
        QTest::newRow("beta, later beta offered")
            << Running{1, 2, 0, 2, 4} << QByteArray("1.2b5") << Shown::Newer;
        QTest::newRow("alpha, earlier stage offered")
            << Running{1, 2, 0, 1, 9} << QByteArray("1.2d12") << Shown::UpToDate;
    }

    void runningVersionStages()
    {
        QFETCH(Running, running);
        QFETCH(QByteArray, server);
        QFETCH(Shown, expected);
        SetRunning(running);
        m_server.Set(TinyHttpServer::Mode::Reply, server);
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);
        Check(true);
        QCOMPARE(ShownDialog(), expected);
    }

    void timeOutIsNotTheDefaultInTests()
    {
        // The build's time-out is five seconds; the time-out a test sets is the one used.
        QElapsedTimer timer;
        TheApp()->SetUpdateTimeoutMs(kStalled);
        m_server.Set(TinyHttpServer::Mode::Silent);
        timer.start();
        Check(true);
        QVERIFY(timer.elapsed() < 3000);
        QVERIFY(timer.elapsed() >= 350);
    }

    void eventsAreProcessedWhileWaiting()
    {
        // The check returns before the reply: nothing waits for it in a nested event loop, and
        // the events go on (here a timer's, which lets the late server answer).
        m_server.Set(TinyHttpServer::Mode::Reply, "1.0");
        m_server.HoldReplies();
        const int requests = m_server.Requests();
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&] {
            if (++ticks >= 5 && m_server.Requests() > requests) {
                m_server.ReleaseReplies();
            }
        });
        timer.start(20);
        QSignalSpy ended(TheApp(), &App::UpdateCheckEnded);
        TheApp()->CheckForUpdate(true);
        QCOMPARE(ticks, 0);
        QCOMPARE(ended.count(), 0);
        QVERIFY(ended.wait(5000));
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QCOMPARE(ShownDialog(), Shown::UpToDate);
    }

    void closingTheWindowWhileTheCheckWaits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("duringDialog");
        for (const char* kind : {"editor", "About", "Preferences"}) {
            QTest::addRow("%s, reply awaited", kind) << QString::fromLatin1(kind) << false;
            QTest::addRow("%s, dialog up", kind) << QString::fromLatin1(kind) << true;
        }
    }

    void closingTheWindowWhileTheCheckWaits()
    {
        // Check for Update chosen in a window's own Help menu; the window is closed (and
        // deletes itself) while the late reply is awaited, or while the dialog is up. Nothing of
        // the window or of its menu may still be in use, and the check ends as usual.
        QFETCH(QString, kind);
        QFETCH(bool, duringDialog);
        QWidget* window = kind == QLatin1String("editor") ? new CtImportWindow()
                          : kind == QLatin1String("About")
                              ? static_cast<QWidget*>(TheCtAboutWindow())
                              : static_cast<QWidget*>(TheCtPreferencesWindow());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QPointer<QWidget> guard(window);
        m_server.Set(TinyHttpServer::Mode::Reply, "1.0");
        if (!duringDialog) {
            m_server.HoldReplies(); // until the window has gone
        }
        // Real dialogs when the window closes under one; the hooks answer otherwise.
        DialogTestHooks::SetActive(!duringDialog);
        const int requests = m_server.Requests();

        // The user's part while the check waits: close the window once the request is out
        // (or once the dialog is up), then press the dialog's button.
        QString shownMessage;
        QTimer user;
        connect(&user, &QTimer::timeout, this, [&] {
            QMessageBox* box = nullptr;
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible()) {
                    box = b;
                }
            }
            if (guard && m_server.Requests() > requests && duringDialog == (box != nullptr)) {
                guard->close();
            } else if (!guard && !duringDialog) {
                m_server.ReleaseReplies();
            } else if (box && !guard) {
                shownMessage = box->text();
                box->buttons().constFirst()->click();
            }
        });
        user.start(20);

        QAction* item = FindMenuAction(window, QStringLiteral("HelpCheckForUpdate"));
        QVERIFY(item);
        auto* help = qobject_cast<QMenu*>(item->parent());
        QVERIFY(help);
        help->popup(window->mapToGlobal(QPoint(10, 10)));
        QVERIFY(QTest::qWaitForWindowExposed(help));
        help->setActiveAction(item);
        // The menu's code runs until the key press has been handled; the window (and with it
        // the menu) must not go before that: Qt's code would go on in freed memory.
        bool inMenu = false;
        bool destroyedUnderMenu = false;
        connect(window, &QObject::destroyed, this,
                [&inMenu, &destroyedUnderMenu] { destroyedUnderMenu = inMenu; });
        Await([help, &inMenu] {
            inMenu = true;
            QTest::keyClick(help, Qt::Key_Return);
            inMenu = false;
        });
        user.stop();
        DialogTestHooks::SetActive(true);

        QTRY_VERIFY(guard.isNull());
        QVERIFY2(!destroyedUnderMenu, "the window was destroyed under its own menu's code");
        QCOMPARE(m_server.Requests(), requests + 1);
        if (duringDialog) {
            QCOMPARE(shownMessage, QStringLiteral("No newer version available."));
        } else {
            QCOMPARE(ShownDialog(), Shown::UpToDate);
        }
    }

    void menuItemReachesTheCheck()
    {
        // The item is named "HelpCheckForUpdate", the handler "HelpCheckforUpdate".
        m_server.Set(TinyHttpServer::Mode::Reply, "1.0");
        const int requests = m_server.Requests();
        Await([] {
            QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpCheckForUpdate"), nullptr));
        });
        QCOMPARE(m_server.Requests(), requests + 1);
        QCOMPARE(ShownDialog(), Shown::UpToDate);
    }
};

ZUBO_APP_TEST_MAIN(UpdateCheckTest)
#include "UpdateCheckTest.moc"
