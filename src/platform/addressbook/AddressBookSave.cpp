// Saving the address book: person cards first, flushed and renamed into place, then the
// group cards that list them, each merged with the card on disk at that moment.
#include "platform/addressbook/AddressBook.h"

#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/CardWriter.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"
#include "platform/system/SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ab {

namespace {

constexpr std::size_t kFlushOneByOne = 32;

// Puts the data of the folder's new files on disk: a few one by one, many with one flush of
// the whole file system (which costs about as much as a few, however many there are). A file
// that is no longer there (removed by another program) has nothing to flush: its rename finds
// it missing.
bool FlushFiles(int dirfd, const std::vector<std::string>& names, std::size_t count)
{
    if (count == 0)
        return true;
    if (count > kFlushOneByOne)
        return sys::SyncFileSystem(dirfd);
    bool ok = true;
    for (const std::string& name : names)
        if (!sys::SyncFileAt(dirfd, name) && errno != ENOENT)
            ok = false;
    return ok;
}

} // namespace

SaveTurn::~SaveTurn()
{
    m_lock.Release();
    if (m_dirfd >= 0)
        ::close(m_dirfd);
}

bool AddressBook::HasUnsavedChanges()
{
    std::lock_guard lock(m_mutex);
    return HasUnsavedChangesLocked();
}

bool AddressBook::HasUnsavedChangesLocked() const
{
    if (!m_committed.empty())
        return true;
    for (const auto& group : m_groups)
        if (group->m_owner == 0 && (group->m_changed || group->m_added.count(0) != 0))
            return true;
    for (const auto& [uid, person] : m_persons)
        if (person->m_owner == 0 && person->m_changed)
            return true;
    return false;
}

std::string AddressBook::PersonCardLocked(Person& person)
{
    std::vector<std::string> names;
    for (const Person::Membership& m : person.m_groups)
        if (m.owner == 0)
            names.push_back(m.group->Name());
    std::lock_guard recordLock(person.m_mutex);
    if (!person.m_props && person.m_head.empty() && !person.m_file.empty()) {
        // A stored card that only joined groups: add them to its CATEGORIES.
        const std::string text = sys::ReadFile(person.m_file).value_or(std::string());
        std::vector<std::string> all = card::ReadCategories(text);
        for (std::string& n : names)
            if (std::find(all.begin(), all.end(), n) == all.end())
                all.push_back(std::move(n));
        std::string categories;
        card::AppendCategories(categories, all);
        return PatchCard(text, categories, {"CATEGORIES"});
    }
    std::string text =
        person.m_props ? card::WritePersonHead(person.UniqueId(), *person.m_props) : person.m_head;
    std::vector<std::string> unique;
    for (std::string& n : names)
        if (std::find(unique.begin(), unique.end(), n) == unique.end())
            unique.push_back(std::move(n));
    card::AppendCategories(text, unique);
    text += card::kEndLine;
    return text;
}

std::unique_ptr<SaveTurn> AddressBook::TakeSaveTurn(const sys::FolderLock::Waiting& waiting,
                                                    sys::FolderLock::Outcome* outcome,
                                                    std::error_code* error)
{
    if (outcome)
        *outcome = sys::FolderLock::Outcome::Failed;
    if (error)
        error->clear();
    const auto failed = [error] {
        if (error)
            *error = std::error_code(errno, std::generic_category());
        return nullptr;
    };
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    std::unique_ptr<SaveTurn> turn(new SaveTurn);
    turn->m_dirfd = sys::OpenFolder(m_folder);
    if (turn->m_dirfd < 0)
        return failed();
    const sys::FolderLock::Outcome taken = turn->m_lock.Take(turn->m_dirfd, waiting);
    if (outcome)
        *outcome = taken;
    if (taken == sys::FolderLock::Outcome::Failed)
        return failed();
    if (taken != sys::FolderLock::Outcome::Taken)
        return nullptr;
    return turn;
}

