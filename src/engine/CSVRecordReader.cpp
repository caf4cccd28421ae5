#include "engine/CSVRecordReader.h"

#include "platform/text/Encoding.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <stdexcept>
#include <string_view>

namespace {

[[noreturn]] [[gnu::noinline]] void RecordTooLarge()
{
    throw std::length_error("CSVParser: record larger than 4 GiB");
}

} // namespace

void CSVRecordReader::SetText(const char* text, size_t length, bool final, bool checkUtf8)
{
    m_text = text;
    m_length = length;
    m_final = final;
    m_checkUtf8 = checkUtf8;
    m_base = kNoWindow;
}

void CSVRecordReader::Load(size_t base)
{
    m_base = base;
    m_quotes = m_stops = 0;
    const char* p = m_text + base;
    const size_t count = std::min<size_t>(64, m_length - base);
#if defined(__SSE2__)
    if (count == 64) {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i comma = _mm_set1_epi8(',');
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i quotes = _mm_cmpeq_epi8(v, quote);
            const __m128i others =
                _mm_or_si128(_mm_cmpeq_epi8(v, comma),
                             _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
            const auto q = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(quotes)));
            const auto o = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(others)));
            m_quotes |= q << (16 * k);
            m_stops |= (q | o) << (16 * k);
        }
        return;
    }
#endif
    for (size_t i = 0; i < count; ++i) {
        const char c = p[i];
        if (c == '"')
            m_quotes |= uint64_t{1} << i;
        if (c == '"' || c == ',' || c == '\r' || c == '\n')
            m_stops |= uint64_t{1} << i;
    }
}

// Appends with ill-formed UTF-8 replaced; the text has been copied as it stands already.
[[gnu::noinline]] bool CSVRecordReader::AppendChecked(Values& values, const char* from,
                                                      size_t length)
{
    const std::string_view run(from, length);
    if (text::IsValidUtf8(run)) {
        values.size += length;
        return true;
    }
    if (values.size + 3 * length + kSlack > values.room)
        return false;
    values.size += text::CopyReplacingIllFormedUtf8(run, values.text + values.size);
    return true;
}

inline bool CSVRecordReader::Append(Values& values, const char* from, size_t length,
                                    size_t available)
{
    if (values.size + length + kSlack > values.room) [[unlikely]]
        return false;
    char* const to = values.text + values.size;
#if defined(__SSE2__)
    if (length <= 32 && available >= 32) {
        // Two blocks of 16, whatever the length: the slack takes what lies past it.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
        if (m_checkUtf8) {
            const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(a)) |
                                  (static_cast<uint32_t>(_mm_movemask_epi8(b)) << 16);
            const uint32_t within = length >= 32 ? ~uint32_t{0} : (uint32_t{1} << length) - 1;
            if (high & within) [[unlikely]]
                return AppendChecked(values, from, length);
        }
        values.size += length;
        return true;
    }
#endif
    std::memcpy(to, from, length);
    if (m_checkUtf8)
        return AppendChecked(values, from, length);
    values.size += length;
    return true;
}

CSVRecordReader::Result CSVRecordReader::Read(size_t& offset, Values& values)
{
    const char* const s = m_text;
    const size_t length = m_length;
    std::vector<uint32_t>& ends = *values.ends;
    values.size = 0;
    ends.clear();
    m_lineBreak = false;

    size_t off = offset;
    bool recordEnded = false;
    while (off < length && !recordEnded) {
        // Lead-in: blanks and tabs, and one opening quote, are passed over.
        bool quoted = false;
        while (off < length) {
            const char c = s[off];
            if (c == ' ' || c == '\t') {
                ++off;
            } else if (c == '"' && !quoted) {
                quoted = true;
                ++off;
            } else {
                break;
            }
        }

        // Ordinary characters go in runs: in a quoted field everything but a quote, in an
        // unquoted one everything but a quote, a comma and the line-end characters. Most
        // fields are one run that ends the field; they are made in one piece.
        const size_t runStart = off;
        size_t stop = NextStop(off, quoted);
        bool simple = true;
        if (stop >= length) {
            off = stop;
        } else {
            // What follows a stop decides what it means: wait for it.
            if (stop + 2 >= length && !m_final) [[unlikely]]
                return Result::MoreText;
            const char c = s[stop];
            const int n = stop + 1 < length ? static_cast<unsigned char>(s[stop + 1]) : -1;
            if (c == ',') {
                off = stop + 1;
            } else if (c == '\r' || c == '\n') {
                off = stop + ((c == '\r' && n == '\n') ? 2 : 1);
                recordEnded = true;
            } else if (n == ',') { // closing quote before a comma
                off = stop + 2;
            } else if (n == '\r' || n == '\n') { // closing quote before a line end
                off = stop + ((n == '\r' && stop + 2 < length && s[stop + 2] == '\n') ? 3 : 2);
                recordEnded = true;
            } else if (n < 0) { // closing quote at the end of the text
                off = stop + 1;
            } else {
                simple = false; // a quote inside the value
            }
        }
        // The field's value is what follows the end of the one before.
        if (!Append(values, s + runStart, stop - runStart, length - runStart))
            return Result::MoreRoom;

        bool fieldEnded = false;
        off = simple ? off : stop;
        while (!simple && off < length && !fieldEnded && !recordEnded) {
            if (off + 2 >= length && !m_final) [[unlikely]]
                return Result::MoreText;
            const char c = s[off++];
            const int n = off < length ? static_cast<unsigned char>(s[off]) : -1;
            bool appended = true;
            if (c == '"') {
                if (n == '"') {
                    appended = Append(values, "\"", 1, 1); // a doubled quote stands for one
                    ++off;
                } else if (n == ',') {
                    ++off;
                    fieldEnded = true;
                } else if (n == '\r' || n == '\n') {
                    off += (n == '\r' && off + 1 < length && s[off + 1] == '\n') ? 2 : 1;
                    recordEnded = true;
                } else if (n < 0) {
                    fieldEnded = true; // closing quote at the end of the text
                } else {
                    appended = Append(values, "\"", 1, 1); // a quote inside the value
                }
            } else if (c == ',') {
                fieldEnded = true;
            } else { // CR or LF outside quotes
                if (c == '\r' && n == '\n')
                    ++off;
                recordEnded = true;
            }
            if (!appended)
                return Result::MoreRoom;
            if (fieldEnded || recordEnded)
                break;
            stop = NextStop(off, quoted);
            if (!Append(values, s + off, stop - off, length - off))
                return Result::MoreRoom;
            off = stop;
        }

        if (values.size > std::numeric_limits<uint32_t>::max()) [[unlikely]]
            RecordTooLarge();
        ends.push_back(static_cast<uint32_t>(values.size));
    }
    if (!recordEnded && !m_final)
        return Result::MoreText;
    m_lineBreak = recordEnded;
    offset = off;
    return Result::Record;
}
