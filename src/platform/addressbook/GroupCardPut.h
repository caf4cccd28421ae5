#pragma once
// Putting a new version of a group card in place while other programs (sync tools, a second
// Zubo, khard) may write the same card at any moment: for a save, and for taking a save back
// alike.
//
// Where the file system can swap two files in one step, the new version is swapped with the
// card, and what the swap displaced is looked at: the version the new one was made from means
// done; another program's version is merged again into the version that goes in place, and
// swapped once more, a few rounds at most; when it cannot be, the newest version that other
// program wrote is given back its place. Where the file system cannot swap, the card is
// checked (by its bytes) just before a plain rename (a write between the two is the limit of a
// rename). The file system counts as one that cannot swap as long as no swap of the put has
// succeeded.
#include "platform/system/Digest.h"
#include "platform/system/FolderFiles.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ab {

class GroupCardPut
{
public:
    // Makes the version to put in place of another program's version `other`, found where the
    // card that was read should have been, given the members of the other programs' versions
    // taken out of place before (`kept`), which that program may not have seen. Nothing
    // when it cannot be made.
    using Remake = std::function<std::optional<std::string>(std::string_view other,
                                                            const std::vector<std::string>& kept)>;
    // The other version with `members` added (a save's own), and the members kept. `members`
    // must outlive the remake.
    static Remake Adding(const std::vector<std::string_view>& members);
    // The other version without `members` (a save's own, taken back), with the other members
    // kept. `members` must outlive the remake.
    static Remake Without(const std::vector<std::string_view>& members);

    // Gives the name of a new temporary file each time it is called (see sys::TemporaryClaim).
    using NewName = std::function<std::string()>;
    // On the open folder `dirfd`, with temporary files named by `newName` (or of `claim`).
    // `canExchange` is shared by the puts of one save: once the file system refused a swap, it
    // is not asked again.
    GroupCardPut(int dirfd, NewName newName, bool& canExchange);
    GroupCardPut(int dirfd, const sys::TemporaryClaim& claim, bool& canExchange);

    // Told before each step after which the temporary file `temp` may hold a version of the
    // card `card` that this put did not write (a swap that puts a new version in place and
    // takes the card's version out under `temp`, a card moved aside to `temp`), and before each
    // rename that puts a version of its own in place, so that whoever finds `temp` after a
    // crash can tell it apart from the put's own files and give it back its place, and knows the
    // version in place for its own. `placing` is the digest of the version about to go in place
    // as `card` in that step (nothing when none does). False stops the step, and the put fails.
    using Noting = std::function<bool(const std::string& temp, const std::string& card,
                                      const std::optional<sys::Digest>& placing)>;
    void SetNoting(Noting noting) { m_noting = std::move(noting); }
    // Calls the noting, when set; true when there is none.
    bool Note(const std::string& temp, const std::string& card,
              const std::optional<sys::Digest>& placing) const;
    // The digest of what Write wrote to the temporary file `temp` of this put (nothing for a
    // name it did not write).
    std::optional<sys::Digest> Written(const std::string& temp) const;

    // Writes a version of a card to a new temporary file and puts its data on disk; its name,
    // or nothing (no file left, errno set).
    std::optional<std::string> Write(const sys::Pieces& pieces, unsigned mode);
    std::optional<std::string> Write(std::string_view text, unsigned mode);

    enum class Outcome {
        Placed, // the new version (or one merged again from another program's) is in place
        Gone,   // the card is not there any more: deleted (or moved) by another program
        Failed  // nothing of the new version is in place (see LastFailure)
    };
    struct Placed
    {
        sys::Digest digest; // of the version put in place
        bool made = false;  // no card had the name before
    };
    // Why the last Place failed.
    struct Failure
    {
        // Another program wrote the card again at every round of the put, each time between
        // its read and its swap: not an error of the system.
        bool keptWriting = false;
        int error = 0; // else the system's error of the step that failed (0: none known)
    };
    Failure LastFailure() const { return m_failure; }
    // Puts the version in the temporary file `temp` (see Write; it is used up either way) in
    // place as the card `name`; a `temp` that this put did not write counts as its own in the
    // bytes it has when the put begins. What the put leaves is removed only when its bytes are
    // a version the put wrote (or that one); any other version of the card goes back (see
    // PutBack). `expected` is the version (its bytes' digest) of the card that `temp` was made
    // from: a version of the card is known by its bytes alone (a write in place may keep the size
    // and set the time back; a touch or a copy moved in changes nothing). Nothing when there
    // was no card, and then no card of that name is replaced (one made meanwhile is read and
    // merged again).
    Outcome Place(const std::string& name, std::string temp, std::optional<sys::Digest> expected,
                  const Remake& remake, Placed& placed);

