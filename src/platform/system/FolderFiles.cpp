#include "platform/system/FolderFiles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <random>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace sys {

namespace {

// ---- injected faults ----

struct Fault
{
    int error = 0;
    int skip = 0;
    int count = 0; // failures left; 0 with an error set: no end
    bool active = false;
};

std::atomic<bool> g_faultsSet{false};
std::mutex g_faultMutex;
std::array<Fault, 9> g_faults;

// True (errno set) when the operation is to fail.
bool Injected(FileOp op)
{
    if (!g_faultsSet.load(std::memory_order_relaxed))
        return false;
    std::lock_guard lock(g_faultMutex);
    Fault& fault = g_faults[static_cast<std::size_t>(op)];
    if (!fault.active)
        return false;
    if (fault.skip > 0) {
        --fault.skip;
        return false;
    }
    if (fault.count > 0 && --fault.count == 0)
        fault.active = false;
    errno = fault.error;
    return true;
}

std::mutex g_recorderMutex;
std::atomic<bool> g_recorderSet{false};

std::function<void(const std::string&)>& Recorder()
{
    static auto& recorder = *new std::function<void(const std::string&)>;
    return recorder;
}

void Record(const std::string& what)
{
    if (!g_recorderSet.load(std::memory_order_relaxed))
        return;
    std::lock_guard lock(g_recorderMutex);
    if (Recorder())
        Recorder()(what);
}

} // namespace

void InjectFaultForTesting(FileOp op, int error, int skip, int count)
{
    std::lock_guard lock(g_faultMutex);
    g_faults[static_cast<std::size_t>(op)] = Fault{error, skip, count, true};
    g_faultsSet.store(true);
}

void ClearFaultsForTesting()
{
    std::lock_guard lock(g_faultMutex);
    g_faults = {};
    g_faultsSet.store(false);
}

void SetFileOpRecorderForTesting(std::function<void(const std::string&)> recorder)
{
    std::lock_guard lock(g_recorderMutex);
    Recorder() = std::move(recorder);
    g_recorderSet.store(static_cast<bool>(Recorder()));
}

