#include "platform/text/Encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <memory>

namespace text {
namespace {

constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD"; // U+FFFD
constexpr char16_t kReplacement = 0xFFFD;

struct ConverterCloser
{
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Length of the UTF-8 sequence at p[i]. `valid` tells whether it is well-formed; when it is
// not, the length is that of its maximal subpart (at least 1), which becomes one U+FFFD.
size_t ScanSequence(const uint8_t* p, size_t n, size_t i, bool& valid)
{
    const uint8_t c = p[i];
    valid = false;
    if (c < 0x80) {
        valid = true;
        return 1;
    }
    size_t trail = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0xC2) {
        return 1;
    } else if (c < 0xE0) {
        trail = 1;
    } else if (c < 0xF0) {
        trail = 2;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c < 0xF5) {
        trail = 3;
        if (c == 0xF0)
            lo = 0x90; // no overlong forms
        else if (c == 0xF4)
            hi = 0x8F; // nothing past U+10FFFF
    } else {
        return 1;
    }
    for (size_t k = 1; k <= trail; ++k) {
        if (i + k >= n || p[i + k] < lo || p[i + k] > hi)
            return k;
        lo = 0x80;
        hi = 0xBF;
    }
    valid = true;
    return trail + 1;
}

// Position of the first byte that is not part of well-formed UTF-8, or the size when none.
size_t FirstInvalidUtf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // Runs of ASCII go 16 bytes at a time; the first byte that is not ASCII is found
        // from the block's mask.
        while (i + 16 <= n) {
            const int mask =
                _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
            if (mask) {
                i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            i += 16;
        }
#else
        while (i + 8 <= n) {
            uint64_t v;
            std::memcpy(&v, p + i, 8);
            if (v & 0x8080808080808080ULL)
                break;
            i += 8;
        }
#endif
        if (i >= n)
            break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        bool valid;
        const size_t len = ScanSequence(p, n, i, valid);
        if (!valid)
            return i;
        i += len;
    }
    return n;
}

std::string DecodeUtf8(std::string bytes)
{
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    const size_t bad = FirstInvalidUtf8(bytes);
    if (bad == bytes.size())
        return bytes;

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 16 + 16);
    out.append(bytes, 0, bad);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = bad;
    while (i < n) {
        const size_t good = i + FirstInvalidUtf8(std::string_view(bytes).substr(i));
        out.append(bytes, i, good - i);
        i = good;
        if (i >= n)
            break;
        bool valid;
        i += ScanSequence(p, n, i, valid);
        out.append(kReplacementUtf8, 3);
    }
    return out;
}

// Appends UTF-16 code units (native order) as UTF-8; unpaired surrogates become U+FFFD.
void AppendUtf16(std::string& out, const char16_t* units, size_t count)
{
    if (count == 0)
        return;
    const size_t old = out.size();
    out.resize(old + count * 3);
    int32_t written = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data() + old, static_cast<int32_t>(count * 3), &written,
                       reinterpret_cast<const UChar*>(units), static_cast<int32_t>(count),
                       kReplacement, nullptr, &error);
    out.resize(old + (U_SUCCESS(error) ? static_cast<size_t>(written) : 0));
    if (U_FAILURE(error))
        out.append(kReplacementUtf8, 3);
}

std::string DecodeUtf16(const std::string& bytes)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    bool bigEndian = true;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        bigEndian = false;
        i = 2;
    } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        i = 2;
    }
    const bool oddByte = (n - i) % 2 != 0;
    if (oddByte)
        --n;

    std::string out;
    out.reserve((n - i) / 2 + (n - i) / 8 + 16);
    constexpr size_t kChunk = 32768;
    char16_t units[kChunk + 1];
    size_t carried = 0; // a lead surrogate held back from the previous chunk
    while (i < n) {
        const size_t take = std::min(kChunk, (n - i) / 2);
        size_t count = carried;
        for (size_t k = 0; k < take; ++k, i += 2) {
            const uint8_t b0 = p[i], b1 = p[i + 1];
            units[count++] = bigEndian ? static_cast<char16_t>((b0 << 8) | b1)
                                       : static_cast<char16_t>((b1 << 8) | b0);
        }
        // Keep a trailing lead surrogate for the next chunk so that a pair is never split.
        carried = 0;
        if (i < n && count > 0 && units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) {
            carried = 1;
            --count;
        }
        AppendUtf16(out, units, count);
        if (carried)
            units[0] = units[count];
    }
    if (oddByte)
        out.append(kReplacementUtf8, 3);
    return out;
}

