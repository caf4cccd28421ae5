#include "platform/system/SafeFile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifndef ZUBO_CREATOR_CODE
#define ZUBO_CREATOR_CODE "Zubo"
#endif

namespace sys {

namespace {

constexpr const char* kTypeAttribute = "user.zubo.type";
constexpr const char* kCreatorAttribute = "user.zubo.creator";
constexpr const char* kFinderInfoAttribute = "user.com.apple.FinderInfo";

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

bool WriteAll(int fd, std::string_view bytes)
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

void SyncFolder(const std::filesystem::path& folder)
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

} // namespace

bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes)
{
    if (target.empty())
        return false;

    // Replace the file a link points to, not the link itself.
    std::error_code ec;
    std::filesystem::path real = target;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
        real = std::filesystem::weakly_canonical(target, ec);
        if (ec)
            return false;
    }

    struct stat old
    {
    };
    bool exists = ::stat(real.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return false;

    std::filesystem::path folder = real.parent_path();
    std::string name = ".";
    name += real.filename().string();
    name += ".XXXXXX";
    std::string pattern = ((folder.empty() ? std::filesystem::path(".") : folder) / name).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    TempFile temp(fd, pattern);

    // mkostemp makes the file private; give it the old file's mode, or the usual one for a
    // new file.
    mode_t mode;
    if (exists) {
        mode = old.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(temp.Fd(), mode) != 0)
        return false;

    if (!WriteAll(temp.Fd(), bytes))
        return false;
    if (::fsync(temp.Fd()) != 0)
        return false;
    if (!temp.Close())
        return false;
    if (::rename(temp.Path().c_str(), real.c_str()) != 0)
        return false;
    temp.Commit();
    SyncFolder(folder);
    return true;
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