    // Taking a card out of place only when it is the very version this program wrote: one
    // routine for a take-back of a card a save made and for the journal's recovery alike. The
    // card `name` is looked at in place (another version there is another program's, and stays);
    // then noted (see Noting: nothing goes in place), moved aside to a temporary name and looked at
    // again there, since another program may have written it in between: only a version whose
    // bytes have the digest `ours` is removed. Any other version goes back (see PutBack).
    // `ours` is the digest recorded when the card was written (Placed::digest, or a journal's
    // record of it): neither its stamp nor its inode number tells (each name of a linked file
    // has an inode number of its own on sshfs). For a card that is no group card nothing is
    // carried (`notCarried` may be empty): a version that cannot go back under its name is kept
    // under a name of its own. `where`, when given: where another program's version is now.
    // `noteAside` false: the move aside is not noted, for a caller whose journal does not know
    // `ours` (the recovery of a dead save), whose own temporary files a crash leaves to the
    // clean-up (a note would have a later recovery put the dead save's version back); what
    // PutBack puts in place is noted all the same.
    enum class Removal {
        Removed, // the card was ours, and is gone
        Theirs,  // another program's version is in place as `name` (left there, or put back)
        Carried, // another program's version was moved aside, and a newer one took the name
                 // meanwhile: the members the moved one lists (but for `notCarried`) were
                 // added to the newer one, and the moved one is gone
        Kept,    // another program's version could neither go back nor be carried: it is kept
                 // under a card name of its own, "<name without .vcf>-<n>.vcf" (`where`)
        Gone,    // no card of that name
        Failed   // nothing removed; a version moved aside stays under its temporary name,
                 // noted (`where`)
    };
    Removal RemoveIfOurs(const std::string& name, const sys::Digest& ours,
                         const std::vector<std::string_view>& notCarried,
                         std::string* where = nullptr, bool noteAside = true);
    // Gives another program's version, held in the temporary file `temp`, back its place as the
    // card `name`, replacing nothing. When a newer version took the name meanwhile, the members
    // the one in `temp` lists (but for `notCarried`) are added to that newer version (of the
    // same group only: a card of another UID, or a card that is no group card, is not merged
    // into); when neither can be, it is kept under a card name of its own. Theirs, Carried,
    // Kept or Failed (it stays under `temp`), as for RemoveIfOurs; `where` as there.
    Removal PutBack(const std::string& temp, const std::string& name,
                    const std::vector<std::string_view>& notCarried, std::string* where = nullptr);

private:
    struct Round;
    bool Wrote(const sys::Digest& digest) const;
    bool IsExpected(const Round& round, const std::string& displaced) const;
    bool Carry(const std::string& from, const std::string& name,
               const std::vector<std::string_view>& notCarried);
    std::optional<std::string> KeepAsCard(const std::string& temp, const std::string& name);
    std::optional<Outcome> PutByRename(const std::string& name, Round& round, const Remake& remake,
                                       Placed& placed);
    std::optional<Outcome> Changed(const std::string& name, Round& round, const Remake& remake);
    bool NextVersion(Round& round, std::string_view theirs, bool carry, const Remake& remake);
    void GiveBack(const std::string& name, Round& round);
    void PutInsteadOfOurs(const std::string& name, Round& round);
    void RemoveOrPutBack(const std::string& name, const std::string& file,
                         const std::optional<sys::Digest>& given);
    Outcome Fail(bool keptWriting = false);

    int m_dirfd;
    NewName m_newName;
    bool& m_canExchange;
    Noting m_noting;
    Failure m_failure;
    std::vector<std::pair<std::string, sys::Digest>> m_written; // Write's files and their bytes
};

} // namespace ab
