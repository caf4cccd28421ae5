// The book's side of a save's journal: what it writes down, and settling the saves that did not
// end (see SaveJournal.h and JournalSettle.h).
#include "platform/addressbook/AddressBook.h"

#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/JournalSettle.h"
#include "platform/addressbook/SaveJournal.h"
#include "platform/addressbook/TestSeams.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace ab {

bool AddressBook::WriteJournalLocked(SaveJournal& journal, const std::vector<Batch>& batches,
                                     const std::unordered_set<std::string>& missing)
{
    bool any = false;
    for (const Batch& batch : batches) {
        if (batch.failed)
            return false; // none of them is put in place: nothing to write down
        any = any || !batch.uids.Empty();
    }
    if (!any)
        return true;
    // A person whose bytes are not known is not put in place: nothing could tell its card from
    // another program's.
    bool known = true;
    for (const Batch& batch : batches)
        ForEachPending(batch.suffix, batch.uids, [&](auto, std::string_view entry, auto) {
            known = known && !PendingDigest(entry).empty();
        });
    if (!known) {
        SaveFailed(EIO);
        return false;
    }
    const bool written = journal.Write([&](SaveJournal::Listing& listing) {
        for (const Batch& batch : batches)
            ForEachPending(
                batch.suffix, batch.uids,
                [&](std::string_view uid, std::string_view entry, const std::string& temp) {
                    listing.Person(uid, temp, PendingDigest(entry));
                });
        // The group cards this save changes for them, with the members each is to list (those
        // TakeGroupJobsLocked gives the save's group jobs).
        for (const std::shared_ptr<Group>& group : m_groups) {
            const auto added = group->m_added.find(0);
            if (added == group->m_added.end())
                continue;
            std::string file;
            bool knownByFile;
            {
                std::lock_guard recordLock(group->m_mutex);
                file = group->m_file.filename().string();
                knownByFile = group->m_knownByFile;
            }
            listing.Group(group->UniqueId(), file, knownByFile, group->Name());
            added->second.ForEach([&](std::string_view uid) {
                if (missing.empty() || missing.count(std::string(uid)) == 0)
                    listing.Member(uid);
            });
        }
    });
    if (!written)
        SaveFailed(errno);
    return written;
}

void AddressBook::RemoveDeadSaves(int dirfd)
{
    // The save of an owner that died is finished or undone (by its journal) before its files go.
    std::shared_ptr<sys::TemporaryClaim> claim;
    bool canExchange = true;
    const auto settle = [&](std::string_view owner) {
        const std::string journal = sys::TemporaryName(owner, SaveJournal::kSuffix);
        struct stat info
        {
        };
        if (::fstatat(dirfd, journal.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!claim)
            claim = sys::ClaimTemporaryFiles(dirfd);
        if (!claim) {
            JournalNoticed(JournalNotice{journal, false, "no temporary file can be made",
                                         std::error_code(errno, std::generic_category())});
            return false;
        }
        const Settled settled = SettleDeadJournal(
            dirfd, *claim, journal,
            [this](const std::string& uid, const std::string& notHere) {
                return SearchMovedGroupCard(uid, notHere);
            },
            m_saveWaiting, canExchange);
        if (!settled.damaged.empty())
            JournalNoticed(JournalNotice{settled.damaged, true, {}, {}});
        else if (!settled.done)
            JournalNoticed(JournalNotice{journal, false, settled.why,
                                         std::error_code(settled.error, std::generic_category())});
        return settled.done;
    };
    // Those a group search listed since the last save (the folder is not listed again; what a
    // process killed since left goes with a later save), otherwise those among the folder's
    // entries now.
    if (const auto listed = m_scan.TakeTemporaryNames())
        sys::RemoveDeadTemporaries(dirfd, *listed, settle);
    else
        sys::RemoveDeadTemporaries(dirfd, settle);
}

bool AddressBook::FinishDeadSaves(bool tidy)
{
    const std::optional<std::vector<std::string>>& names = m_scan.TemporaryNames();
    if (!names || names->empty())
        return false;
    if (!tidy && std::none_of(names->begin(), names->end(), [](const std::string& name) {
            const std::string_view owner = sys::TemporaryOwner(name);
            return !owner.empty() && name == sys::TemporaryName(owner, SaveJournal::kSuffix);
        }))
        return false;
    // A dead owner's save to finish or undo: now, when the folder's save turn is free (else the
    // process that has it does it, as its save begins).
    const std::unique_ptr<SaveTurn> turn = TakeSaveTurn([] { return true; });
    if (!turn)
        return false;
    RemoveDeadSaves(turn->m_dirfd);
    return true;
}

void AddressBook::JournalNoticed(JournalNotice notice)
{
    std::lock_guard lock(m_saveErrorMutex);
    for (const JournalNotice& known : m_journalNotices)
        if (known.journal == notice.journal && known.damaged == notice.damaged)
            return;
    m_journalNotices.push_back(std::move(notice));
}

std::vector<AddressBook::JournalNotice> AddressBook::TakeJournalNotices()
{
    std::lock_guard lock(m_saveErrorMutex);
    return std::exchange(m_journalNotices, {});
}

} // namespace ab
