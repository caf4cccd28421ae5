// Saving the address book: person cards first, flushed and renamed into place, then the
// group cards that list them, each merged with the card on disk at that moment.
#include "platform/addressbook/AddressBook.h"

#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/CardWriter.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/FolderWatch.h"
#include "platform/addressbook/GroupCardPut.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/KeyTable.h"
#include "platform/addressbook/SaveJournal.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/system/FolderFiles.h"
#include "platform/system/SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <thread>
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
    turn->m_waiting = waiting;
    return turn;
}

bool AddressBook::Save()
{
    SaveBegins();
    {
        std::unique_lock lock(m_mutex);
        if (!HasUnsavedChangesLocked()) {
            lock.unlock();
            std::lock_guard scanLock(m_scanMutex);
            // What dead owners left that the last group search found: a save with nothing to
            // write still finishes or undoes their saves, and removes their files.
            FinishDeadSaves(true);
            return true;
        }
    }
    std::error_code error;
    std::unique_ptr<SaveTurn> turn = TakeSaveTurn({}, nullptr, &error);
    if (!turn) {
        SaveFailed(error);
        return false; // no lock to be had: nothing is written unlocked
    }
    return Save(std::move(turn));
}

bool AddressBook::Save(std::unique_ptr<SaveTurn> turn)
{
    SaveBegins();
    if (!turn || !turn->m_lock.Held()) {
        SaveFailed(ENOLCK);
        return false;
    }
    const int dirfd = turn->m_dirfd;
    // The turn is held (so no other save changes a group card meanwhile), then the folder scan
    // (a group card that moved is looked for with it); the book's lock only while the book's
    // records are looked at or changed, never while the folder is listed.
    std::lock_guard scanLock(m_scanMutex);
    // A wait for a group card being written is given up as the wait for the turn is.
    m_saveWaiting = turn->m_waiting;
    struct WaitingEnds
    {
        Waiting& waiting;
        ~WaitingEnds() { waiting = nullptr; }
    } waitingEnds{m_saveWaiting};
    // Temporary files of owners that are gone, once a save they left half done is finished or
    // undone.
    RemoveDeadSaves(dirfd);
    const std::shared_ptr<sys::TemporaryClaim> claim = sys::ClaimTemporaryFiles(dirfd);
    int claimError = claim ? 0 : errno;
    bool canExchange = true;
    // A save of this process that could not be settled before (its journal has this owner's
    // name) is settled first.
    if (claim && !SettleOwnJournal(dirfd, *claim, canExchange))
        claimError = errno;
    const bool ready = claim && claimError == 0;
    // What this save puts in place for the change sets' persons, until it has ended (without
    // the book's lock).
    SaveJournal journal(dirfd, ready ? claim : nullptr);
    m_journal = &journal;
    struct Forget
    {
        AddressBook& book;
        ~Forget()
        {
            book.m_journal = nullptr;
            book.m_confirmLook.reset();
            book.m_confirmWatch.reset();
        }
    } forget{*this};
    // New groups whose search listed the folder once are looked for under their names before
    // the journal names their cards.
    const int confirmError = ready ? ConfirmNewGroups(dirfd) : 0;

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
    if (!ready || confirmError != 0) {
        SaveFailed(ready ? confirmError : claimError);
        DropBatchesLocked(dirfd, batches);
        // No temporary file can be made, an earlier save of this process is still to be settled,
        // or a new group's UID not told free: nothing is written.
        return false;
    }
    // The change sets' persons come into the folder from their own temporary files.
    std::uint64_t own = 0;
    for (const Batch& batch : batches)
        own += batch.uids.Count();
    SetWatchAsideFor(own);
    std::vector<std::string> prefixes;
    for (const Batch& batch : batches)
        prefixes.push_back(TempName(batch.suffix, ""));
    for (FolderWatch* watch : {m_lastWatch.get(), m_confirmWatch.get()})
        if (watch)
            watch->SetOwnPrefixes(prefixes);
    std::unordered_set<std::string> missing; // persons whose cards are not in place
    std::size_t placed = 0;                  // the change sets' cards put in place
    const PersonsSaved persons =
        SavePersonsLocked(dirfd, *claim, batches, missing, placed, journal);
    if (persons == PersonsSaved::Unflushed)
        return false; // nothing of this save is put in place, no group card either
    const bool ok = persons == PersonsSaved::All;
    // The persons' new names are on disk before any group card names them; when that cannot
    // be made sure of, no group card names them, and the change sets' persons go again.
    if (persons == PersonsSaved::TakeBack || !sys::SyncFolder(dirfd)) {
        if (persons != PersonsSaved::TakeBack)
            SaveFailed(errno);
        lock.unlock();
        const Settled settled = TakeBack(dirfd, *claim, journal, canExchange);
        lock.lock();
        TakenBackLocked(dirfd, batches, nullptr, created, settled, placed);
        return false;
    }
    std::vector<GroupJob> jobs = TakeGroupJobsLocked(missing);
    lock.unlock();
    bool groupsSaved = SaveGroupCards(dirfd, *claim, jobs, batches, canExchange);
    // When a group card could not be saved, or its new name not made sure of on disk, or a step
    // could not be written down, the save is taken back by its journal (read and written without
    // the book's lock): the import's member lines go from whatever version of each group card
    // stands, and the change sets' persons go.
    if (journal.Failed())
        groupsSaved = false;
    // Where the journal cannot go now, a later save settles it (all is in place).
    if (groupsSaved && journal.Written())
        journal.Finish();
    const bool takeBack = !groupsSaved && !batches.empty();
    Settled settled;
    if (takeBack)
        settled = TakeBack(dirfd, *claim, journal, canExchange);
    lock.lock();
    if (takeBack)
        TakenBackLocked(dirfd, batches, &jobs, created, settled, placed);
    EndGroupJobsLocked(jobs);
    batches.clear(); // their claims go once their files are gone
    return ok && groupsSaved;
}

