/*
 * Builds the field table for the system's address-book generation and maps field IDs and label
 * texts to what the book shows and stores. The constructor turns the system version into a
 * generation. It then keeps each table row whose version range covers that generation, gives
 * Address its five parts, and copies in the current label texts. Display names and label constants
 * are found by a case-insensitive linear scan, calling the Strings functions at the time of the
 * lookup.
 */
#include "engine/CtAppleAddressBook.h"

#include "platform/system/SystemInfo.h"
#include "platform/text/Text.h"
#include "strings/Strings.h"

#include <initializer_list>
#include <stdexcept>

namespace {

using TextFn = std::string (*)();

// One row of the field table. A row exists for the versions minVersion to maxVersion. The
// table holds nothing with a destructor: a book may still be made on a worker thread while the
// process exits (the windows' toolkit may call exit() from inside its event loop).
struct FieldRow
{
    // An ID may appear in several rows with disjoint version ranges. URL covers 1 to 2 and 3 to
    // kAll, so each generation gets exactly one URL field.
    const char* id;
    int32_t minVersion;
    int32_t maxVersion;
    bool multiple;
    // These are functions rather than texts, so the label text is fetched when the book is built.
    std::initializer_list<TextFn> labels;
    // Whether the field gets Strings::LabelCustom as its CustomLabel.
    bool custom;
};

// The highest generation VersionOf returns, so a row ending at kAll is kept in every generation
// from its minVersion on.
constexpr int32_t kAll = 3;

constexpr std::initializer_list<TextFn> kNoLabels = {};
// Shared by Email, AIM, ICQ, Jabber, MSN, Yahoo and Address.
constexpr std::initializer_list<TextFn> kWorkHomeOther = {&Strings::LabelWork, &Strings::LabelHome,
                                                          &Strings::LabelOther};

// Row order is the order of Field indices. For generation 1, Department, OtherDate and RelatedName
// are skipped, and URL is single-valued with only the Homepage label.
const FieldRow kFieldTable[] = {
    {"PhoneticFirstName", 1, kAll, false, kNoLabels, false},
    {"PhoneticMiddleName", 1, kAll, false, kNoLabels, false},
    {"PhoneticLastName", 1, kAll, false, kNoLabels, false},
    {"Prefix", 1, kAll, false, kNoLabels, false},
    {"FirstName", 1, kAll, false, kNoLabels, false},
    {"MiddleName", 1, kAll, false, kNoLabels, false},
    {"LastName", 1, kAll, false, kNoLabels, false},
    {"Suffix", 1, kAll, false, kNoLabels, false},
    {"Nickname", 1, kAll, false, kNoLabels, false},
    {"JobTitle", 1, kAll, false, kNoLabels, false},
    {"Department", 2, kAll, false, kNoLabels, false},
    {"Company", 1, kAll, false, kNoLabels, false},
    {"MaidenName", 1, kAll, false, {&Strings::LabelMaidenName}, false},
    {"Phone",
     1,
     kAll,
     true,
     {&Strings::LabelWork, &Strings::LabelHome, &Strings::LabelMobile, &Strings::LabelMain,
      &Strings::LabelHomeFax, &Strings::LabelWorkFax, &Strings::LabelPager, &Strings::LabelOther},
     true},
    {"Email", 1, kAll, true, kWorkHomeOther, true},
    {"URL", 1, 2, false, {&Strings::LabelHomepage}, false},
    {"URL",
     3,
     kAll,
     true,
     {&Strings::LabelHomepage, &Strings::LabelHome, &Strings::LabelWork, &Strings::LabelOther},
     true},
    {"Birthday", 1, kAll, false, {&Strings::LabelBirthday}, false},
    {"OtherDate", 2, kAll, true, {&Strings::LabelAnniversary}, true},
    {"RelatedName",
     2,
     kAll,
     true,
     {&Strings::LabelFather, &Strings::LabelMother, &Strings::LabelParent, &Strings::LabelBrother,
      &Strings::LabelSister, &Strings::LabelChild, &Strings::LabelFriend, &Strings::LabelSpouse,
      &Strings::LabelPartner, &Strings::LabelAssistant, &Strings::LabelManager,
      &Strings::LabelOther},
     true},
    {"AIM", 1, kAll, true, kWorkHomeOther, true},
    {"ICQ", 1, kAll, true, kWorkHomeOther, true},
    {"Jabber", 1, kAll, true, kWorkHomeOther, true},
    {"MSN", 1, kAll, true, kWorkHomeOther, true},
    {"Yahoo", 1, kAll, true, kWorkHomeOther, true},
    {"Address", 1, kAll, true, kWorkHomeOther, true},
    {"Note", 1, kAll, false, kNoLabels, false},
};

// The parts of a postal address, in order.
const char* const kAddressParts[] = {"Street", "City", "State", "PostalCode", "Country"};

struct FieldName
{
    const char* id;
    TextFn text;
};

// Address has no entry, so LocalizedFieldName shows it by its ID.
const FieldName kFieldNames[] = {
    {"AIM", &Strings::FieldAIM},
    {"Birthday", &Strings::FieldBirthday},
    {"City", &Strings::FieldCity},
    {"Company", &Strings::FieldCompany},
    {"Country", &Strings::FieldCountry},
    {"Department", &Strings::FieldDepartment},
    {"Email", &Strings::FieldEmail},
    {"FirstName", &Strings::FieldFirstName},
    {"ICQ", &Strings::FieldICQ},
    {"Jabber", &Strings::FieldJabber},
    {"JobTitle", &Strings::FieldJobTitle},
    {"LastName", &Strings::FieldLastName},
    {"MaidenName", &Strings::FieldMaidenName},
    {"MiddleName", &Strings::FieldMiddleName},
    {"MSN", &Strings::FieldMSN},
    {"Nickname", &Strings::FieldNickname},
    {"Note", &Strings::FieldNote},
    {"OtherDate", &Strings::FieldOtherDate},
    {"Phone", &Strings::FieldPhone},
    {"PhoneticFirstName", &Strings::FieldPhoneticFirstname},
    {"PhoneticLastName", &Strings::FieldPhoneticLastname},
    {"PhoneticMiddleName", &Strings::FieldPhoneticMiddlename},
    {"PostalCode", &Strings::FieldPostalCode},
    {"Prefix", &Strings::FieldPrefix},
    {"RelatedName", &Strings::FieldRelatedName},
    {"State", &Strings::FieldState},
    {"Street", &Strings::FieldStreet},
    {"Suffix", &Strings::FieldSuffix},
    {"URL", &Strings::FieldURL},
    {"Yahoo", &Strings::FieldYahoo},
};

struct LabelConstant
{
    TextFn text;
    const char* constant;
};

// The address book's built-in labels, in the order in which they are tried.
const LabelConstant kLabelConstants[] = {
    {&Strings::LabelWork, "_$!<Work>!$_"},         {&Strings::LabelHome, "_$!<Home>!$_"},
    {&Strings::LabelOther, "_$!<Other>!$_"},       {&Strings::LabelMain, "_$!<Main>!$_"},
    {&Strings::LabelMobile, "_$!<Mobile>!$_"},     {&Strings::LabelPager, "_$!<Pager>!$_"},
    {&Strings::LabelWorkFax, "_$!<WorkFAX>!$_"},   {&Strings::LabelHomeFax, "_$!<HomeFAX>!$_"},
    {&Strings::LabelHomepage, "_$!<HomePage>!$_"},
};

// 2001-01-01 00:00:00 GMT in seconds from 1970-01-01 00:00:00 GMT.
constexpr double kSeconds1970To2001 = 978307200.0;

int32_t VersionOf(int32_t systemVersion)
{
    // Thresholds are tried from the highest down, so each system version gets the highest
    // generation whose threshold it reaches. Below the lowest threshold, construction throws and
    // no book is made.
    if (systemVersion >= 0x1040)
        return 3;
    if (systemVersion >= 0x1030)
        return 2;
    if (systemVersion >= 0x1020)
        return 1;
    throw std::runtime_error("Unsupported OS version: Address Book doesn't exist");
}

} // namespace

