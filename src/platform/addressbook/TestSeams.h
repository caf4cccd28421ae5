#pragma once
// Pause points of the address book's concurrent paths, for tests: a test sets a hook that is
// called at each point (on the thread that reaches it), so it can hold that thread there or
// change the folder at that moment, instead of relying on timing.
#include <functional>
#include <string_view>

namespace ab {

enum class PausePoint {
    WriterWrites,      // the card writer is about to write a card (name: its temporary file)
    WriterStops,       // the card writer is asked to stop, before it is waited for
    BeforeGroupRename, // a save is about to check a group card and rename its new version
    GroupCardChecked,  // a save found the group card unchanged and is about to put its own
                       // version in place (by a swap, or a rename where it cannot swap)
    ScanReadsCard,     // a group search is about to read a card (name: its file)
    ScanLists,         // a look at the folder (a group search's, or a save's) is about to list
                       // the folder's entries
    GroupCardReads,    // a save, its take-back, or a group search choosing a new group's UID is
                       // about to read a card whole (name: its file), also again while it is
                       // being written (see ReadWhileWritten)
    ScanLooksAgain,    // a group search found the folder's first listing short and is about to
                       // list it a second time
    ScanTakesOver,     // a group search has read the folder and is about to take over what it
                       // found
    SearchChoosesUid,  // a group search found no group of the name and is about to choose the
                       // new group's UID
    TakeBackRemoves,   // a change set's Discard is about to remove a person's temporary file
                       // (name: the file), without the book's lock
    SaveTakesBack,     // a save taking itself back is about to remove a person's card or
                       // temporary file (name: the file)
    SaveJournal,       // a save's journal has reached a step (name: "written" in its temporary
                       // file, "placed" under its name, "settling" about to be settled, "back" or
                       // "forward" its direction written, "ending" about to be removed)
};
using PauseHook = std::function<void(PausePoint point, std::string_view name)>;

// Tests only: set while nothing of the book runs; an empty function removes it.
void SetPauseHookForTesting(PauseHook hook);
// Calls the hook, when there is one.
void Pause(PausePoint point, std::string_view name = {});

} // namespace ab
