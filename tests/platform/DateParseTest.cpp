#include "platform/text/DateParse.h"
#include "ScopedEnvironment.h"
#include "ScopedTimeZone.h"

#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Case
{
    const char* text;
    const char* locale;
    std::optional<text::CivilDateTime> expected;
};

text::CivilDateTime D(int y, int m, int d, int h = 0, int min = 0)
{
    return text::CivilDateTime{y, m, d, h, min, 0};
}

std::string Shown(const std::optional<text::CivilDateTime>& d)
{
    if (!d)
        return "no date";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d->year, d->month, d->day,
                  d->hour, d->minute, d->second);
    return buf;
}

// Reads `text` with and without the numeric shortcut; both must give `expected`.
void ExpectBothReadings(const char* text, const std::string& locale,
                        const std::optional<text::CivilDateTime>& expected)
{
    for (const bool shortcut : {true, false}) {
        SCOPED_TRACE(std::string(text) + " in " + locale + (shortcut ? "" : " through ICU"));
        const auto got = shortcut ? text::ParseDate(text, locale)
                                  : text::detail::ParseDateThroughIcu(text, locale);
        EXPECT_EQ(Shown(got), Shown(expected));
    }
}

// The current year on the local clock of the process's time zone.
int ThisYear()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
}

TEST(DateParse, ReadsLocaleFormatsAndIso8601)
{
    const Case cases[] = {
        {"2003-01-02", "en_US", D(2003, 1, 2)},
        {"2003-01-02", "de_DE", D(2003, 1, 2)},
        {"2003-01-02T10:30:15+02:00", "en_US", text::CivilDateTime{2003, 1, 2, 10, 30, 15}},
        {"  5/17/1980 ", "en_US", D(1980, 5, 17)},
        {"1/2/03", "en_US", D(2003, 1, 2)},
        {"12/31/99", "en_US", D(1999, 12, 31)},
        {"Jan 2, 2003", "en_US", D(2003, 1, 2)},
        {"Thursday, January 2, 2003", "en_US", D(2003, 1, 2)},
        {"1/2/2003 10:30 AM", "en_US", D(2003, 1, 2, 10, 30)},
        {"1.2.2003", "de_DE", D(2003, 2, 1)},
        {"2/29/2004", "en_US", D(2004, 2, 29)},
        {"1/1/2050", "en_US", D(2050, 1, 1)},
        // not dates
        {"", "en_US", std::nullopt},
        {"   ", "en_US", std::nullopt},
        {"hello", "en_US", std::nullopt},
        {"12", "en_US", std::nullopt},
        {"1/2", "en_US", std::nullopt},
        {"13/45/2003", "en_US", std::nullopt},
        {"2/30/2003", "en_US", std::nullopt},
        {"2/29/2001", "en_US", std::nullopt},
        {"2003-02-30", "en_US", std::nullopt},
        {"2003-01-02 and more", "en_US", std::nullopt},
        {"1/1/12000", "en_US", std::nullopt},
        {"1/2/2003 25:00", "en_US", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.locale);
        const auto got = text::ParseDate(c.text, c.locale);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->year, c.expected->year);
            EXPECT_EQ(got->month, c.expected->month);
            EXPECT_EQ(got->day, c.expected->day);
            EXPECT_EQ(got->hour, c.expected->hour);
            EXPECT_EQ(got->minute, c.expected->minute);
        }
    }
}

