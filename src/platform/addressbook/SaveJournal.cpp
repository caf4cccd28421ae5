// A save's journal, and finishing or undoing the save of a process that died (see
// SaveJournal.h).
#include "platform/addressbook/SaveJournal.h"

#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/GroupCardPut.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/LineList.h"
#include "platform/addressbook/TestSeams.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ab {

namespace {

constexpr std::string_view kHeader = "ZUBO SAVE JOURNAL 2";
constexpr std::string_view kSum = "SUM";
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kLongestLine = 1024 * 1024; // longer: not a journal a save wrote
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

// The line that ends a block: the checksum of every byte before it.
std::string SumLine(const sys::Hasher& sum)
{
    std::string line(kSum);
    line += ' ';
    line += sum.Done().Text();
    line += '\n';
    return line;
}

} // namespace

// ---- writing ----

void SaveJournal::Listing::Line(std::string_view kind,
                                std::initializer_list<std::string_view> fields)
{
    m_buffer += kind;
    for (const std::string_view field : fields) {
        m_buffer += ' ';
        AppendField(m_buffer, field);
    }
    m_buffer += '\n';
    if (m_buffer.size() >= kPiece) {
        // Once a write failed, the rest is not kept either: the journal is given up.
        m_journal.m_sum.Add(m_buffer);
        m_ok = m_ok && sys::WriteAll(m_journal.m_fd, m_buffer);
        m_buffer.clear();
    }
}

void SaveJournal::Listing::Person(std::string_view uid, std::string_view temp,
                                  std::string_view digest)
{
    ++m_persons;
    Line("P", {uid, temp, digest});
}

void SaveJournal::Listing::Group(std::string_view uid, std::string_view file, bool knownByFile,
                                 std::string_view name)
{
    ++m_groups;
    // A file name is never "-": it stands for none.
    Line("G", {uid, file.empty() ? std::string_view("-") : file, knownByFile ? "f" : "u", name});
}

