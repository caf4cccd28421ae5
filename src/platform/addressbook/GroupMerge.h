#pragma once
// The group-card merge and the reading of a card's head, as functions of text alone.
#include <cstddef>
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

// Reads a card piece by piece, keeping only what tells whether it is one group card and, if so,
// its UID and name: the memory it takes does not depend on the card's size.
class GroupHeadReader
{
public:
    // Feeds the next bytes of the card.
    void Feed(std::string_view bytes);
    // After the last bytes: the group's head, or nothing when the text is not one group card.
    std::optional<GroupHead> Finish();
    // After Finish: true when the text held whole cards (each with its END line), so that a
    // text that is no group card is not one merely because it was cut short.
    bool Complete() const { return m_cards >= 1 && m_ended; }

private:
    void EndLine();

    std::string m_line;        // the logical line being read, while it may matter
    bool m_lineKept = true;    // false once the line is known not to matter
    bool m_nameSeen = false;   // the kept line's property name is read
    bool m_atLineStart = true; // the next byte starts a physical line
    bool m_sawCr = false;
    int m_cards = 0;
    bool m_ended = false; // an END:VCARD line was read
    bool m_group = false;
    bool m_haveFn = false;
    GroupHead m_head;
    std::string m_nName;
};

} // namespace ab
