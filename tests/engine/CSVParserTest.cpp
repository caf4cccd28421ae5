#include "engine/CSVParser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record of the text, read as the import loader reads it.
Records ReadAll(CSVParser& parser)
{
    Records records;
    while (!parser.Eof()) {
        std::vector<std::string> record;
        for (int32_t i = 1; i <= parser.FieldCount(); ++i)
            record.push_back(parser.IdxField(i)->Value);
        records.push_back(record);
        parser.MoveNext();
    }
    return records;
}

struct SyntaxCase
{
    const char* name;
    std::string text;
    Records expected;
};

void PrintTo(const SyntaxCase& c, std::ostream* os)
{
    *os << c.name;
}

class CSVSyntaxTest : public ::testing::TestWithParam<SyntaxCase>
{
};

TEST_P(CSVSyntaxTest, ReadsRecords)
{
    const SyntaxCase& c = GetParam();
    CSVParser parser(c.text, false);
    EXPECT_EQ(ReadAll(parser), c.expected);
}

// `text` with `length` dots after every ASCII letter: ordinary characters wherever they
// stand, so the syntax reads the text as before, with every value padded alike.
std::string Padded(const std::string& text, size_t length)
{
    std::string padded;
    for (const char c : text) {
        padded += c;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            padded.append(length, '.');
    }
    return padded;
}

// The same cases with every value padded past the scanner's 64-character window, by lengths
// that put the quotes, commas and line ends at every kind of place in a window.
TEST_P(CSVSyntaxTest, ReadsRecordsOfFieldsLongerThanTheScannerWindow)
{
    const SyntaxCase& c = GetParam();
    for (const size_t length : {63, 64, 65, 100, 200}) {
        SCOPED_TRACE(length);
        Records expected = c.expected;
        for (auto& record : expected)
            for (auto& value : record)
                value = Padded(value, length);
        CSVParser parser(Padded(c.text, length), false);
        EXPECT_EQ(ReadAll(parser), expected);
    }
}

