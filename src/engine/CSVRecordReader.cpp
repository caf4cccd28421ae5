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
    if (count == 64 && m_tabs) {
        const __m128i tab = _mm_set1_epi8('\t');
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i lf = _mm_set1_epi8('\n');
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i stops = _mm_or_si128(
                _mm_cmpeq_epi8(v, tab), _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
            const auto o = static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(stops)));
            m_stops |= o << (16 * k);
        }
        return;
    }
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
    if (m_tabs) {
        for (size_t i = 0; i < count; ++i) {
            if (p[i] == '\t' || p[i] == '\r' || p[i] == '\n')
                m_stops |= uint64_t{1} << i;
        }
        return;
    }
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

inline bool CSVRecordReader::Take(size_t& offset, size_t to, Values& values)
{
    if (!Append(values, m_text + offset, to - offset, m_length - offset))
        return false;
    offset = to;
    return true;
}

CSVRecordReader::Result CSVRecordReader::GoOnInTextToCome(size_t& offset, Values& values)
{
    // A character that the text ends in the middle of waits for the rest of it.
    const size_t to = m_checkUtf8 ? WholeCharactersEnd(offset) : m_length;
    return Take(offset, to, values) ? Result::MoreText : Result::MoreRoom;
}

size_t CSVRecordReader::WholeCharactersEnd(size_t from) const
{
    const auto* s = reinterpret_cast<const unsigned char*>(m_text);
    size_t i = m_length;
    int trail = 0;
    while (i > from && trail < 3 && (s[i - 1] & 0xC0) == 0x80) {
        --i;
        ++trail;
    }
    if (i == from || s[i - 1] < 0xC0)
        return m_length; // no character begins there that the end cuts short
    const unsigned char lead = s[i - 1];
    const int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    return trail + 1 < length ? i - 1 : m_length;
}

CSVRecordReader::Result CSVRecordReader::Read(size_t& offset, Values& values)
{
    if (m_phase == Phase::Idle) {
        values.size = 0;
        values.ends->clear();
        m_lineBreak = false;
        m_phase = Phase::Start;
    }
    return m_tabs ? ReadLine(offset, values) : ReadCsv(offset, values);
}

CSVRecordReader::Result CSVRecordReader::ReadLine(size_t& offset, Values& values)
{
    const char* const s = m_text;
    const size_t length = m_length;
    std::vector<uint32_t>& ends = *values.ends;
    size_t off = offset;
    Result result = Result::Record;
    for (;;) {
        const size_t stop = NextStop(off, false);
        if (stop >= length && !m_final) {
            result = GoOnInTextToCome(off, values); // the line goes on in the text still to come
            break;
        }
        if (stop < length && s[stop] == '\r' && stop + 1 >= length && !m_final) [[unlikely]] {
            // Whether an LF follows is still to come.
            result = Take(off, stop, values) ? Result::MoreText : Result::MoreRoom;
            break;
        }
        if (!Take(off, stop, values)) {
            result = Result::MoreRoom;
            break;
        }
        if (values.size > std::numeric_limits<uint32_t>::max()) [[unlikely]]
            RecordTooLarge();
        ends.push_back(static_cast<uint32_t>(values.size));
        if (stop >= length) {
            m_phase = Phase::Idle; // the record ends with the text
            break;
        }
        off = stop + 1;
        if (s[stop] != '\t') {
            if (s[stop] == '\r' && off < length && s[off] == '\n')
                ++off;
            m_lineBreak = true;
            m_phase = Phase::Idle;
            break;
        }
    }
    offset = off;
    return result;
}

CSVRecordReader::Result CSVRecordReader::ReadCsv(size_t& offset, Values& values)
{
    const char* const s = m_text;
    const size_t length = m_length;
    std::vector<uint32_t>& ends = *values.ends;
    size_t off = offset;
    Phase phase = m_phase;
    bool quoted = m_quoted;
    Result result = Result::Record;
    const auto endField = [&] {
        if (values.size > std::numeric_limits<uint32_t>::max()) [[unlikely]]
            RecordTooLarge();
        ends.push_back(static_cast<uint32_t>(values.size));
    };
    for (;;) {
        if (phase == Phase::Start) {
            // A field begins where a character follows; at the end of the text the record
            // ends (a separator that is the last character gives no further field).
            if (off >= length) {
                if (!m_final) {
                    result = Result::MoreText;
                    break;
                }
                phase = Phase::Idle;
                break;
            }
            phase = Phase::LeadIn;
            quoted = false;
        }
        if (phase == Phase::LeadIn) {
            // Lead-in: blanks and tabs, and one opening quote, are passed over.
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
            if (off >= length && !m_final) {
                result = Result::MoreText;
                break;
            }
            phase = Phase::Value;
        }

        // Ordinary characters go in runs: in a quoted field everything but a quote, in an
        // unquoted one everything but a quote, a comma and the line-end characters.
        const size_t stop = NextStop(off, quoted);
        if (stop >= length && !m_final) {
            result = GoOnInTextToCome(off, values); // the value goes on in the text still to come
            break;
        }
        if (!Take(off, stop, values)) {
            result = Result::MoreRoom;
            break;
        }
        if (stop >= length) {
            endField();
            phase = Phase::Idle; // the record ends with the text
            break;
        }
        // What follows a stop decides what it means: wait for it.
        if (stop + 2 >= length && !m_final) [[unlikely]] {
            result = Result::MoreText;
            break;
        }
        const char c = s[off];
        const int n = off + 1 < length ? static_cast<unsigned char>(s[off + 1]) : -1;
        if (c == '"') {
            if (n == '"' || (n >= 0 && n != ',' && n != '\r' && n != '\n')) {
                // A doubled quote stands for one (the first is taken, the second passed over);
                // a quote before anything else is part of the value.
                if (!Take(off, off + 1, values)) {
                    result = Result::MoreRoom;
                    break;
                }
                off += n == '"' ? 1 : 0;
                continue;
            }
            endField();
            if (n == ',') {
                off += 2;
                phase = Phase::Start;
            } else if (n < 0) { // closing quote at the end of the text
                off += 1;
                phase = Phase::Start;
            } else { // closing quote before a line end
                off += (n == '\r' && off + 2 < length && s[off + 2] == '\n') ? 3 : 2;
                m_lineBreak = true;
                phase = Phase::Idle;
                break;
            }
        } else if (c == ',') {
            endField();
            ++off;
            phase = Phase::Start;
        } else { // CR or LF outside quotes
            endField();
            off += (c == '\r' && n == '\n') ? 2 : 1;
            m_lineBreak = true;
            phase = Phase::Idle;
            break;
        }
    }
    m_phase = phase;
    m_quoted = quoted;
    offset = off;
    return result;
}
