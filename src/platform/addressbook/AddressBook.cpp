#include "platform/addressbook/AddressBook.h"

#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/CardWriter.h"
#include "platform/addressbook/FolderScan.h"
#include "platform/addressbook/FolderWatch.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/LineList.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/addressbook/VCard.h"
#include "platform/system/FolderFiles.h"
#include "platform/system/SafeFile.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ab {

namespace {

// What a group card found is known by: its UID, or where it has none, its file's name without
// ".vcf".
std::string GroupKey(const FolderScan::Found& card)
{
    return card.head.uid.empty() ? std::filesystem::path(card.file).stem().string() : card.head.uid;
}

std::mutex g_sharedMutex;

// The shared book and its folder. Never destroyed: an import may still use them on its worker
// thread while the process exits (the windows' toolkit may call exit() from inside its event
// loop). The application lets the shared book go at a normal quit (SetSharedFolder).
struct SharedBook
{
    std::shared_ptr<AddressBook> book;
    std::filesystem::path folder;
};

SharedBook& TheSharedBook()
{
    static auto& shared = *new SharedBook();
    return shared;
}

bool IsEndLine(std::string_view logical)
{
    const std::optional<vcard::LineParts> parts = vcard::SplitContentLine(logical);
    return parts && text::EqualsIgnoreCase(parts->name, "END") &&
           text::EqualsIgnoreCase(parts->value, "VCARD");
}

} // namespace

// Rebuilds `text` with `insert` placed before its END:VCARD line, and every line whose
// property name is in `drop` left out.
std::string PatchCard(std::string_view text, const std::string& insert,
                      const std::vector<std::string>& drop)
{
    struct Line
    {
        std::size_t begin, end;
        bool dropped;
    };
    std::vector<Line> lines;
    std::size_t end = std::string_view::npos; // the last END line
    vcard::ForEachLine(text, [&](const vcard::LogicalLine& line) {
        const std::optional<vcard::LineParts> parts = vcard::SplitContentLine(line.text);
        const bool dropped = parts && std::any_of(drop.begin(), drop.end(), [&](const auto& d) {
                                 return text::EqualsIgnoreCase(parts->name, d);
                             });
        if (IsEndLine(line.text))
            end = lines.size();
        lines.push_back(Line{static_cast<std::size_t>(line.begin),
                             static_cast<std::size_t>(line.end), dropped});
    });
    std::string out;
    out.reserve(text.size() + insert.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == end) {
            if (!out.empty() && !vcard::EndsWithLineEnd(out))
                out += "\r\n";
            out += insert;
        }
        if (lines[i].dropped && i < end)
            continue;
        out.append(text.substr(lines[i].begin, lines[i].end - lines[i].begin));
    }
    if (end == std::string_view::npos) {
        if (!out.empty() && !vcard::EndsWithLineEnd(out))
            out += "\r\n";
        out += insert;
        out += card::kEndLine;
    }
    return out;
}

// The UID of the k-th group named `name` that Zubo makes: the same in every process, so that
// two imports that make the group at the same time write one card. Two 64-bit FNV-1a hashes
// of the name, shaped as a UUID of RFC 9562 version 8 (a custom one).
std::string GroupUid(std::string_view name, unsigned k)
{
    std::uint64_t hi = 0xcbf29ce484222325ULL;
    std::uint64_t lo = 0x84222325cbf29ce4ULL;
    auto add = [&](unsigned char c) {
        hi = (hi ^ c) * 0x100000001b3ULL;
        lo = (lo ^ static_cast<unsigned char>(c + 0x5b)) * 0x100000001b3ULL;
    };
    for (const char c : std::string_view("zubo group\n"))
        add(static_cast<unsigned char>(c));
    // Of the name's composed form: a name written in either form gives the same card.
    for (const char c : text::ToNfc(name))
        add(static_cast<unsigned char>(c));
    for (unsigned v = k; v != 0; v >>= 8)
        add(static_cast<unsigned char>(v & 0xFF));
    return FormatUuid(hi, lo, 8);
}

// ---- the shared book ----

std::filesystem::path AddressBook::SharedFolder()
{
    {
        std::lock_guard lock(g_sharedMutex);
        if (const std::filesystem::path& folder = TheSharedBook().folder; !folder.empty())
            return folder;
    }
    if (const char* dir = std::getenv("ZUBO_CONTACTS_DIR"); dir && *dir)
        return dir;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / "contacts";
    return sys::HomeFolder() / ".local" / "share" / "contacts";
}

void AddressBook::SetSharedFolder(std::filesystem::path folder)
{
    std::lock_guard lock(g_sharedMutex);
    TheSharedBook().folder = std::move(folder);
    TheSharedBook().book.reset();
}

std::shared_ptr<AddressBook> AddressBook::Shared()
{
    const std::filesystem::path folder = SharedFolder();
    std::lock_guard lock(g_sharedMutex);
    std::shared_ptr<AddressBook>& shared = TheSharedBook().book;
    if (!shared || shared->Folder() != folder)
        shared = std::make_shared<AddressBook>(folder);
    return shared;
}

AddressBook::AddressBook(std::filesystem::path folder) : m_folder(std::move(folder))
{
    // What the scans learn about the folder's cards outlives the program: its next first
    // scan of a big folder reads only the cards that are new.
    if (const std::filesystem::path cache = sys::CacheFolder(); !cache.empty())
        m_scan.KeepIn(cache / "zubo" / "folder-scan");
}

