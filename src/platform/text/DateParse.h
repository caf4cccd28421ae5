#pragma once
// Reading dates that people type: the date formats of the user's locale (ICU) and ISO 8601.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// A date and time as read from a text, on no particular clock.
struct CivilDateTime
{
    int year = 0;  // 1 to 9999
    int month = 0; // 1 to 12
    int day = 0;   // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Reads `text` as a date: first as an ISO 8601 date in the extended or the basic form
// ("2003-01-02", "20030102", optionally followed by "T" or a blank and a time, whose offset is
// ignored), then in the date formats of the user's locale (short, medium, long and full, with or
// without a short time), then as a date that begins with a four-digit year ("2003/1/2"), then, when
// it has a month name, in the formats of the other locales of the language ("2 January 2003" under
// en_US) and, under another language, in those of English ("March 15, 1964" under de_DE), then, in
// a locale of the Gregorian calendar, as three numbers joined by one separator that give a date
// with the day first or the month first but not both ("15.03.1964" under en_US, "3/15/64" under
// de_DE; where both orders give a date, the locale's formats alone decide), and last as any of
// these followed by a time of day ("1/2/2003 10:30", "2 Jan 2003 10:30 PM"). Every space separator
// (the ordinary space, the no-break spaces U+00A0 and U+202F, the spaces of other widths) is one
// space, in the text and in the locale's patterns. Blanks around the text are ignored; the whole of
// the rest must be the date. Nothing when it is not one, when its year lies outside 1 to 9999, when
// a day, month or year is zero ("0/0/00" is how some programs write no date), when a number has
// more than four digits, or when a year written in numbers has one or three digits. A year of two
// digits is the latest year with those digits that is not after the current year; a year of four
// digits is taken as written. Safe to call from several threads.
std::optional<CivilDateTime> ParseDate(std::string_view text);
// The same in the formats of the given ICU locale ("en_US", "de_DE").
std::optional<CivilDateTime> ParseDate(std::string_view text, const std::string& locale);

// The locale whose date formats ParseDate uses: from LC_ALL, LC_TIME or LANG, else ICU's
// default.
std::string UserDateLocale();

namespace detail {
// ParseDate without its shortcut for plain numeric dates: every text goes to ICU (tests check
// that both read every text alike).
std::optional<CivilDateTime> ParseDateThroughIcu(std::string_view text, const std::string& locale);
} // namespace detail

// Seconds from 1970-01-01 00:00:00 to `date` on the same clock (as timegm counts them).
double SecondsSince1970(const CivilDateTime& date);

} // namespace text
