// Settling a save that did not end, from its journal: one routine for a save taking itself back
// and for the recovery of a dead one (see JournalSettle.h).
#include "platform/addressbook/JournalSettle.h"

#include "platform/addressbook/AddressBookInternal.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/JournalLines.h"
#include "platform/addressbook/LineList.h"
#include "platform/addressbook/TestSeams.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ab {

using namespace journal;

namespace {

constexpr int kTries = 8; // a card moved or changed this often in a row ends the try

// A group card of a journal, with the members it is to list.
struct GroupEntry
{
    std::string uid, file; // file: "" when it had none
    bool knownByFile = false;
    std::string name;
    LineList members;
    // The card's name in the folder when the save began.
    std::string Card() const { return file.empty() ? CardFileName(uid) : file; }
};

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

// Whether the group card `text` is one of the group `name` (names compare in their composed
// form).
bool NamedAs(std::string_view text, std::string_view name)
{
    const std::optional<card::GroupCard> group = card::ReadGroup(text);
    return group && text::ToNfc(group->name) == text::ToNfc(name);
}

// Settles one journal; the work of SettleJournal. Each step reads the journal anew, in pieces,
// up to where it holds.
class Settle
{
public:
    Settle(SaveJournal& journal, int dirfd, const GroupCardPut::NewName& names,
           const FindCard& find, const Waiting& waiting, bool& canExchange)
        : m_journal(journal), m_dirfd(dirfd), m_find(find), m_waiting(waiting),
          m_put(dirfd, names, canExchange), m_fd(journal.Descriptor()), m_layout(journal.Layout()),
          m_handled(m_layout.notes.size(), false)
    {
        // Each step of this settling's own puts is written down before it is taken, in the
        // same journal; the versions it puts in place are its own as the save's are.
        m_put.SetNoting([this](const std::string& temp, const std::string& card,
                               const std::optional<sys::Digest>& placing) {
            if (placing)
                m_placed.push_back(*placing);
            return m_journal.Note(temp, card, placing);
        });
    }

    // Chooses the direction of a journal that has none, and writes it down.
    bool Choose(Direction& direction);
    bool Forward();
    bool Back();

    std::string m_why; // what failed
    int m_error = 0;
    std::uint64_t m_removed = 0; // persons' cards taken back

private:
    enum class Where { Here, Gone, Failed };

    bool Fail(std::string why);
    template <typename F> bool EachPerson(F&& f);
    template <typename F> bool EachGroup(F&& f, bool withMembers = true);
    // A digest of a version of a group card that the save (or a settling of it) wrote.
    bool IsOurs(const sys::Digest& digest) const;
    // The save had put the group's card in place (and what it lists since is another program's
    // doing).
    bool PlacedBySave(const GroupEntry& group) const;
    // A version of the group's card that the save (or a settling) noted before putting it in
    // place went in place, whether or not the put was recorded done: its temporary file no longer
    // holds that version (renamed into place, or holding what a swap took out).
    bool PutInPlaceBefore(const GroupEntry& group) const;
    bool Concerns(const JournalNote& note, const GroupEntry& group) const;
    // Whether a version of the group's card that the save (or a settling) put in place may list
    // its members: a put of it was noted, or of a card that is none of the journal's groups' own
    // names (a card found moved), or it is a new group's and no put was noted at all (a journal
    // of an earlier version). The card of any other group never got them.
    bool MayList(const GroupEntry& group);
    // A card of the folder in a version of the group's card that the save put in place (the
    // card renamed by another program since); false when none is.
    bool FindPlacedVersion(const GroupEntry& group, std::string& name, std::string& text);
    // Where the group's card is now (LocateGroupCard); Failed says why.
    Where Locate(const GroupEntry& group, std::string& name, std::string& text);