int OpenFolder(const std::filesystem::path& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

namespace {

bool WriteBytes(int fd, std::string_view bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool WriteAll(int fd, std::string_view bytes)
{
    if (Injected(FileOp::Write))
        return false;
    return WriteBytes(fd, bytes);
}

bool WriteNewFile(int dirfd, const std::string& name, std::string_view bytes, unsigned mode)
{
    return WriteNewFileInPieces(
        dirfd, name, [&](const std::function<bool(std::string_view)>& put) { return put(bytes); },
        mode);
}

bool WriteNewFileInPieces(int dirfd, const std::string& name, const Pieces& pieces, unsigned mode)
{
    const int fd =
        ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    // One write as far as an injected failure is concerned, however many pieces it has.
    const bool wrote = !Injected(FileOp::Write) &&
                       pieces([&](std::string_view piece) { return WriteBytes(fd, piece); });
    const int error = errno;
    if (::close(fd) != 0 || !wrote) {
        ::unlinkat(dirfd, name.c_str(), 0);
        errno = wrote ? errno : error;
        return false;
    }
    return true;
}

int OpenOwnFileAt(int dirfd, const std::string& name, int flags, unsigned mode)
{
    const bool making = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
    // Not blocking, so that a pipe or device in the file's place is refused rather than waited
    // on; for a regular file the flag changes nothing, and it is taken off again.
    const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd < 0) {
        if (errno == ENXIO || errno == ENODEV)
            errno = EINVAL; // a pipe nobody reads, a socket, a device without its driver
        return -1;          // ELOOP for a symbolic link, EISDIR for a folder opened to write
    }
    struct stat info
    {
    };
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else if (!S_ISREG(info.st_mode))
        error = EINVAL;
    else if (info.st_nlink > 1 && !making)
        error = EMLINK; // a second name of a file elsewhere, planted under the program's name
    else if (const int now = ::fcntl(fd, F_GETFL);
             (flags & O_NONBLOCK) == 0 && (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0))
        error = errno;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string OwnFileRefusal(const std::filesystem::path& file, int error)
{
    std::string what;
    switch (error) {
    case ELOOP:
        what = "is a symbolic link";
        break;
    case EISDIR:
        what = "is a folder";
        break;
    case EMLINK:
        what = "has a second name elsewhere";
        break;
    case EINVAL: {
        struct stat info
        {
        };
        if (::lstat(file.c_str(), &info) != 0)
            what = "is no regular file";
        else if (S_ISFIFO(info.st_mode))
            what = "is a named pipe";
        else if (S_ISSOCK(info.st_mode))
            what = "is a socket";
        else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode))
            what = "is a device";
        else if (S_ISDIR(info.st_mode))
            what = "is a folder";
        else if (S_ISLNK(info.st_mode))
            what = "is a symbolic link";
        else
            what = "is no regular file";
        break;
    }
    default:
        return {};
    }
    return "\"" + file.string() + "\" " + what;
}

namespace {

bool Sync(int fd, const std::string& what)
{
    Record("flush " + what);
    if (Injected(FileOp::Flush))
        return false;
    return ::fsync(fd) == 0;
}

} // namespace

bool SyncDescriptor(int fd)
{
    return Sync(fd, "#" + std::to_string(fd));
}

bool SyncFileAt(int dirfd, const std::string& name)
{
    const int fd = OpenOwnFileAt(dirfd, name, O_RDONLY);
    if (fd < 0)
        return false;
    const bool ok = Sync(fd, name);
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool SyncFolder(int dirfd)
{
    return Sync(dirfd, ".");
}

bool SyncFileSystem(int dirfd)
{
    Record("flush *");
    if (Injected(FileOp::Flush))
        return false;
    return ::syncfs(dirfd) == 0;
}

bool RenameAt(int dirfd, const std::string& from, const std::string& to, bool noReplace)
{
    Record("rename " + from + " " + to);
    if (Injected(FileOp::Rename))
        return false;
    if (!noReplace)
        return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0;
    if (!Injected(FileOp::RenameFlags) &&
        ::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (!RenameFlagsRefused(errno))
        return false; // EEXIST: `to` is there
    // No rename flags here (NFS, sshfs, FUSE): a hard link refuses an existing name as the flag
    // does. Should the first name then not go, the file has both: the temporary one goes with
    // its owner's clean-up.
    if (LinkAt(dirfd, from, to)) {
        ::unlinkat(dirfd, from.c_str(), 0);
        return true;
    }
    if (!LinksRefused(errno))
        return false; // EEXIST as above; ENOENT: no `from`
    // No hard links either: a file made under the name between this look and the rename is
    // replaced.
    struct stat info
    {
    };
    if (::fstatat(dirfd, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0;
}

bool RenameFlagsRefused(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

bool LinksRefused(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == EXDEV ||
           error == ENOSYS;
}

bool ExchangeAt(int dirfd, const std::string& from, const std::string& to)
{
    Record("exchange " + from + " " + to);
    if (Injected(FileOp::Rename) || Injected(FileOp::Exchange) || Injected(FileOp::RenameFlags))
        return false;
    return ::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_EXCHANGE) == 0;
}

bool LinkAt(int dirfd, const std::string& from, const std::string& to)
{
    if (Injected(FileOp::Link))
        return false;
    return ::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0;
}

bool ExchangeUnsupported(int error)
{
    return RenameFlagsRefused(error);
}

bool RenamePath(const std::filesystem::path& from, const std::filesystem::path& to)
{
    Record("rename " + from.filename().string() + " " + to.filename().string());
    if (Injected(FileOp::Rename))
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveAt(int dirfd, const std::string& name)
{
    return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
}

namespace {

FileStamp StampOf(const struct stat& info)
{
    return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec),
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(info.st_ctim.tv_sec),
                     static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

} // namespace

std::optional<FileStamp> StampAt(int dirfd, const std::string& name)
{
    struct stat info
    {
    };
    if (::fstatat(dirfd, name.c_str(), &info, 0) != 0)
        return std::nullopt;
    return StampOf(info);
}

bool ReadOpenFileInPieces(int fd, FileStamp* stamp, const std::function<bool(std::int64_t)>& size,
                          const std::function<void(std::string_view)>& take)
{
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    bool read = false;
    if (::fstat(fd, &info) != 0) {
        // errno tells
    } else if (!S_ISREG(info.st_mode) || info.st_size < 0) {
        errno = EINVAL;
    } else if (!size || size(static_cast<std::int64_t>(info.st_size))) {
        if (stamp)
            *stamp = StampOf(info);
        // At most the size found on opening: a file written on meanwhile ends there.
        std::string piece(static_cast<std::size_t>(std::min<off_t>(info.st_size, 64 * 1024)), '\0');
        std::int64_t left = info.st_size;
        read = true;
        while (left > 0) {
            const ssize_t got = ::read(fd, piece.data(),
                                       static_cast<std::size_t>(std::min<std::int64_t>(
                                           left, static_cast<std::int64_t>(piece.size()))));
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                read = false;
                break;
            }
            take(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            left -= got;
        }
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return read;
}

namespace {

// The whole content of the open file `fd` (closed here), as ReadFileAt reads it.
std::optional<std::string> ReadOpenFile(int fd, FileStamp* stamp)
{
    std::string text;
    bool fits = true;
    const bool read = ReadOpenFileInPieces(
        fd, stamp,
        [&](std::int64_t size) {
            try {
                text.reserve(static_cast<std::size_t>(size));
            } catch (const std::exception&) {
                fits = false;
            }
            return fits;
        },
        [&](std::string_view piece) { text.append(piece); });
    if (!read) {
        if (!fits)
            errno = ENOMEM;
        return std::nullopt;
    }
    return text;
}

} // namespace

std::optional<std::string> ReadFileAt(int dirfd, const std::string& name, FileStamp* stamp)
{
    return ReadOpenFile(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), stamp);
}

std::optional<std::string> ReadOwnFileAt(int dirfd, const std::string& name, FileStamp* stamp)
{
    return ReadOpenFile(OpenOwnFileAt(dirfd, name, O_RDONLY), stamp);
}

// ---- other machines ----

namespace {

struct Machine
{
    std::string host, boot;
    // The process, and its PID namespace (the number of /proc/self/ns/pid; "" where unknown):
    // only within one namespace of one running kernel does a process number name one process.
    long pid = 0;
    std::string pidSpace;
};

// A name as one word of a holder's line: blanks and control characters become '?'; "-" for
// none.
std::string Word(std::string text)
{
    if (text.empty())
        return "-";
    for (char& c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
            c = '?';
    return text;
}

std::mutex g_machineMutex;

std::optional<Machine>& MachineForTesting()
{
    static auto& machine = *new std::optional<Machine>;
    return machine;
}

std::function<std::int64_t()>& ClockForTesting()
{
    static auto& now = *new std::function<std::int64_t()>;
    return now;
}

Machine ThisMachine()
{
    // The boot id tells one running kernel from any other: processes that share it share their
    // locks, whatever their host names (a container may have a name of its own).
    // Never destroyed: a thread may still ask while the process exits.
    static const Machine& real = *new Machine([] {
        Machine machine;
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0)
            machine.host = host;
        std::ifstream boot("/proc/sys/kernel/random/boot_id");
        std::getline(boot, machine.boot);
        machine.host = Word(machine.host);
        machine.boot = Word(machine.boot);
        char link[64] = {};
        const ssize_t got = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
        const std::string_view space(link, got > 0 ? static_cast<std::size_t>(got) : 0);
        const std::size_t open = space.find('['), close = space.find(']');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
            machine.pidSpace = std::string(space.substr(open + 1, close - open - 1));
        return machine;
    }());
    std::lock_guard lock(g_machineMutex);
    Machine machine = MachineForTesting() ? *MachineForTesting() : real;
    machine.pidSpace = real.pidSpace;
    machine.pid = ::getpid();
    return machine;
}

// Seconds since 1970, by the system's clock or the test's.
std::int64_t Now()
{
    {
        std::lock_guard lock(g_machineMutex);
        if (ClockForTesting())
            return ClockForTesting()();
    }
    return static_cast<std::int64_t>(::time(nullptr));
}

// The line that names this machine and process in an owner file or the turn file.
std::string HolderLine()
{
    const Machine machine = ThisMachine();
    std::string line = machine.host + ' ' + machine.boot + ' ' + std::to_string(machine.pid);
    if (!machine.pidSpace.empty())
        line += '@' + machine.pidSpace;
    return line;
}

// The machine named by a holder's file; nothing when it names none (not yet written whole, or
// written by a version of the program that named none).
std::optional<Machine> HolderOf(std::string_view text)
{
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, end);
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        words.push_back(line.substr(0, blank));
        line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    if (words.size() < 3 || words[0].empty() || words[1].empty())
        return std::nullopt;
    Machine holder;
    holder.host = std::string(words[0]);
    holder.boot = std::string(words[1]);
    // "<process>" or "<process>@<PID namespace>"
    const std::string_view process = words[2].substr(0, words[2].find('@'));
    const auto [last, error] =
        std::from_chars(process.data(), process.data() + process.size(), holder.pid);
    if (error != std::errc() || last != process.data() + process.size() || holder.pid <= 0)
        holder.pid = 0;
    if (const std::size_t at = words[2].find('@'); at != std::string_view::npos)
        holder.pidSpace = std::string(words[2].substr(at + 1));
    return holder;
}

bool OnThisMachine(const Machine& holder)
{
    const Machine machine = ThisMachine();
    if (holder.boot != "-" && machine.boot != "-")
        return holder.boot == machine.boot;
    return holder.host == machine.host;
}

// Whether the holder, of this machine, may still run: a lock free here says it is gone only
// where locks reach it, and two mounts of one folder (FUSE) may each keep their locks to
// themselves. Its process is asked where it shares this process's PID namespace; elsewhere (a
// container) its number means nothing here, and the lock decides as before.
bool MayRunHere(const Machine& holder)
{
    const Machine machine = ThisMachine();
    if (holder.pid <= 0 || holder.pidSpace.empty() || holder.pidSpace != machine.pidSpace)
        return false;
    return ::kill(static_cast<pid_t>(holder.pid), 0) == 0 || errno == EPERM;
}

// ---- signs of life ----

// The files whose modification time this process renews while it holds them, each with the
// time it was last renewed.
struct SignsOfLife
{
    std::mutex mutex;
    std::vector<std::pair<int, std::int64_t>> held;
    bool timer = false;
};

SignsOfLife& TheSignsOfLife()
{
    static SignsOfLife& signs = *[] {
        auto* made = new SignsOfLife;
        // A child made by fork holds none of its parent's files, and has no timer.
        ::pthread_atfork([] { TheSignsOfLife().mutex.lock(); },
                         [] { TheSignsOfLife().mutex.unlock(); },
                         [] {
                             SignsOfLife& s = TheSignsOfLife();
                             s.held.clear();
                             s.timer = false;
                             s.mutex.unlock();
                         });
        return made;
    }();
    return signs;
}

void RenewSignsOfLife()
{
    SignsOfLife& signs = TheSignsOfLife();
    std::lock_guard lock(signs.mutex);
    if (signs.held.empty())
        return;
    const std::int64_t now = Now();
    for (auto& [fd, renewed] : signs.held)
        if (now - renewed >= kSignOfLifeEvery) {
            ::futimens(fd, nullptr); // a file system that refuses keeps the time of its making
            renewed = now;
        }
}

// Renews the sign of life of the open file `fd` from now on, until StopKeepingAlive.
void KeepAlive(int fd)
{
    SignsOfLife& signs = TheSignsOfLife();
    std::lock_guard lock(signs.mutex);
    signs.held.emplace_back(fd, Now());
    if (signs.timer)
        return;
    // Also for a holder that gives out no name for a long time (a save waiting for the user).
    try {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(kSignOfLifeEvery));
                RenewSignsOfLife();
            }
        }).detach();
        signs.timer = true;
    } catch (const std::exception&) {
        // no thread to be had: the signs are renewed on use only
    }
}

void StopKeepingAlive(int fd)
{
    SignsOfLife& signs = TheSignsOfLife();
    std::lock_guard lock(signs.mutex);
    std::erase_if(signs.held, [fd](const auto& held) { return held.first == fd; });
}

// True for the errors with which OpenOwnFileAt refuses what it finds under a name.
bool OwnFileRefused(int error)
{
    return error == ELOOP || error == EISDIR || error == EINVAL || error == EMLINK;
}

} // namespace

void SetThisMachineForTesting(std::string host, std::string boot)
{
    std::lock_guard lock(g_machineMutex);
    if (host.empty())
        MachineForTesting().reset();
    else
        MachineForTesting() = Machine{Word(std::move(host)), Word(std::move(boot)), 0, {}};
}

void SetClockForTesting(std::function<std::int64_t()> now)
{
    std::lock_guard lock(g_machineMutex);
    ClockForTesting() = std::move(now);
}

// ---- the lock ----

FolderLock::~FolderLock()
{
    Release();
}

namespace {

thread_local FolderLock::Refusal t_refusal;

// Opens the folder's lock file, making it when it is not there yet; -1 (errno set) otherwise.
int OpenLockFile(int dirfd)
{
    return OpenOwnFileAt(dirfd, std::string(kFolderLockFile), O_RDWR | O_CREAT, 0600);
}

// True for the errors with which a folder refuses an exclusive create.
bool ExclusiveCreateRefused(int error)
{
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// What a turn file holds: its maker, and when it was made to the nanosecond, so that no two
// turn files hold the same bytes.
std::string TurnText()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return HolderLine() + ' ' + std::to_string(now.tv_sec) + '.' + std::to_string(now.tv_nsec) +
           '\n';
}

// Fails a take on a file of the folder that is not what the program made under that name.
FolderLock::Outcome Refused(const std::string& file)
{
    if (OwnFileRefused(errno))
        t_refusal = FolderLock::Refusal{errno, file, {}};
    return FolderLock::Outcome::Failed;
}

} // namespace

FolderLock::Refusal FolderLock::LastRefusal()
{
    return t_refusal;
}

FolderLock::Outcome FolderLock::Take(int dirfd, const Waiting& waiting)
{
    Release();
    t_refusal = {};
    using namespace std::chrono_literals;
    const int fd = OpenLockFile(dirfd);
    if (fd < 0)
        return Refused(std::string(kFolderLockFile));
    const auto end = [fd](Outcome outcome) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return outcome;
    };
    for (;;) {
        if (Injected(FileOp::Lock))
            return end(Outcome::Failed);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return end(Outcome::Failed); // no lock to be had: nobody may write unlocked
        if (waiting && waiting())
            return end(Outcome::GivenUp);
        std::this_thread::sleep_for(50ms); // the slice: another process holds the lock
    }
    const Outcome turn = TakeTurn(dirfd, waiting);
    if (turn != Outcome::Taken) {
        ::flock(fd, LOCK_UN);
        return end(turn);
    }
    m_fd = fd;
    RenewSignsOfLife();
    return Outcome::Taken;
}

