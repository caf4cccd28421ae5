/*
 * Checks how CtAppleAddressBook builds its field table and maps names and labels. The table
 * depends on the system version, or on the build tier when that is overridden, and some versions
 * are refused. The tests also check that labels are translated once, when the book is built, while
 * field names and known-label matching read the translations in force at each call. The fixture
 * resets the Strings translations and the sys test overrides around every test, because both are
 * process-wide and would otherwise leak from one test into the next. IdsOf, LabelsOf and FieldById
 * flatten a book or field into values that gtest matchers can compare.
 */
#include "engine/CtAppleAddressBook.h"
#include "platform/system/SystemInfo.h"
#include "strings/Strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// SetUp pins the GMT offset to zero so reference dates are predictable. TearDown returns the
// version, tier and offset overrides to nullopt, so a test that builds a book without BookFor gets
// whatever those hooks give when nothing is overridden.
class CtAppleAddressBookTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Strings::ClearTranslations();
        sys::SetGmtOffsetForTesting(0);
    }
    void TearDown() override
    {
        Strings::ClearTranslations();
        sys::SetSystemVersionForTesting(std::nullopt);
        sys::SetSystemVersionTierForTesting(std::nullopt);
        sys::SetGmtOffsetForTesting(std::nullopt);
    }

    // The override must be set before construction because the constructor reads the version. The
    // override then stays in force until TearDown, so later books built in the same test see it
    // too.
    static std::unique_ptr<CtAppleAddressBook> BookFor(int32_t systemVersion)
    {
        sys::SetSystemVersionForTesting(systemVersion);
        return std::make_unique<CtAppleAddressBook>();
    }
};

// Ids are collected in index order, so comparing with kFullIds or kFirstTierIds checks the order
// of the fields as well as which fields are present.
std::vector<std::string> IdsOf(const CtAddressBook& book)
{
    std::vector<std::string> ids;
    for (int32_t i = 0; i < book.FieldCount(); ++i)
        ids.push_back(book.Field(i)->ID());
    return ids;
}

std::vector<std::string> LabelsOf(const CtAddressBookField& field)
{
    std::vector<std::string> labels;
    for (int32_t i = 0; i < field.LabelCount(); ++i)
        labels.push_back(field.Label(i));
    return labels;
}

// Searches only top-level fields, so Address parts such as City are never found here. Returns the
// first field whose ID matches exactly, or nullptr when none does.
std::shared_ptr<CtAddressBookField> FieldById(const CtAddressBook& book, const std::string& id)
{
    for (int32_t i = 0; i < book.FieldCount(); ++i) {
        if (book.Field(i)->ID() == id)
            return book.Field(i);
    }
    return nullptr;
}

// Expected order of the fields at book versions 2 and 3.
const std::vector<std::string> kFullIds = {"PhoneticFirstName",
                                           "PhoneticMiddleName",
                                           "PhoneticLastName",
                                           "Prefix",
                                           "FirstName",
                                           "MiddleName",
                                           "LastName",
                                           "Suffix",
                                           "Nickname",
                                           "JobTitle",
                                           "Department",
                                           "Company",
                                           "MaidenName",
                                           "Phone",
                                           "Email",
                                           "URL",
                                           "Birthday",
                                           "OtherDate",
                                           "RelatedName",
                                           "AIM",
                                           "ICQ",
                                           "Jabber",
                                           "MSN",
                                           "Yahoo",
                                           "Address",
                                           "Note"};

// Same order as kFullIds but without Department, OtherDate and RelatedName: 23 ids against 26.
const std::vector<std::string> kFirstTierIds = {"PhoneticFirstName",
                                                "PhoneticMiddleName",
                                                "PhoneticLastName",
                                                "Prefix",
                                                "FirstName",
                                                "MiddleName",
                                                "LastName",
                                                "Suffix",
                                                "Nickname",
                                                "JobTitle",
                                                "Company",
                                                "MaidenName",
                                                "Phone",
                                                "Email",
                                                "URL",
                                                "Birthday",
                                                "AIM",
                                                "ICQ",
                                                "Jabber",
                                                "MSN",
                                                "Yahoo",
                                                "Address",
                                                "Note"};

