/*
 * Recognises whether a text is one single vCard group card and, from that, builds versions of it
 * with members added or removed. GroupCardRecogniser is fed logical lines in order and keeps the
 * state between them: cards seen, whether it is inside the first card, whether END was seen, the
 * group flag, and the UID and name. GroupCardMerge::Of runs it over the whole text, marks which
 * given members still need a line, and records where the END line starts. Write then emits the
 * text before END, the new member lines in pieces, and the rest unchanged. MergeGroupCard gathers
 * those pieces into one string, GroupCardWithout drops matching member lines, and GroupHeadReader
 * streams bytes into the recogniser.
 */
#include "platform/addressbook/GroupMerge.h"

#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/VCard.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace ab {

namespace {

bool HasPrefixIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           text::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

} // namespace

// ---- the recogniser ----

GroupCardRecogniser::Line GroupCardRecogniser::Take(std::string_view logical,
                                                    std::string_view* member)
{
    // A line that does not split into name and value is Other and changes no state.
    const std::optional<vcard::LineParts> line = vcard::SplitContentLine(logical);
    if (!line)
        return Line::Other;
    const auto is = [&](std::string_view name) { return text::EqualsIgnoreCase(line->name, name); };
    if (is("BEGIN")) {
        if (text::EqualsIgnoreCase(line->value, "VCARD")) {
            // Only the first card is "inside": a second BEGIN:VCARD makes m_cards 2, which turns
            // m_inside off and makes Head return nothing.
            ++m_cards;
            m_inside = m_cards == 1;
        }
        return Line::Other;
    }
    if (is("END")) {
        if (!text::EqualsIgnoreCase(line->value, "VCARD"))
            return Line::Other;
        // Only the first END:VCARD returns End, so Of's insertion point is the first card's END;
        // later ones are Other.
        m_inside = false;
        if (m_ended)
            return Line::Other;
        m_ended = true;
        return Line::End;
    }
    if (!m_inside)
        return Line::Other;
    if (is("X-ADDRESSBOOKSERVER-MEMBER") || is("MEMBER")) {
        if (member) {
            std::string_view value = line->value;
            // The case-insensitive check keeps "URN:UUID:abc" and "urn:uuid:abc" alike, giving
            // "abc".
            if (HasPrefixIgnoringCase(value, "urn:uuid:"))
                value.remove_prefix(9);
            *member = value;
        }
        return Line::Member;
    }
    if (is("X-ADDRESSBOOKSERVER-KIND") || is("KIND")) {
        // The KIND value is unescaped before comparing, and the last group KIND line decides which
        // member property is used.
        if (text::EqualsIgnoreCase(vcard::UnescapeText(line->value), "group")) {
            m_group = true;
            m_vcard4Kind = is("KIND");
        }
    } else if (is("UID")) {
        m_head.uid = vcard::UnescapeText(line->value);
    } else if (is("FN")) {
        // The first FN wins; N is kept only as the fallback that Head uses when no FN was seen.
        if (!m_haveFn) {
            m_head.name = vcard::UnescapeText(line->value);
            m_haveFn = true;
        }
    } else if (is("N")) {
        if (m_nName.empty()) {
            const auto parts = vcard::SplitEscaped(line->value, ';');
            if (!parts.empty())
                m_nName = parts[0];
        }
    }
    return Line::Other;
}

std::optional<GroupHead> GroupCardRecogniser::Head() const
{
    // Exactly one card, its END seen, and a group kind; anything else, including text cut before
    // END, gives nothing.
    if (m_cards != 1 || !m_ended || !m_group)
        return std::nullopt;
    GroupHead head = m_head;
    if (!m_haveFn)
        head.name = m_nName;
    return head;
}

// ---- the merge ----

