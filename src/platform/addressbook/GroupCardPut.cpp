#include "platform/addressbook/GroupCardPut.h"

#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/TestSeams.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace ab {

namespace {

// Another program that wrote the card this often in a row, each time between the read and the
// put, fails the put.
constexpr int kRounds = 8;

} // namespace

// The state of one Place: the files it has made, and what they hold. What is still named here
// when it ends goes: a file that holds a version this put wrote is removed, any other is given
// back its place (see PutBack); versions whose lines the card in place holds, or that their own
// program replaced by a newer one, are removed.
struct GroupCardPut::Round
{
    Round(GroupCardPut& owner, const std::string& card) : put(owner), name(card) {}
    ~Round()
    {
        for (std::string* file : {&temp, &theirs})
            if (!file->empty())
                leftovers.push_back(std::move(*file));
        for (const std::string& file : leftovers)
            put.RemoveOrPutBack(name, file, given);
        for (const std::string& file : merged)
            sys::RemoveAt(put.m_dirfd, file);
    }
    Round(const Round&) = delete;
    Round& operator=(const Round&) = delete;

    // The digest of the version in the temporary file `file` of this round.
    std::optional<sys::Digest> DigestOfFile(const std::string& file) const
    {
        if (std::optional<sys::Digest> written = put.Written(file))
            return written;
        return given;
    }
    bool Wrote(const sys::Digest& digest) const
    {
        return put.Wrote(digest) || (given && digest == *given);
    }

    GroupCardPut& put;
    const std::string& name;
    unsigned mode = 0600;
    std::string temp;                    // the version to put in place next
    std::optional<sys::Digest> expected; // the version of the card it was made from
    // The newest version of another program that this put took out of place, and the digest of
    // this put's version that took its place.
    std::string theirs;
    sys::Digest oursDigest;
    // The bytes of the file the caller gave to put in place, when this put did not write it (a
    // version kept from before a save): used up either way, as one of the put's own.
    std::optional<sys::Digest> given;
    std::vector<std::string> carried;   // members of other programs' versions taken out of place
    std::vector<std::string> leftovers; // files this put wrote (removed once their bytes say so)
    // Versions of the card whose lines the version in place holds (the one it was made from, a
    // second name of the card), or that their program replaced by a newer one in place.
    std::vector<std::string> merged;
};

// A file a put leaves, named `file`: removed when it holds a version this put wrote; any other
// version of the card `name` goes back (PutBack).
void GroupCardPut::RemoveOrPutBack(const std::string& name, const std::string& file,
                                   const std::optional<sys::Digest>& given)
{
    const std::optional<sys::Digest> digest = sys::DigestAt(m_dirfd, file);
    if (!digest)
        return; // gone, or unreadable: not to be taken for any version (the journal tells)
    if (Wrote(*digest) || (given && *digest == *given)) {
        sys::RemoveAt(m_dirfd, file);
        return;
    }
    const std::vector<std::string_view> none;
    PutBack(file, name, none);
}

GroupCardPut::Remake GroupCardPut::Adding(const std::vector<std::string_view>& members)
{
    return [&members](std::string_view theirs,
                      const std::vector<std::string>& carried) -> std::optional<std::string> {
        std::vector<std::string_view> all(members.begin(), members.end());
        all.insert(all.end(), carried.begin(), carried.end());
        std::optional<MergedGroupCard> merged = MergeGroupCard(theirs, all);
        if (!merged)
            return std::nullopt;
        return std::move(merged->text);
    };
}

GroupCardPut::Remake GroupCardPut::Without(const std::vector<std::string_view>& members)
{
    return [&members](std::string_view theirs,
                      const std::vector<std::string>& carried) -> std::optional<std::string> {
        std::vector<std::string_view> kept;
        for (const std::string& uid : carried)
            if (std::find(members.begin(), members.end(), uid) == members.end())
                kept.push_back(uid);
        if (kept.empty())
            return GroupCardWithout(theirs, members);
        const std::optional<MergedGroupCard> merged = MergeGroupCard(theirs, kept);
        if (!merged)
            return std::nullopt;
        return GroupCardWithout(merged->text, members);
    };
}

