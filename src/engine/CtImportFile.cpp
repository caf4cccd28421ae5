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

// Whether a tab-delimited line is kept, from its fields' texts back to back (`text`, the
// tabs left out) and their number. A blank line is not kept (tabs are white space too); in
// the 8-bit encodings and UTF-8 neither is a line of exactly one character.
bool Retained(std::string_view text, size_t fields, bool keepOneCharacter)
{
    if (IsBlank(text))
        return false;
    return keepOneCharacter || fields != 1 || !IsOneCharacter(text);
}

// The text of an import file, read in pieces and decoded to UTF-8 as they arrive. UTF-8 comes
// as the file holds it (the reader checks it); UTF-16 and the single-byte encodings are
// decoded piece by piece; any other encoding is read and decoded whole.
class PieceText
{
public:
    PieceText(const std::filesystem::path& path, TextEncoding chosen)
        : m_file(path), m_encoding(chosen), m_piece(t_pieceSize)
    {
    }

    // Reads the first piece; false when the file did not open or cannot be read.
    bool Open()
    {
        if (!m_file.IsOpen())
            return false;
        m_capacity = m_piece + kTail;
        m_text = std::make_unique_for_overwrite<char[]>(m_capacity);
        const std::optional<size_t> got = m_file.Read(m_text.get(), m_piece);
        if (!got)
            return false;
        m_length = *got;
        m_consumed = *got;
        m_encoding = EncodingOf(std::string_view(m_text.get(), m_length), m_encoding);
        m_decoder = std::make_unique<text::PieceDecoder>(m_encoding);
        // A UTF-16 file's last byte without a partner is no character: it is not read. (A
        // byte-order mark is two bytes, so the count is odd with or without one.)
        m_readable =
            m_encoding == TextEncoding::UTF16 ? m_file.Size() & ~uint64_t{1} : m_file.Size();
        if (text::EncodingName(m_encoding) == "UTF-8") {
            m_checkUtf8 = true;
            if (std::string_view(m_text.get(), m_length).starts_with("\xEF\xBB\xBF"))
                m_start = 3; // the byte-order mark is no character
            m_final = m_consumed >= m_file.Size();
            m_chars = m_text.get();
            return true;
        }
        if (m_decoder->Decodes()) {
            // The first piece goes to a buffer of its own and comes back decoded; the next
            // ones are read there.
            m_raw = std::make_unique_for_overwrite<char[]>(m_piece);
            std::memcpy(m_raw.get(), m_text.get(), m_length);
            const size_t take = static_cast<size_t>(std::min<uint64_t>(m_length, m_readable));
            m_final = m_consumed >= m_readable;
            m_capacity = m_decoder->MaxOutput(m_piece) + kTail;
            m_text = std::make_unique_for_overwrite<char[]>(m_capacity);
            m_length =
                m_decoder->Decode(std::string_view(m_raw.get(), take), m_final, m_text.get());
            m_chars = m_text.get();
            return true;
        }
        // Any other encoding is read whole and decoded at once.
        std::string bytes(m_text.get(), m_length);
        m_text.reset();
        for (;;) {
            const size_t old = bytes.size();
            bytes.resize(old + m_piece);
            const std::optional<size_t> n = m_file.Read(bytes.data() + old, m_piece);
            if (!n)
                return false;
            bytes.resize(old + *n);
            if (*n == 0)
                break;
        }
        m_whole = text::DecodeToUtf8(std::move(bytes), m_encoding);
        m_chars = m_whole.data();
        m_length = m_whole.size();
        m_consumed = m_file.Size();
        m_final = true;
        return true;
    }

    const char* Chars() const { return m_chars; }
    size_t Length() const { return m_length; }
    // No text follows what Chars() holds.
    bool Final() const { return m_final; }
    bool CheckUtf8() const { return m_checkUtf8; }
    // Where the text begins (after a UTF-8 byte-order mark).
    size_t Start() const { return m_start; }
    TextEncoding Encoding() const { return m_encoding; }
    uint64_t Consumed() const { return m_consumed; }
    uint64_t FileSize() const { return m_file.Size(); }
    // The most UTF-8 that the text from `offset` on and the rest of the file can give, but
    // for ill-formed UTF-8, which gives more.
    uint64_t MostLeft(size_t offset) const
    {
        const uint64_t left = m_readable - std::min(m_readable, m_consumed);
        const uint64_t decoded = m_checkUtf8 || !m_decoder ? left : m_decoder->MaxOutput(left);
        return (m_length - offset) + decoded;
    }

