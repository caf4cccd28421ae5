// How the mapping editor waits for its workers, with real worker threads held by a gate at
// the moment a case needs: each window goes on by itself when its own worker ends, a Cancel
// after the last record takes nothing back and the outcome is reported, and a window does not
// go while its worker runs.
#include "gui/AppTestSupport.h"

#include "MapLinks.h"
#include "editor/CtImportThread.h"
#include "editor/CtProgressWindow.h"
#include "editor/CtWorkerThread.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "platform/addressbook/AddressBook.h"
#include "ui/MenuCommands.h"

#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QSemaphore>

#include <atomic>
#include <memory>

namespace {

using Point = CtWorkerThread::Point;

// Holds the first worker of one kind that reaches `point` until Release (or ten seconds, so a
// failing test cannot hang). The test thread can wait until the worker is held.
class WorkerGate
{
public:
    WorkerGate(bool import, Point point) : m_import(import), m_point(point) { Current() = this; }
    ~WorkerGate()
    {
        Release();
        Current() = nullptr;
    }

    // Installed once: hands every call to the gate of the moment.
    static void Install()
    {
        CtWorkerThread::SetGateForTesting([](CtWorkerThread& thread, Point point) {
            if (WorkerGate* gate = Current().load()) {
                gate->Arrive(thread, point);
            }
        });
    }

    // Blocks this thread (no events run) until the worker is held.
    bool WaitUntilHeld() { return m_held.tryAcquire(1, 10000); }
    void Release()
    {
        if (!m_released.exchange(true)) {
            m_release.release();
        }
    }

private:
    static std::atomic<WorkerGate*>& Current()
    {
        static std::atomic<WorkerGate*> gate{nullptr};
        return gate;
    }

    void Arrive(CtWorkerThread& thread, Point point)
    {
        const bool import = qobject_cast<CtImportThread*>(&thread) != nullptr;
        if (point != m_point || import != m_import || m_used.exchange(true)) {
            return;
        }
        m_held.release();
        m_release.tryAcquire(1, 10000);
    }

    const bool m_import;
    const Point m_point;
    std::atomic<bool> m_used{false};
    std::atomic<bool> m_released{false};
    QSemaphore m_held;
    QSemaphore m_release;
};

// The window's progress sheet on screen, if any.
CtProgressWindow* SheetOf(QWidget* window)
{
    for (auto* sheet : window->findChildren<CtProgressWindow*>()) {
        if (sheet->isVisible()) {
            return sheet;
        }
    }
    return nullptr;
}

QPushButton* CancelOf(CtProgressWindow* sheet)
{
    return sheet->findChild<QPushButton*>(QStringLiteral("CancelButton"));
}

} // namespace

class EditorWaitsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QTemporaryDir> m_contacts;

    // A tab-delimited file of `lines` persons.
    QString WriteFile(const QString& name, int lines)
    {
        QByteArray bytes;
        for (int i = 0; i < lines; ++i) {
            bytes += "Person " + QByteArray::number(i) + "\tLast\n";
        }
        const QString path = m_dir.filePath(name);
        WriteTestFile(path, bytes);
        return path;
    }

    // A shown window whose mapping imports column 0 as the first name, into no group.
    static CtImportWindow* Open()
    {
        auto map = std::make_unique<CtMap>(std::make_shared<CtAppleAddressBook>());
        map->AppendLink(Link("FirstName", 0));
        auto* window = new CtImportWindow(std::move(map));
        window->show();
        return window;
    }

    // Starts loading `path`; returns at once.
    static void StartLoad(CtImportWindow* window, const QString& path)
    {
        DialogTestHooks::QueueFile(path);
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileChooseImportFile"), window));
    }
    static void StartImport(CtImportWindow* window)
    {
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileImport"), window));
    }
    // A window with `path` loaded.
    static CtImportWindow* OpenWithFile(const QString& path)
    {
        CtImportWindow* window = Open();
        StartLoad(window, path);
        Settle(window);
        return window;
    }

    int Cards() const
    {
        int cards = 0;
        QDirIterator it(m_contacts->path(), {QStringLiteral("*.vcf")}, QDir::Files);
        while (it.hasNext()) {
            it.next();
            ++cards;
        }
        return cards;
    }

    static QStringList Shown()
    {
        QStringList messages;
        for (const auto& shown : DialogTestHooks::History()) {
            if (shown.kind != DialogTestHooks::Kind::Open) {
                messages << shown.spec.message;
            }
        }
        return messages;
    }

