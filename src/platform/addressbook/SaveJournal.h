#pragma once
// A save's journal: what the save puts in place for the persons of its change sets, written
// before the first of them is renamed into place, and every later decision and step written
// (and flushed) before it is acted on, as a database keeps its write-ahead log. A save that does
// not end, because its own process failed (it takes itself back) or died (the next save or
// group search in the folder finishes or undoes it), is settled from this journal by one routine
// (SettleJournal in JournalSettle.h), and the journal goes only once the folder holds that
// save's end state.
//
// The journal is a temporary file of the save's owner (".zubo-<owner>-journal", see
// sys::TemporaryClaim), so whether its save is still running is shown by its owner's lock, as
// for any temporary file. It is made whole under another temporary name (flushed, renamed, the
// folder flushed), and from then on written only through the descriptor that made it (or that a
// settling opened it with), never opened again by name for a write. It is a text of lines in
// blocks; each block ends with a line "SUM <digest>" of every byte before that line, so a journal
// cut short, with lines dropped or bytes changed, is known from one a save wrote:
//
//   ZUBO SAVE JOURNAL 2
//   P <uid> <temporary file> <digest>      each person: "<uid>.vcf", and its bytes
//   G <uid> <file or -> <f|u> <name>        each group card to change (f: known by its file)
//   M <uid>                                 a member it is to list
//   END <persons> <groups>
//   SUM <digest>
// and then, each appended as a block of its own and flushed before the step it tells of:
//   N <temporary file> <card> <digest or -> the temporary file may hold a version of the card
//                                           that the save did not write (a swap, a card moved
//                                           aside), or the save is about to rename a version of
//                                           its own in place as the card; the digest of the
//                                           version that goes in place
//   D <group uid> <card> <digest>           that version of the group's card is in place
//   BACK                                    the save is taken back (its process failed, or the
//                                           settling of a dead one chose so)
//   FORWARD                                 the settling of a dead save chose to finish it
// (fields: '%', space and line ends as "%XX"; a digest as sys::Digest::Text). A block cut
// short at the end is one a kill interrupted before its step was taken: it is not read, and a
// settling cuts it off before it appends. The first BACK or FORWARD is the direction; every
// later settling keeps it.
//
// The journal's writes and flushes go through sys::WriteAll and sys::SyncDescriptor; the pause
// point SaveJournal marks its steps.
#include "platform/system/Digest.h"
#include "platform/system/FolderFiles.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ab {

// What the blocks of a journal after its first tell.
struct JournalNote
{
    std::string temp, card;
    std::optional<sys::Digest> placing;
};
struct JournalDone
{
    std::string group, card;
    sys::Digest digest;
};
enum class Direction { Undecided, Forward, Back };
struct JournalLayout
{
    std::uint64_t end = 0; // past the last checksum that holds
    Direction direction = Direction::Undecided;
    std::vector<JournalNote> notes;
    std::vector<JournalDone> done;
};

class SaveJournal
{
public:
    // The suffix of a journal's temporary name.
    static constexpr std::string_view kSuffix = "journal";
    // The name a journal that cannot be trusted is set aside under: this and its owner.
    static constexpr std::string_view kDamaged = ".zubo-damaged-journal-";
    // The names a temporary file of a damaged journal's owner that may hold another program's
    // version of a group card is kept under: this, its owner and a number.
    static constexpr std::string_view kDamagedVersion = ".zubo-damaged-";

    // What a save lists, written in pieces as it is given (it may list every person of an
    // import: it is never held whole).
    class Listing
    {
    public:
        void Person(std::string_view uid, std::string_view temp, std::string_view digest);
        // A group card to change; its members to list follow (Member).
        void Group(std::string_view uid, std::string_view file, bool knownByFile,
                   std::string_view name);
        void Member(std::string_view uid);

    private:
        friend class SaveJournal;
        Listing(SaveJournal& journal) : m_journal(journal) {}
        void Line(std::string_view kind, std::initializer_list<std::string_view> fields);

        SaveJournal& m_journal;
        std::string m_buffer;
        bool m_ok = true;
        std::size_t m_persons = 0, m_groups = 0;
    };

    // The journal of a save into the open folder `dirfd`, under a name of `claim` (nothing: no
    // journal can be written; a journal to be opened with Open needs none).
    SaveJournal(int dirfd, std::shared_ptr<sys::TemporaryClaim> claim = nullptr);
    // Lets go of the journal: the file stays unless Finish removed it.
    ~SaveJournal();
    SaveJournal(const SaveJournal&) = delete;
    SaveJournal& operator=(const SaveJournal&) = delete;

    // Writes the journal with what `list` gives, flushes it and puts it in place, the folder
    // flushed; false, with nothing left and errno telling why, when it cannot be.
    bool Write(const std::function<void(Listing&)>& list);
    // True while the journal is in place and open (written, or opened).
    bool Written() const { return m_fd >= 0; }

    // What opening a journal found.
    enum class Opened {
        Open,       // checked, and open for reading and appending
        Missing,    // no journal of that name
        Damaged,    // not to be trusted: no regular file, or not as a save writes it
        Unreadable, // it could not be read (errno)
    };
    // Opens the journal `name` that a save which did not end left (the caller holds its owner's
    // lock), checks it, and reads what its blocks after the first tell (Layout). A journal with
    // a second name (a hard-link copy of the folder) is first copied to a file of its own, so
    // that what is appended here never shows in the other folder.
    Opened Open(const std::string& name);
    // Checks the journal this object wrote (a save about to settle itself) as Open does.
    Opened Reread();
    const JournalLayout& Layout() const { return m_layout; }
    const std::string& Name() const { return m_name; }
    int Descriptor() const { return m_fd; }
    // The owner whose temporary files the journal may name.
    std::string_view Owner() const;

    // Notes, before the step is taken, that the temporary file `temp` may hold a version of the
    // card `card` that the save did not write, and the digest of the version that goes in place
    // (see GroupCardPut::Noting). True when it is on disk, or no journal is written (nothing of
    // the change sets is in place then); false (errno set) stops the step.
    bool Note(const std::string& temp, const std::string& card,
              const std::optional<sys::Digest>& placing);
    // Notes that the version `digest` of the card `card` of the group `uid` is in place.
    bool Done(std::string_view uid, const std::string& card, const sys::Digest& digest);
    // True once a note could not be written down: the save is to be taken back.
    bool Failed() const { return m_failed; }
    // Writes the direction down, before the first step taken in it. False (errno set) when it
    // cannot be: nothing is to be done then.
    bool Choose(Direction direction);
    // The folder holds the save's end state: once the folder is flushed the journal goes.
    // False (errno set) when it stays.
    bool Finish();

private:
    // Appends the lines `block` and the checksum that ends it, and flushes them.
    bool Append(std::string_view block);
    Opened Check();
    void Close();

    int m_dirfd;
    std::shared_ptr<sys::TemporaryClaim> m_claim;
    std::string m_name; // once written or opened
    int m_fd = -1;      // the journal's own descriptor, while it is in place
    sys::Hasher m_sum;  // of every byte written to it
    JournalLayout m_layout;
    bool m_failed = false;
};

} // namespace ab
