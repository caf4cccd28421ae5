#include "platform/addressbook/VCard.h"

#include <algorithm>
#include <cctype>

namespace ab::vcard {

namespace {

std::string Upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
std::size_t SequenceLength(unsigned char lead)
{
    if (lead < 0xC0)
        return 1;
    if (lead < 0xE0)
        return 2;
    if (lead < 0xF0)
        return 3;
    return 4;
}

} // namespace

bool IsUnstorableCharacter(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F;
}

std::string WithoutUnstorableCharacters(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (!IsUnstorableCharacter(c))
            out += c;
    return out;
}

void AppendEscaped(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (IsUnstorableCharacter(c))
            continue; // a card cannot hold it (RFC 2425): the rest of the value is kept
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case ',':
            out += "\\,";
            break;
        case ';':
            out += "\\;";
            break;
        case '\r':
            out += "\\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
}

std::string EscapeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    AppendEscaped(out, text);
    return out;
}

std::string UnescapeText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += (next == 'n' || next == 'N') ? '\n' : next;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> SplitEscaped(std::string_view text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == separator) {
            parts.push_back(UnescapeText(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(UnescapeText(text.substr(start)));
    return parts;
}

void AppendFolded(std::string& out, std::string_view line)
{
    constexpr std::size_t kFirst = 75; // octets on the first physical line
    constexpr std::size_t kMore = 74;  // after the leading blank of a continuation line
    std::size_t pos = 0;
    std::size_t limit = kFirst;
    while (line.size() - pos > limit) {
        std::size_t end = pos;
        while (end < line.size()) {
            const std::size_t len = SequenceLength(static_cast<unsigned char>(line[end]));
            if (end + len - pos > limit)
                break;
            end += len;
        }
        if (end == pos) // a sequence longer than the limit cannot happen; stay safe
            end = pos + 1;
        out.append(line.substr(pos, end - pos));
        out += "\r\n ";
        pos = end;
        limit = kMore;
    }
    out.append(line.substr(pos));
    out += "\r\n";
}

bool IsStorableText(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::vector<std::string> ContentLine::Types() const
{
    std::vector<std::string> types;
    for (const Parameter& p : parameters) {
        if (p.name == "TYPE") {
            for (const std::string& v : p.values) {
                // TYPE=WORK,FAX arrives as one value in some writers
                std::size_t start = 0;
                while (start <= v.size()) {
                    std::size_t comma = v.find(',', start);
                    if (comma == std::string::npos)
                        comma = v.size();
                    if (comma > start)
                        types.push_back(Upper(std::string_view(v).substr(start, comma - start)));
                    start = comma + 1;
                }
            }
        } else if (p.values.empty()) {
            types.push_back(p.name); // TEL;WORK;FAX (vCard 2.1)
        }
    }
    return types;
}

std::optional<ContentLine> ParseContentLine(std::string_view line)
{
    ContentLine result;
    std::size_t i = 0;
    // group and name
    std::size_t nameStart = 0;
    while (i < line.size() && line[i] != ';' && line[i] != ':') {
        if (line[i] == '.') {
            result.group = std::string(line.substr(nameStart, i - nameStart));
            nameStart = i + 1;
        }
        ++i;
    }
    if (i >= line.size() || i == nameStart)
        return std::nullopt;
    result.name = Upper(line.substr(nameStart, i - nameStart));
    // parameters
    while (i < line.size() && line[i] == ';') {
        ++i;
        Parameter param;
        const std::size_t start = i;
        while (i < line.size() && line[i] != '=' && line[i] != ';' && line[i] != ':')
            ++i;
        param.name = Upper(line.substr(start, i - start));
        if (i < line.size() && line[i] == '=') {
            ++i;
            for (;;) {
                std::string value;
                if (i < line.size() && line[i] == '"') {
                    const std::size_t close = line.find('"', i + 1);
                    if (close == std::string_view::npos)
                        return std::nullopt;
                    value = std::string(line.substr(i + 1, close - i - 1));
                    i = close + 1;
                } else {
                    const std::size_t vs = i;
                    while (i < line.size() && line[i] != ',' && line[i] != ';' && line[i] != ':')
                        ++i;
                    value = std::string(line.substr(vs, i - vs));
                }
                param.values.push_back(std::move(value));
                if (i < line.size() && line[i] == ',') {
                    ++i;
                    continue;
                }
                break;
            }
        }
        result.parameters.push_back(std::move(param));
    }
    if (i >= line.size() || line[i] != ':')
        return std::nullopt;
    result.value = std::string(line.substr(i + 1));
    return result;
}

std::vector<RawLine> SplitLines(std::string_view text)
{
    std::vector<RawLine> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find_first_of("\r\n", pos);
        std::size_t next;
        if (eol == std::string_view::npos) {
            eol = text.size();
            next = eol;
        } else {
            next = eol +
                   ((text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') ? 2 : 1);
        }
        const bool continuation = !lines.empty() && !lines.back().logical.empty() &&
                                  (text[pos] == ' ' || text[pos] == '\t');
        if (continuation) {
            lines.back().raw.append(text.substr(pos, next - pos));
            lines.back().logical.append(text.substr(pos + 1, eol - pos - 1));
        } else {
            RawLine line;
            line.raw = std::string(text.substr(pos, next - pos));
            line.logical = std::string(text.substr(pos, eol - pos));
            lines.push_back(std::move(line));
        }
        pos = next;
    }
    return lines;
}

std::vector<std::string> LogicalLines(std::string_view text)
{
    std::vector<std::string> result;
    for (RawLine& line : SplitLines(text))
        result.push_back(std::move(line.logical));
    return result;
}

} // namespace ab::vcard