AddressBook::~AddressBook()
{
    // Committed persons that were never saved go with the book, as any unsaved change does.
    const int dirfd = sys::OpenFolder(m_folder);
    for (Batch& batch : m_committed) {
        ForEachPending(batch.suffix, batch.uids, [&](auto, auto, const std::string& temp) {
            ::unlinkat(dirfd, temp.c_str(), 0);
        });
    }
    if (dirfd >= 0)
        ::close(dirfd);
}

std::uint64_t AddressBook::NewOwnerId()
{
    std::lock_guard lock(m_mutex);
    return m_nextOwner++;
}

void AddressBook::SaveBegins()
{
    std::lock_guard lock(m_saveErrorMutex);
    m_saveError.reset();
}

void AddressBook::SaveFailed(std::error_code error, std::string group, bool groupGone)
{
    std::lock_guard lock(m_saveErrorMutex);
    if (m_saveError)
        return; // the first failure tells; what fails after it follows from it
    m_saveError.emplace();
    m_saveError->error = error;
    m_saveError->group = std::move(group);
    m_saveError->groupGone = groupGone;
}

void AddressBook::SaveKept(std::size_t kept)
{
    std::lock_guard lock(m_saveErrorMutex);
    if (!m_saveError)
        m_saveError.emplace();
    m_saveError->kept = kept;
}

AddressBook::SaveError AddressBook::LastSaveError() const
{
    std::lock_guard lock(m_saveErrorMutex);
    return m_saveError.value_or(SaveError{});
}

// ---- reading the folder ----

void AddressBook::Rescan()
{
    // The disk is read outside the book's lock: other work on the book goes on meanwhile.
    std::lock_guard scanLock(m_scanMutex);
    std::vector<FolderScan::Found> found = LookAtFolder({});
    if (FinishDeadSaves()) // a dead process's save finished or undone: the folder looked at anew
        found = LookAtFolder({});
    Pause(PausePoint::ScanTakesOver);
    std::lock_guard lock(m_mutex);
    ApplyScanLocked(std::move(found));
}

std::vector<FolderScan::Found> AddressBook::LookAtFolder(std::string_view name, bool* unsure,
                                                         const Waiting& waiting, bool* cancelled,
                                                         bool* deferred)
{
    if (unsure)
        *unsure = false;
    if (cancelled)
        *cancelled = false;
    if (deferred)
        *deferred = false;
    // The watch begins before the listing: whatever comes into the folder while it is read
    // shows in it.
    auto watch = std::make_unique<FolderWatch>(m_folder);
    FolderScan::Look first = m_scan.LookAt(m_folder, waiting);
    if (first.cancelled && cancelled) {
        *cancelled = true;
        return {};
    }
    std::vector<FolderScan::Found> found = std::move(first.groups);
    // A listing is no snapshot: a card that another program renames while the folder is read
    // can be missing from it. A card is taken for absent only when a second look agrees: the
    // kernel's word that no card came into the folder meanwhile (where it sees every change), or
    // a second listing.
    // Every group known here shown, and the one named: nothing that matters is missing. A look
    // at every group (no name) cares for those not known yet too.
    if ((!name.empty() && ShowsEveryGroup(found, name)) ||
        (first.writing.empty() && watch->NoCardCameBut())) {
        m_lastLook = std::move(first); // its listing and watch, for a save's look since
        m_lastWatch = std::move(watch);
        return found;
    }
    // Only a card named `name` may be missing from a listing of cards (every group known here
    // shows): a group of that name made now is looked for by its save, whose look at the cards
    // listed since stands for the second (see ConfirmNewGroups). A folder without a card is
    // listed again at no cost.
    if (deferred && !first.listed.empty() && first.writing.empty() && ShowsEveryGroup(found, {})) {
        *deferred = true;
        m_lastLook = std::move(first);
        m_lastWatch = std::move(watch);
        return found;
    }
    // The second lists names only: it reads the cards the first did not list, under a new name
    // or file, and those the first found being written. What only the first showed is kept
    // (after those the second read, which are newer).
    Pause(PausePoint::ScanLooksAgain);
    watch = std::make_unique<FolderWatch>(m_folder);
    FolderScan::Look second = m_scan.LookAgain(m_folder, first, {}, waiting);
    if (second.cancelled && cancelled) {
        *cancelled = true;
        return {};
    }
    std::vector<FolderScan::Found>& again = second.groups;
    std::unordered_set<std::string> seen;
    for (const FolderScan::Found& card : again)
        seen.insert(GroupKey(card));
    for (FolderScan::Found& card : found)
        if (seen.insert(GroupKey(card)).second)
            again.push_back(std::move(card));
    // A card still being written when the second look read it (after waits in each look)
    // tells no name: it may be the group looked for.
    if (unsure && !name.empty() && !second.writing.empty())
        *unsure = std::none_of(again.begin(), again.end(), [&](const auto& card) {
            return text::EqualsInNfc(card.head.name, name);
        });
    m_lastLook = std::move(first);
    m_lastWatch = std::move(watch); // what came since the second look began
    return again;
}