bool AddressBook::Save()
{
    {
        std::lock_guard lock(m_mutex);
        if (!HasUnsavedChangesLocked())
            return true;
    }
    std::unique_ptr<SaveTurn> turn = TakeSaveTurn({});
    if (!turn)
        return false; // no lock to be had: nothing is written unlocked
    return Save(std::move(turn));
}

bool AddressBook::Save(std::unique_ptr<SaveTurn> turn)
{
    if (!turn || !turn->m_lock.Held())
        return false;
    const int dirfd = turn->m_dirfd;
    // The turn is held (so no other save changes a group card meanwhile), then the folder scan
    // (a group card that moved is looked for with it); the book's lock only while the book's
    // records are looked at or changed, never while the folder is listed.
    std::lock_guard scanLock(m_scanMutex);
    // Temporary files of owners that are gone: those a group search listed since the last save
    // (the folder is not listed again; what a process killed since left goes with a later
    // save), otherwise those among the folder's entries now.
    if (const auto listed = m_scan.TakeTemporaryNames())
        sys::RemoveDeadTemporaries(dirfd, *listed);
    else
        sys::RemoveDeadTemporaries(dirfd);
    const std::shared_ptr<sys::TemporaryClaim> claim = sys::ClaimTemporaryFiles(dirfd);

    std::unique_lock lock(m_mutex);
    if (!HasUnsavedChangesLocked())
        return true;
    // The change sets committed so far are this save's; those committed while it runs wait
    // for the next one.
    std::vector<Batch> batches = std::move(m_committed);
    m_committed.clear();
    std::vector<std::shared_ptr<Group>> created; // the groups those change sets made
    for (const Batch& batch : batches)
        created.insert(created.end(), batch.created.begin(), batch.created.end());
    if (!claim) {
        DropBatchesLocked(dirfd, batches, 0);
        return false; // no temporary file can be made: nothing is written
    }
    std::unordered_set<std::string> missing; // persons whose cards are not in place
    std::size_t placed = 0; // the change sets' cards put in place (the first ones of theirs)
    const PersonsSaved persons = SavePersonsLocked(dirfd, *claim, batches, missing, placed);
    if (persons == PersonsSaved::Unflushed)
        return false; // nothing of this save is put in place, no group card either
    bool ok = persons == PersonsSaved::All;
    // The persons' new names are on disk before any group card names them; when that cannot
    // be made sure of, no group card names them, and the change sets' persons go again.
    if (!sys::SyncFolder(dirfd)) {
        DropBatchesLocked(dirfd, batches, placed);
        return false;
    }
    std::vector<GroupJob> jobs = TakeGroupJobsLocked(missing);
    lock.unlock();
    bool canExchange = true;
    for (GroupJob& job : jobs) {
        std::vector<std::string_view> add;
        add.reserve(job.add.Count());
        job.add.ForEach([&](std::string_view uid) { add.push_back(uid); });
        job.saved = SaveGroupCard(dirfd, *claim, job, add, canExchange);
    }
    lock.lock();
    bool groupsSaved = FinishGroupJobsLocked(jobs);
    lock.unlock();
    // The group cards' new names on disk too; when a group card could not be saved, or that
    // cannot be made sure of, the save is taken back: the group cards are put back as they
    // were (read and written without the book's lock) and the change sets' persons go.
    groupsSaved = groupsSaved && sys::SyncFolder(dirfd);
    const bool restored =
        !groupsSaved && !batches.empty() && RestoreGroupCards(dirfd, *claim, jobs);
    lock.lock();
    if (!groupsSaved) {
        ok = false;
        if (restored) {
            DropBatchesLocked(dirfd, batches, placed, &jobs);
            DropEmptyGroupsLocked(created);
        }
    }
    for (GroupJob& job : jobs) {
        if (!job.previous.empty())
            sys::RemoveAt(dirfd, job.previous);
        // What was not saved waits for the next save.
        auto& waiting = job.group->m_added[0];
        if (job.saved == GroupSaved::Failed)
            waiting.Splice(job.add);
        waiting.Splice(job.held);
        if (waiting.Empty())
            job.group->m_added.erase(0);
    }
    batches.clear(); // their claims go once their files are gone
    return ok;
}

