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
#include <QMutex>
#include <QPushButton>
#include <QSemaphore>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

using Point = CtWorkerThread::Point;

// Holds the first worker of one kind that reaches `point` until Release (or ten seconds, so a
// failing test cannot hang). Several gates may be set at once.
class WorkerGate
{
public:
    WorkerGate(bool import, Point point) : m_import(import), m_point(point)
    {
        QMutexLocker lock(&Mutex());
        Gates().push_back(this);
    }
    ~WorkerGate()
    {
        Release();
        QMutexLocker lock(&Mutex());
        Gates().erase(std::find(Gates().begin(), Gates().end(), this));
    }

    // Installed once: hands every call to the gates of the moment.
    static void Install()
    {
        CtWorkerThread::SetGateForTesting([](CtWorkerThread& thread, Point point) {
            WorkerGate* match = nullptr;
            {
                QMutexLocker lock(&Mutex());
                for (WorkerGate* gate : Gates()) {
                    if (gate->Takes(thread, point)) {
                        match = gate;
                        break;
                    }
                }
            }
            if (match) {
                match->Hold();
            }
        });
    }

    // Blocks this thread (no events run) until the worker is held.
    bool WaitUntilHeld() { return m_held.tryAcquire(1, kTestAnswerMs); }
    // Whether the worker is held, without waiting.
    bool Held() const { return m_holding.load(); }
    void Release()
    {
        if (!m_released.exchange(true)) {
            m_release.release();
        }
    }

private:
    static QMutex& Mutex()
    {
        static QMutex mutex;
        return mutex;
    }
    static std::vector<WorkerGate*>& Gates()
    {
        static std::vector<WorkerGate*> gates;
        return gates;
    }

    bool Takes(CtWorkerThread& thread, Point point)
    {
        const bool import = qobject_cast<CtImportThread*>(&thread) != nullptr;
        return point == m_point && import == m_import && !m_used.exchange(true);
    }

    void Hold()
    {
        m_holding.store(true);
        m_held.release();
        m_release.tryAcquire(1, kTestAnswerMs);
        m_holding.store(false);
    }

    const bool m_import;
    const Point m_point;
    std::atomic<bool> m_used{false};
    std::atomic<bool> m_holding{false};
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
        const QPointer<CtProgressWindow> sheet = SheetOf(w);
        QVERIFY(sheet);
        if (sheetTold) {
            QTRY_VERIFY(sheet && !CancelOf(sheet)->isEnabled());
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
        // Window A loads a file; window B starts an import meanwhile (held at a record). A's
        // load ends: A's sheet closes and A shows its file at once, while B still works. B then
        // ends as usual. Both start from the event loop, as the user's clicks would.
        const QString persons = WriteFile(QStringLiteral("persons.txt"), 20);
        const QString other = WriteFile(QStringLiteral("other.txt"), 3);
        CtImportWindow* b = OpenWithFile(persons);
        CtImportWindow* a = Open();
        DialogTestHooks::Clear();
        DialogTestHooks::QueueAnswer(DialogButton::Cancel); // B's Don't View

        WorkerGate loadEnd(false, Point::Ended);
        WorkerGate importStep(true, Point::Step);
        QTimer::singleShot(0, a, [a, other] { StartLoad(a, other); });
        QVERIFY(QTest::qWaitFor([&loadEnd] { return loadEnd.Held(); }, kTestAnswerMs));
        const QPointer<CtProgressWindow> sheetA = SheetOf(a);
        QVERIFY(sheetA);
        QTimer::singleShot(0, b, [b] { StartImport(b); });
        QVERIFY(QTest::qWaitFor([&importStep] { return importStep.Held(); }, kTestAnswerMs));

        loadEnd.Release();
        QTRY_VERIFY(!a->Waiting());
        QVERIFY(sheetA.isNull() || !sheetA->isVisible());
        QVERIFY(!SheetOf(a));
        QCOMPARE(a->findChild<QLabel*>(QStringLiteral("FilePathField"))->text(), other);
        QVERIFY(b->Waiting());
        QVERIFY(SheetOf(b));

        importStep.Release();
        Settle(b);
        QVERIFY(!SheetOf(b));
        QCOMPARE(Cards(), 20);
        QCOMPARE(Shown(), QStringList({QStringLiteral("The import was successful.")}));
        QCOMPARE(a->findChild<QLabel*>(QStringLiteral("FilePathField"))->text(), other);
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