bool AddressBook::ShowsEveryGroup(const std::vector<FolderScan::Found>& found,
                                  std::string_view name)
{
    if (!name.empty() && std::none_of(found.begin(), found.end(), [&](const auto& card) {
            return text::EqualsInNfc(card.head.name, name);
        }))
        return false;
    std::unordered_set<std::string_view> keys;
    for (const FolderScan::Found& card : found)
        keys.insert(card.head.uid.empty() ? std::string_view(card.file).substr(
                                                0, card.file.size() - 4) // without ".vcf"
                                          : std::string_view(card.head.uid));
    std::lock_guard lock(m_mutex);
    for (const auto& group : m_groups) {
        bool stored;
        {
            std::lock_guard recordLock(group->m_mutex);
            stored = !group->m_file.empty();
        }
        if (stored && keys.count(group->UniqueId()) == 0)
            return false;
    }
    return true;
}

void AddressBook::ApplyScanLocked(std::vector<FolderScan::Found> scanned)
{
    m_scanned = true;
    std::vector<std::shared_ptr<Group>> found;
    for (FolderScan::Found& card : scanned) {
        // A card without a UID is known by its file.
        const bool knownByFile = card.head.uid.empty();
        std::string uid = knownByFile ? std::filesystem::path(card.file).stem().string()
                                      : std::move(card.head.uid);
        if (std::any_of(found.begin(), found.end(),
                        [&](const auto& g) { return g->UniqueId() == uid; }))
            continue;
        auto known = std::find_if(m_groups.begin(), m_groups.end(),
                                  [&](const auto& g) { return g->UniqueId() == uid; });
        std::shared_ptr<Group> group;
        if (known != m_groups.end()) {
            group = *known;
            bool saved;
            {
                std::lock_guard recordLock(group->m_mutex);
                saved = !group->m_file.empty();
            }
            if (!saved && !text::EqualsInNfc(group->Name(), card.head.name)) {
                // A group made here, never saved, whose UID a card of another name bears (made
                // here under this name once, renamed since): not that card. Its save gives it
                // another UID (see ConfirmNewGroups); the card is found once it has.
                group->m_unconfirmed = true;
                group->m_uidTaken = true;
                continue;
            }
        } else {
            group.reset(new Group(std::move(uid)));
            group->m_changed = false;
            group->m_inBook = true;
        }
        {
            std::lock_guard recordLock(group->m_mutex);
            group->m_file = m_folder / card.file;
            group->m_knownByFile = knownByFile;
            // Take over a name another program gave, unless this program renamed it.
            if (group->m_version == group->m_nameVersion) {
                group->m_props.emplace();
                group->m_props->emplace_back(std::string(property::GroupName),
                                             std::move(card.head.name));
            }
        }
        found.push_back(std::move(group));
    }
    // Groups added here and not saved yet stay; a stored group that is no longer in the
    // folder was deleted by another program and is not found any more.
    for (const auto& group : m_groups) {
        bool stored;
        {
            std::lock_guard recordLock(group->m_mutex); // a save sets its file without the book's
            stored = !group->m_file.empty();
        }
        if (!stored && std::find(found.begin(), found.end(), group) == found.end())
            found.push_back(group);
    }
    m_groups = std::move(found);
}

std::vector<std::string> AddressBook::StoredMembers(const std::filesystem::path& file)
{
    if (file.empty())
        return {};
    const std::optional<std::string> text = sys::ReadFile(file);
    if (!text)
        return {};
    std::optional<card::GroupCard> info = card::ReadGroup(*text);
    return info ? std::move(info->members) : std::vector<std::string>{};
}

// ---- changes ----

bool AddressBook::AddRecord(const std::shared_ptr<Record>& record, ChangeSet* changes)
{
    if (!record)
        return false;
    if (changes && changes->m_book.get() != this)
        return false;
    if (changes && record->GetKind() == Record::Kind::Person)
        return AddPerson(std::static_pointer_cast<Person>(record), nullptr, *changes);
    if (record->GetKind() == Record::Kind::Group) {
        bool scanned;
        {
            std::lock_guard lock(m_mutex);
            scanned = m_scanned;
        }
        if (!scanned)
            Rescan();
    }
    std::lock_guard lock(m_mutex);
    return AddRecordLocked(record, changes ? changes->m_id : 0);
}

bool AddressBook::AddRecordLocked(const std::shared_ptr<Record>& record, std::uint64_t owner)
{
    if (record->m_inBook)
        return false;
    if (record->GetKind() == Record::Kind::Group) {
        auto group = std::static_pointer_cast<Group>(record);
        group->m_inBook = true;
        group->m_owner = owner;
        group->m_changed = true;
        m_groups.push_back(std::move(group));
        return true;
    }
    auto person = std::static_pointer_cast<Person>(record);
    {
        // Keep the person as its written card, which takes far less memory than its values.
        std::lock_guard recordLock(person->m_mutex);
        if (person->m_props && person->m_file.empty()) {
            person->m_head = card::WritePersonHead(person->UniqueId(), *person->m_props);
            person->m_props.reset();
        }
        person->m_changed = true;
    }
    person->m_inBook = true;
    person->m_owner = owner;
    m_persons.emplace(person->UniqueId(), person);
    return true;
}

void AddressBook::WatchMadeFolder()
{
    // The folder was not there when the group search looked (no watch could be had on it), and
    // this import has just made it: from now on a watch tells what comes into it, once a
    // listing shows that no card came before the watch began. Never waits: without it, the
    // save lists the folder as it would.
    std::unique_lock scanLock(m_scanMutex, std::try_to_lock);
    if (!scanLock || !m_lastLook)
        return;
    auto watch = std::make_unique<FolderWatch>(m_folder);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end;
         it.increment(ec))
        if (IsCardFileName(it->path().filename().string()))
            return;
    if (!ec)
        m_lastWatch = std::move(watch);
}