void SaveJournal::Listing::Member(std::string_view uid)
{
    Line("M", {uid});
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
    if (!m_claim) {
        errno = ENOENT;
        return false;
    }
    const std::string temp = m_claim->UniqueName();
    m_fd = sys::OpenOwnFileAt(m_dirfd, temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (m_fd < 0)
        return false;
    bool ok = true;
    {
        Listing listing(*this);
        listing.m_buffer = kHeader;
        listing.m_buffer += '\n';
        list(listing);
        listing.Line("END", {std::to_string(listing.m_persons), std::to_string(listing.m_groups)});
        if (listing.m_ok) {
            m_sum.Add(listing.m_buffer);
            const std::string sum = SumLine(m_sum);
            m_sum.Add(sum);
            listing.m_buffer += sum;
            ok = sys::WriteAll(m_fd, listing.m_buffer) && sys::SyncDescriptor(m_fd);
        } else {
            ok = false;
        }
    }
    if (ok) {
        Pause(PausePoint::SaveJournal, "written");
        const std::string name = m_claim->Name(kSuffix);
        // Never over anything of that name: a journal is this owner's alone.
        if (sys::RenameAt(m_dirfd, temp, name, true)) {
            m_name = name;
            m_back = false;
            if (sys::SyncFolder(m_dirfd)) {
                Pause(PausePoint::SaveJournal, "placed");
                return true;
            }
            // Not surely on disk: no card is put in place on its word.
            const int error = errno;
            sys::RemoveAt(m_dirfd, m_name);
            m_name.clear();
            ::close(std::exchange(m_fd, -1));
            errno = error;
            return false;
        }
    }
    const int error = errno;
    ::close(std::exchange(m_fd, -1));
    sys::RemoveAt(m_dirfd, temp);
    errno = error;
    return false;
}

bool SaveJournal::Append(std::string_view block)
{
    if (m_fd < 0 || m_failed) {
        // After a write that failed part way, what follows would not hold.
        errno = m_failed ? EIO : EBADF;
        return false;
    }
    std::string bytes(block);
    m_sum.Add(bytes);
    const std::string sum = SumLine(m_sum);
    m_sum.Add(sum);
    bytes += sum;
    if (sys::WriteAll(m_fd, bytes) && sys::SyncDescriptor(m_fd))
        return true;
    m_failed = true;
    return false;
}

bool SaveJournal::Note(const std::string& temp, const std::string& card,
                       const std::optional<sys::Digest>& placing)
{
    if (m_fd < 0)
        return true; // nothing of the change sets is in place: nothing to finish or undo
    std::string line = "N";
    for (const std::string* field : {&temp, &card}) {
        line += ' ';
        AppendField(line, *field);
    }
    line += ' ';
    line += placing ? placing->Text() : std::string("-");
    line += '\n';
    return Append(line);
}

bool SaveJournal::Done(std::string_view uid, const std::string& card, const sys::Digest& digest)
{
    if (m_fd < 0)
        return true;
    std::string line = "D";
    for (const std::string_view field : {uid, std::string_view(card)}) {
        line += ' ';
        AppendField(line, field);
    }
    line += ' ';
    line += digest.Text();
    line += '\n';
    return Append(line);
}

void SaveJournal::TurnBack()
{
    if (m_name.empty() || m_back)
        return;
    m_back = true;
    if (!Append("BACK\n")) {
        sys::RemoveAt(m_dirfd, m_name);
        m_name.clear();
        ::close(std::exchange(m_fd, -1));
        return;
    }
    Pause(PausePoint::SaveJournal, "back");
}

void SaveJournal::End()
{
    if (m_name.empty())
        return;
    Pause(PausePoint::SaveJournal, "ending");
    if (sys::SyncFolder(m_dirfd))
        sys::RemoveAt(m_dirfd, m_name);
    m_name.clear();
    ::close(std::exchange(m_fd, -1));
}

// ---- the journal of a dead owner ----

namespace {

// A card's name of the folder, not a path elsewhere nor a hidden file.
bool IsPlainName(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A temporary file of `owner` in the folder itself.
bool IsOwnersTemp(std::string_view name, std::string_view owner)
{
    return sys::TemporaryOwner(name) == owner && name.find('/') == std::string_view::npos &&
           name != sys::TemporaryName(owner, SaveJournal::kSuffix);
}

std::optional<std::uint64_t> Count(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// One line of a journal: its kind and its fields, read; nothing when it is not one.
struct Line
{
    std::string_view kind;
    std::vector<std::string> fields;
};

std::optional<Line> ReadLine(std::string_view text)
{
    Line line;
    const std::size_t space = text.find(' ');
    line.kind = text.substr(0, space);
    if (space == std::string_view::npos)
        return line;
    text.remove_prefix(space + 1);
    for (;;) {
        const std::size_t next = text.find(' ');
        std::optional<std::string> field = ReadField(text.substr(0, next));
        if (!field)
            return std::nullopt;
        line.fields.push_back(std::move(*field));
        if (next == std::string_view::npos)
            return line;
        text.remove_prefix(next + 1);
    }
}

// Reads the file `fd` in pieces from its start up to `end`, calling `line` with each whole line
// (without its line feed) and the offset just past it, until it returns false. Unreadable: false
// with errno set; a line longer than any a save writes: false with errno EFBIG.
enum class Lines { Read, Stopped, Failed };
template <typename F> Lines ReadLines(int fd, std::uint64_t end, F&& line)
{
    std::string buffer;
    std::string piece(kPiece, '\0');
    std::uint64_t offset = 0; // read so far
    std::uint64_t start = 0;  // of the buffer's first byte
    while (offset < end) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - offset));
        const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Lines::Failed;
        }
        if (n == 0)
            break;
        offset += static_cast<std::uint64_t>(n);
        buffer.append(piece.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t feed; (feed = buffer.find('\n', from)) != std::string::npos;
             from = feed + 1)
            if (!line(std::string_view(buffer).substr(from, feed - from), start + feed + 1))
                return Lines::Stopped;
        buffer.erase(0, from);
        start += from;
        if (buffer.size() > kLongestLine) {
            errno = EFBIG;
            return Lines::Failed;
        }
    }
    return Lines::Read;
}

struct Note
{
    std::string temp, card;
    std::optional<sys::Digest> placing;
};

struct Done
{
    std::string group, card;
    sys::Digest digest;
};

// What a first reading of a whole journal found besides its persons and group cards (a few
// lines): whether it holds, how far, and what the save noted as it went.
struct Layout
{
    std::uint64_t end = 0; // past the last checksum that holds
    bool back = false;
    std::vector<Note> notes;
    std::vector<Done> done;
};

enum class Verdict { Trusted, Damaged, Unreadable };

