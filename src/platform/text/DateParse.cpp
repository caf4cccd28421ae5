#include "platform/text/DateParse.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace text {

namespace {

bool IsLeap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool Valid(const CivilDateTime& d)
{
    return d.year >= 1 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= DaysInMonth(d.year, d.month) && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 &&
           d.minute <= 59 && d.second >= 0 && d.second <= 60;
}

std::string_view Trim(std::string_view s)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Whether `c` is a space separator (general category Zs): the ordinary space, the no-break
// spaces (U+00A0, U+202F) and the spaces of other widths. They are one space to the reader.
bool IsSpaceSeparator(UChar32 c)
{
    return c == u' ' || (c > 0x7F && u_charType(c) == U_SPACE_SEPARATOR);
}

// `text` with every space separator written as an ordinary space (a copy only when it has one
// that is not), so that a date typed with a plain space reads where the locale's pattern writes
// a no-break one, and the other way round.
std::string_view WithPlainSpaces(std::string_view text, std::string& storage)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length && bytes[i] < 0x80)
        ++i;
    if (i == length)
        return text;
    storage.assign(text.substr(0, static_cast<std::size_t>(i)));
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c > 0x7F && IsSpaceSeparator(c))
            storage += ' ';
        else
            storage.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return storage;
}

// `pattern` with every space separator written as an ordinary space (in its literal texts too);
// whether it had any other.
bool PlainSpacesInPattern(icu::UnicodeString& pattern)
{
    bool changed = false;
    for (int32_t i = 0; i < pattern.length(); ++i) {
        const char16_t c = pattern[i];
        if (c != u' ' && IsSpaceSeparator(c)) { // every space separator lies in the BMP
            pattern.setCharAt(i, u' ');
            changed = true;
        }
    }
    return changed;
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t count, int& out)
{
    if (pos + count > s.size())
        return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Reads a time of day at `pos`, in the extended ("10:30", "10:30:15.5") or, when `basic`,
// also in the basic form ("1030", "103015"), followed by nothing, "Z" or an offset from GMT
// ("+02", "+02:00", "-0500"), which is accepted and not applied. The whole rest of `s` must be
// the time.
bool IsoTime(std::string_view s, std::size_t pos, bool basic, CivilDateTime& d)
{
    if (!Digits(s, pos, 2, d.hour))
        return false;
    pos += 2;
    const bool extended = pos < s.size() && s[pos] == ':';
    if (extended || (basic && Digits(s, pos, 2, d.minute))) {
        pos += extended ? 1 : 0;
        if (!Digits(s, pos, 2, d.minute))
            return false;
        pos += 2;
        const bool withSeconds =
            extended ? pos < s.size() && s[pos] == ':' : Digits(s, pos, 2, d.second);
        if (withSeconds) {
            pos += extended ? 1 : 0;
            if (!Digits(s, pos, 2, d.second))
                return false;
            pos += 2;
            if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
                ++pos;
                const std::size_t start = pos;
                while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])))
                    ++pos;
                if (pos == start)
                    return false;
            }
        }
    }
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int h = 0, m = 0;
        if (!Digits(s, pos + 1, 2, h) || h > 23)
            return false;
        pos += 3;
        if (pos < s.size() && s[pos] == ':')
            ++pos;
        if (pos < s.size()) {
            if (!Digits(s, pos, 2, m) || m > 59)
                return false;
            pos += 2;
        }
    }
    return pos == s.size();
}

// ISO 8601: a date in the extended ("2003-01-02") or the basic form ("20030102"), alone or
// followed by "T" or a blank and a time of day.
std::optional<CivilDateTime> ParseIso(std::string_view s)
{
    CivilDateTime d;
    std::size_t pos = 0;
    bool basic = false;
    if (s.size() >= 10 && Digits(s, 0, 4, d.year) && s[4] == '-' && Digits(s, 5, 2, d.month) &&
        s[7] == '-' && Digits(s, 8, 2, d.day)) {
        pos = 10;
    } else if (Digits(s, 0, 4, d.year) && Digits(s, 4, 2, d.month) && Digits(s, 6, 2, d.day)) {
        pos = 8;
        basic = true;
    } else {
        return std::nullopt;
    }
    if (pos < s.size()) {
        if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')
            return std::nullopt;
        if (!IsoTime(s, pos + 1, basic || s[pos] != ' ', d))
            return std::nullopt;
    }
    if (!Valid(d))
        return std::nullopt;
    return d;
}

