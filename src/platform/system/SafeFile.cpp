#include "platform/system/SafeFile.h"

#include "BuildConfig.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace sys {

namespace {

constexpr const char* kTypeAttribute = "user.zubo.type";
constexpr const char* kCreatorAttribute = "user.zubo.creator";
constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";

std::atomic<bool> g_refuseHardLinks{false};

// Closes a descriptor and removes the temporary file unless the write was committed.
class TempFile
{
public:
    TempFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        Close();
        if (!m_committed)
            ::unlink(m_path.c_str());
    }

    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    bool Close()
    {
        if (m_fd < 0)
            return true;
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }
    void Commit() { m_committed = true; }

private:
    int m_fd;
    std::string m_path;
    bool m_committed = false;
};

void SyncFolderAt(const std::filesystem::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string FourChars(std::string_view code)
{
    std::string s(code.substr(0, 4));
    s.resize(4, ' ');
    return s;
}

std::string ReadAttribute(const std::filesystem::path& file, const char* name)
{
    std::array<char, 64> buffer{};
    ssize_t n = ::getxattr(file.c_str(), name, buffer.data(), buffer.size());
    if (n <= 0)
        return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
}

// Creates a new, empty temporary file in `folder`, hidden and named after this process's claim
// on the folder (".zubo-<owner>-<12 hex digits>.tmp") whatever the target is called, so that a
// target whose name is as long as the file system allows still gets one; O_EXCL makes sure no
// other file is taken over. The mode is 0666 less the umask, as any new file gets. Unlike
// mkstemp this never makes the file private, and unlike switching the umask it does not touch
// the process-wide setting that other threads rely on. `claim` is to be held while the file
// is there.
//
// Where the file system refuses locks, no claim can be had; the save needs none (nothing but
// this call writes the file, and it removes it on failure), so the file then takes a name of
// no owner (UnclaimedTemporaryName), which no clean-up of another process removes meanwhile.
bool CreateTempIn(const std::filesystem::path& folder, int& fd, std::string& path,
                  std::shared_ptr<TemporaryClaim>& claim)
{
    const int dirfd = OpenFolder(folder);
    if (dirfd < 0)
        return false;
    claim = ClaimTemporaryFiles(dirfd);
    const int error = errno;
    ::close(dirfd);
    if (!claim && !LockRefused(error)) {
        errno = error;
        return false;
    }
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "%012llx.tmp",
                      static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
        path = (folder / (claim ? claim->Name(suffix) : UnclaimedTemporaryName(suffix))).string();
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return true;
        if (errno != EEXIST && errno != EINTR)
            return false;
    }
    return false;
}

// The file that `target` finally names: symbolic links are followed one by one, each
// relative one from the folder that holds it, also when the last one points to nothing yet
// (the save then creates that file). Nothing for a loop of links or an unreadable link.
std::optional<std::filesystem::path> FollowLinks(std::filesystem::path target)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info
        {
        };
        if (::lstat(target.c_str(), &info) != 0)
            return errno == ENOENT ? std::optional(target) : std::nullopt;
        if (!S_ISLNK(info.st_mode))
            return target;
        std::string link(4096, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<size_t>(length) >= link.size()) {
            if (length >= 0)
                errno = length == 0 ? EINVAL : ENAMETOOLONG;
            return std::nullopt;
        }
        link.resize(static_cast<size_t>(length));
        const std::filesystem::path next(link);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    errno = ELOOP;
    return std::nullopt;
}

// Whether an existing file may be replaced: the system must let this process write it, and
// its owner must have kept the right to write it. The second rule makes a write-protected
// file (chmod a-w) stay as it is also for the super-user, whom the system lets write anything.
bool MayReplace(const std::filesystem::path& file, const struct stat& info)
{
    if ((info.st_mode & S_IWUSR) == 0)
        return false;
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
}

} // namespace

std::optional<std::string> ReadFile(const std::filesystem::path& file)
{
    std::error_code error;
    return ReadFile(file, UINT64_MAX, error);
}

