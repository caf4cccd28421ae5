// How the program ends while its windows, and an import on its worker thread, are still there.
//
// Losing the display: when the X server goes away, Qt's X platform calls exit() from inside the
// running event loop, so the exit handlers run while everything still runs. The program must
// end as any toolkit program does (status 1, or 0 when a quit got there first), with no crash
// and no sanitizer report, and the contacts folder must be left as a kill -9 at that moment
// would leave it: every card whole, every member of a group with a card of its own. Each case
// starts an X server of its own, starts the program on it, waits until the program is ready,
// kills the server and, should the program not notice by itself, sends SIGTERM.
//
// SIGTERM (the end of a session) while an import runs: the window refuses to close, so the
// preferences are saved at once and quitting is tried again; once the worker has ended the
// program quits with status 0.
//
// The program is the executable itself, or, for an import in progress, this test program run
// as a child that holds its import's worker at a chosen point (the test's own crash handler
// would stand between a signal and the program's).
#include "gui/AppTestSupport.h"

#include "MapLinks.h"
#include "editor/CtImportThread.h"
#include "editor/CtWorkerThread.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtMap.h"
#include "platform/addressbook/AddressBook.h"
#include "ui/MenuCommands.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSemaphore>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const kChildOption = "--import-child";

// How long a program of a test (the X server, the program under test, a window probe) is given to
// answer: long enough for a machine whose cores each run several other programs at the moment.
// Every wait for an answer waits for it within this limit, however many steps it takes; none
// gives up on a step early and starts it again, which on a busy machine may never end.
constexpr int kAnswerLimitMs = 120000;

// ---- the child: an import held by a gate when the display goes ----

// The child's gate. Never destroyed: the worker it holds runs on while the process exits.
struct ChildGate
{
    CtWorkerThread::Point point = CtWorkerThread::Point::Step;
    // Exit goes on only once the save has put a card into this folder (empty: at once).
    std::filesystem::path waitForACardIn;
    std::atomic<bool> used{false};
    QSemaphore held;
    QSemaphore release;
};

ChildGate& TheChildGate()
{
    static auto& gate = *new ChildGate();
    return gate;
}

bool HoldsACard(const std::filesystem::path& folder)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() == ".vcf") {
            return true;
        }
    }
    return false;
}

extern "C" void ReleaseChildGateAtExit()
{
    ChildGate& gate = TheChildGate();
    gate.release.release();
    if (!gate.waitForACardIn.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!HoldsACard(gate.waitForACardIn) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Whether `done` came true within `ms` milliseconds of processing events.
template <typename Condition> bool ProcessEventsUntil(Condition done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return done();
}

// argv: the program, kChildOption, the case, the file to import, the contacts folder. The
// cases: where the import is when exit begins ("step": at a record; "ended": after the last
// record, before the save; "saving": in the save, once it has put a card in place), or
// "signal": held at a record until a quit has been refused (the preferences file is written
// then). Prints "held" once the import's worker waits at its point, then runs the event loop
// and returns what it returns.
int RunImportChild(int argc, char** argv)
{
    if (argc != 5) {
        return 64;
    }
    const bool signal = std::strcmp(argv[2], "signal") == 0;
    const bool atStep = signal || std::strcmp(argv[2], "step") == 0;
    const bool saving = std::strcmp(argv[2], "saving") == 0;
    const QString file = QString::fromLocal8Bit(argv[3]);
    const std::string contacts = argv[4];
    int appArgc = 1;
    App app(appArgc, argv);
    CtImportWindow::RegisterDocumentWindows();
    DialogTestHooks::SetActive(true);
    DialogTestHooks::QueueAnswer(DialogButton::Cancel); // Don't View, after the import
    TheApp()->Activated = true;                         // no update check
    TheApp()->Event_Open();
    ab::AddressBook::SetSharedFolder(contacts);

    ChildGate& gate = TheChildGate();
    gate.point = atStep ? CtWorkerThread::Point::Step : CtWorkerThread::Point::Ended;
    if (saving) {
        gate.waitForACardIn = contacts;
    }
    CtWorkerThread::SetGateForTesting([](CtWorkerThread& thread, CtWorkerThread::Point point) {
        ChildGate& held = TheChildGate();
        if (point == held.point && qobject_cast<CtImportThread*>(&thread) &&
            !held.used.exchange(true)) {
            held.held.release();
            // Until exit begins, or a quit was refused (a child left alone ends in time).
            held.release.tryAcquire(1, 60000);
        }
    });

    auto map = std::make_unique<CtMap>(std::make_shared<CtAppleAddressBook>());
    map->AppendLink(Link("FirstName", 0));
    map->Group = "Friends";
    auto* window = new CtImportWindow(std::move(map));
    window->show();
    DialogTestHooks::QueueFile(file);
    if (!MenuCommands::DispatchTo(QStringLiteral("FileChooseImportFile"), window) ||
        !ProcessEventsUntil([window] { return !window->Waiting(); }, 20000)) {
        return 65;
    }
    if (!MenuCommands::DispatchTo(QStringLiteral("FileImport"), window) ||
        !gate.held.tryAcquire(1, 20000)) {
        return 66;
    }
    // Registered last, so it runs before the exit handlers registered earlier (the objects made
    // so far go after it): the worker goes on while they run.
    std::atexit(ReleaseChildGateAtExit);
    QTimer refused;
    if (signal) {
        const QString prefs = QDir(QString::fromStdString(App::PreferencesFolder().string()))
                                  .filePath(QStringLiteral("Zubo.prefs"));
        QObject::connect(&refused, &QTimer::timeout, &app, [&refused, prefs] {
            if (QFile::exists(prefs)) {
                refused.stop();
                TheChildGate().release.release();
            }
        });
        refused.start(10);
    }
    std::printf("held\n");
    std::fflush(stdout);
    return app.exec();
}

// ---- the parent ----

// What is left of `deadline`, for a QProcess wait (which takes -1 for no limit).
int Remaining(const QDeadlineTimer& deadline)
{
    return deadline.isForever() ? -1
                                : static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1));
}