void AddressBook::DropBatchesLocked(int dirfd, std::vector<Batch>& batches, std::size_t placed,
                                    std::vector<GroupJob>* jobs)
{
    std::unordered_set<std::string_view> gone;
    std::vector<std::shared_ptr<Group>> created;
    std::string target;
    for (const Batch& batch : batches) {
        ForEachPending(batch.suffix, batch.uids,
                       [&](std::string_view uid, std::string_view, const std::string& temp) {
                           if (placed > 0) {
                               --placed;
                               target.assign(uid);
                               target += ".vcf";
                               sys::RemoveAt(dirfd, target);
                           } else {
                               sys::RemoveAt(dirfd, temp);
                           }
                           gone.insert(uid);
                       });
        created.insert(created.end(), batch.created.begin(), batch.created.end());
    }
    ForgetMembersLocked(gone);
    if (jobs) {
        const auto without = [&](LineList& lines) {
            LineList kept;
            lines.ForEach([&](std::string_view uid) {
                if (gone.count(uid) == 0)
                    kept.Append(uid);
            });
            lines = std::move(kept);
        };
        for (GroupJob& job : *jobs) {
            without(job.add);
            without(job.held);
        }
    } else {
        DropEmptyGroupsLocked(created);
    }
    batches.clear();
}

std::vector<std::shared_ptr<Group>>
AddressBook::ForgetMembersLocked(const std::unordered_set<std::string_view>& gone)
{
    std::vector<std::shared_ptr<Group>> emptied;
    if (gone.empty())
        return emptied;
    for (const auto& group : m_groups) {
        auto added = group->m_added.find(0);
        if (added == group->m_added.end())
            continue;
        LineList kept;
        added->second.ForEach([&](std::string_view uid) {
            if (gone.count(uid) == 0)
                kept.Append(uid);
        });
        if (kept.Empty()) {
            group->m_added.erase(added);
            emptied.push_back(group);
        } else {
            added->second = std::move(kept);
        }
    }
    return emptied;
}

void AddressBook::DropEmptyGroupsLocked(const std::vector<std::shared_ptr<Group>>& groups)
{
    for (const std::shared_ptr<Group>& group : groups) {
        if (group->m_owner != 0 || !group->m_added.empty())
            continue;
        {
            std::lock_guard recordLock(group->m_mutex);
            if (!group->m_file.empty())
                continue; // its card is there already
        }
        const auto it = std::find(m_groups.begin(), m_groups.end(), group);
        if (it == m_groups.end())
            continue;
        group->m_inBook = false;
        m_groups.erase(it);
    }
}

