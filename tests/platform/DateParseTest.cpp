#include "platform/text/DateParse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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
        {"0/1/1", "fa_IR", std::nullopt}, // year 0 of the Persian calendar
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
