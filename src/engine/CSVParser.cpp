/*
 * Reads comma-separated records from text held whole in memory. Each ParseNextLine runs a fresh
 * CSVRecordReader from m_offset, growing one shared buffer until a whole record fits. The record's
 * values lie back to back in that buffer, with a list of where each one ends. CSVField objects are
 * made per index only when asked for, and kept until the next record. With useFirstLine, the first
 * record's values become the names; otherwise NameAt falls back to "field" plus the position.
 */
#include "engine/CSVParser.h"

#include "engine/CSVRecordReader.h"

#include "platform/system/SafeFile.h"
#include "platform/text/Encoding.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

CSVField::CSVField(std::string name, std::string value)
    : Value(std::move(value)), Name(std::move(name))
{
}

CSVMid::CSVMid(std::string text) : m_chars(std::move(text)) {}

std::string CSVMid::Substring(int64_t start, int64_t length) const
{
    // Counted from 1, and substr cuts the length at the end: for "abc", Substring(2, 5) gives
    // "bc".
    if (start < 1 || length <= 0 || static_cast<uint64_t>(start) > m_chars.size())
        return {};
    return m_chars.substr(static_cast<size_t>(start - 1), static_cast<size_t>(length));
}

CSVParser::CSVParser(std::string text, bool useFirstLine)
    : m_mid(std::move(text)), m_useFirstLine(useFirstLine)
{
    // The first call uses up the names line, and the second makes the first data record current.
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
    // m_fields is cleared for each record and sized to its field count on the first request, so
    // each index caches its own object.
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
        // A linear search, so with duplicate names the first one wins.
        if (text::EqualsIgnoreCase(NameAt(i), name))
            return IdxField(static_cast<int32_t>(i + 1));
    }
    return nullptr;
}

void CSVParser::MoveFirst()
{
    // m_onFirstLine is not reset, so the names line comes back as an ordinary record.
    m_offset = 0;
    m_eof = false;
    ParseNextLine();
}

std::string CSVParser::NameAt(size_t index) const
{
    if (index < m_fieldNames.size())
        return m_fieldNames[index];
    // For example, index 2 with no name gives "field3".
    return "field" + std::to_string(index + 1);
}

std::string_view CSVParser::ValueAt(size_t index) const
{
    // With ends {3, 5}, value 1 runs from byte 3 to byte 5.
    const size_t begin = index == 0 ? 0 : m_valueEnds[index - 1];
    return Values().substr(begin, m_valueEnds[index] - begin);
}

void CSVParser::ParseNextLine()
{
    const size_t length = m_mid.Length();
    if (m_offset >= length) {
        // m_fields is not cleared, so fields already handed out stay valid.
        m_eof = true; // the last record stays current
        return;
    }
    m_fields.clear();
    CSVRecordReader reader;
    reader.SetText(m_mid.Data(), length, true, false);
    CSVRecordReader::Values values{m_values.data(), m_values.size(), 0, &m_valueEnds};
    // With the whole text present, Read returns only Record or MoreRoom. The empty buffer fails at
    // once and is grown to 256 bytes, then doubled on each later failure.
    while (reader.Read(m_offset, values) != CSVRecordReader::Result::Record) {
        // More room, keeping the values read so far: the reader goes on from where it stopped.
        m_values.resize(std::max(m_values.size() * 2, size_t{256}));
        values.text = m_values.data();
        values.room = m_values.size();
    }
    m_valuesLength = values.size;
    if (m_useFirstLine && m_onFirstLine) [[unlikely]] {
        // The record's values are the field names.
        for (size_t i = 0; i < m_valueEnds.size(); ++i)
            m_fieldNames.emplace_back(ValueAt(i));
        m_valueEnds.clear();
        m_valuesLength = 0;
    }
    // Cleared only when a record ends at a line break, so later records never give names.
    if (reader.EndedAtLineBreak())
        m_onFirstLine = false;
}