// Mail programs write "0/0/00" and the like for an empty date. A day, month or year of zero
// is no date, in any calendar: a lenient reading must not roll it over into the day before, and a
// number of the text counts only as the date field that stands in its place (a date-only text has
// no hour or minute for a zero to be). Both readings, with and without the numeric shortcut, agree.
TEST(DateParse, ZeroPlaceholdersAreNoDate)
{
    const Case cases[] = {
        {"0/0/00", "en_US", std::nullopt},
        {"00/00/00", "en_US", std::nullopt},
        {"00/00/0000", "en_US", std::nullopt},
        {"0000-00-00", "en_US", std::nullopt},
        {"0000-00-00 00:00:00", "en_US", std::nullopt},
        {"2000-00-10", "en_US", std::nullopt},
        {"2000-10-00", "en_US", std::nullopt},
        {"12/0/2000", "en_US", std::nullopt},
        {"0/12/2000", "en_US", std::nullopt},
        {"1/1/0000", "en_US", std::nullopt},
        {"Dec 0, 2000", "en_US", std::nullopt},
        {"0/0/00 0:00", "en_US", std::nullopt},
        {"0/12/2000", "en_GB", std::nullopt},
        {"00/00/00", "en_GB", std::nullopt},
        {"0 Dec 2000", "en_GB", std::nullopt},
        {"0.0.00", "de_DE", std::nullopt},
        {"0.12.2000", "de_DE", std::nullopt},
        {"0000-00-00", "sv_SE", std::nullopt},
        // year 0 of the Persian calendar, in one digit and in four (which only the check of
        // the calendar's own year refuses: the Gregorian date is the year 621)
        {"0/1/1", "fa_IR", std::nullopt},
        {"0000/1/1", "fa_IR", std::nullopt},
        {"1/1/0000", "fa_IR", std::nullopt},
        {"0000/01/01", "fa_IR", std::nullopt},
        // the same forms with real numbers, and a two-digit year 00, still read
        {"1/1/00", "en_US", D(2000, 1, 1)},
        {"12/1/2000", "en_US", D(2000, 12, 1)},
        {"Dec 1, 2000", "en_US", D(2000, 12, 1)},
        {"Jan 5 2003", "en_US", D(2003, 1, 5)},
        {"Jan 5, 03", "en_US", D(2003, 1, 5)},
        {"1-2-2003", "en_US", D(2003, 1, 2)},
        {"1/2/2003, 12:30 PM", "en_US", D(2003, 1, 2, 12, 30)},
        {"1/12/2000", "en_GB", D(2000, 12, 1)},
        {"5 Dec 2000", "en_GB", D(2000, 12, 5)},
        {"1.12.2000", "de_DE", D(2000, 12, 1)},
        {"1-2-2003", "de_DE", D(2003, 2, 1)},
        {"1364/1/1", "fa_IR", D(1985, 3, 21)},
        {"0001/1/1", "fa_IR", D(622, 3, 18)}, // the Julian calendar's date
    };
    for (const Case& c : cases) {
        for (const bool shortcut : {true, false}) {
            SCOPED_TRACE(std::string(c.text) + " in " + c.locale +
                         (shortcut ? "" : " through ICU"));
            const auto got = shortcut ? text::ParseDate(c.text, c.locale)
                                      : text::detail::ParseDateThroughIcu(c.text, c.locale);
            ASSERT_EQ(got.has_value(), c.expected.has_value())
                << (got ? std::to_string(got->year) + "-" + std::to_string(got->month) + "-" +
                              std::to_string(got->day)
                        : std::string("no date"));
            if (got) {
                EXPECT_EQ(got->year, c.expected->year);
                EXPECT_EQ(got->month, c.expected->month);
                EXPECT_EQ(got->day, c.expected->day);
                EXPECT_EQ(got->hour, c.expected->hour);
                EXPECT_EQ(got->minute, c.expected->minute);
            }
        }
    }
}