TEST_F(CtAppleAddressBookTest, SystemVersionDecidesTheTier)
{
    // The rows sit on both sides of each boundary: 0x1040 and above give version 3, 0x1030 to
    // 0x1039 give 2, and 0x1020 to 0x102F give 1. URL becomes a multiple field with a custom label
    // only at version 3.
    const struct
    {
        int32_t systemVersion;
        int32_t version;
        const std::vector<std::string>* ids;
        bool urlMultiple;
    } cases[] = {
        {0x1040, 3, &kFullIds, true},       {0x1049, 3, &kFullIds, true},
        {0x1100, 3, &kFullIds, true},       {0x1039, 2, &kFullIds, false},
        {0x1030, 2, &kFullIds, false},      {0x102F, 1, &kFirstTierIds, false},
        {0x1020, 1, &kFirstTierIds, false},
    };
    for (const auto& c : cases) {
        // Printing in hex makes a failure name the version in the same form as the table.
        SCOPED_TRACE(testing::Message() << std::hex << c.systemVersion);
        auto book = BookFor(c.systemVersion);
        EXPECT_EQ(book->Name(), "Apple Address Book");
        EXPECT_EQ(book->Version(), c.version);
        EXPECT_EQ(IdsOf(*book), *c.ids);

        auto url = FieldById(*book, "URL");
        // ASSERT returns from the whole test function, not just this iteration, so a missing URL
        // skips the remaining rows.
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(url->Multiple, c.urlMultiple);
        if (c.urlMultiple) {
            EXPECT_THAT(LabelsOf(*url), ElementsAre("home page", "home", "work", "other"));
            EXPECT_EQ(url->CustomLabel, "Custom...");
        } else {
            EXPECT_THAT(LabelsOf(*url), ElementsAre("home page"));
            EXPECT_EQ(url->CustomLabel, "");
        }
    }
}

// With only the tier overridden and the system version override cleared, tiers 1 to 3 come out
// directly as Version.
TEST_F(CtAppleAddressBookTest, BuildTierGivesTheMatchingVersion)
{
    for (int32_t tier : {1, 2, 3}) {
        SCOPED_TRACE(tier);
        sys::SetSystemVersionTierForTesting(tier);
        CtAppleAddressBook book;
        EXPECT_EQ(book.Version(), tier);
    }
}

TEST_F(CtAppleAddressBookTest, SystemWithoutAddressBookIsRefused)
{
    // Both sub-0x1020 values and the degenerate 0 and -1 must throw. ADD_FAILURE is reached only
    // if construction succeeds. An exception of another type escapes the catch and fails the test.
    for (int32_t systemVersion : {0x1015, 0x101F, 0, -1}) {
        SCOPED_TRACE(systemVersion);
        sys::SetSystemVersionForTesting(systemVersion);
        try {
            CtAppleAddressBook book;
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported OS version: Address Book doesn't exist");
        }
    }
}

TEST_F(CtAppleAddressBookTest, FullFieldTable)
{
    // Shared by Email, the four instant-message fields and Address.
    const std::vector<std::string> workHomeOther = {"work", "home", "other"};
    // In each row, every multiple field also has the custom label. MaidenName and Birthday carry
    // one label but are not multiple, so they get no custom label.
    const struct
    {
        const char* id;
        bool multiple;
        std::vector<std::string> labels;
        bool custom;
    } expected[] = {
        {"PhoneticFirstName", false, {}, false},
        {"PhoneticMiddleName", false, {}, false},
        {"PhoneticLastName", false, {}, false},
        {"Prefix", false, {}, false},
        {"FirstName", false, {}, false},
        {"MiddleName", false, {}, false},
        {"LastName", false, {}, false},
        {"Suffix", false, {}, false},
        {"Nickname", false, {}, false},
        {"JobTitle", false, {}, false},
        {"Department", false, {}, false},
        {"Company", false, {}, false},
        {"MaidenName", false, {"maiden name"}, false},
        {"Phone",
         true,
         {"work", "home", "mobile", "main", "home fax", "work fax", "pager", "other"},
         true},
        {"Email", true, workHomeOther, true},
        {"URL", true, {"home page", "home", "work", "other"}, true},
        {"Birthday", false, {"birthday"}, false},
        {"OtherDate", true, {"anniversary"}, true},
        {"RelatedName",
         true,
         {"father", "mother", "parent", "brother", "sister", "child", "friend", "spouse", "partner",
          "assistant", "manager", "other"},
         true},
        {"AIM", true, workHomeOther, true},
        {"ICQ", true, workHomeOther, true},
        {"Jabber", true, workHomeOther, true},
        {"MSN", true, workHomeOther, true},
        {"Yahoo", true, workHomeOther, true},
        {"Address", true, workHomeOther, true},
        {"Note", false, {}, false},
    };
    auto book = BookFor(0x1040);
    // Checking the count first keeps expected[i] in bounds inside the loop.
    ASSERT_EQ(book->FieldCount(), static_cast<int32_t>(std::size(expected)));
    for (int32_t i = 0; i < book->FieldCount(); ++i) {
        const auto& row = expected[i];
        const auto field = book->Field(i);
        SCOPED_TRACE(row.id);
        EXPECT_EQ(field->ID(), row.id);
        EXPECT_EQ(field->Multiple, row.multiple);
        EXPECT_EQ(LabelsOf(*field), row.labels);
        EXPECT_EQ(field->CustomLabel, row.custom ? "Custom..." : "");
        // Parent is a weak pointer, so lock yields null for a top-level field that has no owner.
        EXPECT_EQ(field->Parent.lock(), nullptr);
        // Address is the only field with sub-fields, and it has exactly five.
        EXPECT_EQ(field->SubFieldCount(), std::string_view(row.id) == "Address" ? 5 : 0);
    }
}

