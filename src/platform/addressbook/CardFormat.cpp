/*
 * Converts address-book records to and from vCard 3.0 text. Writing composes N, FN and ORG from
 * the name parts, then walks the kPersonKeys table to emit each stored property; labelled list
 * entries get an itemN group and a matching X-ABLabel line. Reading takes the content lines of the
 * first card, gathers the X-ABLabel texts by group, and maps each line back to a key through the
 * same table. Dates are whole local calendar days, moved between stored seconds and year-month-day
 * using the present GMT offset and kept at local noon. IsValidPersonValue checks values against
 * the table's kinds, and the writers assume values that pass it.
 */
#include "platform/addressbook/CardFormat.h"

#include "platform/addressbook/GroupMerge.h"
#include "platform/addressbook/VCard.h"
#include "platform/system/SystemInfo.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>

namespace ab::card {

namespace {

// How a key's value is held: one text, one date, the show-as flags integer, or a MultiValue of
// texts, dates or address dictionaries.
enum class Kind { Text, Date, Flags, TextList, DateList, AddressList };

// One row of kPersonKeys. An empty vcardName means the table walk in WritePersonHead skips the key
// and ReadPerson never matches it; those keys are handled by the N, ORG, URL and X-ABShowAs code.
struct KeyInfo
{
    std::string_view key;
    Kind kind;
    std::string_view vcardName; // for the simple and the list properties
};

// Keys of a person, with how each is stored. The name parts and ORG parts are composed.
constexpr std::array kPersonKeys{
    KeyInfo{property::FirstName, Kind::Text, ""},
    KeyInfo{property::MiddleName, Kind::Text, ""},
    KeyInfo{property::LastName, Kind::Text, ""},
    KeyInfo{property::Title, Kind::Text, ""},
    KeyInfo{property::Suffix, Kind::Text, ""},
    KeyInfo{property::Organization, Kind::Text, ""},
    KeyInfo{property::Department, Kind::Text, ""},
    KeyInfo{property::HomePage, Kind::Text, ""},
    KeyInfo{property::FirstNamePhonetic, Kind::Text, "X-PHONETIC-FIRST-NAME"},
    KeyInfo{property::MiddleNamePhonetic, Kind::Text, "X-PHONETIC-MIDDLE-NAME"},
    KeyInfo{property::LastNamePhonetic, Kind::Text, "X-PHONETIC-LAST-NAME"},
    KeyInfo{property::Nickname, Kind::Text, "NICKNAME"},
    KeyInfo{property::MaidenName, Kind::Text, "X-MAIDENNAME"},
    KeyInfo{property::JobTitle, Kind::Text, "TITLE"},
    KeyInfo{property::Note, Kind::Text, "NOTE"},
    KeyInfo{property::Birthday, Kind::Date, "BDAY"},
    KeyInfo{property::PersonFlags, Kind::Flags, ""},
    KeyInfo{property::Phone, Kind::TextList, "TEL"},
    KeyInfo{property::Email, Kind::TextList, "EMAIL"},
    KeyInfo{property::Urls, Kind::TextList, "URL"},
    KeyInfo{property::OtherDates, Kind::DateList, "X-ABDATE"},
    KeyInfo{property::RelatedNames, Kind::TextList, "X-ABRELATEDNAMES"},
    KeyInfo{property::Aim, Kind::TextList, "X-AIM"},
    KeyInfo{property::Icq, Kind::TextList, "X-ICQ"},
    KeyInfo{property::Jabber, Kind::TextList, "X-JABBER"},
    KeyInfo{property::Msn, Kind::TextList, "X-MSN"},
    KeyInfo{property::Yahoo, Kind::TextList, "X-YAHOO"},
    KeyInfo{property::Address, Kind::AddressList, "ADR"},
};

// In the order of the ADR components after post office box and extended address: street, locality,
// region, postal code, country. AppendEntryValue and ReadPerson both rely on this index order.
constexpr std::array<std::string_view, 5> kAddressKeys{
    addresskey::Street, addresskey::City, addresskey::State, addresskey::Zip, addresskey::Country};

// Linear search of the table; nullptr for any key not listed, which IsValidPersonValue treats as
// invalid.
const KeyInfo* FindKey(std::string_view key)
{
    for (const KeyInfo& info : kPersonKeys)
        if (info.key == key)
            return &info;
    return nullptr;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar; an impossible day of a
// month runs on into the next month, as the C library's mktime reads it.
std::int64_t DaysSince1970(int year, int month, int day)
{
    using namespace std::chrono;
    // Starting from the first of the month and adding day - 1 is what makes overflowing days roll
    // on: 2021-02-31 is Feb 1 plus 30 days, that is March 3.
    const year_month_day first{std::chrono::year{year},
                               std::chrono::month{static_cast<unsigned>(month)},
                               std::chrono::day{1}};
    return sys_days{first}.time_since_epoch().count() + (day - 1);
}

// The seconds of a date counted from 1970-01-01 00:00:00 on the local clock.
double LocalSecondsSince1970(Date date)
{
    // Stored seconds count from kReferenceDateUnix, so adding it gives Unix seconds, and adding
    // the GMT offset moves them onto the local clock.
    return date.seconds + static_cast<double>(kReferenceDateUnix) + sys::GmtOffsetSeconds();
}

// Rejects NaN and infinities first, then accepts only local times from the start of year 1 up to,
// but not including, the start of year 10000.
bool DateInRange(Date date)
{
    if (!std::isfinite(date.seconds))
        return false;
    // a local calendar date in the years 1 to 9999
    const double local = LocalSecondsSince1970(date);
    return local >= static_cast<double>(DaysSince1970(1, 1, 1)) * 86400.0 &&
           local < static_cast<double>(DaysSince1970(10000, 1, 1)) * 86400.0;
}

// The label must be storable text for every kind. Any key outside the five address keys rejects an
// address entry, but missing keys are fine. std::get throws if an entry holds another alternative
// than the kind implies. Non-list kinds are never valid here.
bool ValidEntry(Kind kind, const MultiValue::Entry& entry)
{
    if (!vcard::IsStorableText(entry.label))
        return false;
    switch (kind) {
    case Kind::TextList:
        return vcard::IsStorableText(std::get<std::string>(entry.value));
    case Kind::DateList:
        return DateInRange(std::get<Date>(entry.value));
    case Kind::AddressList:
        for (const auto& [k, v] : std::get<Dictionary>(entry.value)) {
            if (std::find(kAddressKeys.begin(), kAddressKeys.end(), k) == kAddressKeys.end() ||
                !vcard::IsStorableText(v))
                return false;
        }
        return true;
    default:
        return false;
    }
}

// Stops at the first pair with the key. It returns nullptr when the key is absent, and also when
// that first match holds no string; later pairs are not searched.
const std::string* TextOf(const Properties& props, std::string_view key)
{
    for (const auto& [k, v] : props)
        if (k == key)
            return std::get_if<std::string>(&v);
    return nullptr;
}

const Value* ValueOf(const Properties& props, std::string_view key)
{
    for (const auto& [k, v] : props)
        if (k == key)
            return &v;
    return nullptr;
}

// The returned view points into props and is empty when there is no text, so it is valid only
// while props is unchanged.
std::string_view Text(const Properties& props, std::string_view key)
{
    const std::string* t = TextOf(props, key);
    return t ? std::string_view(*t) : std::string_view();
}

// The first non-empty text of a list of texts, or nothing.
std::string_view FirstListText(const Properties& props, std::string_view key)
{
    const Value* value = ValueOf(props, key);
    const auto* multi = value ? std::get_if<MultiValue>(value) : nullptr;
    if (!multi)
        return {};
    for (const MultiValue::Entry& entry : multi->Entries())
        if (const auto* text = std::get_if<std::string>(&entry.value); text && !text->empty())
            return *text;
    return {};
}

// For values that need no escaping, such as formatted dates and the REV stamp. scratch is a reused
// buffer, and the folded line goes to out.
void AppendLine(std::string& out, std::string& scratch, std::string_view head,
                std::string_view escapedValue)
{
    scratch.assign(head);
    scratch += ':';
    scratch += escapedValue;
    vcard::AppendFolded(out, scratch);
}

// Same as AppendLine but escapes the text first.
void AppendTextLine(std::string& out, std::string& scratch, std::string_view head,
                    std::string_view text)
{
    scratch.assign(head);
    scratch += ':';
    vcard::AppendEscaped(scratch, text);
    vcard::AppendFolded(out, scratch);
}

// Writes the local calendar day as YYYY-MM-DD, the form ParseDateValue reads back.
std::string FormatDate(Date date)
{
    const CivilDate d = ToLocalDate(date);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

// The TYPE values for a built-in label on a property, or empty when the label is written
// as an X-ABLabel.
std::string_view TypesFor(std::string_view vcardName, std::string_view label)
{
    const bool tel = vcardName == "TEL";
    const bool email = vcardName == "EMAIL";
    const bool workHome = tel || email || vcardName == "ADR" || vcardName == "URL" ||
                          vcardName == "X-AIM" || vcardName == "X-ICQ" || vcardName == "X-JABBER" ||
                          vcardName == "X-MSN" || vcardName == "X-YAHOO";
    if (workHome && label == label::Work)
        return email ? "INTERNET,WORK" : "WORK";
    if (workHome && label == label::Home)
        return email ? "INTERNET,HOME" : "HOME";
    if (tel) {
        if (label == label::Main)
            return "MAIN";
        if (label == label::Mobile)
            return "CELL";
        if (label == label::Pager)
            return "PAGER";
        if (label == label::WorkFax)
            return "WORK,FAX";
        if (label == label::HomeFax)
            return "HOME,FAX";
    }
    return {};
}

// The built-in labels with the words written for them where a card names a label in words
// (X-ABLabel): what other readers show, and what is read back as the built-in label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kLabelWords{{
    {label::Work, "work"},
    {label::Home, "home"},
    {label::Other, "other"},
    {label::Main, "main"},
    {label::Mobile, "mobile"},
    {label::Pager, "pager"},
    {label::WorkFax, "work fax"},
    {label::HomeFax, "home fax"},
    {label::HomePage, "home page"},
}};

// The text written as the X-ABLabel of an entry: a built-in label as its words, any other
// label as it is.
std::string_view LabelText(std::string_view label)
{
    // A custom label such as "boat" has no entry in kLabelWords and is returned unchanged.
    for (const auto& [builtIn, words] : kLabelWords)
        if (label == builtIn)
            return words;
    return label;
}

// The label of an X-ABLabel text: the built-in label its words (in any case) or its internal
// name stand for, any other text as it is.
std::string LabelOfText(std::string text)
{
    for (const auto& [builtIn, words] : kLabelWords)
        if (text::EqualsIgnoreCase(text, words) || text == builtIn)
            return std::string(builtIn);
    return text;
}

// An address becomes two empty components, then the five keys in order, each filled from the first
// dictionary entry with that key. Example: a dictionary holding only City "Oslo" gives
// ";;;Oslo;;;", seven components with only the locality filled.
void AppendEntryValue(std::string& line, Kind kind, const EntryValue& value)
{
    switch (kind) {
    case Kind::TextList:
        vcard::AppendEscaped(line, std::get<std::string>(value));
        break;
    case Kind::DateList:
        line += FormatDate(std::get<Date>(value));
        break;
    case Kind::AddressList: {
        const Dictionary& dict = std::get<Dictionary>(value);
        line += ";;"; // post office box, extended address
        for (std::size_t i = 0; i < kAddressKeys.size(); ++i) {
            if (i > 0)
                line += ';';
            for (const auto& [k, v] : dict) {
                if (k == kAddressKeys[i]) {
                    vcard::AppendEscaped(line, v);
                    break;
                }
            }
        }
        break;
    }
    default:
        break;
    }
}

// item is shared by every list of one card, so group names stay unique across properties. An entry
// with a built-in TYPE is written without a group. Example: TEL labelled Mobile gives
// "TEL;TYPE=CELL:...", while TEL labelled "boat" gives "item1.TEL:..." followed by
// "item1.X-ABLabel:boat".
void AppendList(std::string& out, std::string& scratch, int& item, const KeyInfo& info,
                const MultiValue& multi)
{
    // These two properties have no TYPE values, so any label they carry goes into an X-ABLabel.
    const bool alwaysItem = info.vcardName == "X-ABDATE" || info.vcardName == "X-ABRELATEDNAMES";
    for (const MultiValue::Entry& entry : multi.Entries()) {
        std::string_view types =
            alwaysItem ? std::string_view() : TypesFor(info.vcardName, entry.label);
        // A bare URL stands for the single home page, so an unlabelled URL entry keeps an
        // empty X-ABLabel.
        const bool useItem = types.empty() && (!entry.label.empty() || info.vcardName == "URL");
        scratch.clear();
        std::string group;
        if (useItem) {
            // Pre-increment, so the first group of a card is item1.
            group = "item" + std::to_string(++item);
            scratch += group;
            scratch += '.';
        }
        scratch += info.vcardName;
        if (!types.empty()) {
            scratch += ";TYPE=";
            scratch += types;
        } else if (info.vcardName == "EMAIL") {
            // An unlabelled email still gets INTERNET; other unlabelled, non-URL entries are
            // written bare and read back with an empty label.
            scratch += ";TYPE=INTERNET";
        }
        scratch += ':';
        AppendEntryValue(scratch, info.kind, entry.value);
        vcard::AppendFolded(out, scratch);
        // The label line reuses the same group name so ReadPerson can pair it with the value line.
        if (useItem) {
            scratch.assign(group);
            scratch += ".X-ABLabel:";
            vcard::AppendEscaped(scratch, LabelText(entry.label));
            vcard::AppendFolded(out, scratch);
        }
    }
}

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ, so output for the same properties differs between
// calls in this line alone.
std::string RevisionStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Earlier checks win. Example: TYPE=WORK,CELL gives Mobile, because CELL is tested before WORK.
// FAX without HOME counts as a work fax. Empty when no type is recognised, which means unlabelled.
std::string LabelFromTypes(const std::vector<std::string>& types)
{
    auto has = [&](std::string_view t) {
        return std::find(types.begin(), types.end(), t) != types.end();
    };
    if (has("FAX"))
        return std::string(has("HOME") ? label::HomeFax : label::WorkFax);
    if (has("CELL"))
        return std::string(label::Mobile);
    if (has("PAGER"))
        return std::string(label::Pager);
    if (has("MAIN"))
        return std::string(label::Main);
    if (has("WORK"))
        return std::string(label::Work);
    if (has("HOME"))
        return std::string(label::Home);
    if (has("OTHER"))
        return std::string(label::Other);
    return {};
}

// Each field must fill its exact width with digits that from_chars accepts. Any text after the
// date is ignored. The empty branches only select which form matched. A day up to 31 is accepted
// in any month and rolls into the next month through FromLocalDate. Example: "19850412T101500Z"
// gives April 12, 1985.
std::optional<Date> ParseDateValue(std::string_view text)
{
    // YYYY-MM-DD or YYYYMMDD, optionally followed by a time, which is not kept
    int y = 0, m = 0, d = 0;
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > text.size())
            return false;
        auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
        return ec == std::errc() && p == text.data() + pos + len;
    };
    if (num(0, 4, y) && text.size() >= 10 && text[4] == '-' && text[7] == '-' && num(5, 2, m) &&
        num(8, 2, d)) {
    } else if (num(0, 4, y) && num(4, 2, m) && num(6, 2, d)) {
    } else {
        return std::nullopt;
    }
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > 31)
        return std::nullopt;
    return FromLocalDate(CivilDate{y, m, d});
}

