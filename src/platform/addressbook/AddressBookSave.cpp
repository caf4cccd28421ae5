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
                                                    sys::FolderLock::Outcome* outcome)
{
    if (outcome)
        *outcome = sys::FolderLock::Outcome::Failed;
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    std::unique_ptr<SaveTurn> turn(new SaveTurn);
    turn->m_dirfd = sys::OpenFolder(m_folder);
    if (turn->m_dirfd < 0)
        return nullptr;
    const sys::FolderLock::Outcome taken = turn->m_lock.Take(turn->m_dirfd, waiting);
    if (outcome)
        *outcome = taken;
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
    // The turn is held (so no other save changes a group card meanwhile), then the folder scan
    // (a group card that moved is looked for with it) and the book.
    std::lock_guard scanLock(m_scanMutex);
    std::lock_guard lock(m_mutex);
    if (!HasUnsavedChangesLocked())
        return true;
    const int dirfd = turn->m_dirfd;
    // Temporary files of Zubo processes no longer running: those a group search listed since
    // the last save (the folder is not listed again; what a process killed since left goes
    // with a later save), otherwise those among the folder's entries now.
    if (const auto listed = m_scan.TakeTemporaryNames()) {
        for (const std::string& name : *listed)
            sys::RemoveAt(dirfd, name);
    } else {
        RemoveDeadTemps(dirfd);
    }
    std::unordered_set<std::string> missing; // persons whose cards are not in place
    const PersonsSaved persons = SavePersonsLocked(dirfd, missing);
    if (persons == PersonsSaved::Unflushed)
        return false; // nothing of this save is put in place, no group card either
    bool ok = persons == PersonsSaved::All;
    // The persons' new names are on disk before any group card names them; when that cannot
    // be made sure of, no group card names them yet.
    if (!sys::SyncFolder(dirfd))
        return false;
    if (!SaveGroupsLocked(dirfd, missing))
        ok = false;
    if (!sys::SyncFolder(dirfd))
        ok = false;
    return ok;
}

// Forgets the persons of the committed change sets whose cards could not be put on disk, and
// removes their temporary files: the groups do not list them, and a group one of those change
// sets made goes when it has no member left (as when the change set is discarded).
void AddressBook::DropCommittedLocked(int dirfd)
{
    std::unordered_set<std::string_view> gone;
    std::vector<std::shared_ptr<Group>> created;
    for (const Batch& batch : m_committed) {
        ForEachPending(batch.suffix, batch.uids,
                       [&](std::string_view uid, std::string_view, const std::string& temp) {
                           sys::RemoveAt(dirfd, temp);
                           gone.insert(uid);
                       });
        created.insert(created.end(), batch.created.begin(), batch.created.end());
    }
    ForgetMembersLocked(gone);
    DropEmptyGroupsLocked(created);
    m_committed.clear();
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
                                                         std::unordered_set<std::string>& missing)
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
    const std::string stem = NewTempStem();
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
    for (const Batch& batch : m_committed)
        count += batch.uids.Count();
    bool flushed;
    if (count > kFlushOneByOne) {
        flushed = FlushFiles(dirfd, temps, count);
    } else {
        for (const Batch& batch : m_committed)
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
        DropCommittedLocked(dirfd);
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
    std::vector<Batch> left;
    std::unordered_set<std::string_view> gone; // temporary files removed by another program
    std::vector<std::shared_ptr<Group>> created;
    for (Batch& batch : m_committed) {
        if (batch.failed)
            ok = false; // persons lost when their cards could not be written
        Batch kept{batch.suffix, {}, -1, 0, nullptr, false, batch.created};
        std::string target;
        ForEachPending(batch.suffix, batch.uids,
                       [&](std::string_view uid, std::string_view line, const std::string& temp) {
                           target.assign(uid);
                           target += ".vcf";
                           if (sys::RenameAt(dirfd, temp, target))
                               return;
                           const int error = errno;
                           ok = false;
                           missing.emplace(uid);
                           if (error == ENOENT)
                               gone.insert(uid); // lost: no group lists it, now or later
                           else
                               kept.uids.Append(line); // still there: tried again by the next save
                       });
        created.insert(created.end(), batch.created.begin(), batch.created.end());
        if (!kept.uids.Empty())
            left.push_back(std::move(kept));
    }
    // A group that the imports made and that has lost every member goes: no card is written
    // for it without them.
    std::vector<std::shared_ptr<Group>> emptied = ForgetMembersLocked(gone);
    std::erase_if(emptied, [&](const std::shared_ptr<Group>& group) {
        return std::find(created.begin(), created.end(), group) == created.end();
    });
    DropEmptyGroupsLocked(emptied);
    m_committed = std::move(left);
    return ok ? PersonsSaved::All : PersonsSaved::NotAll;
}

