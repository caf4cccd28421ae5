// A save's journal, and finishing or undoing the save of a process that died (see
// SaveJournal.h).
#include "platform/addressbook/SaveJournal.h"

#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/GroupCardPut.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/TestSeams.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ab {

namespace {

constexpr std::string_view kHeader = "ZUBO SAVE JOURNAL 1";
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kTries = 8; // a card moved or changed this often in a row ends the try

// A field of a journal line: '%', space and line ends written as "%XX".
void AppendField(std::string& out, std::string_view field)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : field) {
        if (c == '%' || c == ' ' || c == '\n' || c == '\r') {
            out += '%';
            out += kHex[static_cast<unsigned char>(c) >> 4];
            out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
}

std::optional<std::string> ReadField(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= field.size())
            return std::nullopt;
        const auto [end, error] =
            std::from_chars(field.data() + i + 1, field.data() + i + 3, value, 16);
        if (error != std::errc() || end != field.data() + i + 3)
            return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::vector<std::string_view> Split(std::string_view line)
{
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos)
            break;
        line.remove_prefix(space + 1);
    }
    return fields;
}

bool WriteBytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FsyncFd(int fd)
{
    while (::fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

} // namespace

// ---- writing ----

void SaveJournal::Listing::Line(char kind, std::initializer_list<std::string_view> fields)
{
    m_buffer += kind;
    for (const std::string_view field : fields) {
        m_buffer += ' ';
        AppendField(m_buffer, field);
    }
    m_buffer += '\n';
    if (m_buffer.size() >= kPiece)
        Flush();
}

bool SaveJournal::Listing::Flush()
{
    if (m_ok && !WriteBytes(m_fd, m_buffer))
        m_ok = false;
    m_buffer.clear();
    return m_ok;
}

void SaveJournal::Listing::Person(std::string_view uid, std::string_view temp)
{
    ++m_persons;
    Line('P', {uid, temp});
}

void SaveJournal::Listing::Group(std::string_view uid, std::string_view file, bool knownByFile,
                                 std::string_view name)
{
    ++m_groups;
    // A file name is never "-": it stands for none.
    Line('G', {uid, file.empty() ? std::string_view("-") : file, knownByFile ? "f" : "u", name});
}

void SaveJournal::Listing::Member(std::string_view uid)
{
    Line('M', {uid});
}

SaveJournal::SaveJournal(int dirfd, std::shared_ptr<sys::TemporaryClaim> claim)
    : m_dirfd(dirfd), m_claim(std::move(claim))
{
}

SaveJournal::~SaveJournal()
{
    End();
}

bool SaveJournal::Write(const std::function<void(Listing&)>& list)
{
    if (!m_claim)
        return false;
    const std::string temp = m_claim->UniqueName();
    const int fd = sys::OpenOwnFileAt(m_dirfd, temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    Listing listing(fd);
    listing.m_buffer = kHeader;
    listing.m_buffer += '\n';
    list(listing);
    listing.m_buffer +=
        "END " + std::to_string(listing.m_persons) + ' ' + std::to_string(listing.m_groups) + '\n';
    bool ok = listing.Flush() && FsyncFd(fd);
    ok = ::close(fd) == 0 && ok;
    if (ok) {
        Pause(PausePoint::SaveJournal, "written");
        const std::string name = m_claim->Name(kSuffix);
        if (::renameat(m_dirfd, temp.c_str(), m_dirfd, name.c_str()) == 0) {
            m_name = name;
            m_back = false;
            if (FsyncFd(m_dirfd)) {
                Pause(PausePoint::SaveJournal, "placed");
                return true;
            }
            // Not surely on disk: no card is put in place on its word.
            ::unlinkat(m_dirfd, m_name.c_str(), 0);
            m_name.clear();
            return false;
        }
    }
    ::unlinkat(m_dirfd, temp.c_str(), 0);
    return false;
}

void SaveJournal::TurnBack()
{
    if (m_name.empty() || m_back)
        return;
    m_back = true;
    // The journal's modification time when it was written goes with the mark: person cards not
    // newer than that are the versions this save put in place. (Appending sets a new one, which
    // is then no older than any group card this save wrote.)
    const int fd = sys::OpenOwnFileAt(m_dirfd, m_name, O_WRONLY | O_APPEND);
    struct stat info
    {
    };
    bool ok = fd >= 0 && ::fstat(fd, &info) == 0;
    if (ok) {
        const std::string mark = "BACK " + std::to_string(info.st_mtim.tv_sec) + ' ' +
                                 std::to_string(info.st_mtim.tv_nsec) + '\n';
        ok = WriteBytes(fd, mark) && FsyncFd(fd);
    }
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlinkat(m_dirfd, m_name.c_str(), 0);
        m_name.clear();
        return;
    }
    Pause(PausePoint::SaveJournal, "back");
}

void SaveJournal::End()
{
    if (m_name.empty())
        return;
    Pause(PausePoint::SaveJournal, "ending");
    if (FsyncFd(m_dirfd))
        ::unlinkat(m_dirfd, m_name.c_str(), 0);
    m_name.clear();
}

// ---- the journal of a dead owner ----

namespace {

struct Journal
{
    struct Person
    {
        std::string uid, temp;
    };
    struct Group
    {
        std::string uid, file; // file: "" when it had none
        bool knownByFile = false;
        std::string name;
        std::vector<std::string> members;
    };
    std::vector<Person> persons;
    std::vector<Group> groups;
    bool back = false;
    // Marked back: a person card not newer than `written` and a group card not newer than
    // `marked` is still the version the dead save put there.
    std::pair<std::int64_t, std::int64_t> written{0, 0}, marked{0, 0};
};

// A card's name of the folder, not a path elsewhere nor a hidden file.
bool IsPlainName(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::int64_t> Number(std::string_view text)
{
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The journal of `owner` as written; nothing when it is not one.
std::optional<Journal> ParseJournal(std::string_view text, std::string_view owner,
                                    const sys::FileStamp& stamp)
{
    Journal journal;
    bool ended = false;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            break; // a mark cut short: not made
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kHeader)
                return std::nullopt;
            first = false;
            continue;
        }
        const std::vector<std::string_view> raw = Split(line);
        if (raw.empty())
            return std::nullopt;
        std::vector<std::string> fields;
        for (std::size_t i = 1; i < raw.size(); ++i) {
            std::optional<std::string> field = ReadField(raw[i]);
            if (!field)
                return std::nullopt;
            fields.push_back(std::move(*field));
        }
        if (ended) {
            if (raw[0] != "BACK" || fields.size() != 2)
                return std::nullopt;
            const auto seconds = Number(fields[0]), nanoseconds = Number(fields[1]);
            if (!seconds || !nanoseconds)
                return std::nullopt;
            journal.back = true;
            journal.written = {*seconds, *nanoseconds};
            journal.marked = {stamp.seconds, stamp.nanoseconds};
            break;
        }
        // Not marked back (yet): what it lists was put in place no earlier than it was written.
        journal.written = journal.marked = {stamp.seconds, stamp.nanoseconds};
        if (raw[0] == "P" && fields.size() == 2 && IsPlainName(fields[0]) &&
            sys::TemporaryOwner(fields[1]) == owner && fields[1].find('/') == std::string::npos) {
            journal.persons.push_back(Journal::Person{std::move(fields[0]), std::move(fields[1])});
        } else if (raw[0] == "G" && fields.size() == 4 && !fields[0].empty() &&
                   (fields[1] == "-" || IsPlainName(fields[1]))) {
            Journal::Group group;
            group.uid = std::move(fields[0]);
            if (fields[1] != "-")
                group.file = std::move(fields[1]);
            group.knownByFile = fields[2] == "f";
            group.name = std::move(fields[3]);
            if (group.file.empty() && !IsPlainName(group.uid))
                return std::nullopt; // its card would be "<UID>.vcf"
            journal.groups.push_back(std::move(group));
        } else if (raw[0] == "M" && fields.size() == 1 && !journal.groups.empty()) {
            journal.groups.back().members.push_back(std::move(fields[0]));
        } else if (raw[0] == "END" && fields.size() == 2) {
            if (Number(fields[0]) != static_cast<std::int64_t>(journal.persons.size()) ||
                Number(fields[1]) != static_cast<std::int64_t>(journal.groups.size()))
                return std::nullopt;
            ended = true;
        } else {
            return std::nullopt;
        }
    }
    if (!ended)
        return std::nullopt;
    return journal;
}

bool NotNewer(const sys::FileStamp& stamp, const std::pair<std::int64_t, std::int64_t>& bound)
{
    return std::pair(stamp.seconds, stamp.nanoseconds) <= bound;
}

// Gives the file `from` the name `to`, never replacing a file of that name: when there is one
// (made meanwhile, or `from` itself under a second name), `from` goes instead. False when
// neither can be done.
bool PutWithoutReplacing(int dirfd, const std::string& from, const std::string& to)
{
    if (sys::RenameAt(dirfd, from, to, true))
        return true;
    if (errno == EEXIST) {
        sys::RemoveAt(dirfd, from);
        return true;
    }
    return false;
}

enum class Removal { Removed, Changed, Gone, Failed };

// Removes the card `name` when it is not newer than `bound`. It is taken out of place first and
// looked at there, so that another program's version written meanwhile is never removed: that
// goes back (unless a newer one took its place meanwhile).
Removal RemoveUnchanged(int dirfd, const sys::TemporaryClaim& claim, const std::string& name,
                        const std::pair<std::int64_t, std::int64_t>& bound)
{
    const std::optional<sys::FileStamp> before = sys::StampAt(dirfd, name);
    if (!before)
        return errno == ENOENT ? Removal::Gone : Removal::Failed;
    if (!NotNewer(*before, bound))
        return Removal::Changed;
    const std::string away = claim.UniqueName();
    if (!sys::RenameAt(dirfd, name, away))
        return errno == ENOENT ? Removal::Gone : Removal::Failed;
    const std::optional<sys::FileStamp> moved = sys::StampAt(dirfd, away);
    if (moved && NotNewer(*moved, bound)) {
        sys::RemoveAt(dirfd, away);
        return Removal::Removed;
    }
    if (!PutWithoutReplacing(dirfd, away, name))
        return Removal::Failed;
    return Removal::Changed;
}

// Settles one dead owner's journal; the work of SettleJournal.
class Settle
{
public:
    Settle(int dirfd, const sys::TemporaryClaim& claim, const FindGroupCard& find,
           bool& canExchange)
        : m_dirfd(dirfd), m_claim(claim), m_find(find), m_put(dirfd, claim, canExchange)
    {
    }

    bool Forward(const Journal& journal);
    bool Back(const Journal& journal);

private:
    enum class Where { Here, Gone, Failed };
    // The group's card now: its file name, text and stamp.
    Where Locate(const Journal::Group& group, std::string& name, std::string& text,
                 sys::FileStamp& stamp);
    bool AddTo(const Journal::Group& group, const std::vector<std::string_view>& members);
    bool TakeOutOf(const Journal::Group& group, const std::vector<std::string_view>& members,
                   const Journal& journal);

    int m_dirfd;
    const sys::TemporaryClaim& m_claim;
    const FindGroupCard& m_find;
    GroupCardPut m_put;
};

Settle::Where Settle::Locate(const Journal::Group& group, std::string& name, std::string& text,
                             sys::FileStamp& stamp)
{
    name = group.file.empty() ? group.uid + ".vcf" : group.file;
    for (int look = 0; look < kTries; ++look) {
        std::optional<std::string> read = sys::ReadFileAt(m_dirfd, name, &stamp);
        if (read) {
            const std::vector<std::string_view> none;
            const std::optional<GroupCardMerge> card = GroupCardMerge::Of(*read, none);
            if (card && (card->Head().uid == group.uid ||
                         (group.knownByFile && card->Head().uid.empty()))) {
                text = std::move(*read);
                return Where::Here;
            }
        } else if (errno != ENOENT) {
            return Where::Failed;
        }
        if (group.knownByFile)
            return Where::Gone; // a card without a UID is known by its file alone
        // Not under its name: a sync tool may have renamed it.
        std::optional<std::string> moved = m_find(group.uid, name);
        if (!moved)
            return Where::Gone;
        name = std::move(*moved);
    }
    return Where::Failed;
}

bool Settle::Forward(const Journal& journal)
{
    // A group card that was there before and that another program deleted since would list the
    // persons on no card: then the save is taken back whole instead.
    for (const Journal::Group& group : journal.groups) {
        if (group.file.empty() || group.members.empty())
            continue;
        std::string name, text;
        sys::FileStamp stamp;
        switch (Locate(group, name, text, stamp)) {
        case Where::Failed:
            return false;
        case Where::Gone:
            return Back(journal);
        case Where::Here:
            break;
        }
    }
    // The persons first, on disk before a group card lists them.
    for (const Journal::Person& person : journal.persons) {
        if (!sys::StampAt(m_dirfd, person.temp)) {
            if (errno == ENOENT)
                continue; // in place already
            return false;
        }
        if (!PutWithoutReplacing(m_dirfd, person.temp, person.uid + ".vcf"))
            return false;
    }
    if (!sys::SyncFolder(m_dirfd))
        return false;
    for (const Journal::Group& group : journal.groups) {
        std::vector<std::string_view> members;
        for (const std::string& uid : group.members)
            if (IsPlainName(uid) && sys::StampAt(m_dirfd, uid + ".vcf"))
                members.push_back(uid);
        if (!members.empty() && !AddTo(group, members))
            return false;
    }
    return sys::SyncFolder(m_dirfd);
}

bool Settle::AddTo(const Journal::Group& group, const std::vector<std::string_view>& members)
{
    const GroupCardPut::Remake adding = GroupCardPut::Adding(members);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string name, text;
        sys::FileStamp stamp;
        std::optional<sys::FileStamp> expected;
        switch (Locate(group, name, text, stamp)) {
        case Where::Failed:
            return false;
        case Where::Gone:
            if (!group.file.empty())
                return true; // deleted by another program: not brought back
            // Made by the save, which died before it was in place.
            name = group.uid + ".vcf";
            text = card::WriteGroupHead(group.uid, group.name);
            text += card::kEndLine;
            break;
        case Where::Here:
            expected = stamp;
            break;
        }
        std::optional<MergedGroupCard> merged = MergeGroupCard(text, members);
        if (!merged)
            return false;
        if (expected && merged->added == 0)
            return true; // it lists them all
        const unsigned mode = expected ? ModeOf(m_dirfd, name) : 0600;
        text.clear();
        const std::optional<std::string> temp = m_put.Write(merged->text, mode);
        merged.reset();
        if (!temp)
            return false;
        GroupCardPut::Placed placed;
        switch (m_put.Place(name, *temp, expected, false, adding, placed)) {
        case GroupCardPut::Outcome::Placed:
            return true;
        case GroupCardPut::Outcome::Gone:
            continue; // looked for again
        case GroupCardPut::Outcome::Failed:
            return false;
        }
    }
    return false;
}