// An X server of the test's own, on the first free display (the server picks it).
class OwnXServer
{
public:
    ~OwnXServer() { Kill(); }

    bool Start()
    {
        m_server.setProgram(QStringLiteral("Xvfb"));
        m_server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                               QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                               QStringLiteral("-screen"), QStringLiteral("0"),
                               QStringLiteral("800x600x24")});
        m_server.setProcessChannelMode(QProcess::SeparateChannels);
        m_server.setStandardErrorFile(QProcess::nullDevice());
        m_server.start();
        QDeadlineTimer deadline(kAnswerLimitMs);
        if (!m_server.waitForStarted(Remaining(deadline))) {
            return false;
        }
        // The number comes once the server takes connections.
        QByteArray output;
        while (!output.contains('\n') && !deadline.hasExpired() &&
               m_server.state() == QProcess::Running) {
            m_server.waitForReadyRead(100);
            output += m_server.readAllStandardOutput();
        }
        bool ok = false;
        const int number = output.trimmed().toInt(&ok);
        m_display = ok ? QStringLiteral(":%1").arg(number) : QString();
        return ok;
    }

    QString Display() const { return m_display; }

    // As when the connection is cut: the server ends at once.
    void Kill()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }

private:
    QProcess m_server;
    QString m_display;
};

// Looks, with xwininfo, for a top-level window on `display` whose name contains `title` and
// that is on screen. A probe (a shell running xwininfo for the window list, then for each window
// of that name) is never cut short for being slow: its answer counts whenever it comes, within
// the test's limit. Nor does one that has not answered hold the look up: while none has, a new
// probe starts beside the others every few seconds, a few at a time, in case one has stalled.
class WindowProbes
{
public:
    WindowProbes(QString display, QString title)
        : m_display(std::move(display)), m_title(std::move(title))
    {
    }
    ~WindowProbes()
    {
        for (const auto& probe : m_probes) {
            probe->kill();
            probe->waitForFinished(-1);
        }
    }
    WindowProbes(const WindowProbes&) = delete;
    WindowProbes& operator=(const WindowProbes&) = delete;

    // Whether the window was seen on screen before `deadline`, events running meanwhile.
    bool WaitUntilShown(const QDeadlineTimer& deadline)
    {
        for (;;) {
            for (auto it = m_probes.begin(); it != m_probes.end();) {
                QProcess& probe = **it;
                if (probe.state() != QProcess::NotRunning) {
                    ++it;
                    continue;
                }
                if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) {
                    return true;
                }
                it = m_probes.erase(it); // not shown yet: another probe asks again
            }
            if (deadline.hasExpired()) {
                return false;
            }
            const bool stalled = !m_probes.empty() && m_lastStart.hasExpired();
            if (m_probes.empty() || (stalled && m_probes.size() < kMostProbes)) {
                Start();
            }
            QTest::qWait(20);
        }
    }

