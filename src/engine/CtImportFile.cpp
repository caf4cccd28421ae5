#include "engine/CtImportFile.h"

#include "engine/CSVParser.h"
#include "engine/CtProgressObserver.h"
#include "platform/text/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// The whole content of the file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat info = {};
    std::string bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        bytes.resize(static_cast<size_t>(info.st_size));
    size_t used = 0;
    for (;;) {
        ssize_t got;
        if (used < bytes.size()) {
            got = ::read(fd, bytes.data() + used, bytes.size() - used);
        } else {
            // The expected size is read (or unknown): look for more.
            char more[65536];
            got = ::read(fd, more, sizeof more);
            if (got > 0) {
                bytes.resize(used);
                bytes.append(more, static_cast<size_t>(got));
            }
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    bytes.resize(used);
    return bytes;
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
    if (text::EndsWithIgnoreCase(Name(), ".csv"))
        return LoadCSV(observer);
    return LoadTabDelimited(observer);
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

bool CtImportFile::LoadTabDelimited(CtProgressObserver* observer)
{
    if (observer)
        observer->ProgressStarted();
    std::optional<std::string> bytes = ReadWholeFile(m_file);
    if (!bytes)
        return false;
    // The whole file is decoded at once, then split into lines, so every encoding (UTF-16 of
    // either byte order included) reads the same way.
    const std::string text = text::DecodeToUtf8(std::move(*bytes), m_encoding);
    bytes.reset();

    // A line ends at CR LF, CR or LF. Blank lines are not retained; in the 8-bit encodings
    // and UTF-8 neither is a line of exactly one character. Retained lines are not trimmed.
    const bool keepSingleCharacters = m_encoding == TextEncoding::UTF16;
    std::vector<std::string_view> lines;
    const std::string_view all(text);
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
    m_records.reserve(lines.size());
    int32_t largest = 0;
    for (const std::string_view line : lines) {
        std::vector<std::string> fields;
        fields.reserve(static_cast<size_t>(std::count(line.begin(), line.end(), '\t')) + 1);
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            if (tab == std::string_view::npos) {
                fields.emplace_back(line.substr(start));
                break;
            }
            fields.emplace_back(line.substr(start, tab - start));
            start = tab + 1;
        }
        auto record = std::make_shared<CtRecord>(std::move(fields));
        if (record->FieldCount() < 1)
            continue;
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

bool CtImportFile::LoadCSV(CtProgressObserver* observer)
{
    if (observer)
        observer->ProgressStarted();
    std::optional<std::string> bytes = ReadWholeFile(m_file);
    if (!bytes)
        return false;
    std::string text = text::DecodeToUtf8(std::move(*bytes), m_encoding);
    bytes.reset();

    if (observer) {
        // Pieces of the text between line feeds, the last one included: sizes the progress.
        size_t lineFeeds = 0;
        for (const char *p = text.data(), *end = p + text.size();
             (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))));
             ++p)
            ++lineFeeds;
        observer->ProgressLength(ClampCount(lineFeeds + 1));
    }

    CSVParser parser(std::move(text), false);
    int32_t largest = 0;
    while (!parser.Eof()) {
        std::vector<std::string> values = parser.TakeValues();
        if (values.capacity() > values.size() + values.size() / 4)
            values.shrink_to_fit();
        auto record = std::make_shared<CtRecord>(std::move(values));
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