GroupCardPut::GroupCardPut(int dirfd, NewName newName, bool& canExchange)
    : m_dirfd(dirfd), m_newName(std::move(newName)), m_canExchange(canExchange)
{
}

GroupCardPut::GroupCardPut(int dirfd, const sys::TemporaryClaim& claim, bool& canExchange)
    : GroupCardPut(
          dirfd, [&claim] { return claim.UniqueName(); }, canExchange)
{
}

GroupCardPut::Outcome GroupCardPut::Fail(bool keptWriting)
{
    m_failure = Failure{keptWriting, keptWriting ? 0 : errno};
    return Outcome::Failed;
}

bool GroupCardPut::Note(const std::string& temp, const std::string& card,
                        const std::optional<sys::Digest>& placing) const
{
    return !m_noting || m_noting(temp, card, placing);
}

std::optional<sys::Digest> GroupCardPut::Written(const std::string& temp) const
{
    for (const auto& [name, digest] : m_written)
        if (name == temp)
            return digest;
    return std::nullopt;
}

std::optional<std::string> GroupCardPut::Write(const sys::Pieces& pieces, unsigned mode)
{
    std::string temp = m_newName();
    sys::Hasher hasher;
    const sys::Pieces hashed = [&](const std::function<bool(std::string_view)>& put) {
        return pieces([&](std::string_view piece) {
            hasher.Add(piece);
            return put(piece);
        });
    };
    if (!sys::WriteNewFileInPieces(m_dirfd, temp, hashed, mode))
        return std::nullopt;
    if (!sys::SyncFileAt(m_dirfd, temp)) {
        const int error = errno;
        sys::RemoveAt(m_dirfd, temp);
        errno = error;
        return std::nullopt;
    }
    m_written.emplace_back(temp, hasher.Done());
    return temp;
}

std::optional<std::string> GroupCardPut::Write(std::string_view text, unsigned mode)
{
    return Write([&](const std::function<bool(std::string_view)>& put) { return put(text); }, mode);
}

GroupCardPut::Outcome GroupCardPut::Place(const std::string& name, std::string temp,
                                          std::optional<sys::Digest> expected, const Remake& remake,
                                          Placed& placed)
{
    m_failure = Failure{};
    Round round(*this, name);
    round.temp = std::move(temp);
    round.expected = expected;
    round.mode = ModeOf(m_dirfd, round.temp);
    if (!Written(round.temp))
        round.given = sys::DigestAt(m_dirfd, round.temp);
    Pause(PausePoint::GroupCardChecked, name);
    bool swapped = false; // a swap succeeded in this put: the file system can swap
    for (int n = 0; n < kRounds; ++n) {
        const std::optional<sys::Digest> putting = round.DigestOfFile(round.temp);
        if (!putting || !sys::StampAt(m_dirfd, round.temp))
            return Fail();
        if (!round.expected) {
            // No card there: none may be replaced. One made meanwhile is read and made anew.
            if (!Note(round.temp, name, putting))
                return Fail();
            if (sys::RenameAt(m_dirfd, round.temp, name, true)) {
                round.temp.clear();
                placed = Placed{*putting, true};
                return Outcome::Placed;
            }
            if (errno != EEXIST)
                return Fail();
            const std::optional<std::string> text = sys::ReadFileAt(m_dirfd, name);
            if (!text) {
                if (errno == ENOENT)
                    continue; // gone again
                return Fail();
            }
            if (!NextVersion(round, *text, false, remake))
                return Fail();
            round.expected = sys::DigestOf(*text);
            continue;
        }
        if (!m_canExchange) {
            if (const std::optional<Outcome> outcome = PutByRename(name, round, remake, placed))
                return *outcome;
            continue; // changed since it was read: made anew, and checked again
        }
        if (!Note(round.temp, name, putting))
            break;
        if (!sys::ExchangeAt(m_dirfd, round.temp, name)) {
            const int error = errno;
            // Refused before any swap of this put went through (its first round, or one after
            // a card made meanwhile was found where none was): the file system cannot swap.
            if (!swapped && sys::ExchangeUnsupported(error)) {
                m_canExchange = false;
                --n;
                continue;
            }
            if (error == ENOENT && !sys::StampAt(m_dirfd, name)) {
                GiveBack(name, round);
                return Outcome::Gone;
            }
            errno = error;
            break;
        }
        swapped = true;
        // The new version is in place; `round.temp` names what it displaced.
        std::string displaced = std::exchange(round.temp, std::string());
        if (IsExpected(round, displaced)) {
            // The version it was made from: the card that was read, or this put's own last one.
            // It goes only once what stands under the card's name is the version this put wrote
            // (another program may have swapped something else in for its temporary file); else
            // it is given back its place, or kept, and the put fails.
            const std::optional<sys::Digest> standing = sys::DigestAt(m_dirfd, name);
            if (!standing || !(*standing == *putting)) {
                round.leftovers.push_back(std::move(displaced));
                return Fail();
            }
            if (!round.theirs.empty()) {
                round.leftovers.push_back(std::move(displaced));
                displaced = std::exchange(round.theirs, std::string());
            }
            round.merged.push_back(std::move(displaced));
            placed = Placed{*putting, false};
            return Outcome::Placed;
        }
        // Another program's version, newer than the one whose lines are in place: made anew.
        if (!round.theirs.empty())
            round.merged.push_back(std::move(round.theirs)); // its members are carried
        round.theirs = std::move(displaced);
        round.oursDigest = *putting;
        const std::optional<std::string> text = sys::ReadFileAt(m_dirfd, round.theirs);
        if (!text)
            break;
        if (n + 1 >= kRounds) {
            GiveBack(name, round);
            return Fail(true);
        }
        if (!NextVersion(round, *text, true, remake))
            break;
        round.expected = round.oursDigest;
    }
    const int error = errno;
    GiveBack(name, round);
    errno = error;
    return Fail();
}