FolderLock::Outcome FolderLock::TakeTurn(int dirfd, const Waiting& waiting)
{
    using namespace std::chrono_literals;
    const std::string name(kFolderTurnFile);
    const std::int64_t since = Now();
    for (;;) {
        const std::string text = TurnText();
        const int fd = Injected(FileOp::TurnCreate)
                           ? -1
                           : OpenOwnFileAt(dirfd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            const int folder = WriteBytes(fd, text)
                                   ? ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : -1;
            if (folder < 0) {
                const int error = errno;
                ::close(fd);
                ::unlinkat(dirfd, name.c_str(), 0);
                errno = error;
                return Outcome::Failed;
            }
            m_dirfd = folder;
            m_turnFd = fd;
            m_turn = text;
            KeepAlive(fd);
            return Outcome::Taken;
        }
        if (errno != EEXIST)
            return ExclusiveCreateRefused(errno) ? Outcome::Taken // the lock alone decides
                                                 : Outcome::Failed;
        FileStamp stamp;
        const std::optional<std::string> there = ReadOwnFileAt(dirfd, name, &stamp);
        if (!there) {
            if (errno == ENOENT)
                continue; // gone meanwhile
            return Refused(name);
        }
        const std::optional<Machine> holder = HolderOf(*there);
        const std::int64_t silent = Now() - stamp.seconds;
        // A turn of this machine is left over when its maker no longer runs: it would hold the
        // lock that is held here (unless it saves through another mount whose locks do not
        // reach this one).
        if (holder ? (OnThisMachine(*holder) && !MayRunHere(*holder)) || silent >= kTurnSilentLimit
                   : silent >= kTurnWaitLimit) {
            const std::optional<FileStamp> now = StampAt(dirfd, name);
            if (now && *now == stamp && !RemoveAt(dirfd, name))
                return Outcome::Failed;
            continue;
        }
        if (Now() - since >= kTurnWaitLimit) {
            t_refusal = Refusal{EBUSY, {}, holder ? holder->host : std::string()};
            errno = EBUSY;
            return Outcome::Failed;
        }
        if (waiting && waiting())
            return Outcome::GivenUp;
        std::this_thread::sleep_for(50ms); // the slice: another machine saves
    }
}

