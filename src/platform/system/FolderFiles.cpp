#include "platform/system/FolderFiles.h"

#include "platform/system/SystemInfo.h"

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
std::string g_readFault; // the file whose reads fail, and with what
int g_readFaultError = 0;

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

std::atomic<bool> g_turnRecorderSet{false};

std::function<void(const std::string&)>& TurnRecorder()
{
    static auto& recorder = *new std::function<void(const std::string&)>;
    return recorder;
}

// The steps of the turn file, told apart from the saves' own file operations.
void RecordTurn(const std::string& what)
{
    if (!g_turnRecorderSet.load(std::memory_order_relaxed))
        return;
    std::lock_guard lock(g_recorderMutex);
    if (TurnRecorder())
        TurnRecorder()(what);
}

} // namespace

void InjectFaultForTesting(FileOp op, int error, int skip, int count)
{
    std::lock_guard lock(g_faultMutex);
    g_faults[static_cast<std::size_t>(op)] = Fault{error, skip, count, true};
    g_faultsSet.store(true);
}

void InjectReadFaultForTesting(std::string name, int error)
{
    std::lock_guard lock(g_faultMutex);
    g_readFault = std::move(name);
    g_readFaultError = error;
    g_faultsSet.store(true);
}

void ClearFaultsForTesting()
{
    std::lock_guard lock(g_faultMutex);
    g_faults = {};
    g_readFault.clear();
    g_faultsSet.store(false);
}

bool ReadFaultInjected(const std::string& name)
{
    if (!g_faultsSet.load(std::memory_order_relaxed))
        return false;
    std::lock_guard lock(g_faultMutex);
    if (g_readFault.empty() || g_readFault != name)
        return false;
    errno = g_readFaultError;
    return true;
}

void SetFileOpRecorderForTesting(std::function<void(const std::string&)> recorder)
{
    std::lock_guard lock(g_recorderMutex);
    Recorder() = std::move(recorder);
    g_recorderSet.store(static_cast<bool>(Recorder()));
}

void SetTurnRecorderForTesting(std::function<void(const std::string&)> recorder)
{
    std::lock_guard lock(g_recorderMutex);
    TurnRecorder() = std::move(recorder);
    g_turnRecorderSet.store(static_cast<bool>(TurnRecorder()));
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

int OpenOwnFileAt(int dirfd, const std::string& name, int flags, unsigned mode, OwnFileUse use)
{
    const bool making = (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
    // Written into, and not made by this call: a second name would carry the writes elsewhere.
    const bool written = (flags & O_ACCMODE) != O_RDONLY && !making && use != OwnFileUse::LockOnly;
    // What is there is looked at before it is opened: where O_NONBLOCK does not reach the file
    // system's server (sshfs), opening a pipe there would wait for a writer, and hold the whole
    // mount with it.
    struct stat info
    {
    };
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        const int refused = S_ISLNK(info.st_mode)    ? ELOOP
                            : S_ISDIR(info.st_mode)  ? EISDIR
                            : !S_ISREG(info.st_mode) ? EINVAL
                                                     : 0;
        if (refused != 0) {
            errno = refused;
            return -1;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    // Not blocking either, so that a pipe or device put in the file's place since the look is
    // refused rather than waited on (where the flag reaches it); for a regular file the flag
    // changes nothing, and it is taken off again.
    const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd < 0) {
        if (errno == ENXIO || errno == ENODEV)
            errno = EINVAL; // a pipe nobody reads, a socket, a device without its driver
        return -1;          // ELOOP for a symbolic link, EISDIR for a folder opened to write
    }
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else if (!S_ISREG(info.st_mode))
        error = EINVAL;
    else if (info.st_nlink > 1 && written)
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
    case EBADMSG:
        what = "holds text that Zubo did not write";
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
    if (ReadFaultInjected(name))
        return std::nullopt;
    return ReadOpenFile(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), stamp);
}

std::optional<std::string> ReadOwnFileAt(int dirfd, const std::string& name, FileStamp* stamp)
{
    if (ReadFaultInjected(name))
        return std::nullopt;
    return ReadOpenFile(OpenOwnFileAt(dirfd, name, O_RDONLY), stamp);
}

// ---- other machines ----

namespace {

// A machine and one of its processes, as this process knows itself or a holder's file names
// them. "-" (or "" where an earlier version's file named none) for what is not known.
struct Machine
{
    std::string host, boot;
    // What tells the machine from any other, the same across its boots (see sys::MachineId).
    std::string id;
    // The process, and its PID namespace (the number of /proc/self/ns/pid; "" where unknown):
    // only within one namespace of one running kernel does a process number name one process.
    long pid = 0;
    std::string pidSpace;
    // When the process started, in clock ticks since its machine booted; 0 where unknown. With
    // the number, it tells the process from one that got the same number after it ended.
    std::uint64_t start = 0;
    // This machine only: when its boot began, in seconds since 1970; 0 where unknown.
    std::int64_t booted = 0;
};

bool Known(const std::string& word)
{
    return !word.empty() && word != "-";
}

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
    // locks, whatever their host names (a container may have a name of its own). The machine id
    // tells this machine's earlier boots.
    // Never destroyed: a thread may still ask while the process exits.
    static const Machine& real = *new Machine([] {
        Machine machine;
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0)
            machine.host = host;
        machine.host = Word(machine.host);
        machine.boot = Word(BootId());
        machine.id = Word(MachineId());
        machine.booted = BootTime().value_or(0);
        char link[64] = {};
        const ssize_t got = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
        const std::string_view space(link, got > 0 ? static_cast<std::size_t>(got) : 0);
        const std::size_t open = space.find('['), close = space.find(']');
        if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1)
            machine.pidSpace = std::string(space.substr(open + 1, close - open - 1));
        return machine;
    }());
    // This process's start, looked up again in a child made by fork.
    static long startOf = 0;
    static std::uint64_t start = 0;
    const long pid = ::getpid();
    std::lock_guard lock(g_machineMutex);
    Machine machine = MachineForTesting() ? *MachineForTesting() : real;
    machine.pidSpace = real.pidSpace;
    machine.pid = pid;
    if (startOf != pid) {
        start = ProcessStartTime(pid).value_or(0);
        startOf = pid;
    }
    machine.start = start;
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