bool Settle::Back(const Journal& journal)
{
    std::unordered_set<std::string_view> ours;
    for (const Journal::Person& person : journal.persons)
        ours.insert(person.uid);
    // The group cards first: no card lists a person whose card has gone.
    for (const Journal::Group& group : journal.groups) {
        std::vector<std::string_view> members;
        for (const std::string& uid : group.members)
            if (ours.count(uid) != 0)
                members.push_back(uid);
        if (!members.empty() && !TakeOutOf(group, members, journal))
            return false;
    }
    if (!sys::SyncFolder(m_dirfd))
        return false;
    for (const Journal::Person& person : journal.persons) {
        sys::RemoveAt(m_dirfd, person.temp);
        if (RemoveUnchanged(m_dirfd, m_claim, person.uid + ".vcf", journal.written) ==
            Removal::Failed)
            return false;
    }
    return sys::SyncFolder(m_dirfd);
}

bool Settle::TakeOutOf(const Journal::Group& group, const std::vector<std::string_view>& members,
                       const Journal& journal)
{
    const GroupCardPut::Remake without = GroupCardPut::Without(members);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string name, text;
        sys::FileStamp stamp;
        switch (Locate(group, name, text, stamp)) {
        case Where::Failed:
            return false;
        case Where::Gone:
            return true; // nothing lists them
        case Where::Here:
            break;
        }
        std::optional<std::string> kept = GroupCardWithout(text, members);
        if (!kept)
            return false;
        if (kept->size() == text.size())
            return true; // none of them listed
        text.clear();
        if (group.file.empty() && NotNewer(stamp, journal.marked)) {
            // Made by the dead save, and nobody wrote it since: it goes when it lists nobody
            // else.
            const std::optional<card::GroupCard> left = card::ReadGroup(*kept);
            if (left && left->members.empty()) {
                switch (RemoveUnchanged(m_dirfd, m_claim, name, journal.marked)) {
                case Removal::Removed:
                case Removal::Gone:
                    return true;
                case Removal::Changed:
                    continue; // written meanwhile: looked at again
                case Removal::Failed:
                    return false;
                }
            }
        }
        const std::optional<std::string> temp = m_put.Write(*kept, ModeOf(m_dirfd, name));
        kept.reset();
        if (!temp)
            return false;
        GroupCardPut::Placed placed;
        switch (m_put.Place(name, *temp, stamp, false, without, placed)) {
        case GroupCardPut::Outcome::Placed:
            return true;
        case GroupCardPut::Outcome::Gone:
            continue;
        case GroupCardPut::Outcome::Failed:
            return false;
        }
    }
    return false;
}

} // namespace