AddressBook::PersonsSaved AddressBook::SavePersonsLocked(int dirfd,
                                                         const sys::TemporaryClaim& claim,
                                                         std::vector<Batch>& batches,
                                                         std::unordered_set<std::string>& missing,
                                                         std::size_t& placed)
{
    // Persons kept in memory: their cards are made and written now.
    std::vector<Card> cards;
    for (const auto& [uid, person] : m_persons) {
        if (person->m_owner != 0 || !person->m_changed)
            continue;
        std::uint64_t version;
        std::string target;
        {
            std::lock_guard recordLock(person->m_mutex);
            version = person->m_version;
            target = person->m_file.empty() ? person->UniqueId() + ".vcf"
                                            : person->m_file.filename().string();
        }
        cards.push_back(Card{person, PersonCardLocked(*person), version, std::move(target), {}});
    }
    bool ok = true;
    const std::string stem = claim.UniqueName();
    std::vector<std::string> temps;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        Card& card = cards[i];
        unsigned mode = 0600;
        struct stat st
        {
        };
        if (::fstatat(dirfd, card.target.c_str(), &st, 0) == 0)
            mode = st.st_mode & 07777;
        std::string temp = TempName(stem, std::to_string(i));
        if (sys::WriteNewFile(dirfd, temp, card.text, mode)) {
            card.temp = std::move(temp);
            temps.push_back(card.temp);
        } else {
            ok = false;
            missing.insert(card.record->UniqueId());
        }
        card.text.clear();
        card.text.shrink_to_fit();
    }
    // Persons of imports are in their temporary files already.
    std::size_t count = temps.size();
    for (const Batch& batch : batches)
        count += batch.uids.Count();
    bool flushed;
    if (count > kFlushOneByOne) {
        flushed = FlushFiles(dirfd, temps, count);
    } else {
        for (const Batch& batch : batches)
            ForEachPending(batch.suffix, batch.uids,
                           [&](auto, auto, const std::string& temp) { temps.push_back(temp); });
        flushed = FlushFiles(dirfd, temps, temps.size());
    }
    if (!flushed) {
        // Nothing of this save is put in place: a card whose data may not be on disk is never
        // renamed over an old one nor listed by a group. Persons in memory stay unsaved; those
        // of imports are given up with their files.
        for (const Card& card : cards)
            if (!card.temp.empty()) {
                sys::RemoveAt(dirfd, card.temp);
                missing.insert(card.record->UniqueId());
            }
        DropBatchesLocked(dirfd, batches, 0);
        return PersonsSaved::Unflushed;
    }

    for (Card& card : cards) {
        if (card.temp.empty())
            continue;
        if (!sys::RenameAt(dirfd, card.temp, card.target)) {
            sys::RemoveAt(dirfd, card.temp);
            missing.insert(card.record->UniqueId());
            ok = false;
            continue;
        }
        Record& record = *card.record;
        std::lock_guard recordLock(record.m_mutex);
        record.m_file = m_folder / card.target;
        // A record changed again while it was written stays unsaved.
        if (record.m_version == card.version) {
            record.m_changed = false;
            record.m_head.clear();
            record.m_head.shrink_to_fit();
            record.m_props.reset();
        }
    }
    // The change sets' persons: all of them, or none.
    bool all = true;
    for (const Batch& batch : batches) {
        if (batch.failed)
            all = false; // persons lost when their cards could not be written
        std::string target;
        ForEachPending(batch.suffix, batch.uids,
                       [&](std::string_view uid, std::string_view, const std::string& temp) {
                           if (!all)
                               return;
                           target.assign(uid);
                           target += ".vcf";
                           if (sys::RenameAt(dirfd, temp, target))
                               ++placed;
                           else
                               all = false;
                       });
        if (!all)
            break;
    }
    if (!all) {
        DropBatchesLocked(dirfd, batches, placed);
        placed = 0;
        ok = false;
    }
    return ok ? PersonsSaved::All : PersonsSaved::NotAll;
}