// A date that begins with a four-digit year and goes on with the month and the day, joined by
// one separator ("1985/03/12", "1985-3-12", "1985.3.12"): no locale writes the day before the
// month after a leading year.
std::optional<CivilDateTime> ParseYearFirst(std::string_view s)
{
    CivilDateTime d;
    if (!Digits(s, 0, 4, d.year) || s.size() < 8)
        return std::nullopt;
    const char separator = s[4];
    if (separator != '-' && separator != '/' && separator != '.')
        return std::nullopt;
    std::size_t pos = 5;
    for (int* field : {&d.month, &d.day}) {
        const std::size_t start = pos;
        int value = 0;
        while (pos < s.size() && pos - start < 3 &&
               std::isdigit(static_cast<unsigned char>(s[pos])))
            value = value * 10 + (s[pos++] - '0');
        if (pos - start < 1 || pos - start > 2)
            return std::nullopt;
        *field = value;
        if (field == &d.month) {
            if (pos >= s.size() || s[pos] != separator)
                return std::nullopt;
            ++pos;
        }
    }
    if (pos != s.size() || !Valid(d))
        return std::nullopt;
    return d;
}

// A time of day written after a date ("10:30", "10:30:15", "10:30 PM", "22:30:00Z"): the hour,
// minute and second it gives, or nothing when `s` is not one.
std::optional<CivilDateTime> ParseTrailingTime(std::string_view s)
{
    CivilDateTime t;
    std::size_t pos = 0;
    auto number = [&](int& out, std::size_t minDigits) {
        const std::size_t start = pos;
        int value = 0;
        while (pos < s.size() && pos - start < 3 &&
               std::isdigit(static_cast<unsigned char>(s[pos])))
            value = value * 10 + (s[pos++] - '0');
        out = value;
        return pos - start >= minDigits && pos - start <= 2;
    };
    if (!number(t.hour, 1) || pos >= s.size() || s[pos++] != ':' || !number(t.minute, 2))
        return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!number(t.second, 2))
            return std::nullopt;
        if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
            const std::size_t start = ++pos;
            while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])))
                ++pos;
            if (pos == start)
                return std::nullopt;
        }
    }
    auto skipBlanks = [&] {
        while (pos < s.size() && s[pos] == ' ')
            ++pos;
    };
    skipBlanks();
    // a.m. and p.m. in their usual Latin spellings
    if (pos < s.size() && std::strchr("AaPp", s[pos])) {
        const bool pm = s[pos] == 'P' || s[pos] == 'p';
        ++pos;
        if (pos < s.size() && s[pos] == '.')
            ++pos;
        if (pos >= s.size() || (s[pos] != 'M' && s[pos] != 'm'))
            return std::nullopt;
        ++pos;
        if (pos < s.size() && s[pos] == '.')
            ++pos;
        if (t.hour < 1 || t.hour > 12)
            return std::nullopt;
        t.hour = t.hour % 12 + (pm ? 12 : 0);
        skipBlanks();
    }
    // "Z", "UTC", "GMT" or an offset from GMT: accepted and not applied
    for (std::string_view zone : {"Z", "z", "UTC", "GMT"}) {
        if (s.substr(pos, zone.size()) == zone) {
            pos += zone.size();
            break;
        }
    }
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int h = 0, m = 0;
        if (!Digits(s, pos + 1, 2, h) || h > 23)
            return std::nullopt;
        pos += 3;
        if (pos < s.size() && s[pos] == ':')
            ++pos;
        if (pos < s.size()) {
            if (!Digits(s, pos, 2, m) || m > 59)
                return std::nullopt;
            pos += 2;
        }
    }
    if (pos != s.size() || t.hour > 23 || t.minute > 59 || t.second > 60)
        return std::nullopt;
    return t;
}

std::string PosixLocaleToIcu(std::string value)
{
    if (const auto dot = value.find('.'); dot != std::string::npos)
        value.erase(dot);
    if (const auto at = value.find('@'); at != std::string::npos)
        value.erase(at);
    if (value == "C" || value == "POSIX")
        return "en_US_POSIX";
    return value;
}

// The locale's short date format when it is three numbers of the Gregorian calendar joined by
// single characters ("M/d/yy", "dd.MM.y"): a date written that way with a four-digit year is
// read here directly, as ICU would read it but without its cost.
struct NumericDate
{
    char order[3] = {}; // 'y', 'M' and 'd' in the order in which they are written
    char separator[2] = {};
};

