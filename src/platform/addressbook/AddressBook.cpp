#include "platform/addressbook/AddressBook.h"

#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/VCard.h"
#include "platform/system/SafeFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ab {

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<AddressBook> g_shared;
std::filesystem::path g_sharedFolder;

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

} // namespace

// ---- the shared book ----

std::filesystem::path AddressBook::SharedFolder()
{
    {
        std::lock_guard lock(g_sharedMutex);
        if (!g_sharedFolder.empty())
            return g_sharedFolder;
    }
    if (const char* dir = std::getenv("ZUBO_CONTACTS_DIR"); dir && *dir)
        return dir;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / "contacts";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local" / "share" / "contacts";
}

void AddressBook::SetSharedFolder(std::filesystem::path folder)
{
    std::lock_guard lock(g_sharedMutex);
    g_sharedFolder = std::move(folder);
    g_shared.reset();
}

std::shared_ptr<AddressBook> AddressBook::Shared()
{
    const std::filesystem::path folder = SharedFolder();
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared || g_shared->Folder() != folder)
        g_shared = std::make_shared<AddressBook>(folder);
    return g_shared;
}

AddressBook::AddressBook(std::filesystem::path folder) : m_folder(std::move(folder)) {}

AddressBook::~AddressBook() = default;

std::uint64_t AddressBook::NewOwnerId()
{
    std::lock_guard lock(m_mutex);
    return m_nextOwner++;
}

// ---- reading the folder ----

void AddressBook::LoadLocked()
{
    if (m_loaded)
        return;
    m_loaded = true;
    std::error_code ec;
    std::filesystem::directory_iterator it(m_folder, ec);
    if (ec)
        return; // no folder yet: an empty book
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::filesystem::path& path = it->path();
        if (!HasVcfExtension(path.filename().string()))
            continue;
        std::optional<std::string> bytes = sys::ReadFile(path);
        if (!bytes || !card::MightBeGroup(*bytes))
            continue;
        std::string& text = *bytes;
        std::optional<card::GroupCard> info = card::ReadGroup(text);
        if (!info)
            continue;
        std::string uid = info->uid.empty() ? path.stem().string() : info->uid;
        if (std::any_of(m_groups.begin(), m_groups.end(),
                        [&](const auto& g) { return g->UniqueId() == uid; }))
            continue;
        std::shared_ptr<Group> group(new Group(std::move(uid)));
        group->m_props->emplace_back(std::string(property::GroupName), info->name);
        group->m_file = path;
        group->m_stored = text;
        group->m_memberProperty = info->memberProperty;
        for (std::string& member : info->members)
            group->m_members.push_back(Group::Member{std::move(member), 0, true});
        group->m_changed = false;
        group->m_inBook = true;
        m_groups.push_back(std::move(group));
    }
}

// ---- changes ----