// ICU call-back for bytes that do not decode: one U+FFFD for each unit of bad input.
void ToUnicodeReplacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* error)
{
    if (reason > UCNV_IRREGULAR)
        return; // reset, close, clone: nothing to write
    *error = U_ZERO_ERROR;
    const UChar replacement = kReplacement;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

// Decoding table of a single-byte encoding: the UTF-8 form of each byte, as ICU's converter
// maps it.
struct ByteTable
{
    struct Entry
    {
        uint8_t length;
        char bytes[7];
    };
    Entry entries[256];
    bool asciiIdentity; // bytes 00-7F stand for themselves
};

bool BuildByteTable(UConverter* converter, ByteTable& table)
{
    table.asciiIdentity = true;
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        UChar units[8];
        UErrorCode error = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter);
        const int32_t count = ucnv_toUChars(converter, units, 8, &byte, 1, &error);
        if (U_FAILURE(error))
            return false;
        char utf8[16];
        int32_t length = 0;
        error = U_ZERO_ERROR;
        u_strToUTF8WithSub(utf8, sizeof utf8, &length, units, count, kReplacement, nullptr, &error);
        if (U_FAILURE(error) || length < 0 || length > 7)
            return false;
        ByteTable::Entry& entry = table.entries[b];
        entry.length = static_cast<uint8_t>(length);
        std::memset(entry.bytes, 0, sizeof entry.bytes);
        std::memcpy(entry.bytes, utf8, static_cast<size_t>(length));
        if (b < 0x80 && (length != 1 || utf8[0] != byte))
            table.asciiIdentity = false;
    }
    ucnv_resetToUnicode(converter);
    return true;
}

// Decodes `n` bytes into `out`, which has room for 7 bytes per input byte (every entry is
// copied 7 bytes wide); returns the number of bytes written.
size_t DecodeBytesWithTable(const uint8_t* p, size_t n, const ByteTable& table, char* out)
{
    char* o = out;
    size_t i = 0;
    while (i < n) {
        if (table.asciiIdentity) {
            // ASCII runs are copied as they stand, 8 bytes at a time.
            while (i + 8 <= n) {
                uint64_t v;
                std::memcpy(&v, p + i, 8);
                if (v & 0x8080808080808080ULL)
                    break;
                std::memcpy(o, &v, 8);
                o += 8;
                i += 8;
            }
            if (i >= n)
                break;
        }
        const ByteTable::Entry& entry = table.entries[p[i++]];
        std::memcpy(o, entry.bytes, 7);
        o += entry.length;
    }
    return static_cast<size_t>(o - out);
}

std::string DecodeWithTable(const std::string& bytes, const ByteTable& table)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    std::string out;
    out.reserve(n + n / 8 + 16);
    constexpr size_t kChunk = 16384;
    char buffer[kChunk * 8];
    for (size_t i = 0; i < n; i += kChunk) {
        const size_t count = std::min(n - i, kChunk);
        out.append(buffer, DecodeBytesWithTable(p + i, count, table, buffer));
    }
    return out;
}