std::optional<NumericDate> NumericDateOf(const icu::DateFormat& format)
{
    const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(&format);
    const icu::Calendar* calendar = format.getCalendar();
    if (!simple || !calendar || std::string_view(calendar->getType()) != "gregorian")
        return std::nullopt;
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    NumericDate result;
    int fields = 0;
    int32_t i = 0;
    while (i < pattern.length()) {
        const char16_t letter = pattern[i];
        int32_t run = 1;
        while (i + run < pattern.length() && pattern[i + run] == letter)
            ++run;
        const bool known =
            (letter == u'y' && run <= 4) || ((letter == u'M' || letter == u'd') && run <= 2);
        if (!known || fields == 3)
            return std::nullopt;
        for (int k = 0; k < fields; ++k)
            if (result.order[k] == static_cast<char>(letter))
                return std::nullopt;
        result.order[fields++] = static_cast<char>(letter);
        i += run;
        if (fields == 3)
            break;
        // one separator: a character that is neither a letter, a digit, a blank nor a quote
        if (i >= pattern.length())
            return std::nullopt;
        const char16_t separator = pattern[i];
        if (separator > 0x7E || separator <= u' ' || separator == u'\'' ||
            std::isalnum(static_cast<unsigned char>(separator)))
            return std::nullopt;
        result.separator[fields - 1] = static_cast<char>(separator);
        ++i;
    }
    if (fields != 3 || i != pattern.length())
        return std::nullopt;
    return result;
}

