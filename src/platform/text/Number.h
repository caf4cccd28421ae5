#pragma once
// Reading integers written as text by people or other programs.
#include <cstdint>
#include <string_view>

namespace text {

// The number at the start of `text`: blanks and tabs skipped, an optional sign, then decimal
// digits; whatever follows them (a fraction, an exponent, other text) is ignored. 0 when the
// text does not begin with a number. A value outside the 32-bit range gives the nearest end of
// that range.
int32_t LeadingInteger(std::string_view text);

} // namespace text