bool GroupCardPut::Wrote(const sys::Digest& digest) const
{
    return std::any_of(m_written.begin(), m_written.end(),
                       [&](const auto& written) { return written.second == digest; });
}

GroupCardPut::Removal GroupCardPut::RemoveIfOurs(const std::string& name, const sys::Digest& ours,
                                                 const std::vector<std::string_view>& notCarried,
                                                 std::string* where, bool noteAside)
{
    if (where)
        where->clear();
    const std::optional<sys::Digest> now = sys::DigestAt(m_dirfd, name);
    if (!now && errno != ELOOP && errno != EINVAL)
        return errno == ENOENT ? Removal::Gone : Removal::Failed;
    if (!now || !(*now == ours)) {
        // Another version, or no regular file at all (a link, a pipe, a folder): not ours to
        // remove.
        if (where)
            *where = name;
        return Removal::Theirs;
    }
    const std::string away = m_newName();
    if (noteAside && !Note(away, name, std::nullopt))
        return Removal::Failed;
    if (!sys::RenameAt(m_dirfd, name, away))
        return errno == ENOENT ? Removal::Gone : Removal::Failed;
    // Looked at again where it is now: another program may have written the card between the
    // look in place and the move.
    const std::optional<sys::Digest> moved = sys::DigestAt(m_dirfd, away);
    if (moved && *moved == ours) {
        sys::RemoveAt(m_dirfd, away);
        return Removal::Removed;
    }
    return PutBack(away, name, notCarried, where);
}

GroupCardPut::Removal GroupCardPut::PutBack(const std::string& temp, const std::string& name,
                                            const std::vector<std::string_view>& notCarried,
                                            std::string* where)
{
    const auto at = [where](const std::string& file, Removal removal) {
        if (where)
            *where = file;
        return removal;
    };
    for (int n = 0; n < kRounds; ++n) {
        if (sys::RenameAt(m_dirfd, temp, name, true))
            return at(name, Removal::Theirs);
        if (errno != EEXIST)
            break;
        // A newer version took the name meanwhile: it stays, and gets the members of this one.
        if (Carry(temp, name, notCarried)) {
            sys::RemoveAt(m_dirfd, temp);
            return at(name, Removal::Carried);
        }
        if (sys::StampAt(m_dirfd, name) || errno != ENOENT)
            break; // not to be merged into
        // Gone again: the name is free once more.
    }
    if (const std::optional<std::string> kept = KeepAsCard(temp, name))
        return at(*kept, Removal::Kept);
    return at(temp, Removal::Failed);
}