bool AddressBook::SaveGroupCards(int dirfd, const sys::TemporaryClaim& claim,
                                 std::vector<GroupJob>& jobs, const std::vector<Batch>& batches,
                                 bool& canExchange)
{
    // A new group's card is looked for among the cards that came since its search, but for this
    // save's own persons.
    m_saving = &batches;
    for (GroupJob& job : jobs) {
        std::vector<std::string_view> add;
        add.reserve(job.add.Count());
        job.add.ForEach([&](std::string_view uid) { add.push_back(uid); });
        job.saved = SaveGroupCard(dirfd, claim, job, add, canExchange);
        if (job.saved == GroupSaved::Failed)
            SaveFailed({}, job.group->Name());
    }
    m_saving = nullptr;
    m_savingHashes.reset();
    bool saved;
    {
        std::lock_guard lock(m_mutex);
        saved = FinishGroupJobsLocked(jobs, !batches.empty());
    }
    // The group cards' new names on disk too.
    if (saved && !sys::SyncFolder(dirfd)) {
        SaveFailed(errno);
        saved = false;
    }
    return saved;
}

void AddressBook::TakenBackLocked(int dirfd, std::vector<Batch>& batches,
                                  std::vector<GroupJob>* jobs,
                                  const std::vector<std::shared_ptr<Group>>& created,
                                  const Settled& settled, std::uint64_t placed)
{
    std::vector<GroupJob> none;
    for (GroupJob& job : jobs ? *jobs : none) {
        if (job.saved != GroupSaved::Written || job.put == JobPut::Nothing)
            continue;
        // As before the save: its members wait for the next save, but for those of the change
        // sets taken back.
        job.saved = GroupSaved::Failed;
        std::lock_guard recordLock(job.group->m_mutex);
        if (job.put == JobPut::Made && sys::StampAt(dirfd, job.file)) {
            // Its card stays (another program wrote it since, or the take-back could not
            // finish): the group is there.
            job.group->m_owner = 0;
            job.group->m_changed = false;
            continue;
        }
        if (job.put == JobPut::Made)
            job.group->m_file.clear();
        job.group->m_changed = job.changed;
    }
    DropBatchesLocked(dirfd, batches, jobs);
    if (jobs)
        DropEmptyGroupsLocked(created);
    // The persons whose cards stay in the folder until a later save finishes the take-back.
    if (!settled.done)
        SaveKept(placed - std::min<std::uint64_t>(placed, settled.removed));
}