void FolderLock::Release()
{
    const int error = errno;
    if (m_turnFd >= 0) {
        StopKeepingAlive(m_turnFd);
        // Removed only while it is still the one made here.
        const std::string name(kFolderTurnFile);
        const std::optional<std::string> there = ReadOwnFileAt(m_dirfd, name);
        if (there && *there == m_turn)
            ::unlinkat(m_dirfd, name.c_str(), 0);
        ::close(m_turnFd);
    }
    if (m_dirfd >= 0)
        ::close(m_dirfd);
    m_turnFd = m_dirfd = -1;
    m_turn.clear();
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
    m_fd = -1;
    errno = error;
}

// ---- temporary files ----

namespace {

constexpr std::string_view kTempPrefix = ".zubo-";
constexpr std::string_view kOwnerSuffix = ".owner";
constexpr std::size_t kOwnerLength = 13; // 64 random bits in base 36

bool IsOwnerChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}

std::string NewOwnerName()
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t value = random();
    std::string name(kOwnerLength, '0');
    for (std::size_t i = kOwnerLength; i-- > 0; value /= 36)
        name[i] = kDigits[value % 36];
    return name;
}

std::string OwnerFile(std::string_view owner)
{
    std::string name(kTempPrefix);
    name += owner;
    name += kOwnerSuffix;
    return name;
}

