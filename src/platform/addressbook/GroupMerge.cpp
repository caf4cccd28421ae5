#include "platform/addressbook/GroupMerge.h"

#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/VCard.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

namespace ab {

namespace {

// Property names and the values compared here are ASCII: case is folded as in the C locale.
char Upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

// Where the first ':' or ';' of `text` is, or npos.
std::size_t NameEnd(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == ':' || text[i] == ';')
            return i;
    return std::string_view::npos;
}

// The property name of a logical line (without its group prefix), or "" when it has none.
std::string_view PropertyName(std::string_view line)
{
    const std::size_t end = NameEnd(line);
    if (end == std::string_view::npos)
        return {};
    std::string_view name = line.substr(0, end);
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos)
        name.remove_prefix(dot + 1);
    return name;
}

bool Matters(std::string_view name)
{
    for (const std::string_view wanted :
         {"BEGIN", "END", "UID", "FN", "N", "KIND", "X-ADDRESSBOOKSERVER-KIND"})
        if (EqualNoCase(name, wanted))
            return true;
    return false;
}

// What the lines that matter tell of a card; shared by the merge and the head reader.
struct CardFacts
{
    int cards = 0;
    bool ended = false;
    bool group = false;
    bool vcard4Kind = false;
    bool haveFn = false;
    GroupHead head;
    std::string nName;

    void Take(std::string_view logical)
    {
        const std::optional<vcard::ContentLine> line = vcard::ParseContentLine(logical);
        if (!line)
            return;
        if (line->name == "BEGIN" && EqualNoCase(line->value, "VCARD")) {
            ++cards;
        } else if (line->name == "END" && EqualNoCase(line->value, "VCARD")) {
            ended = true;
        } else if ((line->name == "X-ADDRESSBOOKSERVER-KIND" || line->name == "KIND") &&
                   EqualNoCase(vcard::UnescapeText(line->value), "GROUP")) {
            group = true;
            vcard4Kind = line->name == "KIND";
        } else if (line->name == "UID") {
            head.uid = vcard::UnescapeText(line->value);
        } else if (line->name == "FN" && !haveFn) {
            head.name = vcard::UnescapeText(line->value);
            haveFn = true;
        } else if (line->name == "N" && nName.empty()) {
            const auto parts = vcard::SplitEscaped(line->value, ';');
            if (!parts.empty())
                nName = parts[0];
        }
    }
    std::optional<GroupHead> Head() const
    {
        if (cards != 1 || !ended || !group)
            return std::nullopt;
        GroupHead out = head;
        if (!haveFn)
            out.name = nName;
        return out;
    }
};

} // namespace

std::optional<MergedGroupCard> MergeGroupCard(std::string_view text,
                                              const std::vector<std::string_view>& members)
{
    // The members given, each once, sorted: a member line of the card is looked for among
    // them (they are few next to the lines of a big group).
    std::vector<std::pair<std::string_view, std::size_t>> order;
    order.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        order.emplace_back(members[i], i);
    std::sort(order.begin(), order.end());
    std::vector<bool> listed(order.size(), false); // by place in `order`

    CardFacts facts;
    std::deque<std::string> unfolded; // the folded lines, which cannot be viewed in `text`
    std::size_t endLine = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // One logical line: a physical line and the ones after it that start with a blank.
        const std::size_t start = pos;
        std::string_view logical;
        std::string joined;
        bool folded = false;
        for (;;) {
            std::size_t eol = text.find('\n', pos);
            const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
            if (eol == std::string_view::npos)
                eol = text.size();
            std::size_t contentEnd = eol;
            if (contentEnd > pos && text[contentEnd - 1] == '\r')
                --contentEnd;
            const std::size_t from = pos == start ? pos : pos + 1; // a blank starts a fold
            const std::string_view piece = text.substr(from, contentEnd - from);
            if (pos == start) {
                logical = piece;
            } else {
                if (!folded)
                    joined.assign(logical);
                folded = true;
                joined += piece;
            }
            pos = next;
            if (pos >= text.size() || (text[pos] != ' ' && text[pos] != '\t'))
                break;
        }
        if (folded) {
            unfolded.push_back(std::move(joined));
            logical = unfolded.back();
        }
        const std::string_view name = PropertyName(logical);
        if (EqualNoCase(name, "X-ADDRESSBOOKSERVER-MEMBER") || EqualNoCase(name, "MEMBER")) {
            std::string_view value = logical.substr(logical.find(':') + 1);
            if (value.size() >= 9 && EqualNoCase(value.substr(0, 9), "URN:UUID:"))
                value.remove_prefix(9);
            auto at = std::lower_bound(
                order.begin(), order.end(), value,
                [](const auto& member, std::string_view v) { return member.first < v; });
            for (; at != order.end() && at->first == value; ++at)
                listed[static_cast<std::size_t>(at - order.begin())] = true;
        } else if (Matters(name)) {
            facts.Take(logical);
            if (EqualNoCase(name, "END") && endLine == std::string_view::npos)
                endLine = start;
        }
    }
    std::optional<GroupHead> head = facts.Head();
    if (!head || endLine == std::string_view::npos)
        return std::nullopt;

    // The members not listed yet, each once, in the order given.
    std::vector<bool> take(members.size(), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const bool repeated = k > 0 && order[k - 1].first == order[k].first;
        take[order[k].second] = !repeated && !listed[k];
    }
    order.clear();
    order.shrink_to_fit();

    const std::string_view property = facts.vcard4Kind
                                          ? std::string_view("MEMBER")
                                          : std::string_view("X-ADDRESSBOOKSERVER-MEMBER");
    MergedGroupCard merged;
    merged.head = std::move(*head);
    std::size_t count = 0;
    for (std::size_t i = 0; i < members.size(); ++i)
        count += take[i] ? 1 : 0;
    merged.text.reserve(text.size() + 2 + count * (property.size() + 12 + 40));
    merged.text.append(text.substr(0, endLine));
    if (!merged.text.empty() && merged.text.back() != '\n')
        merged.text += "\r\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (take[i]) {
            card::AppendMember(merged.text, property, members[i]);
            ++merged.added;
        }
    }
    merged.text.append(text.substr(endLine));
    return merged;
}

