#include "engine/CtImportFile.h"

#include "engine/CSVParser.h"
#include "engine/CtProgressObserver.h"
#include "platform/system/SafeFile.h"
#include "platform/text/Text.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace {

// The encoding a file beginning with `start` is read in. A file read in the system's default
// encoding that begins with a byte-order mark is read in the encoding the mark stands for
// (UTF-16 of either byte order, or UTF-8); a chosen encoding is kept whatever the file holds.
TextEncoding EncodingOf(std::string_view start, TextEncoding chosen)
{
    if (chosen != TextEncoding::SystemDefault)
        return chosen;
    if (start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF"))
        return TextEncoding::UTF16;
    if (start.starts_with("\xEF\xBB\xBF"))
        return TextEncoding::UTF8;
    return chosen;
}

// The whole text of the file decoded to UTF-8, or nothing when the file cannot be read or is
// no regular file (a folder, or a pipe or device that could keep the load waiting).
// `encoding` becomes the encoding the file was read in (see EncodingOf).
std::optional<std::string> ReadText(const std::filesystem::path& path, TextEncoding& encoding)
{
    std::optional<std::string> bytes = sys::ReadFile(path);
    if (!bytes)
        return std::nullopt;
    encoding = EncodingOf(*bytes, encoding);
    // A UTF-16 file's last byte without a partner is no character: it is dropped. (A
    // byte-order mark is two bytes, so the count is odd with or without one.)
    if (encoding == TextEncoding::UTF16 && bytes->size() % 2 != 0)
        bytes->pop_back();
    return text::DecodeToUtf8(std::move(*bytes), encoding);
}

// Number of line feeds in `text`.
size_t CountLineFeeds(std::string_view text)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    size_t count = 0;
#if defined(__SSE2__)
    // Blocks of 16 bytes: each lane counts its line feeds (up to 255 blocks at a time), then
    // the lanes are summed.
    const __m128i lineFeed = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i lanes = _mm_setzero_si128();
        const size_t blocks = std::min<size_t>(255, static_cast<size_t>(end - p) / 16);
        for (size_t b = 0; b < blocks; ++b, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lineFeed));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    return count + static_cast<size_t>(std::count(p, end, '\n'));
}

int32_t ClampCount(size_t count)
{
    return static_cast<int32_t>(
        std::min<size_t>(count, static_cast<size_t>(std::numeric_limits<int32_t>::max())));
}

// Unicode White_Space.
bool IsWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the code point at s[i] of valid UTF-8 and advances i past it.
char32_t NextCodePoint(std::string_view s, size_t& i)
{
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80)
        return c;
    const int trail = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    char32_t cp = c & (0x3F >> trail);
    for (int k = 0; k < trail && i < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

// True when nothing but white space is left once white space is trimmed from both ends.
bool IsBlank(std::string_view line)
{
    size_t i = 0;
    while (i < line.size()) {
        if (!IsWhiteSpace(NextCodePoint(line, i)))
            return false;
    }
    return true;
}

// True when the UTF-8 line holds exactly one character (code point).
bool IsOneCharacter(std::string_view line)
{
    if (line.empty())
        return false;
    size_t i = 0;
    NextCodePoint(line, i);
    return i == line.size();
}

} // namespace

CtImportFile::CtImportFile(std::filesystem::path file, TextEncoding encoding)
    : m_file(std::move(file)), m_encoding(encoding)
{
}

int32_t CtImportFile::RecordCount() const
{
    return ClampCount(m_records.size());
}

bool CtImportFile::Load(CtProgressObserver* observer)
{
    if (m_loaded)
        return true;
    m_loaded = true; // a failed or cancelled load is not repeated
    bool lengthReported = false;
    try {
        if (text::EndsWithIgnoreCase(Name(), ".csv"))
            return LoadCSV(observer, lengthReported);
        return LoadTabDelimited(observer, lengthReported);
    } catch (const std::length_error&) {
        // A record of more than 4 GiB of text.
    } catch (const std::bad_alloc&) {
        // A file too large for the memory at hand.
    }
    // The file cannot be read: keep nothing of it. An observer that has been told the length
    // sees the end of the work, as after any other failure part way.
    m_records = {};
    m_fieldCount = 0;
    if (observer && lengthReported)
        observer->ProgressEnded();
    return false;
}

