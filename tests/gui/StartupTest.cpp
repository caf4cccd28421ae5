// Start-up and the document events: which windows a launch opens, mapping files that do not
// load, and the File menu's New Mapping and Open Mapping.
#include "gui/AppTestSupport.h"

#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "ui/MenuCommands.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <stdexcept>
#include <sys/types.h>

namespace {

const QString kLoadError = QStringLiteral("An error occurred while loading the map.");

int MessageBoxesWith(const QString& text)
{
    int count = 0;
    for (const auto& shown : DialogTestHooks::History()) {
        if (shown.kind == DialogTestHooks::Kind::MessageBox && shown.spec.message == text) {
            ++count;
        }
    }
    return count;
}

// Whether the process has a handler of its own for `signal` (the SigCgt mask of /proc).
bool CatchesSignal(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            bool ok = false;
            const qulonglong caught = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (caught & (1ULL << (signal - 1))) != 0;
        }
    }
    return false;
}

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_goodMap;

    QString BadFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        WriteTestFile(path, bytes);
        return path;
    }

private slots:
    void initTestCase()
    {
        // A mapping saved by the program itself.
        CtMap map(std::make_shared<CtAppleAddressBook>());
        map.Group = "Friends";
        m_goodMap = m_dir.filePath(QStringLiteral("good.map"));
        QVERIFY(map.SaveAs(m_goodMap.toStdString()));
    }

    void init()
    {
        CloseAllWindows();
        DialogTestHooks::Clear();
    }

    void cleanup() { CloseAllWindows(); }

    void launchWithoutDocumentsOpensOneEmptyEditor()
    {
        QVERIFY(TheApp()->Launch({}));
        const auto windows = OpenWindows<CtImportWindow>();
        QCOMPARE(windows.size(), size_t(1));
        QVERIFY(windows[0]->CurrentMap().File().empty());
        QCOMPARE(windows[0]->CurrentMap().Group, std::string("Imported Contacts"));
        QVERIFY(DialogTestHooks::History().empty());
    }

    void launchWithMappingFileOpensOnlyItsWindow()
    {
        QVERIFY(TheApp()->Launch({m_goodMap}));
        const auto windows = OpenWindows<CtImportWindow>();
        QCOMPARE(windows.size(), size_t(1));
        QCOMPARE(QString::fromStdString(windows[0]->CurrentMap().File().string()), m_goodMap);
        QCOMPARE(windows[0]->CurrentMap().Group, std::string("Friends"));
        QVERIFY(DialogTestHooks::History().empty());
    }

    void badMappingFileShowsMessageAndNoWindow_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << "empty.map" << QByteArray();
        QTest::newRow("cut off") << "cut.map" << QByteArray("<?xml version=\"1.0\"?>\n<Map Ver");
        QTest::newRow("csv text") << "contacts.map" << QByteArray("First,Last\nAda,Lovelace\n");
        QTest::newRow("other root") << "other.map" << QByteArray("<Preferences/>");
    }

    void badMappingFileShowsMessageAndNoWindow()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QVERIFY(!TheApp()->Launch({BadFile(name, bytes)}));
        QVERIFY(OpenWindows<CtImportWindow>().empty());
        QCOMPARE(MessageBoxesWith(kLoadError), 1);
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));

        // The application goes on: New Mapping opens an editor.
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileNewMapping"), nullptr));
        QCOMPARE(OpenWindows<CtImportWindow>().size(), size_t(1));
    }

    void missingMappingFileShowsMessage()
    {
        QVERIFY(!TheApp()->Launch({m_dir.filePath(QStringLiteral("nothing here.map"))}));
        QCOMPARE(MessageBoxesWith(kLoadError), 1);
    }

    void goodAndBadMappingFiles()
    {
        const QString bad = BadFile(QStringLiteral("bad.map"), "not xml");
        QVERIFY(TheApp()->Launch({bad, m_goodMap, m_goodMap}));
        QCOMPARE(OpenWindows<CtImportWindow>().size(), size_t(2));
        QCOMPARE(MessageBoxesWith(kLoadError), 1);
    }

    void everyArgumentButOptionsIsADocument()
    {
        const QStringList arguments = {QStringLiteral("zubo"),      QStringLiteral("a.map"),
                                       QStringLiteral("--verbose"), QStringLiteral("B.MAP"),
                                       QStringLiteral("list.csv"),  QStringLiteral("map"),
                                       QStringLiteral("-x")};
        QCOMPARE(App::DocumentsFromArguments(arguments),
                 QStringList({QStringLiteral("a.map"), QStringLiteral("B.MAP"),
                              QStringLiteral("list.csv"), QStringLiteral("map")}));
        // The program's own name is never a document, whatever it is called.
        QVERIFY(App::DocumentsFromArguments({QStringLiteral("x.map")}).isEmpty());
    }

    void documentThatIsNoMappingFileShowsTheLoadMessage_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("csv") << "contacts.csv" << QByteArray("First,Last\nAda,Lovelace\n");
        QTest::newRow("tab-delimited") << "contacts.txt" << QByteArray("First\tLast\n");
        QTest::newRow("no extension") << "contacts" << QByteArray("First,Last\n");
    }

    void documentThatIsNoMappingFileShowsTheLoadMessage()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        const QStringList arguments = {QStringLiteral("zubo"), BadFile(name, bytes)};
        QVERIFY(!TheApp()->Launch(App::DocumentsFromArguments(arguments)));
        QVERIFY(OpenWindows<CtImportWindow>().empty());
        QCOMPARE(MessageBoxesWith(kLoadError), 1);
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
    }

    void openMappingCommand()
    {
        // Cancelled: nothing happens.
        DialogTestHooks::QueueFile(std::nullopt);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileOpenMapping"), nullptr));
        QVERIFY(OpenWindows<CtImportWindow>().empty());
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
        QCOMPARE(DialogTestHooks::History()[0].kind, DialogTestHooks::Kind::Open);
        QCOMPARE(DialogTestHooks::History()[0].filter, QStringLiteral("Map file"));

        // A file chosen: it opens like a document.
        DialogTestHooks::QueueFile(m_goodMap);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileOpenMapping"), nullptr));
        QCOMPARE(OpenWindows<CtImportWindow>().size(), size_t(1));

        // A bad one: the message, no window.
        DialogTestHooks::QueueFile(BadFile(QStringLiteral("chosen.map"), "<Map"));
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileOpenMapping"), nullptr));
        QCOMPARE(OpenWindows<CtImportWindow>().size(), size_t(1));
        QCOMPARE(MessageBoxesWith(kLoadError), 1);
    }

    void runEndsWhenNothingCouldBeOpened()
    {
        // With no window the user could not reach the program: it ends after the message,
        // saving its preferences as at any quit.
        TempXdgFolders folders;
        const QString bad = BadFile(QStringLiteral("run.map"), "");
        QCOMPARE(TheApp()->Run({bad}), 0);
        QCOMPARE(MessageBoxesWith(kLoadError), 1);
        QVERIFY(QFile::exists(QDir(folders.Config()).filePath(QStringLiteral("Zubo.prefs"))));
    }

    void unhandledExceptionIsReportedAndEndsTheRun()
    {
        TempXdgFolders folders;
        TheApp()->SetDocumentWindowFactories(
            []() -> QWidget* { throw std::runtime_error("Unsupported OS version"); },
            [](std::unique_ptr<CtMap>) -> QWidget* { return nullptr; });
        const int result = TheApp()->Run({});
        CtImportWindow::RegisterDocumentWindows();
        QCOMPARE(result, 0);
        QCOMPARE(DialogTestHooks::History().size(), size_t(1));
        QVERIFY(DialogTestHooks::History()[0].spec.message.contains(
            QStringLiteral("Unsupported OS version")));
        QVERIFY(QFile::exists(QDir(folders.Config()).filePath(QStringLiteral("Zubo.prefs"))));
    }

    // The signals that end a session (SIGTERM at logout, SIGHUP) and SIGINT end the program
    // as Quit does: its windows close and the preferences are written. One signal does it,
    // also while the program shows a message for each of several mapping files that did not
    // load. The program runs as a process of its own; the preferences file it starts from
    // lacks one default, which the save adds.
    void terminationSignalQuitsInOrder_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<int>("badMappings"); // files named on the command line
        QTest::newRow("SIGTERM") << int(SIGTERM) << 0;
        QTest::newRow("SIGHUP") << int(SIGHUP) << 0;
        QTest::newRow("SIGINT") << int(SIGINT) << 0;
        QTest::newRow("SIGTERM, three mappings not loaded") << int(SIGTERM) << 3;
        QTest::newRow("SIGHUP, three mappings not loaded") << int(SIGHUP) << 3;
        QTest::newRow("SIGINT, three mappings not loaded") << int(SIGINT) << 3;
    }

    void terminationSignalQuitsInOrder()
    {
        QFETCH(int, signal);
        QFETCH(int, badMappings);
        QTemporaryDir folder;
        const QString config = QDir(folder.path()).filePath(QStringLiteral("config"));
        QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("config")));
        const QString prefs = QDir(config).filePath(QStringLiteral("Zubo.prefs"));
        // No update check at launch: the program is to reach no server.
        WriteTestFile(prefs, "<Preferences Version=\"\"><CheckForUpdateAtLaunch>false"
                             "</CheckForUpdateAtLaunch></Preferences>");

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QDir(folder.path()).filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList mappings;
        for (int i = 0; i < badMappings; ++i) {
            mappings << QDir(folder.path()).filePath(QStringLiteral("bad-%1.map").arg(i));
            WriteTestFile(mappings.back(), "<Map");
        }
        program.start(QStringLiteral(ZUBO_EXECUTABLE), mappings);
        QVERIFY(program.waitForStarted());

        // The signal is sent once the program has taken it over.
        QTRY_VERIFY_WITH_TIMEOUT(CatchesSignal(program.processId(), signal), kTestAnswerMs);
        QCOMPARE(::kill(static_cast<pid_t>(program.processId()), signal), 0);
        QVERIFY(program.waitForFinished(kTestAnswerMs));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        QFile written(prefs);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray text = written.readAll();
        QVERIFY2(text.contains("<IgnoredUpdateVersion"), text.constData());
        QVERIFY(text.contains("<CheckForUpdateAtLaunch>false</CheckForUpdateAtLaunch>"));
    }

    void everyBookByNameIsANewAppleAddressBook()
    {
        // Mapping files name their book; whatever the name, each gets a book of its own.
        std::vector<std::shared_ptr<CtAddressBook>> books;
        for (const char* name : {"", "Apple Address Book", "Some Other Book"}) {
            auto book = TheApp()->AddressBookByName(name);
            QVERIFY(dynamic_cast<CtAppleAddressBook*>(book.get()));
            for (const auto& earlier : books) {
                QVERIFY(earlier != book);
            }
            books.push_back(std::move(book));
        }
    }

    void windowOwnsItsMap()
    {
        QVERIFY(TheApp()->Launch({m_goodMap}));
        QPointer<CtImportWindow> window = OpenWindows<CtImportWindow>().at(0);
        window->close(); // closing destroys the window and its map
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(window.isNull());
    }
};

ZUBO_APP_TEST_MAIN(StartupTest)
#include "StartupTest.moc"