void AddressBook::EndGroupJobsLocked(std::vector<GroupJob>& jobs)
{
    for (GroupJob& job : jobs) {
        // A group whose card is there now is no open change set's to take back any more.
        if (job.saved == GroupSaved::Written)
            job.group->m_owner = 0;
        // What was not saved waits for the next save.
        auto& waiting = job.group->m_added[0];
        if (job.saved == GroupSaved::Failed)
            waiting.Splice(job.add);
        waiting.Splice(job.held);
        if (waiting.Empty())
            job.group->m_added.erase(0);
    }
}

Settled AddressBook::TakeBack(int dirfd, const sys::TemporaryClaim& claim, SaveJournal& journal,
                              bool& canExchange)
{
    Settled settled;
    if (!journal.Written()) {
        settled.done = true; // nothing of the change sets is in place
        return settled;
    }
    // The direction is written down first; where it cannot be, the take-back goes on all the
    // same (a crash during it then leaves a journal that a later save finishes instead).
    if (!journal.Choose(Direction::Back))
        SaveFailed(errno);
    if (journal.Reread() != SaveJournal::Opened::Open) {
        settled.error = errno;
        settled.why = "the journal could not be read";
        return settled;
    }
    return SettleJournal(
        journal, dirfd, [&claim] { return claim.UniqueName(); },
        [this](const std::string& uid, const std::string& notHere) {
            return SearchMovedGroupCard(uid, notHere);
        },
        m_saveWaiting, canExchange, Direction::Back);
}

bool AddressBook::SettleOwnJournal(int dirfd, const sys::TemporaryClaim& claim, bool& canExchange)
{
    const std::string name = claim.Name(SaveJournal::kSuffix);
    struct stat info
    {
    };
    if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return true;
    SaveJournal journal(dirfd);
    Settled settled;
    switch (journal.Open(name)) {
    case SaveJournal::Opened::Missing:
        return true;
    case SaveJournal::Opened::Damaged:
        settled = SetDamagedAside(dirfd, name);
        break;
    case SaveJournal::Opened::Unreadable:
        settled.error = errno;
        settled.why = "it could not be read";
        break;
    case SaveJournal::Opened::Open:
        settled = SettleJournal(
            journal, dirfd, [&claim] { return claim.UniqueName(); },
            [this](const std::string& uid, const std::string& notHere) {
                return SearchMovedGroupCard(uid, notHere);
            },
            m_saveWaiting, canExchange);
        break;
    }
    if (!settled.damaged.empty())
        JournalNoticed(JournalNotice{settled.damaged, true, {}, {}});
    if (settled.done)
        return true;
    JournalNoticed(JournalNotice{name, false, settled.why,
                                 std::error_code(settled.error, std::generic_category())});
    errno = settled.error != 0 ? settled.error : EAGAIN;
    return false;
}

