// A journal that cannot be trusted, set aside with the files of its owner that may hold another
// program's version of a group card (see JournalSettle.h).
#include "platform/addressbook/JournalSettle.h"

#include "platform/addressbook/GroupMerge.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace ab {

namespace {

// True when the owner's temporary file `name` may hold a version of a group card: one group
// card, or a text cut short (which may be one); a person card's file, or any file that is no
// card, cannot hold a version a swap took out of place. Nothing when it cannot be read.
std::optional<bool> MayHoldGroupCard(int dirfd, const std::string& name)
{
    const std::optional<std::string> text = sys::ReadOwnFileAt(dirfd, name);
    if (!text) {
        if (errno == ENOENT || errno == ELOOP || errno == EINVAL)
            return false; // gone, or no regular file: nothing a swap leaves
        if (errno == EMLINK)
            return true; // a second name of a card: kept, as it cannot be told cheaply
        return std::nullopt;
    }
    GroupHeadReader reader;
    reader.Feed(*text);
    const bool group = reader.Finish().has_value();
    return group || (!text->empty() && !reader.Complete());
}

// Keeps aside each temporary file of the dead `owner` (but its journal `journal`) that may
// hold another program's version of a group card (see MayHoldGroupCard), under the name
// ".zubo-damaged-<owner>-<n>", which no clean-up removes: with its journal damaged nothing
// tells which of them the save wrote. False (errno set) when one cannot be looked at or kept.
bool KeepAsideVersions(int dirfd, const std::string& journal, std::string_view owner)
{
    const std::string prefix = sys::TemporaryName(owner, "");
    std::vector<std::string> names;
    {
        const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(prefix) && name != journal)
                names.emplace_back(name);
        }
        const int error = errno;
        ::closedir(dir);
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    std::string aside(SaveJournal::kDamagedVersion);
    aside += owner;
    aside += '-';
    const std::size_t stem = aside.size();
    int n = 0;
    for (const std::string& name : names) {
        const std::optional<bool> keep = MayHoldGroupCard(dirfd, name);
        if (!keep)
            return false;
        if (!*keep)
            continue;
        for (;;) {
            aside.resize(stem);
            aside += std::to_string(++n);
            if (sys::RenameAt(dirfd, name, aside, true))
                break;
            if (errno == ENOENT)
                break; // gone meanwhile
            if (errno != EEXIST || n >= 1000000)
                return false;
        }
    }
    return sys::SyncFolder(dirfd);
}

// Sets the journal `journal` of `owner` aside under a name no clean-up removes; that name, or
// "" when it cannot be.
std::string SetAside(int dirfd, const std::string& journal, std::string_view owner)
{
    std::string name(SaveJournal::kDamaged);
    name += owner;
    for (int n = 1; n < 100; ++n) {
        const std::string aside = n == 1 ? name : name + '-' + std::to_string(n);
        if (sys::RenameAt(dirfd, journal, aside, true))
            return aside;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

} // namespace

Settled SetDamagedAside(int dirfd, const std::string& journal)
{
    Settled settled;
    const std::string_view owner = sys::TemporaryOwner(journal);
    // What the owner's files hold cannot be told from its journal: any that may be another
    // program's version is kept before the clean-up removes them (and the journal is kept for a
    // later try when one cannot be).
    if (!KeepAsideVersions(dirfd, journal, owner)) {
        settled.error = errno;
        settled.why = "a version of a card it may hold could not be kept aside";
        return settled;
    }
    settled.damaged = SetAside(dirfd, journal, owner);
    settled.done = !settled.damaged.empty();
    if (!settled.done) {
        settled.error = errno;
        settled.why = "it could not be set aside";
    }
    return settled;
}

} // namespace ab
