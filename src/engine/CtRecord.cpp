#include "engine/CtRecord.h"

#include <utility>

CtRecord::CtRecord(std::vector<std::string> fields) : m_fields(std::move(fields)) {}

void CtRecord::AppendField(std::string text)
{
    m_fields.push_back(std::move(text));
}

const std::string& CtRecord::Field(int32_t index) const
{
    static const std::string empty;
    if (index < 0 || static_cast<size_t>(index) >= m_fields.size())
        return empty;
    return m_fields[static_cast<size_t>(index)];
}

int32_t CtRecord::FieldCount() const
{
    return static_cast<int32_t>(m_fields.size());
}
