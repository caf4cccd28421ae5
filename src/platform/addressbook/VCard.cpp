/*
 * Escapes, splits and folds vCard text values, checks UTF-8, parses content lines into group,
 * name, parameters and value, and reads logical lines from a card fed in pieces. SplitContentLine
 * and ParseContentLine share WalkParameters: the first uses it only to find where the parameters
 * end, and the second to collect them. LineReader is a state machine over the current piece. Feed
 * must come only after Next has used up the piece before it, and Finish lets Next give a last line
 * that has no line end. Each line's text lives in the reader until the next call to Next, so
 * LogicalLines copies it.
 */
#include "platform/addressbook/VCard.h"

#include <algorithm>
#include <cctype>
#include <cstring>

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
    // Bytes below 0xC0 are ASCII or continuation bytes, so each counts as a sequence of its own.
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
    // NUL, the other C0 controls except tab, CR and LF, and DEL (0x7F) are unstorable; bytes of
    // 0x80 and above pass, so UTF-8 sequences stay whole.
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
        // A CR LF pair gives one \n, not two: "a\r\nb" becomes "a\nb" as escaped text.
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
        // A backslash as the last byte has no character to escape and is kept as it is; "a\,b"
        // gives "a,b".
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
        // Skipping the escaped byte keeps an escaped separator inside its piece: "a\;b;c" with ';'
        // gives "a;b" and "c". An empty text still gives one empty piece.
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
    // The leading blank of a continuation line is its first octet, so 74 more fit. A 200-octet
    // ASCII line gives 75, then 74, then the last 51.
    while (line.size() - pos > limit) {
        std::size_t end = pos;
        while (end < line.size()) {
            const std::size_t len = SequenceLength(static_cast<unsigned char>(line[end]));
            // Stops before a UTF-8 sequence that would cross the limit, so that line is cut short
            // and the sequence begins the next one.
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
        // 0xC0 and 0xC1 are rejected because they can only start overlong forms, and 0xF5 and
        // above because they would go past U+10FFFF.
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
        // Rejects overlong 3- and 4-byte forms, UTF-16 surrogates and code points past U+10FFFF;
        // "\xE0\x80\x80" decodes to 0, below 0x800, and fails.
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
                // Splits at commas, skipping empty pieces: "work,,FAX" gives WORK and FAX.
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
            // A parameter without '=' has no values, so its name itself is taken as a type.
            types.push_back(p.name); // TEL;WORK;FAX (vCard 2.1)
        }
    }
    return types;
}

namespace {

// Walks the parameters of a content line from `i` (at a ';'): calls `f` with each parameter's
// name and values (quotes removed). Where they end (at the ':' before the value, or the end of
// `line`); npos when a quoted value is not closed.
template <typename F> std::size_t WalkParameters(std::string_view line, std::size_t i, F&& f)
{
    // Each turn starts at a ';' and ends at the next ';', at ':', or at the end of `line`.
    while (i < line.size() && line[i] == ';') {
        ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != '=' && line[i] != ';' && line[i] != ':')
            ++i;
        const std::string_view name = line.substr(start, i - start);
        std::vector<std::string_view> values;
        if (i < line.size() && line[i] == '=') {
            ++i;
            for (;;) {
                // A quoted value runs to the next double quote, so ';', ':' and ',' inside it
                // belong to the value.
                if (i < line.size() && line[i] == '"') {
                    const std::size_t close = line.find('"', i + 1);
                    if (close == std::string_view::npos)
                        return std::string_view::npos;
                    values.push_back(line.substr(i + 1, close - i - 1));
                    i = close + 1;
                } else {
                    const std::size_t vs = i;
                    while (i < line.size() && line[i] != ',' && line[i] != ';' && line[i] != ':')
                        ++i;
                    values.push_back(line.substr(vs, i - vs));
                }
                if (i < line.size() && line[i] == ',') {
                    ++i;
                    continue;
                }
                break;
            }
        }
        f(name, values);
    }
    return i;
}

} // namespace

std::optional<LineParts> SplitContentLine(std::string_view line)
{
    LineParts parts;
    std::size_t i = 0;
    std::size_t nameStart = 0;
    // A '.' before the first ';' or ':' makes everything before the last such dot the group:
    // "item1.EMAIL;TYPE=WORK:x" gives group "item1", name "EMAIL", parameters ";TYPE=WORK" and
    // value "x".
    while (i < line.size() && line[i] != ';' && line[i] != ':') {
        if (line[i] == '.') {
            parts.group = line.substr(0, i);
            nameStart = i + 1;
        }
        ++i;
    }
    // A line with no ';' or ':' fails, as does an empty name, as in ":x" or "a.:x".
    if (i >= line.size() || i == nameStart)
        return std::nullopt;
    parts.name = line.substr(nameStart, i - nameStart);
    const std::size_t paramsStart = i;
    // The walk only finds where the parameters end, which cannot be found by searching for ':'
    // because a quoted value may hold one.
    i = WalkParameters(line, i, [](std::string_view, const std::vector<std::string_view>&) {});
    // An unclosed quote returns npos, which is never below the size, so such a line fails here.
    if (i >= line.size() || line[i] != ':')
        return std::nullopt;
    parts.parameters = line.substr(paramsStart, i - paramsStart);
    parts.value = line.substr(i + 1);
    return parts;
}