// The fast path (one run per field) and the slow path (quotes inside a value) both appear
// here, also at the very end of the text where no character follows.
const std::vector<SyntaxCase> kSyntaxCases = {
    SyntaxCase{"CrLfLines", "a,b,c\r\nd,e,f\r\n", {{"a", "b", "c"}, {"d", "e", "f"}}},
    SyntaxCase{"NoFinalLineBreak", "a,b\nc", {{"a", "b"}, {"c"}}},
    SyntaxCase{"SingleField", "x", {{"x"}}},
    SyntaxCase{"EmptyText", "", {}},
    SyntaxCase{"QuotedComma", "\"a,b\",c", {{"a,b", "c"}}},
    SyntaxCase{"DoubledQuotes", "\"he said \"\"hi\"\"\"", {{"he said \"hi\""}}},
    SyntaxCase{"LeadingBlanksDropped", "  a,\tb  ", {{"a", "b  "}}},
    SyntaxCase{"BlankInsideOpeningQuote", "\" a\"", {{"a"}}},
    SyntaxCase{"LineBreakInQuotes", "\"one\ntwo\",3", {{"one\ntwo", "3"}}},
    SyntaxCase{"CrLfInQuotesKept", "\"one\r\ntwo\"\r\nx", {{"one\r\ntwo"}, {"x"}}},
    SyntaxCase{"EmptyLine", "a\n\nb", {{"a"}, {""}, {"b"}}},
    SyntaxCase{"EmptyCrLfLine", "a\r\n\r\nb", {{"a"}, {""}, {"b"}}},
    SyntaxCase{"CrAlone", "a\rb", {{"a"}, {"b"}}},
    SyntaxCase{"LfCrIsTwoBreaks", "a\n\rb", {{"a"}, {""}, {"b"}}},
    SyntaxCase{"FinalLf", "a\n", {{"a"}}},
    SyntaxCase{"FinalLfLf", "a\n\n", {{"a"}, {""}}},
    SyntaxCase{"CommaBeforeLineBreak", "a,\nb", {{"a", ""}, {"b"}}},
    SyntaxCase{"FinalComma", "a,", {{"a"}}},
    SyntaxCase{"FinalCommaBlank", "a, ", {{"a", ""}}},
    SyntaxCase{"BlanksAndTabsLine", " \t\nx", {{""}, {"x"}}},
    SyntaxCase{"EmptyQuoted", "\"\",x", {{"", "x"}}},
    SyntaxCase{"QuoteInUnquoted", "pq\"rs,t", {{"pq\"rs", "t"}}},
    SyntaxCase{"QuoteBeforeCommaDropped", "pq\",t", {{"pq", "t"}}},
    SyntaxCase{"DoubledQuoteInUnquoted", "a\"\"b,c", {{"a\"b", "c"}}},
    SyntaxCase{"QuotedAtEnd", "\"abc\"", {{"abc"}}},
    SyntaxCase{"QuoteInsideQuoted", "\"a\"b\",c", {{"a\"b", "c"}}},
    SyntaxCase{"QuoteBlankKeepsQuoted", "\"abc\" ,d\ne", {{"abc\" ,d\ne"}}},
    SyntaxCase{"ClosingQuoteBeforeCrLf", "\"a\"\r\n\"b\"\n", {{"a"}, {"b"}}},
    SyntaxCase{"QuoteInsideThenLineEnd", "\"a\"b\"\r\nc", {{"a\"b"}, {"c"}}},
    SyntaxCase{"DoubledQuoteAtEnd", "a\"\"", {{"a\""}}},
    SyntaxCase{"LoneQuote", "\"", {{""}}},
    SyntaxCase{"UnclosedQuote", "\"abc,d\ne", {{"abc,d\ne"}}},
    SyntaxCase{"Utf8Untouched", "Zoë,\"Müller, Jörg\"", {{"Zoë", "Müller, Jörg"}}},
    SyntaxCase{"LongFields",
               std::string(40, 'x') + "," + std::string(33, 'y') + "\n" + "\"" +
                   std::string(50, 'z') + "\"",
               {{std::string(40, 'x'), std::string(33, 'y')}, {std::string(50, 'z')}}}};