    // Whether the save is to be taken back rather than finished: a group card it was to list
    // its persons on is gone, or another program's card has the name of a person not yet in
    // place.
    bool GroupsThere(bool& gone);
    bool NamesFree(bool& taken);
    // Whether a person's temporary file `temp` still waits to be put in place; nothing (the
    // settling fails) when that cannot be told.
    std::optional<bool> StillWaits(const std::string& temp);
    bool PlacePersons();
    bool ListMembers(const GroupEntry& group);
    bool AddTo(const GroupEntry& group, const std::vector<std::string_view>& members);
    // The first of the UIDs a save gives a group of the group's name whose card is free, or is
    // that group's card (`text`; empty when there is none yet): `uid`, and its card's `name`.
    bool FreeUid(const GroupEntry& group, std::string& uid, std::string& name, std::string& text);
    // The notes about the group (nothing: those about none of the journal's groups): each
    // version of another program that a temporary file holds goes back in place (with the
    // members `members` for a save finished, without them for one taken back), or is merged
    // into the card another program wrote since.
    bool GiveBackVersions(const GroupEntry* group, const std::vector<std::string_view>& members,
                          bool back);
    bool GiveBack(const JournalNote& note, const GroupEntry* group,
                  const std::vector<std::string_view>& members, bool back);
    bool PutInPlace(const std::string& name, const std::string& read, const std::string& text,
                    const GroupCardPut::Remake& remake, bool& again);
    // The group card `name` of the group `uid` is in place in the version `placed`: written down.
    bool Record(const std::string& uid, const std::string& name, const sys::Digest& placed);
    // Back: the save's members out of the group's card (a card the save made goes when it lists
    // nobody else).
    bool TakeOutOf(const GroupEntry& group, const std::vector<std::string_view>& members);
    bool RemovePersons();

    SaveJournal& m_journal;
    int m_dirfd;
    const FindCard& m_find;
    const Waiting& m_waiting;
    GroupCardPut m_put;
    int m_fd;
    JournalLayout m_layout;
    std::vector<bool> m_handled;       // the notes dealt with
    std::vector<sys::Digest> m_placed; // versions this settling's own puts put in place
    // Persons whose card name another program's card took before they were put in place: they
    // are listed by no group card.
    std::unordered_set<std::string> m_unplaced;
    // The names of the journal's group cards, once MayList needs them.
    std::optional<std::unordered_set<std::string>> m_groupCards;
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

template <typename F> bool Settle::EachGroup(F&& f, bool withMembers)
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
            if (group && withMembers)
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
                       [&](const JournalNote& note) { return note.placing == digest; }) ||
           std::any_of(m_layout.done.begin(), m_layout.done.end(),
                       [&](const JournalDone& done) { return done.digest == digest; }) ||
           std::find(m_placed.begin(), m_placed.end(), digest) != m_placed.end();
}

bool Settle::PlacedBySave(const GroupEntry& group) const
{
    return std::any_of(m_layout.done.begin(), m_layout.done.end(),
                       [&](const JournalDone& done) { return done.group == group.uid; });
}

bool Settle::PutInPlaceBefore(const GroupEntry& group) const
{
    if (PlacedBySave(group))
        return true;
    for (const JournalNote& note : m_layout.notes) {
        if (!note.placing || !Concerns(note, group))
            continue;
        const std::optional<sys::Digest> there = sys::DigestAt(m_dirfd, note.temp);
        if ((!there && errno == ENOENT) || (there && !(*there == *note.placing)))
            return true;
    }
    return false;
}

bool Settle::MayList(const GroupEntry& group)
{
    if (PlacedBySave(group))
        return true;
    // A save of an earlier version put a new group's card in place without a note before.
    if (group.file.empty() &&
        std::none_of(m_layout.notes.begin(), m_layout.notes.end(),
                     [](const JournalNote& note) { return note.placing.has_value(); }))
        return true;
    for (const JournalNote& note : m_layout.notes) {
        if (!note.placing)
            continue;
        if (Concerns(note, group))
            return true;
        if (!m_groupCards) {
            m_groupCards.emplace();
            EachGroup(
                [&](const GroupEntry& each) {
                    m_groupCards->insert(each.Card());
                    m_groupCards->insert(CardFileName(each.uid));
                    return true;
                },
                false);
        }
        if (m_groupCards->count(note.card) == 0)
            return true;
    }
    return false;
}

bool Settle::Concerns(const JournalNote& note, const GroupEntry& group) const
{
    if (note.card == group.Card() || note.card == CardFileName(group.uid))
        return true;
    return std::any_of(m_layout.done.begin(), m_layout.done.end(), [&](const JournalDone& done) {
        return done.group == group.uid && done.card == note.card;
    });
}

