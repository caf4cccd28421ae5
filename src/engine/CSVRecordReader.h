#pragma once
// The reading of one record of an import file, shared by CSVParser and the import file's
// loaders: a CSV record, in CSVParser's syntax (see CSVParser.h), or a line of tab-delimited
// text (its fields the pieces between its tabs; it ends at CR LF, CR or LF, or at the end of
// the text).
//
// The text may come in pieces: a reader told that more text follows stops where a record
// would need a character it has not got, and goes on with the same record from there once
// the caller has read more text. The values go to a buffer of the caller's; a reader short of
// room there stops too, and goes on once the caller has given it more room (with what it
// wrote kept). So a record is read once, however long, and the text read before the point
// where the reader stopped is no longer needed.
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

    enum class Syntax { Csv, TabDelimited };

    explicit CSVRecordReader(Syntax syntax = Syntax::Csv) : m_tabs(syntax == Syntax::TabDelimited)
    {
    }

    // Reads from `length` characters at `text`. `final`: no text follows. `checkUtf8`: the
    // text may hold ill-formed UTF-8, which the values get as U+FFFD, as text::DecodeToUtf8
    // gives it.
    void SetText(const char* text, size_t length, bool final, bool checkUtf8);

    // Reads the record at `offset` into `values` (emptied first when a record begins) and
    // moves `offset` past what it has read. With Result::MoreText the caller reads more text,
    // and passes the text from `offset` on to SetText; with Result::MoreRoom it gives
    // `values` more room, keeping its first `values.size` bytes and its ends. Either way the
    // next Read goes on with the same record. A record of more than 4 GiB of values throws
    // std::length_error.
    Result Read(size_t& offset, Values& values);
    // Whether a record has begun and not ended yet.
    bool InRecord() const { return m_phase != Phase::Idle; }
    // Whether the record last read ended at a line break (else at the end of the text).
    bool EndedAtLineBreak() const { return m_lineBreak; }

private:
    // Where a reading stopped: between records, before a field, in the blanks, tabs and
    // opening quote that lead a CSV field, or in a field's value.
    enum class Phase { Idle, Start, LeadIn, Value };

    Result ReadCsv(size_t& offset, Values& values);
    Result ReadLine(size_t& offset, Values& values);
    // Where the text of the run from `from` to the end of the text may be cut so that no
    // character is cut in two: before a character that the text ends in the middle of.
    size_t WholeCharactersEnd(size_t from) const;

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
    // Appends the text from `offset` to `to` to the values and moves `offset` to `to`; false,
    // with nothing appended and `offset` where it was, when the values need more room.
    bool Take(size_t& offset, size_t to, Values& values);
    // The record goes on past the end of the text read so far: takes the rest of the text
    // (up to a character the text ends in the middle of) and asks for more text, or for more
    // room when the values lack it.
    Result GoOnInTextToCome(size_t& offset, Values& values);
    bool Append(Values& values, const char* from, size_t length, size_t available);
    bool AppendChecked(Values& values, const char* from, size_t length);

    static constexpr size_t kNoWindow = ~size_t{0};

    const bool m_tabs;
    const char* m_text = nullptr;
    size_t m_length = 0;
    bool m_final = true;
    bool m_checkUtf8 = false;
    bool m_lineBreak = false;
    Phase m_phase = Phase::Idle;
    bool m_quoted = false; // the CSV field being read is quoted
    // The text is looked at in windows of 64 characters; each window's stops are worked out
    // once, as bit masks: bit i stands for the character at m_base + i.
    size_t m_base = kNoWindow;
    uint64_t m_quotes = 0; // quotes
    uint64_t m_stops = 0;  // CSV: quotes, commas, CRs and LFs; tab-delimited: tabs, CRs and LFs
};