std::string DecodeWithConverter(const std::string& bytes, const char* name)
{
    UErrorCode error = U_ZERO_ERROR;
    ConverterPtr source(ucnv_open(name, &error));
    if (U_FAILURE(error) || !source) {
        // Unknown encoding: read the bytes as UTF-8, the system's own.
        return DecodeUtf8(bytes);
    }
    error = U_ZERO_ERROR;
    ucnv_setToUCallBack(source.get(), ToUnicodeReplacement, nullptr, nullptr, nullptr, &error);

    // Single-byte encodings (the Latin ones, Mac OS Roman) decode through a table of ICU's
    // mapping of each byte.
    const UConverterType type = ucnv_getType(source.get());
    if (type == UCNV_SBCS || type == UCNV_LATIN_1 || type == UCNV_US_ASCII) {
        auto table = std::make_unique<ByteTable>();
        if (BuildByteTable(source.get(), *table))
            return DecodeWithTable(bytes, *table);
    }

    error = U_ZERO_ERROR;
    ConverterPtr target(ucnv_open("UTF-8", &error));
    if (U_FAILURE(error) || !target)
        return DecodeUtf8(bytes);
    error = U_ZERO_ERROR;
    const UChar replacement = kReplacement;
    ucnv_setSubstString(target.get(), &replacement, 1, &error);

    std::string out;
    const char* src = bytes.data();
    const char* const srcLimit = src + bytes.size();
    // Most contact text is ASCII, one byte out for each byte in.
    size_t room = bytes.size() + bytes.size() / 8 + 64;
    UChar pivot[4096];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    bool reset = true;
    for (;;) {
        const size_t old = out.size();
        out.resize(old + room);
        char* dst = out.data() + old;
        error = U_ZERO_ERROR;
        ucnv_convertEx(target.get(), source.get(), &dst, out.data() + out.size(), &src, srcLimit,
                       pivot, &pivotSource, &pivotTarget, pivot + 4096, reset, true, &error);
        reset = false;
        out.resize(static_cast<size_t>(dst - out.data()));
        if (error == U_BUFFER_OVERFLOW_ERROR) {
            room = std::max<size_t>(65536, static_cast<size_t>(srcLimit - src) * 2 + 64);
            continue;
        }
        if (U_FAILURE(error) && src < srcLimit) {
            // Not expected with the call-backs above; never stop short of the end.
            out.append(kReplacementUtf8, 3);
            out.append(DecodeUtf8(std::string(src, srcLimit)));
        }
        break;
    }
    return out;
}

bool NamesUtf8(const std::string& name)
{
    return ucnv_compareNames(name.c_str(), "UTF-8") == 0 ||
           ucnv_compareNames(name.c_str(), "US-ASCII") == 0 ||
           ucnv_compareNames(name.c_str(), "ANSI_X3.4-1968") == 0;
}

} // namespace

std::string EncodingName(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::SystemDefault: {
        const char* name = ucnv_getDefaultName();
        // ASCII is a subset of UTF-8, which is what text on this system is written in.
        if (!name || !*name || NamesUtf8(name))
            return "UTF-8";
        return name;
    }
    case TextEncoding::WindowsLatin1:
        return "windows-1252";
    case TextEncoding::ISOLatin1:
        return "ISO-8859-1";
    case TextEncoding::MacRoman:
        return "macintosh";
    case TextEncoding::UTF8:
        return "UTF-8";
    case TextEncoding::UTF16:
        return "UTF-16";
    }
    return "UTF-8";
}

std::string DecodeToUtf8(std::string bytes, TextEncoding encoding)
{
    if (encoding == TextEncoding::UTF16)
        return DecodeUtf16(bytes);
    const std::string name = EncodingName(encoding);
    if (name == "UTF-8")
        return DecodeUtf8(std::move(bytes));
    return DecodeWithConverter(bytes, name.c_str());
}

bool IsValidUtf8(std::string_view bytes)
{
    return FirstInvalidUtf8(bytes) == bytes.size();
}

size_t CopyReplacingIllFormedUtf8(std::string_view bytes, char* out)
{
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    char* o = out;
    size_t i = 0;
    while (i < n) {
        const size_t good = i + FirstInvalidUtf8(bytes.substr(i));
        std::memcpy(o, p + i, good - i);
        o += good - i;
        i = good;
        if (i >= n)
            break;
        bool valid;
        i += ScanSequence(p, n, i, valid);
        std::memcpy(o, kReplacementUtf8, 3);
        o += 3;
    }
    return static_cast<size_t>(o - out);
}

struct PieceDecoder::Table
{
    ByteTable bytes;
};

PieceDecoder::PieceDecoder(TextEncoding encoding)
{
    if (encoding == TextEncoding::UTF16) {
        m_kind = Kind::Utf16;
        return;
    }
    const std::string name = EncodingName(encoding);
    if (name == "UTF-8")
        return;
    UErrorCode error = U_ZERO_ERROR;
    ConverterPtr converter(ucnv_open(name.c_str(), &error));
    if (U_FAILURE(error) || !converter)
        return;
    error = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), ToUnicodeReplacement, nullptr, nullptr, nullptr, &error);
    const UConverterType type = ucnv_getType(converter.get());
    if (type != UCNV_SBCS && type != UCNV_LATIN_1 && type != UCNV_US_ASCII)
        return;
    auto table = std::make_unique<Table>();
    if (!BuildByteTable(converter.get(), table->bytes))
        return;
    m_bytesPerByte = 1;
    for (const ByteTable::Entry& entry : table->bytes.entries)
        m_bytesPerByte = std::max<size_t>(m_bytesPerByte, entry.length);
    m_table = std::move(table);
    m_kind = Kind::Table;
}