// Reads the journal `fd` of `owner` once, each block checked against its checksum.
Verdict Verify(int fd, std::string_view owner, Layout& layout)
{
    sys::Hasher sum;
    bool first = true, listing = true, ended = false;
    std::uint64_t persons = 0, groups = 0;
    Layout block; // what the block being read adds
    const Lines read = ReadLines(fd, UINT64_MAX, [&](std::string_view text, std::uint64_t past) {
        if (first) {
            first = false;
            sum.Add(text);
            sum.Add("\n");
            return text == kHeader;
        }
        if (text.starts_with("SUM ")) {
            const std::optional<sys::Digest> told = sys::Digest::Parse(text.substr(4));
            if (!told || !(*told == sum.Done()) || (listing && !ended))
                return false;
            sum.Add(text);
            sum.Add("\n");
            listing = false;
            layout.end = past;
            layout.back = layout.back || block.back;
            for (Note& note : block.notes)
                layout.notes.push_back(std::move(note));
            for (Done& done : block.done)
                layout.done.push_back(std::move(done));
            block = Layout();
            return true;
        }
        sum.Add(text);
        sum.Add("\n");
        const std::optional<Line> line = ReadLine(text);
        if (!line)
            return false;
        const std::vector<std::string>& f = line->fields;
        if (listing) {
            if (ended)
                return false;
            if (line->kind == "P") {
                ++persons;
                return f.size() == 3 && IsPlainName(f[0]) && IsOwnersTemp(f[1], owner) &&
                       sys::Digest::Parse(f[2]).has_value();
            }
            if (line->kind == "G") {
                ++groups;
                return f.size() == 4 && IsPlainName(f[0]) && (f[1] == "-" || IsPlainName(f[1])) &&
                       (f[2] == "f" || f[2] == "u");
            }
            if (line->kind == "M")
                return groups > 0 && f.size() == 1 && IsPlainName(f[0]);
            if (line->kind == "END") {
                ended = true;
                return f.size() == 2 && Count(f[0]) == persons && Count(f[1]) == groups;
            }
            return false;
        }
        if (line->kind == "N" && f.size() == 3 && IsOwnersTemp(f[0], owner) && IsPlainName(f[1])) {
            std::optional<sys::Digest> placing;
            if (f[2] != "-" && !(placing = sys::Digest::Parse(f[2])))
                return false;
            block.notes.push_back(Note{f[0], f[1], placing});
            return true;
        }
        if (line->kind == "D" && f.size() == 3 && IsPlainName(f[0]) && IsPlainName(f[1])) {
            const std::optional<sys::Digest> digest = sys::Digest::Parse(f[2]);
            if (!digest)
                return false;
            block.done.push_back(Done{f[0], f[1], *digest});
            return true;
        }
        if (line->kind == "BACK" && f.empty()) {
            block.back = true;
            return true;
        }
        return false;
    });
    if (read == Lines::Failed)
        return errno == EFBIG ? Verdict::Damaged : Verdict::Unreadable;
    // A block cut short after the first one was being appended when its save was killed,
    // before the step it tells of: it is not read.
    if (read == Lines::Stopped || listing)
        return Verdict::Damaged;
    return Verdict::Trusted;
}

// A group card of a journal, with the members it is to list.
struct GroupEntry
{
    std::string uid, file; // file: "" when it had none
    bool knownByFile = false;
    std::string name;
    LineList members;
    // The card's name in the folder when the save began.
    std::string Card() const { return file.empty() ? uid + ".vcf" : file; }
};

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

// The members of the version `text` of a group card, but for `but`.
std::vector<std::string> MembersBut(std::string_view text, const std::vector<std::string_view>& but)
{
    std::vector<std::string> members;
    if (std::optional<card::GroupCard> group = card::ReadGroup(text))
        for (std::string& uid : group->members)
            if (std::find(but.begin(), but.end(), uid) == but.end())
                members.push_back(std::move(uid));
    return members;
}

// Settles one dead owner's journal; the work of SettleJournal. Each step reads the journal
// anew, in pieces, up to where it holds.
class Settle
{
public:
    Settle(int dirfd, const sys::TemporaryClaim& claim, const FindCard& find,
           const Waiting& waiting, bool& canExchange, int fd, Layout layout,
           const GroupCardPut::Noting& noting)
        : m_dirfd(dirfd), m_find(find), m_waiting(waiting), m_put(dirfd, claim, canExchange),
          m_fd(fd), m_layout(std::move(layout)), m_handled(m_layout.notes.size(), false)
    {
        m_put.SetNoting(noting);
    }

    bool Forward();
    bool Back();

    std::string m_why; // what failed
    int m_error = 0;

private:
    enum class Where { Here, Gone, Failed };

    bool Fail(std::string why);
    template <typename F> bool EachPerson(F&& f);
    template <typename F> bool EachGroup(F&& f);
    // A digest of a version of a group card that the save wrote.
    bool IsOurs(const sys::Digest& digest) const;
    // The save had put the group's card in place (and what it lists since is another program's
    // doing).
    bool PlacedBySave(const GroupEntry& group) const;
    bool Concerns(const Note& note, const GroupEntry& group) const;
    // Where the group's card is now (LocateGroupCard); Failed says why.
    Where Locate(const GroupEntry& group, std::string& name, std::string& text,
                 sys::FileStamp& stamp);