constexpr std::string_view kMachineWord = "machine=";
constexpr std::string_view kStartWord = "start=";

// The line that names this machine and process in an owner file or the turn file:
// "<host> <boot id> <pid>@<PID namespace> machine=<machine id> start=<start>", the last word
// only where the start is known. Earlier versions read the first three words alone.
std::string HolderLine()
{
    const Machine machine = ThisMachine();
    std::string line = machine.host + ' ' + machine.boot + ' ' + std::to_string(machine.pid);
    if (!machine.pidSpace.empty())
        line += '@' + machine.pidSpace;
    line += ' ';
    line += kMachineWord;
    line += machine.id;
    if (machine.start != 0) {
        line += ' ';
        line += kStartWord;
        line += std::to_string(machine.start);
    }
    return line;
}

// A whole number of `text`, above 0; 0 for anything else.
template <typename Number> Number Positive(std::string_view text)
{
    Number value = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && last == text.data() + text.size() && value > 0 ? value : 0;
}

// The machine and process named by a holder's file: one line of words (see HolderLine; an
// earlier version's has the first three alone, and the turn file the time it was made after
// them); nothing for any other text, also one not yet written whole.
std::optional<Machine> HolderOf(std::string_view text)
{
    if (text.empty() || text.find('\n') != text.size() - 1)
        return std::nullopt;
    std::string_view line = text.substr(0, text.size() - 1);
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const std::size_t blank = line.find(' ');
        words.push_back(line.substr(0, blank));
        line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    }
    if (words.size() < 3 ||
        std::any_of(words.begin(), words.end(), [](std::string_view w) { return w.empty(); }))
        return std::nullopt;
    Machine holder;
    holder.host = std::string(words[0]);
    holder.boot = std::string(words[1]);
    // "<process>" or "<process>@<PID namespace>"
    const std::size_t at = words[2].find('@');
    holder.pid = Positive<long>(words[2].substr(0, at));
    if (holder.pid == 0)
        return std::nullopt;
    if (at != std::string_view::npos)
        holder.pidSpace = std::string(words[2].substr(at + 1));
    for (std::size_t i = 3; i < words.size(); ++i) {
        if (words[i].starts_with(kMachineWord))
            holder.id = std::string(words[i].substr(kMachineWord.size()));
        else if (words[i].starts_with(kStartWord))
            holder.start = Positive<std::uint64_t>(words[i].substr(kStartWord.size()));
    }
    return holder;
}