// This process's claims, by folder. A child made by fork starts with none (its parent's locks
// are not its own to give back): the generation tells the claims made before the fork.
struct Claims
{
    std::mutex mutex;
    std::atomic<std::uint64_t> generation{0}; // read without the mutex by a claim that goes
    std::vector<std::weak_ptr<TemporaryClaim>> live;
};

Claims& TheClaims()
{
    // Never destroyed: a save on a worker thread may still claim while exit() runs.
    static Claims& claims = *[] {
        // A claim keeps its owner file alive while it holds the claims' mutex: the signs' fork
        // handlers are registered first, so that a fork takes the two mutexes in that order too
        // (the handlers that prepare a fork run in the reverse order of their registering).
        TheSignsOfLife();
        auto* made = new Claims;
        ::pthread_atfork([] { TheClaims().mutex.lock(); }, [] { TheClaims().mutex.unlock(); },
                         [] {
                             Claims& c = TheClaims();
                             c.live.clear();
                             ++c.generation;
                             c.mutex.unlock();
                         });
        return made;
    }();
    return claims;
}

bool SameFile(int fd, int dirfd, const std::string& name)
{
    struct stat open
    {
    }, named{};
    return ::fstat(fd, &open) == 0 &&
           ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Takes the exclusive lock on an owner file without waiting: 0, or the lock's error
// (EWOULDBLOCK while another holds it).
int LockOwnerFile(int fd)
{
    for (;;) {
        if (Injected(FileOp::OwnerLock))
            return errno;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

// Whether the owner file open as `fd` names an owner that has shown a sign of life lately and
// may still run although its lock is free here: one of another machine (its lock says nothing of
// that machine's processes), or one of this machine whose process still runs (see MayRunHere).
bool MayStillRun(int fd)
{
    char text[512];
    const ssize_t got = ::pread(fd, text, sizeof text, 0);
    struct stat info
    {
    };
    if (got <= 0 || ::fstat(fd, &info) != 0)
        return false;
    const std::optional<Machine> holder =
        HolderOf(std::string_view(text, static_cast<std::size_t>(got)));
    return holder && (!OnThisMachine(*holder) || MayRunHere(*holder)) &&
           Now() - static_cast<std::int64_t>(info.st_mtim.tv_sec) < kSilentHolderLimit;
}

// Opens and locks the owner file of `owner` when nobody holds its lock: the locked descriptor,
// -2 when the owner file is gone (the owner is dead too), -1 when the owner holds it or it cannot
// be asked (not ours to open, say: then it counts as alive).
int LockDeadOwner(int dirfd, std::string_view owner)
{
    const std::string file = OwnerFile(owner);
    // For writing where that is allowed (a lock over NFS needs it), else for reading.
    int fd = OpenOwnFileAt(dirfd, file, O_RDWR);
    if (fd < 0 && errno == EACCES)
        fd = OpenOwnFileAt(dirfd, file, O_RDONLY);
    if (fd < 0)
        return errno == ENOENT ? -2 : -1;
    if (LockOwnerFile(fd) == 0 && !MayStillRun(fd))
        return fd;
    ::close(fd);
    return -1;
}

} // namespace

std::string_view TemporaryOwner(std::string_view name)
{
    if (name.size() <= kTempPrefix.size() + kOwnerLength ||
        name.substr(0, kTempPrefix.size()) != kTempPrefix)
        return {};
    const std::string_view owner = name.substr(kTempPrefix.size(), kOwnerLength);
    if (!std::all_of(owner.begin(), owner.end(), IsOwnerChar))
        return {};
    const std::string_view rest = name.substr(kTempPrefix.size() + kOwnerLength);
    if (rest.front() != '-' && rest != kOwnerSuffix)
        return {};
    return owner;
}

std::shared_ptr<TemporaryClaim> ClaimTemporaryFiles(int dirfd)
{
    struct stat folder
    {
    };
    if (::fstat(dirfd, &folder) != 0)
        return nullptr;
    Claims& claims = TheClaims();
    std::lock_guard lock(claims.mutex);
    for (const std::weak_ptr<TemporaryClaim>& weak : claims.live)
        if (std::shared_ptr<TemporaryClaim> claim = weak.lock())
            if (claim->m_device == folder.st_dev && claim->m_inode == folder.st_ino)
                return claim;
    std::erase_if(claims.live, [](const auto& weak) { return weak.expired(); });
    std::shared_ptr<TemporaryClaim> claim(new TemporaryClaim);
    claim->m_dirfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (claim->m_dirfd < 0)
        return nullptr;
    claim->m_device = folder.st_dev;
    claim->m_inode = folder.st_ino;
    claim->m_generation = claims.generation;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string owner = NewOwnerName();
        const std::string file = OwnerFile(owner);
        const int fd = OpenOwnFileAt(claim->m_dirfd, file, O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR)
                continue;
            return nullptr;
        }
        // Which machine and process holds it, written before it is locked: where the lock does
        // not reach another machine, this tells that machine to wait for a long silence. (Should
        // the write fail, the lock alone tells, as for a file of an earlier version.)
        WriteBytes(fd, HolderLine() + '\n');
        // Between the file's making and its lock another process may have found it unlocked,
        // taken it for a dead owner's and removed it: then it is not ours, and another is made.
        const int locked = LockOwnerFile(fd);
        if (locked == 0 && SameFile(fd, claim->m_dirfd, file)) {
            claim->m_lockFd = fd;
            claim->m_owner = owner;
            claims.live.push_back(claim);
            KeepAlive(fd);
            return claim;
        }
        if (locked != 0 && locked != EWOULDBLOCK) {
            // No lock to be had here: the file made for it goes at once (while it is still the
            // one made), and the lock's error is told.
            if (SameFile(fd, claim->m_dirfd, file))
                ::unlinkat(claim->m_dirfd, file.c_str(), 0);
            ::close(fd);
            claim.reset();
            errno = locked;
            return nullptr;
        }
        ::close(fd); // locked by another that took it for a dead owner's: it removes it
    }
    claim.reset();
    errno = EAGAIN;
    return nullptr;
}

