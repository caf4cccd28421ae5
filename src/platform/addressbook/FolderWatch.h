#pragma once
// Whether a card came into a folder while the program was not looking: the kernel's own account
// of the names made in the folder or renamed into it (inotify) since a watch began. It counts
// only on a local file system, where the kernel sees every change; on a network or FUSE file
// system another machine's or process's change never shows, so there a watch knows nothing and
// the folder must be listed again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ab {

class FolderWatch
{
public:
    // Starts watching `folder`; a watch that cannot be had (or a file system whose changes the
    // kernel does not all see) knows nothing.
    explicit FolderWatch(const std::filesystem::path& folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // True when the watch knows that no card file (see IsCardFileName) was made in the folder or
    // renamed into it since it began, but those for which `ours` says true; false when one was,
    // or the watch cannot tell (none to be had, events lost, the folder itself moved away).
    bool NoCardCameBut(const std::function<bool(std::string_view name)>& ours = {});
    // Names starting with one of `prefixes` are the caller's own temporary files: a card renamed
    // from one of them into the folder is the caller's own, and does not count as come.
    void SetOwnPrefixes(std::vector<std::string> prefixes) { m_ownPrefixes = std::move(prefixes); }
    // Reads what the kernel has told so far, so that its queue (a few thousand events) never
    // overflows while the program itself makes many files in the folder: a program that writes
    // or renames thousands of its own files calls it every few thousand.
    void Drain() { NoCardCameBut(); }

private:
    int m_fd = -1;
    bool m_cameOrLost = false;
    std::vector<std::string> m_ownPrefixes;
    std::vector<std::uint32_t> m_ownMoves; // renames from an own file, their second half to come
};

// True for a file system (statfs's f_type) whose every change the kernel makes itself, so that a
// watch sees them all: local disks and memory. Never for a network or FUSE file system, nor for
// one not known.
bool KernelSeesEveryChange(unsigned long fileSystemType);

// Tests only: no watch is had (as on a network file system), so that the folder is listed again
// where a watch would have told; false gives watches back. Returns what it replaces.
bool RefuseFolderWatchesForTesting(bool refuse);

} // namespace ab
