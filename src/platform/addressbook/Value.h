#pragma once
// Values of address-book properties: texts, dates, whole numbers and labelled multi-values
// of texts, dates or address dictionaries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ab {

// A moment in time, in seconds from the reference date 2001-01-01 00:00:00 GMT.
struct Date
{
    double seconds = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

// The type of the values of a multi-value (declared before the types it names).
enum class ValueType { String, Date, Dictionary };

// An address: ordered pairs of key and text (keys of `addresskey`).
using Dictionary = std::vector<std::pair<std::string, std::string>>;

// One value of a multi-value.
using EntryValue = std::variant<std::string, Date, Dictionary>;

// An ordered list of labelled values of one type.
class MultiValue
{
public:
    struct Entry
    {
        std::string label;
        EntryValue value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    explicit MultiValue(ValueType type) : m_type(type) {}

    ValueType Type() const { return m_type; }
    // Appends an entry; false when the value is not of the multi-value's type.
    bool Add(EntryValue value, std::string label);
    std::size_t Count() const { return m_entries.size(); }
    const Entry& At(std::size_t index) const { return m_entries.at(index); }
    const std::vector<Entry>& Entries() const { return m_entries; }

    friend bool operator==(const MultiValue&, const MultiValue&) = default;

private:
    ValueType m_type;
    std::vector<Entry> m_entries;
};

using Value = std::variant<std::string, Date, std::int32_t, MultiValue>;

// The built-in labels of multi-value entries; any other text is a label of the user's own.
namespace label {
inline constexpr std::string_view Work = "_$!<Work>!$_";
inline constexpr std::string_view Home = "_$!<Home>!$_";
inline constexpr std::string_view Other = "_$!<Other>!$_";
inline constexpr std::string_view Main = "_$!<Main>!$_";
inline constexpr std::string_view Mobile = "_$!<Mobile>!$_";
inline constexpr std::string_view Pager = "_$!<Pager>!$_";
inline constexpr std::string_view WorkFax = "_$!<WorkFAX>!$_";
inline constexpr std::string_view HomeFax = "_$!<HomeFAX>!$_";
inline constexpr std::string_view HomePage = "_$!<HomePage>!$_";
} // namespace label

// Property keys of persons and groups.
namespace property {
inline constexpr std::string_view FirstName = "First";
inline constexpr std::string_view MiddleName = "Middle";
inline constexpr std::string_view LastName = "Last";
inline constexpr std::string_view Title = "Title"; // name prefix
inline constexpr std::string_view Suffix = "Suffix";
inline constexpr std::string_view FirstNamePhonetic = "FirstPhonetic";
inline constexpr std::string_view MiddleNamePhonetic = "MiddlePhonetic";
inline constexpr std::string_view LastNamePhonetic = "LastPhonetic";
inline constexpr std::string_view Nickname = "Nickname";
inline constexpr std::string_view JobTitle = "JobTitle";
inline constexpr std::string_view Department = "ABDepartment";
inline constexpr std::string_view Organization = "Organization";
inline constexpr std::string_view MaidenName = "MaidenName";
inline constexpr std::string_view HomePage = "HomePage";
inline constexpr std::string_view Note = "Note";
inline constexpr std::string_view Birthday = "Birthday";
inline constexpr std::string_view PersonFlags = "ABPersonFlags";
inline constexpr std::string_view Phone = "Phone";
inline constexpr std::string_view Email = "Email";
inline constexpr std::string_view Urls = "URLs";
inline constexpr std::string_view OtherDates = "ABDate";
inline constexpr std::string_view RelatedNames = "ABRelatedNames";
inline constexpr std::string_view Aim = "AIMInstant";
inline constexpr std::string_view Icq = "ICQInstant";
inline constexpr std::string_view Jabber = "JabberInstant";
inline constexpr std::string_view Msn = "MSNInstant";
inline constexpr std::string_view Yahoo = "YahooInstant";
inline constexpr std::string_view Address = "Address";
inline constexpr std::string_view GroupName = "GroupName";
} // namespace property

// Keys of an address dictionary, in the order in which they are stored.
namespace addresskey {
inline constexpr std::string_view Street = "Street";
inline constexpr std::string_view City = "City";
inline constexpr std::string_view State = "State";
inline constexpr std::string_view Zip = "ZIP";
inline constexpr std::string_view Country = "Country";
} // namespace addresskey

// Show-as bits of the person flags (the low three bits).
inline constexpr std::int32_t kShowAsMask = 7;
inline constexpr std::int32_t kShowAsPerson = 0;
inline constexpr std::int32_t kShowAsCompany = 1;

// Seconds between 1970-01-01 and the reference date 2001-01-01, both GMT.
inline constexpr std::int64_t kReferenceDateUnix = 978307200;

} // namespace ab
