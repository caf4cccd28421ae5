// A save's journal: writing it, and checking one that a save which did not end left (see
// SaveJournal.h).
#include "platform/addressbook/SaveJournal.h"

#include "platform/addressbook/JournalLines.h"
#include "platform/addressbook/TestSeams.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ab {

using namespace journal;

namespace {

constexpr std::string_view kHeader = "ZUBO SAVE JOURNAL 2";
constexpr std::string_view kSum = "SUM";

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
    Close();
}

void SaveJournal::Close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

std::string_view SaveJournal::Owner() const
{
    return sys::TemporaryOwner(m_name);
}

bool SaveJournal::Write(const std::function<void(Listing&)>& list)
{
    if (!m_claim) {
        errno = ENOENT;
        return false;
    }
    const std::string temp = m_claim->UniqueName();
    m_fd = sys::OpenOwnFileAt(m_dirfd, temp, O_RDWR | O_CREAT | O_EXCL, 0600);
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
            m_layout = JournalLayout{};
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

bool SaveJournal::Choose(Direction direction)
{
    if (direction == Direction::Undecided || m_layout.direction == direction)
        return true;
    if (!Append(direction == Direction::Back ? "BACK\n" : "FORWARD\n"))
        return false;
    if (m_layout.direction == Direction::Undecided)
        m_layout.direction = direction;
    Pause(PausePoint::SaveJournal, direction == Direction::Back ? "back" : "forward");
    return true;
}

bool SaveJournal::Finish()
{
    if (m_name.empty())
        return true;
    Pause(PausePoint::SaveJournal, "ending");
    if (!sys::SyncFolder(m_dirfd) || !sys::RemoveAt(m_dirfd, m_name))
        return false;
    m_name.clear();
    Close();
    return true;
}

// ---- a journal left by a save that did not end ----

namespace {

// Reads the journal `fd` of `owner` once, each block checked against its checksum.
enum class Verdict { Trusted, Damaged, Unreadable };

Verdict Verify(int fd, std::string_view owner, JournalLayout& layout, sys::Hasher& held)
{
    sys::Hasher sum;
    bool first = true, listing = true, ended = false;
    std::uint64_t persons = 0, groups = 0;
    JournalLayout block; // what the block being read adds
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
            held = sum;
            if (layout.direction == Direction::Undecided)
                layout.direction = block.direction;
            for (JournalNote& note : block.notes)
                layout.notes.push_back(std::move(note));
            for (JournalDone& done : block.done)
                layout.done.push_back(std::move(done));
            block = JournalLayout();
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
            block.notes.push_back(JournalNote{f[0], f[1], placing});
            return true;
        }
        if (line->kind == "D" && f.size() == 3 && IsPlainName(f[0]) && IsPlainName(f[1])) {
            const std::optional<sys::Digest> digest = sys::Digest::Parse(f[2]);
            if (!digest)
                return false;
            block.done.push_back(JournalDone{f[0], f[1], *digest});
            return true;
        }
        if ((line->kind == "BACK" || line->kind == "FORWARD") && f.empty()) {
            if (block.direction == Direction::Undecided)
                block.direction = line->kind == "BACK" ? Direction::Back : Direction::Forward;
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

// Gives the journal `name` of `owner`, which has a second name (a hard-link copy of the folder),
// a file of its own under that name: a copy, flushed and renamed over it. False (errno set) when
// it cannot be.
bool CopyToItsOwn(int dirfd, const std::string& name, std::string_view owner)
{
    const int from = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (from < 0)
        return false;
    const std::string copy = sys::TemporaryName(owner, "journal.copy");
    sys::RemoveAt(dirfd, copy); // left by a settling killed as it copied
    bool ok = sys::WriteNewFileInPieces(
        dirfd, copy,
        [&](const std::function<bool(std::string_view)>& put) {
            std::string piece(kPiece, '\0');
            for (off_t offset = 0;;) {
                const ssize_t n = ::pread(from, piece.data(), piece.size(), offset);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return false;
                if (n == 0)
                    return true;
                if (!put(std::string_view(piece.data(), static_cast<std::size_t>(n))))
                    return false;
                offset += n;
            }
        },
        0600);
    const int error = errno;
    ::close(from);
    ok = ok && sys::SyncFileAt(dirfd, copy) && sys::RenameAt(dirfd, copy, name);
    if (!ok) {
        const int failed = errno != 0 ? errno : error;
        sys::RemoveAt(dirfd, copy);
        errno = failed;
    }
    return ok;
}

} // namespace

SaveJournal::Opened SaveJournal::Open(const std::string& name)
{
    Close();
    m_name = name;
    const std::string_view owner = sys::TemporaryOwner(name);
    // Zubo's own file: never a link followed, nor a pipe waited on.
    m_fd = sys::OpenOwnFileAt(m_dirfd, name, O_RDWR);
    if (m_fd < 0 && errno == EMLINK) {
        // A second name elsewhere: what is appended here must not show there.
        if (!CopyToItsOwn(m_dirfd, name, owner))
            return errno == ENOENT ? Opened::Missing : Opened::Unreadable;
        m_fd = sys::OpenOwnFileAt(m_dirfd, name, O_RDWR);
    }
    if (m_fd < 0) {
        if (errno == ENOENT)
            return Opened::Missing;
        if (errno == ELOOP || errno == ENXIO || errno == EINVAL || errno == EISDIR ||
            errno == EMLINK)
            return Opened::Damaged;
        return Opened::Unreadable;
    }
    return Check();
}

SaveJournal::Opened SaveJournal::Reread()
{
    if (m_fd < 0) {
        errno = EBADF;
        return Opened::Unreadable;
    }
    return Check();
}

SaveJournal::Opened SaveJournal::Check()
{
    struct stat info
    {
    };
    if (::fstat(m_fd, &info) != 0)
        return Opened::Unreadable;
    if (!S_ISREG(info.st_mode))
        return Opened::Damaged;
    m_layout = JournalLayout{};
    m_failed = false;
    switch (Verify(m_fd, Owner(), m_layout, m_sum)) {
    case Verdict::Damaged:
        return Opened::Damaged;
    case Verdict::Unreadable:
        return Opened::Unreadable;
    case Verdict::Trusted:
        break;
    }
    // A block cut short at the end told of a step never taken: it goes, so that what is appended
    // follows the last block that holds.
    if (static_cast<std::uint64_t>(info.st_size) > m_layout.end &&
        ::ftruncate(m_fd, static_cast<off_t>(m_layout.end)) != 0)
        return Opened::Unreadable;
    if (::lseek(m_fd, 0, SEEK_END) < 0)
        return Opened::Unreadable;
    return Opened::Open;
}

} // namespace ab