void AddressBook::DrainWatch(std::uint64_t own)
{
    // Never waits: a search or save that has the folder reads the watch itself.
    std::unique_lock scanLock(m_scanMutex, std::try_to_lock);
    if (!scanLock || !m_lastWatch)
        return;
    m_lastWatch->Drain();
    SetWatchAsideFor(own);
}

void AddressBook::SetWatchAsideFor(std::uint64_t own)
{
    if (own >= kSetWatchAsideAt && m_lastLook && own >= m_lastLook->listed.size()) {
        m_lastWatch.reset();
        m_confirmWatch.reset();
    }
}

bool AddressBook::AddPerson(const std::shared_ptr<Person>& person,
                            const std::shared_ptr<Group>& given, ChangeSet& changes)
{
    if (!person || changes.m_book.get() != this || !changes.m_open)
        return false;
    const std::uint64_t owner = changes.m_id;
    const std::string& uid = person->UniqueId();
    std::vector<std::string> categories;
    CardWriter* writer = nullptr;
    std::string temp;
    std::uint64_t drain = 0; // the change set's persons, when the watch is to be read
    PendingList::DigestSlot digest = nullptr; // beside the person's entry
    bool madeFolder = false;
    {
        std::lock_guard lock(m_mutex);
        const std::shared_ptr<Group> group = MergedLocked(given);
        if (person->m_inBook || (group && !group->m_inBook))
            return false;
        Batch& batch = m_open[owner];
        if (!batch.writer) {
            std::error_code ec;
            madeFolder = std::filesystem::create_directories(m_folder, ec);
            batch.dirfd = sys::OpenFolder(m_folder);
            if (batch.dirfd < 0) {
                changes.m_error = std::error_code(errno, std::generic_category());
                return false;
            }
            batch.claim = sys::ClaimTemporaryFiles(batch.dirfd);
            if (!batch.claim) {
                changes.m_error = std::error_code(errno, std::generic_category());
                ::close(batch.dirfd);
                batch.dirfd = -1;
                return false;
            }
            batch.suffix = batch.claim->UniqueName();
            try {
                batch.writer = std::make_unique<CardWriter>(batch.dirfd);
            } catch (const std::exception&) {
                // No thread to be had: nothing added, and tried again by the next person.
                ::close(batch.dirfd);
                batch.dirfd = -1;
                return false;
            }
        }
        if (batch.writer->Failed()) {
            // An earlier card could not be written: that person and those after it go.
            SettleLocked(batch, owner);
            changes.m_error = batch.error;
            return false;
        }
        writer = batch.writer.get();
        char number[24];
        const auto end = std::to_chars(number, number + sizeof number, batch.next++, 36).ptr;
        const std::string_view digits(number, static_cast<std::size_t>(end - number));
        temp = TempName(batch.suffix, digits);
        if (batch.next % kDrainEvery == 0)
            drain = batch.next;
        std::string entry = uid;
        entry += ' ';
        entry += digits;
        digest = batch.uids.Append(entry);
        if (group) {
            categories.push_back(group->Name());
            group->m_added[owner].Append(uid);
            person->m_groups.push_back(Person::Membership{group, owner});
        }
        person->m_inBook = true;
        person->m_owner = owner;
        person->m_pendingFile = temp;
        person->m_changed = false; // nothing more to write for it
    }
    if (madeFolder)
        WatchMadeFolder();
    // The card is made outside the book's lock (other imports go on meanwhile) and written
    // by the change set's thread while the next ones are made.
    std::string text;
    {
        std::lock_guard recordLock(person->m_mutex);
        person->LoadLocked();
        text = card::WritePersonHead(uid, *person->m_props);
    }
    card::AppendCategories(text, categories);
    text += card::kEndLine;
    if (writer->Push(CardWriter::Job{uid, std::move(temp), std::move(text), person, digest})) {
        if (drain != 0)
            DrainWatch(drain);
        return true;
    }
    std::lock_guard lock(m_mutex);
    Batch& batch = m_open[owner];
    SettleLocked(batch, owner);
    changes.m_error = batch.error;
    return false;
}

// Waits until the change set's thread has written every card given to it. When one could
// not be written, its person and every one added after it are taken back, as if they had
// never been added, and the result is false.
bool AddressBook::SettleLocked(Batch& batch, std::uint64_t owner)
{
    if (!batch.writer)
        return true;
    std::error_code error;
    const std::vector<CardWriter::Job> lost = batch.writer->Settle(&error);
    if (lost.empty())
        return true;
    batch.error = error;
    std::unordered_set<std::string_view> gone;
    for (const CardWriter::Job& job : lost) {
        gone.insert(job.uid);
        const std::shared_ptr<Person> person = job.person.lock();
        if (!person)
            continue;
        std::erase_if(person->m_groups,
                      [&](const Person::Membership& m) { return m.owner == owner; });
        person->m_inBook = false;
        person->m_owner = 0;
        person->m_pendingFile.clear();
        person->m_changed = true;
    }
    auto without = [&](const LineList& lines) {
        LineList kept;
        lines.ForEach([&](std::string_view line) {
            if (gone.count(line.substr(0, line.find(' '))) == 0)
                kept.Append(line);
        });
        return kept;
    };
    batch.uids.KeepOnly(
        [&](std::string_view line) { return gone.count(line.substr(0, line.find(' '))) == 0; });
    for (const auto& group : m_groups) {
        auto added = group->m_added.find(owner);
        if (added == group->m_added.end())
            continue;
        added->second = without(added->second);
        if (added->second.Empty())
            group->m_added.erase(added);
    }
    return false;
}

