#pragma once
// One record of an import file: the field texts of one line or one CSV record, in column
// order. Column i of the file is field i, counted from 0. Texts are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

class CtRecord
{
public:
    CtRecord() = default;
    // A record holding `fields`, in order.
    explicit CtRecord(std::vector<std::string> fields);

    // Appends `text` as the last field; an empty text is a field too.
    void AppendField(std::string text);
    // The field at `index`; the empty text when the index lies outside 0 to FieldCount() - 1.
    const std::string& Field(int32_t index) const;
    int32_t FieldCount() const;

private:
    std::vector<std::string> m_fields;
};
