#pragma once
// Reading and finding a group card while other programs (sync tools, a second Zubo, khard) may
// rename it, rewrite it in place, or empty it and write it again at any moment: one wait for a
// card being written, shared by the group search (FolderScan) and everything that reads a
// group card to change it; and one routine that finds a group card where it is now, shared by
// the save, its take-back and the journal's recovery.
//
// A card being written: many programs empty a card and write it again in place, so a card found
// empty or cut short before its END line may be in the middle of such a write. It is read
// again, after a short wait each time (see SetScanRereadWaitForTesting), until it is whole, or
// until it has been still for the settle time (two seconds, see SetCardSettleTimeForTesting:
// its change time is that old, or this program saw the same version of it that long); then it is
// taken as it is, a file left empty or cut short by a writer that stopped, which may stay so for
// ever. A card that still changes after kCardWriteLimit settle times is being written all the
// while: the caller gives up and says so. The caller's `waiting` is called before each wait; when
// it returns true (the user cancelled) the wait ends at once.
#include "platform/system/FolderFiles.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ab {

// Called before each short wait for another program; true gives the wait up (a cancel).
using Waiting = std::function<bool()>;

// ---- a card being written ----

// What one read of a card gave.
struct CardReading
{
    enum class Got {
        Whole,  // whole cards, each with its END line (what they are is the reader's business)
        Short,  // empty, or cut short before an END line
        Failed, // not read: `error` tells why (ENOENT: no such card; EINVAL: no regular file)
    };
    Got got = Got::Failed;
    int error = 0;
    sys::FileStamp stamp; // of the version read; its change time tells when it was written
};

enum class CardWait {
    Read,      // the last reading is whole, failed, or empty or cut short and still: as it is
    Writing,   // empty or cut short, and still changing when the wait's limit came
    Cancelled, // `waiting` gave the wait up
};

// How many settle times a card that keeps being written is waited for.
inline constexpr int kCardWriteLimit = 5;

// Reads a card with `read` (which reads it once, whole) until the last reading is whole or
// failed, or is empty or cut short and has been still for the settle time; see above. `last`
// is the last reading. No lock of the book is to be held: it may wait for seconds.
CardWait ReadWhileWritten(const std::function<CardReading()>& read, const Waiting& waiting,
                          CardReading& last);

// The clock the waits for a card being written are timed by (CLOCK_MONOTONIC), in nanoseconds.
std::int64_t CardClockNow();
// Tests only: the clock of CardClockNow (a card's change time is still compared with the
// system's time); an empty function gives the system's back. Set while nothing of the book
// runs.
void SetCardClockForTesting(std::function<std::int64_t()> now);

// Tests only: how long a card found empty or cut short must have been still to be taken as it
// is (by default two seconds, as long as the scan's settle time). Returns the time it replaces.
std::chrono::nanoseconds SetCardSettleTimeForTesting(std::chrono::nanoseconds settle);
// Tests only: the wait before each new read of a card being written (by default 10 ms).
// Returns the wait it replaces.
std::chrono::nanoseconds SetScanRereadWaitForTesting(std::chrono::nanoseconds wait);

// ---- where a group card is ----

// What a look for a group card by its UID among the folder's cards found.
struct CardSearch
{
    std::optional<std::string> file; // the card's file; nothing: none has the UID
    // Not 0: the look could not tell (a card it could not read may be the one looked for, or a
    // card kept being written): the system's error (EBUSY for a card being written all the
    // while, ECANCELED for a cancelled wait).
    int error = 0;
    std::string unreadable; // with `error`: the card that could not be read, when one was not
};
// Looks for the group card with the UID `uid` among the folder's cards other than the file
// `notHere`. A listing is no snapshot while another program renames: a card is taken for absent
// only when a second look agrees (AddressBook::SearchMovedGroupCard is one).
using FindCard = std::function<CardSearch(const std::string& uid, const std::string& notHere)>;

// Where a group card is now.
struct CardPlace
{
    enum class Where {
        Here,   // `name` holds it: `text` as read, `stamp` the version read
        Gone,   // no card has its UID (a second look agrees): deleted, or never made
        Failed, // it cannot be told, or cannot be read: `why`
    };
    enum class Why {
        None,
        Unreadable, // a card that may be it cannot be read: `error`
        LeftBroken, // the card under its name is empty or cut short, and still (a writer stopped)
        Writing,    // a card that may be it kept being written (see ReadWhileWritten)
        Cancelled,  // `waiting` gave a wait up
        Moving,     // it was found moved again and again
    };
    Where where = Where::Failed;
    Why why = Why::None;
    int error = 0;
    // Here: the card's file. Gone or Failed: the file looked at last (under which the card was
    // known or found); `nameTaken`: another whole card (no group card, or another group's) is
    // there under that name.
    std::string name;
    bool nameTaken = false;
    std::string text;
    sys::FileStamp stamp;
};

// Finds the group card with the UID `uid` in the open folder `dirfd`: under `name` when it is
// there (read as the card being written above), else looked for by its UID with `find` (a card
// renamed by a sync tool), again under each name found, a few rounds at most. A group card
// without a UID (`knownByFile`, its UID then the file's stem) is known by its file alone: it
// is never looked for elsewhere. A card that cannot be read is never taken for gone.
CardPlace LocateGroupCard(int dirfd, const std::string& uid, const std::string& name,
                          bool knownByFile, const FindCard& find, const Waiting& waiting = {});

// Reads the card `name` of the open folder whole, as the card being written above; `text` is
// what was read (nothing when it failed: `last.error` tells why).
CardWait ReadCardAt(int dirfd, const std::string& name, const Waiting& waiting,
                    std::optional<std::string>& text, CardReading& last);

} // namespace ab