    // Forward: the group cards there before, or put in place by the save, are there still.
    bool GroupsThere(bool& gone);
    bool PlacePersons();
    bool ListMembers(const GroupEntry& group);
    bool AddTo(const GroupEntry& group, const std::vector<std::string_view>& members);
    // The notes about the group (nothing: those about none of the journal's groups): each
    // version of another program that a temporary file holds goes back in place (with the
    // members `members` for a save finished, without them for one taken back), or is merged
    // into the card another program wrote since.
    bool GiveBackVersions(const GroupEntry* group, const std::vector<std::string_view>& members,
                          bool back);
    bool GiveBack(const Note& note, const GroupEntry* group,
                  const std::vector<std::string_view>& members, bool back);
    bool PutInPlace(const std::string& name, const sys::FileStamp& stamp, const std::string& text,
                    const GroupCardPut::Remake& remake, bool& again);
    // Back: the save's members out of the group's card (a card the save made goes when it lists
    // nobody else).
    bool TakeOutOf(const GroupEntry& group, const std::vector<std::string_view>& members);
    bool RemovePersons();

    int m_dirfd;
    const FindCard& m_find;
    const Waiting& m_waiting;
    GroupCardPut m_put;
    int m_fd;
    Layout m_layout;
    std::vector<bool> m_handled; // the notes dealt with
};

bool Settle::Fail(std::string why)
{
    if (m_why.empty()) {
        m_error = errno;
        m_why = std::move(why);
    }
    return false;
}

template <typename F> bool Settle::EachPerson(F&& f)
{
    bool ok = true;
    const Lines read = ReadLines(m_fd, m_layout.end, [&](std::string_view text, std::uint64_t) {
        if (!text.starts_with("P "))
            return !text.starts_with("END ");
        std::optional<Line> line = ReadLine(text);
        if (!line || line->fields.size() != 3)
            return true; // as checked before
        const std::optional<sys::Digest> digest = sys::Digest::Parse(line->fields[2]);
        ok = f(line->fields[0], line->fields[1], digest.value_or(sys::Digest{}));
        return ok;
    });
    if (read == Lines::Failed)
        return Fail("the journal could not be read");
    return ok;
}

template <typename F> bool Settle::EachGroup(F&& f)
{
    std::optional<GroupEntry> group;
    bool ok = true;
    const auto finish = [&] {
        if (group && ok)
            ok = f(static_cast<const GroupEntry&>(*group));
        group.reset();
        return ok;
    };
    const Lines read = ReadLines(m_fd, m_layout.end, [&](std::string_view text, std::uint64_t) {
        if (text.starts_with("M ")) {
            if (group)
                if (std::optional<Line> line = ReadLine(text); line && line->fields.size() == 1)
                    group->members.Append(line->fields[0]);
            return true;
        }
        if (text.starts_with("G ")) {
            if (!finish())
                return false;
            std::optional<Line> line = ReadLine(text);
            if (!line || line->fields.size() != 4)
                return true;
            group.emplace();
            group->uid = std::move(line->fields[0]);
            if (line->fields[1] != "-")
                group->file = std::move(line->fields[1]);
            group->knownByFile = line->fields[2] == "f";
            group->name = std::move(line->fields[3]);
            return true;
        }
        if (text.starts_with("END "))
            return finish() && false;
        return true;
    });
    if (read == Lines::Failed)
        return Fail("the journal could not be read");
    return ok && finish();
}

bool Settle::IsOurs(const sys::Digest& digest) const
{
    return std::any_of(m_layout.notes.begin(), m_layout.notes.end(),
                       [&](const Note& note) { return note.placing == digest; }) ||
           std::any_of(m_layout.done.begin(), m_layout.done.end(),
                       [&](const Done& done) { return done.digest == digest; });
}

bool Settle::PlacedBySave(const GroupEntry& group) const
{
    return std::any_of(m_layout.done.begin(), m_layout.done.end(),
                       [&](const Done& done) { return done.group == group.uid; });
}

bool Settle::Concerns(const Note& note, const GroupEntry& group) const
{
    if (note.card == group.Card() || note.card == group.uid + ".vcf")
        return true;
    return std::any_of(m_layout.done.begin(), m_layout.done.end(), [&](const Done& done) {
        return done.group == group.uid && done.card == note.card;
    });
}

Settle::Where Settle::Locate(const GroupEntry& group, std::string& name, std::string& text,
                             sys::FileStamp& stamp)
{
    CardPlace place =
        LocateGroupCard(m_dirfd, group.uid, group.Card(), group.knownByFile, m_find, m_waiting);
    name = std::move(place.name);
    switch (place.where) {
    case CardPlace::Where::Here:
        text = std::move(place.text);
        stamp = place.stamp;
        return Where::Here;
    case CardPlace::Where::Gone:
        return Where::Gone;
    case CardPlace::Where::Failed:
        break;
    }
    // Not to be taken for gone: the recovery stops, and is tried again later.
    std::string why;
    switch (place.why) {
    case CardPlace::Why::Unreadable:
        why = "could not be read";
        break;
    case CardPlace::Why::LeftBroken:
        why = "is empty or cut short";
        break;
    case CardPlace::Why::Writing:
        why = "kept being written";
        break;
    case CardPlace::Why::Cancelled:
        why = "was not waited for";
        break;
    case CardPlace::Why::None:
    case CardPlace::Why::Moving:
        why = "kept moving";
        break;
    }
    errno = place.error != 0 ? place.error : EAGAIN;
    Fail("the group card \"" + name + "\" " + why);
    return Where::Failed;
}