std::optional<std::string> ReadFile(const std::filesystem::path& file, uint64_t maxBytes,
                                    std::error_code& error)
{
    FileReader reader(file);
    error = reader.Error();
    if (!reader.IsOpen())
        return std::nullopt;
    if (reader.Size() > maxBytes) {
        error = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes.resize(static_cast<size_t>(reader.Size()));
    } catch (const std::exception&) {
        // larger than the memory this process can have
        error = std::make_error_code(std::errc::not_enough_memory);
        return std::nullopt;
    }
    const std::optional<size_t> got = reader.Read(bytes.data(), bytes.size());
    if (!got) {
        error = reader.Error();
        return std::nullopt;
    }
    bytes.resize(*got); // it shrank meanwhile
    return bytes;
}

FileReader::FileReader(const std::filesystem::path& file)
{
    if (file.empty()) {
        m_error = std::make_error_code(std::errc::no_such_file_or_directory);
        return;
    }
    // Not blocking, so that a pipe or device in the file's place is refused rather than
    // waited on; for a regular file the flag changes nothing.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        m_error = std::error_code(errno, std::generic_category());
        return;
    }
    struct stat info
    {
    };
    int code = 0;
    if (::fstat(fd, &info) != 0)
        code = errno;
    else if (!S_ISREG(info.st_mode) || info.st_size < 0)
        code = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    if (code != 0) {
        m_error = std::error_code(code, std::generic_category());
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_size = m_left = static_cast<uint64_t>(info.st_size);
    m_device = static_cast<uint64_t>(info.st_dev);
    m_inode = static_cast<uint64_t>(info.st_ino);
}

bool FileReader::Names(const std::filesystem::path& path) const
{
    struct stat info
    {
    };
    return m_fd >= 0 && ::stat(path.c_str(), &info) == 0 &&
           static_cast<uint64_t>(info.st_dev) == m_device &&
           static_cast<uint64_t>(info.st_ino) == m_inode;
}