// What this process knows of the life of a holder named by a file whose last sign of life (its
// modification time) is `lastSign`.
enum class Life {
    Ended,     // its process has ended
    Running,   // its process runs: one of this boot of this machine, in this PID namespace
    Unknown,   // of this boot of this machine, where its process cannot be asked (a container
               // of its own): its lock tells, which reaches every process of one kernel
    Elsewhere, // of another machine: its locks may not reach this one, and only a long
               // silence tells
};

Life LifeOf(const Machine& holder, std::int64_t lastSign)
{
    const Machine machine = ThisMachine();
    // One running kernel: the same boot id; where either knows none, the same machine id, or
    // for an earlier version's file the same host name.
    const bool thisBoot = Known(holder.boot) && Known(machine.boot) ? holder.boot == machine.boot
                          : Known(holder.id) && Known(machine.id)   ? holder.id == machine.id
                                                                    : holder.host == machine.host;
    if (thisBoot) {
        if (holder.pidSpace.empty() || holder.pidSpace != machine.pidSpace)
            return Life::Unknown;
        if (::kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno != EPERM)
            return Life::Ended;
        // The number may have been given to another process since.
        if (holder.start != 0)
            if (const std::optional<std::uint64_t> start = ProcessStartTime(holder.pid);
                start && *start != holder.start)
                return Life::Ended;
        return Life::Running;
    }
    // An earlier boot of this machine: every process of it has ended. Only once its last sign
    // of life came before this boot began: a system image copied to other machines with its
    // machine id would otherwise make them all one machine.
    if (Known(holder.id) && Known(machine.id) && holder.id == machine.id && machine.booted > 0 &&
        lastSign < machine.booted)
        return Life::Ended;
    return Life::Elsewhere;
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

void SetThisMachineForTesting(std::string host, std::string boot, std::string machine,
                              std::int64_t booted)
{
    std::lock_guard lock(g_machineMutex);
    if (host.empty()) {
        MachineForTesting().reset();
        return;
    }
    Machine fake;
    fake.host = Word(std::move(host));
    fake.boot = Word(std::move(boot));
    fake.id = Word(std::move(machine));
    fake.booted = booted;
    MachineForTesting() = std::move(fake);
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
    // Never written into: a copy of the folder made with hard links shares it.
    return OpenOwnFileAt(dirfd, std::string(kFolderLockFile), O_RDWR | O_CREAT, 0600,
                         OwnFileUse::LockOnly);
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

// How often a turn file's exclusive create is tried again when it fails with EPERM and nothing
// is under the name: sshfs's server refuses a name that another machine made since the kernel
// last looked with EPERM, and that turn file may be gone again by the next look.
constexpr int kTurnCreateTries = 3;

// Whether anything is under the name `name` of the folder.
bool Present(int dirfd, const std::string& name)
{
    struct stat info
    {
    };
    return ::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether two stamps are of one version of one file: a rename changes its change time alone.
bool SameVersion(const FileStamp& a, const FileStamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// A temporary name for a turn file of this process: one of its claim on the folder, so that the
// clean-up of a dead owner's files takes one a crash left; where no claim can be had, a name of
// no owner.
std::string TurnTemporaryName(const TemporaryClaim* claim)
{
    if (claim)
        return claim->UniqueName();
    thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%012llx.turn",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    return UnclaimedTemporaryName(suffix);
}

// Gives the file `from` of the folder the name `to`, never over anything there, and the name
// `from` goes: 0, EEXIST when something is under `to`, or the error. By renameat2 with
// RENAME_NOREPLACE; where the kernel refuses rename flags (NFS, sshfs, FUSE), by a hard link
// (which refuses an existing name as the flag does); where the file system has no hard links
// either, `to` is made by exclusive create and `text` (what `from` holds; nothing: not known, and
// then this last way is not taken) written into it, so that a reader may find it empty for a
// moment, and `made` is then its descriptor (-1 otherwise). EPERM while something is under `to`
// is EEXIST: sshfs's server refuses a name it has with EPERM when the kernel did not know it was
// taken.
int PutWithoutReplacing(int dirfd, const std::string& from, const std::string& to,
                        const std::optional<std::string_view>& text, int& made)
{
    made = -1;
    RecordTurn("rename " + from + " " + to);
    if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    int error = errno;
    if (RenameFlagsRefused(error)) {
        if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0) {
            ::unlinkat(dirfd, from.c_str(), 0);
            return 0;
        }
        error = errno;
        if (text && error != EEXIST && LinksRefused(error) && !Present(dirfd, to)) {
            const int fd = ::openat(dirfd, to.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                if (WriteBytes(fd, *text) && ::fsync(fd) == 0) {
                    ::unlinkat(dirfd, from.c_str(), 0);
                    made = fd;
                    return 0;
                }
                error = errno;
                ::close(fd);
                ::unlinkat(dirfd, to.c_str(), 0); // just made, and not yet whole
                return error;
            }
            error = errno;
        }
    }
    if (error == EPERM && Present(dirfd, to))
        error = EEXIST;
    return error;
}

// Removes the turn file while it is still the version `judged`, holding `text`: it is first
// moved to the new name `aside`, so that what goes can only be what was moved, and it goes only
// when that is the version judged; another (a save that took the turn since it was judged) is
// put back under the turn file's name, never over one made meanwhile (it then stays under
// `aside`, a temporary file of this process). 0 when it went or was gone already, EAGAIN when
// another version was there, or the error with which it could not be moved.
int RemoveTurnFile(int dirfd, const std::string& aside, std::string_view text,
                   const FileStamp& judged)
{
    const std::string name(kFolderTurnFile);
    RecordTurn("rename " + name + " " + aside);
    if (::renameat(dirfd, name.c_str(), dirfd, aside.c_str()) != 0)
        return errno == ENOENT ? 0 : errno;
    FileStamp stamp;
    const std::optional<std::string> moved = ReadOwnFileAt(dirfd, aside, &stamp);
    if (moved && *moved == text && SameVersion(stamp, judged)) {
        ::unlinkat(dirfd, aside.c_str(), 0);
        return 0;
    }
    int made = -1;
    if (PutWithoutReplacing(dirfd, aside, name, moved, made) == 0 && made >= 0)
        ::close(made);
    return EAGAIN;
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
        // An injected failure is told apart as the system's own would be.
        if (!Injected(FileOp::Lock) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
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
    // The turn file is written whole and flushed under a temporary name first, and then given
    // its name without replacing one there: that is the exclusive create, and no reader ever
    // finds it half made.
    m_claim = ClaimTemporaryFiles(dirfd);
    const std::string text = TurnText();
    std::string temp; // while it is there
    int fd = -1;
    const auto end = [&](Outcome outcome) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!temp.empty())
            ::unlinkat(dirfd, temp.c_str(), 0);
        m_claim.reset();
        errno = error;
        return outcome;
    };
    int refusals = 0;
    for (;;) {
        if (fd < 0) {
            const std::string made = TurnTemporaryName(m_claim.get());
            fd = OpenOwnFileAt(dirfd, made, O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0)
                return end(ExclusiveCreateRefused(errno) ? Outcome::Taken // the lock alone decides
                                                         : Outcome::Failed);
            temp = made;
            if (!WriteBytes(fd, text))
                return end(Outcome::Failed);
            RecordTurn("flush " + temp);
            if (::fsync(fd) != 0)
                return end(Outcome::Failed);
        }
        int error = 0;
        int made = -1;
        if (Injected(FileOp::TurnCreate)) {
            error = errno;
            if (error == EPERM && Present(dirfd, name))
                error = EEXIST; // as PutWithoutReplacing tells it
        } else
            error = PutWithoutReplacing(dirfd, temp, name, text, made);
        if (error == 0) {
            temp.clear();
            if (made >= 0)
                ::close(std::exchange(fd, made));
            const int folder = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder < 0) {
                const int failed = errno;
                struct stat info
                {
                };
                if (::fstat(fd, &info) == 0)
                    RemoveTurnFile(dirfd, TurnTemporaryName(m_claim.get()), text, StampOf(info));
                errno = failed;
                return end(Outcome::Failed);
            }
            m_dirfd = folder;
            m_turnFd = std::exchange(fd, -1);
            m_turn = text;
            KeepAlive(m_turnFd);
            return Outcome::Taken;
        }
        if (ExclusiveCreateRefused(error))
            return end(Outcome::Taken); // the lock alone decides
        if (error == EPERM && ++refusals < kTurnCreateTries)
            continue; // refused, yet nothing there: the turn file of a save that has ended?
        if (error != EEXIST) {
            errno = error;
            return end(Outcome::Failed);
        }
        FileStamp stamp;
        const std::optional<std::string> there = ReadOwnFileAt(dirfd, name, &stamp);
        if (!there) {
            if (errno == ENOENT)
                continue; // gone meanwhile
            return end(Refused(name));
        }
        const std::optional<Machine> holder = HolderOf(*there);
        if (!holder && !there->empty()) {
            // Not what Zubo writes there: neither waited on nor removed, and the failure names it.
            t_refusal = Refusal{EBADMSG, name, {}};
            errno = EBADMSG;
            return end(Outcome::Failed);
        }
        const std::int64_t silent = Now() - stamp.seconds;
        // A turn of this boot of this machine is left over when its maker no longer runs, or
        // cannot be asked: it would hold the lock that is held here (unless it saves through
        // another mount whose locks do not reach this one, and runs). One of an earlier boot of
        // this machine is left over at once. An empty one was made by an earlier version that
        // wrote it after making it: its maker has died when it stays empty.
        bool leftOver = silent >= kTurnWaitLimit;
        if (holder) {
            const Life life = LifeOf(*holder, stamp.seconds);
            leftOver = life == Life::Ended || life == Life::Unknown || silent >= kTurnSilentLimit;
        }
        if (leftOver) {
            // Taken away only while it is the one judged: a live turn file never goes.
            const int removed =
                RemoveTurnFile(dirfd, TurnTemporaryName(m_claim.get()), *there, stamp);
            if (removed != 0 && removed != EAGAIN) {
                errno = removed;
                return end(Outcome::Failed);
            }
            continue;
        }
        if (Now() - since >= kTurnWaitLimit) {
            t_refusal = Refusal{EBUSY, {}, holder ? holder->host : std::string()};
            errno = EBUSY;
            return end(Outcome::Failed);
        }
        if (waiting && waiting())
            return end(Outcome::GivenUp);
        std::this_thread::sleep_for(50ms); // the slice: another machine saves
    }
}

void FolderLock::Release()
{
    const int error = errno;
    if (m_turnFd >= 0) {
        StopKeepingAlive(m_turnFd);
        // Removed only while it is still the one made here (its bytes, and its file).
        struct stat info
        {
        };
        if (::fstat(m_turnFd, &info) == 0)
            RemoveTurnFile(m_dirfd, TurnTemporaryName(m_claim.get()), m_turn, StampOf(info));
        ::close(m_turnFd);
    }
    if (m_dirfd >= 0)
        ::close(m_dirfd);
    m_turnFd = m_dirfd = -1;
    m_turn.clear();
    m_claim.reset();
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
// that machine's processes), or one of this boot of this machine whose process still runs (see
// LifeOf). One of an earlier boot of this machine, or whose process has ended, does not.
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
    if (!holder)
        return false;
    const std::int64_t lastSign = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    const Life life = LifeOf(*holder, lastSign);
    return (life == Life::Running || life == Life::Elsewhere) &&
           Now() - lastSign < kSilentHolderLimit;
}

// Opens and locks the owner file of `owner` when nobody holds its lock: the locked descriptor,
// -2 when the owner file is gone (the owner is dead too), -1 when the owner holds it or it cannot
// be asked (not ours to open, say: then it counts as alive).
int LockDeadOwner(int dirfd, std::string_view owner)
{
    const std::string file = OwnerFile(owner);
    // For writing where that is allowed (a lock over NFS needs it), else for reading.
    int fd = OpenOwnFileAt(dirfd, file, O_RDWR, 0600, OwnFileUse::LockOnly);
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
