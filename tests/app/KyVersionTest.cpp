#include "app/KyVersion.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct Fields
{
    int32_t major, minor, bug, stage, nonRelease;
};

void ExpectFields(const KyVersion& v, const Fields& f)
{
    EXPECT_EQ(v.MajorVersion, f.major);
    EXPECT_EQ(v.MinorVersion, f.minor);
    EXPECT_EQ(v.BugVersion, f.bug);
    EXPECT_EQ(v.StageCode, f.stage);
    EXPECT_EQ(v.NonReleaseVersion, f.nonRelease);
}

TEST(KyVersionTest, DefaultIsOnePointZeroFinal)
{
    KyVersion v;
    ExpectFields(v, {1, 0, 0, 3, 0});
    EXPECT_EQ(v.ToString(), "1.0");
    EXPECT_FALSE(v.Prerelease());
}

struct ParseCase
{
    const char* text;
    Fields fields;
    const char* textForm;
};

TEST(KyVersionTest, ParsesTexts)
{
    const ParseCase cases[] = {
        {"1.2", {1, 2, 0, 3, 0}, "1.2"},
        {"1.2.3", {1, 2, 3, 3, 0}, "1.2.3"},
        {"2.0b4", {2, 0, 0, 2, 4}, "2.0b4"},
        {"2.1a1", {2, 1, 0, 1, 1}, "2.1a1"},
        {"2.1d12", {2, 1, 0, 0, 12}, "2.1d12"},
        {"1.2.3b5", {1, 2, 3, 2, 5}, "1.2.3b5"},
        {"10.20.30d7", {10, 20, 30, 0, 7}, "10.20.30d7"},
        // No point: the whole text is the major number.
        {"7", {7, 0, 0, 3, 0}, "7.0"},
        {"12abc", {12, 0, 0, 3, 0}, "12.0"},
        // The empty text and texts not beginning with a digit give major 0, not 1.
        {"", {0, 0, 0, 3, 0}, "0.0"},
        {"beta", {0, 0, 0, 3, 0}, "0.0"},
        {"v2.5", {0, 5, 0, 3, 0}, "0.5"},
        // A text ending with its first point, or beginning with one.
        {"3.", {3, 0, 0, 3, 0}, "3.0"},
        {".5", {0, 5, 0, 3, 0}, "0.5"},
        {".", {0, 0, 0, 3, 0}, "0.0"},
        // A letter between two points only ends the minor number; the version is final.
        {"1.2b.3", {1, 2, 3, 3, 0}, "1.2.3"},
        // With one point, "b" is tried before "a" wherever they stand.
        {"1.3a2b5", {1, 3, 0, 2, 5}, "1.3b5"},
        // "a" is tried before "d".
        {"1.4d1a2", {1, 4, 0, 1, 2}, "1.4a2"},
        // Letters in either case.
        {"1.0D3", {1, 0, 0, 0, 3}, "1.0d3"},
        {"1.0B2", {1, 0, 0, 2, 2}, "1.0b2"},
        {"1.2.3A9", {1, 2, 3, 1, 9}, "1.2.3a9"},
        // A stage letter without digits: the stage is set, the prerelease number is 0.
        {"1.0b", {1, 0, 0, 2, 0}, "1.0"},
        // A letter inside a word counts; anything may follow the prerelease number.
        {"1.0 (build 7)", {1, 0, 0, 2, 0}, "1.0"},
        {"2.0b4 final", {2, 0, 0, 2, 4}, "2.0b4"},
        // A third or later point belongs to the part of the third number.
        {"1.2.3.4", {1, 2, 3, 3, 0}, "1.2.3"},
        {"1.2.3.4b6", {1, 2, 3, 2, 6}, "1.2.3b6"},
        // A third number of 0 is not written.
        {"1.2.0", {1, 2, 0, 3, 0}, "1.2"},
        // Leading zeros are read as decimal.
        {"01.020.003", {1, 20, 3, 3, 0}, "1.20.3"},
        // Non-ASCII text around the numbers.
        {"1.5\xC3\xA9", {1, 5, 0, 3, 0}, "1.5"},
        // Numbers beyond 32 bits do not overflow.
        {"99999999999.1", {std::numeric_limits<int32_t>::max(), 1, 0, 3, 0}, "2147483647.1"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        KyVersion v(c.text);
        ExpectFields(v, c.fields);
        EXPECT_EQ(v.ToString(), c.textForm);
        EXPECT_EQ(static_cast<std::string>(v), c.textForm);
    }
}

struct TextFormCase
{
    Fields fields;
    const char* textForm;
};

TEST(KyVersionTest, WritesTextForm)
{
    const TextFormCase cases[] = {
        {{1, 0, 0, 3, 0}, "1.0"},
        {{0, 0, 0, 3, 0}, "0.0"},
        {{1, 2, 3, 3, 0}, "1.2.3"},
        // A final version is written without its prerelease number.
        {{1, 2, 3, 3, 5}, "1.2.3"},
        // A prerelease with prerelease number 0 is written like a final version.
        {{2, 0, 0, 2, 0}, "2.0"},
        {{2, 0, 0, 0, 1}, "2.0d1"},
        {{2, 0, 0, 1, 1}, "2.0a1"},
        {{2, 0, 1, 2, 10}, "2.0.1b10"},
        // A third number of 0 or less is not written; negatives elsewhere get a minus sign.
        {{1, 2, -4, 3, 0}, "1.2"},
        {{-1, -2, 0, 3, 0}, "-1.-2"},
        {{1, 0, 0, 2, -3}, "1.0"},
        // A stage code outside 0 to 3 has no letter.
        {{1, 0, 0, 7, 5}, "1.05"},
        {{1, 0, 0, -1, 5}, "1.05"},
    };
    for (const TextFormCase& c : cases) {
        const Fields& f = c.fields;
        KyVersion v(f.major, f.minor, f.bug, f.stage, f.nonRelease);
        SCOPED_TRACE(c.textForm);
        ExpectFields(v, f);
        EXPECT_EQ(v.ToString(), c.textForm);
    }
}

struct CompareCase
{
    const char* a;
    const char* b;
    int expected;
};

TEST(KyVersionTest, ComparesFieldByField)
{
    const CompareCase cases[] = {
        {"1.0", "1.0", 0},
        {"1.0", "1", 0},
        {"1.2.0", "1.2", 0},
        {"2.0", "1.9", 1},
        {"1.10", "1.9", 1},
        {"1.2.1", "1.2", 1},
        {"1.2.3", "1.3", -1},
        // Development < alpha < beta < final of the same numbers.
        {"2.0d5", "2.0a1", -1},
        {"2.0a5", "2.0b1", -1},
        {"2.0b9", "2.0", -1},
        {"2.0b10", "2.0b9", 1},
        // The stage decides before the prerelease number.
        {"2.0d99", "2.0b1", -1},
        // A stage letter without digits parses as a prerelease, whose text form parses final.
        {"1.0b", "1.0", -1},
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        KyVersion a(c.a), b(c.b);
        EXPECT_EQ(a.Compare(b), c.expected);
        EXPECT_EQ(b.Compare(a), -c.expected);
        EXPECT_EQ(a.Compare(&b), c.expected);
        EXPECT_EQ(a == b, c.expected == 0);
        EXPECT_EQ(a < b, c.expected < 0);
        EXPECT_EQ(a > b, c.expected > 0);
    }
}

TEST(KyVersionTest, AnyVersionIsGreaterThanNone)
{
    KyVersion v("0.0");
    EXPECT_EQ(v.Compare(nullptr), 1);
    EXPECT_EQ(v.Compare(&v), 0);
    EXPECT_EQ(v.Compare(v), 0);
}

TEST(KyVersionTest, TextFormDropsWhatItCannotShow)
{
    // A stage letter without digits: Prerelease, but written like a final version, which
    // parses back as greater than the version it was written from.
    KyVersion stageOnly("1.0b");
    EXPECT_TRUE(stageOnly.Prerelease());
    KyVersion reparsed(stageOnly.ToString());
    EXPECT_FALSE(reparsed.Prerelease());
    EXPECT_EQ(reparsed.Compare(stageOnly), 1);

    // The prerelease number of a final version takes part in the comparison.
    KyVersion finalWithNumber(1, 2, 0, 3, 5);
    KyVersion fromText(finalWithNumber.ToString());
    EXPECT_EQ(finalWithNumber.Compare(fromText), 1);

    // Versions written by the program read back as they were.
    for (const KyVersion& v : {KyVersion(1, 0, 0, 3, 0), KyVersion(3, 4, 5, 2, 6),
                               KyVersion(0, 9, 0, 0, 1), KyVersion(12, 0, 7, 1, 2)}) {
        SCOPED_TRACE(v.ToString());
        EXPECT_EQ(KyVersion(v.ToString()).Compare(v), 0);
    }
}

TEST(KyVersionTest, PrereleaseFollowsTheStageOnly)
{
    EXPECT_TRUE(KyVersion(1, 0, 0, 0, 0).Prerelease());
    EXPECT_TRUE(KyVersion(1, 0, 0, 1, 3).Prerelease());
    EXPECT_TRUE(KyVersion(1, 0, 0, 2, 0).Prerelease());
    EXPECT_FALSE(KyVersion(1, 0, 0, 3, 9).Prerelease());
}

} // namespace