// Each part's Parent must lock to the very shared_ptr the book holds for Address. The parts
// themselves carry no labels, are single-valued and have no further nesting.
TEST_F(CtAppleAddressBookTest, AddressPartsArePlainAndBelongToAddress)
{
    auto book = BookFor(0x1040);
    auto address = FieldById(*book, "Address");
    ASSERT_NE(address, nullptr);
    std::vector<std::string> ids;
    for (int32_t i = 0; i < address->SubFieldCount(); ++i) {
        auto part = address->SubField(i);
        ids.push_back(part->ID());
        EXPECT_EQ(part->Parent.lock(), address);
        EXPECT_EQ(part->LabelCount(), 0);
        EXPECT_EQ(part->CustomLabel, "");
        EXPECT_FALSE(part->Multiple);
        EXPECT_EQ(part->SubFieldCount(), 0);
    }
    EXPECT_THAT(ids, ElementsAre("Street", "City", "State", "PostalCode", "Country"));
}

// Different pointers at every index show that each constructor makes fresh field objects rather
// than handing out one shared table.
TEST_F(CtAppleAddressBookTest, EveryBookHasItsOwnFields)
{
    CtAppleAddressBook first;
    CtAppleAddressBook second;
    ASSERT_EQ(first.FieldCount(), second.FieldCount());
    for (int32_t i = 0; i < first.FieldCount(); ++i)
        EXPECT_NE(first.Field(i), second.Field(i));
}

// Translations are cleared before the labels are read, yet the labels stay translated, so label
// text is resolved once during construction. A key without a translation, such as the one for
// "home", falls back to the English text.
TEST_F(CtAppleAddressBookTest, LabelsAreTranslatedWhenTheBookIsBuilt)
{
    Strings::SetTranslations(
        {{"Strings.LabelWork", "Arbeit"}, {"Strings.LabelCustom", "Eigene..."}});
    CtAppleAddressBook book;
    Strings::ClearTranslations();
    auto phone = FieldById(book, "Phone");
    EXPECT_EQ(phone->Label(0), "Arbeit");
    EXPECT_EQ(phone->Label(1), "home");
    EXPECT_EQ(phone->CustomLabel, "Eigene...");
}

// The expected date is the fixed epoch value plus the offset captured at construction. For
// example, an offset of 3600 gives 978310800 and -18000 gives 978289200.
TEST_F(CtAppleAddressBookTest, ReferenceDateIsTheTurnOfTheCenturyOnTheLocalClock)
{
    constexpr double k2001 = 978307200.0; // 2001-01-01 00:00:00 in seconds from 1970
    for (int32_t offset : {0, 3600, -18000, 19800}) {
        SCOPED_TRACE(offset);
        sys::SetGmtOffsetForTesting(offset);
        CtAppleAddressBook book;
        sys::SetGmtOffsetForTesting(offset + 7200); // a later change of zone does not count
        EXPECT_EQ(book.ReferenceDate(), k2001 + offset);
    }
}

TEST_F(CtAppleAddressBookTest, LocalizedFieldNames)
{
    // Most names equal the ID. The exceptions are First, Middle and Last, ZIP for PostalCode, and
    // the Phonetic names with a lower-case tail.
    const struct
    {
        const char* id;
        const char* name;
    } cases[] = {
        {"AIM", "AIM"},
        {"Birthday", "Birthday"},
        {"City", "City"},
        {"Company", "Company"},
        {"Country", "Country"},
        {"Department", "Department"},
        {"Email", "Email"},
        {"FirstName", "First"},
        {"ICQ", "ICQ"},
        {"Jabber", "Jabber"},
        {"JobTitle", "Job Title"},
        {"LastName", "Last"},
        {"MaidenName", "Maiden Name"},
        {"MiddleName", "Middle"},
        {"MSN", "MSN"},
        {"Nickname", "Nickname"},
        {"Note", "Note"},
        {"OtherDate", "Other Date"},
        {"Phone", "Phone"},
        {"PhoneticFirstName", "Phonetic Firstname"},
        {"PhoneticLastName", "Phonetic Lastname"},
        {"PhoneticMiddleName", "Phonetic Middlename"},
        {"PostalCode", "ZIP"},
        {"Prefix", "Prefix"},
        {"RelatedName", "Related Name"},
        {"State", "State"},
        {"Street", "Street"},
        {"Suffix", "Suffix"},
        {"URL", "URL"},
        {"Yahoo", "Yahoo"},
        // Compared without regard to case.
        {"postalcode", "ZIP"},
        {"FIRSTNAME", "First"},
        {"phoneticFIRSTname", "Phonetic Firstname"},
        // Shown under the ID itself.
        {"Address", "Address"},
        {"address", "address"},
        {"Spouse", "Spouse"},
        {"", ""},
    };
    CtAppleAddressBook book;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Create makes a standalone field that does not belong to the book, which shows the lookup
        // goes by ID alone.
        EXPECT_EQ(book.LocalizedFieldName(*CtAddressBookField::Create(c.id)), c.name);
    }
}

