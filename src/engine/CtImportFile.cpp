#include "engine/CtImportFile.h"

#include "engine/CSVRecordReader.h"
#include "engine/CtProgressObserver.h"
#include "platform/system/SafeFile.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>
#include <functional>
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

// The most bytes read from the file at a time.
constexpr size_t kPieceSize = size_t{256} << 10;
thread_local size_t t_pieceSize = kPieceSize;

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

void CtImportFile::SetPieceSizeForTesting(size_t bytes)
{
    t_pieceSize = bytes ? std::max<size_t>(bytes, 4) : kPieceSize;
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
        const bool loaded = text::EndsWithIgnoreCase(Name(), ".csv")
                                ? LoadCSV(observer, lengthReported)
                                : LoadTabDelimited(observer, lengthReported);
        if (loaded)
            return true;
        // The file did not open, or reading it failed part way.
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
    sys::FileReader file(m_file);
    if (!file.IsOpen())
        return false;

    // The file is read in pieces, each decoded to UTF-8 (UTF-8 itself is checked while it is
    // parsed), and parsed as it arrives. `text` holds the text not parsed yet; the records'
    // values go straight to the store that the records view.
    const size_t kPiece = t_pieceSize;
    size_t capacity = 2 * kPiece;
    auto text = std::make_unique_for_overwrite<char[]>(capacity);
    size_t length = 0;     // characters in `text`
    size_t offset = 0;     // the first of them not parsed yet
    uint64_t consumed = 0; // bytes of the file read so far
    std::optional<size_t> got = file.Read(text.get(), kPiece);
    if (!got)
        return false;
    length = *got;
    consumed = *got;
    const TextEncoding encoding = EncodingOf(std::string_view(text.get(), length), m_encoding);
    text::PieceDecoder decoder(encoding);
    const bool utf8 = text::EncodingName(encoding) == "UTF-8";
    // A UTF-16 file's last byte without a partner is no character: it is not read. (A
    // byte-order mark is two bytes, so the count is odd with or without one.)
    const uint64_t readable =
        encoding == TextEncoding::UTF16 ? file.Size() & ~uint64_t{1} : file.Size();
    bool final = false;
    std::string whole; // the text of an encoding decoded whole
    const char* chars = text.get();
    if (utf8) {
        if (std::string_view(text.get(), length).starts_with("\xEF\xBB\xBF"))
            offset = 3; // the byte-order mark is no character
        final = consumed >= file.Size();
    } else if (decoder.Decodes()) {
        // The first piece goes to a buffer of its own and comes back decoded.
        size_t rawSize = kPiece;
        auto raw = std::make_unique_for_overwrite<char[]>(rawSize);
        std::memcpy(raw.get(), text.get(), length);
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, readable));
        final = consumed >= readable;
        capacity = std::max(capacity, decoder.MaxOutput(kPiece) + kPiece);
        text = std::make_unique_for_overwrite<char[]>(capacity);
        length = decoder.Decode(std::string_view(raw.get(), take), final, text.get());
        chars = text.get();
        // Further pieces are read into `raw` from now on.
        const auto refill = [&]() -> bool {
            const size_t tail = length - offset;
            std::memmove(text.get(), text.get() + offset, tail);
            length = tail;
            offset = 0;
            // A record longer than a piece is read in ever larger pieces, so that it is not
            // parsed again once per piece.
            if (tail > rawSize) {
                rawSize = tail;
                raw = std::make_unique_for_overwrite<char[]>(rawSize);
            }
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(rawSize, readable - consumed));
            const std::optional<size_t> n = want ? file.Read(raw.get(), want) : size_t{0};
            if (!n)
                return false;
            consumed += *n;
            final = *n == 0 || consumed >= readable;
            if (length + decoder.MaxOutput(*n) > capacity) {
                capacity = std::max(2 * capacity, length + decoder.MaxOutput(*n));
                auto grown = std::make_unique_for_overwrite<char[]>(capacity);
                std::memcpy(grown.get(), text.get(), length);
                text = std::move(grown);
            }
            length += decoder.Decode(std::string_view(raw.get(), *n), final, text.get() + length);
            chars = text.get();
            return true;
        };
        return ParseCSV(chars, length, offset, final, false, refill, observer, lengthReported,
                        consumed, file.Size());
    } else {
        // Any other encoding is read whole and decoded at once.
        std::string bytes(text.get(), length);
        text.reset();
        for (;;) {
            const size_t old = bytes.size();
            bytes.resize(old + kPiece);
            const std::optional<size_t> n = file.Read(bytes.data() + old, kPiece);
            if (!n)
                return false;
            bytes.resize(old + *n);
            if (*n == 0)
                break;
        }
        whole = text::DecodeToUtf8(std::move(bytes), encoding);
        chars = whole.data();
        length = whole.size();
        final = true;
        consumed = file.Size();
        const auto none = []() { return false; };
        return ParseCSV(chars, length, offset, final, false, none, observer, lengthReported,
                        consumed, file.Size());
    }

    // UTF-8 is read straight into `text`.
    const auto refill = [&]() -> bool {
        const size_t tail = length - offset;
        std::memmove(text.get(), text.get() + offset, tail);
        length = tail;
        offset = 0;
        if (capacity - length < kPiece) {
            // A record longer than the room left: the room grows.
            capacity = std::max(2 * capacity, length + kPiece);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            std::memcpy(grown.get(), text.get(), length);
            text = std::move(grown);
        }
        const std::optional<size_t> n = file.Read(text.get() + length, capacity - length);
        if (!n)
            return false;
        length += *n;
        consumed += *n;
        final = *n == 0 || consumed >= file.Size();
        chars = text.get();
        return true;
    };
    return ParseCSV(chars, length, offset, final, true, refill, observer, lengthReported, consumed,
                    file.Size());
}