bool AddressBook::SaveGroupsLocked(int dirfd, const std::unordered_set<std::string>& missing)
{
    bool ok = true;
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        const std::shared_ptr<Group> group = *it;
        auto added = group->m_added.find(0);
        if (group->m_owner != 0 || (!group->m_changed && added == group->m_added.end())) {
            ++it;
            continue;
        }
        // The members to list now, and those held back because their cards are not in place.
        std::vector<std::string_view> add;
        LineList held;
        if (added != group->m_added.end()) {
            add.reserve(added->second.Count());
            added->second.ForEach([&](std::string_view uid) {
                if (missing.count(std::string(uid)) != 0)
                    held.Append(uid);
                else
                    add.push_back(uid);
            });
        }
        const GroupSaved saved = SaveGroupLocked(dirfd, *group, add);
        add.clear();
        add.shrink_to_fit();
        if (saved == GroupSaved::Failed) {
            ok = false; // everything stays for the next save
            ++it;
            continue;
        }
        if (saved == GroupSaved::Deleted) {
            // Deleted by another program: not brought back, nor its new members.
            group->m_added.erase(0);
            group->m_changed = false;
            it = m_groups.erase(it);
            continue;
        }
        if (held.Empty())
            group->m_added.erase(0);
        else
            group->m_added[0] = std::move(held);
        ++it;
    }
    return ok;
}

AddressBook::GroupSaved AddressBook::SaveGroupLocked(int dirfd, Group& group,
                                                     const std::vector<std::string_view>& add)
{
    std::uint64_t version;
    std::filesystem::path file;
    {
        std::lock_guard recordLock(group.m_mutex);
        version = group.m_version;
        file = group.m_file;
    }
    const std::string& uid = group.UniqueId();
    std::string name = file.empty() ? uid + ".vcf" : file.filename().string();
    constexpr int kTries = 8; // a card changed by others this often in a row fails the save
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // The card as it is on disk now: only member lines are added to it.
        sys::FileStamp stamp;
        std::optional<std::string> current = sys::ReadFileAt(dirfd, name, &stamp);
        const int readError = current ? 0 : errno;
        std::optional<MergedGroupCard> merged;
        if (current) {
            merged = MergeGroupCard(*current, add);
            current.reset();
        }
        bool absent = false;
        if (!merged || merged->head.uid != uid) {
            // Not under its name (moved by a sync tool, or something else is there now): looked
            // for by its UID; a group made here and never saved is looked for only where it
            // would be.
            if (!file.empty() || readError != ENOENT) {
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
                return GroupSaved::Failed; // unreadable: not to be taken for deleted
            if (readError == 0)
                return GroupSaved::Failed; // another card has its name: left as it is
            if (!file.empty())
                return GroupSaved::Deleted;
            // A group made here and never written: a card of this save's members alone.
            std::string fresh = card::WriteGroupHead(uid, group.Name());
            fresh += card::kEndLine;
            merged = MergeGroupCard(fresh, add);
            if (!merged)
                return GroupSaved::Failed;
            absent = true;
        }
        if (!absent && merged->added == 0) {
            std::lock_guard recordLock(group.m_mutex);
            group.m_file = m_folder / name;
            if (group.m_version == version)
                group.m_changed = false;
            return GroupSaved::Written; // nothing to add: the card is not rewritten
        }
        unsigned mode = 0600;
        struct stat st
        {
        };
        if (!absent && ::fstatat(dirfd, name.c_str(), &st, 0) == 0)
            mode = st.st_mode & 07777;
        const std::string temp = NewTempStem();
        const bool written = sys::WriteNewFile(dirfd, temp, merged->text, mode);
        merged.reset();
        if (!written)
            return GroupSaved::Failed;
        if (!sys::SyncFileAt(dirfd, temp)) {
            sys::RemoveAt(dirfd, temp);
            return GroupSaved::Failed;
        }
        Pause(PausePoint::BeforeGroupRename, name);
        // Still the card that was read (or still none)? Otherwise read and merge again.
        if (!absent) {
            const std::optional<sys::FileStamp> now = sys::StampAt(dirfd, name);
            if (!now || !(*now == stamp)) {
                sys::RemoveAt(dirfd, temp);
                continue;
            }
        }
        if (!sys::RenameAt(dirfd, temp, name, absent)) {
            const int error = errno;
            sys::RemoveAt(dirfd, temp);
            if (absent && error == EEXIST)
                continue; // made by another program meanwhile
            return GroupSaved::Failed;
        }
        std::lock_guard recordLock(group.m_mutex);
        group.m_file = m_folder / name;
        if (group.m_version == version) {
            group.m_changed = false;
            group.m_nameVersion = group.m_version;
        }
        return GroupSaved::Written;
    }
    return GroupSaved::Failed;
}

} // namespace ab