bool LockRefused(int error)
{
    return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP;
}

std::string UnclaimedTemporaryName(std::string_view suffix)
{
    std::string name(kTempPrefix);
    name += suffix;
    return name;
}

TemporaryClaim::~TemporaryClaim()
{
    if (m_lockFd >= 0) {
        // Not under the claims' mutex: the last reference may go while a claim is looked for.
        const bool ours = m_generation == TheClaims().generation.load();
        // Removed while locked, so that nobody takes it for a dead owner's meanwhile.
        const std::string file = OwnerFile(m_owner);
        StopKeepingAlive(m_lockFd);
        if (ours && SameFile(m_lockFd, m_dirfd, file))
            ::unlinkat(m_dirfd, file.c_str(), 0);
        ::close(m_lockFd);
    }
    if (m_dirfd >= 0)
        ::close(m_dirfd);
}

std::string TemporaryName(std::string_view owner, std::string_view suffix)
{
    std::string name(kTempPrefix);
    name += owner;
    name += '-';
    name += suffix;
    return name;
}

std::string TemporaryClaim::Name(std::string_view suffix) const
{
    RenewSignsOfLife(); // a name given out is a use of the claim
    return TemporaryName(m_owner, suffix);
}

std::string TemporaryClaim::UniqueName() const
{
    static std::atomic<std::uint64_t> counter{0};
    char number[24];
    const auto end = std::to_chars(number, number + sizeof number, counter++, 36).ptr;
    return Name(std::string_view(number, static_cast<std::size_t>(end - number)));
}