std::vector<AddressBook::GroupJob>
AddressBook::TakeGroupJobsLocked(const std::unordered_set<std::string>& missing)
{
    std::vector<GroupJob> jobs;
    for (const std::shared_ptr<Group>& group : m_groups) {
        auto added = group->m_added.find(0);
        if (group->m_owner != 0 || (!group->m_changed && added == group->m_added.end()))
            continue;
        GroupJob job;
        job.group = group;
        job.changed = group->m_changed;
        if (added != group->m_added.end()) {
            if (missing.empty()) {
                job.add = std::move(added->second); // not copied: it may hold every person
            } else {
                added->second.ForEach([&](std::string_view uid) {
                    if (missing.count(std::string(uid)) != 0)
                        job.held.Append(uid);
                    else
                        job.add.Append(uid);
                });
            }
            group->m_added.erase(added);
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

bool AddressBook::FinishGroupJobsLocked(std::vector<GroupJob>& jobs)
{
    bool ok = true;
    for (GroupJob& job : jobs) {
        if (job.saved == GroupSaved::Failed) {
            ok = false;
        } else if (job.saved == GroupSaved::Deleted) {
            // Deleted by another program: not brought back, nor its new members.
            job.group->m_changed = false;
            job.group->m_added.erase(0);
            job.add = LineList();
            job.held = LineList();
            if (const auto it = std::find(m_groups.begin(), m_groups.end(), job.group);
                it != m_groups.end())
                m_groups.erase(it);
        }
    }
    return ok;
}

namespace {

// The same file in the same version, as far as a swap leaves it to be told: a swap (a rename)
// sets the change time of the file it moves, so that is not compared here.
bool SameVersion(const sys::FileStamp& a, const sys::FileStamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// Takes the member lines of `members` out of the group card `file`, which another program may
// change meanwhile (then it is read again); where that cannot be done, the card stays as it is.
void TakeOutMembers(int dirfd, const sys::TemporaryClaim& claim, const std::string& file,
                    const std::vector<std::string_view>& members)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        sys::FileStamp stamp;
        std::optional<std::string> text = sys::ReadFileAt(dirfd, file, &stamp);
        if (!text)
            return;
        std::optional<std::string> without = GroupCardWithout(*text, members);
        if (!without || without->size() == text->size())
            return; // no group card any more, or none of them listed
        text.reset();
        struct stat st
        {
        };
        const unsigned mode =
            ::fstatat(dirfd, file.c_str(), &st, 0) == 0 ? st.st_mode & 07777 : 0600;
        const std::string temp = claim.UniqueName();
        const bool wrote = sys::WriteNewFile(dirfd, temp, *without, mode);
        without.reset();
        if (!wrote || !sys::SyncFileAt(dirfd, temp)) {
            sys::RemoveAt(dirfd, temp);
            return;
        }
        const std::optional<sys::FileStamp> now = sys::StampAt(dirfd, file);
        if (now && *now == stamp && sys::RenameAt(dirfd, temp, file))
            return;
        sys::RemoveAt(dirfd, temp);
        if (!now)
            return; // removed meanwhile
    }
}

} // namespace

AddressBook::GroupSaved AddressBook::SaveGroupCard(int dirfd, const sys::TemporaryClaim& claim,
                                                   GroupJob& job,
                                                   const std::vector<std::string_view>& add,
                                                   bool& canExchange)
{
    Group& group = *job.group;
    std::uint64_t version;
    std::filesystem::path file;
    bool knownByFile;
    {
        std::lock_guard recordLock(group.m_mutex);
        version = group.m_version;
        file = group.m_file;
        knownByFile = group.m_knownByFile;
    }
    const std::string& uid = group.UniqueId();
    std::string name = file.empty() ? uid + ".vcf" : file.filename().string();
    // Files to remove at the end: displaced versions of the card whose lines are in place.
    std::vector<std::string> displaced;
    const auto done = [&](GroupSaved saved) {
        for (const std::string& temp : displaced)
            sys::RemoveAt(dirfd, temp);
        return saved;
    };
    // In place: the card `name` is this save's, its version before kept as `previous` (none
    // when it was made now).
    const auto written = [&](JobPut put, std::string previous, const sys::FileStamp& putStamp) {
        job.put = put;
        job.putStamp = putStamp;
        job.file = name;
        job.previous = std::move(previous);
        std::lock_guard recordLock(group.m_mutex);
        group.m_file = m_folder / name;
        if (group.m_version == version) {
            group.m_changed = false;
            group.m_nameVersion = group.m_version;
        }
        return done(GroupSaved::Written);
    };
    // Renames `temp` over the card, keeping the card's version before under a second name
    // where the file system can.
    const auto renameOver = [&](const std::string& temp) {
        std::string previous = claim.UniqueName();
        if (!sys::LinkAt(dirfd, name, previous))
            previous.clear();
        const std::optional<sys::FileStamp> putting = sys::StampAt(dirfd, temp);
        if (!putting || !sys::RenameAt(dirfd, temp, name)) {
            sys::RemoveAt(dirfd, temp);
            if (!previous.empty())
                sys::RemoveAt(dirfd, previous);
            return done(GroupSaved::Failed);
        }
        return written(JobPut::Replaced, std::move(previous), *putting);
    };
    constexpr int kTries = 8; // a card changed by others this often in a row fails the save
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // The card as it is on disk now: only member lines are added to it.
        sys::FileStamp stamp;
        // It is held once, while it is merged and written: the merge refers to it.
        std::optional<std::string> current = sys::ReadFileAt(dirfd, name, &stamp);
        const int readError = current ? 0 : errno;
        std::optional<GroupCardMerge> merged;
        if (current)
            merged = GroupCardMerge::Of(*current, add);
        bool absent = false;
        const bool ours =
            merged && (merged->Head().uid == uid || (knownByFile && merged->Head().uid.empty()));
        if (!ours) {
            // Not under its name (moved by a sync tool, or something else is there now): looked
            // for by its UID; a group made here and never saved is looked for only where it
            // would be, and one whose card has no UID only there.
            if (!knownByFile && (!file.empty() || readError != ENOENT)) {
                std::string moved;
                for (const FolderScan::Found& found : m_scan.Groups(m_folder))
                    if (found.head.uid == uid && found.file != name)
                        moved = found.file;
                m_scan.TakeTemporaryNames(); // the next save looks at the folder as it is then
                if (!moved.empty()) {
                    name = moved;
                    continue;
                }
            }
            if (readError != 0 && readError != ENOENT)
                return done(GroupSaved::Failed); // unreadable: not to be taken for deleted
            if (readError == 0)
                return done(GroupSaved::Failed); // another card has its name: left as it is
            if (!file.empty())
                return done(GroupSaved::Deleted);
            // A group made here and never written: a card of this save's members alone.
            merged.reset();
            current = card::WriteGroupHead(uid, group.Name());
            *current += card::kEndLine;
            merged = GroupCardMerge::Of(*current, add);
            if (!merged)
                return done(GroupSaved::Failed);
            absent = true;
        }
        if (!absent && merged->Added() == 0)
            return written(JobPut::Nothing, {}, {}); // nothing to add: the card is not rewritten
        unsigned mode = 0600;
        struct stat st
        {
        };
        if (!absent && ::fstatat(dirfd, name.c_str(), &st, 0) == 0)
            mode = st.st_mode & 07777;
        std::string temp = claim.UniqueName();
        const bool wrote = sys::WriteNewFileInPieces(
            dirfd, temp,
            [&](const std::function<bool(std::string_view)>& put) { return merged->Write(put); },
            mode);
        merged.reset();
        current.reset();
        if (!wrote)
            return done(GroupSaved::Failed);
        if (!sys::SyncFileAt(dirfd, temp)) {
            sys::RemoveAt(dirfd, temp);
            return done(GroupSaved::Failed);
        }
        Pause(PausePoint::BeforeGroupRename, name);
        if (absent) {
            const std::optional<sys::FileStamp> putting = sys::StampAt(dirfd, temp);
            if (putting && sys::RenameAt(dirfd, temp, name, true))
                return written(JobPut::Made, {}, *putting);
            const int error = errno;
            sys::RemoveAt(dirfd, temp);
            if (error == EEXIST)
                continue; // made by another program meanwhile
            return done(GroupSaved::Failed);
        }
        // Still the card that was read? Otherwise read and merge again.
        const std::optional<sys::FileStamp> now = sys::StampAt(dirfd, name);
        if (!now || !(*now == stamp)) {
            sys::RemoveAt(dirfd, temp);
            continue;
        }
        Pause(PausePoint::GroupCardChecked, name);
        if (!canExchange)
            return renameOver(temp); // a change since the check above is not seen
        // Swapped into place; what it displaced must be the card that was read (in its version),
        // else a change made since is merged with the members and put in place of this one.
        sys::FileStamp expected = stamp;
        std::string previous; // the version before this save's, whose lines are in place
        std::string theirs;   // another program's displaced version, not yet in what is in place
        std::vector<std::string> carried; // members of the other programs' displaced versions
        const auto fail = [&] {
            // Their version back in place, so that a failed save loses nothing of theirs.
            if (!theirs.empty() && sys::ExchangeAt(dirfd, theirs, name))
                displaced.push_back(theirs);
            if (!previous.empty())
                displaced.push_back(previous);
            return done(GroupSaved::Failed);
        };
        for (int round = 0;; ++round) {
            const std::optional<sys::FileStamp> putting = sys::StampAt(dirfd, temp);
            if (!putting || !sys::ExchangeAt(dirfd, temp, name)) {
                const int error = errno;
                if (putting && round == 0 && sys::ExchangeUnsupported(error)) {
                    canExchange = false;
                    return renameOver(temp);
                }
                sys::RemoveAt(dirfd, temp);
                return fail();
            }
            // `temp` now names the displaced version; what `theirs` names is in place in ours.
            if (!theirs.empty()) {
                if (!previous.empty())
                    displaced.push_back(previous);
                previous = std::exchange(theirs, std::string());
            }
            const std::optional<sys::FileStamp> gone = sys::StampAt(dirfd, temp);
            if (gone && SameVersion(*gone, expected)) {
                if (round == 0)
                    previous = temp; // the card that was read
                else
                    displaced.push_back(temp); // this save's own version
                return written(JobPut::Replaced, std::move(previous), *putting);
            }
            // Another program's version: merged with the members once more, with the members
            // of versions displaced before it (which that program may not have seen).
            theirs = temp;
            std::optional<std::string> text = sys::ReadFileAt(dirfd, theirs);
            std::optional<MergedGroupCard> again;
            if (text) {
                std::vector<std::string_view> members(add.begin(), add.end());
                members.insert(members.end(), carried.begin(), carried.end());
                again = MergeGroupCard(*text, members);
                if (std::optional<card::GroupCard> read = card::ReadGroup(*text))
                    for (std::string& member : read->members)
                        carried.push_back(std::move(member));
            }
            text.reset();
            if (!again || round + 1 >= kTries)
                return fail();
            temp = claim.UniqueName();
            const bool wroteAgain = sys::WriteNewFile(dirfd, temp, again->text, mode);
            again.reset();
            if (!wroteAgain || !sys::SyncFileAt(dirfd, temp)) {
                sys::RemoveAt(dirfd, temp);
                return fail();
            }
            expected = *putting; // the version put in place by this round
        }
    }
    return done(GroupSaved::Failed);
}

bool AddressBook::RestoreGroupCards(int dirfd, const sys::TemporaryClaim& claim,
                                    std::vector<GroupJob>& jobs)
{
    for (const GroupJob& job : jobs)
        if (job.saved == GroupSaved::Written && job.put == JobPut::Replaced && job.previous.empty())
            return false; // its version before is not kept: the save stands as it is
    for (GroupJob& job : jobs) {
        if (job.saved != GroupSaved::Written || job.put == JobPut::Nothing)
            continue;
        const std::optional<sys::FileStamp> now = sys::StampAt(dirfd, job.file);
        if (!now) {
            // Deleted by another program since: not brought back.
        } else if (!SameVersion(*now, job.putStamp)) {
            // Another program wrote the card since: its version stays, without this save's
            // member lines (the version before this save is removed at the end).
            std::vector<std::string_view> ours;
            job.add.ForEach([&](std::string_view uid) { ours.push_back(uid); });
            TakeOutMembers(dirfd, claim, job.file, ours);
        } else if (job.put == JobPut::Made) {
            sys::RemoveAt(dirfd, job.file);
        } else {
            sys::RenameAt(dirfd, job.previous, job.file);
            job.previous.clear();
        }
        // As before the save: its members wait for the next save, but for those of the change
        // sets taken back.
        job.saved = GroupSaved::Failed;
        std::lock_guard recordLock(job.group->m_mutex);
        if (job.put == JobPut::Made)
            job.group->m_file.clear();
        job.group->m_changed = job.changed;
    }
    return true;
}

} // namespace ab