CtAppleAddressBook::CtAppleAddressBook()
{
    Name("Apple Address Book");
    // This must be set before the loop below, which filters rows by it.
    m_version = VersionOf(sys::SystemVersion());

    // The local clock shows 2001-01-01 00:00:00 GMT shifted by the present offset from GMT.
    m_referenceDate = kSeconds1970To2001 + sys::GmtOffsetSeconds();

    for (const FieldRow& row : kFieldTable) {
        if (m_version < row.minVersion || m_version > row.maxVersion)
            continue;
        std::vector<std::shared_ptr<CtAddressBookField>> parts;
        // The comparison is made through string_view because row.id is a C string, and == on the
        // pointers would compare addresses, not text.
        if (std::string_view(row.id) == "Address") {
            for (const char* part : kAddressParts)
                parts.push_back(CtAddressBookField::Create(part));
        }
        auto field = CtAddressBookField::Create(row.id, std::move(parts));
        field->Multiple = row.multiple;
        for (TextFn label : row.labels)
            field->AppendLabel(label());
        if (row.custom)
            field->CustomLabel = Strings::LabelCustom();
        AppendField(std::move(field));
    }
}

CtAppleAddressBook::~CtAppleAddressBook() = default;

std::string CtAppleAddressBook::LocalizedFieldName(const CtAddressBookField& field) const
{
    const std::string& id = field.ID();
    for (const FieldName& name : kFieldNames) {
        // The match ignores case, so a field with the ID "email" still gets the Email display
        // name.
        if (text::EqualsIgnoreCase(id, name.id))
            return name.text();
    }
    // "Address" and unknown IDs are shown as they are.
    return CtAddressBook::LocalizedFieldName(field);
}

std::string CtAppleAddressBook::ReplaceKnownLabel(std::string_view label) const
{
    for (const LabelConstant& known : kLabelConstants) {
        // The first entry whose current text matches wins, and its constant is returned. A label
        // equal to the Work text in any case becomes "_$!<Work>!$_".
        if (text::EqualsIgnoreCase(label, known.text()))
            return known.constant;
    }
    // A label matching no built-in text is stored as given.
    return std::string(label);
}