private:
    static constexpr size_t kMostProbes = 4;
    static constexpr int kStallMs = 5000;

    void Start()
    {
        // $1 the display, $2 the title; ends with 0 when a window of that name is viewable.
        static const QString script = QStringLiteral(
            "xwininfo -display \"$1\" -root -children | {\n"
            "  while read -r id rest; do\n"
            "    case \"$id $rest\" in 0x*\\\"\"$2\"*) ;; *) continue ;; esac\n"
            "    xwininfo -display \"$1\" -id \"$id\" | grep -q 'Map State: IsViewable' && exit 0\n"
            "  done\n"
            "  exit 1\n"
            "}\n");
        auto probe = std::make_unique<QProcess>();
        probe->setStandardOutputFile(QProcess::nullDevice());
        probe->setStandardErrorFile(QProcess::nullDevice());
        probe->start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), script, QStringLiteral("probe"), m_display, m_title});
        m_probes.push_back(std::move(probe));
        m_lastStart.setRemainingTime(kStallMs);
    }

    QString m_display;
    QString m_title;
    std::vector<std::unique_ptr<QProcess>> m_probes;
    QDeadlineTimer m_lastStart;
};

// The .vcf files of `folder`, by name.
QStringList Cards(const QString& folder)
{
    QStringList cards;
    QDirIterator it(folder, {QStringLiteral("*.vcf")}, QDir::Files);
    while (it.hasNext()) {
        cards << it.next();
    }
    return cards;
}

} // namespace

class ProgramExitTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // The environment of a program on `display` ("" for the offscreen platform), with the
    // preferences in `config`.
    QProcessEnvironment Environment(const QString& display, const QString& config) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (display.isEmpty()) {
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        } else {
            environment.insert(QStringLiteral("DISPLAY"), display);
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
        environment.insert(QStringLiteral("XDG_DATA_HOME"),
                           QDir(m_dir.path()).filePath(QStringLiteral("data")));
        return environment;
    }
    QString Config() const { return QDir(m_dir.path()).filePath(QStringLiteral("config")); }

    // Sends what `program` writes to its standard error into a file (read once it has ended),
    // so that a program with much to say never waits for the test to read it.
    QString CollectErrors(QProcess& program, const QString& name) const
    {
        const QString file = QDir(m_dir.path()).filePath(name + QStringLiteral(".stderr"));
        program.setStandardErrorFile(file, QIODevice::Truncate);
        return file;
    }

    // Starts this program as a child for `what` (see RunImportChild) with a file of `persons`
    // persons, importing into `folder`; returns once its worker is held.
    static void StartChild(QProcess& child, const QString& what, int persons, const QString& folder)
    {
        QByteArray lines;
        for (int i = 0; i < persons; ++i) {
            lines += "Person " + QByteArray::number(i) + "\n";
        }
        const QString file = folder + QStringLiteral(".txt");
        WriteTestFile(file, lines);
        QVERIFY(QDir().mkpath(folder));
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(kChildOption), what, file, folder});
        QVERIFY(child.waitForStarted());
        QByteArray said;
        QDeadlineTimer deadline(kAnswerLimitMs);
        while (!said.contains("held\n") && !deadline.hasExpired() &&
               child.state() == QProcess::Running) {
            child.waitForReadyRead(100);
            said += child.readAllStandardOutput();
        }
        QVERIFY(said.contains("held\n"));
    }

    // Checks that the ended `program` ended by itself with one of `codes`, with no report of a
    // sanitizer or of the C library's heap checks in `errorsFile` (its standard error).
    static void EndedCleanly(QProcess& program, const QList<int>& codes, const QString& errorsFile)
    {
        QFile file(errorsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray errors = file.readAll();
        QVERIFY2(program.exitStatus() == QProcess::NormalExit, errors.constData());
        QVERIFY2(codes.contains(program.exitCode()), errors.constData());
        for (const char* report : {"Sanitizer", "runtime error", "malloc", "corrupt", "free()"}) {
            QVERIFY2(!errors.contains(report), errors.constData());
        }
    }

    // Kills the X server under the running `program`, sends SIGTERM should it not notice by
    // itself, and checks that it ends as a toolkit program does.
    static void LoseTheDisplay(OwnXServer& server, QProcess& program, const QString& errorsFile)
    {
        server.Kill();
        if (!program.waitForFinished(5000)) {
            QCOMPARE(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
            QVERIFY(program.waitForFinished(kAnswerLimitMs));
        }
        EndedCleanly(program, {1, 0}, errorsFile);
    }

    // What is in `folder` is whole, and no group lists a person without a card; returns the
    // number of cards.
    static int CheckFolder(const QString& folder)
    {
        std::set<QByteArray> uids;
        std::set<QByteArray> members;
        const QStringList cards = Cards(folder);
        for (const QString& path : cards) {
            QFile card(path);
            if (!card.open(QIODevice::ReadOnly)) {
                return -1;
            }
            const QByteArray text = card.readAll();
            if (!text.startsWith("BEGIN:VCARD\r\n") || !text.endsWith("END:VCARD\r\n")) {
                qWarning("not a whole card: %s", qPrintable(path));
                return -1;
            }
            for (const QByteArray& line : text.split('\n')) {
                const QByteArray value = line.trimmed();
                if (value.startsWith("UID:")) {
                    uids.insert(value.mid(4));
                } else if (value.startsWith("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:")) {
                    members.insert(value.mid(36));
                }
            }
        }
        for (const QByteArray& member : members) {
            if (uids.count(member) == 0) {
                qWarning("a member without a card: %s", member.constData());
                return -1;
            }
        }
        return static_cast<int>(cards.size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("config")));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("data")));
        // No update check at launch: the program is to reach no server.
        WriteTestFile(QDir(Config()).filePath(QStringLiteral("Zubo.prefs")),
                      "<Preferences Version=\"\"><CheckForUpdateAtLaunch>false"
                      "</CheckForUpdateAtLaunch></Preferences>");
    }

    void lostDisplayWithAnEditorWindow()
    {
        OwnXServer server;
        QVERIFY(server.Start());
        QProcess program;
        program.setProcessEnvironment(Environment(server.Display(), Config()));
        const QString errors = CollectErrors(program, QStringLiteral("editor"));
        program.start(QStringLiteral(ZUBO_EXECUTABLE), QStringList());
        QVERIFY(program.waitForStarted());
        WindowProbes probes(server.Display(), QStringLiteral("Untitled"));
        if (!probes.WaitUntilShown(QDeadlineTimer(kAnswerLimitMs))) {
            // Why: the program's state and what it said, and the windows the server has.
            QProcess windows;
            windows.start(QStringLiteral("xwininfo"),
                          {QStringLiteral("-display"), server.Display(), QStringLiteral("-root"),
                           QStringLiteral("-children")});
            windows.waitForFinished(10000);
            QFile said(errors);
            said.open(QIODevice::ReadOnly);
            qWarning(
                "the program %s (exit %d); it said: %s; it wrote: %s; the server's windows: %s",
                program.state() == QProcess::Running ? "runs" : "ended", program.exitCode(),
                said.readAll().constData(), program.readAllStandardOutput().constData(),
                windows.readAllStandardOutput().constData());
            QFAIL("no editor window on the program's display");
        }
        LoseTheDisplay(server, program, errors);
    }

    void lostDisplayDuringAnImport_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<bool>("saving"); // cards are in place when the process ends
        QTest::newRow("at a record") << QStringLiteral("step") << false;
        QTest::newRow("after the last record, before the save") << QStringLiteral("ended") << false;
        QTest::newRow("in the save") << QStringLiteral("saving") << true;
    }

    void lostDisplayDuringAnImport()
    {
        QFETCH(QString, point);
        QFETCH(bool, saving);
        const QString folder = QDir(m_dir.path()).filePath(QStringLiteral("book-") + point);
        OwnXServer server;
        QVERIFY(server.Start());
        QProcess child;
        child.setProcessEnvironment(Environment(server.Display(), Config()));
        const QString errors = CollectErrors(child, point);
        StartChild(child, point, 300, folder);
        LoseTheDisplay(server, child, errors);
        const int cards = CheckFolder(folder);
        QVERIFY(cards >= 0);
        QVERIFY(!saving || cards > 0);
    }

    void terminationSignalDuringAnImport()
    {
        // Fresh preferences: the file is written when the first quit is refused.
        const QString config = QDir(m_dir.path()).filePath(QStringLiteral("config-signal"));
        QVERIFY(QDir().mkpath(config));
        const QString folder = QDir(m_dir.path()).filePath(QStringLiteral("book-signal"));
        QProcess child;
        child.setProcessEnvironment(Environment(QString(), config));
        const QString errors = CollectErrors(child, QStringLiteral("signal"));
        StartChild(child, QStringLiteral("signal"), 20, folder);
        QCOMPARE(::kill(static_cast<pid_t>(child.processId()), SIGTERM), 0);
        QVERIFY2(child.waitForFinished(kAnswerLimitMs),
                 "the program did not quit once its worker ended");
        EndedCleanly(child, {0}, errors);
        QCOMPARE(CheckFolder(folder), 21); // the persons and their group
        QVERIFY(QFile::exists(QDir(config).filePath(QStringLiteral("Zubo.prefs"))));
    }
};

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kChildOption) == 0) {
        return RunImportChild(argc, argv);
    }
    QCoreApplication app(argc, argv);
    ProgramExitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "ProgramExitTest.moc"