// Reads `text` in the numeric form; nothing unless the year has four digits (from 1000 on, so
// no century rule applies) and the date exists.
std::optional<CivilDateTime> ParseNumericDate(std::string_view text, const NumericDate& form)
{
    CivilDateTime d;
    std::size_t pos = 0;
    for (int field = 0; field < 3; ++field) {
        if (field > 0) {
            if (pos >= text.size() || text[pos] != form.separator[field - 1])
                return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        int value = 0;
        while (pos < text.size() && pos - start < 5 &&
               std::isdigit(static_cast<unsigned char>(text[pos])))
            value = value * 10 + (text[pos++] - '0');
        const std::size_t digits = pos - start;
        if (form.order[field] == 'y') {
            if (digits != 4 || value < 1000)
                return std::nullopt;
            d.year = value;
        } else if (digits < 1 || digits > 2) {
            return std::nullopt;
        } else {
            (form.order[field] == 'M' ? d.month : d.day) = value;
        }
    }
    if (pos != text.size() || !Valid(d))
        return std::nullopt;
    return d;
}

// A number that a format writes, in the order of its pattern: the text of a date read in that
// format holds these numbers and no others.
enum class Slot {
    Year,         // y: the era's year, in full or its last two digits
    WeekYear,     // Y
    ExtendedYear, // u
    Month,        // M, L: one or two digits
    TextMonth,    // MMM and longer: a name, though a lenient parse also takes a number
    Day,          // d
    Hour0To23,    // H
    Hour1To24,    // k
    Hour1To12,    // h
    Hour0To11,    // K
    Minute,       // m
    Second,       // s
};

// The numbers of `format`'s pattern, or nothing when it writes a number that is not one of
// the slots (a day of the year, a zone offset): its lenient reading cannot be checked.
std::optional<std::vector<Slot>> SlotsOf(const icu::DateFormat& format)
{
    const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(&format);
    if (!simple)
        return std::nullopt;
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    std::vector<Slot> slots;
    bool quoted = false;
    int32_t i = 0;
    while (i < pattern.length()) {
        const char16_t letter = pattern[i];
        if (letter == u'\'') {
            quoted = !quoted; // a doubled quote is a quote character: it toggles twice
            ++i;
            continue;
        }
        const bool isLetter =
            (letter >= u'a' && letter <= u'z') || (letter >= u'A' && letter <= u'Z');
        if (quoted || !isLetter) {
            ++i;
            continue;
        }
        int32_t run = 1;
        while (i + run < pattern.length() && pattern[i + run] == letter)
            ++run;
        i += run;
        switch (letter) {
        case u'y':
            slots.push_back(Slot::Year);
            break;
        case u'Y':
            slots.push_back(Slot::WeekYear);
            break;
        case u'u':
            slots.push_back(Slot::ExtendedYear);
            break;
        case u'M':
        case u'L':
            slots.push_back(run <= 2 ? Slot::Month : Slot::TextMonth);
            break;
        case u'd':
            slots.push_back(Slot::Day);
            break;
        case u'H':
            slots.push_back(Slot::Hour0To23);
            break;
        case u'k':
            slots.push_back(Slot::Hour1To24);
            break;
        case u'h':
            slots.push_back(Slot::Hour1To12);
            break;
        case u'K':
            slots.push_back(Slot::Hour0To11);
            break;
        case u'm':
            slots.push_back(Slot::Minute);
            break;
        case u's':
            slots.push_back(Slot::Second);
            break;
        case u'G': // era, day of the week, day period: names only
        case u'E':
        case u'a':
        case u'b':
        case u'B':
        case u'U': // cyclic year name
            break;
        case u'e': // day of the week, quarter: numbers in their short forms
        case u'c':
        case u'Q':
        case u'q':
            if (run <= 2)
                return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
    }
    return slots;
}

// One format of the locale.
struct Parser
{
    std::unique_ptr<icu::DateFormat> format;
    // A calendar like the format's own, in which the date found is read back.
    std::unique_ptr<icu::Calendar> calendar;
    // The numbers the pattern writes (nothing when the reading cannot be checked: a lenient
    // format is then not used, a strict one is taken as it reads).
    std::optional<std::vector<Slot>> slots;
    // By day of the week (UCAL_SUNDAY to UCAL_SATURDAY), the names of the day that hold a
    // digit ("Aneg 3" in Meta'), when the pattern writes the day's name: their digits are no
    // numbers of the date.
    std::array<std::vector<std::string>, 8> weekdaysWithDigits;
};

// The parsers of one locale, made once per thread (ICU formats are costly to make and may
// not be shared between threads) and again when the year changes.
struct Parsers
{
    std::string locale;
    int year = 0; // the current year when they were made
    std::vector<Parser> strict;
    std::vector<Parser> lenient;
    std::unique_ptr<icu::Calendar> gregorian;
    std::optional<NumericDate> numeric; // of the first strict format, the short date
    // The formats with a month name of the other locales of the language, in the names of
    // this one; made when a text first needs them.
    bool namedMade = false;
    std::vector<Parser> namedStrict;
    std::vector<Parser> namedLenient;
    // The same in English, for a locale of another language.
    std::vector<Parser> englishStrict;
    std::vector<Parser> englishLenient;
    // Whether the locale counts its years in the Gregorian calendar, so that a date of three
    // numbers that its formats do not read may be read in the order that alone gives a date;
    // and whether its short date writes the year last, so that such a date's year may have two
    // digits ("3/03/12" is the year 3 where the year comes first, and no date).
    bool gregorianNumbers = false;
    bool yearLast = false;
};

// The current year on the local clock.
int CurrentYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

// The moment from which a format places a year written in two digits: the start of the year
// 99 years before `year`, so that such a year is the latest year with those digits that is not
// after the current one.
UDate TwoDigitYearStart(int year)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar cal(icu::TimeZone::getGMT()->clone(), icu::Locale::getRoot(), status);
    cal.clear();
    cal.set(year - 99, UCAL_JANUARY, 1, 0, 0, 0);
    const UDate start = cal.getTime(status);
    return U_SUCCESS(status) ? start : 0;
}

// Whether `pattern` writes the name of the day of the week (E, or e and c in their long forms).
bool WritesWeekdayName(const icu::UnicodeString& pattern)
{
    bool quoted = false;
    for (int32_t i = 0; i < pattern.length(); ++i) {
        const char16_t letter = pattern[i];
        if (letter == u'\'') {
            quoted = !quoted;
        } else if (!quoted && (letter == u'E' || letter == u'e' || letter == u'c')) {
            int32_t run = 1;
            while (i + run < pattern.length() && pattern[i + run] == letter)
                ++run;
            if (letter == u'E' || run >= 3)
                return true;
            i += run - 1;
        }
    }
    return false;
}

// The names of the days of the week, in every width and context, that hold an ASCII digit.
std::array<std::vector<std::string>, 8> WeekdayNamesWithDigits(const icu::SimpleDateFormat& format)
{
    std::array<std::vector<std::string>, 8> names;
    const icu::DateFormatSymbols* symbols = format.getDateFormatSymbols();
    if (!symbols)
        return names;
    for (auto context : {icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::STANDALONE}) {
        for (auto width : {icu::DateFormatSymbols::WIDE, icu::DateFormatSymbols::ABBREVIATED,
                           icu::DateFormatSymbols::SHORT, icu::DateFormatSymbols::NARROW}) {
            int32_t count = 0;
            const icu::UnicodeString* days = symbols->getWeekdays(count, context, width);
            for (int32_t day = UCAL_SUNDAY; days && day < count && day <= UCAL_SATURDAY; ++day) {
                icu::UnicodeString name = days[day];
                PlainSpacesInPattern(name);
                std::string text;
                name.toUTF8String(text);
                if (std::any_of(text.begin(), text.end(),
                                [](char c) { return c >= '0' && c <= '9'; }) &&
                    std::find(names[day].begin(), names[day].end(), text) == names[day].end())
                    names[day].push_back(std::move(text));
            }
        }
    }
    // the longest first, so that a name is not taken for a shorter one that it begins with
    for (auto& list : names)
        std::sort(list.begin(), list.end(),
                  [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return names;
}

void AddParser(std::vector<Parser>& list, icu::DateFormat* format, bool lenient, UDate yearStart)
{
    if (!format)
        return;
    Parser parser;
    parser.format.reset(format);
    format->adoptTimeZone(icu::TimeZone::getGMT()->clone());
    format->setLenient(lenient);
    if (auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format)) {
        // The text's spaces are made plain before it is read; so are the pattern's.
        icu::UnicodeString pattern;
        simple->toPattern(pattern);
        if (PlainSpacesInPattern(pattern))
            simple->applyPattern(pattern);
        UErrorCode status = U_ZERO_ERROR;
        simple->set2DigitYearStart(yearStart, status);
        if (WritesWeekdayName(pattern))
            parser.weekdaysWithDigits = WeekdayNamesWithDigits(*simple);
    }
    if (const icu::Calendar* own = format->getCalendar())
        parser.calendar.reset(own->clone());
    if (parser.calendar)
        parser.slots = SlotsOf(*format);
    list.push_back(std::move(parser));
}

// Whether the pattern of `format` writes the year after the month and the day.
bool WritesYearLast(const icu::DateFormat& format)
{
    const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(&format);
    if (!simple)
        return false;
    icu::UnicodeString pattern;
    simple->toPattern(pattern);
    int32_t year = -1, month = -1, day = -1;
    bool quoted = false;
    for (int32_t i = 0; i < pattern.length(); ++i) {
        const char16_t letter = pattern[i];
        if (letter == u'\'')
            quoted = !quoted;
        else if (quoted)
            continue;
        else if (year < 0 && (letter == u'y' || letter == u'Y' || letter == u'u'))
            year = i;
        else if (month < 0 && (letter == u'M' || letter == u'L'))
            month = i;
        else if (day < 0 && letter == u'd')
            day = i;
    }
    return month >= 0 && day >= 0 && year > month && year > day;
}

icu::Locale IcuLocale(const std::string& locale)
{
    return locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
}

Parsers& ParsersFor(const std::string& locale)
{
    thread_local Parsers parsers;
    const int year = CurrentYear();
    if (parsers.gregorian && parsers.locale == locale && parsers.year == year)
        return parsers;
    parsers = Parsers{};
    parsers.locale = locale;
    parsers.year = year;
    const UDate yearStart = TwoDigitYearStart(year);
    const icu::Locale loc = IcuLocale(locale);
    const icu::DateFormat::EStyle styles[] = {icu::DateFormat::kShort, icu::DateFormat::kMedium,
                                              icu::DateFormat::kLong, icu::DateFormat::kFull};
    for (bool lenient : {false, true}) {
        std::vector<Parser>& list = lenient ? parsers.lenient : parsers.strict;
        for (auto style : styles)
            AddParser(list, icu::DateFormat::createDateInstance(style, loc), lenient, yearStart);
        for (auto style : styles)
            AddParser(list,
                      icu::DateFormat::createDateTimeInstance(style, icu::DateFormat::kShort, loc),
                      lenient, yearStart);
    }
    if (!parsers.strict.empty()) {
        const icu::DateFormat& shortDate = *parsers.strict.front().format;
        parsers.numeric = NumericDateOf(shortDate);
        const icu::Calendar* calendar = shortDate.getCalendar();
        parsers.gregorianNumbers = calendar && std::string_view(calendar->getType()) == "gregorian";
        parsers.yearLast = WritesYearLast(shortDate);
    }
    UErrorCode status = U_ZERO_ERROR;
    parsers.gregorian = std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(),
                                                                 icu::Locale::getRoot(), status);
    if (U_FAILURE(status))
        parsers.gregorian.reset();
    return parsers;
}

// The pattern of `format` with plain spaces, as the reader uses it.
std::string PatternOf(const icu::DateFormat& format)
{
    std::string pattern;
    if (const auto* simple = dynamic_cast<const icu::SimpleDateFormat*>(&format)) {
        icu::UnicodeString text;
        simple->toPattern(text);
        PlainSpacesInPattern(text);
        text.toUTF8String(pattern);
    }
    return pattern;
}

// Whether a pattern writes the month as a name (MMM, LLL or longer, outside quotes).
bool WritesMonthName(std::string_view pattern)
{
    bool quoted = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\'')
            quoted = !quoted;
        else if (!quoted && (pattern[i] == 'M' || pattern[i] == 'L') &&
                 pattern.substr(i, 3) == std::string(3, pattern[i]))
            return true;
    }
    return false;
}

