/*
 * Builds and reads field definitions arranged as a tree. Each node is made by Create through the
 * private Token, so outside code cannot construct one directly. A parent owns its parts through
 * shared pointers, and each part points back to it through a weak Parent, so the links form no
 * ownership cycle. Clone copies a whole subtree.
 */
#include "engine/CtAddressBookField.h"

#include <stdexcept>

namespace {

template <typename T> const T& At(const std::vector<T>& items, int32_t index)
{
    // Negativity is checked first, so the cast to size_t never turns -1 into a huge index that
    // might slip through.
    if (index < 0 || static_cast<size_t>(index) >= items.size())
        throw std::out_of_range("CtAddressBookField: index out of range");
    return items[static_cast<size_t>(index)];
}

} // namespace

CtAddressBookField::CtAddressBookField(Token, std::string id) : m_id(std::move(id)) {}

std::shared_ptr<CtAddressBookField>
CtAddressBookField::Create(std::string id,
                           std::vector<std::shared_ptr<CtAddressBookField>> subFields)
{
    // make_shared needs a public constructor, and Token is what keeps that constructor closed to
    // callers outside the class.
    auto field = std::make_shared<CtAddressBookField>(Token{}, std::move(id));
    for (auto& sub : subFields) {
        if (!sub)
            continue; // a missing part is no part
        // A part that already had a Parent is taken over by the new field.
        sub->Parent = field;
        field->m_subFields.push_back(std::move(sub));
    }
    return field;
}

void CtAddressBookField::AppendLabel(std::string label)
{
    m_labels.push_back(std::move(label));
}

int32_t CtAddressBookField::LabelCount() const
{
    return static_cast<int32_t>(m_labels.size());
}

const std::string& CtAddressBookField::Label(int32_t index) const
{
    return At(m_labels, index);
}

int32_t CtAddressBookField::SubFieldCount() const
{
    return static_cast<int32_t>(m_subFields.size());
}

std::shared_ptr<CtAddressBookField> CtAddressBookField::SubField(int32_t index) const
{
    return At(m_subFields, index);
}

std::shared_ptr<CtAddressBookField> CtAddressBookField::Clone() const
{
    // Made without parts, so the loop below can attach fresh copies whose Parent is the copy
    // rather than this field.
    auto copy = Create(m_id);
    copy->CustomLabel = CustomLabel;
    copy->m_labels = m_labels;
    copy->Multiple = Multiple;
    copy->Parent = Parent;
    for (const auto& sub : m_subFields) {
        // The recursion goes as deep as the parts are nested.
        auto subCopy = sub->Clone();
        subCopy->Parent = copy;
        copy->m_subFields.push_back(std::move(subCopy));
    }
    return copy;
}