private slots:
    void initTestCase()
    {
        TheApp()->Activated = true; // no launch-time update check
        WorkerGate::Install();
    }

    void init()
    {
        CloseAllWindows();
        m_contacts = std::make_unique<QTemporaryDir>();
        ab::AddressBook::SetSharedFolder(m_contacts->path().toStdString());
        DialogTestHooks::Clear();
    }

    void cleanupTestCase() { CtWorkerThread::SetGateForTesting({}); }

    void cancelAndTheLastRecord_data()
    {
        QTest::addColumn<bool>("import");
        QTest::addColumn<int>("point");
        QTest::addColumn<bool>("sheetTold"); // the sheet has heard of the end before Cancel
        QTest::addColumn<bool>("takenBack");
        const int step = int(Point::Step);
        const int ended = int(Point::Ended);
        QTest::newRow("import, Cancel at a record") << true << step << false << true;
        QTest::newRow("import, Cancel while saving, before the sheet knows")
            << true << ended << false << false;
        QTest::newRow("import, Cancel while saving") << true << ended << true << false;
        QTest::newRow("load, Cancel at a record") << false << step << false << true;
        QTest::newRow("load, Cancel after the last record, before the sheet knows")
            << false << ended << false << false;
        QTest::newRow("load, Cancel after the last record") << false << ended << true << false;
    }

    void cancelAndTheLastRecord()
    {
        // Once the engine has passed the last record (an import saves from there on) nothing
        // can be taken back: Cancel is disabled, and a Cancel that came before the sheet heard
        // of it changes nothing; the window reports the true outcome. A Cancel at a record
        // still takes everything back.
        QFETCH(bool, import);
        QFETCH(int, point);
        QFETCH(bool, sheetTold);
        QFETCH(bool, takenBack);
        const QString path = WriteFile(QStringLiteral("persons.txt"), 20);
        CtImportWindow* w = import ? OpenWithFile(path) : Open();
        QCOMPARE(Cards(), 0);
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Cancel); // Don't View

        WorkerGate gate(import, Point(point));
        if (import) {
            StartImport(w);
        } else {
            StartLoad(w, path);
        }
        QVERIFY(gate.WaitUntilHeld());
        CtProgressWindow* sheet = SheetOf(w);
        QVERIFY(sheet);
        if (sheetTold) {
            QTRY_VERIFY(!CancelOf(sheet)->isEnabled());
            if (import) {
                QCOMPARE(sheet->findChild<QLabel*>(QStringLiteral("Status"))->text(),
                         QStringLiteral("Saving address book..."));
            }
            QTest::keyClick(sheet, Qt::Key_Escape);
            CancelOf(sheet)->click();
        } else {
            // No event has run since the worker was held: the sheet does not know yet.
            QVERIFY(CancelOf(sheet)->isEnabled());
            CancelOf(sheet)->click();
        }
        gate.Release();
        Settle(w);
        QVERIFY(!SheetOf(w));

        if (import) {
            QCOMPARE(Cards(), takenBack ? 0 : 20);
            QCOMPARE(Shown(), takenBack
                                  ? QStringList()
                                  : QStringList({QStringLiteral("The import was successful.")}));
        } else {
            QVERIFY(Shown().isEmpty());
            QCOMPARE(w->findChild<QLabel*>(QStringLiteral("FilePathField"))->text(),
                     takenBack ? QStringLiteral("None selected") : path);
        }
    }

    void aFailedSaveAfterALateCancelIsReported()
    {
        // An address book that cannot be saved (its folder is a plain file): the error shows
        // even though Cancel was pressed during the save.
        const QString path = WriteFile(QStringLiteral("persons.txt"), 5);
        CtImportWindow* w = OpenWithFile(path);
        const QString notAFolder = m_dir.filePath(QStringLiteral("not-a-folder"));
        WriteTestFile(notAFolder, "x");
        ab::AddressBook::SetSharedFolder(notAFolder.toStdString());
        DialogTestHooks::Clear();
        WorkerGate gate(true, Point::Ended);
        StartImport(w);
        QVERIFY(gate.WaitUntilHeld());
        CancelOf(SheetOf(w))->click();
        gate.Release();
        Settle(w);
        QCOMPARE(Shown(), QStringList({QStringLiteral("An error occurred.")}));
    }

    void eachWindowGoesOnByItself()
    {
        // Window B imports (held at a record); window A loads a file meanwhile. A's sheet
        // closes and A shows its file at once, while B still works; B then ends as usual.
        const QString persons = WriteFile(QStringLiteral("persons.txt"), 20);
        const QString other = WriteFile(QStringLiteral("other.txt"), 3);
        CtImportWindow* b = OpenWithFile(persons);
        CtImportWindow* a = Open();
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Cancel); // B's Don't View

        WorkerGate gate(true, Point::Step);
        StartImport(b);
        QVERIFY(gate.WaitUntilHeld());
        StartLoad(a, other);
        QTRY_VERIFY(!a->Waiting());
        QVERIFY(!SheetOf(a));
        QCOMPARE(a->findChild<QLabel*>(QStringLiteral("FilePathField"))->text(), other);
        QVERIFY(b->Waiting());
        QVERIFY(SheetOf(b));

        gate.Release();
        Settle(b);
        QVERIFY(!SheetOf(b));
        QCOMPARE(Cards(), 20);
        QCOMPARE(Shown(), QStringList({QStringLiteral("The import was successful.")}));
    }

    void closingWhileTheWorkerRuns_data()
    {
        QTest::addColumn<bool>("import");
        QTest::newRow("load") << false;
        QTest::newRow("import") << true;
    }

    void closingWhileTheWorkerRuns()
    {
        // The worker uses the window's map and import file: the window refuses to close until
        // it has ended, then closes as usual.
        QFETCH(bool, import);
        const QString path = WriteFile(QStringLiteral("persons.txt"), 20);
        CtImportWindow* w = import ? OpenWithFile(path) : Open();
        QPointer<CtImportWindow> guard(w);
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Cancel);

        WorkerGate gate(import, Point::Step);
        if (import) {
            StartImport(w);
        } else {
            StartLoad(w, path);
        }
        QVERIFY(gate.WaitUntilHeld());
        QVERIFY(!w->close());
        QVERIFY(MenuCommands::DispatchTo(QStringLiteral("FileClose"), w));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard);
        QVERIFY(w->isVisible());

        gate.Release();
        Settle(w);
        QVERIFY(import ? Cards() == 20
                       : w->findChild<QLabel*>(QStringLiteral("FilePathField"))->text() == path);
        QVERIFY(w->close());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard.isNull());
    }
};

ZUBO_APP_TEST_MAIN(EditorWaitsTest)
#include "EditorWaitsTest.moc"
