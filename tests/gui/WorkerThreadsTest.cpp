// The load and import worker threads: the engine runs on a real thread, the counts reach the
// progress sheet on the user-interface thread, and the sheet's Cancel stops the engine.
#include "editor/CtImportThread.h"
#include "editor/CtLoadThread.h"
#include "editor/CtProgressWindow.h"
#include "engine/CtAddressBook.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtImportFile.h"
#include "engine/CtMap.h"
#include "engine/CtMapLink.h"
#include "engine/CtRecord.h"
#include "gui/TestFonts.h"
#include "platform/addressbook/AddressBook.h"
#include "platform/system/FolderFiles.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QString StatusOf(CtProgressWindow& sheet)
{
    return sheet.findChild<QLabel*>(QStringLiteral("Status"))->text();
}

QProgressBar* BarOf(CtProgressWindow& sheet)
{
    return sheet.findChild<QProgressBar*>(QStringLiteral("Progress"));
}

bool OnUiThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// A worker thread whose observer notes on which thread the engine calls it and, when asked,
// holds the engine at one step until the user has cancelled (so a test can cancel mid-way
// without racing the engine).
template <typename Thread> class Gated : public Thread
{
public:
    template <typename... Args>
    explicit Gated(CtProgressWindow* sheet, Args&&... args)
        : Thread(std::forward<Args>(args)..., sheet),
          m_cancel(sheet ? sheet->CancelFlag() : nullptr)
    {
    }

    // Hold the step that follows `holdAfter` steps until the sheet's cancel flag is up;
    // `holding` is raised meanwhile.
    int holdAfter = -1;
    std::atomic<bool> holding{false};
    std::atomic<int> callsOnUiThread{0};
    std::atomic<int> callsOnWorker{0};

    bool ProgressStep(const std::shared_ptr<CtRecord>& item) override
    {
        Note();
        if (this->RecordIndex() == holdAfter && m_cancel) {
            holding = true;
            // A cancel that never comes lets the engine go on after a few seconds, and the
            // test fails on what it did then.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!m_cancel->load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return Thread::ProgressStep(item);
    }
    void ProgressLength(int32_t count) override
    {
        Note();
        Thread::ProgressLength(count);
    }
    void ProgressStarted() override
    {
        Note();
        Thread::ProgressStarted();
    }
    void ProgressEnded() override
    {
        Note();
        Thread::ProgressEnded();
    }

private:
    void Note() { ++(OnUiThread() ? callsOnUiThread : callsOnWorker); }

    std::shared_ptr<const std::atomic<bool>> m_cancel;
};

// A book whose import is whatever the test wants.
class ScriptedBook : public CtAddressBook
{
public:
    std::function<bool(CtProgressObserver*)> body;
    std::atomic<int> imports{0};

    bool Import(const std::vector<std::shared_ptr<CtRecord>>&, const CtMap&,
                CtProgressObserver* observer) override
    {
        ++imports;
        return body(observer);
    }
};

std::vector<std::shared_ptr<CtRecord>> Records(int count)
{
    std::vector<std::shared_ptr<CtRecord>> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(
            std::make_shared<CtRecord>(std::vector<std::string>{"Person" + std::to_string(i)}));
    }
    return records;
}

// Clicks the sheet's Cancel, as the user would, once the thread holds the engine.
template <typename Thread> void CancelWhenHeld(CtProgressWindow& sheet, Gated<Thread>& thread)
{
    auto* button = sheet.findChild<QPushButton*>(QStringLiteral("CancelButton"));
    auto* timer = new QTimer(button);
    QObject::connect(timer, &QTimer::timeout, button, [button, &thread] {
        if (thread.holding && button->isEnabled()) {
            button->click();
        }
    });
    timer->start(1);
}

// Notes the bar's positive values and whether each arrived on the user-interface thread.
struct BarRecorder
{
    explicit BarRecorder(CtProgressWindow& sheet)
    {
        QObject::connect(BarOf(sheet), &QProgressBar::valueChanged, BarOf(sheet), [this](int v) {
            if (v > 0) {
                values.push_back(v);
            }
            allOnUiThread = allOnUiThread && OnUiThread();
        });
    }
    std::vector<int> values;
    bool allOnUiThread = true;
};

} // namespace

class WorkerThreadsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_contacts;
    int m_folderCount = 0;

    QString WriteFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(m_dir.path()).filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            qFatal("cannot write the test file");
        }
        return path;
    }

    static QByteArray Lines(int count)
    {
        QByteArray bytes;
        for (int i = 0; i < count; ++i) {
            bytes += "First" + QByteArray::number(i) + "\tLast" + QByteArray::number(i) + "\n";
        }
        return bytes;
    }

    int CardCount() const
    {
        return int(QDir(m_contacts).entryList({QStringLiteral("*.vcf")}, QDir::Files).size());
    }

    std::unique_ptr<CtMap> FirstNameMap()
    {
        auto map = std::make_unique<CtMap>(std::make_shared<CtAppleAddressBook>());
        auto link = std::make_shared<CtMapLink>();
        link->AddressBookField = "FirstName";
        link->ImportField = 0;
        map->AppendLink(link);
        return map;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QDir(m_dir.path()).mkpath(QStringLiteral("config"));
        QDir(m_dir.path()).mkpath(QStringLiteral("data"));
        qputenv("XDG_CONFIG_HOME", QDir(m_dir.path()).filePath(QStringLiteral("config")).toUtf8());
        qputenv("XDG_DATA_HOME", QDir(m_dir.path()).filePath(QStringLiteral("data")).toUtf8());
    }

    void init()
    {
        // A fresh, empty address book for every test.
        m_contacts = QDir(m_dir.path()).filePath(QStringLiteral("contacts%1").arg(++m_folderCount));
        ab::AddressBook::SetSharedFolder(m_contacts.toStdString());
    }

    void cleanupTestCase() { ab::AddressBook::SetSharedFolder({}); }

    // What the sheet shows for each observer call, both kinds of thread.
    void stepTexts_data()
    {
        QTest::addColumn<bool>("import");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("endStatus");
        QTest::newRow("load") << false
                              << QStringList{"Loaded record 1 of 3", "Loaded record 2 of 3",
                                             "Loaded record 3 of 3"}
                              << "Loaded record 3 of 3";
        QTest::newRow("import") << true
                                << QStringList{"Importing record 0 of 3", "Importing record 1 of 3",
                                               "Importing record 2 of 3"}
                                << "Saving address book...";
    }

    void stepTexts()
    {
        QFETCH(bool, import);
        QFETCH(QStringList, steps);
        QFETCH(QString, endStatus);
        CtProgressWindow sheet;
        sheet.Status("Preparing...");
        auto records = Records(3);
        CtMap map(std::make_shared<ScriptedBook>());
        std::unique_ptr<CtWorkerThread> thread;
        if (import) {
            thread = std::make_unique<CtImportThread>(records, map, map.AddressBook, &sheet);
        } else {
            thread = std::make_unique<CtLoadThread>(
                std::make_shared<CtImportFile>("none.txt", TextEncoding::UTF8), &sheet);
        }

        thread->ProgressStarted();
        QCoreApplication::processEvents();
        QCOMPARE(StatusOf(sheet), QStringLiteral("Preparing..."));
        QCOMPARE(BarOf(sheet)->maximum(), 0);

        thread->ProgressLength(3);
        QCoreApplication::processEvents();
        QCOMPARE(BarOf(sheet)->maximum(), 3);
        for (int i = 0; i < steps.size(); ++i) {
            QVERIFY(!thread->ProgressStep(records[size_t(i)]));
            QCoreApplication::processEvents();
            QCOMPARE(BarOf(sheet)->value(), i + 1);
            QCOMPARE(StatusOf(sheet), steps[i]);
        }
        QCOMPARE(thread->RecordIndex(), 3);
        QCOMPARE(thread->RecordCount(), 3);

        thread->ProgressEnded();
        QCoreApplication::processEvents();
        QCOMPARE(BarOf(sheet)->maximum(), 0);
        QCOMPARE(StatusOf(sheet), endStatus);

        // Past the last record nothing can be taken back: Cancel is disabled.
        QPushButton* cancel = sheet.findChild<QPushButton*>(QStringLiteral("CancelButton"));
        QVERIFY(!cancel->isEnabled());
        QVERIFY(!thread->Canceled());

        // The sheet's Cancel is what the next step returns, and the engine stopping for it is
        // what Canceled tells.
        sheet.SetCancelEnabled(true);
        cancel->click();
        QVERIFY(!thread->Canceled());
        QVERIFY(thread->ProgressStep(nullptr));
        QVERIFY(thread->Canceled());
    }

    // A load's record count is estimated from the start of a large file; records beyond it
    // raise the total instead of leaving the bar behind them.
    void stepsBeyondAnEstimatedCount()
    {
        CtProgressWindow sheet;
        auto records = Records(3);
        CtLoadThread thread(std::make_shared<CtImportFile>("none.txt", TextEncoding::UTF8), &sheet);
        thread.ProgressStarted();
        thread.ProgressLength(2);
        QCoreApplication::processEvents();
        for (size_t i = 0; i < records.size(); ++i) {
            QVERIFY(!thread.ProgressStep(records[i]));
            QCoreApplication::processEvents();
        }
        QCOMPARE(BarOf(sheet)->maximum(), 3);
        QCOMPARE(BarOf(sheet)->value(), 3);
        QCOMPARE(StatusOf(sheet), QStringLiteral("Loaded record 3 of 3"));
    }

    void loadOnTheWorkerThread()
    {
        const QString path = WriteFile(QStringLiteral("three.txt"), Lines(3));
        auto file = std::make_shared<CtImportFile>(path.toStdString(), TextEncoding::UTF8);
        CtProgressWindow sheet;
        sheet.Status("Counting records...");
        BarRecorder bar(sheet);
        Gated<CtLoadThread> thread(&sheet, file);
        QVERIFY(!thread.Busy());
        thread.RunAndWait();
        QVERIFY(!thread.Busy());
        QVERIFY(thread.Successful());
        QVERIFY(!sheet.Canceled());
        QCOMPARE(file->RecordCount(), 3);
        QCOMPARE(thread.callsOnUiThread.load(), 0);
        QCOMPARE(thread.callsOnWorker.load(), 6); // started, length, three steps, ended
        QVERIFY(bar.allOnUiThread);
        QVERIFY(!bar.values.empty());
        QCOMPARE(bar.values.back(), 3);
        QCOMPARE(StatusOf(sheet), QStringLiteral("Loaded record 3 of 3"));
        QCOMPARE(BarOf(sheet)->maximum(), 0);
    }

    void aLoadThatCannotOpenItsFileFails()
    {
        auto file = std::make_shared<CtImportFile>(
            QDir(m_dir.path()).filePath(QStringLiteral("missing.csv")).toStdString(),
            TextEncoding::UTF8);
        CtProgressWindow sheet;
        sheet.Status("Counting records...");
        CtLoadThread thread(file, &sheet);
        thread.RunAndWait();
        QVERIFY(!thread.Busy());
        QVERIFY(!thread.Successful());
        QCOMPARE(StatusOf(sheet), QStringLiteral("Counting records..."));
        QCOMPARE(BarOf(sheet)->maximum(), 0);
    }

    void cancelALoadMidway()
    {
        const QString path = WriteFile(QStringLiteral("ten.txt"), Lines(10));
        auto file = std::make_shared<CtImportFile>(path.toStdString(), TextEncoding::UTF8);
        CtProgressWindow sheet;
        Gated<CtLoadThread> thread(&sheet, file);
        thread.holdAfter = 2;
        CancelWhenHeld(sheet, thread);
        thread.Run();
        QVERIFY(thread.Busy()); // the body waits for the user's cancel
        thread.WaitUntilDone();
        QVERIFY(!thread.Busy());
        QVERIFY(sheet.Canceled());
        QVERIFY(thread.Successful());      // the engine reports a cancel as success
        QCOMPARE(thread.RecordIndex(), 3); // the step in hand when Cancel came was the last
        QVERIFY(file->RecordCount() < 10);
        // No ProgressEnded after a cancel: the sheet keeps the last step.
        QCOMPARE(BarOf(sheet)->maximum(), 10);
        QCOMPARE(BarOf(sheet)->value(), 3);
        QCOMPARE(StatusOf(sheet), QStringLiteral("Loaded record 3 of 10"));
    }

    void importOnTheWorkerThread()
    {
        auto records = Records(3);
        auto map = FirstNameMap();
        map->Group = "Friends";
        CtProgressWindow sheet;
        sheet.Status("Preparing import...");
        BarRecorder bar(sheet);
        Gated<CtImportThread> thread(&sheet, records, *map, map->AddressBook);
        thread.RunAndWait();
        QVERIFY(thread.Successful());
        QCOMPARE(thread.callsOnUiThread.load(), 0);
        QCOMPARE(thread.callsOnWorker.load(), 6);
        QVERIFY(bar.allOnUiThread);
        QVERIFY(!bar.values.empty());
        QCOMPARE(bar.values.back(), 3);
        QCOMPARE(StatusOf(sheet), QStringLiteral("Saving address book..."));
        QCOMPARE(BarOf(sheet)->maximum(), 0);
        QCOMPARE(CardCount(), 4); // three persons and the group
        ab::AddressBook reopened(m_contacts.toStdString());
        auto groups = reopened.GroupsNamed("Friends");
        QCOMPARE(groups.size(), size_t(1));
        QCOMPARE(reopened.MemberIds(*groups[0]).size(), size_t(3));
    }

    void cancelAnImportMidway()
    {
        auto records = Records(10);
        auto map = FirstNameMap();
        CtProgressWindow sheet;
        Gated<CtImportThread> thread(&sheet, records, *map, map->AddressBook);
        thread.holdAfter = 2;
        CancelWhenHeld(sheet, thread);
        thread.RunAndWait();
        QVERIFY(sheet.Canceled());
        QVERIFY(thread.Successful());
        QCOMPARE(thread.RecordIndex(), 3);
        // The sheet ends on the take-back of the three persons added.
        QCOMPARE(BarOf(sheet)->maximum(), 3);
        QCOMPARE(BarOf(sheet)->value(), 3);
        QCOMPARE(StatusOf(sheet), QStringLiteral("Undoing the import: removing record 3 of 3"));
        QCOMPARE(CardCount(), 0); // nothing saved
    }

    void cancelAnImportWaitingForAnotherSave()
    {
        // Another saver holds the folder's lock (flock conflicts between two openings of its
        // lock file, as between two processes).
        QVERIFY(QDir().mkpath(m_contacts));
        const std::filesystem::path lockFile =
            std::filesystem::path(m_contacts.toStdString()) / sys::kFolderLockFile;
        const int other = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX), 0);
        auto records = Records(3);
        auto map = FirstNameMap();
        map->Group = "Friends";
        CtProgressWindow sheet;
        CtImportThread thread(records, *map, map->AddressBook, &sheet);
        thread.Run();
        QTRY_COMPARE(StatusOf(sheet),
                     QStringLiteral("Waiting for another program to finish saving the address "
                                    "book..."));
        QPushButton* cancel = sheet.findChild<QPushButton*>(QStringLiteral("CancelButton"));
        QVERIFY(cancel->isEnabled());
        QTest::mouseClick(cancel, Qt::LeftButton);
        thread.WaitUntilDone();
        ::close(other);
        QVERIFY(thread.Successful());
        QVERIFY(thread.Canceled());
        // No card, no temporary file: only the lock file, which stays.
        QCOMPARE(QDir(m_contacts).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QString::fromStdString(std::string(sys::kFolderLockFile))});
        QVERIFY(!ab::AddressBook::Shared()->HasUnsavedChanges());
    }

    void anEmptyRangeImportsNothingAndSucceeds()
    {
        auto records = Records(3);
        auto map = FirstNameMap();
        map->RangeStart = 5;
        CtProgressWindow sheet;
        sheet.Status("Preparing import...");
        CtImportThread thread(records, *map, map->AddressBook, &sheet);
        thread.RunAndWait();
        QVERIFY(thread.Successful());
        QCOMPARE(thread.RecordIndex(), 0);
        QCOMPARE(StatusOf(sheet), QStringLiteral("Preparing import..."));
        QCOMPARE(BarOf(sheet)->maximum(), 0);
        QCOMPARE(CardCount(), 0);
    }

    void anImportThatCannotSaveFails()
    {
        // The address book's folder is a plain file: nothing can be written there.
        const QString blocked = WriteFile(QStringLiteral("blocked"), "not a folder");
        ab::AddressBook::SetSharedFolder(blocked.toStdString());
        auto records = Records(2);
        auto map = FirstNameMap();
        map->Group = "Friends";
        CtProgressWindow sheet;
        CtImportThread thread(records, *map, map->AddressBook, &sheet);
        thread.RunAndWait();
        QVERIFY(!thread.Busy());
        QVERIFY(!thread.Successful());
        QVERIFY(QFileInfo(blocked).isFile());
    }

    void anEngineCallThatThrowsEndsTheWaitAsAFailure()
    {
        auto book = std::make_shared<ScriptedBook>();
        book->body = [](CtProgressObserver* observer) -> bool {
            observer->ProgressStarted();
            throw std::runtime_error("broken");
        };
        CtMap map(book);
        std::vector<std::shared_ptr<CtRecord>> records;
        CtProgressWindow sheet;
        CtImportThread thread(records, map, book, &sheet);
        thread.RunAndWait();
        QVERIFY(!thread.Busy());
        QVERIFY(!thread.Successful());
    }

    void aThreadRunsOnceAndNeedsNoSheet()
    {
        auto book = std::make_shared<ScriptedBook>();
        book->body = [](CtProgressObserver* observer) {
            observer->ProgressStarted();
            observer->ProgressLength(2);
            const bool stop = observer->ProgressStep(nullptr) || observer->ProgressStep(nullptr);
            observer->ProgressEnded();
            return !stop;
        };
        CtMap map(book);
        std::vector<std::shared_ptr<CtRecord>> records;
        CtImportThread thread(records, map, book, nullptr);
        thread.WaitUntilDone(); // not started: returns at once
        QVERIFY(!thread.Busy());
        thread.RunAndWait();
        QVERIFY(thread.Successful());
        QCOMPARE(thread.RecordIndex(), 2);
        thread.RunAndWait();
        QCOMPARE(book->imports.load(), 1);
        QCOMPARE(thread.RecordIndex(), 2);
    }

    void destroyingARunningThreadStopsTheEngine()
    {
        auto book = std::make_shared<ScriptedBook>();
        std::atomic<bool> toldToStop{false};
        book->body = [&toldToStop](CtProgressObserver* observer) {
            // Steps until told to stop; a stop that never comes ends the work after a few
            // seconds, so that the destructor's wait ends and the test fails.
            observer->ProgressLength(1000000);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < until) {
                if (observer->ProgressStep(nullptr)) {
                    toldToStop = true;
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        };
        CtMap map(book);
        std::vector<std::shared_ptr<CtRecord>> records;
        CtProgressWindow sheet;
        auto thread = std::make_unique<CtImportThread>(records, map, book, &sheet);
        thread->Run();
        QTRY_VERIFY(thread->RecordIndex() > 0);
        thread.reset();
        QVERIFY(toldToStop.load());
        QVERIFY(!sheet.Canceled());
        // Updates still queued for the gone thread are dropped.
        QCoreApplication::processEvents();
    }
};

ZUBO_QT_TEST_MAIN(WorkerThreadsTest)
#include "WorkerThreadsTest.moc"