bool AddressBook::AddMember(const std::shared_ptr<Group>& group,
                            const std::shared_ptr<Person>& person, ChangeSet* changes)
{
    if (!group || !person)
        return false;
    if (changes && changes->m_book.get() != this)
        return false;
    std::lock_guard lock(m_mutex);
    return AddMemberLocked(group, person, changes ? changes->m_id : 0);
}

bool AddressBook::AddMemberLocked(const std::shared_ptr<Group>& given,
                                  const std::shared_ptr<Person>& person, std::uint64_t owner)
{
    const std::shared_ptr<Group> group = MergedLocked(given);
    if (owner != 0 && person->m_owner == owner && !person->m_pendingFile.empty()) {
        // Its card is read from its temporary file below: it must be there first.
        auto batch = m_open.find(owner);
        if (batch != m_open.end() && !SettleLocked(batch->second, owner))
            batch->second.failed = true;
    }
    if (!group->m_inBook || !person->m_inBook)
        return false;
    for (const Person::Membership& m : person->m_groups)
        if (MergedLocked(m.group) == group)
            return true;
    if (!person->m_pendingFile.empty()) {
        // Its card waits in a temporary file: add the group's name to it there.
        auto batch = m_open.find(owner);
        if (owner == 0 || person->m_owner != owner || batch == m_open.end())
            return false;
        const std::optional<std::string> text = sys::ReadFile(m_folder / person->m_pendingFile);
        if (!text)
            return false;
        std::vector<std::string> all = card::ReadCategories(*text);
        all.push_back(group->Name());
        std::string categories;
        card::AppendCategories(categories, all);
        const std::string patched = PatchCard(*text, categories, {"CATEGORIES"});
        const int dirfd = batch->second.dirfd;
        const std::string next = person->m_pendingFile + "+";
        if (!sys::WriteNewFile(dirfd, next, patched, 0600))
            return false;
        if (!sys::RenameAt(dirfd, next, person->m_pendingFile)) {
            sys::RemoveAt(dirfd, next);
            return false;
        }
    } else if (!person->m_file.empty()) {
        // a stored person may already be listed by the group's card
        std::filesystem::path file;
        {
            std::lock_guard recordLock(group->m_mutex);
            file = group->m_file;
        }
        const std::vector<std::string> stored = StoredMembers(file);
        if (std::find(stored.begin(), stored.end(), person->UniqueId()) != stored.end())
            return true;
    }
    group->m_added[owner].Append(person->UniqueId());
    person->m_groups.push_back(Person::Membership{group, owner});
    if (owner == 0 && person->m_pendingFile.empty())
        person->m_changed = true;
    return true;
}