bool Settle::Forward()
{
    // A group card that was there before, or that the save put in place, and that another
    // program deleted since would list the persons on no card: the save is taken back whole
    // instead.
    bool gone = false;
    if (!GroupsThere(gone))
        return false;
    if (gone)
        return Back();
    // The persons first, on disk before a group card lists them.
    if (!PlacePersons())
        return false;
    if (!sys::SyncFolder(m_dirfd))
        return Fail("the folder could not be flushed");
    if (!EachGroup([&](const GroupEntry& group) { return ListMembers(group); }))
        return false;
    if (!GiveBackVersions(nullptr, {}, false))
        return false;
    if (!sys::SyncFolder(m_dirfd))
        return Fail("the folder could not be flushed");
    return true;
}

bool Settle::GroupsThere(bool& gone)
{
    return EachGroup([&](const GroupEntry& group) {
               if (group.members.Empty() || (group.file.empty() && !PlacedBySave(group)))
                   return true;
               std::string name, text;
               sys::FileStamp stamp;
               switch (Locate(group, name, text, stamp)) {
               case Where::Failed:
                   return false;
               case Where::Gone:
                   gone = true;
                   return false;
               case Where::Here:
                   break;
               }
               return true;
           }) ||
           gone;
}

bool Settle::PlacePersons()
{
    std::string card;
    return EachPerson([&](const std::string& uid, const std::string& temp, const sys::Digest&) {
        if (!sys::StampAt(m_dirfd, temp)) {
            if (errno == ENOENT)
                return true; // in place already
            return Fail("the person card \"" + temp + "\" could not be looked at");
        }
        card = uid + ".vcf";
        if (!PutWithoutReplacing(m_dirfd, temp, card))
            return Fail("the person card \"" + card + "\" could not be put in place");
        return true;
    });
}

bool Settle::ListMembers(const GroupEntry& group)
{
    // Those whose cards are in place.
    std::vector<std::string_view> members;
    std::string card;
    group.members.ForEach([&](std::string_view uid) {
        card.assign(uid);
        card += ".vcf";
        if (sys::StampAt(m_dirfd, card))
            members.push_back(uid);
    });
    if (!GiveBackVersions(&group, members, false))
        return false;
    // Put in place by the save: what it lists now is what other programs left.
    if (PlacedBySave(group) || members.empty())
        return true;
    return AddTo(group, members);
}

bool Settle::AddTo(const GroupEntry& group, const std::vector<std::string_view>& members)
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
            // Made by the save, which died before it was in place; unless another card has its
            // name (no group card of the save's): that is left as it is.
            name = group.uid + ".vcf";
            if (sys::StampAt(m_dirfd, name) || errno != ENOENT)
                return true;
            text = card::WriteGroupHead(group.uid, group.name);
            text += card::kEndLine;
            break;
        case Where::Here:
            if (IsOurs(sys::DigestOf(text)))
                return true; // the save's own version: it lists them
            expected = stamp;
            break;
        }
        std::optional<MergedGroupCard> merged = MergeGroupCard(text, members);
        if (!merged)
            return Fail("the group card \"" + name + "\" could not be read");
        if (expected && merged->added == 0)
            return true; // it lists them all
        const unsigned mode = expected ? ModeOf(m_dirfd, name) : 0600;
        text.clear();
        const std::optional<std::string> temp = m_put.Write(merged->text, mode);
        merged.reset();
        if (!temp)
            return Fail("the group card \"" + name + "\" could not be written");
        GroupCardPut::Placed placed;
        switch (m_put.Place(name, *temp, expected, false, adding, placed)) {
        case GroupCardPut::Outcome::Placed:
            return true;
        case GroupCardPut::Outcome::Gone:
            continue; // looked for again
        case GroupCardPut::Outcome::Failed:
            return Fail("the group card \"" + name + "\" could not be put in place");
        }
    }
    errno = EAGAIN;
    return Fail("the group card \"" + group.Card() + "\" kept changing");
}

