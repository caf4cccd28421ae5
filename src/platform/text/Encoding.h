#pragma once
// Text encodings of import files, and their decoding to UTF-8 through ICU.
#include <cstddef>
#include <memory>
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

// Copies `bytes` to `out` as DecodeToUtf8 decodes UTF-8 (without its byte-order mark): each
// ill-formed part becomes U+FFFD. Returns the bytes written, at most 3 * bytes.size().
size_t CopyReplacingIllFormedUtf8(std::string_view bytes, char* out);

// Decodes a text that arrives in pieces to UTF-8, giving what DecodeToUtf8 gives for the whole
// text. Pieces are decoded for UTF-16 and the single-byte encodings (the Latin ones, Mac OS
// Roman); for any other encoding Decodes() is false and the text is decoded whole.
class PieceDecoder
{
public:
    explicit PieceDecoder(TextEncoding encoding);
    ~PieceDecoder();
    PieceDecoder(const PieceDecoder&) = delete;
    PieceDecoder& operator=(const PieceDecoder&) = delete;

    bool Decodes() const { return m_kind != Kind::Whole; }
    // The most bytes Decode() writes for a piece of `count` bytes.
    size_t MaxOutput(size_t count) const
    {
        return m_kind == Kind::Utf16 ? count / 2 * 3 + 16 : count * m_bytesPerByte + 16;
    }
    // Writes the UTF-8 of `piece`, the next piece of the text, to `out` (MaxOutput() bytes of
    // room) and returns the bytes written. `last`: no piece follows. Bytes that end a piece in
    // the middle of a character are kept for the next one.
    size_t Decode(std::string_view piece, bool last, char* out);

private:
    struct Table;
    enum class Kind { Whole, Utf16, Table };

    Kind m_kind = Kind::Whole;
    std::unique_ptr<Table> m_table;
    size_t m_bytesPerByte = 4; // the longest UTF-8 a byte of a single-byte encoding gives
    // UTF-16: whether the byte order is known yet, and which; a byte and a lead surrogate
    // held back from the end of the last piece.
    bool m_orderKnown = false;
    bool m_bigEndian = true;
    int m_heldByte = -1;
    char16_t m_heldLead = 0;
};

} // namespace text
