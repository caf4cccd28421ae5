/*
 * Tests for address book fields and for the base address book. A field made with parts owns them,
 * and each part points back to it through a weak Parent pointer. Clone deep-copies labels and
 * parts and keeps the original's Parent. PlainBook exposes the protected AppendField and Name
 * setters so tests can fill a base book. A strict mock observer checks that the base Import
 * reports no progress at all.
 */
#include "engine/CtAddressBook.h"
#include "engine/CtAddressBookField.h"
#include "engine/CtMap.h"
#include "engine/CtProgressObserver.h"
#include "engine/CtRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Field = std::shared_ptr<CtAddressBookField>;

// Builds one bare field per id, in the given order; an empty list gives an empty vector.
std::vector<Field> Parts(std::initializer_list<const char*> ids)
{
    std::vector<Field> parts;
    for (const char* id : ids)
        parts.push_back(CtAddressBookField::Create(id));
    return parts;
}

// An address field as a book builds it: labels, a custom entry and five parts.
Field MakeAddress()
{
    auto address = CtAddressBookField::Create(
        "Address", Parts({"Street", "City", "State", "PostalCode", "Country"}));
    address->Multiple = true;
    address->CustomLabel = "Custom...";
    for (const char* label : {"work", "home", "other"})
        address->AppendLabel(label);
    return address;
}

// Reads the labels back through the public count and index accessors, so tests can compare whole
// lists in order.
std::vector<std::string> LabelsOf(const CtAddressBookField& field)
{
    std::vector<std::string> labels;
    for (int32_t i = 0; i < field.LabelCount(); ++i)
        labels.push_back(field.Label(i));
    return labels;
}

TEST(CtAddressBookFieldTest, NewFieldWithoutPartsHoldsTheDefaults)
{
    auto field = CtAddressBookField::Create("Note");
    EXPECT_EQ(field->ID(), "Note");
    EXPECT_EQ(field->LabelCount(), 0);
    EXPECT_EQ(field->SubFieldCount(), 0);
    EXPECT_EQ(field->CustomLabel, "");
    EXPECT_FALSE(field->Multiple);
    // A field with no parent holds an empty weak pointer, so lock() yields null.
    EXPECT_EQ(field->Parent.lock(), nullptr);
}

TEST(CtAddressBookFieldTest, FieldIsParentOfItsPartsInOrder)
{
    auto parts = Parts({"A", "B", "C"});
    auto field = CtAddressBookField::Create("Whole", parts);
    ASSERT_EQ(field->SubFieldCount(), 3);
    for (int32_t i = 0; i < 3; ++i) {
        // Pointer equality: the field stores the very shared objects passed in, not copies of
        // them.
        EXPECT_EQ(field->SubField(i), parts[static_cast<size_t>(i)]) << "the field's own object";
        EXPECT_EQ(field->SubField(i)->Parent.lock(), field);
    }
}

TEST(CtAddressBookFieldTest, LabelsKeepTheirOrder)
{
    auto field = CtAddressBookField::Create("Phone");
    // Labels are kept exactly as appended, including an empty one and a repeated "work".
    for (const char* label : {"work", "home", "", "work"})
        field->AppendLabel(label);
    EXPECT_THAT(LabelsOf(*field), ::testing::ElementsAre("work", "home", "", "work"));
}

TEST(CtAddressBookFieldTest, IndexesOutsideTheListsThrow)
{
    auto field = CtAddressBookField::Create("Whole", Parts({"A"}));
    field->AppendLabel("x");
    // Both edges are checked: an index equal to the count and -1 each throw out_of_range rather
    // than wrap around.
    EXPECT_THROW(field->Label(1), std::out_of_range);
    EXPECT_THROW(field->Label(-1), std::out_of_range);
    EXPECT_THROW(field->SubField(1), std::out_of_range);
    EXPECT_THROW(field->SubField(-1), std::out_of_range);
}

TEST(CtAddressBookFieldTest, CloneCopiesEverythingAndOwnsNewParts)
{
    auto address = MakeAddress();
    auto clone = address->Clone();

    EXPECT_NE(clone, address);
    EXPECT_EQ(clone->ID(), "Address");
    EXPECT_EQ(LabelsOf(*clone), LabelsOf(*address));
    EXPECT_EQ(clone->CustomLabel, "Custom...");
    EXPECT_TRUE(clone->Multiple);
    EXPECT_EQ(clone->Parent.lock(), nullptr);
    ASSERT_EQ(clone->SubFieldCount(), 5);
    for (int32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(clone->SubField(i), address->SubField(i));
        EXPECT_EQ(clone->SubField(i)->ID(), address->SubField(i)->ID());
        // Each cloned part points back to the clone, while the original parts still point to the
        // original, so parent links are rebuilt for the copy.
        EXPECT_EQ(clone->SubField(i)->Parent.lock(), clone);
        EXPECT_EQ(address->SubField(i)->Parent.lock(), address);
    }
}

