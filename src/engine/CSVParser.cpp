#include "engine/CSVParser.h"

#include "platform/text/Encoding.h"
#include "platform/text/Text.h"

#include <array>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace {

// Characters that end a run of ordinary characters in an unquoted field.
constexpr std::array<bool, 256> MakeUnquotedStops()
{
    std::array<bool, 256> stops{};
    stops[static_cast<unsigned char>('"')] = true;
    stops[static_cast<unsigned char>(',')] = true;
    stops[static_cast<unsigned char>('\r')] = true;
    stops[static_cast<unsigned char>('\n')] = true;
    return stops;
}
constexpr std::array<bool, 256> kUnquotedStops = MakeUnquotedStops();

size_t NextUnquotedStop(const char* s, size_t from, size_t length)
{
    size_t i = from;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (i + 16 <= length) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, comma)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        const int mask = _mm_movemask_epi8(hits);
        if (mask)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (i < length && !kUnquotedStops[p[i]])
        ++i;
    return i;
}

size_t NextQuote(const char* s, size_t from, size_t length)
{
    const void* q = std::memchr(s + from, '"', length - from);
    return q ? static_cast<size_t>(static_cast<const char*>(q) - s) : length;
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
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return;
    m_mid = CSVMid(text::DecodeToUtf8(std::move(bytes), TextEncoding::UTF8));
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
    if (index < 1 || static_cast<size_t>(index) > m_values.size())
        throw std::out_of_range("CSVParser::IdxField: index " + std::to_string(index) +
                                " outside 1 to " + std::to_string(m_values.size()));
    const auto i = static_cast<size_t>(index - 1);
    if (m_fields.size() < m_values.size())
        m_fields.resize(m_values.size());
    if (!m_fields[i])
        m_fields[i] = std::make_shared<CSVField>(NameAt(i), m_values[i]);
    return m_fields[i];
}

int32_t CSVParser::FieldCount() const
{
    return static_cast<int32_t>(m_values.size());
}

std::shared_ptr<CSVField> CSVParser::Field(std::string_view name) const
{
    for (size_t i = 0; i < m_values.size(); ++i) {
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

std::vector<std::string> CSVParser::TakeValues()
{
    m_fields.clear();
    std::vector<std::string> values = std::move(m_values);
    m_values.clear();
    return values;
}

std::string CSVParser::NameAt(size_t index) const
{
    if (index < m_fieldNames.size())
        return m_fieldNames[index];
    return "field" + std::to_string(index + 1);
}

void CSVParser::ParseNextLine()
{
    const char* const s = m_mid.Data();
    const size_t length = m_mid.Length();
    if (m_offset >= length) {
        m_eof = true; // the last record stays current
        return;
    }
    m_values.clear();
    m_fields.clear();
    m_values.reserve(m_expectedFieldCount);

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
        size_t stop = quoted ? NextQuote(s, off, length) : NextUnquotedStop(s, off, length);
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
        std::string& value = m_values.emplace_back(s + runStart, stop - runStart);

        bool fieldEnded = false;
        off = simple ? off : stop;
        while (!simple && off < length && !fieldEnded && !recordEnded) {
            const char c = s[off++];
            const int n = off < length ? static_cast<unsigned char>(s[off]) : -1;
            if (c == '"') {
                if (n == '"') {
                    value.push_back('"'); // a doubled quote stands for one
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
                    value.push_back('"'); // a quote inside the value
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
            stop = quoted ? NextQuote(s, off, length) : NextUnquotedStop(s, off, length);
            value.append(s + off, stop - off);
            off = stop;
        }

        if (m_useFirstLine && m_onFirstLine) {
            m_fieldNames.push_back(std::move(value));
            m_values.pop_back();
        }
        if (recordEnded)
            m_onFirstLine = false;
    }
    m_offset = off;
    m_expectedFieldCount = m_values.size();
}
