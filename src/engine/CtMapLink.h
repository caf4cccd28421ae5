#pragma once
// One link of a mapping: an import column and a destination field ID with a label (a simple
// link), or a field ID and a label with one sub-link per mapped part (a compound link, such
// as a postal address).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CtRecord;

class CtMapLink
{
public:
    // The import column, counted from 0; not used by a compound link.
    int32_t ImportField = 0;
    // The destination field ID ("FirstName", "Address"; in a sub-link a part such as "Street").
    std::string AddressBookField;
    // The label of this instance of a multi-value field; empty when none.
    std::string Label;

    // The record's text in column ImportField, or the empty text when the record has no such
    // column (a short record, or a negative column).
    std::string Value(const CtRecord& record) const;

    // Appends that very link (not a copy) to the sub-links.
    void AppendSubLink(std::shared_ptr<CtMapLink> link);
    int32_t SubLinkCount() const;
    // The sub-link at `index`; throws std::out_of_range outside 0 to SubLinkCount() - 1.
    std::shared_ptr<CtMapLink> SubLink(int32_t index) const;
    // The first sub-link whose field ID equals `id` without regard to case; null when none.
    std::shared_ptr<CtMapLink> SubLink(std::string_view id) const;

private:
    std::vector<std::shared_ptr<CtMapLink>> m_links;
};
