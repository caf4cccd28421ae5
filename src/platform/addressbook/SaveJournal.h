#pragma once
// A save's journal: what the save puts in place for the persons of its change sets, written
// before the first of them is renamed into place, so that a process killed in the middle of a
// save, or of taking one back, never leaves part of an import behind. The next save (or group
// search) in the folder finishes or undoes the save of an owner that died.
//
// The journal is a temporary file of the save's owner (".zubo-<owner>-journal", see
// sys::TemporaryClaim), so whether its save is still running is told by its owner's lock, as
// for any temporary file. It is made whole under another temporary name (flushed, renamed, the
// folder flushed), and from then on written only through the descriptor that made it, never
// opened again by name. It is a text of lines in blocks; each block ends with a line
// "SUM <digest>" of every byte before that line, so a journal cut short, with lines dropped or
// bytes changed, is told from one a save wrote:
//
//   ZUBO SAVE JOURNAL 2
//   P <uid> <temporary file> <digest>      each person: "<uid>.vcf", and its bytes
//   G <uid> <file or -> <f|u> <name>        each group card to change (f: known by its file)
//   M <uid>                                 a member it is to list
//   END <persons> <groups>
//   SUM <digest>
// and then, each appended as a block of its own and flushed before the step it tells of:
//   N <temporary file> <card> <digest or -> the temporary file may hold a version of the card
//                                           that the save did not write (a swap, a kept
//                                           version, a card moved aside); the digest of the
//                                           version that goes in place
//   D <group uid> <card> <digest>           the save put that version of the group's card in
//                                           place (written once it is)
//   BACK                                    the save takes itself back
// (fields: '%', space and line ends as "%XX"; a digest as sys::Digest::Text). A block cut
// short at the end is one a kill interrupted before its step was taken: it is not read.
//
// A dead owner's journal is rolled forward unless it is marked back: each person's temporary
// file still there is renamed into place (never over a card made meanwhile), a version of
// another program that a temporary file holds is merged back into its card, and each group
// card the save had not put in place yet gets the member lines of those whose cards are in
// place (a card the save put in place and another program deleted or changed since stays as
// that program left it). Marked back, it is rolled back: versions of other programs go back in
// place, the member lines of its persons go from the group cards, and then the persons' cards;
// a card is removed only when its bytes are those the save wrote (a card the save made goes
// when it lists nobody else). A journal that cannot be trusted (no regular file, or damaged) is
// not acted on: it is set aside under ".zubo-damaged-journal-<owner>", which no clean-up
// removes, and the book tells the user once; each of its owner's temporary files that may hold
// a version of a group card (one a swap took out of place) is kept aside with it, under
// ".zubo-damaged-<owner>-<n>", and the rest go. The recovery writes a journal of its own (no
// persons, no group cards: only its notes), so that a recovery killed in turn loses no version
// of another program either; a recovery that cannot finish leaves the journal for a later try.
//
// The journal's writes and flushes go through sys::WriteAll and sys::SyncDescriptor; the pause
// point SaveJournal marks its steps.
#include "platform/addressbook/CardLocate.h"
#include "platform/system/Digest.h"
#include "platform/system/FolderFiles.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ab {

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
    // journal can be written).
    SaveJournal(int dirfd, std::shared_ptr<sys::TemporaryClaim> claim);
    // Ends it (see End).
    ~SaveJournal();
    SaveJournal(const SaveJournal&) = delete;
    SaveJournal& operator=(const SaveJournal&) = delete;

    // Writes the journal with what `list` gives, flushes it and puts it in place, the folder
    // flushed; false, with nothing left and errno telling why, when it cannot be.
    bool Write(const std::function<void(Listing&)>& list);
    // True once Write put it in place, until End.
    bool Written() const { return m_fd >= 0; }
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
    // Marks the journal written for a save that is about to take itself back. Where the mark
    // cannot be written, the journal goes (a crash during the take-back then leaves what it
    // leaves, as without a journal).
    void TurnBack();
    // The save has ended: once the folder is flushed the journal goes. Where the folder cannot
    // be flushed it stays, and is acted on when its owner has died.
    void End();

private:
    // Appends the lines `block` and the checksum that ends it, and flushes them.
    bool Append(std::string_view block);

    int m_dirfd;
    std::shared_ptr<sys::TemporaryClaim> m_claim;
    std::string m_name; // once written
    int m_fd = -1;      // the journal's own descriptor, while it is in place
    sys::Hasher m_sum;  // of every byte written to it
    bool m_back = false;
    bool m_failed = false;
};

// How a dead owner's journal was dealt with.
struct Settled
{
    bool done = false; // finished or undone and removed, or set aside, or there was none
    // Set aside as not to be trusted: the name it has now ("" when it was not).
    std::string damaged;
    // When not done: what failed, in words, and the system's error (0 when none).
    std::string why;
    int error = 0;
};

// Rolls the dead owner's journal `journal` of the open folder forward or back, and removes it.
// Not done, with the journal left for a later try, when it cannot be finished (a file that
// cannot be renamed, read or written, a folder that cannot be flushed). The caller holds the
// folder's save turn and the owner's lock. A group card is found where it is now as the save
// finds it (LocateGroupCard, with `find` and `waiting`); one that cannot be told or read is
// never taken for gone: the recovery stops. Temporary files are made with `claim`;
// `canExchange` as for GroupCardPut; each step of the recovery's own group-card puts is told to
// `noting` (the recovery's own journal, so that a recovery killed in turn loses no version of
// another program either).
Settled SettleJournal(int dirfd, const sys::TemporaryClaim& claim, const std::string& journal,
                      const FindCard& find, const Waiting& waiting, bool& canExchange,
                      const std::function<bool(const std::string& temp, const std::string& card,
                                               const std::optional<sys::Digest>& placing)>& noting);

} // namespace ab
