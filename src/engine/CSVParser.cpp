#include "engine/CSVParser.h"

#include "platform/system/SafeFile.h"
#include "platform/text/Encoding.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// Finds the characters that end a run of ordinary characters: in a quoted field a quote, in
// an unquoted one a quote, a comma, a CR or an LF. The text is looked at in windows of 64
// characters; each window's stops are worked out once, as bit masks, and the runs of the
// fields in it are then read off the masks.
class StopFinder
{
public:
    StopFinder(const char* text, size_t length) : m_text(text), m_length(length) {}

    // Position of the first stop of an unquoted field at or after `from`, or the length.
    size_t NextUnquotedStop(size_t from) { return Next(from, false); }
    // Position of the first quote at or after `from`, or the length.
    size_t NextQuote(size_t from) { return Next(from, true); }

private:
    size_t Next(size_t from, bool quotesOnly)
    {
        while (from < m_length) {
            if (!m_loaded || from - m_base >= 64)
                Load(from & ~size_t{63});
            const uint64_t bits = (quotesOnly ? m_quotes : m_stops) >> (from - m_base);
            if (bits)
                return from + static_cast<size_t>(__builtin_ctzll(bits));
            from = m_base + 64;
        }
        return m_length;
    }

    void Load(size_t base)
    {
        m_base = base;
        m_loaded = true;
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
                const auto q =
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(quotes)));
                const auto o =
                    static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(others)));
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

    const char* m_text;
    size_t m_length;
    size_t m_base = 0; // position of the window's first character
    bool m_loaded = false;
    uint64_t m_quotes = 0; // bit i: a quote at m_base + i
    uint64_t m_stops = 0;  // bit i: a quote, comma, CR or LF at m_base + i
};

[[noreturn]] [[gnu::noinline]] void RecordTooLarge()
{
    throw std::length_error("CSVParser: record larger than 4 GiB");
}

} // namespace

CSVField::CSVField(std::string name, std::string value)
    : Value(std::move(value)), Name(std::move(name))
{
}

CSVMid::CSVMid(std::string text) : m_chars(std::move(text)) {}

std::string CSVMid::Substring(int64_t start, int64_t length) const
{
    if (start < 1 || length <= 0 || static_cast<uint64_t>(start) > m_chars.size())
        return {};
    return m_chars.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length));
}

CSVParser::CSVParser(std::string text, bool useFirstLine)
    : m_mid(std::move(text)), m_useFirstLine(useFirstLine)
{
    if (m_useFirstLine)
        ParseNextLine();
    ParseNextLine();
}

CSVParser::CSVParser(std::string_view text, bool useFirstLine)
    : CSVParser(std::string(text), useFirstLine)
{
}

CSVParser::CSVParser(const char* text, bool useFirstLine)
    : CSVParser(std::string(text ? text : ""), useFirstLine)
{
}

CSVParser::CSVParser(const std::filesystem::path& file, bool useFirstLine)
    : m_useFirstLine(useFirstLine)
{
    // A folder, a pipe or a device is taken as a file that does not open.
    std::optional<std::string> bytes = sys::ReadFile(file);
    if (!bytes)
        return;
    m_mid = CSVMid(text::DecodeToUtf8(std::move(*bytes), TextEncoding::UTF8));
    if (m_useFirstLine)
        ParseNextLine();
    ParseNextLine();
}

void CSVParser::MoveNext()
{
    ParseNextLine();
}

bool CSVParser::Eof() const
{
    return m_eof;
}

std::shared_ptr<CSVField> CSVParser::IdxField(int32_t index) const
{
    if (index < 1 || static_cast<size_t>(index) > m_valueEnds.size())
        throw std::out_of_range("CSVParser::IdxField: index " + std::to_string(index) +
                                " outside 1 to " + std::to_string(m_valueEnds.size()));
    const auto i = static_cast<size_t>(index - 1);
    if (m_fields.size() < m_valueEnds.size())
        m_fields.resize(m_valueEnds.size());
    if (!m_fields[i])
        m_fields[i] = std::make_shared<CSVField>(NameAt(i), std::string(ValueAt(i)));
    return m_fields[i];
}