// The members that the version in `from` lists, but for `notCarried`, added to the card `name`:
// false when they cannot be, when the card is not there, or is no version of the same group.
bool GroupCardPut::Carry(const std::string& from, const std::string& name,
                         const std::vector<std::string_view>& notCarried)
{
    std::optional<card::GroupCard> group;
    if (const std::optional<std::string> moved = sys::ReadFileAt(m_dirfd, from))
        group = card::ReadGroup(*moved);
    if (!group)
        return false;
    std::vector<std::string_view> members;
    for (const std::string& uid : group->members)
        if (std::find(notCarried.begin(), notCarried.end(), uid) == notCarried.end())
            members.push_back(uid);
    const std::optional<std::string> newer = sys::ReadFileAt(m_dirfd, name);
    if (!newer)
        return false;
    const std::optional<card::GroupCard> head = card::ReadGroup(*newer);
    if (!head || head->uid != group->uid)
        return false; // another card than a version of the same group
    const std::optional<MergedGroupCard> merged = MergeGroupCard(*newer, members);
    if (!merged)
        return false;
    if (merged->added == 0)
        return true; // it lists them all
    const std::optional<std::string> temp = Write(merged->text, ModeOf(m_dirfd, name));
    Placed placed;
    // Called while a put ends: why that put failed is not this one's to say.
    const Failure failure = m_failure;
    const bool carried = temp && Place(name, *temp, sys::DigestOf(*newer), Adding(members),
                                       placed) == Outcome::Placed;
    m_failure = failure;
    return carried;
}