std::optional<GroupCardMerge> GroupCardMerge::Of(std::string_view text,
                                                 const std::vector<std::string_view>& members)
{
    // The members given, sorted by a hash of each: a member line of the card is looked for
    // among them (they are few next to the lines of a big group). Hashes sort quicker than the
    // UIDs would; members whose hashes are equal are told apart by their UIDs.
    const auto hashOf = [](std::string_view uid) { return std::hash<std::string_view>{}(uid); };
    std::vector<std::pair<std::size_t, std::size_t>> order; // hash, place in `members`
    order.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        order.emplace_back(hashOf(members[i]), i);
    std::sort(order.begin(), order.end());
    std::vector<bool> listed(order.size(), false); // by place in `order`

    GroupCardRecogniser recogniser;
    std::size_t endLine = std::string_view::npos;
    vcard::ForEachLine(text, [&](const vcard::LogicalLine& line) {
        std::string_view value;
        switch (recogniser.Take(line.text, &value)) {
        case GroupCardRecogniser::Line::Member: {
            const std::size_t hash = hashOf(value);
            // lower_bound finds the first entry with this hash; every entry of that hash is
            // compared by UID, so duplicated members are all marked listed.
            auto at = std::lower_bound(
                order.begin(), order.end(), hash,
                [](const auto& member, std::size_t h) { return member.first < h; });
            for (; at != order.end() && at->first == hash; ++at)
                if (members[at->second] == value)
                    listed[static_cast<std::size_t>(at - order.begin())] = true;
            break;
        }
        case GroupCardRecogniser::Line::End:
            // The END line's start offset is where Write inserts the new member lines.
            endLine = static_cast<std::size_t>(line.begin);
            break;
        case GroupCardRecogniser::Line::Other:
            break;
        }
    });
    std::optional<GroupHead> head = recogniser.Head();
    if (!head || endLine == std::string_view::npos)
        return std::nullopt;

    // The members not listed yet, each once, in the order given.
    GroupCardMerge merge(text, members);
    merge.m_take.assign(members.size(), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        // Given before (in the order given, among those of the same hash).
        bool repeated = false;
        // Pairs sort by hash, then by place in `members`, so an earlier duplicate sits just
        // before. For members {a, b, a}, the second "a" finds the first and is not taken again.
        for (std::size_t j = k; !repeated && j > 0 && order[j - 1].first == order[k].first; --j)
            repeated = members[order[j - 1].second] == members[order[k].second];
        const bool take = !repeated && !listed[k];
        merge.m_take[order[k].second] = take;
        merge.m_added += take ? 1 : 0;
    }
    merge.m_endLine = endLine;
    merge.m_property = recogniser.UsesMember() ? std::string_view("MEMBER")
                                               : std::string_view("X-ADDRESSBOOKSERVER-MEMBER");
    merge.m_head = std::move(*head);
    return merge;
}

bool GroupCardMerge::Write(const std::function<bool(std::string_view)>& put) const
{
    const std::string_view before = m_text.substr(0, m_endLine);
    if (!put(before))
        return false;
    // The member lines in pieces of about this size.
    constexpr std::size_t kPiece = 64 * 1024;
    std::string lines;
    lines.reserve(kPiece + 256);
    // When the text before END lacks a final line end, CRLF is added so the first member line
    // starts its own line.
    if (!before.empty() && !vcard::EndsWithLineEnd(before))
        lines += "\r\n";
    const std::vector<std::string_view>& members = *m_members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!m_take[i])
            continue;
        card::AppendMember(lines, m_property, members[i]);
        // Pieces are flushed at 64 KiB; the 256 bytes of extra capacity leave room for the line
        // that crosses the limit.
        if (lines.size() >= kPiece) {
            if (!put(lines))
                return false;
            lines.clear();
        }
    }
    if (!lines.empty() && !put(lines))
        return false;
    // The END line and everything after it are passed on byte for byte.
    return put(m_text.substr(m_endLine));
}

std::optional<MergedGroupCard> MergeGroupCard(std::string_view text,
                                              const std::vector<std::string_view>& members)
{
    std::optional<GroupCardMerge> merge = GroupCardMerge::Of(text, members);
    if (!merge)
        return std::nullopt;
    MergedGroupCard merged;
    // The reservation is only an estimate. The callback always returns true, so Write's result
    // needs no check.
    merged.text.reserve(text.size() + 2 + merge->Added() * (26 + 12 + 40));
    merge->Write([&](std::string_view piece) {
        merged.text += piece;
        return true;
    });
    merged.head = merge->Head();
    merged.added = merge->Added();
    return merged;
}

std::optional<std::string> GroupCardWithout(std::string_view text,
                                            const std::vector<std::string_view>& members)
{
    // A sorted copy allows binary_search per member line; duplicates in `members` do no harm.
    std::vector<std::string_view> sorted(members);
    std::sort(sorted.begin(), sorted.end());
    GroupCardRecogniser recogniser;
    std::string out;
    out.reserve(text.size());
    vcard::ForEachLine(text, [&](const vcard::LogicalLine& line) {
        std::string_view value;
        // Only member lines inside the first card whose UID matches are dropped; every other line
        // is copied from its original byte range.
        if (recogniser.Take(line.text, &value) == GroupCardRecogniser::Line::Member &&
            std::binary_search(sorted.begin(), sorted.end(), value))
            return;
        out.append(text.substr(line.begin, line.end - line.begin));
    });
    // The rebuilt text is discarded unless the input was one group card.
    if (!recogniser.Head())
        return std::nullopt;
    return out;
}

// ---- the head reader ----

void GroupHeadReader::Feed(std::string_view bytes)
{
    m_lines.Feed(bytes);
    // Lines completed by these bytes are consumed now, so only an unfinished line stays buffered.
    TakeLines();
}

void GroupHeadReader::TakeLines()
{
    vcard::LogicalLine line;
    while (m_lines.Next(line))
        if (!line.cut)
            m_recogniser.Take(line.text);
}

std::optional<GroupHead> GroupHeadReader::Finish()
{
    // Finish releases a last line that had no line end before the head is read.
    m_lines.Finish();
    TakeLines();
    return m_recogniser.Head();
}

} // namespace ab
