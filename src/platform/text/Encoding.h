#pragma once
// Text encodings of import files, and their decoding to UTF-8 through ICU.
#include <string>
#include <string_view>

// The encodings an import file can be read in.
enum class TextEncoding {
    SystemDefault, // the system's default encoding (ICU's default converter; UTF-8 on Linux)
    WindowsLatin1, // windows-1252
    ISOLatin1,     // ISO 8859-1
    MacRoman,      // Mac OS Roman
    UTF8,
    UTF16, // big-endian unless the text begins with a byte-order mark
};

namespace text {

// The ICU converter name used for the encoding ("UTF-16" stands for the byte-order handling
// described at DecodeToUtf8).
std::string EncodingName(TextEncoding encoding);

// Decodes `bytes`, taken in `encoding`, to UTF-8. Never fails: bytes that are not valid in the
// encoding come out as U+FFFD.
// - UTF-8: a leading byte-order mark (EF BB BF) is dropped. Valid input is returned as it
//   stands, without a copy when the caller passes the bytes by move.
// - UTF-16: a leading FE FF (big-endian) or FF FE (little-endian) byte-order mark selects the
//   byte order and is dropped; without one the text is big-endian from its first byte.
//   Unpaired surrogates and a last, odd byte become U+FFFD.
std::string DecodeToUtf8(std::string bytes, TextEncoding encoding);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

} // namespace text
