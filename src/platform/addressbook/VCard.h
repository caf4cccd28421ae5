#pragma once
// The text layer of vCard 3.0 (RFC 2426, with the escaping and folding rules of RFC 6350):
// escaping of text values, folding of content lines, and the one reader of a card's logical
// lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ab::vcard {

// Whether a card cannot hold `c` in a value: the control characters other than tab, carriage
// return and line feed (NUL among them), and DEL (RFC 2425).
bool IsUnstorableCharacter(char c);
// `text` without the characters a card cannot hold.
std::string WithoutUnstorableCharacters(std::string_view text);

// Escapes a text value: backslash, comma, semicolon and line breaks (CR LF, CR, LF -> \n);
// the characters a card cannot hold are left out.
std::string EscapeText(std::string_view text);
// Appends the escaped text to `out`.
void AppendEscaped(std::string& out, std::string_view text);
// Undoes EscapeText; \n and \N give a line feed, an unknown escape keeps its character.
std::string UnescapeText(std::string_view text);
// Splits at unescaped `separator` and unescapes each piece.
std::vector<std::string> SplitEscaped(std::string_view text, char separator);

// Appends one logical content line, folded to at most 75 octets per physical line (never
// inside a UTF-8 sequence), each physical line ended with CR LF.
void AppendFolded(std::string& out, std::string_view logicalLine);

// True when `text` is well-formed UTF-8 (its characters that a card cannot hold are left out
// when it is written).
bool IsStorableText(std::string_view text);

struct Parameter
{
    std::string name;                // upper case
    std::vector<std::string> values; // as written, quotes removed
};

// One logical content line: [group "."] name *(";" param) ":" value.
struct ContentLine
{
    std::string group; // as written
    std::string name;  // upper case
    std::vector<Parameter> parameters;
    std::string value; // raw (still escaped)

    // Values of all TYPE parameters, upper case, including bare 2.1-style parameters.
    std::vector<std::string> Types() const;
};

std::optional<ContentLine> ParseContentLine(std::string_view logicalLine);

// The parts of one logical content line as views of it: [group "."] name *(";" param) ":"
// value. A parameter value in double quotes may hold ':' and ';'.
struct LineParts
{
    std::string_view group;      // as written, "" when there is none
    std::string_view name;       // as written
    std::string_view parameters; // from the first ';' up to the ':' before the value, or ""
    std::string_view value;      // raw (still escaped)
};
std::optional<LineParts> SplitContentLine(std::string_view logicalLine);

// One logical line that LineReader read.
struct LogicalLine
{
    std::string_view text;   // unfolded, without line ends; a byte-order mark is left out
    std::uint64_t begin = 0; // where its first byte is in what was fed
    std::uint64_t end = 0;   // where the byte after its last line end is
    bool cut = false;        // longer than the reader keeps: `text` is its beginning
};

// The one reader of a card's content lines, taking the card in pieces of any size. A line
// ends with CR LF, LF or a CR alone (as old Mac programs wrote cards), CR LF being one line
// end also when its two bytes come in different pieces; one that starts with a blank or a tab
// goes on the line before it (unfolding), after any of these line ends; a UTF-8 byte-order
// mark at the start is left out. Blank lines are given too, with an empty text.
class LineReader
{
public:
    // Keeps at most `keep` bytes of a line's text (the rest is skipped).
    explicit LineReader(std::size_t keep = SIZE_MAX) : m_keep(keep) {}

    // The next bytes; Next must have given every line of the bytes fed before.
    void Feed(std::string_view bytes);
    // No more bytes come.
    void Finish();
    // The next whole line of what was fed; false when more bytes (or Finish) are needed, and
    // after the last line. `line.text` stays valid until the next call.
    bool Next(LogicalLine& line);

private:
    enum class State : unsigned char { LineStart, InLine, AfterCr };
    void Append(std::string_view text);

    std::size_t m_keep;
    std::string_view m_piece;
    std::size_t m_at = 0;        // in m_piece
    std::uint64_t m_pieceAt = 0; // where m_piece starts in what was fed
    State m_state = State::LineStart;
    bool m_finished = false;
    bool m_pending = false; // a line is being read
    bool m_given = false;   // Next gave the pending line
    std::string m_line;
    bool m_cut = false;
    std::uint64_t m_begin = 0, m_end = 0;
};

// Calls `f` with each logical line of `text`.
template <typename F> void ForEachLine(std::string_view text, F&& f)
{
    LineReader reader;
    reader.Feed(text);
    reader.Finish();
    LogicalLine line;
    while (reader.Next(line))
        f(static_cast<const LogicalLine&>(line));
}

// The logical lines of `text`.
std::vector<std::string> LogicalLines(std::string_view text);

// Whether `text` (whole lines as LineReader reads them) ends with a line end (LF, CR LF or a
// CR alone), so that a line appended to it starts a line of its own.
inline bool EndsWithLineEnd(std::string_view text)
{
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

} // namespace ab::vcard
