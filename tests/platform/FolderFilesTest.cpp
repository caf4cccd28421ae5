#include "platform/system/FolderFiles.h"
#include "ChildProcess.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
        // This process's machine, and a clock that a test moves on.
        sys::SetThisMachineForTesting("here", "boot-here");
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
};

// What another user or program may plant in the folder under the name of one of the program's
// own files (a symbolic link to a file outside the folder, a named pipe, a folder, a second name
// of a file outside) is refused by each use of such a file: the folder's lock and turn files,
// a temporary file flushed or read, an owner file asked whether its owner is dead. Nothing is
// waited on (each use runs in a child process, killed, failing the test, should it hang), nothing
// is followed, the file outside stays as it was (bytes, times, names), and so does what was
// planted. The refusal tells what is in the way, in words for the user too.
TEST_F(FolderFilesTest, OwnFilesRefuseWhatOthersPlantUnderTheirNames)
{
    const std::string temp = ".zubo-" + std::string(kOwner) + "-7";
    const struct
    {
        const char* what;
        std::function<void(const fs::path&)> plant;
        int error;
        const char* words;
    } plants[] = {
        {"a symbolic link to a file outside",
         [&](const fs::path& at) { fs::create_symlink(m_outside, at); }, ELOOP,
         "is a symbolic link"},
        {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         EINVAL, "is a named pipe"},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, EISDIR, "is a folder"},
        {"a second name of a file outside",
         [&](const fs::path& at) { fs::create_hard_link(m_outside, at); }, EMLINK,
         "has a second name elsewhere"},
    };
    constexpr int kUntold = -1; // refused, without an error to tell
    const auto take = [](int dirfd) {
        sys::FolderLock lock;
        return lock.Take(dirfd, {}) == Outcome::Failed ? errno : 0;
    };
    // Each use gives the error it was refused with, 0 when it went through.
    const struct
    {
        const char* what;
        std::string name;
        std::function<int(int dirfd)> use;
    } uses[] = {
        {"the folder's lock file", std::string(sys::kFolderLockFile), take},
        {"the folder's turn file", std::string(sys::kFolderTurnFile), take},
        {"a temporary file flushed", temp,
         [&](int dirfd) { return sys::SyncFileAt(dirfd, temp) ? 0 : errno; }},
        {"a temporary file read", temp,
         [&](int dirfd) { return sys::ReadOwnFileAt(dirfd, temp) ? 0 : errno; }},
        {"an owner file", OwnerFile(kOwner),
         [&](int dirfd) {
             // A temporary file of that owner: removed only when its owner is taken for dead.
             if (::close(::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)) != 0)
                 return 100;
             sys::RemoveDeadTemporaries(dirfd);
             return ::faccessat(dirfd, temp.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 ? kUntold : 0;
         }},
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

            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                ::_exit(use.use(m_dirfd) & 0xff);
            int status = 0;
            if (!WaitForChild(child, status, std::chrono::seconds(10)) || !WIFEXITED(status)) {
                ADD_FAILURE() << "it hangs, or ends otherwise";
                continue;
            }
            const bool tells = use.name != OwnerFile(kOwner);
            EXPECT_EQ(WEXITSTATUS(status), (tells ? plant.error : kUntold) & 0xff);

            ASSERT_EQ(::stat(m_outside.c_str(), &outsideAfter), 0);
            EXPECT_EQ(TempFolder::Read(m_outside), "theirs");
            EXPECT_EQ(outsideAfter.st_nlink, outside.st_nlink);
            EXPECT_EQ(outsideAfter.st_mtim.tv_sec, outside.st_mtim.tv_sec);
            EXPECT_EQ(outsideAfter.st_mtim.tv_nsec, outside.st_mtim.tv_nsec);
            EXPECT_EQ(outsideAfter.st_ctim.tv_sec, outside.st_ctim.tv_sec);
            EXPECT_EQ(outsideAfter.st_ctim.tv_nsec, outside.st_ctim.tv_nsec);
            EXPECT_EQ(fs::symlink_status(at).type(), planted) << "what was planted stays";
            if (tells) {
                EXPECT_EQ(sys::OwnFileRefusal(at, plant.error),
                          "\"" + at.string() + "\" " + plant.words);
            }
        }
    EXPECT_EQ(sys::OwnFileRefusal(m_dir / "x", ENOENT), "") << "no refusal";
}