// The logical lines of the first card in `text` (between BEGIN:VCARD and END:VCARD).
std::vector<vcard::ContentLine> FirstCard(std::string_view text, int* cardCount = nullptr)
{
    std::vector<vcard::ContentLine> lines;
    int cards = 0;
    bool inside = false;
    for (const std::string& logical : vcard::LogicalLines(text)) {
        auto line = vcard::ParseContentLine(logical);
        if (!line)
            continue;
        if (line->name == "BEGIN" && text::EqualsIgnoreCase(line->value, "VCARD")) {
            ++cards;
            // A second BEGIN turns collection off, so nothing after it is kept.
            inside = cards == 1;
            continue;
        }
        if (line->name == "END" && text::EqualsIgnoreCase(line->value, "VCARD")) {
            inside = false;
            continue;
        }
        if (inside)
            lines.push_back(std::move(*line));
    }
    if (cardCount)
        *cardCount = cards;
    return lines;
}

} // namespace

// The local clock of a date is the one on which the import places it: the present offset
// from GMT, applied exactly both ways. Never the offset that the zone had at the date itself,
// which differs from today's by up to a day (zones that moved across the date line, local
// mean time before standard time) and would move a birthday to another day.
CivilDate ToLocalDate(Date date)
{
    using namespace std::chrono;
    // floor puts any instant before local midnight on the earlier day, for negative day counts
    // too. The 1e7-day guard keeps the cast to an integer in range and returns a value-initialised
    // CivilDate otherwise.
    const double days = std::floor(LocalSecondsSince1970(date) / 86400.0);
    if (!(std::fabs(days) < 1e7)) // not finite, or far outside the years 1 to 9999
        return CivilDate{};
    const year_month_day ymd{sys_days{std::chrono::days{static_cast<std::int64_t>(days)}}};
    return CivilDate{static_cast<int>(ymd.year()),
                     static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Places the date at local noon of the day. ToLocalDate with the same offset lands on the same
// day, and so does one with an offset that differs by less than 12 hours.
Date FromLocalDate(CivilDate date)
{
    const double noon =
        static_cast<double>(DaysSince1970(date.year, date.month, date.day)) * 86400.0 + 43200.0;
    return Date{noon - sys::GmtOffsetSeconds() - static_cast<double>(kReferenceDateUnix)};
}

// Unknown keys are invalid. Flags may carry only the show-as bits, and those must say exactly
// person or company. A list needs a MultiValue of the matching type, and every entry must pass
// ValidEntry.
bool IsValidPersonValue(std::string_view key, const Value& value)
{
    const KeyInfo* info = FindKey(key);
    if (!info)
        return false;
    switch (info->kind) {
    case Kind::Text: {
        const auto* s = std::get_if<std::string>(&value);
        return s && vcard::IsStorableText(*s);
    }
    case Kind::Date: {
        const auto* d = std::get_if<Date>(&value);
        return d && DateInRange(*d);
    }
    case Kind::Flags: {
        const auto* n = std::get_if<std::int32_t>(&value);
        return n && (*n & ~kShowAsMask) == 0 &&
               ((*n & kShowAsMask) == kShowAsPerson || (*n & kShowAsMask) == kShowAsCompany);
    }
    case Kind::TextList:
    case Kind::DateList:
    case Kind::AddressList: {
        const auto* multi = std::get_if<MultiValue>(&value);
        const ValueType want = info->kind == Kind::TextList   ? ValueType::String
                               : info->kind == Kind::DateList ? ValueType::Date
                                                              : ValueType::Dictionary;
        if (!multi || multi->Type() != want)
            return false;
        for (const MultiValue::Entry& e : multi->Entries())
            if (!ValidEntry(info->kind, e))
                return false;
        return true;
    }
    }
    // Reached only for a kind outside the enum.
    return false;
}

// A group stores nothing but its name, as storable text.
bool IsValidGroupValue(std::string_view key, const Value& value)
{
    const auto* s = std::get_if<std::string>(&value);
    return key == property::GroupName && s && vcard::IsStorableText(*s);
}

std::string WritePersonHead(std::string_view uid, const Properties& props)
{
    std::string out;
    out.reserve(512);
    std::string scratch;
    // PRODID is fixed.
    out += "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Zubo//Zubo//EN\r\n";
    AppendTextLine(out, scratch, "UID", uid);

    // N and FN
    const std::string_view first = Text(props, property::FirstName);
    const std::string_view middle = Text(props, property::MiddleName);
    const std::string_view last = Text(props, property::LastName);
    // The Title key fills N's prefix component. The job title is a separate key, written as TITLE
    // by the table walk.
    const std::string_view prefix = Text(props, property::Title);
    const std::string_view suffix = Text(props, property::Suffix);
    const std::string_view org = Text(props, property::Organization);
    const std::string_view dept = Text(props, property::Department);
    scratch = "N:";
    vcard::AppendEscaped(scratch, last);
    scratch += ';';
    vcard::AppendEscaped(scratch, first);
    scratch += ';';
    vcard::AppendEscaped(scratch, middle);
    scratch += ';';
    vcard::AppendEscaped(scratch, prefix);
    scratch += ';';
    vcard::AppendEscaped(scratch, suffix);
    vcard::AppendFolded(out, scratch);

    bool company = false;
    // Assumes values already passed IsValidPersonValue; std::get throws bad_variant_access if the
    // flags are not an int32.
    if (const Value* flags = ValueOf(props, property::PersonFlags))
        company = (std::get<std::int32_t>(*flags) & kShowAsMask) == kShowAsCompany;
    std::string formatted;
    // A company with an organisation is listed under the organisation. Otherwise FN joins the
    // non-empty name parts with single spaces, e.g. "Lady", "Ada", "Lovelace" gives "Lady Ada
    // Lovelace".
    if (!company || org.empty()) {
        for (std::string_view part : {prefix, first, middle, last, suffix}) {
            if (part.empty())
                continue;
            if (!formatted.empty())
                formatted += ' ';
            formatted += part;
        }
    }
    if (formatted.empty())
        formatted = org.empty() ? Text(props, property::Nickname) : org;
    // A person known by nothing but an address or a number is listed under it (N stays empty).
    if (formatted.empty())
        formatted = FirstListText(props, property::Email);
    if (formatted.empty())
        formatted = FirstListText(props, property::Phone);
    AppendTextLine(out, scratch, "FN", formatted);

    if (!org.empty() || !dept.empty()) {
        scratch = "ORG:";
        vcard::AppendEscaped(scratch, org);
        if (!dept.empty()) {
            scratch += ';';
            vcard::AppendEscaped(scratch, dept);
        }
        vcard::AppendFolded(out, scratch);
    }

    int item = 0;
    // Written bare and before all list entries. ReadPerson takes the first ungrouped, untyped URL
    // as the home page, and AppendList always gives listed URLs an item group, so the two stay
    // apart on reading.
    if (const std::string* home = TextOf(props, property::HomePage))
        AppendTextLine(out, scratch, "URL", *home);

    // Table order sets line order. Keys with no vcardName were written above or are flags.
    for (const KeyInfo& info : kPersonKeys) {
        const Value* value = ValueOf(props, info.key);
        if (!value || info.vcardName.empty())
            continue;
        switch (info.kind) {
        case Kind::Text:
            // Like the flags above, these std::get calls need values that match the key's kind.
            AppendTextLine(out, scratch, info.vcardName, std::get<std::string>(*value));
            break;
        case Kind::Date:
            AppendLine(out, scratch, info.vcardName, FormatDate(std::get<Date>(*value)));
            break;
        case Kind::TextList:
        case Kind::DateList:
        case Kind::AddressList:
            AppendList(out, scratch, item, info, std::get<MultiValue>(*value));
            break;
        case Kind::Flags:
            break;
        }
    }
    // Only the company case is written; ReadPerson adds flags only for COMPANY and leaves a person
    // without them.
    if (company)
        out += "X-ABShowAs:COMPANY\r\n";
    // The head ends with REV and has no END:VCARD, so the caller can still append CATEGORIES or
    // member lines.
    AppendLine(out, scratch, "REV", RevisionStamp());
    return out;
}

std::string WriteGroupHead(std::string_view uid, std::string_view name)
{
    std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Zubo//Zubo//EN\r\n";
    std::string scratch;
    AppendTextLine(out, scratch, "UID", uid);
    scratch = "N:";
    vcard::AppendEscaped(scratch, name);
    // The group name goes in the first N component, followed by four empty ones.
    scratch += ";;;;";
    vcard::AppendFolded(out, scratch);
    AppendTextLine(out, scratch, "FN", name);
    out += "X-ADDRESSBOOKSERVER-KIND:group\r\n";
    AppendLine(out, scratch, "REV", RevisionStamp());
    return out;
}

// Writes nothing for no names; otherwise one CATEGORIES line with the escaped names separated by
// commas, which ReadCategories splits again.
void AppendCategories(std::string& out, const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    std::string line = "CATEGORIES:";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            line += ',';
        vcard::AppendEscaped(line, names[i]);
    }
    vcard::AppendFolded(out, line);
}

// propertyName is MEMBER or X-ADDRESSBOOKSERVER-MEMBER, as kept in GroupCard::memberProperty. The
// uid is appended without escaping.
void AppendMember(std::string& out, std::string_view propertyName, std::string_view uid)
{
    std::string line(propertyName);
    line += ":urn:uuid:";
    line += uid;
    vcard::AppendFolded(out, line);
}

Properties ReadPerson(std::string_view text)
{
    const std::vector<vcard::ContentLine> lines = FirstCard(text);
    // Gathered before the main pass so a label line may come before or after its value line. Group
    // names are case-folded, and a later label for the same group replaces an earlier one.
    std::map<std::string, std::string> groupLabels; // item group -> X-ABLabel text
    for (const vcard::ContentLine& line : lines)
        if (line.name == "X-ABLABEL" && !line.group.empty())
            groupLabels[text::FoldCase(line.group)] = LabelOfText(vcard::UnescapeText(line.value));

    Properties props;
    // The first non-empty text for a key wins, and empty values are never stored.
    auto setText = [&](std::string_view key, std::string value) {
        if (!value.empty() && !TextOf(props, key))
            props.emplace_back(std::string(key), std::move(value));
    };
    // Finds the key's MultiValue or appends a new one of the given type. std::get assumes any
    // existing value under the key is a MultiValue.
    auto multiFor = [&](std::string_view key, ValueType type) -> MultiValue& {
        for (auto& [k, v] : props)
            if (k == key)
                return std::get<MultiValue>(v);
        props.emplace_back(std::string(key), MultiValue(type));
        return std::get<MultiValue>(props.back().second);
    };
    // A group's X-ABLabel takes priority over TYPE values, and the flag tells the caller which
    // source gave the label.
    auto labelOf = [&](const vcard::ContentLine& line, bool* explicitLabel) {
        if (!line.group.empty()) {
            auto it = groupLabels.find(text::FoldCase(line.group));
            if (it != groupLabels.end()) {
                *explicitLabel = true;
                return it->second;
            }
        }
        *explicitLabel = false;
        return LabelFromTypes(line.Types());
    };

    for (const vcard::ContentLine& line : lines) {
        if (line.name == "N") {
            const auto parts = vcard::SplitEscaped(line.value, ';');
            // In N's component order: family, given, additional, prefix, suffix. Any extra
            // components are ignored.
            const std::array<std::string_view, 5> keys{property::LastName, property::FirstName,
                                                       property::MiddleName, property::Title,
                                                       property::Suffix};
            for (std::size_t i = 0; i < keys.size() && i < parts.size(); ++i)
                setText(keys[i], parts[i]);
        } else if (line.name == "ORG") {
            const auto parts = vcard::SplitEscaped(line.value, ';');
            if (!parts.empty())
                setText(property::Organization, parts[0]);
            if (parts.size() > 1)
                setText(property::Department, parts[1]);
        } else if (line.name == "X-ABSHOWAS") {
            if (text::EqualsIgnoreCase(vcard::UnescapeText(line.value), "COMPANY"))
                props.emplace_back(std::string(property::PersonFlags), kShowAsCompany);
        } else if (line.name == "URL") {
            bool explicitLabel = false;
            std::string label = labelOf(line, &explicitLabel);
            // The first URL with neither an X-ABLabel nor a recognised type becomes the home page.
            // Every later URL, or one that carries a label, joins the Urls list.
            if (!explicitLabel && label.empty() && !TextOf(props, property::HomePage)) {
                setText(property::HomePage, vcard::UnescapeText(line.value));
                continue;
            }
            multiFor(property::Urls, ValueType::String)
                .Add(vcard::UnescapeText(line.value), std::move(label));
        } else {
            for (const KeyInfo& info : kPersonKeys) {
                if (info.vcardName.empty() || info.vcardName != line.name)
                    continue;
                bool explicitLabel = false;
                switch (info.kind) {
                case Kind::Text:
                    setText(info.key, vcard::UnescapeText(line.value));
                    break;
                case Kind::Date:
                    if (auto d = ParseDateValue(line.value))
                        props.emplace_back(std::string(info.key), *d);
                    break;
                case Kind::TextList:
                    multiFor(info.key, ValueType::String)
                        .Add(vcard::UnescapeText(line.value), labelOf(line, &explicitLabel));
                    break;
                case Kind::DateList:
                    if (auto d = ParseDateValue(line.value))
                        multiFor(info.key, ValueType::Date).Add(*d, labelOf(line, &explicitLabel));
                    break;
                case Kind::AddressList: {
                    // Components 0 and 1 (post office box, extended address) are skipped and empty
                    // components are left out of the dictionary; an ADR with every component empty
                    // still adds an empty dictionary.
                    const auto parts = vcard::SplitEscaped(line.value, ';');
                    Dictionary dict;
                    for (std::size_t i = 0; i < kAddressKeys.size(); ++i) {
                        if (i + 2 < parts.size() && !parts[i + 2].empty())
                            dict.emplace_back(std::string(kAddressKeys[i]), parts[i + 2]);
                    }
                    multiFor(info.key, ValueType::Dictionary)
                        .Add(std::move(dict), labelOf(line, &explicitLabel));
                    break;
                }
                case Kind::Flags:
                    break;
                }
                // vCard names in the table are distinct, so at most one row applies to a line.
                break;
            }
        }
    }
    return props;
}

// Collects names from every CATEGORIES line of the first card, in order, and drops empty ones.
std::vector<std::string> ReadCategories(std::string_view text)
{
    std::vector<std::string> names;
    for (const vcard::ContentLine& line : FirstCard(text)) {
        if (line.name != "CATEGORIES")
            continue;
        for (std::string& name : vcard::SplitEscaped(line.value, ','))
            if (!name.empty())
                names.push_back(std::move(name));
    }
    return names;
}

std::optional<GroupCard> ReadGroup(std::string_view text)
{
    GroupCardRecogniser recogniser;
    GroupCard group;
    // Unlike ReadPerson, every logical line of the text goes to the recogniser, not just the first
    // card's.
    vcard::ForEachLine(text, [&](const vcard::LogicalLine& line) {
        std::string_view member;
        if (recogniser.Take(line.text, &member) == GroupCardRecogniser::Line::Member)
            group.members.emplace_back(member);
    });
    std::optional<GroupHead> head = recogniser.Head();
    // No group is returned unless the recogniser found a group head.
    if (!head)
        return std::nullopt;
    group.uid = std::move(head->uid);
    group.name = std::move(head->name);
    // Keeps the member property the card used: MEMBER when the recogniser saw it, otherwise
    // X-ADDRESSBOOKSERVER-MEMBER.
    group.memberProperty = recogniser.UsesMember() ? "MEMBER" : "X-ADDRESSBOOKSERVER-MEMBER";
    return group;
}

} // namespace ab::card
