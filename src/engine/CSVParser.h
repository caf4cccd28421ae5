#pragma once
// Reader of comma-separated text, one record at a time.
//
// The syntax: a record ends at an unquoted CR, LF or CR LF, or at the end of the text; a field
// ends at an unquoted comma. Leading blanks and tabs of a field are dropped (also just inside
// an opening quote), trailing ones kept. A quote closes a field only when a comma, a line end
// or the end of the text follows it; otherwise it is part of the value. A doubled quote stands
// for one quote, in quoted and unquoted fields alike. Malformed quoting is never an error.
//
// The whole syntax is ASCII, so UTF-8 text is read byte by byte: no byte of a multi-byte
// character can be taken for a separator, a quote or a line end.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One field of a record.
class CSVField
{
public:
    CSVField(std::string name, std::string value);

    std::string Value; // the text after unquoting
    std::string Name;  // "field1", "field2", ... or the name from the first line
};

// The characters of one UTF-8 text, each read directly by position. Positions count bytes:
// the CSV syntax is ASCII, and no byte of a multi-byte character is ASCII.
class CSVMid
{
public:
    CSVMid() = default;
    explicit CSVMid(std::string text);

    // The bytes at positions start to start + length - 1, counted from 1 and cut off at the
    // last byte; the empty text when start lies outside the text.
    std::string Substring(int64_t start, int64_t length) const;

    // The character at `index`, counted from 0; the caller keeps index < Length().
    char At(size_t index) const { return m_chars[index]; }
    const char* Data() const { return m_chars.data(); }
    size_t Length() const { return m_chars.size(); }

private:
    std::string m_chars;
};

class CSVParser
{
public:
    // Parses `text`. When useFirstLine is true the first line holds the field names.
    // The first record is then current, or Eof() is already true when there is none.
    CSVParser(std::string text, bool useFirstLine);
    CSVParser(std::string_view text, bool useFirstLine);
    CSVParser(const char* text, bool useFirstLine);
    // Reads the file's bytes as UTF-8 and continues as the text constructor. When the file
    // does not open, cannot be read or is no regular file (a folder, a pipe or a device, which
    // is never waited on), nothing is read: there are no fields, and Eof() turns true at the
    // first MoveNext() or MoveFirst().
    CSVParser(const std::filesystem::path& file, bool useFirstLine);

    // Reads the next record; at the end of the text sets Eof() and leaves the last record
    // current.
    void MoveNext();
    bool Eof() const;
    // The field at `index`, counted from 1. Throws std::out_of_range for an index below 1
    // or above FieldCount().
    std::shared_ptr<CSVField> IdxField(int32_t index) const;
    int32_t FieldCount() const;
    // The first field whose name equals `name` without regard to case, or nullptr.
    std::shared_ptr<CSVField> Field(std::string_view name) const;
    // Starts again from the first character. The names read from the first line stay; a
    // names line is then read as an ordinary record.
    void MoveFirst();

    // The current record's values back to back, in field order, and where each one ends:
    // value i runs from ValueEnds()[i - 1] (0 for the first) to ValueEnds()[i]. Both stay
    // valid until the next MoveNext() or MoveFirst().
    std::string_view Values() const { return {m_values.data(), m_valuesLength}; }
    const std::vector<uint32_t>& ValueEnds() const { return m_valueEnds; }

private:
    void ParseNextLine();
    std::string NameAt(size_t index) const;
    std::string_view ValueAt(size_t index) const;

    CSVMid m_mid;        // the text being parsed
    size_t m_offset = 0; // index of the next character to read, from 0
    std::vector<std::string> m_fieldNames;
    // Values of the current record's fields, back to back (the first m_valuesLength
    // characters, with room to spare after them), and the end of each. A record's values add
    // up to at most 4 GiB; ParseNextLine() throws std::length_error past that.
    std::string m_values;
    size_t m_valuesLength = 0;
    std::vector<uint32_t> m_valueEnds;
    // Field objects handed out for the current record, made on first request.
    mutable std::vector<std::shared_ptr<CSVField>> m_fields;
    bool m_useFirstLine = false;
    bool m_onFirstLine = true;
    bool m_eof = false;
};
