#include "platform/addressbook/AddressBook.h"

#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/LineList.h"
#include "platform/addressbook/VCard.h"
#include "platform/system/SafeFile.h"
#include "platform/system/SystemInfo.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace ab {

namespace {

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

bool HasVcfExtension(const std::string& name)
{
    if (name.size() < 5 || name[0] == '.')
        return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".vcf";
}

bool IsEndLine(const vcard::RawLine& line)
{
    auto parsed = vcard::ParseContentLine(line.logical);
    if (!parsed || parsed->name != "END")
        return false;
    std::string v = parsed->value;
    for (char& c : v)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return v == "VCARD";
}

// Rebuilds `text` with `insert` placed before its END:VCARD line, and every line whose
// property name is in `drop` left out.
std::string PatchCard(std::string_view text, const std::string& insert,
                      const std::vector<std::string>& drop,
                      const std::vector<std::pair<std::string, std::string>>& replace = {})
{
    std::vector<vcard::RawLine> lines = vcard::SplitLines(text);
    std::size_t end = lines.size();
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (IsEndLine(lines[i])) {
            end = i;
            break;
        }
    }
    std::string out;
    out.reserve(text.size() + insert.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == end) {
            if (!out.empty() && out.back() != '\n')
                out += "\r\n";
            out += insert;
        }
        auto parsed = vcard::ParseContentLine(lines[i].logical);
        if (parsed && i < end) {
            if (std::find(drop.begin(), drop.end(), parsed->name) != drop.end())
                continue;
            auto r = std::find_if(replace.begin(), replace.end(),
                                  [&](const auto& p) { return p.first == parsed->name; });
            if (r != replace.end()) {
                vcard::AppendFolded(out, r->second);
                continue;
            }
        }
        out += lines[i].raw;
    }
    if (end == lines.size()) {
        if (!out.empty() && out.back() != '\n')
            out += "\r\n";
        out += insert;
        out += card::kEndLine;
    }
    return out;
}

std::string RandomSuffix()
{
    std::string id = NewUniqueId();
    return id.substr(0, 8);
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
    for (const char c : name)
        add(static_cast<unsigned char>(c));
    for (unsigned v = k; v != 0; v >>= 8)
        add(static_cast<unsigned char>(v & 0xFF));
    return FormatUuid(hi, lo, 8);
}

// The temporary file of an imported person: ".zubo-<suffix>-<number>", short enough for the
// file system to keep the name within the folder entry itself.
std::string TempName(std::string_view suffix, std::string_view number)
{
    std::string name = ".zubo-";
    name += suffix;
    name += '-';
    name += number;
    return name;
}

// Calls `f` with the UID and the temporary file of each person of a batch, whose entries are
// "<UID> <number>" lines.
template <typename F> void ForEachPending(std::string_view suffix, const LineList& entries, F&& f)
{
    entries.ForEach([&](std::string_view line) {
        const std::size_t space = line.find(' ');
        f(line.substr(0, space), line, TempName(suffix, line.substr(space + 1)));
    });
}

