#include "platform/system/FolderFiles.h"
#include "ChildProcess.h"
#include "TempFolder.h"
#include "platform/system/SystemInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The number of this process's PID namespace ("" where unknown).
std::string PidSpace()
{
    char link[64] = {};
    if (::readlink("/proc/self/ns/pid", link, sizeof link - 1) <= 0)
        return {};
    const std::string text(link);
    const std::size_t open = text.find('['), close = text.find(']');
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : text.substr(open + 1, close - open - 1);
}

// This process's number, PID namespace and start time as its owner and turn files name them
// ("<number>@<namespace> machine=<machine id> start=<start>"), for the machine id given; with
// `start`, as if it had started then.
std::string ThisProcess(const std::string& machine, std::optional<std::uint64_t> start = {})
{
    return std::to_string(::getpid()) + "@" + PidSpace() + " machine=" + machine +
           " start=" + std::to_string(start.value_or(sys::ProcessStartTime(::getpid()).value()));
}

// The number of a process that has ended (and been waited for).
pid_t EndedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

constexpr std::string_view kOwner = "abcdefghij123"; // an owner's name: 13 letters and digits

std::string OwnerFile(std::string_view owner)
{
    return ".zubo-" + std::string(owner) + ".owner";
}

// Whether the inotify descriptor `opens` (watching a folder's opens) tells of an open of the
// file `name` of that folder.
bool OpenedIn(int opens, const std::string& name)
{
    alignas(inotify_event) char events[8192];
    bool opened = false;
    for (;;) {
        const ssize_t got = ::read(opens, events, sizeof events);
        if (got <= 0)
            return opened;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0 && name == event->name)
                opened = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

using Outcome = sys::FolderLock::Outcome;

} // namespace

class FolderFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir);
        m_dirfd = sys::OpenFolder(m_dir);
        ASSERT_GE(m_dirfd, 0);
        // This process's machine, booted kUp seconds ago, and a clock that a test moves on.
        sys::SetThisMachineForTesting("here", "boot-here", "machine-here", m_booted);
        sys::SetClockForTesting([this] { return m_now.load(); });
    }
    void TearDown() override
    {
        if (m_dirfd >= 0)
            ::close(m_dirfd);
        sys::ClearFaultsForTesting();
        sys::SetClockForTesting({});
        sys::SetThisMachineForTesting({});
    }

    // Sets the modification time of the file `name` of the folder.
    void SetTime(const std::string& name, std::int64_t seconds)
    {
        const timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(m_dirfd, name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    std::int64_t TimeOf(const std::string& name) const
    {
        struct stat info
        {
        };
        EXPECT_EQ(::fstatat(m_dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0) << name;
        return info.st_mtim.tv_sec;
    }
    bool Exists(const std::string& name) const
    {
        return fs::exists(fs::symlink_status(m_dir / name));
    }
    // Whether the folder's lock (the flock on its lock file) is free.
    bool LockFree() const
    {
        const int fd = ::openat(m_dirfd, std::string(sys::kFolderLockFile).c_str(),
                                O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    }

    TempFolder m_temp{"zubo-folderfiles"};
    fs::path m_dir = m_temp.Path() / "book";
    fs::path m_outside = m_temp.Path() / "outside";
    int m_dirfd = -1;
    std::atomic<std::int64_t> m_now{static_cast<std::int64_t>(std::time(nullptr))};
    // Less than the silence after which another machine's turn file is left over.
    static constexpr std::int64_t kUp = sys::kTurnSilentLimit / 3;
    const std::int64_t m_booted = m_now - kUp;
};

// What another user or program may plant in the folder under the name of one of the program's
// own files (a symbolic link to a file outside the folder, a named pipe, a folder, a second name
// of a file outside) is refused by each use of such a file: the folder's lock and turn files,
// a temporary file flushed, read or written into, an owner file asked whether its owner is dead.
// Nothing is waited on (each use runs in a child process, killed, failing the test, should it
// hang), nothing is followed, and what is no regular file is not even opened (where O_NONBLOCK
// does not reach the server, as on sshfs, opening a pipe would hang the mount): its type is
// looked at first. The file outside stays as it was (bytes, times, names), and so does what was
// planted. The refusal tells what is in the way, in words for the user too.
//
// A second name is refused only where the program would write into a file it did not just make:
// the lock file (only locked), a file only read or flushed, an owner file (only locked and read)
// may have one, as every file of a copy of the folder made with hard links has. A turn file that
// is a second name of another program's file is read, and refused for what it holds.
TEST_F(FolderFilesTest, OwnFilesRefuseWhatOthersPlantUnderTheirNames)
{
    const std::string temp = ".zubo-" + std::string(kOwner) + "-7";
    enum class Kind { Link, Pipe, Folder, SecondName };
    const struct
    {
        const char* what;
        Kind kind;
        std::function<void(const fs::path&)> plant;
        int error;
        const char* words;
    } plants[] = {
        {"a symbolic link to a file outside", Kind::Link,
         [&](const fs::path& at) { fs::create_symlink(m_outside, at); }, ELOOP,
         "is a symbolic link"},
        {"a named pipe", Kind::Pipe,
         [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL,
         "is a named pipe"},
        {"a folder", Kind::Folder, [](const fs::path& at) { fs::create_directory(at); }, EISDIR,
         "is a folder"},
        {"a second name of a file outside", Kind::SecondName,
         [&](const fs::path& at) { fs::create_hard_link(m_outside, at); }, EMLINK,
         "has a second name elsewhere"},
    };
    constexpr int kUntold = -1; // refused, without an error to tell
    const auto take = [](int dirfd) {
        sys::FolderLock lock;
        return lock.Take(dirfd, {}) == Outcome::Failed ? errno : 0;
    };
    // Each use gives the error it was refused with, 0 when it went through; `secondName` is what
    // it gives for a second name, and `goes` whether that name is removed then.
    const struct
    {
        const char* what;
        std::string name;
        std::function<int(int dirfd)> use;
        int secondName;
        bool goes;
    } uses[] = {
        {"the folder's lock file", std::string(sys::kFolderLockFile), take, 0, false},
        {"the folder's turn file", std::string(sys::kFolderTurnFile), take, EBADMSG, false},
        {"a temporary file flushed", temp,
         [&](int dirfd) { return sys::SyncFileAt(dirfd, temp) ? 0 : errno; }, 0, false},
        {"a temporary file read", temp,
         [&](int dirfd) { return sys::ReadOwnFileAt(dirfd, temp) ? 0 : errno; }, 0, false},
        {"a temporary file written into", temp,
         [&](int dirfd) {
             const int fd = sys::OpenOwnFileAt(dirfd, temp, O_WRONLY);
             return fd >= 0 ? ::close(fd) : errno;
         },
         EMLINK, false},
        {"an owner file", OwnerFile(kOwner),
         [&](int dirfd) {
             // A temporary file of that owner: removed only when its owner is taken for dead.
             if (::close(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)) != 0)
                 return 100;
             sys::RemoveDeadTemporaries(dirfd);
             return ::faccessat(dirfd, temp.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 ? kUntold : 0;
         },
         // Its owner names nobody and holds no lock: dead, and its files go.
         0, true},
    };
    for (const auto& use : uses)
        for (const auto& plant : plants) {
            SCOPED_TRACE(testing::Message() << plant.what << " as " << use.what);
            for (const auto& entry : fs::directory_iterator(m_dir))
                fs::remove_all(entry.path());
            TempFolder::Write(m_outside, "theirs");
            const fs::path at = m_dir / use.name;
            plant.plant(at);
            struct stat outside
            {
            }, outsideAfter{};
            ASSERT_EQ(::stat(m_outside.c_str(), &outside), 0);
            const fs::file_type planted = fs::symlink_status(at).type();
            // Every open of a file of the folder, as the kernel sees it.
            const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            ASSERT_GE(opens, 0);
            ASSERT_GE(::inotify_add_watch(opens, m_dir.c_str(), IN_OPEN), 0);

            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                ::_exit(use.use(m_dirfd) & 0xff);
            int status = 0;
            const bool ended = WaitForChild(child, status, std::chrono::seconds(10));
            const bool opened = OpenedIn(opens, use.name);
            ::close(opens);
            if (!ended || !WIFEXITED(status)) {
                ADD_FAILURE() << "it hangs, or ends otherwise";
                continue;
            }
            const bool secondName = plant.kind == Kind::SecondName;
            const bool tells = use.name != OwnerFile(kOwner);
            const int expected = secondName ? use.secondName : tells ? plant.error : kUntold;
            EXPECT_EQ(WEXITSTATUS(status), expected & 0xff);
            if (!secondName) {
                EXPECT_FALSE(opened) << "opened";
            }

            ASSERT_EQ(::stat(m_outside.c_str(), &outsideAfter), 0);
            EXPECT_EQ(TempFolder::Read(m_outside), "theirs");
            EXPECT_EQ(outsideAfter.st_mtim.tv_sec, outside.st_mtim.tv_sec);
            EXPECT_EQ(outsideAfter.st_mtim.tv_nsec, outside.st_mtim.tv_nsec);
            if (secondName && use.goes) {
                EXPECT_FALSE(Exists(use.name)) << "it went with its owner's files";
                EXPECT_EQ(outsideAfter.st_nlink, outside.st_nlink - 1);
                continue;
            }
            EXPECT_EQ(outsideAfter.st_nlink, outside.st_nlink);
            EXPECT_EQ(outsideAfter.st_ctim.tv_sec, outside.st_ctim.tv_sec);
            EXPECT_EQ(outsideAfter.st_ctim.tv_nsec, outside.st_ctim.tv_nsec);
            EXPECT_EQ(fs::symlink_status(at).type(), planted) << "what was planted stays";
            if (tells) {
                EXPECT_EQ(sys::OwnFileRefusal(at, plant.error),
                          "\"" + at.string() + "\" " + plant.words);
            }
        }
    EXPECT_EQ(sys::OwnFileRefusal(m_dir / "x", EBADMSG),
              "\"" + (m_dir / "x").string() + "\" holds text that Zubo did not write");
    EXPECT_EQ(sys::OwnFileRefusal(m_dir / "x", ENOENT), "") << "no refusal";
}

// An owner file names the machine and process that hold it (the machine's id, which outlives
// its boots, the boot's id, the process's number and start time), and its holder renews its
// modification time, its sign of life: when it gives out a temporary name or takes the folder's
// lock, at most every few minutes (a look at the clock otherwise). So does the turn file that
// the lock's take makes, which names its maker alike and goes with the lock.
TEST_F(FolderFilesTest, OwnerAndTurnFilesNameTheirMachineAndAreKeptAlive)
{
    const std::string process = ThisProcess("machine-here");
    const std::shared_ptr<sys::TemporaryClaim> claim = sys::ClaimTemporaryFiles(m_dirfd);
    ASSERT_TRUE(claim);
    const std::string owner = OwnerFile(sys::TemporaryOwner(claim->Name("x")));
    EXPECT_EQ(TempFolder::Read(m_dir / owner), "here boot-here " + process + "\n");

    SetTime(owner, 1000);
    m_now += sys::kSignOfLifeEvery - 1;
    claim->UniqueName();
    EXPECT_EQ(TimeOf(owner), 1000) << "not renewed before its time";
    m_now += 1;
    claim->UniqueName();
    EXPECT_GT(TimeOf(owner), 1000) << "renewed when a name is given out";

    const std::string turn(sys::kFolderTurnFile);
    SetTime(owner, 1000);
    m_now += sys::kSignOfLifeEvery;
    sys::FolderLock lock;
    ASSERT_EQ(lock.Take(m_dirfd, {}), Outcome::Taken);
    EXPECT_GT(TimeOf(owner), 1000) << "renewed when the lock is taken";
    EXPECT_EQ(TempFolder::Read(m_dir / turn).rfind("here boot-here " + process + " ", 0), 0u);

    SetTime(owner, 1000);
    SetTime(turn, 1000);
    m_now += sys::kSignOfLifeEvery;
    claim->Name("y");
    EXPECT_GT(TimeOf(owner), 1000);
    EXPECT_GT(TimeOf(turn), 1000) << "the turn file is kept alive alike";

    lock.Release();
    EXPECT_FALSE(Exists(turn));
}

// A temporary file whose owner's lock is free is dead when its owner file names this boot of this
// machine (its boot id; or names none, as an earlier version wrote it) and no process of it
// runs, or one whose number was given again (it started at another time); when it names an
// earlier boot of this machine (the same machine id, another boot id) and its last sign of life
// came before this boot began: after a power cut the next import settles the dead save at
// once. When it names another machine, whose locks may not reach this one, only once that owner
// has shown no sign of life for a long time. An owner whose lock is held is alive however long
// silent.
TEST_F(FolderFilesTest, AnOwnerOnAnotherMachineIsDeadOnlyAfterALongSilence)
{
    const std::int64_t kLong = sys::kSilentHolderLimit;
    // This process (running), one that has ended, each in this PID namespace, and this process's
    // number in another namespace (where it names nothing here).
    const std::string space = PidSpace();
    ASSERT_FALSE(space.empty());
    const std::string running = std::to_string(::getpid()) + "@" + space;
    const std::string ended = std::to_string(EndedProcess()) + "@" + space;
    const std::string elsewhere = std::to_string(::getpid()) + "@1";
    const struct
    {
        const char* what;
        std::string names;
        std::int64_t silent;
        bool held;
        bool dead;
        bool beforeBoot = false; // its last sign of life came before this boot began
    } cases[] = {
        {"this machine", "here boot-here 12\n", 0, false, true},
        {"this machine under another host name", "there boot-here 12\n", 0, false, true},
        {"an earlier version's file, naming none", "", 0, false, true},
        {"another machine", "there boot-there 12\n", 0, false, false},
        {"another machine, silent not quite long", "there boot-there 12\n", kLong - 1, false,
         false},
        {"another machine, silent long", "there boot-there 12\n", kLong, false, true},
        {"this host name, booted another time", "here boot-before 12\n", 0, false, false},
        {"this host name, booted another time, silent long", "here boot-before 12\n", kLong, false,
         true},
        {"another machine that knows no boot id", "there - 12\n", 0, false, false},
        {"another machine holding its lock, silent long", "there boot-there 12\n", kLong, true,
         false},
        {"this machine holding its lock", "here boot-here 12\n", 0, true, false},
        // Two mounts of one folder whose locks do not reach each other (FUSE): the lock is free,
        // but the process runs.
        {"this machine, its process running", "here boot-here " + running + "\n", 0, false, false},
        {"this machine, its process running, silent long", "here boot-here " + running + "\n",
         kLong, false, true},
        {"this machine, its process ended", "here boot-here " + ended + "\n", 0, false, true},
        {"this machine, another PID namespace", "here boot-here " + elsewhere + "\n", 0, false,
         true},
        // Lines that name the machine's id and the process's start time.
        {"this boot, its process running", "here boot-here " + ThisProcess("machine-here") + "\n",
         0, false, false},
        {"this boot, its process number given to another process",
         "here boot-here " + ThisProcess("machine-here", 1) + "\n", 0, false, true},
        {"an earlier boot of this machine", "here boot-before 12 machine=machine-here start=5\n", 0,
         false, true, true},
        {"an earlier boot of this machine, under another host name",
         "there boot-before 12 machine=machine-here\n", 0, false, true, true},
        {"an earlier boot of this machine holding its lock",
         "here boot-before 12 machine=machine-here\n", 0, true, false, true},
        {"the machine id of this one, renewed since this boot began (a copied system image)",
         "here boot-before 12 machine=machine-here\n", 0, false, false},
        {"another machine of this host name", "here boot-before 12 machine=machine-there\n", 0,
         false, false, true},
    };
    const std::string owner = OwnerFile(kOwner);
    const std::string temp = ".zubo-" + std::string(kOwner) + "-1";
    const std::int64_t start = m_now;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_now = start;
        TempFolder::Write(m_dir / owner, c.names);
        TempFolder::Write(m_dir / temp, "BEGIN:VCARD");
        SetTime(owner, c.beforeBoot ? m_booted - 1 : start);
        m_now = start + c.silent;
        const int held = ::open((m_dir / owner).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (c.held) {
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_EQ(sys::TemporaryOwners(m_dirfd).IsDead(temp), c.dead);
        sys::RemoveDeadTemporaries(m_dirfd);
        ::close(held);
        EXPECT_EQ(Exists(temp), !c.dead);
        EXPECT_EQ(Exists(owner), !c.dead);
        fs::remove(m_dir / owner);
        fs::remove(m_dir / temp);
    }
}

// Saves take turns also where the lock does not reach from one machine to another: the lock's
// take makes the turn file by exclusive create, and its release removes it. A turn file found
// there is replaced when this boot of this machine left it (its maker would hold the lock, or has
// ended, or its number was given to another process since), when an earlier boot of this machine
// left it, when another machine's has shown no sign of life for a long time, or when an empty one
// (an earlier version's, made and not filled) is older than the wait; another machine's is waited
// for in slices (a wait that can be given up, that ends when the turn file goes) for a bounded
// time, after which the take fails and names that machine. One holding what Zubo never writes
// there is neither waited for nor removed: the take fails at once and names the file. An
// exclusive create refused with EPERM (sshfs's server, when another machine made the file first)
// waits its turn when the file is there, and tries again when it is not. Where the folder refuses
// exclusive create the lock alone decides; a turn file that cannot be made fails the take, and a
// lock the file system refuses fails at once, never waited on. Whatever the outcome, a take that
// fails holds nothing.
TEST_F(FolderFilesTest, SavesTakeTurnsThroughTheTurnFile)
{
    enum class Wait { Forever, GiveUp, TillItGoes };
    const std::string turn(sys::kFolderTurnFile);
    const std::string theirs = "there boot-there 7 1.0\n";
    const std::string running = "here boot-here " + ThisProcess("machine-here") + " 1.0\n";
    const std::string earlierBoot = "here boot-before 7 machine=machine-here start=9 1.0\n";
    const int waitLimit = static_cast<int>(sys::kTurnWaitLimit / 30);
    struct Fault
    {
        sys::FileOp op;
        int error;
        int count = 0; // 0: every one
    };
    const struct
    {
        const char* what;
        std::optional<std::string> found; // the turn file there before
        std::int64_t silent;              // since its last sign of life
        Wait wait;
        std::optional<Fault> fault;
        Outcome outcome;
        int error;
        int waits; // calls of `waiting`
        bool made; // a turn file of this process while the lock is held
    } cases[] = {
        {"none", std::nullopt, 0, Wait::Forever, {}, Outcome::Taken, 0, 0, true},
        {"this machine's, left over",
         "here boot-here 99999 1.0\n",
         0,
         Wait::Forever,
         {},
         Outcome::Taken,
         0,
         0,
         true},
        {"another machine's, that goes meanwhile",
         theirs,
         0,
         Wait::TillItGoes,
         {},
         Outcome::Taken,
         0,
         2,
         true},
        {"another machine's, given up", theirs, 0, Wait::GiveUp, {}, Outcome::GivenUp, 0, 1, false},
        {"this machine's, its maker running (through another mount)",
         "here boot-here " + std::to_string(::getpid()) + "@" + PidSpace() + " 1.0\n",
         0,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBUSY,
         waitLimit,
         false},
        {"this machine's, its maker running, silent long",
         "here boot-here " + std::to_string(::getpid()) + "@" + PidSpace() + " 1.0\n",
         sys::kTurnSilentLimit,
         Wait::Forever,
         {},
         Outcome::Taken,
         0,
         0,
         true},
        {"this boot's, its maker running, named by its start too",
         running,
         0,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBUSY,
         waitLimit,
         false},
        {"this boot's, its maker's number given to another process",
         "here boot-here " + ThisProcess("machine-here", 1) + " 1.0\n",
         0,
         Wait::Forever,
         {},
         Outcome::Taken,
         0,
         0,
         true},
        // After a power cut: no wait for the dead save's turn.
        {"an earlier boot's of this machine",
         earlierBoot,
         kUp + 1,
         Wait::Forever,
         {},
         Outcome::Taken,
         0,
         0,
         true},
        {"the machine id of this one, renewed since this boot began (a copied system image)",
         earlierBoot,
         0,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBUSY,
         waitLimit,
         false},
        {"another machine's of this host name, silent since before this boot",
         "here boot-before 7 machine=machine-there 1.0\n",
         kUp + 1,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBUSY,
         waitLimit,
         false},
        {"another machine's, that lasts too long",
         theirs,
         0,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBUSY,
         waitLimit,
         false},
        {"another machine's, silent long",
         theirs,
         sys::kTurnSilentLimit,
         Wait::Forever,
         {},
         Outcome::Taken,
         0,
         0,
         true},
        {"an empty one (an earlier version's, not filled)",
         "",
         0,
         Wait::Forever,
         {},
         Outcome::Taken,
         0,
         waitLimit,
         true},
        {"one that is not Zubo's",
         "theirs\n",
         0,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBADMSG,
         0,
         false},
        {"one that is not Zubo's, silent long",
         "here boot-here\n",
         sys::kTurnSilentLimit,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBADMSG,
         0,
         false},
        {"an exclusive create refused with EPERM, another machine's turn there", theirs, 0,
         Wait::TillItGoes, Fault{sys::FileOp::TurnCreate, EPERM, 3}, Outcome::Taken, 0, 2, true},
        {"an exclusive create refused with EPERM once, nothing there", std::nullopt, 0,
         Wait::Forever, Fault{sys::FileOp::TurnCreate, EPERM, 1}, Outcome::Taken, 0, 0, true},
        {"an exclusive create always refused with EPERM, nothing there", std::nullopt, 0,
         Wait::Forever, Fault{sys::FileOp::TurnCreate, EPERM}, Outcome::Failed, EPERM, 0, false},
        // No claim for the turn file's temporary name: one of no owner.
        {"owner files whose lock the file system refuses", std::nullopt, 0, Wait::Forever,
         Fault{sys::FileOp::OwnerLock, ENOLCK}, Outcome::Taken, 0, 0, true},
        {"a folder that refuses exclusive create", std::nullopt, 0, Wait::Forever,
         Fault{sys::FileOp::TurnCreate, EOPNOTSUPP}, Outcome::Taken, 0, 0, false},
        {"a turn file that cannot be made", std::nullopt, 0, Wait::Forever,
         Fault{sys::FileOp::TurnCreate, EACCES}, Outcome::Failed, EACCES, 0, false},
        {"a lock the file system refuses", std::nullopt, 0, Wait::Forever,
         Fault{sys::FileOp::Lock, ENOLCK}, Outcome::Failed, ENOLCK, 0, false},
    };
    const std::int64_t start = m_now;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_now = start;
        if (c.found) {
            TempFolder::Write(m_dir / turn, *c.found);
            SetTime(turn, start - c.silent);
        }
        if (c.fault)
            sys::InjectFaultForTesting(c.fault->op, c.fault->error, 0, c.fault->count);
        int waits = 0;
        const auto waiting = [&] {
            ++waits;
            m_now += 30; // each slice half a minute later
            if (c.wait == Wait::TillItGoes && waits == 2)
                fs::remove(m_dir / turn);
            // A wait that should have ended (or never begun) is given up rather than hang.
            return c.wait == Wait::GiveUp || waits > 10;
        };
        sys::FolderLock lock;
        errno = 0;
        EXPECT_EQ(lock.Take(m_dirfd, waiting), c.outcome);
        const int error = errno;
        sys::ClearFaultsForTesting();
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ(lock.Held(), c.outcome == Outcome::Taken);
        if (c.outcome == Outcome::Failed) {
            EXPECT_EQ(error, c.error);
            const sys::FolderLock::Refusal refusal = sys::FolderLock::LastRefusal();
            EXPECT_EQ(refusal.host, c.error == EBUSY ? c.found->substr(0, c.found->find(' ')) : "");
            EXPECT_EQ(refusal.file, c.error == EBADMSG ? turn : "") << "the file named";
        }
        if (c.made) {
            EXPECT_EQ(TempFolder::Read(m_dir / turn).rfind("here boot-here ", 0), 0u);
        } else if (c.found) {
            EXPECT_EQ(TempFolder::Read(m_dir / turn), *c.found) << "another's turn stays";
        } else {
            EXPECT_FALSE(Exists(turn));
        }
        lock.Release();
        EXPECT_TRUE(LockFree());
        EXPECT_EQ(Exists(turn), c.found && !c.made && c.wait != Wait::TillItGoes);
        fs::remove(m_dir / turn);
        // Nothing else of the take stays: no temporary file, no owner file.
        EXPECT_EQ(TempFolder::Entries(m_dir).size(), 0u);
    }
}

// The release removes the turn file only while it is the one its take made: one that another
// machine put in its place meanwhile stays.
TEST_F(FolderFilesTest, AReleaseLeavesATurnFileThatIsNotItsOwn)
{
    const std::string turn(sys::kFolderTurnFile);
    sys::FolderLock lock;
    ASSERT_EQ(lock.Take(m_dirfd, {}), Outcome::Taken);
    TempFolder::Write(m_temp.Path() / "new", "there boot-there 7 1.0\n");
    fs::rename(m_temp.Path() / "new", m_dir / turn);
    lock.Release();
    EXPECT_EQ(TempFolder::Read(m_dir / turn), "there boot-there 7 1.0\n");
}

// A turn file is taken away only while it is the version judged: a left-over one, or the release's
// own. When another machine's save puts its live turn file under the name at that moment (it
// took the left-over one away itself, or took this one for left over), that one stays, and a
// take waits for its turn.
TEST_F(FolderFilesTest, ATurnFileTakenAwayIsNeverALiveOne)
{
    const std::string turn(sys::kFolderTurnFile);
    const std::string theirs = "there boot-there 7 2.0\n";
    struct Reset
    {
        ~Reset() { sys::SetTurnRecorderForTesting({}); }
    } reset;
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "at the release" : "left over");
        fs::remove(m_dir / turn);
        if (!release)
            TempFolder::Write(m_dir / turn, "here boot-here 99999 1.0\n"); // its maker is dead
        bool met = false;
        const auto meet = [&](const std::string& op) {
            // The move of the turn file away: theirs is put in its place just before.
            if (met || !op.starts_with("rename " + turn + " "))
                return;
            met = true;
            TempFolder::Write(m_temp.Path() / "new", theirs);
            fs::rename(m_temp.Path() / "new", m_dir / turn);
        };
        sys::FolderLock lock;
        if (!release)
            sys::SetTurnRecorderForTesting(meet);
        int waits = 0;
        const Outcome taken = lock.Take(m_dirfd, [&] { return ++waits > 0; });
        if (release) {
            ASSERT_EQ(taken, Outcome::Taken);
            sys::SetTurnRecorderForTesting(meet);
            lock.Release();
        } else {
            EXPECT_EQ(taken, Outcome::GivenUp) << "their turn is waited for";
            EXPECT_EQ(waits, 1);
        }
        sys::SetTurnRecorderForTesting({});
        EXPECT_TRUE(met);
        EXPECT_EQ(TempFolder::Read(m_dir / turn), theirs) << "their turn file stays";
        lock.Release();
        EXPECT_EQ(TempFolder::Read(m_dir / turn), theirs);
        EXPECT_EQ(TempFolder::Entries(m_dir).size(), 1u) << "nothing else stays";
    }
}

// A turn file is written whole and flushed before it has its name: a reader never finds it half
// made, and a save killed while making it (its process killed just before the file gets its
// name, or just before its release takes it away) makes no later save wait: the file it left
// under a name of its own goes with its other files, and its turn file names a dead process.
TEST_F(FolderFilesTest, ATurnFileIsNeverSeenHalfMade)
{
    const std::string turn(sys::kFolderTurnFile);
    struct Reset
    {
        ~Reset() { sys::SetTurnRecorderForTesting({}); }
    } reset;
    {
        std::vector<std::string> ops;
        std::string named; // what the file held as it got its name
        sys::SetTurnRecorderForTesting([&](const std::string& op) {
            ops.push_back(op);
            if (op.starts_with("rename ") && op.ends_with(" " + turn))
                named = TempFolder::Read(m_dir / op.substr(7, op.find(' ', 7) - 7));
        });
        sys::FolderLock lock;
        ASSERT_EQ(lock.Take(m_dirfd, {}), Outcome::Taken);
        sys::SetTurnRecorderForTesting({});
        const std::string text = TempFolder::Read(m_dir / turn);
        EXPECT_EQ(text.rfind("here boot-here " + ThisProcess("machine-here") + " ", 0), 0u);
        EXPECT_EQ(named, text) << "whole when it got its name";
        ASSERT_EQ(ops.size(), 2u);
        const std::string temp = ops[1].substr(7, ops[1].find(' ', 7) - 7);
        EXPECT_EQ(ops[0], "flush " + temp) << "flushed first";
        EXPECT_EQ(ops[1], "rename " + temp + " " + turn);
    }
    for (const char* moment : {"named", "released"}) {
        SCOPED_TRACE(testing::Message() << "killed before it is " << moment);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const bool named = std::string_view(moment) == "named";
            sys::SetTurnRecorderForTesting([&](const std::string& op) {
                const bool naming = op.ends_with(" " + turn);
                if (op.starts_with("rename ") && (naming == named))
                    ::kill(::getpid(), SIGKILL);
            });
            sys::FolderLock lock;
            if (lock.Take(m_dirfd, {}) == Outcome::Taken)
                lock.Release();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_TRUE(WaitForChild(child, status, std::chrono::seconds(10)));
        ASSERT_TRUE(WIFSIGNALED(status));
        int waits = 0;
        sys::FolderLock lock;
        EXPECT_EQ(lock.Take(m_dirfd, [&] { return ++waits > 0; }), Outcome::Taken);
        EXPECT_EQ(waits, 0);
        lock.Release();
        sys::RemoveDeadTemporaries(m_dirfd);
        EXPECT_EQ(TempFolder::Entries(m_dir).size(), 0u) << "nothing of the dead save stays";
    }
}

// A copy of the folder made with hard links (cp -al) shares every file with the folder it was
// made from: the lock file, a dead save's turn file, owner file and temporary file. Saves take
// their turns in both folders, and in each the dead save's files go, while the other folder
// keeps its own names of them.
TEST_F(FolderFilesTest, AFolderCopiedWithHardLinksWorksInBoth)
{
    const fs::path copy = m_temp.Path() / "copy";
    const std::string owner = OwnerFile(kOwner);
    const std::string temp = ".zubo-" + std::string(kOwner) + "-1";
    {
        sys::FolderLock lock;
        ASSERT_EQ(lock.Take(m_dirfd, {}), Outcome::Taken);
    }
    const std::string ended = std::to_string(EndedProcess()) + "@" + PidSpace();
    TempFolder::Write(m_dir / std::string(sys::kFolderTurnFile),
                      "here boot-here " + ended + " machine=machine-here 1.0\n");
    TempFolder::Write(m_dir / owner, "here boot-here " + ended + " machine=machine-here\n");
    TempFolder::Write(m_dir / temp, "BEGIN:VCARD");
    fs::create_directory(copy);
    for (const auto& entry : fs::directory_iterator(m_dir))
        fs::create_hard_link(entry.path(), copy / entry.path().filename());
    const int copyfd = sys::OpenFolder(copy);
    ASSERT_GE(copyfd, 0);
    for (const int dirfd : {copyfd, m_dirfd}) {
        SCOPED_TRACE(dirfd == copyfd ? "the copy" : "the folder copied");
        int waits = 0;
        sys::FolderLock lock;
        EXPECT_EQ(lock.Take(dirfd, [&] { return ++waits > 0; }), Outcome::Taken);
        EXPECT_EQ(waits, 0);
        lock.Release();
        sys::RemoveDeadTemporaries(dirfd);
    }
    ::close(copyfd);
    EXPECT_EQ(TempFolder::Entries(m_dir).size(), 0u);
    EXPECT_EQ(TempFolder::Entries(copy).size(), 0u);
}