FileReader::~FileReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<size_t> FileReader::Read(char* to, size_t count)
{
    if (m_fd < 0)
        return std::nullopt;
    count = static_cast<size_t>(std::min<uint64_t>(count, m_left));
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(m_fd, to + done, count - done);
        if (got == 0) {
            m_left = 0; // it shrank meanwhile
            break;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            m_error = std::error_code(errno, std::generic_category());
            return std::nullopt;
        }
        done += static_cast<size_t>(got);
    }
    m_left -= std::min<uint64_t>(m_left, done);
    return done;
}

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes)
{
    std::error_code error;
    return WriteFileAtomically(target, bytes, error);
}

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         std::error_code& error)
{
    error.clear();
    // Records why the save failed; called right after the failing call, while errno is its.
    const auto fail = [&error](int code) {
        error = std::error_code(code, std::generic_category());
        return false;
    };
    if (target.empty())
        return fail(ENOENT);

    // Replace the file a link points to, not the link itself.
    const std::optional<std::filesystem::path> followed = FollowLinks(target);
    if (!followed)
        return fail(errno);
    const std::filesystem::path& real = *followed;

    struct stat old
    {
    };
    const bool exists = ::stat(real.c_str(), &old) == 0;
    if (!exists && errno != ENOENT)
        return fail(errno);
    if (exists && !S_ISREG(old.st_mode))
        return fail(S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
    if (exists && !MayReplace(real, old))
        return fail(EACCES);

    const std::filesystem::path folder =
        real.parent_path().empty() ? std::filesystem::path(".") : real.parent_path();
    int fd = -1;
    std::string tempPath;
    std::shared_ptr<TemporaryClaim> claim; // outlives the temporary file
    if (!CreateTempIn(folder, fd, tempPath, claim))
        return fail(errno);
    TempFile temp(fd, tempPath);

    // A new file gets the usual mode (the kernel applied the umask when creating the temporary
    // file); a replaced file keeps its own, unless its owner could not read it: a saved file
    // that its owner cannot open again would be lost to them, so it gets the usual mode too.
    if (exists && (old.st_mode & S_IRUSR) != 0 && ::fchmod(temp.Fd(), old.st_mode & 07777) != 0)
        return fail(errno);

    if (!WriteAll(temp.Fd(), bytes))
        return fail(errno);
    if (!SyncDescriptor(temp.Fd()))
        return fail(errno);
    if (!temp.Close())
        return fail(errno);
    if (!RenamePath(temp.Path(), real))
        return fail(errno);
    temp.Commit();
    SyncFolderAt(folder);
    return true;
}

bool KeepFileAs(const std::filesystem::path& file, const std::filesystem::path& kept,
                std::error_code& error)
{
    error.clear();
    const auto fail = [&error](int code) {
        error = std::error_code(code, std::generic_category());
        return false;
    };
    FileReader reader(file);
    if (!reader.IsOpen()) {
        error = reader.Error();
        return false;
    }
    if (kept.empty())
        return fail(ENOENT);
    const std::filesystem::path folder =
        kept.parent_path().empty() ? std::filesystem::path(".") : kept.parent_path();

    // A second name for the file opened: nothing is read or written.
    if (!g_refuseHardLinks.load()) {
        if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (reader.Names(kept)) {
                SyncFolderAt(folder);
                return true;
            }
            ::unlink(kept.c_str()); // the file was replaced meanwhile: the one opened is copied
        } else if (errno == EEXIST) {
            return fail(EEXIST);
        }
    }

    // No second name here (a file system without them, another user's file, another file
    // system behind a symbolic link): a copy, in pieces.
    const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    TempFile copy(fd, kept.string());
    std::vector<char> buffer(64 * 1024);
    uint64_t size = 0;
    for (;;) {
        const std::optional<size_t> got = reader.Read(buffer.data(), buffer.size());
        if (!got) {
            error = reader.Error();
            return false;
        }
        if (*got == 0)
            break;
        const std::string_view piece(buffer.data(), *got);
        if (piece.find_first_not_of('\0') == std::string_view::npos) {
            // A hole of a sparse file stays one.
            if (::lseek(copy.Fd(), static_cast<off_t>(*got), SEEK_CUR) < 0)
                return fail(errno);
        } else if (!WriteAll(copy.Fd(), piece)) {
            return fail(errno);
        }
        size += *got;
    }
    if (::ftruncate(copy.Fd(), static_cast<off_t>(size)) != 0)
        return fail(errno);
    if (!SyncDescriptor(copy.Fd()))
        return fail(errno);
    if (!copy.Close())
        return fail(errno);
    copy.Commit();
    SyncFolderAt(folder);
    return true;
}

void RefuseHardLinksForTesting(bool refuse)
{
    g_refuseHardLinks.store(refuse);
}

void SetFileTypeAndCreator(const std::filesystem::path& file, std::string_view type,
                           std::string_view creator)
{
    std::string t = FourChars(type);
    std::string c = FourChars(creator);
    // Failures (no such file, ENOTSUP, EPERM, ENOSPC...) are deliberately ignored.
    (void)::setxattr(file.c_str(), kTypeAttribute, t.data(), t.size(), 0);
    (void)::setxattr(file.c_str(), kCreatorAttribute, c.data(), c.size(), 0);

    std::array<char, 32> finderInfo{};
    std::memcpy(finderInfo.data(), t.data(), 4);
    std::memcpy(finderInfo.data() + 4, c.data(), 4);
    (void)::setxattr(file.c_str(), kFinderInfoAttribute, finderInfo.data(), finderInfo.size(), 0);
}

std::string FileType(const std::filesystem::path& file)
{
    return ReadAttribute(file, kTypeAttribute);
}

std::string FileCreator(const std::filesystem::path& file)
{
    return ReadAttribute(file, kCreatorAttribute);
}

std::string CreatorCode()
{
    return ZUBO_CREATOR_CODE;
}

} // namespace sys