std::optional<ContentLine> ParseContentLine(std::string_view line)
{
    const std::optional<LineParts> parts = SplitContentLine(line);
    if (!parts)
        return std::nullopt;
    ContentLine result;
    result.group = std::string(parts->group);
    result.name = Upper(parts->name);
    // The parameters text starts at its ';' (or is empty), so walking it from 0 sees the same
    // parameters that SplitContentLine checked.
    WalkParameters(parts->parameters, 0,
                   [&](std::string_view name, const std::vector<std::string_view>& values) {
                       Parameter param;
                       param.name = Upper(name);
                       for (const std::string_view v : values)
                           param.values.emplace_back(v);
                       result.parameters.push_back(std::move(param));
                   });
    result.value = std::string(parts->value);
    return result;
}

// ---- the line reader ----

void LineReader::Feed(std::string_view bytes)
{
    // Next has used up the piece before, so m_at is its size and m_pieceAt becomes the count of
    // all bytes fed so far.
    m_pieceAt += m_at;
    m_piece = bytes;
    m_at = 0;
}

void LineReader::Finish()
{
    m_finished = true;
}

void LineReader::Append(std::string_view text)
{
    if (m_cut)
        return;
    // m_line never grows past m_keep, so the subtraction cannot wrap; once cut, later text of the
    // line is dropped.
    if (text.size() > m_keep - m_line.size()) {
        m_line.append(text.substr(0, m_keep - m_line.size()));
        m_cut = true;
        return;
    }
    m_line.append(text);
}

bool LineReader::Next(LogicalLine& line)
{
    // The line given last time is cleared only now, which keeps `line.text`, a view of m_line,
    // valid until this call.
    if (m_given) {
        m_given = false;
        m_pending = false;
        m_line.clear();
        m_cut = false;
    }
    const auto give = [&] {
        // A byte-order mark before the first line is no part of it.
        constexpr std::string_view kBom = "\xEF\xBB\xBF";
        if (m_begin == 0 && std::string_view(m_line).substr(0, kBom.size()) == kBom)
            m_line.erase(0, kBom.size());
        line.text = m_line;
        line.begin = m_begin;
        line.end = m_end;
        line.cut = m_cut;
        m_given = true;
        return true;
    };
    for (;;) {
        // Without Finish, a line that has not ended waits, since more bytes could continue it with
        // a fold.
        if (m_at == m_piece.size()) {
            if (!m_finished || !m_pending)
                return false;
            // In AfterCr the position is already past the CR that ended the line, so the end is
            // correct there too.
            if (m_state != State::LineStart)
                m_end = m_pieceAt + m_at; // the last line has no line end
            m_state = State::LineStart;
            return give();
        }
        const char c = m_piece[m_at];
        switch (m_state) {
        // A CR at the end of a piece is settled here, on the first byte of the next piece, so a CR
        // LF pair split between pieces still counts as one line end.
        case State::AfterCr:
            if (c == '\n') {
                ++m_at;
                m_end = m_pieceAt + m_at;
                m_state = State::LineStart;
            } else {
                m_end = m_pieceAt + m_at; // a carriage return alone ends the line
                m_state = State::LineStart;
            }
            break;
        case State::LineStart:
            // A blank or tab after a line end continues a pending line only when it has text, so a
            // blank line never takes the next line as its fold.
            if (m_pending && !m_line.empty() && (c == ' ' || c == '\t')) {
                ++m_at; // a folded line goes on
                m_state = State::InLine;
                break;
            }
            if (m_pending)
                return give(); // its first byte is read again, as the next line's
            // "A\r\n b\nC" gives "Ab" with begin 0 and end 6, then "C" with begin 6 and end 7.
            m_pending = true;
            m_begin = m_pieceAt + m_at;
            m_state = State::InLine;
            break;
        case State::InLine: {
            // The next line end or carriage return (memchr: a line may be a gigabyte long).
            const std::string_view rest = m_piece.substr(m_at);
            // Searching for CR only before the first LF keeps each byte searched about once,
            // however long the line is.
            const void* lf = std::memchr(rest.data(), '\n', rest.size());
            const std::size_t lfAt =
                lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data())
                   : rest.size();
            const void* cr = std::memchr(rest.data(), '\r', lfAt);
            const std::size_t crAt =
                cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - rest.data()) : lfAt;
            // With neither byte found, the whole rest belongs to the line, and the reader waits
            // for the next piece.
            const std::size_t stop = crAt < rest.size() ? crAt : std::string_view::npos;
            Append(rest.substr(0, stop));
            if (stop == std::string_view::npos) {
                m_at = m_piece.size();
                break;
            }
            m_at += stop + 1;
            if (rest[stop] == '\n') {
                m_end = m_pieceAt + m_at;
                m_state = State::LineStart;
            } else {
                // Whether a LF follows is known only from the next byte, which may be in a later
                // piece.
                m_state = State::AfterCr;
            }
            break;
        }
        }
    }
}

// Each line's text is copied, because its view lasts only until the reader's next call.
std::vector<std::string> LogicalLines(std::string_view text)
{
    std::vector<std::string> result;
    ForEachLine(text, [&](const LogicalLine& line) { result.emplace_back(line.text); });
    return result;
}

} // namespace ab::vcard