bool SettleJournal(int dirfd, const sys::TemporaryClaim& claim, const std::string& journal,
                   const FindGroupCard& find, bool& canExchange)
{
    sys::FileStamp stamp;
    std::optional<std::string> text = sys::ReadOwnFileAt(dirfd, journal, &stamp);
    if (!text)
        return errno == ENOENT;
    std::optional<Journal> read = ParseJournal(*text, sys::TemporaryOwner(journal), stamp);
    text.reset();
    if (!read)
        return false;
    Settle settle(dirfd, claim, find, canExchange);
    if (!(read->back ? settle.Back(*read) : settle.Forward(*read)))
        return false;
    return sys::RemoveAt(dirfd, journal);
}

// ---- the book's part ----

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
    return journal.Write([&](SaveJournal::Listing& listing) {
        for (const Batch& batch : batches)
            ForEachPending(batch.suffix, batch.uids,
                           [&](std::string_view uid, std::string_view, const std::string& temp) {
                               listing.Person(uid, temp);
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
}

void AddressBook::RemoveDeadSaves(int dirfd)
{
    // The save of an owner that died is finished or undone (by its journal) before its files go;
    // the recovery's own temporary files are those of this process's claim.
    std::shared_ptr<sys::TemporaryClaim> claim;
    bool canExchange = true;
    const auto settle = [&](std::string_view owner) {
        const std::string journal = sys::TemporaryName(owner, SaveJournal::kSuffix);
        if (!sys::StampAt(dirfd, journal))
            return errno == ENOENT;
        if (!claim)
            claim = sys::ClaimTemporaryFiles(dirfd);
        if (!claim)
            return false;
        return SettleJournal(
            dirfd, *claim, journal,
            [this](const std::string& uid, const std::string& notHere) {
                return FindMovedGroupCard(uid, notHere);
            },
            canExchange);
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

} // namespace ab
