#pragma once
// The text layer of vCard 3.0 (RFC 2426, with the escaping and folding rules of RFC 6350):
// escaping of text values, folding and unfolding of content lines, and the split of a card
// into its content lines with their original bytes.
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

// One content line of a card, keeping the bytes it was read from.
struct RawLine
{
    std::string raw;     // the physical lines with their line ends, exactly as read
    std::string logical; // unfolded, without line end
};

// Splits text into content lines (unfolding continuation lines that start with a blank or
// a tab). Blank lines are kept as raw lines with an empty logical text.
std::vector<RawLine> SplitLines(std::string_view text);

// Unfolds and returns the logical lines only.
std::vector<std::string> LogicalLines(std::string_view text);

} // namespace ab::vcard