    // Drops the text before `offset` (which becomes 0) and reads the next piece after the
    // rest; false when reading fails.
    bool Refill(size_t& offset)
    {
        const size_t tail = m_length - offset;
        const size_t room = m_checkUtf8 ? m_piece : m_decoder->MaxOutput(m_piece);
        if (tail + room > m_capacity) {
            // Not expected: the reader leaves a few characters at most.
            m_capacity = tail + room;
            auto grown = std::make_unique_for_overwrite<char[]>(m_capacity);
            std::memcpy(grown.get(), m_text.get() + offset, tail);
            m_text = std::move(grown);
        } else {
            std::memmove(m_text.get(), m_text.get() + offset, tail);
        }
        m_length = tail;
        offset = 0;
        m_chars = m_text.get();
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(m_piece, m_readable - m_consumed));
        char* const to = m_checkUtf8 ? m_text.get() + m_length : m_raw.get();
        const std::optional<size_t> n = want ? m_file.Read(to, want) : size_t{0};
        if (!n)
            return false;
        m_consumed += *n;
        m_final = *n == 0 || m_consumed >= m_readable;
        if (m_checkUtf8)
            m_length += *n;
        else
            m_length += m_decoder->Decode(std::string_view(m_raw.get(), *n), m_final,
                                          m_text.get() + m_length);
        return true;
    }

private:
    // Room for the characters that the reader leaves unread at the end of a piece.
    static constexpr size_t kTail = 64;

    sys::FileReader m_file;
    TextEncoding m_encoding;
    const size_t m_piece;
    std::unique_ptr<text::PieceDecoder> m_decoder;
    std::unique_ptr<char[]> m_text; // the decoded text
    std::unique_ptr<char[]> m_raw;  // a piece to decode
    std::string m_whole;            // the text of an encoding decoded whole
    const char* m_chars = nullptr;
    size_t m_capacity = 0;
    size_t m_length = 0;
    size_t m_start = 0;
    uint64_t m_consumed = 0; // bytes of the file read so far
    uint64_t m_readable = 0; // bytes of the file that are read
    bool m_final = false;
    bool m_checkUtf8 = false;
};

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
        const bool loaded =
            LoadRecords(observer, !text::EndsWithIgnoreCase(Name(), ".csv"), lengthReported);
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

bool CtImportFile::LoadRecords(CtProgressObserver* observer, bool tabDelimited,
                               bool& lengthReported)
{
    if (observer)
        observer->ProgressStarted();
    PieceText text(m_file, m_encoding);
    if (!text.Open())
        return false;
    // Tab-delimited UTF-16 keeps lines of one character.
    const bool keepOneCharacter = text.Encoding() == TextEncoding::UTF16;

    // The records' values go straight to the store that the records view; the text is read
    // piece by piece, and a record that a piece ends in is read on into the next one.
    auto store = std::make_shared<CtRecordStore>();
    CSVRecordReader reader(tabDelimited ? CSVRecordReader::Syntax::TabDelimited
                                        : CSVRecordReader::Syntax::Csv);
    reader.SetText(text.Chars(), text.Length(), text.Final(), text.CheckUtf8());
    size_t offset = text.Start();
    std::vector<uint32_t> ends;
    CSVRecordReader::Values values;
    values.ends = &ends;
    constexpr size_t kRecordRoom = 4096;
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
    // The observer learns the number of records: the exact number once the whole file is
    // read; a CSV file's once the first piece is read, estimated from the file's size when
    // that was not the whole file.
    const auto reportLength = [&]() {
        size_t count = store->Count();
        const uint64_t read =
            text.Consumed() - std::min<uint64_t>(text.Consumed(), text.Length() - offset);
        if (!text.Final() && read > 0)
            count = static_cast<size_t>(static_cast<double>(count) *
                                        static_cast<double>(text.FileSize()) /
                                        static_cast<double>(read));
        try {
            m_records.reserve(
                text.Final() ? count
                             : std::min<size_t>(count + count / 16 + 16, text.FileSize() / 2 + 16));
        } catch (const std::bad_alloc&) {
            // The records find room as they come.
        }
        if (observer)
            observer->ProgressLength(ClampCount(count));
        lengthReported = true;
    };

    for (;;) {
        if (!reader.InRecord()) {
            if (offset >= text.Length() && text.Final())
                break;
            values.text = store->Room(kRecordRoom);
            values.room = store->Left();
        }
        const CSVRecordReader::Result result = reader.Read(offset, values);
        if (result == CSVRecordReader::Result::Record) {
            if (tabDelimited && !Retained(std::string_view(values.text, values.size), ends.size(),
                                          keepOneCharacter))
                continue; // the next line is written over it
            store->Add(values.size, ends);
            if (!tabDelimited && lengthReported && !deliver())
                return true;
        } else if (result == CSVRecordReader::Result::MoreRoom) {
            // Twice the room, but no more than the rest of the file can fill, so that one
            // long record takes about its own size.
            const size_t slack = 2 * CSVRecordReader::kSlack;
            const size_t need = values.size + 3 * (text.Length() - offset) + slack;
            const uint64_t most = values.size + text.MostLeft(offset) + slack;
            const size_t room = static_cast<size_t>(
                std::max<uint64_t>(need, std::min<uint64_t>(2 * values.room, most)));
            values.text = store->Grow(values.size, room);
            values.room = store->Left();
        } else {
            if (!tabDelimited) {
                if (!lengthReported && store->Count() > 0)
                    reportLength();
                if (lengthReported && !deliver())
                    return true;
            }
            if (!text.Refill(offset))
                return false;
            reader.SetText(text.Chars(), text.Length(), text.Final(), text.CheckUtf8());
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