// Adds to `strict` and `lenient` the medium, long and full date patterns with a month name of
// every locale of `language` that `seen` does not hold yet, as formats that write the month
// names of `names`.
void AddNamedParsers(std::string_view language, const icu::Locale& names,
                     std::vector<std::string>& seen, UDate yearStart, std::vector<Parser>& strict,
                     std::vector<Parser>& lenient)
{
    int32_t count = 0;
    const icu::Locale* available = icu::Locale::getAvailableLocales(count);
    for (int32_t i = 0; i < count; ++i) {
        if (std::string_view(available[i].getLanguage()) != language)
            continue;
        for (auto style :
             {icu::DateFormat::kMedium, icu::DateFormat::kLong, icu::DateFormat::kFull}) {
            const std::unique_ptr<icu::DateFormat> other(
                icu::DateFormat::createDateInstance(style, available[i]));
            if (!other)
                continue;
            const std::string pattern = PatternOf(*other);
            if (pattern.empty() || !WritesMonthName(pattern) ||
                std::find(seen.begin(), seen.end(), pattern) != seen.end())
                continue;
            seen.push_back(pattern);
            for (bool isLenient : {false, true}) {
                UErrorCode status = U_ZERO_ERROR;
                auto format = std::make_unique<icu::SimpleDateFormat>(
                    icu::UnicodeString::fromUTF8(pattern), names, status);
                if (U_FAILURE(status))
                    continue;
                AddParser(isLenient ? lenient : strict, format.release(), isLenient, yearStart);
            }
        }
    }
}