// Unlike labels, field names read the current translations on every call. The same field therefore
// changes name once a translation is set after the book was built.
TEST_F(CtAppleAddressBookTest, FieldNamesAreLookedUpAtEachCall)
{
    CtAppleAddressBook book;
    auto zip = CtAddressBookField::Create("PostalCode");
    EXPECT_EQ(book.LocalizedFieldName(*zip), "ZIP");
    Strings::SetTranslations({{"Strings.FieldPostalCode", "PLZ"}});
    EXPECT_EQ(book.LocalizedFieldName(*zip), "PLZ");
}

TEST_F(CtAppleAddressBookTest, KnownLabelsBecomeTheirConstants)
{
    // Matching is case-insensitive on the whole string, with no trimming. Labels with no built-in
    // constant, such as anniversary and manager, pass through unchanged even though they appear in
    // the field table. So does text that is already a stored constant, and so does non-ASCII text.
    const struct
    {
        const char* label;
        const char* stored;
    } cases[] = {
        {"work", "_$!<Work>!$_"},
        {"Work", "_$!<Work>!$_"},
        {"WORK", "_$!<Work>!$_"},
        {"wOrK", "_$!<Work>!$_"},
        {"home", "_$!<Home>!$_"},
        {"other", "_$!<Other>!$_"},
        {"main", "_$!<Main>!$_"},
        {"mobile", "_$!<Mobile>!$_"},
        {"pager", "_$!<Pager>!$_"},
        {"work fax", "_$!<WorkFAX>!$_"},
        {"home fax", "_$!<HomeFAX>!$_"},
        {"Home Fax", "_$!<HomeFAX>!$_"},
        {"home page", "_$!<HomePage>!$_"},
        // Not trimmed, not built in, or a label of the user's own: stored as it is.
        {" work", " work"},
        {"work ", "work "},
        {"", ""},
        {"anniversary", "anniversary"},
        {"maiden name", "maiden name"},
        {"birthday", "birthday"},
        {"father", "father"},
        {"manager", "manager"},
        {"homepage", "homepage"},
        {"_$!<Work>!$_", "_$!<Work>!$_"},
        {"Büro", "Büro"},
    };
    CtAppleAddressBook book;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(book.ReplaceKnownLabel(c.label), c.stored);
    }
}

// Matching compares against the current translation, not the English text. Once "work" reads Büro,
// the plain word "work" no longer matches, while "other", which is untranslated, still does. The
// upper-case BÜRO is expected to match, so case folding must cover non-ASCII letters.
TEST_F(CtAppleAddressBookTest, KnownLabelsFollowTheLanguageInForce)
{
    CtAppleAddressBook book;
    Strings::SetTranslations({{"Strings.LabelWork", "Büro"}, {"Strings.LabelHome", "Privat"}});
    EXPECT_EQ(book.ReplaceKnownLabel("BÜRO"), "_$!<Work>!$_");
    EXPECT_EQ(book.ReplaceKnownLabel("privat"), "_$!<Home>!$_");
    EXPECT_EQ(book.ReplaceKnownLabel("work"), "work");
    EXPECT_EQ(book.ReplaceKnownLabel("other"), "_$!<Other>!$_");
}

TEST_F(CtAppleAddressBookTest, FirstPriorityMatchWins)
{
    // With two built-in labels translated alike, the earlier one in the order of trial wins.
    Strings::SetTranslations({{"Strings.LabelMobile", "main"}});
    // Here Main and Mobile both read "main", and the result is Main, which means Main is tried
    // before Mobile.
    CtAppleAddressBook book;
    EXPECT_EQ(book.ReplaceKnownLabel("main"), "_$!<Main>!$_");
}

// Returns empty even for a label that ReplaceKnownLabel recognises.
TEST_F(CtAppleAddressBookTest, LabelTextOfTheBookIsEmpty)
{
    CtAppleAddressBook book;
    EXPECT_EQ(book.LocalizedLabelText("work"), "");
}

} // namespace
