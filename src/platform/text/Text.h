#pragma once
// Text services the program needs of the platform: case-insensitive comparison and
// normalization of UTF-8 texts. Encodings and date parsing live beside this file.
#include <string>
#include <string_view>

namespace text {

// True when the two UTF-8 texts are equal without regard to letter case (Unicode case
// folding). Invalid UTF-8 compares byte for byte.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True when `text` ends with `suffix`, compared without regard to letter case.
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);

// Case-folded form of a UTF-8 text, for use as a lookup key.
std::string FoldCase(std::string_view s);

// The UTF-8 text in Unicode normalization form C (composed). Invalid UTF-8 is returned as it is.
std::string ToNfc(std::string_view s);

// True when the two UTF-8 texts are the same in normalization form C: a letter written as one
// character or as a base and a combining mark is the same letter; case and spaces still count.
bool EqualsInNfc(std::string_view a, std::string_view b);

} // namespace text
