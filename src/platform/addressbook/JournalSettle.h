#pragma once
// Settling a save that did not end, from its journal (see SaveJournal.h): one routine for a save
// whose own process failed and takes it back, and for the recovery of a save whose process died.
//
// A journal without a direction is given one first, written down before any step: back when a
// group card that was there before, or that the save put in place, is gone (its persons would be
// listed on no card) or another program's card took the name of a person not yet in place (as
// the save itself fails then), else forward. Every later settling keeps it.
//
// Forward: each person's temporary file still there is renamed into place (never over a card
// made meanwhile), a version of another program that a temporary file holds is merged back into
// its card, and each group card the save had not put in place yet gets the member lines of those
// whose cards are in place (a card the save put in place and another program deleted or changed
// since stays as that program left it).
//
// Back: versions of other programs go back in place, the member lines of its persons go from the
// group cards (out of whatever version stands, never an older version put over a newer one), and
// then the persons' cards; a card is removed only when its bytes are those the save wrote (a card
// the save made goes when it lists nobody else), and anything else under a card's name (another
// version, a link, a pipe) stays.
//
// Each step of the settling's own group-card puts is written to the same journal before it is
// taken, and each group card it puts in place is recorded as done, so that a settling killed in
// turn is carried on by the next one without undoing what other programs did meanwhile. The
// journal goes only once the folder holds the save's end state; a settling that cannot finish
// leaves it for a later try and says why.
#include "platform/addressbook/CardLocate.h"
#include "platform/addressbook/GroupCardPut.h"
#include "platform/addressbook/SaveJournal.h"

#include <cstdint>
#include <string>

namespace ab {

// How a save that did not end was settled.
struct Settled
{
    bool done = false; // finished or undone and its journal removed, or set aside, or none
    // Set aside as not to be trusted: the name it has now ("" when it was not).
    std::string damaged;
    // When not done: what failed, in words, and the system's error (0 when none).
    std::string why;
    int error = 0;
    // Taken back: the persons whose cards it removed.
    std::uint64_t removed = 0;
};

// Settles the save whose journal `journal` is open (SaveJournal::Open or Reread), in the open
// folder `dirfd`, and removes the journal once done. `direction`: the direction the caller
// chose (a save taking itself back), else the journal's, else one chosen here. The caller holds
// the folder's save turn and the journal's owner. A group card is found where it is now as the
// save finds it (LocateGroupCard, with `find` and `waiting`); one that cannot be found or read is
// never taken for gone: the settling stops. Temporary files are named by `names`; `canExchange`
// as for GroupCardPut.
Settled SettleJournal(SaveJournal& journal, int dirfd, const GroupCardPut::NewName& names,
                      const FindCard& find, const Waiting& waiting, bool& canExchange,
                      Direction direction = Direction::Undecided);

// A dead owner's journal `name`: opened and settled (its settling's temporary files named as
// the dead owner's, with names of `claim` after it, so that they are that owner's until the
// journal goes), or set aside when it cannot be trusted (SetDamagedAside).
Settled SettleDeadJournal(int dirfd, const sys::TemporaryClaim& claim, const std::string& name,
                          const FindCard& find, const Waiting& waiting, bool& canExchange);

// A journal that cannot be trusted is not acted on: each of its owner's temporary files that
// may hold another program's version of a group card is kept aside (what the owner's files hold
// cannot be known from its journal), and the journal is renamed to a name no clean-up removes.
// Not done, with the journal left for a later try, when that cannot be.
Settled SetDamagedAside(int dirfd, const std::string& journal);

} // namespace ab