bool TemporaryOwners::IsDead(std::string_view name)
{
    const std::string_view owner = TemporaryOwner(name);
    if (owner.empty())
        return false;
    for (const auto& [known, dead] : m_known)
        if (known == owner)
            return dead;
    const int fd = LockDeadOwner(m_dirfd, owner);
    if (fd >= 0)
        ::close(fd);
    m_known.emplace_back(std::string(owner), fd != -1);
    return fd != -1;
}

void RemoveDeadTemporaries(int dirfd, const std::vector<std::string>& names,
                           const DeadOwner& settle)
{
    // By owner: the owner's lock is taken anew and held while its files go, so that an owner
    // that has just made its file and not yet locked it is never taken for dead.
    std::vector<std::pair<std::string_view, const std::string*>> byOwner;
    for (const std::string& name : names)
        if (const std::string_view owner = TemporaryOwner(name); !owner.empty())
            byOwner.emplace_back(owner, &name);
    std::stable_sort(byOwner.begin(), byOwner.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < byOwner.size();) {
        const std::string_view owner = byOwner[i].first;
        std::size_t end = i;
        while (end < byOwner.size() && byOwner[end].first == owner)
            ++end;
        const int fd = LockDeadOwner(dirfd, owner);
        if (fd != -1 && settle && !settle(owner)) {
            if (fd >= 0)
                ::close(fd); // left as it is, for a later try
        } else if (fd != -1) {
            const std::string file = OwnerFile(owner);
            for (std::size_t k = i; k < end; ++k)
                if (*byOwner[k].second != file)
                    RemoveAt(dirfd, *byOwner[k].second);
            if (fd >= 0) {
                if (SameFile(fd, dirfd, file))
                    ::unlinkat(dirfd, file.c_str(), 0); // its last: while it is still locked
                ::close(fd);
            }
        }
        i = end;
    }
}

void RemoveDeadTemporaries(int dirfd, const DeadOwner& settle)
{
    // Only the names of owners that look dead are kept (asked again before removing): a live
    // owner's files, such as the hundreds of thousands of cards of an import being saved, are
    // not held.
    std::vector<std::string> names;
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    TemporaryOwners owners(dirfd);
    while (const dirent* entry = ::readdir(dir))
        if (owners.IsDead(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    RemoveDeadTemporaries(dirfd, names, settle);
}

} // namespace sys