// Makes the data of one new file durable.
bool SyncFile(int dirfd, const std::string& name)
{
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Holds the advisory lock that all Zubo processes take on the folder while they save
// (exclusive) or look for groups (shared), so that no save reads a group card that another is
// about to replace.
class FolderLock
{
public:
    FolderLock(int dirfd, int operation)
    {
        while (::flock(dirfd, operation) != 0 && errno == EINTR) {
        }
        m_fd = dirfd;
    }
    ~FolderLock() { ::flock(m_fd, LOCK_UN); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd;
};

// Opens the folder (read only, for the *at calls and the lock); -1 when it is not there.
int OpenFolder(const std::filesystem::path& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes a new file (that must not exist yet) in the folder; no file remains on failure.
bool WriteNewFile(int dirfd, const std::string& name, std::string_view text, unsigned mode)
{
    const int fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    const bool wrote = sys::WriteAll(fd, text);
    if (::close(fd) != 0 || !wrote) {
        ::unlinkat(dirfd, name.c_str(), 0);
        return false;
    }
    return true;
}

constexpr std::size_t kFlushOneByOne = 32;

// Puts the data of the folder's new files on disk: a few one by one, many with one flush of
// the whole file system (which costs about as much as a few, however many there are); where
// that flush fails, each by itself.
bool FlushFiles(int dirfd, const std::vector<std::string>& names)
{
    if (names.empty() || (names.size() > kFlushOneByOne && ::syncfs(dirfd) == 0))
        return true;
    bool ok = true;
    for (const std::string& name : names)
        ok = SyncFile(dirfd, name) && ok;
    return ok;
}

} // namespace

// Writes the cards of one change set's persons to their temporary files, in the order they
// come, on a thread of its own: the next persons' cards are made meanwhile. The thread takes
// the cards in bunches (waking it costs more than writing a card); at most kQueued wait.
// Once a write fails, the cards after it are not written either, until Settle hands them
// all back.
class AddressBook::Writer
{
public:
    struct Job
    {
        std::string uid;
        std::string temp; // the temporary file
        std::string text; // the card
        std::weak_ptr<Person> person;
    };

    explicit Writer(int dirfd) : m_dirfd(dirfd), m_thread([this] { Run(); }) {}
    // Writes the cards it has taken, gives up those waiting, and ends the thread.
    ~Writer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_work.notify_one();
        m_thread.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // True when a card could not be written and Settle has not been called since.
    bool Failed()
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }
    // Queues a card, after waiting for room. False, with the job kept among those not
    // written, when an earlier card could not be written.
    bool Push(Job job)
    {
        std::unique_lock lock(m_mutex);
        if (m_queue.size() >= kQueued && !m_failed) {
            m_waiting = true;
            m_done.wait(lock, [&] { return m_queue.size() < kQueued || m_failed; });
            m_waiting = false;
        }
        if (m_failed) {
            m_lost.push_back(std::move(job));
            return false;
        }
        m_queue.push_back(std::move(job));
        const bool wake = m_idle && m_queue.size() == kBunch;
        lock.unlock();
        if (wake)
            m_work.notify_one();
        return true;
    }
    // Waits until every queued card is written or given up; the jobs not written (the one
    // whose write failed and all after it), after which writing goes on as before.
    std::vector<Job> Settle()
    {
        std::unique_lock lock(m_mutex);
        m_flush = true;
        m_work.notify_one();
        m_waiting = true;
        m_done.wait(lock, [&] { return m_queue.empty() && m_idle; });
        m_waiting = false;
        m_flush = false;
        m_failed = false;
        return std::exchange(m_lost, {});
    }

private:
    static constexpr std::size_t kBunch = 32;
    static constexpr std::size_t kQueued = 512;

    void Run()
    {
        std::deque<Job> bunch;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_work.wait(lock, [&] {
                return m_stop || (!m_queue.empty() && (m_flush || m_queue.size() >= kBunch));
            });
            if (m_stop)
                return;
            if (m_failed) {
                for (Job& job : m_queue)
                    m_lost.push_back(std::move(job));
                m_queue.clear();
            }
            bunch.swap(m_queue);
            m_idle = false;
            if (m_waiting)
                m_done.notify_all(); // room again
            lock.unlock();
            std::size_t written = 0;
            while (written < bunch.size() &&
                   WriteNewFile(m_dirfd, bunch[written].temp, bunch[written].text, 0600))
                ++written;
            lock.lock();
            m_idle = true;
            if (written < bunch.size()) {
                m_failed = true;
                for (std::size_t i = written; i < bunch.size(); ++i)
                    m_lost.push_back(std::move(bunch[i]));
            }
            bunch.clear();
            if (m_waiting)
                m_done.notify_all();
        }
    }

    const int m_dirfd;
    std::mutex m_mutex;
    std::condition_variable m_work; // cards, a flush or the end wait for the thread
    std::condition_variable m_done; // room in the queue, or everything done
    std::deque<Job> m_queue;
    std::vector<Job> m_lost;
    bool m_idle = true;     // the thread waits for work
    bool m_waiting = false; // Push or Settle waits for the thread
    bool m_flush = false;   // Settle wants every card written now
    bool m_failed = false;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest is ready
};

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

AddressBook::AddressBook(std::filesystem::path folder) : m_folder(std::move(folder)) {}