// ---- the head reader ----

void GroupHeadReader::Feed(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const char c = bytes[i];
        if (m_atLineStart) {
            m_atLineStart = false;
            if (c == ' ' || c == '\t') {
                ++i; // a folded line goes on
                continue;
            }
            EndLine();
        }
        if (!m_lineKept) {
            // Skip to the end of the physical line.
            const void* nl = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
            if (!nl) {
                i = bytes.size();
                break;
            }
            i = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) + 1;
            m_atLineStart = true;
            continue;
        }
        if (m_nameSeen && c != '\n') {
            // A line that matters, past its name: the rest of the physical line at once,
            // without its carriage returns.
            const void* nl = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
            const std::size_t stop =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data())
                   : bytes.size();
            while (i < stop) {
                const void* cr = std::memchr(bytes.data() + i, '\r', stop - i);
                const std::size_t run =
                    cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data())
                       : stop;
                m_line.append(bytes.data() + i, run - i);
                i = cr ? run + 1 : run;
            }
            if (m_line.size() > 64 * 1024) {
                m_lineKept = false; // no UID or name that matters is that long
                m_line.clear();
            }
            continue;
        }
        if (c == '\n') {
            m_atLineStart = true;
        } else if (c != '\r') {
            m_line += c;
            if (c == ':' || c == ';') {
                if (NameEnd(m_line) == m_line.size() - 1) {
                    if (Matters(PropertyName(m_line))) {
                        m_nameSeen = true;
                    } else {
                        m_lineKept = false;
                        m_line.clear();
                    }
                }
            } else if (m_line.size() > 1024 && NameEnd(m_line) == std::string::npos) {
                m_lineKept = false; // no property name is that long
                m_line.clear();
            } else if (m_line.size() > 64 * 1024) {
                m_lineKept = false; // no UID or name that matters is that long
                m_line.clear();
            }
        }
        ++i;
    }
}

void GroupHeadReader::EndLine()
{
    if (m_lineKept && !m_line.empty()) {
        CardFacts facts;
        facts.cards = m_cards;
        facts.ended = m_ended;
        facts.group = m_group;
        facts.haveFn = m_haveFn;
        facts.head = std::move(m_head);
        facts.nName = std::move(m_nName);
        facts.Take(m_line);
        m_cards = facts.cards;
        m_ended = facts.ended;
        m_group = facts.group;
        m_haveFn = facts.haveFn;
        m_head = std::move(facts.head);
        m_nName = std::move(facts.nName);
    }
    m_line.clear();
    m_lineKept = true;
    m_nameSeen = false;
}

std::optional<GroupHead> GroupHeadReader::Finish()
{
    EndLine();
    if (m_cards != 1 || !m_ended || !m_group)
        return std::nullopt;
    GroupHead head = m_head;
    if (!m_haveFn)
        head.name = m_nName;
    return head;
}

} // namespace ab
