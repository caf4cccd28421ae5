#pragma once
// Text services the program needs of the platform: case-insensitive comparison of UTF-8
// texts. Encodings and date parsing live beside this file.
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

} // namespace text