void AddressBook::DropBatchesLocked(int dirfd, std::vector<Batch>& batches,
                                    std::vector<GroupJob>* jobs)
{
    std::unordered_set<std::string_view> gone;
    std::vector<std::shared_ptr<Group>> created;
    for (const Batch& batch : batches) {
        // The temporary files of those not in place (a take-back removed the rest).
        ForEachPending(batch.suffix, batch.uids,
                       [&](std::string_view uid, std::string_view, const std::string& temp) {
                           Pause(PausePoint::SaveTakesBack, temp);
                           sys::RemoveAt(dirfd, temp);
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
    for (const std::shared_ptr<Group>& made : groups) {
        // One merged since into another is that one (see ConfirmNewGroups).
        const std::shared_ptr<Group> group = MergedLocked(made);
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
                                                         std::size_t& placed, SaveJournal& journal)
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
            target = person->m_file.empty() ? CardFileName(person->UniqueId())
                                            : person->m_file.filename().string();
        }
        cards.push_back(Card{person, PersonCardLocked(*person), version, std::move(target), {}});
    }
    bool ok = true;
    const std::string stem = claim.UniqueName();
    std::vector<std::string> temps;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        Card& card = cards[i];
        const unsigned mode = ModeOf(dirfd, card.target);
        std::string temp = TempName(stem, std::to_string(i));
        if (sys::WriteNewFile(dirfd, temp, card.text, mode)) {
            card.temp = std::move(temp);
            temps.push_back(card.temp);
        } else {
            SaveFailed(errno);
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
        SaveFailed(errno);
        // Nothing of this save is put in place: a card whose data may not be on disk is never
        // renamed over an old one nor listed by a group. Persons in memory stay unsaved; those
        // of imports are given up with their files.
        for (const Card& card : cards)
            if (!card.temp.empty()) {
                sys::RemoveAt(dirfd, card.temp);
                missing.insert(card.record->UniqueId());
            }
        DropBatchesLocked(dirfd, batches);
        return PersonsSaved::Unflushed;
    }

    if (!PlaceKeptPersonsLocked(dirfd, cards, missing))
        ok = false;
    // The change sets' persons: all of them, or none; the journal lists them before the first
    // is put in place.
    if (!PlaceBatchPersonsLocked(dirfd, batches, missing, placed, journal)) {
        if (journal.Written())
            return PersonsSaved::TakeBack; // by its journal, without the book's lock
        DropBatchesLocked(dirfd, batches);
        ok = false;
    }
    return ok ? PersonsSaved::All : PersonsSaved::NotAll;
}

bool AddressBook::PlaceKeptPersonsLocked(int dirfd, std::vector<Card>& cards,
                                         std::unordered_set<std::string>& missing)
{
    bool ok = true;
    for (Card& card : cards) {
        if (card.temp.empty())
            continue;
        if (!sys::RenameAt(dirfd, card.temp, card.target)) {
            SaveFailed(errno);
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
    return ok;
}

bool AddressBook::PlaceBatchPersonsLocked(int dirfd, const std::vector<Batch>& batches,
                                          const std::unordered_set<std::string>& missing,
                                          std::size_t& placed, SaveJournal& journal)
{
    bool all = WriteJournalLocked(journal, batches, missing);
    for (const Batch& batch : batches) {
        if (batch.failed) {
            all = false; // persons lost when their cards could not be written
            SaveFailed(batch.error);
        }
        std::string target;
        ForEachPending(
            batch.suffix, batch.uids,
            [&](std::string_view uid, std::string_view, const std::string& temp) {
                if (!all)
                    return;
                target = CardFileName(uid);
                // Never over a card made meanwhile under its name (another program's card of
                // that UID): the save fails then, and is taken back.
                if (sys::RenameAt(dirfd, temp, target, true)) {
                    if (++placed % kDrainEvery == 0)
                        for (FolderWatch* watch : {m_lastWatch.get(), m_confirmWatch.get()})
                            if (watch)
                                watch->Drain();
                } else {
                    SaveFailed(errno);
                    all = false;
                }
            });
        if (!all)
            break;
    }
    return all;
}

std::vector<AddressBook::GroupJob>
AddressBook::TakeGroupJobsLocked(const std::unordered_set<std::string>& missing)
{
    std::vector<GroupJob> jobs;
    for (const std::shared_ptr<Group>& group : m_groups) {
        auto added = group->m_added.find(0);
        // A group that an open change set made is saved once another change set's committed
        // persons join it: their save lists them.
        if (added == group->m_added.end() && (group->m_owner != 0 || !group->m_changed))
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

bool AddressBook::FinishGroupJobsLocked(std::vector<GroupJob>& jobs, bool imports)
{
    bool ok = true;
    for (GroupJob& job : jobs) {
        if (job.saved == GroupSaved::Failed) {
            ok = false;
        } else if (job.saved == GroupSaved::Deleted) {
            // The persons of an import that were to join it would be listed nowhere: the save
            // fails, and is taken back.
            if (imports && !job.add.Empty()) {
                ok = false;
                SaveFailed({}, job.group->Name(), true);
            }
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

constexpr int kTries = 8; // a card moved or changed this often in a row fails the save

} // namespace

bool AddressBook::IsSaving(std::string_view card)
{
    if (!m_saving)
        return false;
    if (!m_savingHashes) {
        // Hashes, not the names: a save may put hundreds of thousands of persons in place. A
        // hash that another card's name shares makes that card passed over, which 64 bits make
        // as likely as never.
        std::vector<std::uint64_t> hashes;
        for (const Batch& batch : *m_saving) {
            hashes.reserve(hashes.size() + batch.uids.Count());
            ForEachPending(batch.suffix, batch.uids, [&](std::string_view uid, auto, auto) {
                hashes.push_back(std::hash<std::string_view>{}(uid));
            });
        }
        std::size_t count = 0;
        m_savingHashes = MakeTable(hashes, m_savingZero, count);
    }
    if (card.size() < 4)
        return false;
    return TableHas(*m_savingHashes, m_savingZero,
                    std::hash<std::string_view>{}(card.substr(0, card.size() - 4)));
}

CardSearch AddressBook::SearchMovedGroupCard(const std::string& uid, const std::string& notHere,
                                             bool made)
{
    // A listing is no snapshot: a card renamed while the folder is read can be missing from
    // it. So a card is taken for gone only when a second listing agrees (which reads only the
    // cards the first did not list). A card that could not be read, or was being written all
    // the while, may be it: then it cannot be told.
    const auto find = [&](const FolderScan::Look& look) -> std::optional<CardSearch> {
        for (const FolderScan::Found& found : look.groups)
            if (found.head.uid == uid && found.file != notHere)
                return CardSearch{found.file, 0, {}};
        if (look.cancelled)
            return CardSearch{std::nullopt, ECANCELED, {}};
        return std::nullopt;
    };
    const auto untold = [](const FolderScan::Look& look) -> std::optional<CardSearch> {
        if (!look.writing.empty())
            return CardSearch{std::nullopt, EBUSY, {}};
        if (!look.unreadable.empty())
            return CardSearch{std::nullopt, look.unreadableError, look.unreadable.front()};
        return std::nullopt;
    };
    const auto saving = [this](std::string_view card) { return IsSaving(card); };
    if (made && m_lastWatch && m_lastWatch->NoCardCameBut(saving))
        return {}; // the kernel's word: no card came since the group was searched for
    if (made && (m_lastLook || m_confirmLook)) {
        // Two looks at the names listed since the group was searched for; the second is the
        // kernel's word, where it tells, that no card came while the first was listed (the
        // watch set aside meanwhile, say, or told of too much). The look this save made for
        // cards of its new groups' names before it put its persons in place is the first.
        const FolderScan::Look& base = m_lastLook ? *m_lastLook : *m_confirmLook;
        std::optional<CardSearch> unsure;
        for (int look = 0; look < 2; ++look) {
            std::unique_ptr<FolderWatch> watch;
            std::optional<FolderScan::Look> listed;
            const FolderScan::Look* since = nullptr;
            if (look == 0 && m_confirmLook) {
                since = &*m_confirmLook;
                watch = std::move(m_confirmWatch);
            } else {
                if (look == 0)
                    watch = std::make_unique<FolderWatch>(m_folder);
                listed = m_scan.LookAgain(m_folder, base, saving, m_saveWaiting);
                since = &*listed;
            }
            if (std::optional<CardSearch> found = find(*since))
                return *found;
            if (!unsure)
                unsure = untold(*since);
            if (watch && since->writing.empty() && watch->NoCardCameBut(saving))
                break;
        }
        return unsure.value_or(CardSearch{});
    }
    const FolderScan::Look first = m_scan.LookAt(m_folder, m_saveWaiting);
    if (std::optional<CardSearch> found = find(first))
        return *found;
    const FolderScan::Look second = m_scan.LookAgain(m_folder, first, {}, m_saveWaiting);
    if (std::optional<CardSearch> found = find(second))
        return *found;
    m_scan.TakeTemporaryNames(); // the next save looks at the folder as it is then
    // The second look read again only what the first found being written: what it found
    // unreadable stays so.
    if (!second.writing.empty())
        return CardSearch{std::nullopt, EBUSY, {}};
    for (const FolderScan::Look* look : {&first, &second})
        if (!look->unreadable.empty())
            return CardSearch{std::nullopt, look->unreadableError, look->unreadable.front()};
    return {};
}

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
    std::string name = file.empty() ? CardFileName(uid) : file.filename().string();
    GroupCardPut put(dirfd, claim, canExchange);
    Noted(put);
    // The card of a group never written holds this save's members alone, as a rule: when they
    // are many, it is written on another thread while the folder is looked at for a card of the
    // group's UID that came meanwhile (which may take a listing of the whole folder), and used
    // when none came.
    const std::string alone = card::WriteGroupHead(uid, group.Name()) + std::string(card::kEndLine);
    std::optional<std::string> prepared;
    std::jthread preparing; // joined before whatever it refers to goes
    if (file.empty() && add.size() >= kPrepareFrom) {
        try {
            preparing = std::jthread([&] {
                if (const std::optional<GroupCardMerge> merged = GroupCardMerge::Of(alone, add))
                    prepared = put.Write(
                        [&](const std::function<bool(std::string_view)>& piece) {
                            return merged->Write(piece);
                        },
                        0600);
            });
        } catch (const std::system_error&) {
            // No thread to be had: the card is written after the look.
        }
    }
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // The card as it is on disk now (read again while another program writes it, found by
        // its UID when it moved): only member lines are added to it. It is held once, while it
        // is merged and written: the merge refers to it.
        CardPlace place = LookForGroupCard(dirfd, uid, name, knownByFile, !file.empty());
        std::optional<std::string> ready; // the card written ahead, when it is the one to put
        if (preparing.joinable()) {
            preparing.join();
            if (prepared && place.where == CardPlace::Where::Gone && !place.nameTaken)
                ready = std::move(prepared);
            else if (prepared)
                sys::RemoveAt(dirfd, *prepared); // a card of the group is there, or untold
            prepared.reset();
        }
        name = place.name;
        std::optional<std::string> current;
        std::optional<GroupCardMerge> merged;
        bool absent = false;
        switch (place.where) {
        case CardPlace::Where::Here:
            current = std::move(place.text);
            merged = GroupCardMerge::Of(*current, add);
            if (!merged)
                return GroupSaved::Failed;
            break;
        case CardPlace::Where::Gone:
            if (place.nameTaken) {
                SaveFailedAt(group.Name(), place); // another card has its name: left as it is
                return GroupSaved::Failed;
            }
            if (!file.empty())
                return GroupSaved::Deleted;
            // A group made here and never written: a card of this save's members alone.
            current = alone;
            absent = true;
            if (ready)
                break; // merged and written already
            merged = GroupCardMerge::Of(*current, add);
            if (!merged)
                return GroupSaved::Failed;
            break;
        case CardPlace::Where::Failed:
            SaveFailedAt(group.Name(), place);
            return GroupSaved::Failed;
        }
        if (!absent && merged->Added() == 0) {
            job.put = JobPut::Nothing; // nothing to add: the card is not rewritten
            return GroupWritten(job, name, version);
        }
        const std::optional<std::string> temp =
            ready ? std::move(ready)
                  : put.Write(
                        [&](const std::function<bool(std::string_view)>& piece) {
                            return merged->Write(piece);
                        },
                        absent ? 0600 : ModeOf(dirfd, name));
        const int writeError = temp ? 0 : errno;
        merged.reset();
        const sys::Digest read = sys::DigestOf(*current);
        current.reset();
        if (!temp) {
            SaveCardFailed(group.Name(), name, GroupCardPut::Failure{false, writeError}, false);
            return GroupSaved::Failed;
        }
        if (const std::optional<GroupSaved> saved =
                PutGroupCard(dirfd, put, job, name, *temp, !absent, read, add, version))
            return *saved;
    }
    return GroupSaved::Failed;
}

CardPlace AddressBook::LookForGroupCard(int dirfd, const std::string& uid, const std::string& name,
                                        bool knownByFile, bool written)
{
    // Under its name, else (moved by a sync tool, or something else is there now) looked for by
    // its UID, also for a group made here and never saved (another process may have made its
    // card, and a sync tool moved that since); one whose card has no UID only where it was.
    return LocateGroupCard(
        dirfd, uid, name, knownByFile,
        [this, written](const std::string& id, const std::string& notHere) {
            return SearchMovedGroupCard(id, notHere, !written);
        },
        m_saveWaiting);
}

void AddressBook::SaveFailedAt(const std::string& group, const CardPlace& place)
{
    SaveError::Card card = SaveError::Card::Unknown;
    if (place.where == CardPlace::Where::Gone && place.nameTaken) {
        card = SaveError::Card::NameTaken;
    } else {
        switch (place.why) {
        case CardPlace::Why::Unreadable:
            card = SaveError::Card::Unreadable;
            break;
        case CardPlace::Why::LeftBroken:
            card = SaveError::Card::LeftBroken;
            break;
        case CardPlace::Why::Writing:
            card = SaveError::Card::Writing;
            break;
        case CardPlace::Why::Cancelled:
            card = SaveError::Card::Cancelled;
            break;
        case CardPlace::Why::None:
        case CardPlace::Why::Moving:
            break;
        }
    }
    std::lock_guard lock(m_saveErrorMutex);
    SaveError* const error = NewGroupCardErrorLocked(group, place.name);
    if (!error)
        return;
    error->card = card;
    if (card == SaveError::Card::Unreadable && place.error != 0)
        error->error = std::error_code(place.error, std::generic_category());
}

AddressBook::SaveError* AddressBook::NewGroupCardErrorLocked(const std::string& group,
                                                             const std::string& file)
{
    if (m_saveError)
        return nullptr; // the first failure tells
    m_saveError.emplace();
    m_saveError->group = group;
    m_saveError->file = file;
    return &*m_saveError;
}

void AddressBook::SaveCardFailed(const std::string& group, const std::string& file,
                                 const GroupCardPut::Failure& failure, bool written)
{
    std::lock_guard lock(m_saveErrorMutex);
    SaveError* const error = NewGroupCardErrorLocked(group, file);
    if (!error)
        return;
    if (failure.keptWriting) {
        error->card = SaveError::Card::KeptWriting;
    } else if (failure.error != 0) {
        error->card = written ? SaveError::Card::Unplaced : SaveError::Card::Unwritable;
        error->error = std::error_code(failure.error, std::generic_category());
    }
}

std::optional<AddressBook::GroupSaved>
AddressBook::PutGroupCard(int dirfd, GroupCardPut& put, GroupJob& job, const std::string& name,
                          const std::string& temp, bool replacing, const sys::Digest& read,
                          const std::vector<std::string_view>& add, std::uint64_t version)
{
    Pause(PausePoint::BeforeGroupRename, name);
    // Changed since it was read (told by its bytes: a touch, or a copy of the same bytes moved
    // in, is no change): read and merged again.
    if (replacing) {
        const std::optional<sys::Digest> now = sys::DigestAt(dirfd, name);
        if (!now || !(*now == read)) {
            sys::RemoveAt(dirfd, temp);
            return std::nullopt;
        }
    }
    GroupCardPut::Placed placed;
    const std::optional<sys::Digest> from =
        replacing ? std::optional<sys::Digest>(read) : std::nullopt;
    switch (put.Place(name, temp, from, GroupCardPut::Adding(add), placed)) {
    case GroupCardPut::Outcome::Placed:
        // Not written down: the save is taken back (see SaveJournal::Failed).
        if (m_journal && !m_journal->Done(job.group->UniqueId(), name, placed.digest))
            SaveFailed(errno);
        job.put = placed.made ? JobPut::Made : JobPut::Replaced;
        job.putDigest = placed.digest;
        return GroupWritten(job, name, version);
    case GroupCardPut::Outcome::Gone:
        return std::nullopt; // looked for again
    case GroupCardPut::Outcome::Failed:
        break;
    }
    SaveCardFailed(job.group->Name(), name, put.LastFailure(), true);
    return GroupSaved::Failed;
}

void AddressBook::Noted(GroupCardPut& put)
{
    if (SaveJournal* journal = m_journal)
        put.SetNoting([journal](const std::string& temp, const std::string& card,
                                const std::optional<sys::Digest>& placing) {
            return journal->Note(temp, card, placing);
        });
}

AddressBook::GroupSaved AddressBook::GroupWritten(GroupJob& job, const std::string& name,
                                                  std::uint64_t version)
{
    job.file = name;
    Group& group = *job.group;
    std::lock_guard recordLock(group.m_mutex);
    group.m_file = m_folder / name;
    if (group.m_version == version) {
        group.m_changed = false;
        group.m_nameVersion = group.m_version;
    }
    return GroupSaved::Written;
}

} // namespace ab