PieceDecoder::~PieceDecoder() = default;

namespace {

// Writes the UTF-8 of one UTF-16 code unit that is no surrogate.
inline char* PutUnit(char* o, char16_t u)
{
    if (u < 0x80) {
        *o++ = static_cast<char>(u);
    } else if (u < 0x800) {
        *o++ = static_cast<char>(0xC0 | (u >> 6));
        *o++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
        *o++ = static_cast<char>(0xE0 | (u >> 12));
        *o++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (u & 0x3F));
    }
    return o;
}

inline char* PutReplacement(char* o)
{
    std::memcpy(o, kReplacementUtf8, 3);
    return o + 3;
}

} // namespace

size_t PieceDecoder::Decode(std::string_view piece, bool last, char* out)
{
    const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
    const size_t n = piece.size();
    char* o = out;
    if (m_kind == Kind::Table)
        return DecodeBytesWithTable(p, n, m_table->bytes, out);
    if (m_kind != Kind::Utf16)
        return 0;

    // The unit of two bytes in the text's byte order; a surrogate pair becomes one character.
    const auto put = [&](char16_t u) {
        if (m_heldLead) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                const char32_t c = 0x10000 + ((static_cast<char32_t>(m_heldLead) - 0xD800) << 10) +
                                   (static_cast<char32_t>(u) - 0xDC00);
                *o++ = static_cast<char>(0xF0 | (c >> 18));
                *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *o++ = static_cast<char>(0x80 | (c & 0x3F));
                m_heldLead = 0;
                return;
            }
            o = PutReplacement(o); // a lead surrogate without its partner
            m_heldLead = 0;
        }
        if (u >= 0xD800 && u <= 0xDBFF)
            m_heldLead = u;
        else if (u >= 0xDC00 && u <= 0xDFFF)
            o = PutReplacement(o);
        else
            o = PutUnit(o, u);
    };
    const auto unit = [&](uint8_t b0, uint8_t b1) {
        return m_bigEndian ? static_cast<char16_t>((b0 << 8) | b1)
                           : static_cast<char16_t>((b1 << 8) | b0);
    };

    size_t i = 0;
    if (!m_orderKnown) {
        // The first two bytes of the text: a byte-order mark selects the order and is dropped;
        // without one the text is big-endian from its first byte.
        const int first = m_heldByte >= 0 ? m_heldByte : (n > 0 ? p[0] : -1);
        const size_t second = m_heldByte >= 0 ? 0 : 1;
        if (first >= 0 && second < n) {
            const uint8_t b0 = static_cast<uint8_t>(first), b1 = p[second];
            m_orderKnown = true;
            m_heldByte = -1;
            i = second + 1;
            if (b0 == 0xFF && b1 == 0xFE)
                m_bigEndian = false;
            else if (!(b0 == 0xFE && b1 == 0xFF))
                put(unit(b0, b1));
        } else if (!last) {
            if (first >= 0)
                m_heldByte = first;
            return 0;
        }
    } else if (m_heldByte >= 0 && n > 0) {
        put(unit(static_cast<uint8_t>(m_heldByte), p[0]));
        m_heldByte = -1;
        i = 1;
    }

    while (i + 2 <= n) {
#if defined(__SSE2__)
        // Runs of ASCII go 8 units at a time.
        if (!m_heldLead) {
            const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
            while (i + 16 <= n) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
                if (m_bigEndian)
                    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
                if (_mm_movemask_epi8(
                        _mm_cmpeq_epi16(_mm_and_si128(v, high), _mm_setzero_si128())) != 0xFFFF)
                    break;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v, v));
                o += 8;
                i += 16;
            }
            if (i + 2 > n)
                break;
        }
#endif
        put(unit(p[i], p[i + 1]));
        i += 2;
    }
    if (i < n)
        m_heldByte = p[i];
    if (last) {
        if (m_heldLead) {
            o = PutReplacement(o);
            m_heldLead = 0;
        }
        if (m_heldByte >= 0) {
            o = PutReplacement(o); // a last byte without its partner
            m_heldByte = -1;
        }
    }
    return static_cast<size_t>(o - out);
}

} // namespace text