// The medium, long and full date patterns with a month name of every locale of the language
// that the locale's own formats lack ("d MMMM y" for "en_US", "MMMM d, y" for "en_GB"), as
// formats of this locale: a date with a month name is read in either order. For a language
// other than English, the same patterns of every English locale with the English names: a
// date with an English month name is read under every language.
void MakeNamedParsers(Parsers& parsers)
{
    parsers.namedMade = true;
    const icu::Locale loc = IcuLocale(parsers.locale);
    std::vector<std::string> seen;
    for (const auto* list : {&parsers.strict, &parsers.lenient})
        for (const Parser& parser : *list)
            seen.push_back(PatternOf(*parser.format));
    const UDate yearStart = TwoDigitYearStart(parsers.year);
    AddNamedParsers(loc.getLanguage(), loc, seen, yearStart, parsers.namedStrict,
                    parsers.namedLenient);
    const icu::Locale& english = icu::Locale::getEnglish();
    if (std::string_view(loc.getLanguage()) != english.getLanguage()) {
        std::vector<std::string> seenInEnglish;
        AddNamedParsers(english.getLanguage(), english, seenInEnglish, yearStart,
                        parsers.englishStrict, parsers.englishLenient);
    }
}

// Reads a date of three numbers joined by one separator ("15.03.1964", "3/15/64",
// "15-3-1964"): the day and the month in one or two digits, in either order, then the year in
// four digits or, when `twoDigitYears`, in two (placed as the locale's formats place them, in
// the 100 years up to `currentYear`). Nothing unless exactly one order of the day and the
// month gives a date, or both give the same one: where both give a date, the locale's formats
// decide.
std::optional<CivilDateTime> ParseInTheOnlyOrder(std::string_view s, int currentYear,
                                                 bool twoDigitYears)
{
    std::array<int, 3> values{};
    std::array<std::size_t, 3> digits{};
    char separator = 0;
    std::size_t pos = 0;
    for (std::size_t field = 0; field < 3; ++field) {
        if (field > 0) {
            if (pos >= s.size() ||
                (field == 1 ? std::strchr("/.-", s[pos]) == nullptr : s[pos] != separator))
                return std::nullopt;
            separator = s[pos++];
        }
        const std::size_t start = pos;
        while (pos < s.size() && pos - start < 5 &&
               std::isdigit(static_cast<unsigned char>(s[pos])))
            values[field] = values[field] * 10 + (s[pos++] - '0');
        digits[field] = pos - start;
    }
    if (pos != s.size() || digits[0] < 1 || digits[0] > 2 || digits[1] < 1 || digits[1] > 2 ||
        (digits[2] != 4 && (digits[2] != 2 || !twoDigitYears)))
        return std::nullopt;
    int year = values[2];
    if (digits[2] == 2) {
        year += currentYear - currentYear % 100;
        if (year > currentYear)
            year -= 100;
    }
    const CivilDateTime dayFirst{year, values[1], values[0]};
    const CivilDateTime monthFirst{year, values[0], values[1]};
    const bool dayFirstIsDate = Valid(dayFirst);
    const bool monthFirstIsDate = Valid(monthFirst);
    if (dayFirstIsDate && monthFirstIsDate && values[0] != values[1])
        return std::nullopt;
    if (dayFirstIsDate)
        return dayFirst;
    if (monthFirstIsDate)
        return monthFirst;
    return std::nullopt;
}

// A number of the text with how many digits it was written.
struct Number
{
    long long value;
    std::size_t digits;
};

