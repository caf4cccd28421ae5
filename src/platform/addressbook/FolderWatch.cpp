/*
 * Opens a non-blocking inotify watch only when tests do not refuse watches and statfs reports a
 * file system the kernel sees every change of; otherwise m_fd stays -1 and NoCardCameBut always
 * answers false. NoCardCameBut drains the queued events until the queue is empty, and sets
 * m_cameOrLost for good when a card name not the caller's arrives or events or the folder are
 * lost. Renames out of own-prefixed names record their cookies, so that the matching arrival is
 * passed over.
 */
#include "platform/addressbook/FolderWatch.h"

#include "platform/addressbook/FolderScan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace ab {

namespace {

// Read by each constructor; changed only through RefuseFolderWatchesForTesting.
std::atomic<bool> g_refused{false};

bool LocalFileSystem(const std::filesystem::path& folder)
{
    struct statfs info
    {
    };
    // A failing statfs counts as a file system whose changes are not all seen.
    return ::statfs(folder.c_str(), &info) == 0 &&
           KernelSeesEveryChange(static_cast<unsigned long>(info.f_type));
}

} // namespace

bool KernelSeesEveryChange(unsigned long fileSystemType)
{
    switch (fileSystemType) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x58465342UL: // XFS
    case 0x9123683EUL: // Btrfs
    case 0x01021994UL: // tmpfs
    case 0xF2F52010UL: // F2FS
    case 0x2FC12FC1UL: // ZFS
    case 0xCA451A4EUL: // bcachefs
    case 0x794C7630UL: // overlayfs
    case 0x3153464AUL: // JFS
    case 0x52654973UL: // ReiserFS
        return true;
    default:
        return false;
    }
}

bool RefuseFolderWatchesForTesting(bool refuse)
{
    return g_refused.exchange(refuse);
}

FolderWatch::FolderWatch(const std::filesystem::path& folder)
{
    if (g_refused.load() || !LocalFileSystem(folder))
        return;
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    // Only names made or moved in are asked for, plus the folder's own move or deletion;
    // IN_ONLYDIR makes the watch fail on anything not a directory.
    if (::inotify_add_watch(m_fd, folder.c_str(),
                            IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF |
                                IN_DELETE_SELF | IN_ONLYDIR) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

FolderWatch::~FolderWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool FolderWatch::NoCardCameBut(const std::function<bool(std::string_view name)>& ours)
{
    if (m_fd < 0)
        return false;
    alignas(inotify_event) char buffer[64 * 1024];
    // Once set, m_cameOrLost is never cleared, so later calls read nothing and answer false.
    while (!m_cameOrLost) {
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // EAGAIN only means the queue is empty for now; any other error leaves the watch
            // unable to tell.
            if (errno != EAGAIN)
                m_cameOrLost = true;
            break;
        }
        if (got == 0)
            break;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* name = buffer + at + sizeof(inotify_event);
            at += sizeof(inotify_event) + event.len;
            if (event.mask &
                (IN_Q_OVERFLOW | IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                m_cameOrLost = true; // events lost, or the watch no longer on the folder
                break;
            }
            if (event.len == 0)
                continue;
            // The kernel pads the name with NULs up to len, so strnlen trims the padding.
            const std::string_view card(name, ::strnlen(name, event.len));
            if (event.mask & IN_MOVED_FROM) {
                // One of this process's own files renamed: its new name comes next.
                if (std::any_of(m_ownPrefixes.begin(), m_ownPrefixes.end(),
                                [&](const std::string& own) { return card.rfind(own, 0) == 0; }))
                    m_ownMoves.push_back(event.cookie);
                continue;
            }
            // The cookie pairs a rename's two halves; a match is removed by moving the last cookie
            // into its place.
            if ((event.mask & IN_MOVED_TO) && !m_ownMoves.empty()) {
                const auto own = std::find(m_ownMoves.begin(), m_ownMoves.end(), event.cookie);
                if (own != m_ownMoves.end()) {
                    *own = m_ownMoves.back();
                    m_ownMoves.pop_back();
                    continue;
                }
            }
            if (IsCardFileName(card) && !(ours && ours(card))) {
                m_cameOrLost = true;
                break;
            }
        }
    }
    return !m_cameOrLost;
}

} // namespace ab
