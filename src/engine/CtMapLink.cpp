/*
 * Reads a link's value from a record by column, and keeps its sub-links as shared pointers in the
 * order they were appended, found by position or by case-insensitive ID.
 */
#include "engine/CtMapLink.h"

#include "engine/CtRecord.h"
#include "platform/text/Text.h"

#include <stdexcept>

std::string CtMapLink::Value(const CtRecord& record) const
{
    // A column past the record's end, such as 3 in a record of 3 fields, gives empty text instead
    // of failing.
    if (ImportField < 0 || ImportField >= record.FieldCount())
        return {};
    return std::string(record.Field(ImportField));
}

void CtMapLink::AppendSubLink(std::shared_ptr<CtMapLink> link)
{
    if (link)
        m_links.push_back(std::move(link));
}

int32_t CtMapLink::SubLinkCount() const
{
    return static_cast<int32_t>(m_links.size());
}

std::shared_ptr<CtMapLink> CtMapLink::SubLink(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_links.size())
        throw std::out_of_range("CtMapLink: sub-link index out of range");
    return m_links[static_cast<size_t>(index)];
}

std::shared_ptr<CtMapLink> CtMapLink::SubLink(std::string_view id) const
{
    for (const auto& link : m_links) {
        if (text::EqualsIgnoreCase(link->AddressBookField, id))
            return link;
    }
    return nullptr;
}