// Whether the numbers from `n` on fill the slots from `s` on, in order, each number equal to
// its slot's field of `cal`. A number name of a month may stand where the month is a name.
bool Fill(const std::vector<Number>& numbers, std::size_t n, const std::vector<Slot>& slots,
          std::size_t s, const icu::Calendar& cal)
{
    if (s == slots.size())
        return n == numbers.size();
    UErrorCode status = U_ZERO_ERROR;
    auto field = [&](UCalendarDateFields f) { return static_cast<long long>(cal.get(f, status)); };
    const Slot slot = slots[s];
    if (slot == Slot::TextMonth && Fill(numbers, n, slots, s + 1, cal))
        return true; // the month was written as a name
    if (n == numbers.size())
        return false;
    const Number& number = numbers[n];
    long long want = 0;
    bool twoDigitYear = false;
    switch (slot) {
    case Slot::Year:
        want = field(UCAL_YEAR);
        twoDigitYear = true;
        break;
    case Slot::WeekYear:
        want = field(UCAL_YEAR_WOY);
        twoDigitYear = true;
        break;
    case Slot::ExtendedYear:
        want = field(UCAL_EXTENDED_YEAR);
        break;
    case Slot::Month:
    case Slot::TextMonth:
        want = field(UCAL_MONTH) + 1;
        break;
    case Slot::Day:
        want = field(UCAL_DATE);
        break;
    case Slot::Hour0To23:
        want = field(UCAL_HOUR_OF_DAY);
        break;
    case Slot::Hour1To24:
        want = field(UCAL_HOUR_OF_DAY);
        want = want == 0 ? 24 : want;
        break;
    case Slot::Hour1To12:
        want = field(UCAL_HOUR);
        want = want == 0 ? 12 : want;
        break;
    case Slot::Hour0To11:
        want = field(UCAL_HOUR);
        break;
    case Slot::Minute:
        want = field(UCAL_MINUTE);
        break;
    case Slot::Second:
        want = field(UCAL_SECOND);
        break;
    }
    if (U_FAILURE(status))
        return false;
    bool equal = number.value == want;
    if (twoDigitYear || slot == Slot::ExtendedYear) {
        // A year is written in full, in four digits, or by its last two digits, which the
        // format has placed in a century; one or three digits are no year.
        if (number.digits == 2)
            equal = twoDigitYear && want >= 100 && number.value == want % 100;
        else if (number.digits != 4)
            equal = false;
    }
    return equal && Fill(numbers, n + 1, slots, s + 1, cal);
}

// A lenient parse rolls impossible dates over ("2/30" becomes March 2, "0/0/00" November 30,
// 1999) and takes other separators; a parse of either kind reads a number of any length. It
// is accepted only when the numbers of the text are, one by one and in the pattern's order,
// the fields of the date found, each of at most four digits and the year of two or four: a
// zero day, month or year never is, and a date-only format has no hour or minute that a
// number could stand for.
bool NumbersMatch(std::string_view text, const std::vector<Slot>& slots, const icu::Calendar& cal)
{
    std::vector<Number> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        Number number{0, 0};
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            if (number.digits < 12)
                number.value = number.value * 10 + (text[i] - '0');
            ++number.digits;
            ++i;
        }
        if (number.digits > 4)
            return false;
        numbers.push_back(number);
    }
    return Fill(numbers, 0, slots, 0, cal);
}

} // namespace

std::string UserDateLocale()
{
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return PosixLocaleToIcu(value);
    }
    return icu::Locale::getDefault().getName();
}

std::optional<CivilDateTime> ParseDate(std::string_view text)
{
    return ParseDate(text, UserDateLocale());
}

