#pragma once
// A save's journal: what the save puts in place for the persons of its change sets, written
// before the first of them is renamed into place, so that a process killed in the middle of a
// save, or of taking one back, never leaves part of an import behind. The next save (or group
// search) in the folder finishes or undoes the save of an owner that died.
//
// The journal is a temporary file of the save's owner (".zubo-<owner>-journal", see
// sys::TemporaryClaim), so whether its save is still running is told by its owner's lock, as
// for any temporary file. It lists each person (its UID and its temporary file; its card is
// "<UID>.vcf") and each group card the save changes for them (its UID, its file when it had
// one, its name, and the members it is to list). It is put in place whole (written to another
// temporary file, flushed, renamed, and the folder flushed), so one that is there is complete.
// A save that takes itself back marks it so first ("back", flushed), and a save removes it once
// it has ended and the folder is flushed.
//
// A dead owner's journal is rolled forward unless it is marked back: each person's temporary
// file still there is renamed into place (never over a card made meanwhile), and each group
// card gets the member lines of those whose cards are in place, merged as a save merges (a
// group card found by its UID when it moved, made when the save made it and it is not there
// yet; one another program deleted is not brought back). Marked back, it is rolled back: the
// member lines of its persons go from the group cards (a card the save made goes when it lists
// nobody else and nobody changed it since), then their temporary files and their cards (a card
// changed since by another program stays: a rename keeps a file's modification time, so a
// card not newer than the journal is still the version the save put there).
//
// The journal's own writes, flushes and renames go around the file seams of FolderFiles (the
// cards' faults and the order of the cards' operations that tests look at are the cards'
// alone); the pause point SaveJournal marks its steps.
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

    // What a save lists, written in pieces as it is given (it may list every person of an
    // import: it is never held whole).
    class Listing
    {
    public:
        void Person(std::string_view uid, std::string_view temp);
        // A group card to change; its members to list follow (Member).
        void Group(std::string_view uid, std::string_view file, bool knownByFile,
                   std::string_view name);
        void Member(std::string_view uid);

    private:
        friend class SaveJournal;
        explicit Listing(int fd) : m_fd(fd) {}
        void Line(char kind, std::initializer_list<std::string_view> fields);
        bool Flush();

        int m_fd;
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
    // flushed; false, with nothing left, when it cannot be.
    bool Write(const std::function<void(Listing&)>& list);
    // Marks the journal written for a save that is about to take itself back. Where the mark
    // cannot be written, the journal goes (a crash during the take-back then leaves what it
    // leaves, as without a journal).
    void TurnBack();
    // The save has ended: once the folder is flushed the journal goes. Where the folder cannot
    // be flushed it stays, and is acted on when its owner has died.
    void End();

private:
    int m_dirfd;
    std::shared_ptr<sys::TemporaryClaim> m_claim;
    std::string m_name; // once written
    bool m_back = false;
};

// Finds a group card by its UID when it is not the file `notHere`: its file, or nothing when
// a listing of the folder shows none.
using FindGroupCard =
    std::function<std::optional<std::string>(const std::string& uid, const std::string& notHere)>;

// Rolls the dead owner's journal `journal` of the open folder forward or back, and removes it;
// true also when there is none. False, with the journal left for a later try, when it cannot
// be finished (a file that cannot be renamed, read or written, a folder that cannot be
// flushed, a journal that cannot be read). The caller holds the folder's save turn and the
// owner's lock. Temporary files are made with `claim`; `canExchange` as for GroupCardPut.
bool SettleJournal(int dirfd, const sys::TemporaryClaim& claim, const std::string& journal,
                   const FindGroupCard& find, bool& canExchange);

} // namespace ab
