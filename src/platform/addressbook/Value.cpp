/*
 * Add takes a value only when the variant holds the alternative that matches the type given at
 * construction; otherwise it returns false, so each entry added holds that alternative.
 */
#include "platform/addressbook/Value.h"

namespace ab {

bool MultiValue::Add(EntryValue value, std::string label)
{
    const bool fits =
        (m_type == ValueType::String && std::holds_alternative<std::string>(value)) ||
        (m_type == ValueType::Date && std::holds_alternative<Date>(value)) ||
        (m_type == ValueType::Dictionary && std::holds_alternative<Dictionary>(value));
    if (!fits)
        return false;
    m_entries.push_back(Entry{std::move(label), std::move(value)});
    return true;
}

} // namespace ab