bool Settle::GiveBackVersions(const GroupEntry* group, const std::vector<std::string_view>& members,
                              bool back)
{
    for (std::size_t i = 0; i < m_layout.notes.size(); ++i) {
        if (m_handled[i] || (group && !Concerns(m_layout.notes[i], *group)))
            continue;
        m_handled[i] = true;
        if (!GiveBack(m_layout.notes[i], group, members, back))
            return false;
    }
    return true;
}

bool Settle::GiveBack(const Note& note, const GroupEntry* group,
                      const std::vector<std::string_view>& members, bool back)
{
    const std::optional<sys::Digest> digest = sys::DigestAt(m_dirfd, note.temp);
    if (!digest) {
        if (errno == ENOENT || errno == ELOOP || errno == EINVAL)
            return true; // gone, or nothing the save made: left alone
        return Fail("the file \"" + note.temp + "\" could not be read");
    }
    if (IsOurs(*digest)) {
        sys::RemoveAt(m_dirfd, note.temp); // a version the save wrote
        return true;
    }
    // Another version of the card: the one the save read, or one another program wrote
    // meanwhile, taken out of place by a swap, or kept for a take-back.
    std::optional<std::string> theirs = sys::ReadFileAt(m_dirfd, note.temp);
    if (!theirs)
        return errno == ENOENT || Fail("the file \"" + note.temp + "\" could not be read");
    if (!back) {
        // The version the save made its own from: nothing of it is missing.
        const std::optional<MergedGroupCard> merged = MergeGroupCard(*theirs, members);
        if (merged && note.placing && sys::DigestOf(merged->text) == *note.placing) {
            sys::RemoveAt(m_dirfd, note.temp);
            return true;
        }
    }
    const std::vector<std::string_view> none;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string name = note.card, text;
        sys::FileStamp stamp;
        bool here = false;
        if (group) {
            switch (Locate(*group, name, text, stamp)) {
            case Where::Failed:
                return false;
            case Where::Gone:
                name = note.card;
                break;
            case Where::Here:
                here = true;
                break;
            }
        } else if (std::optional<std::string> read = sys::ReadFileAt(m_dirfd, name, &stamp)) {
            text = std::move(*read);
            here = true;
        } else if (errno != ENOENT) {
            return Fail("the card \"" + name + "\" could not be read");
        }
        if (!here && note.placing) {
            // The save's version took its place, and another program deleted the card since:
            // it is not brought back.
            sys::RemoveAt(m_dirfd, note.temp);
            return true;
        }
        if (!here) {
            // Moved aside by a take-back: its place is free, and it goes back there as it is.
            if (sys::RenameAt(m_dirfd, note.temp, name, true))
                return true;
            if (errno == EEXIST)
                continue; // made meanwhile: looked at again
            return Fail("the card \"" + name + "\" could not be put back");
        }
        bool again = false;
        if (IsOurs(sys::DigestOf(text))) {
            // The save's version is in place: theirs takes its place again, with the save's
            // members (finished; of a card none of the journal's groups names, such as one a
            // recovery wrote: the members the save's version lists) or without them (taken
            // back).
            const std::vector<std::string> listed =
                group || back ? std::vector<std::string>() : MembersBut(text, none);
            std::vector<std::string_view> adding(members.begin(), members.end());
            adding.insert(adding.end(), listed.begin(), listed.end());
            std::optional<std::string> next;
            if (back) {
                next = GroupCardWithout(*theirs, members);
            } else if (std::optional<MergedGroupCard> merged = MergeGroupCard(*theirs, adding)) {
                next = std::move(merged->text);
            }
            if (!next)
                next = *theirs; // no group card: put back as it is
            if (*next != text &&
                !PutInPlace(name, stamp, *next,
                            back ? GroupCardPut::Without(members) : GroupCardPut::Adding(adding),
                            again))
                return false;
        } else {
            // Another program wrote the card since: the members of the version taken out (but
            // the save's own, taken back) are carried into it.
            const std::vector<std::string> carried = MembersBut(*theirs, back ? members : none);
            const std::vector<std::string_view> views(carried.begin(), carried.end());
            const std::optional<MergedGroupCard> merged = MergeGroupCard(text, views);
            if (merged && merged->added > 0 &&
                !PutInPlace(name, stamp, merged->text, GroupCardPut::Adding(views), again))
                return false;
        }
        if (again)
            continue;
        sys::RemoveAt(m_dirfd, note.temp);
        return true;
    }
    errno = EAGAIN;
    return Fail("the card \"" + note.card + "\" kept changing");
}

bool Settle::PutInPlace(const std::string& name, const sys::FileStamp& stamp,
                        const std::string& text, const GroupCardPut::Remake& remake, bool& again)
{
    const std::optional<std::string> temp = m_put.Write(text, ModeOf(m_dirfd, name));
    if (!temp)
        return Fail("the card \"" + name + "\" could not be written");
    GroupCardPut::Placed placed;
    switch (m_put.Place(name, *temp, stamp, false, remake, placed)) {
    case GroupCardPut::Outcome::Placed:
        return true;
    case GroupCardPut::Outcome::Gone:
        again = true;
        return true;
    case GroupCardPut::Outcome::Failed:
        break;
    }
    return Fail("the card \"" + name + "\" could not be put in place");
}

