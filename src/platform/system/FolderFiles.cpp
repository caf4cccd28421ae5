#include "platform/system/FolderFiles.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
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
std::array<Fault, 4> g_faults;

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

std::string Base36(unsigned long long value)
{
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value % 36]);
        value /= 36;
    } while (value != 0);
    return out;
}

// The first six hexadecimal digits of this boot's identifier ("" when unknown).
std::string BootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    std::string hex;
    for (const char c : id)
        if (std::isxdigit(static_cast<unsigned char>(c)) && hex.size() < 6)
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// When the process started, in clock ticks since the boot (field 22 of /proc/<pid>/stat);
// nothing when there is no such process.
std::optional<unsigned long long> StartTime(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return std::nullopt;
    // The name in parentheses may hold blanks and parentheses: count from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field))
            return std::nullopt;
    try {
        return std::stoull(field);
    } catch (const std::exception&) {
        return std::nullopt;
    }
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

int OpenFolder(const std::filesystem::path& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool WriteAll(int fd, std::string_view bytes)
{
    if (Injected(FileOp::Write))
        return false;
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

bool WriteNewFile(int dirfd, const std::string& name, std::string_view bytes, unsigned mode)
{
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    const bool wrote = WriteAll(fd, bytes);
    const int error = errno;
    if (::close(fd) != 0 || !wrote) {
        ::unlinkat(dirfd, name.c_str(), 0);
        errno = wrote ? errno : error;
        return false;
    }
    return true;
}

bool SyncDescriptor(int fd)
{
    if (Injected(FileOp::Flush))
        return false;
    return ::fsync(fd) == 0;
}

bool SyncFileAt(int dirfd, const std::string& name)
{
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = SyncDescriptor(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

bool SyncFolder(int dirfd)
{
    return SyncDescriptor(dirfd);
}

bool SyncFileSystem(int dirfd)
{
    if (Injected(FileOp::Flush))
        return false;
    return ::syncfs(dirfd) == 0;
}

bool RenameAt(int dirfd, const std::string& from, const std::string& to, bool noReplace)
{
    if (Injected(FileOp::Rename))
        return false;
    if (noReplace)
        return ::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0;
    return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0;
}

bool RenamePath(const std::filesystem::path& from, const std::filesystem::path& to)
{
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
    return FileStamp{
        static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
        static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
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

std::optional<std::string> ReadFileAt(int dirfd, const std::string& name, FileStamp* stamp)
{
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) != 0) {
        // errno tells
    } else if (!S_ISREG(info.st_mode) || info.st_size < 0) {
        errno = EINVAL;
    } else {
        if (stamp)
            *stamp = StampOf(info);
        std::string text;
        try {
            text.resize(static_cast<size_t>(info.st_size));
        } catch (const std::exception&) {
            ::close(fd);
            errno = ENOMEM;
            return std::nullopt;
        }
        size_t done = 0;
        bool failed = false;
        while (done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                failed = true;
                break;
            }
            done += static_cast<size_t>(got);
        }
        if (!failed) {
            text.resize(done);
            bytes = std::move(text);
        }
    }
    const int error = errno;
    ::close(fd);
    errno = error;
    return bytes;
}

// ---- the lock ----

FolderLock::~FolderLock()
{
    Release();
}

FolderLock::Outcome FolderLock::Take(int dirfd, const Waiting& waiting)
{
    Release();
    using namespace std::chrono_literals;
    for (;;) {
        if (Injected(FileOp::Lock))
            return Outcome::Failed;
        if (::flock(dirfd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = dirfd;
            return Outcome::Taken;
        }
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return Outcome::Failed; // no lock to be had: nobody may write unlocked
        if (waiting && waiting())
            return Outcome::GivenUp;
        std::this_thread::sleep_for(50ms); // the slice: another process holds the lock
    }
}

void FolderLock::Release()
{
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_UN);
    m_fd = -1;
}

// ---- process tags ----

std::string ProcessTag()
{
    // Made anew in a child made by fork, which is another process. Never destroyed: a save
    // still running on a worker thread asks for it while exit() runs the static destructors.
    struct Tag
    {
        std::mutex mutex;
        long pid = -1;
        std::string text;
    };
    static Tag& tag = *new Tag;
    const long pid = static_cast<long>(::getpid());
    std::lock_guard lock(tag.mutex);
    if (pid != tag.pid) {
        tag.text = BootId() + "." + Base36(static_cast<unsigned long long>(pid)) + "." +
                   Base36(StartTime(pid).value_or(0));
        tag.pid = pid;
    }
    return tag.text;
}

bool TagIsRunning(std::string_view tag)
{
    const std::size_t first = tag.find('.');
    const std::size_t second = first == std::string_view::npos ? first : tag.find('.', first + 1);
    if (second == std::string_view::npos || tag.substr(0, first) != BootId())
        return false;
    const std::string pid(tag.substr(first + 1, second - first - 1));
    const std::string start(tag.substr(second + 1));
    if (pid.empty() || start.empty())
        return false;
    unsigned long long number = 0;
    try {
        std::size_t used = 0;
        number = std::stoull(pid, &used, 36);
        if (used != pid.size())
            return false;
    } catch (const std::exception&) {
        return false;
    }
    const std::optional<unsigned long long> started = StartTime(static_cast<long>(number));
    return started && Base36(*started) == start;
}

} // namespace sys