int32_t CSVParser::FieldCount() const
{
    return static_cast<int32_t>(m_valueEnds.size());
}

std::shared_ptr<CSVField> CSVParser::Field(std::string_view name) const
{
    for (size_t i = 0; i < m_valueEnds.size(); ++i) {
        if (text::EqualsIgnoreCase(NameAt(i), name))
            return IdxField(static_cast<int32_t>(i + 1));
    }
    return nullptr;
}

void CSVParser::MoveFirst()
{
    m_offset = 0;
    m_eof = false;
    ParseNextLine();
}

std::string CSVParser::NameAt(size_t index) const
{
    if (index < m_fieldNames.size())
        return m_fieldNames[index];
    return "field" + std::to_string(index + 1);
}

std::string_view CSVParser::ValueAt(size_t index) const
{
    const size_t begin = index == 0 ? 0 : m_valueEnds[index - 1];
    return Values().substr(begin, m_valueEnds[index] - begin);
}

// Room to spare after the values, so that short runs are copied in whole blocks.
constexpr size_t kValueSlack = 32;

void CSVParser::GrowValues(size_t length)
{
    m_values.resize(
        std::max({m_values.size() * 2, m_valuesLength + length + kValueSlack, size_t{256}}));
}

inline void CSVParser::AppendValue(const char* from, size_t length, size_t available)
{
    if (m_valuesLength + length + kValueSlack > m_values.size()) [[unlikely]]
        GrowValues(length);
    char* const to = m_values.data() + m_valuesLength;
#if defined(__SSE2__)
    if (length <= 32 && available >= 32) {
        // Two blocks of 16, whatever the length: the slack takes what lies past it.
        const auto* src = reinterpret_cast<const __m128i*>(from);
        auto* dst = reinterpret_cast<__m128i*>(to);
        _mm_storeu_si128(dst, _mm_loadu_si128(src));
        _mm_storeu_si128(dst + 1, _mm_loadu_si128(src + 1));
    } else
#endif
    {
        std::memcpy(to, from, length);
    }
    m_valuesLength += length;
}

void CSVParser::TakeName()
{
    const size_t begin = m_valueEnds.empty() ? 0 : m_valueEnds.back();
    m_fieldNames.emplace_back(Values().substr(begin));
    m_valuesLength = begin;
}

void CSVParser::ParseNextLine()
{
    const char* const s = m_mid.Data();
    const size_t length = m_mid.Length();
    if (m_offset >= length) {
        m_eof = true; // the last record stays current
        return;
    }
    m_valuesLength = 0;
    m_valueEnds.clear();
    m_fields.clear();

    StopFinder finder(s, length);
    size_t off = m_offset;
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
        size_t stop = quoted ? finder.NextQuote(off) : finder.NextUnquotedStop(off);
        bool simple = true;
        if (stop >= length) {
            off = stop;
        } else {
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
        AppendValue(s + runStart, stop - runStart, length - runStart);

        bool fieldEnded = false;
        off = simple ? off : stop;
        while (!simple && off < length && !fieldEnded && !recordEnded) {
            const char c = s[off++];
            const int n = off < length ? static_cast<unsigned char>(s[off]) : -1;
            if (c == '"') {
                if (n == '"') {
                    AppendValue("\"", 1, 1); // a doubled quote stands for one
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
                    AppendValue("\"", 1, 1); // a quote inside the value
                }
            } else if (c == ',') {
                fieldEnded = true;
            } else { // CR or LF outside quotes
                if (c == '\r' && n == '\n')
                    ++off;
                recordEnded = true;
            }
            if (fieldEnded || recordEnded)
                break;
            stop = quoted ? finder.NextQuote(off) : finder.NextUnquotedStop(off);
            AppendValue(s + off, stop - off, length - off);
            off = stop;
        }

        if (m_useFirstLine && m_onFirstLine) [[unlikely]] {
            TakeName();
        } else {
            if (m_valuesLength > std::numeric_limits<uint32_t>::max()) [[unlikely]]
                RecordTooLarge();
            m_valueEnds.push_back(static_cast<uint32_t>(m_valuesLength));
        }
        if (recordEnded)
            m_onFirstLine = false;
    }
    m_offset = off;
}