bool Settle::Back()
{
    // The persons of the save, by a hash of their UIDs: no more than a few bytes each.
    std::unordered_set<std::uint64_t> ours;
    if (!EachPerson([&](const std::string& uid, const std::string&, const sys::Digest&) {
            ours.insert(sys::DigestOf(uid).low);
            return true;
        }))
        return false;
    // The group cards first: no card lists a person whose card has gone.
    if (!EachGroup([&](const GroupEntry& group) {
            std::vector<std::string_view> members;
            group.members.ForEach([&](std::string_view uid) {
                if (ours.count(sys::DigestOf(uid).low) != 0)
                    members.push_back(uid);
            });
            return GiveBackVersions(&group, members, true) && TakeOutOf(group, members);
        }))
        return false;
    if (!GiveBackVersions(nullptr, {}, true))
        return false;
    if (!sys::SyncFolder(m_dirfd))
        return Fail("the folder could not be flushed");
    if (!RemovePersons())
        return false;
    if (!sys::SyncFolder(m_dirfd))
        return Fail("the folder could not be flushed");
    return true;
}

bool Settle::RemovePersons()
{
    std::string card;
    const std::vector<std::string_view> none; // a person card lists nobody
    return EachPerson([&](const std::string& uid, const std::string& temp,
                          const sys::Digest& digest) {
        sys::RemoveAt(m_dirfd, temp);
        card = uid + ".vcf";
        Pause(PausePoint::SaveTakesBack, card);
        // Another program's version stays (under a name of its own when a newer one took
        // its name meanwhile).
        if (m_put.RemoveIfOurs(card, digest, none, nullptr, false) == GroupCardPut::Removal::Failed)
            return Fail("the person card \"" + card + "\" could not be removed");
        return true;
    });
}

bool Settle::TakeOutOf(const GroupEntry& group, const std::vector<std::string_view>& members)
{
    if (members.empty())
        return true;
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
            return Fail("the group card \"" + name + "\" could not be read");
        if (kept->size() == text.size())
            return true; // none of them listed
        if (group.file.empty() && IsOurs(sys::DigestOf(text))) {
            // Made by the dead save, and nobody wrote it since: it goes when it lists nobody
            // else.
            const std::optional<card::GroupCard> left = card::ReadGroup(*kept);
            if (left && left->members.empty()) {
                // The version read, when it is still in place; another program's written
                // meanwhile stays, and is looked at again.
                switch (m_put.RemoveIfOurs(name, sys::DigestOf(text), members, nullptr, false)) {
                case GroupCardPut::Removal::Removed:
                case GroupCardPut::Removal::Gone:
                    return true;
                case GroupCardPut::Removal::Theirs:
                case GroupCardPut::Removal::Carried:
                case GroupCardPut::Removal::Kept:
                    continue;
                case GroupCardPut::Removal::Failed:
                    return Fail("the group card \"" + name + "\" could not be removed");
                }
            }
        }
        text.clear();
        bool again = false;
        if (!PutInPlace(name, stamp, *kept, without, again))
            return false;
        if (!again)
            return true;
    }
    errno = EAGAIN;
    return Fail("the group card \"" + group.Card() + "\" kept changing");
}

// True when the owner's temporary file `name` may hold a version of a group card: one group
// card, or a text cut short (which may be one); a person card's file, or any file that is no
// card, cannot hold a version a swap took out of place. Nothing when it cannot be read.
std::optional<bool> MayHoldGroupCard(int dirfd, const std::string& name)
{
    const std::optional<std::string> text = sys::ReadOwnFileAt(dirfd, name);
    if (!text) {
        if (errno == ENOENT || errno == ELOOP || errno == EINVAL)
            return false; // gone, or no regular file: nothing a swap leaves
        if (errno == EMLINK)
            return true; // a second name of a card: kept, as it cannot be told cheaply
        return std::nullopt;
    }
    GroupHeadReader reader;
    reader.Feed(*text);
    const bool group = reader.Finish().has_value();
    return group || (!text->empty() && !reader.Complete());
}

