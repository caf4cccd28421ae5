#pragma once
// One destination field of an address book: its ID, the labels offered for its values, its
// custom-label entry, whether it takes several values, and the parts it is made of.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CtAddressBookField
{
    struct Token
    {
    };

public:
    // Makes a field with the given ID and parts; the new field becomes the Parent of each
    // part. A field without parts is made with an empty list.
    static std::shared_ptr<CtAddressBookField>
    Create(std::string id, std::vector<std::shared_ptr<CtAddressBookField>> subFields = {});

    CtAddressBookField(Token, std::string id);
    CtAddressBookField(const CtAddressBookField&) = delete;
    CtAddressBookField& operator=(const CtAddressBookField&) = delete;

    void AppendLabel(std::string label);
    int32_t LabelCount() const;
    // The label at `index`; throws std::out_of_range outside 0 to LabelCount() - 1.
    const std::string& Label(int32_t index) const;

    const std::string& ID() const { return m_id; }

    int32_t SubFieldCount() const;
    // The field's own part at `index`; throws std::out_of_range outside 0 to
    // SubFieldCount() - 1.
    std::shared_ptr<CtAddressBookField> SubField(int32_t index) const;

    // A new definition equal to this one with its own copies of the parts, whose Parent is
    // the copy. The copy shares this field's Parent but is not among that field's parts.
    std::shared_ptr<CtAddressBookField> Clone() const;

    // The text of the extra label choice that asks for a label of the user's own; empty when
    // the field offers none.
    std::string CustomLabel;
    // True when the field takes several labelled values.
    bool Multiple = false;
    // The field this one is a part of; empty for a top-level field. Does not own it.
    std::weak_ptr<CtAddressBookField> Parent;

private:
    std::string m_id;
    std::vector<std::string> m_labels;
    std::vector<std::shared_ptr<CtAddressBookField>> m_subFields;
};