bool CtImportFile::ParseCSV(const char*& chars, size_t& length, size_t& offset, bool& final,
                            bool checkUtf8, const std::function<bool()>& refill,
                            CtProgressObserver* observer, bool& lengthReported,
                            const uint64_t& consumed, uint64_t fileSize)
{
    auto store = std::make_shared<CtRecordStore>();
    CSVRecordReader reader;
    reader.SetText(chars, length, final, checkUtf8);
    std::vector<uint32_t> ends;
    CSVRecordReader::Values values;
    values.ends = &ends;
    constexpr size_t kRecordRoom = 4096;
    size_t room = kRecordRoom;
    size_t delivered = 0; // records added to m_records (and, with an observer, stepped)
    int32_t largest = 0;

    // Hands the records read so far to m_records; false when the observer cancels.
    const auto deliver = [&]() {
        for (; delivered < store->Count(); ++delivered) {
            CtRecord* const record = store->At(delivered);
            largest = std::max(largest, record->FieldCount());
            m_records.push_back(CtRecordStore::Share(store, record));
            if (observer && observer->ProgressStep(m_records.back())) {
                store->Truncate(delivered + 1);
                return false;
            }
        }
        return true;
    };
    // The observer learns the number of records once the first piece is read: all of them
    // when that was the whole file, else as many as the file's size makes of those read.
    const auto reportLength = [&]() {
        size_t count = store->Count();
        const uint64_t read = consumed - std::min<uint64_t>(consumed, length - offset);
        if (!final && read > 0)
            count = static_cast<size_t>(static_cast<double>(count) * static_cast<double>(fileSize) /
                                        static_cast<double>(read));
        try {
            m_records.reserve(std::min<size_t>(count + count / 16 + 16, fileSize / 2 + 16));
        } catch (const std::bad_alloc&) {
            // The records find room as they come.
        }
        if (observer)
            observer->ProgressLength(ClampCount(count));
        lengthReported = true;
    };

    for (;;) {
        if (offset >= length && final)
            break;
        values.text = store->Room(room);
        values.room = store->Left();
        const CSVRecordReader::Result result = reader.Read(offset, values);
        if (result == CSVRecordReader::Result::Record) {
            store->Add(values.size, ends);
            room = kRecordRoom;
            if (lengthReported && !deliver())
                return true;
        } else if (result == CSVRecordReader::Result::MoreRoom) {
            room = std::max(room, values.room) * 2;
        } else {
            if (!lengthReported && store->Count() > 0)
                reportLength();
            if (lengthReported && !deliver())
                return true;
            if (!refill())
                return false;
            reader.SetText(chars, length, final, checkUtf8);
        }
    }
    if (!lengthReported)
        reportLength();
    if (!deliver())
        return true;
    m_fieldCount = largest;
    if (observer)
        observer->ProgressEnded();
    return true;
}
