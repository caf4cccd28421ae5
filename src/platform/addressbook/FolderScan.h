#pragma once
// Finding the group cards of a vCard folder. A card is read piece by piece and only what tells
// whether it is a group card is kept, so a huge person card costs time to read but no memory;
// a card seen in an earlier scan not to be a group card is not read again while its key stays
// (its name, inode, size and change time to the nanosecond, from one look at its entry: any
// write or replacement changes it), also by a later program when the scan keeps what it
// learnt in a file.
#include "platform/addressbook/CardLocate.h"
#include "platform/addressbook/GroupMerge.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ab {

// Tests only: how old a card's last change must be for the scan to keep its key (by default
// two seconds, so that a write in the same tick of the file system's clock as the one the
// scan read cannot go unseen). Returns the time it replaces.
std::chrono::nanoseconds SetScanSettleTimeForTesting(std::chrono::nanoseconds settle);

// Tests only: how many threads a scan looks at cards with (1: the listing thread alone, as on
// a machine of one processor; 0: as many as the machine has, up to eight). Returns the setting
// it replaces.
unsigned SetScanThreadsForTesting(unsigned threads);

// True for the file name of a card: "*.vcf" in any case, not hidden.
bool IsCardFileName(std::string_view name);

// The head of the card `name` of the folder when it is one group card; nothing otherwise
// (also for what is no regular file, which is never waited on). `reading` tells whether it was
// read as whole cards (see GroupHeadReader::Complete), the version read, and why it could not
// be read (EINVAL for what is no regular file). Read once: see ReadWhileWritten for a card
// being written.
std::optional<GroupHead> ReadGroupHeadAt(int dirfd, const char* name,
                                         CardReading* reading = nullptr);

// Calls `f` with the name and inode of each entry of the open folder.
void ForEachEntry(int dirfd,
                  const std::function<void(std::string_view name, std::uint64_t inode)>& f);

class FolderScan
{
public:
    struct Found
    {
        std::string file;
        GroupHead head;
    };
    // What one look at the folder showed.
    struct Look
    {
        std::vector<Found> groups; // in the order of the folder's entries
        // The cards still empty or cut short and changing when the wait for them ended (see
        // ReadWhileWritten): being written, so what they hold is not known yet.
        std::vector<std::string> writing;
        // The card entries listed (a hash of each one's name and file); none for a second look.
        std::vector<std::uint64_t> listed;
        // The cards that could not be read (but for one gone meanwhile), and the system's error
        // of the first: any of them may be a group card.
        std::vector<std::string> unreadable;
        int unreadableError = 0;
        // The look's `waiting` gave a wait for a card being written up: what it found is not
        // all there is.
        bool cancelled = false;
    };
    // The group cards of the folder now, in the order of its entries. In a folder of many
    // cards, they are looked at and read on several threads while the folder is listed, each
    // joined before it returns.
    // A card found empty or cut short is read again while it is being written (see
    // ReadWhileWritten, whose `waiting` each of these takes).
    std::vector<Found> Groups(const std::filesystem::path& folder);
    // The same look, with the cards being written and the entries listed, for LookAgain.
    Look LookAt(const std::filesystem::path& folder, const Waiting& waiting = {});
    // A second look after `first` (a listing is no snapshot while another program renames):
    // lists the folder's names only, and looks at and reads only the cards that `first` did
    // not list under that name and file (a card renamed meanwhile is one) and those it found
    // being written. Its groups are those of these cards only: what `first` read of the
    // others still holds.
    // Cards `skip` says true for are passed over (a save's own new cards, say).
    Look LookAgain(const std::filesystem::path& folder, const Look& first,
                   const std::function<bool(std::string_view name)>& skip = {},
                   const Waiting& waiting = {});

    // Keeps what the scans learn in `file` (a cache: one folder at a time, rewritten whole
    // when a scan learnt something new), so that the first scan of a later program reads
    // only the cards that are new since. A file that does not load is ignored; one that
    // cannot be written costs nothing but time. Empty: kept in memory only.
    void KeepIn(std::filesystem::path file);

    // The temporary files (".zubo-...") whose owners held no lock when the last scan found them
    // in the folder, once (sys::RemoveDeadTemporaries asks again before removing any):
    // nothing when no scan listed the folder since the last call.
    std::optional<std::vector<std::string>> TakeTemporaryNames();
    // The same names, left for TakeTemporaryNames.
    const std::optional<std::vector<std::string>>& TemporaryNames() const
    {
        return m_temporaryNames;
    }

private:
    // What tells one folder from another in the kept file.
    struct FolderId
    {
        std::uint64_t device = 0, inode = 0, bornSeconds = 0, bornNanoseconds = 0;
        std::string path;
        bool operator==(const FolderId&) const = default;
    };
    // A look at the folder: at every card, keeping its listing when `list`, when `first` is
    // null; else as LookAgain.
    Look Scan(const std::filesystem::path& folder, const Look* first, bool list,
              const std::function<bool(std::string_view name)>& skip, const Waiting& waiting);
    void LoadKept(const FolderId& folder);
    void WriteKept(const FolderId& folder) const;

    std::filesystem::path m_keptFile;
    bool m_keptLoaded = false;
    std::optional<std::vector<std::string>> m_temporaryNames;
    // The keys of cards that are no group cards, as an open-addressing table: a free slot holds
    // 0, and the key 0 is kept aside.
    std::vector<std::uint64_t> m_notGroups;
    bool m_notGroupZero = false;
    std::size_t m_notGroupCount = 0; // keys in the table
};

} // namespace ab