bool Settle::FindPlacedVersion(const GroupEntry& group, std::string& name, std::string& text)
{
    std::vector<sys::Digest> placed;
    for (const JournalDone& done : m_layout.done)
        if (done.group == group.uid)
            placed.push_back(done.digest);
    for (const JournalNote& note : m_layout.notes)
        if (note.placing && Concerns(note, group))
            placed.push_back(*note.placing);
    if (placed.empty())
        return false;
    const int fd = ::openat(m_dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view file = entry->d_name;
        if (file.empty() || file.front() == '.' || !file.ends_with(".vcf"))
            continue;
        struct stat info
        {
        };
        if (::fstatat(m_dirfd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) ||
            std::none_of(placed.begin(), placed.end(), [&](const sys::Digest& digest) {
                return digest.size == static_cast<std::uint64_t>(info.st_size);
            }))
            continue;
        const std::string candidate(file);
        const std::optional<sys::Digest> digest = sys::DigestAt(m_dirfd, candidate);
        if (!digest || std::find(placed.begin(), placed.end(), *digest) == placed.end())
            continue;
        if (std::optional<std::string> read = sys::ReadFileAt(m_dirfd, candidate)) {
            name = candidate;
            text = std::move(*read);
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

Settle::Where Settle::Locate(const GroupEntry& group, std::string& name, std::string& text)
{
    CardPlace place =
        LocateGroupCard(m_dirfd, group.uid, group.Card(), group.knownByFile, m_find, m_waiting);
    name = std::move(place.name);
    switch (place.where) {
    case CardPlace::Where::Here:
        text = std::move(place.text);
        return Where::Here;
    case CardPlace::Where::Gone:
        // A card known by its file alone has no UID to be found by when another program renamed
        // it: it is looked for by a version the save put in place.
        if (group.knownByFile && FindPlacedVersion(group, name, text))
            return Where::Here;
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

bool Settle::Choose(Direction& direction)
{
    if (direction == Direction::Undecided) {
        // A group card that was there before, or that the save put in place, and that another
        // program deleted since would list the persons on no card; a person whose name another
        // program's card took cannot be put in place, as the save itself would fail then: the
        // save is taken back whole instead.
        bool gone = false, taken = false;
        if (!GroupsThere(gone) || (!gone && !NamesFree(taken)))
            return false;
        direction = gone || taken ? Direction::Back : Direction::Forward;
    }
    if (!m_journal.Choose(direction))
        return Fail("its direction could not be written down");
    return true;
}

bool Settle::Forward()
{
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
               if (group.members.Empty() || (group.file.empty() && !PutInPlaceBefore(group)))
                   return true;
               std::string name, text;
               switch (Locate(group, name, text)) {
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

std::optional<bool> Settle::StillWaits(const std::string& temp)
{
    if (sys::StampAt(m_dirfd, temp))
        return true;
    if (errno == ENOENT)
        return false;
    Fail("the person card \"" + temp + "\" could not be looked at");
    return std::nullopt;
}

bool Settle::NamesFree(bool& taken)
{
    std::string card;
    return EachPerson(
               [&](const std::string& uid, const std::string& temp, const sys::Digest& digest) {
                   const std::optional<bool> waits = StillWaits(temp);
                   if (!waits || !*waits)
                       return waits.has_value(); // in place already, or not to be told
                   card = CardFileName(uid);
                   if (!sys::StampAt(m_dirfd, card)) {
                       if (errno == ENOENT)
                           return true;
                       return Fail("the person card \"" + card + "\" could not be looked at");
                   }
                   // A second name of its own temporary file (put in place by a link, and the
                   // temporary name not removed yet) is its own.
                   const std::optional<sys::Digest> there = sys::DigestAt(m_dirfd, card);
                   if (there && *there == digest)
                       return true;
                   taken = true;
                   return false;
               }) ||
           taken;
}

bool Settle::PlacePersons()
{
    std::string card;
    return EachPerson(
        [&](const std::string& uid, const std::string& temp, const sys::Digest& digest) {
            const std::optional<bool> waits = StillWaits(temp);
            if (!waits || !*waits)
                return waits.has_value(); // in place already, or not to be told
            card = CardFileName(uid);
            if (sys::RenameAt(m_dirfd, temp, card, true))
                return true;
            if (errno != EEXIST)
                return Fail("the person card \"" + card + "\" could not be put in place");
            // Made meanwhile: its own temporary file under a second name, or another program's
            // card, which stays (and no group lists this person).
            const std::optional<sys::Digest> there = sys::DigestAt(m_dirfd, card);
            if (!there || !(*there == digest))
                m_unplaced.insert(uid);
            sys::RemoveAt(m_dirfd, temp);
            return true;
        });
}

bool Settle::ListMembers(const GroupEntry& group)
{
    // Those whose cards are in place.
    std::vector<std::string_view> members;
    std::string card;
    group.members.ForEach([&](std::string_view uid) {
        card = CardFileName(uid);
        if (sys::StampAt(m_dirfd, card) && m_unplaced.count(std::string(uid)) == 0)
            members.push_back(uid);
    });
    // Put in place by the save: what it lists now is what other programs left.
    const bool placed = PutInPlaceBefore(group);
    if (!GiveBackVersions(&group, members, false))
        return false;
    if (placed || members.empty())
        return true;
    return AddTo(group, members);
}

bool Settle::Record(const std::string& uid, const std::string& name, const sys::Digest& placed)
{
    m_layout.done.push_back(JournalDone{uid, name, placed});
    if (!m_journal.Done(uid, name, placed))
        return Fail("what was done could not be written down");
    return true;
}

bool Settle::FreeUid(const GroupEntry& group, std::string& uid, std::string& name,
                     std::string& text)
{
    for (unsigned k = 0; k < 1000; ++k) {
        uid = GroupUid(group.name, k);
        if (uid == group.uid)
            continue;
        name = CardFileName(uid);
        std::optional<std::string> read = sys::ReadFileAt(m_dirfd, name);
        if (!read) {
            if (errno != ENOENT)
                return Fail("the card \"" + name + "\" could not be read");
            text.clear();
            return true;
        }
        const std::optional<card::GroupCard> there = card::ReadGroup(*read);
        if (there && there->uid == uid && NamedAs(*read, group.name)) {
            text = std::move(*read);
            return true;
        }
    }
    errno = EEXIST;
    return Fail("no UID is free for the group \"" + group.name + "\"");
}

bool Settle::AddTo(const GroupEntry& group, const std::vector<std::string_view>& members)
{
    const GroupCardPut::Remake adding = GroupCardPut::Adding(members);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::string name, text;
        std::optional<sys::Digest> expected;
        switch (Locate(group, name, text)) {
        case Where::Failed:
            return false;
        case Where::Gone:
            if (!group.file.empty())
                return true; // deleted by another program: not brought back
            // Made by the save, which died before it was in place; unless another card has its
            // name (no group card of the save's): that is left as it is.
            name = CardFileName(group.uid);
            if (sys::StampAt(m_dirfd, name) || errno != ENOENT)
                return true;
            text = card::WriteGroupHead(group.uid, group.name);
            text += card::kEndLine;
            break;
        case Where::Here:
            if (group.file.empty() && !NamedAs(text, group.name)) {
                // A card of another name bears the new group's UID (a group made here under this
                // name once, and renamed since): the group's card takes the next free UID, as a
                // save gives it.
                std::string uid;
                if (!FreeUid(group, uid, name, text))
                    return false;
                if (text.empty()) {
                    text = card::WriteGroupHead(uid, group.name);
                    text += card::kEndLine;
                    break;
                }
            }
            expected = sys::DigestOf(text);
            if (IsOurs(*expected))
                return true; // the save's own version: it lists them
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
        switch (m_put.Place(name, *temp, expected, adding, placed)) {
        case GroupCardPut::Outcome::Placed:
            return Record(group.uid, name, placed.digest);
        case GroupCardPut::Outcome::Gone:
            continue; // looked for again
        case GroupCardPut::Outcome::Failed:
            if (m_put.LastFailure().keptWriting)
                errno = EAGAIN;
            return Fail(m_put.LastFailure().keptWriting
                            ? "another program kept writing the group card \"" + name + "\""
                            : "the group card \"" + name + "\" could not be put in place");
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

bool Settle::GiveBack(const JournalNote& note, const GroupEntry* group,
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
        bool here = false;
        if (group) {
            switch (Locate(*group, name, text)) {
            case Where::Failed:
                return false;
            case Where::Gone:
                name = note.card;
                break;
            case Where::Here:
                here = true;
                break;
            }
        } else if (std::optional<std::string> read = sys::ReadFileAt(m_dirfd, name)) {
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
                !PutInPlace(name, text, *next,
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
                !PutInPlace(name, text, merged->text, GroupCardPut::Adding(views), again))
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

bool Settle::PutInPlace(const std::string& name, const std::string& read, const std::string& text,
                        const GroupCardPut::Remake& remake, bool& again)
{
    const std::optional<std::string> temp = m_put.Write(text, ModeOf(m_dirfd, name));
    if (!temp)
        return Fail("the card \"" + name + "\" could not be written");
    GroupCardPut::Placed placed;
    switch (m_put.Place(name, *temp, sys::DigestOf(read), remake, placed)) {
    case GroupCardPut::Outcome::Placed:
        return true;
    case GroupCardPut::Outcome::Gone:
        again = true;
        return true;
    case GroupCardPut::Outcome::Failed:
        break;
    }
    if (m_put.LastFailure().keptWriting) {
        errno = EAGAIN;
        return Fail("another program kept writing the card \"" + name + "\"");
    }
    return Fail("the card \"" + name + "\" could not be put in place");
}

bool Settle::Back()
{
    // The persons of the save, by a hash of their UIDs (eight bytes each), read only when a group
    // card is to lose members: a save of persons in no group is taken back as it is read.
    std::optional<std::vector<std::uint64_t>> ours;
    const auto isOurs = [&](std::string_view uid) {
        return std::binary_search(ours->begin(), ours->end(), sys::DigestOf(uid).low);
    };
    // The group cards first: no card lists a person whose card has gone.
    if (!EachGroup([&](const GroupEntry& group) {
            if (group.members.Empty())
                return GiveBackVersions(&group, {}, true);
            if (!ours) {
                ours.emplace();
                if (!EachPerson(
                        [&](const std::string& uid, const std::string&, const sys::Digest&) {
                            ours->push_back(sys::DigestOf(uid).low);
                            return true;
                        }))
                    return false;
                std::sort(ours->begin(), ours->end());
            }
            std::vector<std::string_view> members;
            group.members.ForEach([&](std::string_view uid) {
                if (isOurs(uid))
                    members.push_back(uid);
            });
            return GiveBackVersions(&group, members, true) &&
                   (!MayList(group) || TakeOutOf(group, members));
        }))
        return false;
    ours.reset();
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
    return EachPerson(
        [&](const std::string& uid, const std::string& temp, const sys::Digest& digest) {
            Pause(PausePoint::SaveTakesBack, temp);
            if (!sys::RemoveAt(m_dirfd, temp) && errno != ENOENT)
                return Fail("the person card \"" + temp + "\" could not be removed");
            card = CardFileName(uid);
            Pause(PausePoint::SaveTakesBack, card);
            // Another program's version stays (under a name of its own when a newer one took
            // its name meanwhile), and so does anything that is no regular file.
            switch (m_put.RemoveIfOurs(card, digest, none, nullptr, false)) {
            case GroupCardPut::Removal::Removed:
                ++m_removed;
                break;
            case GroupCardPut::Removal::Failed:
                return Fail("the person card \"" + card + "\" could not be removed");
            default:
                break;
            }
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
        switch (Locate(group, name, text)) {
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
                switch (m_put.RemoveIfOurs(name, sys::DigestOf(text), members)) {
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
        bool again = false;
        if (!PutInPlace(name, text, *kept, without, again))
            return false;
        if (!again)
            return true;
    }
    errno = EAGAIN;
    return Fail("the group card \"" + group.Card() + "\" kept changing");
}

} // namespace

Settled SettleJournal(SaveJournal& journal, int dirfd, const GroupCardPut::NewName& names,
                      const FindCard& find, const Waiting& waiting, bool& canExchange,
                      Direction direction)
{
    Settled settled;
    Pause(PausePoint::SaveJournal, "settling");
    if (direction == Direction::Undecided)
        direction = journal.Layout().direction;
    Settle settle(journal, dirfd, names, find, waiting, canExchange);
    const bool ok = settle.Choose(direction) &&
                    (direction == Direction::Back ? settle.Back() : settle.Forward());
    settled.removed = settle.m_removed;
    if (!ok) {
        settled.why = settle.m_why.empty() ? "a card could not be put in place" : settle.m_why;
        settled.error = settle.m_error;
        return settled;
    }
    // The folder holds the save's end state: only now does the journal go.
    if (!journal.Finish()) {
        settled.error = errno;
        settled.why = "it could not be removed";
        return settled;
    }
    settled.done = true;
    return settled;
}

Settled SettleDeadJournal(int dirfd, const sys::TemporaryClaim& claim, const std::string& name,
                          const FindCard& find, const Waiting& waiting, bool& canExchange)
{
    Settled settled;
    SaveJournal journal(dirfd);
    switch (journal.Open(name)) {
    case SaveJournal::Opened::Missing:
        settled.done = true;
        return settled;
    case SaveJournal::Opened::Damaged:
        return SetDamagedAside(dirfd, name);
    case SaveJournal::Opened::Unreadable:
        settled.error = errno;
        settled.why = "it could not be read";
        return settled;
    case SaveJournal::Opened::Open:
        break;
    }
    // The settling's own temporary files are the dead owner's (whose lock the caller holds):
    // until the journal that notes them goes, no clean-up takes them for anybody else's.
    const std::string owner(journal.Owner());
    const std::string prefix = ".zubo-";
    const GroupCardPut::NewName names = [&claim, owner, prefix] {
        std::string unique = claim.UniqueName(); // ".zubo-<this owner>-<number>"
        return sys::TemporaryName(owner, "r" + unique.substr(prefix.size()));
    };
    return SettleJournal(journal, dirfd, names, find, waiting, canExchange);
}

} // namespace ab