// Another program's version, in the temporary file `temp`, kept as a card of its own next to
// the card `name` (a rename that replaces nothing); its new name, or nothing.
std::optional<std::string> GroupCardPut::KeepAsCard(const std::string& temp,
                                                    const std::string& name)
{
    constexpr int kNames = 100;
    const std::string_view suffix = ".vcf";
    std::string_view stem = name;
    if (stem.size() > suffix.size() && stem.substr(stem.size() - suffix.size()) == suffix)
        stem.remove_suffix(suffix.size());
    for (int n = 1; n <= kNames; ++n) {
        std::string kept(stem);
        kept += '-';
        kept += std::to_string(n);
        kept += suffix;
        if (sys::RenameAt(m_dirfd, temp, kept, true))
            return kept;
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// Whether the version a swap took out of place, `displaced`, is the one the version put in was
// made from: told by its bytes (a write in place may keep the size and set the time back).
bool GroupCardPut::IsExpected(const Round& round, const std::string& displaced) const
{
    const std::optional<sys::Digest> digest = sys::DigestAt(m_dirfd, displaced);
    return digest && round.expected && *digest == *round.expected;
}

// Where the file system cannot swap: the card is checked by its bytes, and the new version
// renamed over it. Nothing when the card changed since it was read: the next version is made
// anew then.
std::optional<GroupCardPut::Outcome> GroupCardPut::PutByRename(const std::string& name,
                                                               Round& round, const Remake& remake,
                                                               Placed& placed)
{
    const std::optional<sys::Digest> now = sys::DigestAt(m_dirfd, name);
    if (!now)
        return errno == ENOENT ? Outcome::Gone : Fail();
    if (!(*now == *round.expected))
        return Changed(name, round, remake);
    const std::optional<sys::Digest> putting = round.DigestOfFile(round.temp);
    if (!putting || !Note(round.temp, name, putting))
        return Fail();
    if (!sys::RenameAt(m_dirfd, round.temp, name))
        return Fail();
    round.temp.clear();
    placed = Placed{*putting, false};
    return Outcome::Placed;
}

// The card changed since it was read (where the file system cannot swap): the next version is
// made from what it holds now; nothing then, else what ends the put.
std::optional<GroupCardPut::Outcome> GroupCardPut::Changed(const std::string& name, Round& round,
                                                           const Remake& remake)
{
    const std::optional<std::string> text = sys::ReadFileAt(m_dirfd, name);
    if (!text)
        return errno == ENOENT ? Outcome::Gone : Fail();
    if (!NextVersion(round, *text, false, remake))
        return Fail();
    round.expected = sys::DigestOf(*text);
    return std::nullopt;
}

// Makes the next version to put from another program's version `theirs`; with `carry`, that
// version is out of place, and its members are carried into the versions made after it.
bool GroupCardPut::NextVersion(Round& round, std::string_view theirs, bool carry,
                               const Remake& remake)
{
    std::optional<std::string> again = remake(theirs, round.carried);
    if (carry)
        if (std::optional<card::GroupCard> read = card::ReadGroup(theirs))
            for (std::string& member : read->members)
                round.carried.push_back(std::move(member));
    if (!again)
        return false;
    std::optional<std::string> temp = Write(*again, round.mode);
    again.reset();
    if (!temp)
        return false;
    if (!round.temp.empty())
        round.leftovers.push_back(std::move(round.temp));
    round.temp = std::move(*temp);
    return true;
}

// A put given up while this put's version is in place of another program's: that version goes
// back. When a newer one still took this put's place meanwhile, that one goes back in its turn,
// so that the newest version that program wrote stays, never an older one; and each version that
// goes back gets the members of every version of theirs taken out of place before (a version
// made from the card as it stood may lack what an earlier one added). What comes out of place is
// told by its bytes: this put's own version (or one it made to give back) ends it.
void GroupCardPut::GiveBack(const std::string& name, Round& round)
{
    for (int n = 0; n < kRounds && !round.theirs.empty(); ++n) {
        if (!round.carried.empty())
            if (const std::optional<std::string> text = sys::ReadFileAt(m_dirfd, round.theirs)) {
                const std::vector<std::string_view> carried(round.carried.begin(),
                                                            round.carried.end());
                const std::optional<MergedGroupCard> merged = MergeGroupCard(*text, carried);
                if (merged && merged->added > 0)
                    if (std::optional<std::string> temp = Write(merged->text, round.mode)) {
                        // Its lines are all in the one made from it.
                        round.merged.push_back(std::exchange(round.theirs, std::move(*temp)));
                    }
            }
        if (!sys::ExchangeAt(m_dirfd, round.theirs, name)) {
            if (n == 0)
                PutInsteadOfOurs(name, round);
            break;
        }
        const std::optional<sys::Digest> out = sys::DigestAt(m_dirfd, round.theirs);
        if (!out)
            break; // unreadable: given back with the round
        if (*out == round.oursDigest || round.Wrote(*out))
            break; // this put's version is out: removed with the round
        // A newer version of theirs took this put's place meanwhile: it goes back in its turn,
        // with what the one just put back holds.
        if (const std::optional<std::string> text = sys::ReadFileAt(m_dirfd, round.theirs))
            if (std::optional<card::GroupCard> read = card::ReadGroup(*text))
                for (std::string& member : read->members)
                    round.carried.push_back(std::move(member));
        if (const std::optional<std::string> text = sys::ReadFileAt(m_dirfd, name))
            if (std::optional<card::GroupCard> read = card::ReadGroup(*text))
                for (std::string& member : read->members)
                    round.carried.push_back(std::move(member));
    }
}

// Their version goes back where a swap cannot put it: this put's version is taken out of place
// when it is still there, and theirs put back without replacing one that came since (whose
// members it gets then).
void GroupCardPut::PutInsteadOfOurs(const std::string& name, Round& round)
{
    const std::vector<std::string_view> none;
    switch (RemoveIfOurs(name, round.oursDigest, none)) {
    case Removal::Removed:
        if (PutBack(round.theirs, name, none) != Removal::Failed)
            round.theirs.clear();
        break;
    case Removal::Gone: // deleted since by another program: not brought back
    case Removal::Theirs:
    case Removal::Carried:
    case Removal::Kept:
        // A newer version of theirs took this put's place meanwhile (or none did).
        round.merged.push_back(std::exchange(round.theirs, std::string()));
        break;
    case Removal::Failed:
        break; // kept with the round (PutBack)
    }
}

} // namespace ab