TEST(CtAddressBookFieldTest, ChangingTheCloneLeavesTheOriginal)
{
    auto address = MakeAddress();
    auto clone = address->Clone();
    clone->CustomLabel = "Other...";
    clone->Multiple = false;
    clone->AppendLabel("extra");
    // A label added to a cloned part must not reach the original part, which shows parts are
    // deep-copied rather than shared.
    clone->SubField(0)->AppendLabel("part label");

    EXPECT_EQ(address->CustomLabel, "Custom...");
    EXPECT_TRUE(address->Multiple);
    EXPECT_THAT(LabelsOf(*address), ::testing::ElementsAre("work", "home", "other"));
    EXPECT_EQ(address->SubField(0)->LabelCount(), 0);
}

TEST(CtAddressBookFieldTest, CloneOfAPartSharesTheParentButIsNotItsPart)
{
    auto address = MakeAddress();
    auto street = address->SubField(0);
    // Cloning a part copies its parent link, but the parent's part list stays at five, so the copy
    // names the address as parent without being one of its parts.
    auto copy = street->Clone();
    EXPECT_EQ(copy->Parent.lock(), address);
    EXPECT_EQ(address->SubFieldCount(), 5);
    for (int32_t i = 0; i < address->SubFieldCount(); ++i)
        EXPECT_NE(address->SubField(i), copy);
}

TEST(CtAddressBookFieldTest, PartOutlivingItsFieldHasNoParent)
{
    Field street;
    {
        auto address = MakeAddress();
        // When the scope ends, the address is destroyed because its parts hold it only weakly;
        // street keeps just the part alive.
        street = address->SubField(0);
    }
    EXPECT_EQ(street->Parent.lock(), nullptr);
    // A clone made after the parent is gone inherits the empty link.
    EXPECT_EQ(street->Clone()->Parent.lock(), nullptr);
}

// A book that overrides nothing, with a way to fill its table.
class PlainBook : public CtAddressBook
{
public:
    // Forwards to the protected setters, which is the only way these tests can fill the table and
    // set the name.
    void Add(std::shared_ptr<CtAddressBookField> field) { AppendField(std::move(field)); }
    void Rename(std::string name) { Name(std::move(name)); }
};

class MockObserver : public CtProgressObserver
{
public:
    MOCK_METHOD(bool, ProgressStep, (const std::shared_ptr<CtRecord>&), (override));
    MOCK_METHOD(void, ProgressLength, (int32_t), (override));
    MOCK_METHOD(void, ProgressEnded, (), (override));
    MOCK_METHOD(void, ProgressStarted, (), (override));
};

TEST(CtAddressBookTest, NewBookIsEmptyAndNameless)
{
    PlainBook book;
    EXPECT_EQ(book.FieldCount(), 0);
    EXPECT_EQ(book.Name(), "");
    // Even an empty book throws for index 0 instead of returning null.
    EXPECT_THROW(book.Field(0), std::out_of_range);
}

TEST(CtAddressBookTest, FieldsAreTheTablesOwnObjectsInOrder)
{
    PlainBook book;
    auto first = CtAddressBookField::Create("First");
    auto second = MakeAddress();
    book.Add(first);
    book.Add(second);
    book.Rename("Some Book");
    EXPECT_EQ(book.Name(), "Some Book");
    ASSERT_EQ(book.FieldCount(), 2);
    EXPECT_EQ(book.Field(0), first);
    EXPECT_EQ(book.Field(1), second);
    EXPECT_THROW(book.Field(2), std::out_of_range);
    EXPECT_THROW(book.Field(-1), std::out_of_range);
}

TEST(CtAddressBookTest, BaseOperations)
{
    PlainBook book;
    // The map is built on a null book pointer; only its presence as an argument matters here.
    auto map = CtMap(std::shared_ptr<CtAddressBook>());
    std::vector<std::shared_ptr<CtRecord>> records{std::make_shared<CtRecord>()};
    ::testing::StrictMock<MockObserver> observer; // any call fails the test

    // The base Import refuses both with an observer and without one. The strict mock fails the
    // test on any callback, so the base reports no progress at all.
    EXPECT_FALSE(book.Import(records, map, &observer));
    EXPECT_FALSE(book.Import(records, map, nullptr));
    EXPECT_FALSE(book.Launch()); // no application of its own
    // The base book returns a field's ID unchanged as its localized name, and empty text for every
    // label, even an empty one.
    EXPECT_EQ(book.LocalizedFieldName(*CtAddressBookField::Create("PostalCode")), "PostalCode");
    EXPECT_EQ(book.LocalizedLabelText("work"), "");
    EXPECT_EQ(book.LocalizedLabelText(""), "");
}

} // namespace