INSTANTIATE_TEST_SUITE_P(Syntax, CSVSyntaxTest, ::testing::ValuesIn(kSyntaxCases),
                         [](const ::testing::TestParamInfo<SyntaxCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(CSVParserTest, EofTurnsTrueAtTheMoveNextAfterTheLastRecord)
{
    CSVParser parser("a,b,c\r\nd,e,f\r\n", false);
    EXPECT_FALSE(parser.Eof());
    parser.MoveNext();
    EXPECT_FALSE(parser.Eof());
    EXPECT_EQ(parser.IdxField(1)->Value, "d");
    parser.MoveNext();
    EXPECT_TRUE(parser.Eof());
    // The last record stays readable, also after further calls.
    parser.MoveNext();
    EXPECT_TRUE(parser.Eof());
    ASSERT_EQ(parser.FieldCount(), 3);
    EXPECT_EQ(parser.IdxField(3)->Value, "f");
}

TEST(CSVParserTest, TextGivenAsAViewIsParsedNotOpened)
{
    const std::string text = "a,b";
    CSVParser parser(std::string_view(text), false);
    EXPECT_EQ(parser.FieldCount(), 2);
}

TEST(CSVParserTest, EmptyTextHasNoFields)
{
    CSVParser parser("", false);
    EXPECT_TRUE(parser.Eof());
    EXPECT_EQ(parser.FieldCount(), 0);
}

TEST(CSVParserTest, FieldsAreNamedByPositionAndFoundWithoutRegardToCase)
{
    CSVParser parser("a,b,c", false);
    ASSERT_EQ(parser.FieldCount(), 3);
    EXPECT_EQ(parser.IdxField(1)->Name, "field1");
    EXPECT_EQ(parser.IdxField(3)->Name, "field3");
    const auto second = parser.Field("FIELD2");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Value, "b");
    EXPECT_EQ(parser.Field("field4"), nullptr);
    EXPECT_EQ(parser.Field("nope"), nullptr);
}

TEST(CSVParserTest, NamesFromFirstLine)
{
    CSVParser parser("Name,Phone\nAnn,1,x", true);
    ASSERT_FALSE(parser.Eof());
    ASSERT_EQ(parser.FieldCount(), 3);
    EXPECT_EQ(parser.IdxField(1)->Name, "Name");
    EXPECT_EQ(parser.IdxField(1)->Value, "Ann");
    EXPECT_EQ(parser.IdxField(2)->Name, "Phone");
    EXPECT_EQ(parser.IdxField(3)->Name, "field3");
    EXPECT_EQ(parser.Field("phone")->Value, "1");
    parser.MoveNext();
    EXPECT_TRUE(parser.Eof());
}

TEST(CSVParserTest, NamesLineOnlyGivesNoRecord)
{
    CSVParser parser("Name,Phone\n", true);
    EXPECT_TRUE(parser.Eof());
    EXPECT_EQ(parser.FieldCount(), 0);
}

TEST(CSVParserTest, MoveFirstReadsTheNamesLineAsARecord)
{
    CSVParser parser("Name,Phone\nAnn,1", true);
    parser.MoveNext();
    EXPECT_TRUE(parser.Eof());
    parser.MoveFirst();
    ASSERT_FALSE(parser.Eof());
    ASSERT_EQ(parser.FieldCount(), 2);
    EXPECT_EQ(parser.IdxField(1)->Value, "Name");
    EXPECT_EQ(parser.IdxField(1)->Name, "Name");
    parser.MoveNext();
    EXPECT_EQ(parser.IdxField(1)->Value, "Ann");
}

TEST(CSVParserTest, IdxFieldOutsideTheRecordThrows)
{
    CSVParser parser("a,b", false);
    EXPECT_THROW(parser.IdxField(0), std::out_of_range);
    EXPECT_THROW(parser.IdxField(3), std::out_of_range);
    EXPECT_THROW(parser.IdxField(-1), std::out_of_range);
    EXPECT_EQ(parser.IdxField(1)->Value, "a");
}

TEST(CSVParserTest, FieldsStayValidAfterMoveNext)
{
    CSVParser parser("a,b\nc,d", false);
    const auto first = parser.IdxField(1);
    EXPECT_EQ(parser.IdxField(1), first); // the same object while the record is current
    parser.MoveNext();
    EXPECT_EQ(first->Value, "a");
    EXPECT_EQ(parser.IdxField(1)->Value, "c");
}

TEST(CSVParserTest, ValuesLieBackToBack)
{
    // Unquoting, doubled quotes and empty values, on the fast and the slow path alike; the
    // names line is not part of the values.
    CSVParser parser("n1,n2\n\"a,b\",,\"x\"\"y\"\nc", true);
    EXPECT_EQ(parser.Values(), "a,bx\"y");
    EXPECT_EQ(parser.ValueEnds(), (std::vector<uint32_t>{3, 3, 6}));
    parser.MoveNext();
    EXPECT_EQ(parser.Values(), "c");
    EXPECT_EQ(parser.ValueEnds(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(parser.IdxField(1)->Name, "n1");
    parser.MoveNext();
    EXPECT_TRUE(parser.Eof());
    EXPECT_EQ(parser.Values(), "c") << "the last record stays current";
}

TEST(CSVParserTest, FileConstructorReadsUtf8)
{
    const auto dir = std::filesystem::path(::testing::TempDir()) / "csvparser-file";
    std::filesystem::create_directories(dir);
    const auto path = dir / "names.csv";
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBFName,City\nZo\xC3\xAB,K\xC3\xB6ln\n";
    CSVParser parser(path, true);
    ASSERT_FALSE(parser.Eof());
    EXPECT_EQ(parser.Field("name")->Value, "Zoë"); // the byte-order mark is not in the name
    EXPECT_EQ(parser.Field("City")->Value, "Köln");
    std::filesystem::remove_all(dir);
}

TEST(CSVParserTest, FileThatDoesNotOpen)
{
    // A folder opens as a stream but fails at the first read.
    const auto folder = std::filesystem::path(::testing::TempDir()) / "csvparser-folder.csv";
    std::filesystem::create_directories(folder);
    for (const auto& path : {std::filesystem::path("/nonexistent/zubo/none.csv"), folder}) {
        SCOPED_TRACE(path.string());
        CSVParser parser(path, false);
        EXPECT_FALSE(parser.Eof());
        EXPECT_EQ(parser.FieldCount(), 0);
        parser.MoveNext();
        EXPECT_TRUE(parser.Eof());
        EXPECT_EQ(parser.FieldCount(), 0);
    }
    std::filesystem::remove_all(folder);
}

// A named pipe without a writer is no file: the constructor does not wait for one.
TEST(CSVParserTest, PipeIsNotWaitedOn)
{
    const auto pipe = std::filesystem::path(::testing::TempDir()) / "csvparser-pipe.csv";
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto parsed = std::async(std::launch::async, [&] {
        CSVParser parser(pipe, false);
        const bool empty = !parser.Eof() && parser.FieldCount() == 0;
        parser.MoveNext();
        return empty && parser.Eof() && parser.FieldCount() == 0;
    });
    if (parsed.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the constructor waits for a writer";
        // Be that writer, so that the reader ends and the test can.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_TRUE(parsed.get());
    std::filesystem::remove(pipe);
}

TEST(CSVMidTest, Substring)
{
    const CSVMid mid("abcdef");
    EXPECT_EQ(mid.Substring(1, 1), "a");
    EXPECT_EQ(mid.Substring(3, 2), "cd");
    EXPECT_EQ(mid.Substring(5, 10), "ef"); // cut off at the last character
    EXPECT_EQ(mid.Substring(7, 1), "");
    EXPECT_EQ(mid.Substring(0, 1), "");
    EXPECT_EQ(mid.Length(), 6u);
}

// Text made of random records, each field written as a CSV writer would (quoted when it
// holds a comma, quote or line break, its quotes doubled), read back whole. The fields are
// long and short, so that runs and separators fall everywhere relative to the 16- and
// 64-character blocks the parser looks at, and at the very end of the text.
TEST(CSVParserTest, WrittenRecordsReadBack)
{
    const std::string pieces[] = {"a", "Zoë", ",", "\"", "\n", "\r\n", " ", "\t", "xyz0123456789"};
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        Records expected;
        std::string text;
        const int records = 1 + static_cast<int>(rng() % 60);
        for (int r = 0; r < records; ++r) {
            std::vector<std::string> record;
            const int fields = 1 + static_cast<int>(rng() % 25);
            for (int f = 0; f < fields; ++f) {
                std::string value;
                const int length = static_cast<int>(rng() % (rng() % 4 ? 8 : 90));
                for (int k = 0; k < length; ++k)
                    value += pieces[rng() % std::size(pieces)];
                // Leading blanks and tabs are dropped by the syntax: keep them out.
                value.erase(0, value.find_first_not_of(" \t"));
                record.push_back(value);
                if (f > 0)
                    text += ',';
                if (value.find_first_of(",\"\r\n") == std::string::npos) {
                    text += value;
                } else {
                    text += '"';
                    for (const char c : value)
                        text += c == '"' ? std::string("\"\"") : std::string(1, c);
                    text += '"';
                }
            }
            expected.push_back(record);
            const bool last = r + 1 == records;
            if (!last || rng() % 2)
                text += rng() % 2 ? "\r\n" : "\n";
            else if (record.back().empty())
                text += "\n"; // a separator at the very end would give no last field
        }
        SCOPED_TRACE("round " + std::to_string(round));
        CSVParser parser(text, false);
        EXPECT_EQ(ReadAll(parser), expected);
    }
}

} // namespace