std::shared_ptr<CtRecord> CtImportFile::Record(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_records.size())
        return nullptr;
    return m_records[static_cast<size_t>(index)];
}

std::string CtImportFile::Name() const
{
    return m_file.filename().string();
}

int32_t CtImportFile::FieldCount() const
{
    return m_fieldCount;
}

const std::vector<std::shared_ptr<CtRecord>>& CtImportFile::Records() const
{
    return m_records;
}

bool CtImportFile::LoadTabDelimited(CtProgressObserver* observer, bool& lengthReported)
{
    if (observer)
        observer->ProgressStarted();
    // The whole file is decoded at once, then split into lines, so every encoding (UTF-16 of
    // either byte order included) reads the same way.
    TextEncoding encoding = m_encoding;
    const std::optional<std::string> text = ReadText(m_file, encoding);
    if (!text)
        return false;

    // A line ends at CR LF, CR or LF. Blank lines are not retained; in the 8-bit encodings
    // and UTF-8 neither is a line of exactly one character. Retained lines are not trimmed.
    const bool keepSingleCharacters = encoding == TextEncoding::UTF16;
    std::vector<std::string_view> lines;
    const std::string_view all(*text);
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t end = std::min(all.find_first_of("\r\n", pos), all.size());
        const std::string_view line = all.substr(pos, end - pos);
        pos = end;
        if (pos < all.size())
            pos += (all[pos] == '\r' && pos + 1 < all.size() && all[pos + 1] == '\n') ? 2 : 1;
        if (IsBlank(line) || (!keepSingleCharacters && IsOneCharacter(line)))
            continue;
        lines.push_back(line);
    }

    if (observer)
        observer->ProgressLength(ClampCount(lines.size()));
    lengthReported = true;
    m_records.reserve(lines.size());
    int32_t largest = 0;
    // Each line becomes one record: its text without the tabs, and where each field ends.
    std::string texts;
    std::vector<uint32_t> ends;
    for (const std::string_view line : lines) {
        if (line.size() > std::numeric_limits<uint32_t>::max())
            throw std::length_error("CtImportFile: line larger than 4 GiB");
        texts.clear();
        ends.clear();
        size_t start = 0;
        for (;;) {
            const size_t tab = std::min(line.find('\t', start), line.size());
            texts.append(line, start, tab - start);
            ends.push_back(static_cast<uint32_t>(texts.size()));
            if (tab == line.size())
                break;
            start = tab + 1;
        }
        auto record = CtRecord::Make(texts, ends);
        largest = std::max(largest, record->FieldCount());
        m_records.push_back(record);
        if (observer && observer->ProgressStep(record))
            return true;
    }
    m_fieldCount = largest;
    if (observer)
        observer->ProgressEnded();
    return true;
}

bool CtImportFile::LoadCSV(CtProgressObserver* observer, bool& lengthReported)
{
    if (observer)
        observer->ProgressStarted();
    TextEncoding encoding = m_encoding;
    std::optional<std::string> text = ReadText(m_file, encoding);
    if (!text)
        return false;

    if (observer) {
        // Pieces of the text between line feeds, the last one included: sizes the progress.
        const size_t lineFeeds = CountLineFeeds(*text);
        observer->ProgressLength(ClampCount(lineFeeds + 1));
    }
    lengthReported = true;

    CSVParser parser(std::move(*text), false); // takes the one copy of the text
    text.reset();
    int32_t largest = 0;
    while (!parser.Eof()) {
        auto record = CtRecord::Make(parser.Values(), parser.ValueEnds());
        if (record->FieldCount() >= 1) {
            largest = std::max(largest, record->FieldCount());
            m_records.push_back(record);
            if (observer && observer->ProgressStep(record))
                return true;
        }
        parser.MoveNext();
    }
    m_fieldCount = largest;
    if (observer)
        observer->ProgressEnded();
    return true;
}
