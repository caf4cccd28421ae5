#pragma once
// The group-card merge, the recogniser of group cards and the reading of a card's head, as
// functions of text alone.
#include "platform/addressbook/VCard.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ab {

// What a save or a search needs of a group card.
struct GroupHead
{
    std::string uid;
    std::string name;
};

// The group card `text` with one member line for each of `members` that it does not list yet
// (nor lists twice), placed before its END line; every line it had stays byte for byte, its
// name and other properties included. The members are given as their UIDs; the lines use the
// member property the card uses already. Nothing when `text` is not one single group card.
struct MergedGroupCard
{
    std::string text;
    GroupHead head;
    std::size_t added = 0; // member lines added
};
std::optional<MergedGroupCard> MergeGroupCard(std::string_view text,
                                              const std::vector<std::string_view>& members);

// The same merge, given piece by piece instead of as one text, so that a big group's card is
// written without a second copy of it in memory. It refers to `text` and `members`, which
// must outlive it.
class GroupCardMerge
{
public:
    // Nothing when `text` is not one single group card.
    static std::optional<GroupCardMerge> Of(std::string_view text,
                                            const std::vector<std::string_view>& members);
    const GroupHead& Head() const { return m_head; }
    std::size_t Added() const { return m_added; } // member lines added
    // Calls `put` with the merged card's pieces in order, until it returns false; false then.
    bool Write(const std::function<bool(std::string_view)>& put) const;

private:
    GroupCardMerge(std::string_view text, const std::vector<std::string_view>& members)
        : m_text(text), m_members(&members)
    {
    }
    std::string_view m_text;
    const std::vector<std::string_view>* m_members;
    std::vector<bool> m_take; // by place in the members: a line is added for it
    std::size_t m_endLine = 0;
    std::string_view m_property;
    GroupHead m_head;
    std::size_t m_added = 0;
};

// The group card `text` without the member lines that list any of `members` (UIDs); every
// other line stays byte for byte. Nothing when `text` is not one single group card.
std::optional<std::string> GroupCardWithout(std::string_view text,
                                            const std::vector<std::string_view>& members);

// The version of the card reader and the group recogniser: what a scan kept of the cards it
// read is used only by the same version.
inline constexpr std::uint64_t kGroupReaderVersion = 3;

// The one recogniser of group cards: takes the logical lines of a text in order (as
// vcard::LineReader gives them) and tells whether the text is one single group card (one card,
// ended by its END line, with X-ADDRESSBOOKSERVER-KIND or KIND "group"), and its UID, name
// (FN, else the first part of N) and members. Property names and the values compared are
// taken without regard to case; only the lines between BEGIN and END count.
class GroupCardRecogniser
{
public:
    enum class Line { Other, Member, End };
    // Takes the next logical line. A member line (X-ADDRESSBOOKSERVER-MEMBER or MEMBER) inside
    // the card gives its UID, "urn:uuid:" removed, in `member` (a view of `logical`); the first
    // END:VCARD line gives End.
    Line Take(std::string_view logical, std::string_view* member = nullptr);
    // The group's head, or nothing when the lines taken are not one group card.
    std::optional<GroupHead> Head() const;
    // True when the lines taken held whole cards (each with its END line), so that a text that
    // is no group card is not one merely because it was cut short.
    bool Complete() const { return m_cards >= 1 && m_ended; }
    // True when the card lists its members as MEMBER (vCard 4).
    bool UsesMember() const { return m_vcard4Kind; }

private:
    int m_cards = 0;
    bool m_inside = false;
    bool m_ended = false;
    bool m_group = false;
    bool m_vcard4Kind = false;
    bool m_haveFn = false;
    GroupHead m_head;
    std::string m_nName;
};

// Reads a card piece by piece, keeping only what tells whether it is one group card and, if so,
// its UID and name: the memory it takes does not depend on the card's size.
class GroupHeadReader
{
public:
    // Feeds the next bytes of the card.
    void Feed(std::string_view bytes);
    // After the last bytes: the group's head, or nothing when the text is not one group card.
    std::optional<GroupHead> Finish();
    // After Finish: see GroupCardRecogniser::Complete.
    bool Complete() const { return m_recogniser.Complete(); }

private:
    void TakeLines();

    // No UID or name that matters is longer: a longer line is left out.
    static constexpr std::size_t kLongestKept = 64 * 1024;
    vcard::LineReader m_lines{kLongestKept};
    GroupCardRecogniser m_recogniser;
};

} // namespace ab