// An owner file names the machine and process that hold it, and its holder renews its
// modification time, its sign of life: when it gives out a temporary name or takes the folder's
// lock, at most every few minutes (a look at the clock otherwise). So does the turn file that
// the lock's take makes, which names its maker alike and goes with the lock.
TEST_F(FolderFilesTest, OwnerAndTurnFilesNameTheirMachineAndAreKeptAlive)
{
    const std::string pid = std::to_string(::getpid()) + "@" + PidSpace();
    const std::shared_ptr<sys::TemporaryClaim> claim = sys::ClaimTemporaryFiles(m_dirfd);
    ASSERT_TRUE(claim);
    const std::string owner = OwnerFile(sys::TemporaryOwner(claim->Name("x")));
    EXPECT_EQ(TempFolder::Read(m_dir / owner), "here boot-here " + pid + "\n");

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
    EXPECT_EQ(TempFolder::Read(m_dir / turn).rfind("here boot-here " + pid + " ", 0), 0u);

    SetTime(owner, 1000);
    SetTime(turn, 1000);
    m_now += sys::kSignOfLifeEvery;
    claim->Name("y");
    EXPECT_GT(TimeOf(owner), 1000);
    EXPECT_GT(TimeOf(turn), 1000) << "the turn file is kept alive alike";

    lock.Release();
    EXPECT_FALSE(Exists(turn));
}

// A temporary file whose owner's lock is free is dead when its owner file names this machine (its
// boot id; or names none, as an earlier version wrote it); when it names another machine, whose
// locks may not reach this one, only once that owner has shown no sign of life for a long time.
// An owner whose lock is held is alive however long silent.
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
    };
    const std::string owner = OwnerFile(kOwner);
    const std::string temp = ".zubo-" + std::string(kOwner) + "-1";
    const std::int64_t start = m_now;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_now = start;
        TempFolder::Write(m_dir / owner, c.names);
        TempFolder::Write(m_dir / temp, "BEGIN:VCARD");
        SetTime(owner, start);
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
// there is replaced when this machine left it (its maker would hold the lock), when another
// machine's has shown no sign of life for a long time, or when one that names nobody is older
// than the wait; another machine's is waited for in slices (a wait that can be given up, that
// ends when the turn file goes) for a bounded time, after which the take fails and names that
// machine. Where the folder refuses exclusive create the lock alone decides; a turn file that
// cannot be made fails the take, and a lock the file system refuses fails at once, never waited
// on. Whatever the outcome, a take that fails holds nothing.
TEST_F(FolderFilesTest, SavesTakeTurnsThroughTheTurnFile)
{
    enum class Wait { Forever, GiveUp, TillItGoes };
    const std::string turn(sys::kFolderTurnFile);
    const std::string theirs = "there boot-there 7 1.0\n";
    const struct
    {
        const char* what;
        std::optional<std::string> found; // the turn file there before
        std::int64_t silent;              // since its last sign of life
        Wait wait;
        std::optional<std::pair<sys::FileOp, int>> fault;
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
         static_cast<int>(sys::kTurnWaitLimit / 30),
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
        {"another machine's, that lasts too long",
         theirs,
         0,
         Wait::Forever,
         {},
         Outcome::Failed,
         EBUSY,
         static_cast<int>(sys::kTurnWaitLimit / 30),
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
        {"one naming nobody",
         "",
         0,
         Wait::Forever,
         {},
         Outcome::Taken,
         0,
         static_cast<int>(sys::kTurnWaitLimit / 30),
         true},
        {"a folder that refuses exclusive create", std::nullopt, 0, Wait::Forever,
         std::pair{sys::FileOp::TurnCreate, EOPNOTSUPP}, Outcome::Taken, 0, 0, false},
        {"a turn file that cannot be made", std::nullopt, 0, Wait::Forever,
         std::pair{sys::FileOp::TurnCreate, EACCES}, Outcome::Failed, EACCES, 0, false},
        {"a lock the file system refuses", std::nullopt, 0, Wait::Forever,
         std::pair{sys::FileOp::Lock, ENOLCK}, Outcome::Failed, ENOLCK, 0, false},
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
            sys::InjectFaultForTesting(c.fault->first, c.fault->second);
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