AddressBook::~AddressBook()
{
    // Committed persons that were never saved go with the book, as any unsaved change does.
    const int dirfd = OpenFolder(m_folder);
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

// ---- reading the folder ----

void AddressBook::RescanLocked()
{
    m_scanned = true;
    std::vector<std::shared_ptr<Group>> found;
    const int dirfd = OpenFolder(m_folder);
    if (dirfd >= 0) {
        FolderLock folderLock(dirfd, LOCK_SH);
        std::error_code ec;
        std::filesystem::directory_iterator it(m_folder, ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::filesystem::path& path = it->path();
            if (!HasVcfExtension(path.filename().string()))
                continue;
            const std::optional<std::string> text = sys::ReadFile(path);
            if (!text || !card::MightBeGroup(*text))
                continue;
            std::optional<card::GroupCard> info = card::ReadGroup(*text);
            if (!info)
                continue;
            std::string uid = info->uid.empty() ? path.stem().string() : info->uid;
            if (std::any_of(found.begin(), found.end(),
                            [&](const auto& g) { return g->UniqueId() == uid; }))
                continue;
            auto known = std::find_if(m_groups.begin(), m_groups.end(),
                                      [&](const auto& g) { return g->UniqueId() == uid; });
            std::shared_ptr<Group> group;
            if (known != m_groups.end()) {
                group = *known;
            } else {
                group.reset(new Group(std::move(uid)));
                group->m_changed = false;
                group->m_inBook = true;
            }
            {
                std::lock_guard recordLock(group->m_mutex);
                group->m_file = path;
                // Take over a name another program gave, unless this program renamed it.
                if (group->m_version == group->m_nameVersion) {
                    group->m_props.emplace();
                    group->m_props->emplace_back(std::string(property::GroupName), info->name);
                }
            }
            found.push_back(std::move(group));
        }
        ::close(dirfd);
    }
    // Groups added here and not saved yet stay; a stored group that is no longer in the
    // folder was deleted by another program and is not found any more.
    for (const auto& group : m_groups) {
        if (group->m_file.empty() && std::find(found.begin(), found.end(), group) == found.end())
            found.push_back(group);
    }
    m_groups = std::move(found);
}

std::vector<std::string> AddressBook::StoredMembersLocked(const Group& group)
{
    std::filesystem::path file;
    {
        std::lock_guard recordLock(group.m_mutex);
        file = group.m_file;
    }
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
    std::lock_guard lock(m_mutex);
    return AddRecordLocked(record, changes ? changes->m_id : 0);
}

bool AddressBook::AddRecordLocked(const std::shared_ptr<Record>& record, std::uint64_t owner)
{
    if (record->m_inBook)
        return false;
    if (record->GetKind() == Record::Kind::Group) {
        if (!m_scanned)
            RescanLocked();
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

bool AddressBook::AddPerson(const std::shared_ptr<Person>& person,
                            const std::shared_ptr<Group>& group, ChangeSet& changes)
{
    if (!person || changes.m_book.get() != this || !changes.m_open)
        return false;
    const std::uint64_t owner = changes.m_id;
    const std::string& uid = person->UniqueId();
    std::vector<std::string> categories;
    Writer* writer = nullptr;
    std::string temp;
    {
        std::lock_guard lock(m_mutex);
        if (person->m_inBook || (group && !group->m_inBook))
            return false;
        Batch& batch = m_open[owner];
        if (batch.dirfd < 0) {
            std::error_code ec;
            std::filesystem::create_directories(m_folder, ec);
            batch.dirfd = OpenFolder(m_folder);
            if (batch.dirfd < 0)
                return false;
            batch.suffix = RandomSuffix();
            batch.writer = std::make_unique<Writer>(batch.dirfd);
        }
        if (batch.writer->Failed()) {
            // An earlier card could not be written: that person and those after it go.
            SettleLocked(batch, owner);
            return false;
        }
        writer = batch.writer.get();
        char number[24];
        const auto end = std::to_chars(number, number + sizeof number, batch.next++, 36).ptr;
        const std::string_view digits(number, static_cast<std::size_t>(end - number));
        temp = TempName(batch.suffix, digits);
        std::string entry = uid;
        entry += ' ';
        entry += digits;
        batch.uids.Append(entry);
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
    if (writer->Push(Writer::Job{uid, std::move(temp), std::move(text), person}))
        return true;
    std::lock_guard lock(m_mutex);
    SettleLocked(m_open[owner], owner);
    return false;
}

// Waits until the change set's thread has written every card given to it. When one could
// not be written, its person and every one added after it are taken back, as if they had
// never been added, and the result is false.
bool AddressBook::SettleLocked(Batch& batch, std::uint64_t owner)
{
    if (!batch.writer)
        return true;
    const std::vector<Writer::Job> lost = batch.writer->Settle();
    if (lost.empty())
        return true;
    std::unordered_set<std::string_view> gone;
    for (const Writer::Job& job : lost) {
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
    batch.uids = without(batch.uids);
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

bool AddressBook::AddMemberLocked(const std::shared_ptr<Group>& group,
                                  const std::shared_ptr<Person>& person, std::uint64_t owner)
{
    if (owner != 0 && person->m_owner == owner && !person->m_pendingFile.empty()) {
        // Its card is read from its temporary file below: it must be there first.
        auto batch = m_open.find(owner);
        if (batch != m_open.end() && !SettleLocked(batch->second, owner))
            batch->second.failed = true;
    }
    if (!group->m_inBook || !person->m_inBook)
        return false;
    for (const Person::Membership& m : person->m_groups)
        if (m.group == group)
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
        if (!WriteNewFile(dirfd, next, patched, 0600))
            return false;
        if (::renameat(dirfd, next.c_str(), dirfd, person->m_pendingFile.c_str()) != 0) {
            ::unlinkat(dirfd, next.c_str(), 0);
            return false;
        }
    } else if (!person->m_file.empty()) {
        // a stored person may already be listed by the group's card
        const std::vector<std::string> stored = StoredMembersLocked(*group);
        if (std::find(stored.begin(), stored.end(), person->UniqueId()) != stored.end())
            return true;
    }
    group->m_added[owner].Append(person->UniqueId());
    person->m_groups.push_back(Person::Membership{group, owner});
    if (owner == 0 && person->m_pendingFile.empty())
        person->m_changed = true;
    return true;
}

std::shared_ptr<Group> AddressBook::FindOrCreateGroup(std::string_view name, ChangeSet* changes)
{
    if (changes && changes->m_book.get() != this)
        return nullptr;
    const Value value{std::string(name)};
    if (!card::IsValidGroupValue(property::GroupName, value))
        return nullptr; // a group without a name that can be stored
    // Search and creation as one step, so that two imports into one new group make one group.
    std::lock_guard lock(m_mutex);
    RescanLocked();
    for (const auto& group : m_groups)
        if (group->Name() == name)
            return group;
    std::string uid;
    for (unsigned k = 0;; ++k) {
        uid = GroupUid(name, k);
        std::error_code ec;
        if (!std::filesystem::exists(m_folder / (uid + ".vcf"), ec) &&
            std::none_of(m_groups.begin(), m_groups.end(),
                         [&](const auto& g) { return g->UniqueId() == uid; }))
            break;
    }
    std::shared_ptr<Group> group(new Group(std::move(uid)));
    group->SetValue(property::GroupName, value);
    if (!AddRecordLocked(group, changes ? changes->m_id : 0))
        return nullptr;
    return group;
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

void AddressBook::DiscardLocked(std::uint64_t owner)
{
    if (auto batch = m_open.find(owner); batch != m_open.end()) {
        Batch& b = batch->second;
        b.writer.reset(); // no file is written any more
        ForEachPending(b.suffix, b.uids, [&](auto, auto, const std::string& temp) {
            ::unlinkat(b.dirfd, temp.c_str(), 0);
        });
        if (b.dirfd >= 0)
            ::close(b.dirfd);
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
}

// ---- reading ----

std::vector<std::shared_ptr<Group>> AddressBook::GroupsNamed(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    RescanLocked();
    std::vector<std::shared_ptr<Group>> found;
    for (const auto& group : m_groups)
        if (group->Name() == name)
            found.push_back(group);
    return found;
}

std::vector<std::shared_ptr<Group>> AddressBook::Groups()
{
    std::lock_guard lock(m_mutex);
    RescanLocked();
    return m_groups;
}

std::vector<std::string> AddressBook::MemberIds(const Group& group)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids = StoredMembersLocked(group);
    std::unordered_set<std::string> known(ids.begin(), ids.end());
    for (const auto& [owner, added] : group.m_added)
        added.ForEach([&](std::string_view uid) {
            if (known.emplace(uid).second)
                ids.emplace_back(uid);
        });
    return ids;
}

std::shared_ptr<Record> AddressBook::RecordWithId(std::string_view uid)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_persons.find(uid); it != m_persons.end())
        return it->second;
    if (!m_scanned)
        RescanLocked();
    for (const auto& group : m_groups)
        if (group->UniqueId() == uid)
            return group;
    if (uid.empty() || uid.find('/') != std::string_view::npos || uid.front() == '.')
        return nullptr;
    std::filesystem::path path = m_folder / (std::string(uid) + ".vcf");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return nullptr;
    std::shared_ptr<Person> person(new Person(std::string(uid)));
    person->m_props.reset(); // read from the file when asked
    person->m_file = std::move(path);
    person->m_changed = false;
    person->m_inBook = true;
    m_persons.emplace(person->UniqueId(), person);
    return person;
}

// ---- saving ----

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

bool AddressBook::Save()
{
    std::lock_guard lock(m_mutex);
    if (!HasUnsavedChangesLocked())
        return true;
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    const int dirfd = OpenFolder(m_folder);
    if (dirfd < 0)
        return false;
    bool ok;
    {
        // One save at a time, of all Zubo processes: each group card is read and replaced
        // while no other save can change it.
        FolderLock folderLock(dirfd, LOCK_EX);
        std::unordered_set<std::string> missing; // persons whose cards are not in place
        ok = SavePersonsLocked(dirfd, missing);
        // The persons' new names are on disk before any group card names them.
        if (::fsync(dirfd) != 0)
            ok = false;
        if (!SaveGroupsLocked(dirfd, missing))
            ok = false;
        if (::fsync(dirfd) != 0)
            ok = false;
    }
    ::close(dirfd);
    return ok;
}

bool AddressBook::WriteTemps(int dirfd, std::vector<Card>& cards)
{
    bool ok = true;
    const std::string suffix = RandomSuffix();
    for (Card& card : cards) {
        struct stat st
        {
        };
        if (::fstatat(dirfd, card.target.c_str(), &st, 0) == 0)
            card.mode = st.st_mode & 07777;
        std::string temp = ".zubo-tmp-" + card.target + "." + suffix;
        if (WriteNewFile(dirfd, temp, card.text, card.mode))
            card.temp = std::move(temp);
        else
            ok = false;
    }
    return ok;
}

bool AddressBook::SavePersonsLocked(int dirfd, std::unordered_set<std::string>& missing)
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
        cards.push_back(
            Card{person, PersonCardLocked(*person), version, std::move(target), 0600, {}});
    }
    bool ok = WriteTemps(dirfd, cards);
    std::size_t count = 0;
    for (const Card& card : cards) {
        if (card.temp.empty())
            missing.insert(card.record->UniqueId());
        else
            ++count;
    }
    // Persons of imports are in their temporary files already.
    for (const Batch& batch : m_committed)
        count += batch.uids.Count();
    if (count <= kFlushOneByOne || ::syncfs(dirfd) != 0) {
        for (const Card& card : cards)
            if (!card.temp.empty())
                ok = SyncFile(dirfd, card.temp) && ok;
        for (const Batch& batch : m_committed)
            ForEachPending(batch.suffix, batch.uids, [&](auto, auto, const std::string& temp) {
                ok = SyncFile(dirfd, temp) && ok;
            });
    }

    for (Card& card : cards) {
        if (card.temp.empty())
            continue;
        if (::renameat(dirfd, card.temp.c_str(), dirfd, card.target.c_str()) != 0) {
            ::unlinkat(dirfd, card.temp.c_str(), 0);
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
    for (Batch& batch : m_committed) {
        if (batch.failed)
            ok = false; // persons lost when their cards could not be written
        Batch kept{batch.suffix, {}, -1, 0, nullptr, false};
        std::string target;
        ForEachPending(batch.suffix, batch.uids,
                       [&](std::string_view uid, std::string_view line, const std::string& temp) {
                           target.assign(uid);
                           target += ".vcf";
                           if (::renameat(dirfd, temp.c_str(), dirfd, target.c_str()) == 0)
                               return;
                           ok = false;
                           missing.emplace(uid);
                           if (errno != ENOENT) { // still there: tried again by the next save
                               kept.uids.Append(line);
                           }
                       });
        if (!kept.uids.Empty())
            left.push_back(std::move(kept));
    }
    m_committed = std::move(left);
    return ok;
}

bool AddressBook::SaveGroupsLocked(int dirfd, const std::unordered_set<std::string>& missing)
{
    bool ok = true;
    struct Change
    {
        std::shared_ptr<Group> group;
        LineList held; // members not listed now, because their cards are missing
    };
    std::vector<Change> changes;
    std::vector<Card> cards;
    for (auto it = m_groups.begin(); it != m_groups.end();) {
        const std::shared_ptr<Group> group = *it;
        auto added = group->m_added.find(0);
        if (group->m_owner != 0 || (!group->m_changed && added == group->m_added.end())) {
            ++it;
            continue;
        }
        std::string name;
        std::uint64_t version, nameVersion;
        std::filesystem::path file;
        {
            std::lock_guard recordLock(group->m_mutex);
            version = group->m_version;
            nameVersion = group->m_nameVersion;
            file = group->m_file;
        }
        name = group->Name();
        const std::string target =
            file.empty() ? group->UniqueId() + ".vcf" : file.filename().string();
        // The card as it is on disk now: only member lines are added to it.
        const std::optional<std::string> current = sys::ReadFile(m_folder / target);
        if (!current && !file.empty()) {
            // Deleted by another program: not brought back, nor its new members.
            group->m_added.erase(0);
            group->m_changed = false;
            it = m_groups.erase(it);
            continue;
        }
        std::optional<card::GroupCard> info;
        if (current) {
            info = card::ReadGroup(*current);
            if (!info) {
                ok = false; // no longer one group card: left as it is
                ++it;
                continue;
            }
        }
        std::unordered_set<std::string_view> listed;
        if (info)
            listed.insert(info->members.begin(), info->members.end());
        const std::string memberProperty = info && !info->memberProperty.empty()
                                               ? info->memberProperty
                                               : "X-ADDRESSBOOKSERVER-MEMBER";
        std::string lines;
        LineList held;
        if (added != group->m_added.end())
            added->second.ForEach([&](std::string_view uid) {
                if (missing.count(std::string(uid)) != 0) {
                    held.Append(uid);
                } else if (listed.insert(uid).second) {
                    card::AppendMember(lines, memberProperty, uid);
                }
            });
        const bool renamed = info && version != nameVersion && info->name != name;
        std::string text;
        if (!info) {
            text = card::WriteGroupHead(group->UniqueId(), name);
            text += lines;
            text += card::kEndLine;
        } else if (!lines.empty() || renamed) {
            std::vector<std::pair<std::string, std::string>> replace;
            if (renamed) {
                replace.emplace_back("FN", "FN:" + vcard::EscapeText(name));
                replace.emplace_back("N", "N:" + vcard::EscapeText(name) + ";;;;");
            }
            text = PatchCard(*current, lines, {}, replace);
        }
        changes.push_back(Change{group, std::move(held)});
        cards.push_back(Card{group, std::move(text), version, target, 0600, {}});
        ++it;
    }
    // Cards with nothing to add are not rewritten.
    std::vector<Card> toWrite;
    for (const Card& card : cards)
        if (!card.text.empty())
            toWrite.push_back(card);
    if (!WriteTemps(dirfd, toWrite))
        ok = false;
    std::vector<std::string> temps;
    for (const Card& card : toWrite)
        if (!card.temp.empty())
            temps.push_back(card.temp);
    if (!FlushFiles(dirfd, temps))
        ok = false;
    std::unordered_set<const Record*> saved;
    for (const Card& card : toWrite) {
        if (card.temp.empty())
            continue;
        if (::renameat(dirfd, card.temp.c_str(), dirfd, card.target.c_str()) != 0) {
            ::unlinkat(dirfd, card.temp.c_str(), 0);
            ok = false;
            continue;
        }
        saved.insert(card.record.get());
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Group& group = *changes[i].group;
        if (!cards[i].text.empty() && saved.count(&group) == 0)
            continue; // not written: everything stays for the next save
        {
            std::lock_guard recordLock(group.m_mutex);
            group.m_file = m_folder / cards[i].target;
            if (group.m_version == cards[i].version) {
                group.m_changed = false;
                group.m_nameVersion = group.m_version;
            }
        }
        if (changes[i].held.Empty())
            group.m_added.erase(0);
        else
            group.m_added[0] = std::move(changes[i].held);
    }
    return ok;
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

void ChangeSet::Discard()
{
    std::lock_guard lock(m_book->m_mutex);
    if (m_open)
        m_book->DiscardLocked(m_id);
    m_open = false;
}

} // namespace ab
