#include "platform/addressbook/FolderScan.h"

#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ab {

namespace {

// The key of a card in the scan's memory: its name and its file.
std::uint64_t Key(std::string_view name, std::uint64_t inode)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return h ^ (inode * 0x9E3779B97F4A7C15ULL);
}

} // namespace

bool IsCardFileName(std::string_view name)
{
    if (name.size() < 5 || name[0] == '.')
        return false;
    std::string ext(name.substr(name.size() - 4));
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".vcf";
}

std::optional<GroupHead> ReadGroupHeadAt(int dirfd, const std::string& name, bool* complete)
{
    if (complete)
        *complete = false;
    Pause(PausePoint::ScanReadsCard, name);
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    GroupHeadReader reader;
    // On the stack and not cleared: a scan reads every card of the folder, most of them a few
    // hundred bytes, so filling a fresh buffer for each would cost more than reading it.
    char buffer[16 * 1024];
    // At most the size it had when it was opened: a card that keeps growing is not followed.
    auto left = static_cast<std::uint64_t>(info.st_size);
    while (left > 0) {
        const ssize_t got = ::read(fd, buffer,
                                   static_cast<std::size_t>(std::min<std::uint64_t>(
                                       left, static_cast<std::uint64_t>(sizeof buffer))));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        left -= static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    std::optional<GroupHead> head = reader.Finish();
    if (complete)
        *complete = reader.Complete();
    return head;
}

void ForEachEntry(int dirfd,
                  const std::function<void(std::string_view name, std::uint64_t inode)>& f)
{
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir))
        f(entry->d_name, static_cast<std::uint64_t>(entry->d_ino));
    ::closedir(dir);
}

std::vector<FolderScan::Found> FolderScan::Groups(const std::filesystem::path& folder)
{
    std::vector<Found> found;
    const int dirfd = sys::OpenFolder(folder);
    if (dirfd < 0)
        return found;
    std::vector<std::uint64_t> notGroups;
    ForEachEntry(dirfd, [&](std::string_view name, std::uint64_t inode) {
        if (!IsCardFileName(name))
            return;
        const std::uint64_t key = Key(name, inode);
        if (std::binary_search(m_notGroups.begin(), m_notGroups.end(), key)) {
            notGroups.push_back(key);
            return;
        }
        const std::string file(name);
        bool complete = false;
        std::optional<GroupHead> head = ReadGroupHeadAt(dirfd, file, &complete);
        if (head)
            found.push_back(Found{file, std::move(*head)});
        else if (complete)
            notGroups.push_back(key); // a card being written is read again next time
    });
    ::close(dirfd);
    std::sort(notGroups.begin(), notGroups.end());
    m_notGroups = std::move(notGroups);
    return found;
}

} // namespace ab