// Plain numeric dates in the locale's short form are read without ICU; they must come out
// exactly as ICU reads them, in every kind of short form (month or day first, year first,
// other calendars, forms with words or blanks).
TEST(DateParse, NumericDatesReadAsIcuReadsThem)
{
    const char* const locales[] = {"en_US_POSIX", "de_DE", "fr_FR", "ja_JP", "nl_NL",
                                   "ko_KR",       "pl_PL", "fa_IR", "th_TH", "bg_BG"};
    const char* const numbers[] = {"1", "05", "12", "13", "29", "31", "0", "123"};
    const char* const years[] = {"1975", "2036", "1000", "0999", "75", "12345", "2566"};
    const char* const separators[] = {"/", ".", "-"};
    int compared = 0;
    for (const char* locale : locales) {
        for (const char* sep : separators) {
            for (const char* a : numbers) {
                for (const char* b : {"2", "12", "31"}) {
                    for (const char* y : years) {
                        for (const std::string& text : {std::string(a) + sep + b + sep + y,
                                                        std::string(y) + sep + b + sep + a,
                                                        std::string(b) + sep + a + sep + y}) {
                            SCOPED_TRACE(text + " in " + locale);
                            const auto fast = text::ParseDate(text, locale);
                            const auto icu = text::detail::ParseDateThroughIcu(text, locale);
                            ASSERT_EQ(fast.has_value(), icu.has_value());
                            if (fast) {
                                EXPECT_EQ(fast->year, icu->year);
                                EXPECT_EQ(fast->month, icu->month);
                                EXPECT_EQ(fast->day, icu->day);
                                EXPECT_EQ(fast->hour, icu->hour);
                                EXPECT_EQ(fast->minute, icu->minute);
                            }
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// Dates that no locale writes otherwise are read in every locale: ISO 8601 in its extended
// and basic forms, with or without a time; a leading four-digit year; a date with a month name
// in the order of any locale of the language; any date followed by a time of day. The order of
// an all-numeric date is still the locale's.
TEST(DateParse, PlainDatesInEveryLocale)
{
    const auto march12 = D(1985, 3, 12);
    const char* const everywhere[] = {"19850312",
                                      "1985-03-12",
                                      "1985/03/12",
                                      "1985/3/12",
                                      "1985-3-12",
                                      "1985.3.12",
                                      "1985-03-12T10:00:00",
                                      "1985-03-12T10:00",
                                      "1985-03-12T10",
                                      "1985-03-12 10:00:00",
                                      "1985-03-12T10:00:00.250Z",
                                      "1985-03-12T10:00:00+01:00",
                                      "1985-03-12T10:00:00-0500",
                                      "19850312T100000",
                                      "19850312T1000Z",
                                      "19850312 100000",
                                      "1985/03/12 10:00",
                                      "1985-3-12 10:00:00"};
    const char* const locales[] = {"en_US", "en_GB", "de_DE", "fr_FR", "ja_JP", "nl_NL",
                                   "sv_SE", "pl_PL", "hu_HU", "zh_CN", "ko_KR", "en_US_POSIX"};
    for (const char* locale : locales) {
        for (const char* text : everywhere) {
            text::CivilDateTime expected = march12;
            const std::string t(text);
            if (t.find("10") != std::string::npos && t.size() > 10)
                expected.hour = 10;
            ExpectBothReadings(text, locale, expected);
        }
    }

    const struct
    {
        const char* text;
        std::vector<const char*> locales;
        std::optional<text::CivilDateTime> expected;
    } cases[] = {
        // a month name, in either order, in every locale of the language
        {"12 March 1985", {"en_US", "en_GB", "en_CA", "en_AU", "en_IN"}, march12},
        {"March 12, 1985", {"en_US", "en_GB", "en_CA", "en_AU", "en_IN"}, march12},
        {"12 Mar 1985", {"en_US", "en_GB", "en_AU"}, march12},
        {"Mar 12, 1985", {"en_US", "en_GB", "en_AU"}, march12},
        {"Tuesday, 12 March 1985", {"en_US", "en_GB"}, march12},
        {"Tuesday, March 12, 1985", {"en_US", "en_GB"}, march12},
        {"12. März 1985", {"de_DE", "de_AT", "de_CH"}, march12},
        {"12 mars 1985", {"fr_FR", "fr_CA", "fr_CH"}, march12},
        // a trailing time of day
        {"3/12/1985 10:30", {"en_US"}, D(1985, 3, 12, 10, 30)},
        {"3/12/1985 10:30:15", {"en_US"}, text::CivilDateTime{1985, 3, 12, 10, 30, 15}},
        {"3/12/1985, 10:30 PM", {"en_US"}, D(1985, 3, 12, 22, 30)},
        {"3/12/1985 12:05 am", {"en_US"}, D(1985, 3, 12, 0, 5)},
        {"3/12/85 10:30", {"en_US"}, D(1985, 3, 12, 10, 30)},
        {"12/3/1985 10:30", {"en_GB", "fr_FR"}, D(1985, 3, 12, 10, 30)},
        {"12.3.1985 10:30", {"de_DE"}, D(1985, 3, 12, 10, 30)},
        {"12 March 1985 10:30", {"en_US", "en_GB"}, D(1985, 3, 12, 10, 30)},
        {"March 12, 1985 22:30:00 UTC", {"en_US", "en_GB"}, D(1985, 3, 12, 22, 30)},
        {"1985/03/12 10:30", {"ja_JP", "en_US"}, D(1985, 3, 12, 10, 30)},
        // the locale decides the order of numbers
        {"12/3/1985", {"en_US"}, D(1985, 12, 3)},
        {"12/3/1985", {"en_GB", "fr_FR"}, march12},
        {"3.12.1985", {"de_DE"}, D(1985, 12, 3)},
        // still no dates
        {"1985/13/12", {"en_US", "ja_JP"}, std::nullopt},
        {"1985-3-32", {"en_US", "de_DE"}, std::nullopt},
        {"1985/3-12", {"en_US"}, std::nullopt},
        {"19851312", {"en_US"}, std::nullopt},
        {"1985031", {"en_US"}, std::nullopt},
        {"198503121", {"en_US"}, std::nullopt},
        {"3/12/1985 25:30", {"en_US"}, std::nullopt},
        {"3/12/1985 10:61", {"en_US"}, std::nullopt},
        {"3/12/1985 13:30 PM", {"en_US"}, std::nullopt},
        {"3/12/1985 10:30 10:30", {"en_US"}, std::nullopt},
        {"10:30", {"en_US"}, std::nullopt},
        {"Xmarch 12, 1985", {"en_US", "en_GB"}, std::nullopt},
        {"12 March", {"en_US", "en_GB"}, std::nullopt},
        {"19850312T1", {"en_US"}, std::nullopt},
        {"1985-03-12T10:00:00+25:00", {"en_US"}, std::nullopt},
    };
    for (const auto& c : cases)
        for (const char* locale : c.locales)
            ExpectBothReadings(c.text, locale, c.expected);
}

// A date that can be read only one way is read that way under every language setting: a
// numeric date whose day and month fit in one order only, and a month name in English. A
// numeric date that both orders can read follows the setting. The setting is the user's, from
// the environment, as the program gets it ("C.UTF-8" being the default of many systems).
TEST(DateParse, ADateOfOneReadingIsReadUnderEveryLanguageSetting)
{
    using Settings = std::vector<const char*>;
    const Settings all = {"en_US.UTF-8", "C.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8"};
    const Settings monthFirst = {"en_US.UTF-8", "C.UTF-8"};
    const Settings dayFirst = {"en_GB.UTF-8", "de_DE.UTF-8"};
    const auto march15 = D(1964, 3, 15);
    const struct
    {
        const char* text;
        Settings settings;
        std::optional<text::CivilDateTime> expected;
    } cases[] = {
        // the day first, as only it can be
        {"15.03.1964", all, march15},
        {"15/03/1964", all, march15},
        {"15.3.64", all, march15},
        {"15-03-1964", all, march15},
        {"15/3/64", all, march15},
        {"31.12.1999", all, D(1999, 12, 31)},
        {"15.03.1964 10:30", all, D(1964, 3, 15, 10, 30)},
        // the month first, as only it can be
        {"3/15/1964", all, march15},
        {"03/15/64", all, march15},
        {"3.15.1964", all, march15},
        {"3-15-1964", all, march15},
        {"12/31/1999", all, D(1999, 12, 31)},
        {"3/15/1964 22:30", all, D(1964, 3, 15, 22, 30)},
        // one day, whichever the order
        {"5/5/1964", all, D(1964, 5, 5)},
        // month names in English, in either order, besides the user's own language
        {"March 15, 1964", all, march15},
        {"15 Mar 1964", all, march15},
        {"Mar 15 1964", all, march15},
        {"Mar 15, 1964", all, march15},
        {"15 March 1964", all, march15},
        {"March 15, 64", all, march15},
        {"Sunday, March 15, 1964", all, march15},
        {"15 March 1964 10:30", all, D(1964, 3, 15, 10, 30)},
        {"15. März 1964", {"de_DE.UTF-8"}, march15},
        // both orders: the setting decides
        {"3/4/1964", monthFirst, D(1964, 3, 4)},
        {"3/4/1964", dayFirst, D(1964, 4, 3)},
        {"03.04.1964", dayFirst, D(1964, 4, 3)},
        {"03.04.1964", monthFirst, D(1964, 3, 4)},
        {"3-4-64", monthFirst, D(1964, 3, 4)},
        {"3-4-64", dayFirst, D(1964, 4, 3)},
        // still no dates
        {"31.02.1964", all, std::nullopt},
        {"2/31/1964", all, std::nullopt},
        {"13/13/1964", all, std::nullopt},
        {"32/03/1964", all, std::nullopt},
        {"15.03", all, std::nullopt},
        {"3/15", all, std::nullopt},
        {"15.03.964", all, std::nullopt},
        {"15.03.4", all, std::nullopt},
        {"15.03.01964", all, std::nullopt},
        {"15.03.1964.", all, std::nullopt},
        {"born 15.03.1964", all, std::nullopt},
        {"15.03.1964 in Berlin", all, std::nullopt},
        {"3/15/1964 or so", all, std::nullopt},
        {"15 Mar", all, std::nullopt},
        {"Mar 32 1964", all, std::nullopt},
        {"15 Marchx 1964", all, std::nullopt},
        {"on March 15, 1964", all, std::nullopt},
        {"15.0.1964", all, std::nullopt},
        {"0.15.1964", all, std::nullopt},
        {"15.03.0000", all, std::nullopt},
        // where the year comes first, a date that ends in two digits begins with its year
        {"15/03/1964", {"ja_JP.UTF-8"}, march15},
        {"3/15/1964", {"ja_JP.UTF-8"}, march15},
        {"15/03/64", {"ja_JP.UTF-8"}, std::nullopt},
        {"3/03/12", {"ja_JP.UTF-8"}, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const char* setting : c.settings) {
            const ScopedEnvironment scoped("LC_ALL", std::string(setting));
            SCOPED_TRACE(setting);
            EXPECT_EQ(Shown(text::ParseDate(c.text)), Shown(c.expected)) << c.text;
            ExpectBothReadings(c.text, text::UserDateLocale(), c.expected);
        }
    }
}

// The space separators (general category Zs), each as UTF-8.
const char* const kSpaces[] = {" ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                               "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                               "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};

// `text` with each of its ordinary spaces written as `space`.
std::string WithSpaces(std::string_view text, const char* space)
{
    std::string out;
    for (const char c : text) {
        if (c == ' ')
            out += space;
        else
            out += c;
    }
    return out;
}

// A space, a no-break space, a narrow no-break space or any other space separator is one
// space, in the text and in the locale's pattern: the long dates that ICU writes with a narrow
// no-break space before the year's word read when typed with an ordinary one, and the other way
// round.
TEST(DateParse, EverySpaceSeparatorIsOneSpace)
{
    const auto march12 = D(1985, 3, 12);
    const Case cases[] = {
        {"12 марта 1985 г.", "ru_RU", march12},
        {"вторник, 12 марта 1985 г.", "ru_RU", march12},
        {"12 мар. 1985 г.", "ru_RU", march12},
        {"12 березня 1985 р.", "uk_UA", march12},
        {"вівторок, 12 березня 1985 р.", "uk_UA", march12},
        {"12 март 1985 г.", "bg_BG", march12},
        {"12.03.1985 г.", "bg_BG", march12},
        {"12.03.85 г.", "bg_BG", march12},
        {"12 сакавіка 1985 г.", "be_BY", march12},
        {"1985 ж. 12 наурыз", "kk_KZ", march12},
        {"12 March 1985", "en_GB", march12},
        {"March 12, 1985", "en_US", march12},
        {"3/12/1985, 10:30 PM", "en_US", D(1985, 3, 12, 22, 30)},
        {"1985-03-12 10:30", "de_DE", D(1985, 3, 12, 10, 30)},
        {"12. März 1985", "de_DE", march12},
        // still no dates
        {"12 марта 1985 гг.", "ru_RU", std::nullopt},
        {"12 марта", "ru_RU", std::nullopt},
        {"12 березня", "uk_UA", std::nullopt},
    };
    for (const Case& c : cases)
        for (const char* space : kSpaces)
            ExpectBothReadings(WithSpaces(c.text, space).c_str(), c.locale, c.expected);
    // blanks around the date, of any kind
    ExpectBothReadings("\u00A012.03.1985 г.\u202F", "bg_BG", march12);
    ExpectBothReadings("\u30003/12/1985\u2007", "en_US", march12);
}

// Every locale reads back the dates that its own medium, long and full formats write, also
// when each space in them is typed as an ordinary space.
TEST(DateParse, EveryLocaleReadsItsOwnDatesWithOrdinarySpaces)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::getGMT()->clone(), status);
    calendar.set(1985, UCAL_MARCH, 12, 12, 0, 0);
    const UDate march12 = calendar.getTime(status);
    ASSERT_TRUE(U_SUCCESS(status));
    int32_t count = 0;
    const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
    ASSERT_GT(count, 100);
    std::vector<std::string> failed;
    int withOtherSpaces = 0;
    for (int32_t i = 0; i < count; ++i) {
        // in ASCII digits, which the reader counts
        icu::Locale locale(locales[i]);
        locale.setKeywordValue("numbers", "latn", status);
        for (auto style :
             {icu::DateFormat::kMedium, icu::DateFormat::kLong, icu::DateFormat::kFull}) {
            const std::unique_ptr<icu::DateFormat> format(
                icu::DateFormat::createDateInstance(style, locale));
            ASSERT_TRUE(format);
            format->setTimeZone(*icu::TimeZone::getGMT());
            icu::UnicodeString written;
            format->format(march12, written);
            bool other = false;
            for (int32_t k = 0; k < written.length(); ++k) {
                if (written[k] != u' ' && u_charType(written[k]) == U_SPACE_SEPARATOR) {
                    written.setCharAt(k, u' ');
                    other = true;
                }
            }
            withOtherSpaces += other ? 1 : 0;
            std::string text;
            written.toUTF8String(text);
            const auto got = text::ParseDate(text, locales[i].getName());
            if (Shown(got) != Shown(D(1985, 3, 12)))
                failed.push_back(std::string(locales[i].getName()) + ": " + text + " -> " +
                                 Shown(got));
        }
    }
    EXPECT_GT(withOtherSpaces, 0);
    std::string list;
    for (const std::string& f : failed)
        list += f + "\n";
    EXPECT_TRUE(failed.empty()) << failed.size() << " dates not read back:\n" << list;
}

// A year written in two digits is the latest year with those digits that is not after the
// current year, on the local clock of every time zone; a year written in four digits is taken
// as written. Computed from today, so it holds in every year.
TEST(DateParse, TwoDigitYearsLieInThePast)
{
    const struct
    {
        const char* locale;
        const char* before; // the text before the year, for March `day`
        int day = 12;
    } forms[] = {
        {"en_US", "3/12/"},
        {"en_GB", "12/03/"},
        {"de_DE", "12.3."},
        {"fr_FR", "12/03/"},
        {"en_US", "Mar 12, "},
        {"en_GB", "12 March "},
        // in the only order that gives a date, which is not the locale's
        {"en_US", "15.3.", 15},
        {"de_DE", "3/15/", 15},
        {"de_DE", "Mar 15, ", 15},
    };
    for (const char* zone : InstalledDateTestZones()) {
        const ScopedTimeZone scoped(zone);
        const int now = ThisYear();
        SCOPED_TRACE(std::string(zone) + ", this year " + std::to_string(now));
        for (const auto& form : forms) {
            for (int ahead = 0; ahead < 100; ahead += 1) {
                const int digits = (now + ahead) % 100;
                const int expected = ahead == 0 ? now : now + ahead - 100;
                char year[16];
                std::snprintf(year, sizeof year, "%02d", digits);
                ExpectBothReadings((std::string(form.before) + year).c_str(), form.locale,
                                   D(expected, 3, form.day));
            }
            // four digits stay as written, in the future too
            for (int full : {now, now + 1, now + 9, now + 10, 2050, 2136, 1930, 9999}) {
                const std::string text = std::string(form.before) + std::to_string(full);
                ExpectBothReadings(text.c_str(), form.locale, D(full, 3, form.day));
            }
        }
    }
}

// The number of digits: a day or a month has one or two, a year two or four (a two-digit year
// being placed by the rule above); no number of a date has more than four, however ICU would
// read it. "1/2/3" and "1/00005/2000" are no dates.
TEST(DateParse, NumbersOfTheWrongLengthAreNoDate)
{
    const Case cases[] = {
        {"1/2/3", "en_US", std::nullopt},
        {"1/2/123", "en_US", std::nullopt},
        {"Jan 2, 3", "en_US", std::nullopt},
        {"Jan 2, 103", "en_US", std::nullopt},
        {"1/00005/2000", "en_US", std::nullopt},
        {"00001/5/2000", "en_US", std::nullopt},
        {"1/1/02000", "en_US", std::nullopt},
        {"1/1/002000", "en_US", std::nullopt},
        {"Jan 00005, 2000", "en_US", std::nullopt},
        {"1.2.3", "de_DE", std::nullopt},
        {"1.00002.2000", "de_DE", std::nullopt},
        {"1.2.02000", "de_DE", std::nullopt},
        {"2000/00001/02", "ja_JP", std::nullopt},
        // the same forms with numbers of the right length
        {"1/2/03", "en_US", D(2003, 1, 2)},
        {"1/2/0003", "en_US", D(3, 1, 2)},
        {"01/05/2000", "en_US", D(2000, 1, 5)},
        {"Jan 2, 2003", "en_US", D(2003, 1, 2)},
        {"Jan 2, 0103", "en_US", D(103, 1, 2)},
        {"1.2.03", "de_DE", D(2003, 2, 1)},
        {"2000/01/02", "ja_JP", D(2000, 1, 2)},
    };
    for (const Case& c : cases)
        ExpectBothReadings(c.text, c.locale, c.expected);
}

TEST(DateParse, UserLocaleComesFromTheEnvironment)
{
    const char* old = std::getenv("LC_ALL");
    const std::string saved = old ? old : "";
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(text::UserDateLocale(), "de_DE");
    ASSERT_TRUE(text::ParseDate("3.4.2005"));
    EXPECT_EQ(text::ParseDate("3.4.2005")->month, 4);
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(text::UserDateLocale(), "en_US_POSIX");
    if (old)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

TEST(DateParse, SecondsCountLikeTimegm)
{
    EXPECT_EQ(text::SecondsSince1970(D(1970, 1, 1)), 0.0);
    EXPECT_EQ(text::SecondsSince1970(D(2001, 1, 1)), 978307200.0);
    EXPECT_EQ(text::SecondsSince1970(D(1969, 12, 31, 12)), -43200.0);
    EXPECT_EQ(text::SecondsSince1970(D(2000, 3, 1)) - text::SecondsSince1970(D(2000, 2, 28)),
              2 * 86400.0);
}

} // namespace