// Keeps aside each temporary file of the dead `owner` (but its journal `journal`) that may
// hold another program's version of a group card (see MayHoldGroupCard), under the name
// ".zubo-damaged-<owner>-<n>", which no clean-up removes: with its journal damaged nothing
// tells which of them the save wrote. False (errno set) when one cannot be looked at or kept.
bool KeepAsideVersions(int dirfd, const std::string& journal, std::string_view owner)
{
    const std::string prefix = sys::TemporaryName(owner, "");
    std::vector<std::string> names;
    {
        const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.starts_with(prefix) && name != journal)
                names.emplace_back(name);
        }
        const int error = errno;
        ::closedir(dir);
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    std::string aside(SaveJournal::kDamagedVersion);
    aside += owner;
    aside += '-';
    const std::size_t stem = aside.size();
    int n = 0;
    for (const std::string& name : names) {
        const std::optional<bool> keep = MayHoldGroupCard(dirfd, name);
        if (!keep)
            return false;
        if (!*keep)
            continue;
        for (;;) {
            aside.resize(stem);
            aside += std::to_string(++n);
            if (sys::RenameAt(dirfd, name, aside, true))
                break;
            if (errno == ENOENT)
                break; // gone meanwhile
            if (errno != EEXIST || n >= 1000000)
                return false;
        }
    }
    return sys::SyncFolder(dirfd);
}

// Sets the journal `journal` of `owner` aside under a name no clean-up removes; that name, or
// "" when it cannot be.
std::string SetAside(int dirfd, const std::string& journal, std::string_view owner)
{
    std::string name(SaveJournal::kDamaged);
    name += owner;
    for (int n = 1; n < 100; ++n) {
        const std::string aside = n == 1 ? name : name + '-' + std::to_string(n);
        if (sys::RenameAt(dirfd, journal, aside, true))
            return aside;
        if (errno != EEXIST)
            return {};
    }
    return {};
}

} // namespace

Settled SettleJournal(int dirfd, const sys::TemporaryClaim& claim, const std::string& journal,
                      const FindCard& find, const Waiting& waiting, bool& canExchange,
                      const GroupCardPut::Noting& noting)
{
    Settled settled;
    const std::string_view owner = sys::TemporaryOwner(journal);
    const auto damaged = [&] {
        // What the owner's files hold cannot be told from its journal: any that may be another
        // program's version is kept before the clean-up removes them (and the journal is kept
        // for a later try when one cannot be).
        if (!KeepAsideVersions(dirfd, journal, owner)) {
            settled.error = errno;
            settled.why = "a version of a card it may hold could not be kept aside";
            return settled;
        }
        settled.damaged = SetAside(dirfd, journal, owner);
        settled.done = !settled.damaged.empty();
        if (!settled.done) {
            settled.error = errno;
            settled.why = "it could not be set aside";
        }
        return settled;
    };
    // Zubo's own file: never a link followed, nor a pipe waited on.
    const int fd = sys::OpenOwnFileAt(dirfd, journal, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) {
            settled.done = true;
            return settled;
        }
        if (errno == ELOOP || errno == ENXIO || errno == EINVAL || errno == EISDIR ||
            errno == EMLINK)
            return damaged();
        settled.error = errno;
        settled.why = "it could not be read";
        return settled;
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0) {
        settled.error = errno;
        settled.why = "it could not be read";
        return settled;
    }
    if (!S_ISREG(info.st_mode))
        return damaged();
    Layout layout;
    switch (Verify(fd, owner, layout)) {
    case Verdict::Damaged:
        return damaged();
    case Verdict::Unreadable:
        settled.error = errno;
        settled.why = "it could not be read";
        return settled;
    case Verdict::Trusted:
        break;
    }
    Pause(PausePoint::SaveJournal, "settling");
    const bool back = layout.back;
    Settle settle(dirfd, claim, find, waiting, canExchange, fd, std::move(layout), noting);
    if (!(back ? settle.Back() : settle.Forward())) {
        settled.why = settle.m_why.empty() ? "a card could not be put in place" : settle.m_why;
        settled.error = settle.m_error;
        return settled;
    }
    if (!sys::RemoveAt(dirfd, journal)) {
        settled.error = errno;
        settled.why = "it could not be removed";
        return settled;
    }
    settled.done = true;
    return settled;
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
    // The save of an owner that died is finished or undone (by its journal) before its files go;
    // the recovery's own temporary files are those of this process's claim.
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
        // The recovery's own journal, of what its puts may take out of place.
        SaveJournal own(dirfd, claim);
        if (!own.Write([](SaveJournal::Listing&) {})) {
            JournalNoticed(JournalNotice{journal, false, "the recovery's journal cannot be written",
                                         std::error_code(errno, std::generic_category())});
            return false;
        }
        const Settled settled = SettleJournal(
            dirfd, *claim, journal,
            [this](const std::string& uid, const std::string& notHere) {
                return SearchMovedGroupCard(uid, notHere);
            },
            m_saveWaiting, canExchange,
            [&own](const std::string& temp, const std::string& card,
                   const std::optional<sys::Digest>& placing) {
                return own.Note(temp, card, placing);
            });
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
