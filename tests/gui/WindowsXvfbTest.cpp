// Windows that need a real window system (activation and keyboard focus): one About and one
// Preferences window at a time, the About window opened from the Help menu with the keys,
// Command-W on the window in front, and the launch-time update check started by the first
// activation of an editor window.
#include "BuildConfig.h"

#include "gui/AppTestSupport.h"
#include "gui/RealKeyboard.h"

#include "app/CtAboutWindow.h"
#include "app/CtPreferencesWindow.h"
#include "strings/Strings.h"
#include "ui/MenuCommands.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTextBlock>
#include <QTextEdit>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList BoldLines(QTextEdit* edit)
{
    QStringList lines;
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        bool bold = !block.text().isEmpty();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().fontWeight() < QFont::Bold) {
                bold = false;
            }
        }
        if (bold) {
            lines << block.text();
        }
    }
    return lines;
}

} // namespace

class WindowsXvfbTest : public QObject
{
    Q_OBJECT

private:
    TinyHttpServer m_server;
    std::unique_ptr<UpdateChecks> m_checks;

    static void Activate(QWidget* window)
    {
        window->show();
        window->raise();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

private slots:
    void init()
    {
        CloseAllWindows();
        DialogTestHooks::Clear();
        TheApp()->Event_Open();
        TheApp()->SetWebServer(m_server.BaseUrl());
        // No launch-time check unless a test asks for one: an editor window's first activation
        // would start one that nothing waits for.
        TheApp()->Activated = true;
        m_server.Set(TinyHttpServer::Mode::Reply, "0.1");
        m_checks = std::make_unique<UpdateChecks>();
    }

    void cleanup()
    {
        CloseAllWindows();
        // Every check of this test is over: no late request reaches the next one.
        UpdateChecks::StartAskedFor();
        QTRY_COMPARE(m_checks->Ended(), m_checks->Started());
    }

    void oneAboutWindowInFront()
    {
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpAbout"), nullptr));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpAbout"), nullptr));
        const auto windows = OpenWindows<CtAboutWindow>();
        QCOMPARE(windows.size(), size_t(1));
        QVERIFY(QTest::qWaitForWindowActive(windows[0]));
        QCOMPARE(QApplication::activeWindow(), windows[0]);
        QCOMPARE(windows[0]->centralWidget()->size(), QSize(284, 326));
    }

    void aboutWindowContents()
    {
        TheApp()->SetVersionForTesting(KyVersion(2, 0, 0, 3, 0));
        CtAboutWindow* about = TheCtAboutWindow();
        QCOMPARE(about->findChild<QLabel*>(QStringLiteral("StaticText1"))->text(),
                 QStringLiteral("Zubo"));
        QCOMPARE(about->findChild<QLabel*>(QStringLiteral("StaticText2"))->text(),
                 QStringLiteral("Version 2.0"));
        QVERIFY(!about->findChild<QLabel*>(QStringLiteral("Canvas1"))->pixmap().isNull());
        auto* credits = about->findChild<QTextEdit*>(QStringLiteral("EditField1"));
        QVERIFY(credits->isReadOnly());
        const QString text = credits->toPlainText();
        QVERIFY(text.contains(
            QString::fromStdString(Strings::AboutContributors()).split(QLatin1Char('\r'))[0]));

        // The headings: the first line of each credit block after the opening sentence.
        QStringList blocks = QString::fromStdString(Strings::AboutCredits())
                                 .replace(QLatin1Char('\r'), QLatin1Char('\n'))
                                 .split(QStringLiteral("\n\n"));
        QCOMPARE(blocks.size(), 4);
        QStringList headings;
        for (int i = 1; i < 4; ++i) {
            headings << blocks[i].split(QLatin1Char('\n'))[0];
        }
        QCOMPARE(BoldLines(credits), headings);
    }

    // Help > About Zubo, chosen with the keys, opens the About window; its first sentence says
    // what Zubo does on this system.
    void aboutSaysWhatZuboDoesHere()
    {
        RealKeyboard keys;
        QVERIFY(TheApp()->Launch({}));
        CtImportWindow* editor = OpenWindows<CtImportWindow>().at(0);
        Activate(editor);
        keys.Type({RealKeyboard::Alt, 'h'});
        QMenu* help = editor->menuBar()->findChild<QMenu*>(QStringLiteral("HelpMenu"));
        QVERIFY(help);
        QTRY_VERIFY(help->isVisible());
        keys.Type(RealKeyboard::Up); // from the first item round to the last, About Zubo
        QCOMPARE(help->activeAction()->text(), QStringLiteral("About Zubo"));
        keys.Type(RealKeyboard::Return);
        QTRY_COMPARE(OpenWindows<CtAboutWindow>().size(), size_t(1));
        auto* credits = TheCtAboutWindow()->findChild<QTextEdit*>(QStringLiteral("EditField1"));
        QCOMPARE(credits->document()->firstBlock().text(),
                 QStringLiteral("Zubo is a utility that imports contacts into the address book "
                                "folder of vCard files that desktop contact programs and sync "
                                "tools read."));
    }

    // Zubo Help and Send Email, chosen with the keys, say so when nothing opens them, naming the
    // page or the address: when the desktop's handler finds no program, when there is no
    // xdg-open, and when xdg-open starts but ends as failed (a desktop without a web browser or
    // mail program). The window goes on working while xdg-open runs, and says nothing before it
    // has ended.
    void helpAndSendEmailWithoutAProgramSaySo()
    {
        struct Restore
        {
            QByteArray path = qgetenv("PATH");
            ~Restore()
            {
                qputenv("PATH", path);
                UrlOpener::SetHandlerForTesting([](const QUrl& url) {
                    OpenedUrls().push_back(url);
                    return true;
                });
            }
        } restore;
        // Folders that last as long as the test program: an opener may still read its script.
        static QTemporaryDir bin, empty;
        // The opener tells what it was asked to open, and ends as failed once the test lets it
        // (closes the pipe "go"): what it was asked is written once it holds that pipe open.
        const QString asked = QDir(bin.path()).filePath(QStringLiteral("asked"));
        const QString go = QDir(bin.path()).filePath(QStringLiteral("go"));
        QVERIFY(QFile::exists(go) || ::mkfifo(go.toLocal8Bit().constData(), 0600) == 0);
        const QString opener = QDir(bin.path()).filePath(QStringLiteral("xdg-open"));
        QFile::remove(opener);
        WriteTestFile(opener,
                      "#!/bin/sh\nexec 3< '" + go.toLocal8Bit() + "'\nprintf '%s\\n' \"$@\" > '" +
                          asked.toLocal8Bit() + ".tmp'\nmv '" + asked.toLocal8Bit() + ".tmp' '" +
                          asked.toLocal8Bit() + "'\ntimeout 60 cat <&3 >/dev/null\nexit 3\n");
        QVERIFY(QFile::setPermissions(opener, QFile::ReadOwner | QFile::ExeOwner));

        RealKeyboard keys;
        QVERIFY(TheApp()->Launch({}));
        CtImportWindow* editor = OpenWindows<CtImportWindow>().at(0);
        QMenu* help = editor->menuBar()->findChild<QMenu*>(QStringLiteral("HelpMenu"));
        QVERIFY(help);
        const struct
        {
            int ups; // from the menu's first item, Zubo Help
            const char* message;
            const char* named;
        } commands[] = {
            {0, "Zubo Help could not be opened.", "/zubo/help.html"},
            {2, "No e-mail message could be started.", ZUBO_SUPPORT_EMAIL},
        };
        enum class Route { NoProgram, NoOpener, FailingOpener };
        std::vector<QUrl> handed;
        for (const Route route : {Route::NoProgram, Route::NoOpener, Route::FailingOpener}) {
            if (route == Route::NoProgram) {
                UrlOpener::SetHandlerForTesting([&handed](const QUrl& url) {
                    handed.push_back(url);
                    return false; // no browser, no mail program
                });
            } else {
                UrlOpener::SetHandlerForTesting({});
                // The opener's own commands are found on the usual path.
                qputenv("PATH", route == Route::NoOpener
                                    ? empty.path().toLocal8Bit()
                                    : bin.path().toLocal8Bit() + ':' + restore.path);
            }
            for (const auto& c : commands) {
                const QString row = QStringLiteral("route %1, %2")
                                        .arg(static_cast<int>(route))
                                        .arg(QLatin1String(c.message));
                Activate(editor);
                DialogTestHooks::Clear();
                QFile::remove(asked);
                // Held open, the pipe keeps the opener running.
                const int hold = ::open(go.toLocal8Bit().constData(), O_RDWR);
                QVERIFY(hold >= 0);
                struct Release
                {
                    int fd;
                    ~Release() { ::close(fd); }
                } release{hold};
                keys.Type({RealKeyboard::Alt, 'h'});
                QTRY_VERIFY(help->isVisible());
                for (int i = 0; i < c.ups; ++i) {
                    keys.Type(RealKeyboard::Up);
                }
                keys.Type(RealKeyboard::Return);
                if (route == Route::FailingOpener) {
                    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(asked), kTestAnswerMs);
                    QVERIFY2(DialogTestHooks::History().empty(), qPrintable(row));
                    QFile file(asked);
                    QVERIFY(file.open(QIODevice::ReadOnly));
                    QVERIFY2(file.readAll().contains(c.named), qPrintable(row));
                    // The window answers the keys meanwhile.
                    Activate(editor);
                    keys.Type({RealKeyboard::Alt, 'h'});
                    QTRY_VERIFY(help->isVisible());
                    keys.Type(RealKeyboard::Escape);
                    QTRY_VERIFY(!help->isVisible());
                    QVERIFY2(DialogTestHooks::History().empty(), qPrintable(row));
                    ::close(release.fd);
                    release.fd = -1;
                }
                QTRY_COMPARE_WITH_TIMEOUT(DialogTestHooks::History().size(), size_t(1),
                                          kTestAnswerMs);
                const auto& shown = DialogTestHooks::History()[0].spec;
                QVERIFY2(shown.message == QLatin1String(c.message), qPrintable(row));
                QVERIFY2(shown.explanation.contains(QLatin1String(c.named)),
                         qPrintable(row + QStringLiteral(": ") + shown.explanation));
                QTRY_VERIFY(!TheApp()->findChild<QObject*>(QStringLiteral("OpenerWatch")));
            }
        }
        QCOMPARE(handed.size(), size_t(2));
    }

    void closedAboutWindowIsMadeAfresh()
    {
        TheApp()->SetVersionForTesting(KyVersion(1, 0, 0, 3, 0));
        QPointer<CtAboutWindow> first = TheCtAboutWindow();
        first->show();
        first->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());
        TheApp()->SetVersionForTesting(KyVersion(1, 5, 0, 3, 0));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("HelpAbout"), nullptr));
        QCOMPARE(OpenWindows<CtAboutWindow>().size(), size_t(1));
        QCOMPARE(TheCtAboutWindow()->findChild<QLabel*>(QStringLiteral("StaticText2"))->text(),
                 QStringLiteral("Version 1.5"));
    }

    void onePreferencesWindow()
    {
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("EditPreferences"), nullptr));
        CtPreferencesWindow* first = TheCtPreferencesWindow();
        auto* box = first->findChild<QCheckBox*>(QStringLiteral("Checkbox1"));
        QVERIFY(box->isChecked());
        box->click(); // changes the setting, not the window
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("EditPreferences"), nullptr));
        QCOMPARE(OpenWindows<CtPreferencesWindow>().size(), size_t(1));
        QCOMPARE(TheCtPreferencesWindow(), first);
        QVERIFY(!box->isChecked()); // not read again while it stays open
        QVERIFY(QTest::qWaitForWindowActive(first));
        QCOMPARE(first->windowTitle(), QStringLiteral("Preferences"));
        QCOMPARE(first->centralWidget()->size(), QSize(325, 64));
    }

    void commandWClosesTheWindowInFront_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("about") << "HelpAbout";
        QTest::newRow("preferences") << "EditPreferences";
    }

    void commandWClosesTheWindowInFront()
    {
        QFETCH(QString, command);
        QVERIFY(TheApp()->Launch({}));
        CtImportWindow* editor = OpenWindows<CtImportWindow>().at(0);
        QVERIFY(MenuCommands::DispatchTo(command, nullptr));
        QPointer<QWidget> front;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget != editor && widget->isVisible() && qobject_cast<QMainWindow*>(widget)) {
                front = widget;
            }
        }
        QVERIFY(front);
        Activate(front);
        QTest::keyClick(front, Qt::Key_W, Qt::ControlModifier);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(front.isNull());
        QVERIFY(editor->isVisible());

        // Now the editor is in front: Command-W closes it.
        QPointer<CtImportWindow> guard(editor);
        Activate(editor);
        QTest::keyClick(editor, Qt::Key_W, Qt::ControlModifier);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard.isNull());
    }

    void firstEditorActivationChecksOnce()
    {
        TheApp()->Activated = false;
        const int requests = m_server.Requests();
        auto* first = new CtImportWindow();
        Activate(first);
        QVERIFY(TheApp()->Activated);
        QTRY_COMPARE(m_checks->Ended(), 1);
        QCOMPARE(m_checks->Started(), 1);
        QCOMPARE(m_server.Requests(), requests + 1);
        QVERIFY(DialogTestHooks::History().empty()); // older version on the server: silent

        // Later activations, of this or another editor window, check no more.
        auto* second = new CtImportWindow();
        Activate(second);
        Activate(first);
        first->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* third = new CtImportWindow();
        Activate(third);
        UpdateChecks::StartAskedFor();
        QCOMPARE(m_checks->Started(), 1);
        QCOMPARE(m_server.Requests(), requests + 1);
    }

    void launchCheckShowsNewerVersion()
    {
        TheApp()->Activated = false;
        m_server.Set(TinyHttpServer::Mode::Reply, "9.0");
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);
        auto* window = new CtImportWindow();
        Activate(window);
        QTRY_COMPARE(DialogTestHooks::History().size(), size_t(1));
        QCOMPARE(DialogTestHooks::History()[0].spec.message,
                 QStringLiteral("A newer version of Zubo is available."));
    }

    void noLaunchCheckWhenSwitchedOff_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("false") << "false";
        QTest::newRow("other word") << "yes";
        QTest::newRow("blank before true") << " true";
    }

    void noLaunchCheckWhenSwitchedOff()
    {
        QFETCH(QString, stored);
        TheApp()->Activated = false;
        TheApp()->Preferences()->Setting("CheckForUpdateAtLaunch", stored.toStdString());
        const int requests = m_server.Requests();
        auto* window = new CtImportWindow();
        Activate(window);
        QVERIFY(TheApp()->Activated);
        UpdateChecks::StartAskedFor();
        QCOMPARE(m_checks->Started(), 0);
        // The Help menu still checks.
        QVERIFY(MenuCommands::Dispatch(QStringLiteral("HelpCheckForUpdate")));
        QTRY_COMPARE(m_checks->Ended(), 1);
        QCOMPARE(m_server.Requests(), requests + 1);
    }
};

ZUBO_APP_TEST_MAIN(WindowsXvfbTest)
#include "WindowsXvfbTest.moc"