int AddressBook::ChooseGroupUid(std::string_view name, const std::vector<std::string>& taken,
                                const Waiting& waiting, std::string& uid,
                                std::optional<FolderScan::Found>& theirs)
{
    // The UID's file may hold a card the looks did not show: another process's card of this
    // group, put in place since (it makes the same UID). It is read and recognised, never
    // passed over for being there.
    Pause(PausePoint::SearchChoosesUid);
    // A folder that cannot be opened holds no card to read (nor takes one: the import's first
    // person then says why).
    const int dirfd = sys::OpenFolder(m_folder);
    struct Closer
    {
        int fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{dirfd};
    for (unsigned k = 0;; ++k) {
        uid = GroupUid(name, k);
        if (std::find(taken.begin(), taken.end(), uid) != taken.end())
            continue;
        if (dirfd < 0)
            break; // no folder: no card
        const std::string file = CardFileName(uid);
        std::optional<std::string> text;
        CardReading last;
        switch (ReadCardAt(dirfd, file, waiting, text, last)) {
        case CardWait::Writing:
            return EBUSY;
        case CardWait::Cancelled:
            return ECANCELED;
        case CardWait::Read:
            break;
        }
        if (!text) {
            if (last.error == ENOENT)
                break; // free
            if (last.error == EINVAL)
                continue;      // no regular file: no card
            return last.error; // it may be this group's card
        }
        if (last.got != CardReading::Got::Whole)
            continue; // left empty or cut short: a broken file, whose name is taken
        const std::vector<std::string_view> none;
        const std::optional<GroupCardMerge> card = GroupCardMerge::Of(*text, none);
        if (card && (card->Head().uid == uid || card->Head().uid.empty()) &&
            text::EqualsInNfc(card->Head().name, name)) {
            theirs = FolderScan::Found{file, card->Head()};
            break;
        }
    }
    return 0;
}

std::shared_ptr<Group> AddressBook::FindOrCreateGroup(std::string_view name, ChangeSet* changes,
                                                      const Waiting& waiting)
{
    if (changes && changes->m_book.get() != this)
        return nullptr;
    const Value value{std::string(name)};
    if (!card::IsValidGroupValue(property::GroupName, value))
        return nullptr; // a group without a name that can be stored
    // Search and creation as one step, so that two imports into one new group make one group;
    // the folder is read without the book's lock.
    std::lock_guard scanLock(m_scanMutex);
    // A group of that name that a first listing did not show is made only when a second one
    // agrees (or, when the listing may have missed only a card of that name, its save's look
    // for one); its UID is none of those that either showed.
    const auto fails = [changes](int error) -> std::shared_ptr<Group> {
        if (changes)
            changes->m_error = std::error_code(error, std::generic_category());
        return nullptr;
    };
    bool unsure = false, cancelled = false, deferred = false;
    std::vector<FolderScan::Found> scanned =
        LookAtFolder(name, &unsure, waiting, &cancelled, &deferred);
    if (!cancelled && FinishDeadSaves())
        scanned = LookAtFolder(name, &unsure, waiting, &cancelled, &deferred);
    if (cancelled)
        return fails(ECANCELED);
    std::vector<std::string> taken; // UIDs of the groups known here
    {
        std::lock_guard lock(m_mutex);
        ApplyScanLocked(std::move(scanned));
        for (const auto& group : m_groups) {
            if (text::EqualsInNfc(group->Name(), name))
                return group;
            taken.push_back(group->UniqueId());
        }
    }
    if (unsure) {
        // Another program is writing a card that may be this group's: one made now could be
        // its twin.
        return fails(EBUSY);
    }
    std::string uid;
    std::optional<FolderScan::Found> theirs;
    if (const int error = ChooseGroupUid(name, taken, waiting, uid, theirs); error != 0)
        return fails(error);
    std::lock_guard lock(m_mutex);
    if (theirs) {
        // Taken over as a search takes over a card it found.
        std::shared_ptr<Group> group = FoundGroupLocked(std::move(uid), *theirs);
        m_groups.push_back(group);
        return group;
    }
    std::shared_ptr<Group> group(new Group(std::move(uid)));
    group->SetValue(property::GroupName, value);
    if (!AddRecordLocked(group, changes ? changes->m_id : 0))
        return nullptr;
    // Its save looks for a card of its name among those that came since this search, before it
    // names the group's card: the search's listing may have missed one renamed while it was read
    // (when the folder was listed once), and a card away for a moment (deleted and written anew
    // by a sync tool, or renamed to a hidden name and back) may be back. Where the kernel tells
    // that no card came since, that costs nothing.
    group->m_unconfirmed = deferred;
    group->m_searched = true;
    return group;
}

std::shared_ptr<Group> AddressBook::FoundGroupLocked(std::string uid, const FolderScan::Found& card)
{
    std::shared_ptr<Group> group(new Group(std::move(uid)));
    group->m_changed = false;
    group->m_inBook = true;
    std::lock_guard recordLock(group->m_mutex);
    group->m_file = m_folder / card.file;
    group->m_knownByFile = card.head.uid.empty();
    group->m_props.emplace();
    group->m_props->emplace_back(std::string(property::GroupName), card.head.name);
    return group;
}

std::shared_ptr<Group> AddressBook::MergedLocked(std::shared_ptr<Group> group)
{
    while (group && group->m_mergedInto)
        group = group->m_mergedInto;
    return group;
}

std::shared_ptr<Group> AddressBook::CardOfNameLocked(const std::shared_ptr<Group>& group,
                                                     const std::optional<FolderScan::Look>& look,
                                                     bool missable, bool& clash)
{
    const std::string name = group->Name();
    std::shared_ptr<Group> into;
    // One that a search since found, or a card the look read.
    for (const std::shared_ptr<Group>& other : m_groups) {
        if (other == group || !text::EqualsInNfc(other->Name(), name))
            continue;
        std::lock_guard recordLock(other->m_mutex);
        if (!other->m_file.empty()) {
            into = other;
            break;
        }
    }
    // After a search that missed no card, a card of the new group's UID read since came
    // since, made by another process that made this group too (and renamed it since,
    // maybe): its own card, which its save finds by its UID.
    const bool ownCame =
        !missable && look &&
        std::any_of(look->groups.begin(), look->groups.end(),
                    [&](const auto& card) { return GroupKey(card) == group->UniqueId(); });
    if (!into && look && !ownCame)
        for (const FolderScan::Found& card : look->groups) {
            std::string uid = GroupKey(card);
            const bool named = text::EqualsInNfc(card.head.name, name);
            if (uid == group->UniqueId()) {
                clash = clash || !named; // else its own card, made by another process
                continue;
            }
            if (!named)
                continue;
            const auto known = std::find_if(m_groups.begin(), m_groups.end(),
                                            [&](const auto& g) { return g->UniqueId() == uid; });
            if (known == m_groups.end()) {
                into = FoundGroupLocked(std::move(uid), card);
                break;
            }
            // Known here under another name, renamed since: found where it is now.
            // (A group not saved yet whose UID the card bears is not that card.)
            std::lock_guard recordLock((*known)->m_mutex);
            if (!(*known)->m_file.empty()) {
                (*known)->m_file = m_folder / card.file;
                into = *known;
                break;
            }
        }
    return into;
}

int AddressBook::GiveFreeUids(int dirfd, const std::vector<std::shared_ptr<Group>>& clashing,
                              std::vector<std::string>& taken)
{
    int error = 0;
    for (std::size_t i = 0; i < clashing.size(); ++i) {
        const std::shared_ptr<Group>& group = clashing[i];
        const std::string name = group->Name();
        std::string uid;
        for (unsigned k = 0; error == 0; ++k) {
            uid = GroupUid(name, k);
            if (std::find(taken.begin(), taken.end(), uid) != taken.end())
                continue;
            if (dirfd < 0)
                break;
            if (sys::StampAt(dirfd, CardFileName(uid)))
                continue; // a file there: taken
            if (errno == ENOENT)
                break;     // no card there: the save looks for one of this UID as for any
            error = errno; // one that cannot be looked at may be anything
        }
        if (error != 0) {
            // Looked for again by the next save (this one and those left); this one fails.
            std::lock_guard lock(m_mutex);
            for (std::size_t left = i; left < clashing.size(); ++left) {
                clashing[left]->m_unconfirmed = true;
                clashing[left]->m_uidTaken = true;
            }
            break;
        }
        taken.push_back(uid);
        std::shared_ptr<Group> fresh(new Group(std::move(uid)));
        fresh->SetValue(property::GroupName, Value{name});
        std::lock_guard lock(m_mutex);
        if (!group->m_inBook)
            continue;
        fresh->m_inBook = true;
        fresh->m_owner = group->m_owner;
        MergeGroupLocked(group, fresh);
    }
    return error;
}

int AddressBook::ConfirmNewGroups(int dirfd)
{
    // Every one, also those of imports still open: one of them may commit while this save runs,
    // and no group is made meanwhile (that takes the scan's lock).
    std::vector<std::shared_ptr<Group>> unconfirmed;
    {
        std::lock_guard lock(m_mutex);
        for (const std::shared_ptr<Group>& group : m_groups)
            if (group->m_unconfirmed || group->m_searched)
                unconfirmed.push_back(group);
    }
    if (unconfirmed.empty())
        return 0;
    // A watch that tells nothing came since a look that showed every card (the import made the
    // folder, which was empty, or a later search's look) leaves nothing to look for. Else the
    // cards listed since are read: among them any card that came since the search, and any
    // card the search's listing missed.
    std::optional<FolderScan::Look> look;
    if (!m_lastWatch || !m_lastWatch->NoCardCameBut()) {
        m_confirmWatch = std::make_unique<FolderWatch>(m_folder);
        look = m_lastLook ? m_scan.LookAgain(m_folder, *m_lastLook, {}, m_saveWaiting)
                          : m_scan.LookAt(m_folder, m_saveWaiting);
    }
    // Groups whose UID a card of another name bears (a group made here under this name once,
    // and renamed since), which the search's listing missed: they take the next free UID.
    std::vector<std::shared_ptr<Group>> clashing;
    std::vector<std::string> taken;
    {
        std::lock_guard lock(m_mutex);
        for (const std::shared_ptr<Group>& group : unconfirmed) {
            if (look && look->cancelled)
                break; // they stay to be looked for; the save's look for the card gives up too
            // The search's listing may have missed a card (it listed the folder once).
            const bool missable = std::exchange(group->m_unconfirmed, false);
            group->m_searched = true;
            if (!group->m_inBook)
                continue;
            bool clash = std::exchange(group->m_uidTaken, false);
            {
                std::lock_guard recordLock(group->m_mutex);
                if (!group->m_file.empty())
                    continue;
            }
            const std::shared_ptr<Group> into = CardOfNameLocked(group, look, missable, clash);
            if (into)
                MergeGroupLocked(group, into);
            else if (clash)
                clashing.push_back(group);
        }
        if (!clashing.empty()) {
            for (const std::shared_ptr<Group>& group : m_groups)
                taken.push_back(group->UniqueId());
            if (look)
                for (const FolderScan::Found& card : look->groups)
                    taken.push_back(card.head.uid);
        }
    }
    const int error = GiveFreeUids(dirfd, clashing, taken);
    if (look)
        m_confirmLook = std::move(look);
    return error;
}

void AddressBook::MergeGroupLocked(const std::shared_ptr<Group>& group,
                                   const std::shared_ptr<Group>& into)
{
    for (auto& [owner, members] : group->m_added)
        into->m_added[owner].Splice(members);
    group->m_added.clear();
    group->m_inBook = false;
    group->m_mergedInto = into;
    const auto it = std::find(m_groups.begin(), m_groups.end(), group);
    if (std::find(m_groups.begin(), m_groups.end(), into) != m_groups.end()) {
        if (it != m_groups.end())
            m_groups.erase(it);
    } else if (it != m_groups.end()) {
        *it = into;
    } else {
        m_groups.push_back(into);
    }
    for (auto& [uid, person] : m_persons) {
        std::vector<Person::Membership>& groups = person->m_groups;
        const bool member = std::any_of(groups.begin(), groups.end(),
                                        [&](const auto& m) { return m.group == into; });
        if (member)
            std::erase_if(groups, [&](const auto& m) { return m.group == group; });
        else
            for (Person::Membership& m : groups)
                if (m.group == group)
                    m.group = into;
    }
}

void AddressBook::CommitLocked(std::uint64_t owner)
{
    if (auto batch = m_open.find(owner); batch != m_open.end()) {
        Batch& b = batch->second;
        if (!SettleLocked(b, owner))
            b.failed = true;
        b.writer.reset();
        if (b.dirfd >= 0)
            ::close(b.dirfd);
        b.dirfd = -1;
        for (const auto& group : m_groups)
            if (group->m_owner == owner)
                b.created.push_back(group);
        if (!b.uids.Empty() || b.failed)
            m_committed.push_back(std::move(b));
        m_open.erase(batch);
    }
    for (auto& group : m_groups) {
        if (group->m_owner == owner) {
            group->m_owner = 0;
            group->m_changed = true;
        }
        if (auto added = group->m_added.find(owner); added != group->m_added.end()) {
            group->m_added[0].Splice(added->second);
            group->m_added.erase(owner);
        }
    }
    for (auto& [uid, person] : m_persons) {
        if (person->m_owner == owner) {
            person->m_owner = 0;
            person->m_changed = true;
        }
        for (Person::Membership& m : person->m_groups) {
            if (m.owner == owner) {
                m.owner = 0;
                person->m_changed = true;
            }
        }
    }
}

std::optional<AddressBook::Batch> AddressBook::DiscardLocked(std::uint64_t owner)
{
    std::optional<Batch> taken;
    if (auto batch = m_open.find(owner); batch != m_open.end()) {
        taken = std::move(batch->second);
        m_open.erase(batch);
    }
    for (auto it = m_persons.begin(); it != m_persons.end();) {
        Person& person = *it->second;
        std::erase_if(person.m_groups,
                      [&](const Person::Membership& m) { return m.owner == owner; });
        if (person.m_owner == owner) {
            person.m_inBook = false;
            it = m_persons.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        Group& group = **it;
        group.m_added.erase(owner);
        std::erase_if(group.m_added, [](const auto& entry) { return entry.second.Empty(); });
        if (group.m_owner == owner) {
            if (group.m_added.empty()) {
                group.m_inBook = false;
                it = m_groups.erase(it);
                continue;
            }
            // Others put members into it meanwhile: it stays, theirs from now on.
            group.m_owner = group.m_added.size() == 1 ? group.m_added.begin()->first : 0;
            group.m_changed = true;
        }
        ++it;
    }
    return taken;
}

void AddressBook::RemovePending(Batch& batch, const TakeBackProgress& progress)
{
    batch.writer.reset(); // no file is written any more: only then are they removed
    const std::size_t count = batch.uids.Count();
    std::size_t removed = 0;
    ForEachPending(batch.suffix, batch.uids, [&](auto, auto, const std::string& temp) {
        if (progress)
            progress(++removed, count);
        Pause(PausePoint::TakeBackRemoves, temp);
        sys::RemoveAt(batch.dirfd, temp);
    });
    if (batch.dirfd >= 0)
        ::close(batch.dirfd);
    batch.dirfd = -1;
}

// ---- reading ----

std::vector<std::shared_ptr<Group>> AddressBook::GroupsNamed(std::string_view name)
{
    Rescan();
    std::lock_guard lock(m_mutex);
    std::vector<std::shared_ptr<Group>> found;
    for (const auto& group : m_groups)
        if (text::EqualsInNfc(group->Name(), name))
            found.push_back(group);
    return found;
}

std::vector<std::shared_ptr<Group>> AddressBook::Groups()
{
    Rescan();
    std::lock_guard lock(m_mutex);
    return m_groups;
}

std::vector<std::string> AddressBook::MemberIds(const Group& given)
{
    // The group it turned out to be, when a save merged it (see ConfirmNewGroups): read again
    // when that happened while its card was read.
    const auto merged = [&] {
        const Group* group = &given;
        while (group->m_mergedInto)
            group = group->m_mergedInto.get();
        return group;
    };
    const Group* group;
    {
        std::lock_guard lock(m_mutex);
        group = merged();
    }
    for (;;) {
        std::filesystem::path file;
        {
            std::lock_guard recordLock(group->m_mutex);
            file = group->m_file;
        }
        std::vector<std::string> ids = StoredMembers(file); // read without the book's lock
        std::lock_guard lock(m_mutex);
        if (const Group* now = merged(); now != group) {
            group = now;
            continue;
        }
        std::unordered_set<std::string> known(ids.begin(), ids.end());
        for (const auto& [owner, added] : group->m_added)
            added.ForEach([&](std::string_view uid) {
                if (known.emplace(uid).second)
                    ids.emplace_back(uid);
            });
        return ids;
    }
}

std::shared_ptr<Record> AddressBook::RecordWithId(std::string_view uid)
{
    bool scanned;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_persons.find(uid); it != m_persons.end())
            return it->second;
        scanned = m_scanned;
    }
    if (!scanned)
        Rescan();
    {
        std::lock_guard lock(m_mutex);
        for (const auto& group : m_groups)
            if (group->UniqueId() == uid)
                return group;
    }
    if (uid.empty() || uid.find('/') != std::string_view::npos || uid.front() == '.')
        return nullptr;
    std::filesystem::path path = m_folder / CardFileName(uid);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return nullptr;
    std::lock_guard lock(m_mutex);
    if (auto it = m_persons.find(uid); it != m_persons.end())
        return it->second;
    std::shared_ptr<Person> person(new Person(std::string(uid)));
    person->m_props.reset(); // read from the file when asked
    person->m_file = std::move(path);
    person->m_changed = false;
    person->m_inBook = true;
    m_persons.emplace(person->UniqueId(), person);
    return person;
}

// ---- change sets ----

ChangeSet::ChangeSet(std::shared_ptr<AddressBook> book)
    : m_book(std::move(book)), m_id(m_book->NewOwnerId())
{
}

ChangeSet::~ChangeSet()
{
    if (m_open)
        Discard();
}

void ChangeSet::Commit()
{
    std::lock_guard lock(m_book->m_mutex);
    if (m_open)
        m_book->CommitLocked(m_id);
    m_open = false;
}

void ChangeSet::Discard(const TakeBackProgress& progress)
{
    std::optional<AddressBook::Batch> batch;
    {
        std::lock_guard lock(m_book->m_mutex);
        if (m_open)
            batch = m_book->DiscardLocked(m_id);
        m_open = false;
    }
    // The book forgets the persons at once; their files go without its lock (its claim on
    // them is held until then), so the book's other callers need not wait for the disk.
    if (batch)
        AddressBook::RemovePending(*batch, progress);
}

} // namespace ab