bool AddressBook::AddRecord(const std::shared_ptr<Record>& record, ChangeSet* changes)
{
    if (!record)
        return false;
    std::lock_guard lock(m_mutex);
    if (record->m_inBook)
        return false;
    if (changes && changes->m_book.get() != this)
        return false;
    const std::uint64_t owner = changes ? changes->m_id : 0;
    if (record->GetKind() == Record::Kind::Group) {
        LoadLocked();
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

bool AddressBook::AddMember(const std::shared_ptr<Group>& group,
                            const std::shared_ptr<Person>& person, ChangeSet* changes)
{
    if (!group || !person)
        return false;
    std::lock_guard lock(m_mutex);
    if (!group->m_inBook || !person->m_inBook)
        return false;
    if (changes && changes->m_book.get() != this)
        return false;
    for (const Person::Membership& m : person->m_groups)
        if (m.group == group)
            return true;
    if (!person->m_file.empty()) {
        // a stored person may already be listed by the group's card
        for (const Group::Member& m : group->m_members)
            if (m.uid == person->UniqueId())
                return true;
    }
    const std::uint64_t owner = changes ? changes->m_id : 0;
    group->m_members.push_back(Group::Member{person->UniqueId(), owner, false});
    person->m_groups.push_back(Person::Membership{group, owner, false});
    if (owner == 0) {
        group->m_changed = true;
        person->m_changed = true;
    }
    return true;
}

void AddressBook::CommitLocked(std::uint64_t owner)
{
    for (auto& group : m_groups) {
        if (group->m_owner == owner) {
            group->m_owner = 0;
            group->m_changed = true;
        }
        for (Group::Member& m : group->m_members) {
            if (m.owner == owner) {
                m.owner = 0;
                group->m_changed = true;
            }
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
        std::erase_if(group.m_members, [&](const Group::Member& m) { return m.owner == owner; });
        if (group.m_owner == owner) {
            if (group.m_members.empty()) {
                group.m_inBook = false;
                it = m_groups.erase(it);
                continue;
            }
            // Others put members into it meanwhile: it stays, theirs from now on.
            std::uint64_t heir = group.m_members.front().owner;
            for (const Group::Member& m : group.m_members)
                if (m.owner != heir)
                    heir = 0;
            group.m_owner = heir;
            group.m_changed = true;
        }
        ++it;
    }
}

// ---- reading ----

std::vector<std::shared_ptr<Group>> AddressBook::GroupsNamed(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    LoadLocked();
    std::vector<std::shared_ptr<Group>> found;
    for (const auto& group : m_groups)
        if (group->Name() == name)
            found.push_back(group);
    return found;
}

std::vector<std::shared_ptr<Group>> AddressBook::Groups()
{
    std::lock_guard lock(m_mutex);
    LoadLocked();
    return m_groups;
}

std::vector<std::string> AddressBook::MemberIds(const Group& group)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    ids.reserve(group.m_members.size());
    for (const Group::Member& m : group.m_members)
        ids.push_back(m.uid);
    return ids;
}

std::shared_ptr<Record> AddressBook::RecordWithId(std::string_view uid)
{
    std::lock_guard lock(m_mutex);
    if (auto it = m_persons.find(uid); it != m_persons.end())
        return it->second;
    LoadLocked();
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
    for (const auto& group : m_groups)
        if (group->m_owner == 0 && group->m_changed)
            return true;
    for (const auto& [uid, person] : m_persons)
        if (person->m_owner == 0 && person->m_changed)
            return true;
    return false;
}

std::string AddressBook::GroupCardLocked(Group& group)
{
    const std::string name = group.Name();
    std::string base = group.m_stored;
    std::string current;
    if (!group.m_file.empty())
        current = sys::ReadFile(group.m_file).value_or(std::string());
    if (!current.empty() && current != group.m_stored) {
        // Changed by another program since it was read: add to what is there now.
        if (auto info = card::ReadGroup(current)) {
            base = current;
            group.m_memberProperty = info->memberProperty;
            for (Group::Member& m : group.m_members)
                m.stored = std::find(info->members.begin(), info->members.end(), m.uid) !=
                           info->members.end();
        }
    }
    if (group.m_memberProperty.empty())
        group.m_memberProperty = "X-ADDRESSBOOKSERVER-MEMBER";
    std::string added;
    for (const Group::Member& m : group.m_members)
        if (m.owner == 0 && !m.stored)
            card::AppendMember(added, group.m_memberProperty, m.uid);
    if (base.empty()) {
        std::string text = card::WriteGroupHead(group.UniqueId(), name);
        text += added;
        text += card::kEndLine;
        return text;
    }
    std::vector<std::pair<std::string, std::string>> replace;
    auto info = card::ReadGroup(base);
    if (info && info->name != name) {
        replace.emplace_back("FN", "FN:" + vcard::EscapeText(name));
        replace.emplace_back("N", "N:" + vcard::EscapeText(name) + ";;;;");
    }
    return PatchCard(base, added, {}, replace);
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
    std::vector<Card> cards;
    // The version and the file name, read together while the record is at hand.
    auto cardOf = [](const std::shared_ptr<Record>& record) {
        std::lock_guard recordLock(record->m_mutex);
        const bool exists = !record->m_file.empty();
        return Card{record,
                    {},
                    record->m_version,
                    exists ? record->m_file.filename().string() : record->UniqueId() + ".vcf",
                    exists};
    };
    for (const auto& group : m_groups) {
        if (group->m_owner == 0 && group->m_changed) {
            cards.push_back(cardOf(group));
            cards.back().text = GroupCardLocked(*group);
        }
    }
    for (const auto& [uid, person] : m_persons) {
        if (person->m_owner == 0 && person->m_changed) {
            cards.push_back(cardOf(person));
            cards.back().text = PersonCardLocked(*person);
        }
    }
    if (cards.empty())
        return true;
    return WriteCards(cards);
}

bool AddressBook::WriteCards(std::vector<Card>& cards)
{
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    const int dirfd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return false;

    // Every card lives directly in the folder: work relative to it, which spares the kernel
    // a walk of the whole path for each of many files.
    struct Pending
    {
        std::size_t index;
        std::string temp;
        std::string target;
    };
    std::vector<Pending> written;
    written.reserve(cards.size());
    bool ok = true;
    const std::string suffix = RandomSuffix();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        std::string& target = cards[i].target;
        mode_t mode = 0600;
        if (cards[i].exists) {
            struct stat st
            {
            };
            if (::fstatat(dirfd, target.c_str(), &st, 0) == 0)
                mode = st.st_mode & 07777;
        }
        std::string temp = ".zubo-tmp-" + target + "." + suffix;
        const int fd = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            ok = false;
            continue;
        }
        const bool wrote = sys::WriteAll(fd, cards[i].text);
        if (::close(fd) != 0 || !wrote) {
            ::unlinkat(dirfd, temp.c_str(), 0);
            ok = false;
            continue;
        }
        written.push_back(Pending{i, std::move(temp), std::move(target)});
    }
    // One flush of the file system puts every new card on disk before any is renamed.
    if (::syncfs(dirfd) != 0) {
        for (const Pending& p : written) {
            const int fd = ::openat(dirfd, p.temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fsync(fd) != 0)
                ok = false;
            if (fd >= 0)
                ::close(fd);
        }
    }
    for (const Pending& p : written) {
        if (::renameat(dirfd, p.temp.c_str(), dirfd, p.target.c_str()) != 0) {
            ::unlinkat(dirfd, p.temp.c_str(), 0);
            ok = false;
            continue;
        }
        auto& [record, text, version, target, exists] = cards[p.index];
        {
            std::lock_guard recordLock(record->m_mutex);
            record->m_file = m_folder / p.target;
            // A record changed again while it was written stays unsaved.
            if (record->m_version == version) {
                record->m_changed = false;
                if (record->GetKind() == Record::Kind::Person) {
                    record->m_head.clear();
                    record->m_head.shrink_to_fit();
                    record->m_props.reset();
                }
            }
        }
        if (record->GetKind() == Record::Kind::Group) {
            auto& group = static_cast<Group&>(*record);
            for (Group::Member& m : group.m_members)
                if (m.owner == 0)
                    m.stored = true;
            group.m_stored = std::move(text);
        } else {
            for (Person::Membership& m : static_cast<Person&>(*record).m_groups)
                if (m.owner == 0)
                    m.stored = true;
        }
    }
    if (::fsync(dirfd) != 0)
        ok = false;
    ::close(dirfd);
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
