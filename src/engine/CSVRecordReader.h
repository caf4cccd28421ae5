#pragma once
// The reading of one CSV record, shared by CSVParser and the import file's loader. The syntax
// is CSVParser's (see CSVParser.h).
//
// The text may come in pieces: a reader told that more text follows stops where a record
// would need a character it has not got, and the record is read again once the text has
// grown. The values go to a buffer of the caller's; a reader short of room there stops too.
#include <cstddef>
#include <cstdint>
#include <vector>

class CSVRecordReader
{
public:
    // Room the reader may write past the end of a value, so that short values are copied in
    // whole blocks.
    static constexpr size_t kSlack = 32;

    // Where the values of one record go: back to back from `text`, which has `room` bytes
    // (kSlack of them spare), and the end of each in `ends`.
    struct Values
    {
        char* text = nullptr;
        size_t room = 0;
        size_t size = 0; // bytes written
        std::vector<uint32_t>* ends = nullptr;
    };

    enum class Result {
        Record,   // a record has been read
        MoreText, // the record goes on past the text read so far
        MoreRoom, // the record's values need more room
    };

    // Reads from `length` characters at `text`. `final`: no text follows. `checkUtf8`: the
    // text may hold ill-formed UTF-8, which the values get as U+FFFD, as text::DecodeToUtf8
    // gives it.
    void SetText(const char* text, size_t length, bool final, bool checkUtf8);

    // Reads the record at `offset` into `values` (emptied first) and, with Result::Record,
    // moves `offset` past it. A record of more than 4 GiB of values throws std::length_error.
    Result Read(size_t& offset, Values& values);
    // Whether the record last read ended at a line break (else at the end of the text).
    bool EndedAtLineBreak() const { return m_lineBreak; }

private:
    size_t NextStop(size_t from, bool quotesOnly)
    {
        while (from < m_length) {
            if (m_base == kNoWindow || from - m_base >= 64)
                Load(from & ~size_t{63});
            const uint64_t bits = (quotesOnly ? m_quotes : m_stops) >> (from - m_base);
            if (bits)
                return from + static_cast<size_t>(__builtin_ctzll(bits));
            from = m_base + 64;
        }
        return m_length;
    }
    void Load(size_t base);
    bool Append(Values& values, const char* from, size_t length, size_t available);
    bool AppendChecked(Values& values, const char* from, size_t length);

    static constexpr size_t kNoWindow = ~size_t{0};

    const char* m_text = nullptr;
    size_t m_length = 0;
    bool m_final = true;
    bool m_checkUtf8 = false;
    bool m_lineBreak = false;
    // The text is looked at in windows of 64 characters; each window's stops are worked out
    // once, as bit masks: bit i stands for the character at m_base + i.
    size_t m_base = kNoWindow;
    uint64_t m_quotes = 0; // quotes
    uint64_t m_stops = 0;  // quotes, commas, CRs and LFs
};
