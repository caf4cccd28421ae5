// Start-up and the document events: which windows a launch opens, mapping files that do not
// load, and the File menu's New Mapping and Open Mapping.
#include "gui/AppTestSupport.h"

#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "ui/MenuCommands.h"

#include <QFile>

#include <stdexcept>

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

    void onlyMappingFilesAreDocuments()
    {
        const QStringList arguments = {QStringLiteral("zubo"),      QStringLiteral("a.map"),
                                       QStringLiteral("--verbose"), QStringLiteral("B.MAP"),
                                       QStringLiteral("list.csv"),  QStringLiteral("map")};
        QCOMPARE(App::DocumentsFromArguments(arguments),
                 QStringList({QStringLiteral("a.map"), QStringLiteral("B.MAP")}));
        // The program's own name is never a document, whatever it is called.
        QVERIFY(App::DocumentsFromArguments({QStringLiteral("x.map")}).isEmpty());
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