namespace {

// `text` without the name of the day of the week of `cal`'s date when the name holds a digit.
std::string_view WithoutWeekdayName(const Parser& parser, const icu::Calendar& cal,
                                    std::string_view text, std::string& scratch)
{
    UErrorCode status = U_ZERO_ERROR;
    const int32_t day = cal.get(UCAL_DAY_OF_WEEK, status);
    if (U_FAILURE(status) || day < UCAL_SUNDAY || day > UCAL_SATURDAY)
        return text;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (const std::string& name : parser.weekdaysWithDigits[static_cast<std::size_t>(day)]) {
        // the name, where it is not part of a longer number
        for (std::size_t at = text.find(name); at != std::string_view::npos;
             at = text.find(name, at + 1)) {
            const std::size_t end = at + name.size();
            if ((at > 0 && digit(text[at - 1]) && digit(name.front())) ||
                (end < text.size() && digit(text[end]) && digit(name.back())))
                continue;
            scratch.assign(text.substr(0, at));
            scratch += ' ';
            scratch.append(text.substr(end));
            return scratch;
        }
    }
    return text;
}

// The first of `list`'s formats that reads the whole of `input` as a date whose numbers are
// those of `text`.
std::optional<CivilDateTime> ReadWith(const std::vector<Parser>& list, bool lenient,
                                      const icu::UnicodeString& input, std::string_view text,
                                      icu::Calendar& gregorian)
{
    std::string scratch;
    for (const Parser& parser : list) {
        if (!parser.calendar || (lenient && !parser.slots))
            continue;
        icu::ParsePosition position(0);
        const UDate when = parser.format->parse(input, position);
        if (position.getErrorIndex() >= 0 || position.getIndex() != input.length())
            continue;
        UErrorCode status = U_ZERO_ERROR;
        gregorian.setTime(when, status);
        CivilDateTime d;
        d.year = gregorian.get(UCAL_EXTENDED_YEAR, status);
        d.month = gregorian.get(UCAL_MONTH, status) + 1;
        d.day = gregorian.get(UCAL_DATE, status);
        d.hour = gregorian.get(UCAL_HOUR_OF_DAY, status);
        d.minute = gregorian.get(UCAL_MINUTE, status);
        d.second = gregorian.get(UCAL_SECOND, status);
        if (U_FAILURE(status) || !Valid(d))
            continue;
        // Year 0 of the format's own calendar (a Persian "0/1/1") is no date either.
        icu::Calendar& own = *parser.calendar;
        own.setTime(when, status);
        if (U_FAILURE(status) || own.get(UCAL_EXTENDED_YEAR, status) < 1 || U_FAILURE(status))
            continue;
        if (parser.slots &&
            !NumbersMatch(WithoutWeekdayName(parser, own, text, scratch), *parser.slots, own))
            continue;
        return d;
    }
    return std::nullopt;
}

bool HasLetter(std::string_view text)
{
    for (const char c : text)
        if (std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// Reads `text`, whose spaces are all plain ones.
std::optional<CivilDateTime> Parse(std::string_view text, const std::string& locale, bool shortcut,
                                   bool withTime = true)
{
    const std::string_view trimmed = Trim(text);
    if (trimmed.empty())
        return std::nullopt;
    if (auto iso = ParseIso(trimmed))
        return iso;

    Parsers& parsers = ParsersFor(locale);
    if (!parsers.gregorian)
        return std::nullopt;
    if (shortcut && parsers.numeric) {
        if (auto numeric = ParseNumericDate(trimmed, *parsers.numeric))
            return numeric;
    }
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
        icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
    if (auto d = ReadWith(parsers.strict, false, input, trimmed, *parsers.gregorian))
        return d;
    if (auto d = ReadWith(parsers.lenient, true, input, trimmed, *parsers.gregorian))
        return d;
    // What the locale's own formats do not read but is a date all the same: a leading
    // four-digit year, a month name in the order of another locale of the language or in
    // English, three numbers that give a date in one order of the day and the month only, a
    // date followed by a time of day.
    if (auto d = ParseYearFirst(trimmed))
        return d;
    if (HasLetter(trimmed)) {
        if (!parsers.namedMade)
            MakeNamedParsers(parsers);
        if (auto d = ReadWith(parsers.namedStrict, false, input, trimmed, *parsers.gregorian))
            return d;
        if (auto d = ReadWith(parsers.namedLenient, true, input, trimmed, *parsers.gregorian))
            return d;
        if (auto d = ReadWith(parsers.englishStrict, false, input, trimmed, *parsers.gregorian))
            return d;
        if (auto d = ReadWith(parsers.englishLenient, true, input, trimmed, *parsers.gregorian))
            return d;
    }
    if (parsers.gregorianNumbers) {
        if (auto d = ParseInTheOnlyOrder(trimmed, parsers.year, parsers.yearLast))
            return d;
    }
    if (withTime) {
        // the time begins after the last blank or "T" that a digit follows
        for (std::size_t cut = trimmed.size(); cut-- > 1;) {
            if (trimmed[cut] != ' ' && trimmed[cut] != 'T')
                continue;
            if (cut + 1 >= trimmed.size() ||
                !std::isdigit(static_cast<unsigned char>(trimmed[cut + 1])))
                continue;
            const auto time = ParseTrailingTime(trimmed.substr(cut + 1));
            if (!time)
                continue;
            std::string_view date = trimmed.substr(0, cut);
            while (!date.empty() && (date.back() == ' ' || date.back() == ','))
                date.remove_suffix(1);
            auto d = Parse(date, locale, shortcut, false);
            if (!d)
                return std::nullopt;
            d->hour = time->hour;
            d->minute = time->minute;
            d->second = time->second;
            return d;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<CivilDateTime> ParseDate(std::string_view text, const std::string& locale)
{
    std::string storage;
    return Parse(WithPlainSpaces(text, storage), locale, true);
}

namespace detail {
std::optional<CivilDateTime> ParseDateThroughIcu(std::string_view text, const std::string& locale)
{
    std::string storage;
    return Parse(WithPlainSpaces(text, storage), locale, false);
}
} // namespace detail

double SecondsSince1970(const CivilDateTime& d)
{
    // days from civil (proleptic Gregorian)
    const int y = d.month <= 2 ? d.year - 1 : d.year;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int mp = (d.month + 9) % 12;
    const int doy = (153 * mp + 2) / 5 + d.day - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    return static_cast<double>(days) * 86400.0 + d.hour * 3600.0 + d.minute * 60.0 + d.second;
}

} // namespace text
