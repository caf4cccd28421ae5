#include "engine/CtImportFile.h"
#include "engine/CtProgressObserver.h"
#include "engine/CtRecord.h"
#include "platform/text/Encoding.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// The bytes that operator new has handed out and that are not deleted yet: what a load holds.
std::atomic<size_t> t_liveBytes{0};

} // namespace

void* operator new(size_t size)
{
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    t_liveBytes += malloc_usable_size(p);
    return p;
}

void operator delete(void* p) noexcept
{
    if (!p)
        return;
    t_liveBytes -= malloc_usable_size(p);
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    ::operator delete(p);
}

namespace {

using std::string_literals::operator""s;
using Records = std::vector<std::vector<std::string>>;

// Writes down every call it receives; cancels at the given step (counted from 1).
class RecordingObserver : public CtProgressObserver
{
public:
    explicit RecordingObserver(int cancelAt = 0) : m_cancelAt(cancelAt) {}

    bool ProgressStep(const std::shared_ptr<CtRecord>& item) override
    {
        ++m_steps;
        calls.push_back("Step");
        items.push_back(item);
        return m_steps == m_cancelAt;
    }
    void ProgressLength(int32_t count) override
    {
        calls.push_back("Length(" + std::to_string(count) + ")");
    }
    void ProgressEnded() override { calls.push_back("Ended"); }
    void ProgressStarted() override { calls.push_back("Started"); }

    std::vector<std::string> calls;
    std::vector<std::shared_ptr<CtRecord>> items;

private:
    int m_cancelAt;
    int m_steps = 0;
};

std::vector<std::string> Sequence(const std::string& length, int steps, bool ended)
{
    std::vector<std::string> calls{"Started", "Length(" + length + ")"};
    for (int i = 0; i < steps; ++i)
        calls.push_back("Step");
    if (ended)
        calls.push_back("Ended");
    return calls;
}

Records Fields(const CtImportFile& file)
{
    Records records;
    for (const auto& record : file.Records()) {
        std::vector<std::string> fields;
        for (int32_t i = 0; i < record->FieldCount(); ++i)
            fields.emplace_back(record->Field(i));
        records.push_back(fields);
    }
    return records;
}

// UTF-16 in either byte order, from ASCII/Latin-1 text given as UTF-8 code points <= U+00FF.
std::string Utf16(const std::string& latin1, bool bigEndian)
{
    std::string out;
    for (size_t i = 0; i < latin1.size(); ++i) {
        auto c = static_cast<unsigned char>(latin1[i]);
        if (c >= 0xC0) { // two-byte UTF-8 of U+0080..U+00FF
            c = static_cast<unsigned char>(((c & 0x1F) << 6) |
                                           (static_cast<unsigned char>(latin1[++i]) & 0x3F));
        }
        if (bigEndian) {
            out.push_back('\0');
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(c));
            out.push_back('\0');
        }
    }
    return out;
}

class CtImportFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps apart runs of the same test from other build trees.
        m_dir = std::filesystem::path(::testing::TempDir()) /
                ("ctimportfile-" + std::to_string(::getpid()) + "-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path Write(const std::string& name, const std::string& bytes)
    {
        const auto path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path m_dir;
};

TEST_F(CtImportFileTest, FormatIsChosenByTheName)
{
    struct Case
    {
        const char* name;
        bool csv;
    };
    const Case cases[] = {{"Contacts.CSV", true},  {"x.csv", true},     {"contacts.txt", false},
                          {"contacts.tab", false}, {"contacts", false}, {"data.csv.txt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtImportFile file(Write(c.name, "a,b\tc\n"), TextEncoding::UTF8);
        ASSERT_TRUE(file.Load(nullptr));
        const Records expected = c.csv ? Records{{"a", "b\tc"}} : Records{{"a,b", "c"}};
        EXPECT_EQ(Fields(file), expected);
        EXPECT_EQ(file.Name(), c.name);
    }
}

TEST_F(CtImportFileTest, CsvLoadReportsRecordsAndStepsThem)
{
    CtImportFile file(Write("c.csv", "a,b\n\"x\ny\",z\nlast,1,2\n"), TextEncoding::UTF8);
    RecordingObserver observer;
    ASSERT_TRUE(file.Load(&observer));
    // A file read in one piece: the length is its number of records, the quoted line break
    // making one record of two lines.
    EXPECT_EQ(observer.calls, Sequence("3", 3, true));
    EXPECT_EQ(Fields(file), (Records{{"a", "b"}, {"x\ny", "z"}, {"last", "1", "2"}}));
    EXPECT_EQ(file.FieldCount(), 3);
    EXPECT_EQ(file.RecordCount(), 3);
    ASSERT_EQ(observer.items.size(), 3u);
    EXPECT_EQ(observer.items[1], file.Record(1)); // the very records of the file
}

// The length a small file reports is its number of records, whatever its line ends.
TEST_F(CtImportFileTest, CsvLengthOfASmallFileIsItsRecordCount)
{
    struct Case
    {
        const char* name;
        std::string text;
        int records;
    };
    const Case cases[] = {
        {"three lines", "a\nb\nc\n", 3}, {"no line end at the end", "a\r\nb\r\nc", 3},
        {"CR alone", "a\rb\r", 2},       {"line breaks in quotes", "\"x\ny\r\nz\",1\n", 1},
        {"empty lines", "a\n\n\nb", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtImportFile file(Write("small.csv", c.text), TextEncoding::UTF8);
        RecordingObserver observer;
        ASSERT_TRUE(file.Load(&observer));
        EXPECT_EQ(observer.calls, Sequence(std::to_string(c.records), c.records, true));
    }
}

// Files of many records, read in several pieces: every field of every line arrives, and the
// length, told before the whole file is read, is near the number of records.
TEST_F(CtImportFileTest, LargeFilesGiveEveryRecord)
{
    Records expected;
    std::string csv, tab;
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::string> fields;
        for (int f = 0; f <= i % 23; ++f)
            fields.push_back(i % 5 == f ? std::string()
                                        : std::string("r")
                                              .append(std::to_string(i))
                                              .append("é")
                                              .append(static_cast<size_t>(f * 3), 'x'));
        expected.push_back(fields);
        for (size_t f = 0; f < fields.size(); ++f) {
            csv += (f ? "," : "") + fields[f];
            tab += (f ? "\t" : "") + fields[f];
        }
        csv += "\n";
        tab += i % 2 ? "\r\n" : "\n";
    }
    expected.push_back({"two\nlines", "end"});
    csv += "\"two\nlines\",end";
    tab += "two lines\tend\n";
    ASSERT_GT(csv.size(), size_t{3} << 18); // more than one piece

    CtImportFile csvFile(Write("big.csv", csv), TextEncoding::UTF8);
    RecordingObserver observer;
    ASSERT_TRUE(csvFile.Load(&observer));
    ASSERT_GE(observer.calls.size(), 2u);
    ASSERT_EQ(observer.calls[1].rfind("Length(", 0), 0u);
    const int length = std::stoi(observer.calls[1].substr(7));
    EXPECT_GT(length, 3001 * 3 / 4);
    EXPECT_LT(length, 3001 * 5 / 4);
    EXPECT_EQ(observer.calls.size(), 3001u + 3);
    EXPECT_EQ(Fields(csvFile), expected);
    EXPECT_EQ(csvFile.FieldCount(), 23);

    expected.back() = {"two lines", "end"};
    CtImportFile tabFile(Write("big.txt", tab), TextEncoding::UTF8);
    ASSERT_TRUE(tabFile.Load(nullptr));
    // Lines that hold one empty field are blank and not retained.
    std::erase_if(expected,
                  [](const std::vector<std::string>& r) { return r.size() == 1 && r[0].empty(); });
    EXPECT_EQ(Fields(tabFile), expected);
}

// Fields of thousands of line breaks, and line breaks 16 characters apart, each moved by a
// few characters so that the line breaks fall at other positions of the reader's blocks.
TEST_F(CtImportFileTest, FieldsOfManyLineBreaks)
{
    struct Case
    {
        const char* name;
        std::string field;
    };
    const auto apart = [](size_t count) {
        std::string field;
        for (size_t i = 0; i < count; ++i)
            field.append(15, 'x').append(1, '\n');
        return field;
    };
    const Case cases[] = {
        {"4095 line feeds", std::string(4095, '\n')},
        {"4097 line feeds", std::string(4097, '\n')},
        {"10000 CR LF",
         [] {
             std::string field;
             for (int i = 0; i < 10000; ++i)
                 field += "\r\n";
             return field;
         }()},
        {"255 apart", apart(255)},
        {"257 apart", apart(257)},
    };
    for (const Case& c : cases) {
        for (const size_t shift : {0, 1, 9, 15}) {
            SCOPED_TRACE(std::string(c.name) + ", shifted by " + std::to_string(shift));
            const std::string first(shift, 's');
            const std::string text = first + ",\"" + c.field + "\",end\nnext";
            CtImportFile file(Write("feeds.csv", text), TextEncoding::UTF8);
            RecordingObserver observer;
            ASSERT_TRUE(file.Load(&observer));
            EXPECT_EQ(observer.calls, Sequence("2", 2, true));
            EXPECT_EQ(Fields(file), (Records{{first, c.field, "end"}, {"next"}}));
        }
    }
}

TEST_F(CtImportFileTest, EmptyFiles)
{
    for (const char* name : {"e.csv", "e.txt"}) {
        SCOPED_TRACE(name);
        CtImportFile file(Write(name, ""), TextEncoding::UTF8);
        RecordingObserver observer;
        ASSERT_TRUE(file.Load(&observer));
        EXPECT_EQ(file.RecordCount(), 0);
        EXPECT_EQ(file.FieldCount(), 0);
        EXPECT_EQ(observer.calls.back(), "Ended");
    }
}

TEST_F(CtImportFileTest, TabDelimitedWithNoRetainedLine)
{
    CtImportFile file(Write("t.txt", "x\n\n \t \r\n\t\n"), TextEncoding::UTF8);
    RecordingObserver observer;
    ASSERT_TRUE(file.Load(&observer));
    EXPECT_EQ(observer.calls, Sequence("0", 0, true));
    EXPECT_EQ(file.RecordCount(), 0);
}

TEST_F(CtImportFileTest, FileThatDoesNotOpen)
{
    for (const char* name : {"missing.csv", "missing.txt"}) {
        SCOPED_TRACE(name);
        CtImportFile file(m_dir / name, TextEncoding::UTF8);
        RecordingObserver observer;
        EXPECT_FALSE(file.Load(&observer));
        EXPECT_EQ(observer.calls, std::vector<std::string>{"Started"});
        EXPECT_EQ(file.RecordCount(), 0);
        EXPECT_EQ(file.FieldCount(), 0);
    }
}

// A folder, or a pipe with no writer (which would keep the load waiting for ever), is no
// file to read.
TEST_F(CtImportFileTest, OnlyRegularFilesAreRead)
{
    std::filesystem::create_directories(m_dir / "folder.csv");
    ASSERT_EQ(::mkfifo((m_dir / "pipe.txt").c_str(), 0600), 0);
    for (const char* name : {"folder.csv", "pipe.txt"}) {
        SCOPED_TRACE(name);
        CtImportFile file(m_dir / name, TextEncoding::UTF8);
        RecordingObserver observer;
        EXPECT_FALSE(file.Load(&observer));
        EXPECT_EQ(observer.calls, std::vector<std::string>{"Started"});
    }
}

TEST_F(CtImportFileTest, SecondLoadDoesNothing)
{
    const auto path = Write("s.csv", "a,b\n");
    CtImportFile file(path, TextEncoding::UTF8);
    ASSERT_TRUE(file.Load(nullptr));
    Write("s.csv", "changed,1,2\nmore\n");
    RecordingObserver observer;
    EXPECT_TRUE(file.Load(&observer));
    EXPECT_TRUE(observer.calls.empty());
    EXPECT_EQ(Fields(file), (Records{{"a", "b"}}));

    // Also after a first load that failed.
    CtImportFile missing(m_dir / "late.txt", TextEncoding::UTF8);
    EXPECT_FALSE(missing.Load(nullptr));
    Write("late.txt", "ab\tcd\n");
    EXPECT_TRUE(missing.Load(&observer));
    EXPECT_TRUE(observer.calls.empty());
    EXPECT_EQ(missing.RecordCount(), 0);
}

TEST_F(CtImportFileTest, CancelKeepsTheRecordsReadSoFar)
{
    for (const char* name : {"c.csv", "c.txt"}) {
        SCOPED_TRACE(name);
        CtImportFile file(Write(name, "r1\nr2\nr3,3\nr4\nr5\n"), TextEncoding::UTF8);
        RecordingObserver observer(3);
        EXPECT_TRUE(file.Load(&observer));
        EXPECT_EQ(observer.calls.size(), 5u); // Started, Length, three steps
        EXPECT_EQ(observer.calls.back(), "Step");
        EXPECT_EQ(file.RecordCount(), 3);
        EXPECT_EQ(file.FieldCount(), 0);
    }
}

TEST_F(CtImportFileTest, NullObserverGivesTheSameRecords)
{
    for (const char* name : {"n.csv", "n.txt"}) {
        SCOPED_TRACE(name);
        const auto path = Write(name, "a,b\tc\nd\te,f\n");
        CtImportFile quiet(path, TextEncoding::UTF8);
        CtImportFile watched(path, TextEncoding::UTF8);
        RecordingObserver observer;
        ASSERT_TRUE(quiet.Load(nullptr));
        ASSERT_TRUE(watched.Load(&observer));
        EXPECT_EQ(Fields(quiet), Fields(watched));
        EXPECT_EQ(quiet.FieldCount(), watched.FieldCount());
    }
}

TEST_F(CtImportFileTest, TabDelimitedRetainedLines)
{
    struct Case
    {
        const char* name;
        std::string line;
        Records expected;
    };
    const Case cases[] = {
        {"OneCharacter", "x", {}},
        {"TwoCharacters", "xy", {{"xy"}}},
        {"BlanksAndTabs", " \t  ", {}},
        {"Empty", "", {}},
        {"EmptyMiddleField", "a\t\tb", {{"a", "", "b"}}},
        {"TrailingTab", "a\t", {{"a", ""}}},
        {"TabAlone", "\t", {}},
        {"BlanksKept", " a ", {{" a "}}},
        {"QuotesAndCommasOrdinary", "\"a,b\"\tc", {{"\"a,b\"", "c"}}},
        {"OneCharacterTwoBytes", "é", {}},
        {"NoBreakSpaceIsBlank", "\xC2\xA0\xC2\xA0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtImportFile file(Write(std::string(c.name) + ".txt", c.line + "\n"), TextEncoding::UTF8);
        RecordingObserver observer;
        ASSERT_TRUE(file.Load(&observer));
        EXPECT_EQ(Fields(file), c.expected);
        EXPECT_EQ(observer.calls,
                  Sequence(std::to_string(c.expected.size()), c.expected.size(), true));
    }
}

TEST_F(CtImportFileTest, TabDelimitedLineEnds)
{
    CtImportFile file(Write("ends.txt", "ab\r\ncd\ref\ngh\n\r\nij"), TextEncoding::UTF8);
    ASSERT_TRUE(file.Load(nullptr));
    EXPECT_EQ(Fields(file), (Records{{"ab"}, {"cd"}, {"ef"}, {"gh"}, {"ij"}}));
}

TEST_F(CtImportFileTest, LargestFieldCount)
{
    CtImportFile file(Write("w.tab", "a\tb\n1\t2\t3\t4\t5\nx\ty\tz\n"), TextEncoding::UTF8);
    ASSERT_TRUE(file.Load(nullptr));
    EXPECT_EQ(file.FieldCount(), 5);
    EXPECT_EQ(file.Record(0)->FieldCount(), 2);
    EXPECT_EQ(file.Record(3), nullptr);
    EXPECT_EQ(file.Record(-1), nullptr);
}

// The same two lines in every encoding; records hold UTF-8 whatever the file's encoding.
TEST_F(CtImportFileTest, EncodingsGiveUtf8Records)
{
    struct Case
    {
        const char* name;
        TextEncoding encoding;
        std::string bytes;
    };
    const std::string text = "Zoë\tMüller\r\nRené\tCafé\r\n";
    const Records expected{{"Zoë", "Müller"}, {"René", "Café"}};
    const Case cases[] = {
        {"utf8", TextEncoding::UTF8, text},
        {"utf8bom", TextEncoding::UTF8, "\xEF\xBB\xBF" + text},
        {"default", TextEncoding::SystemDefault, text},
        {"win", TextEncoding::WindowsLatin1, "Zo\xEB\tM\xFCller\r\nRen\xE9\tCaf\xE9\r\n"},
        {"iso", TextEncoding::ISOLatin1, "Zo\xEB\tM\xFCller\r\nRen\xE9\tCaf\xE9\r\n"},
        {"mac", TextEncoding::MacRoman, "Zo\x91\tM\x9Fller\r\nRen\x8E\tCaf\x8E\r\n"},
        {"utf16be", TextEncoding::UTF16, Utf16(text, true)},
        {"utf16bebom", TextEncoding::UTF16, "\xFE\xFF" + Utf16(text, true)},
        {"utf16lebom", TextEncoding::UTF16, "\xFF\xFE" + Utf16(text, false)},
    };
    for (const Case& c : cases) {
        for (const char* extension : {".txt", ".csv"}) {
            SCOPED_TRACE(std::string(c.name) + extension);
            std::string bytes = c.bytes;
            if (std::string(extension) == ".csv") {
                // The same file with commas for tabs (a tab is one byte in the 8-bit
                // encodings and UTF-8, and its low byte in UTF-16).
                for (char& b : bytes)
                    if (b == '\t')
                        b = ',';
            }
            CtImportFile file(Write(std::string(c.name) + extension, bytes), c.encoding);
            ASSERT_TRUE(file.Load(nullptr));
            EXPECT_EQ(Fields(file), expected);
        }
    }
}

// Under the system's default encoding a byte-order mark at the start of the file decides how
// it is read: the file gives the records it gives in the encoding the mark stands for. A
// chosen encoding is kept whatever the file begins with.
TEST_F(CtImportFileTest, ByteOrderMarkDecidesUnderTheSystemDefault)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        TextEncoding right;
    };
    // Seven records, one of them a line of one character (kept in UTF-16 only).
    std::string text = "Name\tCity\r\n";
    for (const char* line :
         {"Zoë\tMüller", "René\tCafé", "x", "Ann\tBerlin", "Bob\tParis", "Åsa\tMalmö"})
        text += std::string(line) + "\r\n";
    const Case cases[] = {
        {"utf16le", "\xFF\xFE" + Utf16(text, false), TextEncoding::UTF16},
        {"utf16be", "\xFE\xFF" + Utf16(text, true), TextEncoding::UTF16},
        {"utf8", "\xEF\xBB\xBF" + text, TextEncoding::UTF8},
        {"nomark", text, TextEncoding::UTF8},
    };
    for (const Case& c : cases) {
        for (const char* extension : {".txt", ".csv"}) {
            SCOPED_TRACE(std::string(c.name) + extension);
            std::string bytes = c.bytes;
            if (std::string(extension) == ".csv")
                std::replace(bytes.begin(), bytes.end(), '\t', ',');
            const auto path = Write(std::string(c.name) + extension, bytes);
            CtImportFile byDefault(path, TextEncoding::SystemDefault);
            CtImportFile byChoice(path, c.right);
            ASSERT_TRUE(byDefault.Load(nullptr));
            ASSERT_TRUE(byChoice.Load(nullptr));
            EXPECT_EQ(Fields(byDefault), Fields(byChoice));
            EXPECT_EQ(byDefault.FieldCount(), 2);
            const bool keepsOneCharacter =
                c.right == TextEncoding::UTF16 || std::string(extension) == ".csv";
            EXPECT_EQ(byDefault.RecordCount(), keepsOneCharacter ? 7 : 6);
            ASSERT_GE(byDefault.RecordCount(), 2);
            EXPECT_EQ(byDefault.Record(1)->Field(0), "Zoë");
            EXPECT_EQ(byDefault.Record(0)->Field(0), "Name"); // the mark is no character
        }
    }

    // A chosen encoding is not overruled by a mark: a UTF-16 mark read as UTF-8 is no text
    // the file holds in that encoding.
    CtImportFile chosen(Write("chosen.csv", "\xFF\xFE" + Utf16("ab,c\r\n", false)),
                        TextEncoding::WindowsLatin1);
    ASSERT_TRUE(chosen.Load(nullptr));
    ASSERT_GE(chosen.RecordCount(), 1);
    EXPECT_EQ(chosen.Record(0)->Field(0), "\xC3\xBF\xC3\xBE"
                                          "a\0b\0"s);
}

TEST_F(CtImportFileTest, Utf16TabDelimitedKeepsOneCharacterLines)
{
    for (bool bigEndian : {true, false}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const std::string mark = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        CtImportFile file(Write("one.txt", mark + Utf16("x\r\n\r\nab\tc\r\n", bigEndian)),
                          TextEncoding::UTF16);
        RecordingObserver observer;
        ASSERT_TRUE(file.Load(&observer));
        EXPECT_EQ(Fields(file), (Records{{"x"}, {"ab", "c"}}));
        EXPECT_EQ(observer.calls, Sequence("2", 2, true));
    }
}

TEST_F(CtImportFileTest, Utf16WithoutMarkKeepsItsFirstCharacter)
{
    struct Case
    {
        const char* name;
        Records expected;
    };
    const Case cases[] = {{"nomark.txt", {{"Ab", "c"}, {"de"}}},
                          {"nomark.csv", {{"Ab\tc"}, {"de"}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtImportFile file(Write(c.name, Utf16("Ab\tc\nde\n", true)), TextEncoding::UTF16);
        ASSERT_TRUE(file.Load(nullptr));
        EXPECT_EQ(Fields(file), c.expected);
    }
}

// A UTF-16 file of a byte-order mark alone, or of one byte, holds no text; a lone last byte
// after whole characters is dropped, not read as a character of its own.
TEST_F(CtImportFileTest, Utf16LoneLastByteIsNoText)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        Records expected;
        int32_t fieldCount;
    };
    const Case cases[] = {
        {"mark", "\xFF\xFE", {}, 0},
        {"onebyte", "A", {}, 0},
        {"markandbyte",
         "\xFF\xFE"
         "A",
         {},
         0},
        {"littleendian",
         "\xFF\xFE"
         "a\0b\0\r\0\n\0x"s,
         {{"ab"}},
         1},
        {"bigendian", "\xFE\xFF\0a\0b\0\r\0\nx"s, {{"ab"}}, 1},
    };
    for (const Case& c : cases) {
        for (const char* extension : {".txt", ".csv"}) {
            SCOPED_TRACE(std::string(c.name) + extension);
            CtImportFile file(Write(std::string(c.name) + extension, c.bytes), TextEncoding::UTF16);
            ASSERT_TRUE(file.Load(nullptr));
            EXPECT_EQ(Fields(file), c.expected);
            EXPECT_EQ(file.FieldCount(), c.fieldCount);
        }
    }
}

TEST_F(CtImportFileTest, InvalidBytesBecomeReplacementCharacters)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        const char* name;
        TextEncoding encoding;
        std::string bytes;
        Records expected;
    };
    const Case cases[] = {
        {"bad.csv", TextEncoding::UTF8, "a\xFF,b\n\xC3", {{"a" + fffd, "b"}, {fffd}}},
        {"bad.txt", TextEncoding::UTF8, "a\xFF\tb\n\xC3x\n", {{"a" + fffd, "b"}, {fffd + "x"}}},
        {"bad16.txt",
         TextEncoding::UTF16,
         "\xFE\xFF\xDC\x00\0a\0\t\xD8\x00"s,
         {{fffd + "a", fffd}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CtImportFile file(Write(c.name, c.bytes), c.encoding);
        ASSERT_TRUE(file.Load(nullptr));
        EXPECT_EQ(Fields(file), c.expected);
    }
}

// The CSV syntax read character by character, as plainly as it is defined, on the whole text:
// what the loader must give, whichever pieces it reads the file in.
Records ReferenceCsv(const std::string& text)
{
    Records records;
    const size_t length = text.size();
    size_t offset = 0;
    while (offset < length) {
        std::vector<std::string> fields;
        bool recordEnded = false;
        while (offset < length && !recordEnded) {
            bool quoted = false;
            while (offset < length) {
                const char c = text[offset];
                if (c == ' ' || c == '\t') {
                    ++offset;
                } else if (c == '"' && !quoted) {
                    quoted = true;
                    ++offset;
                } else {
                    break;
                }
            }
            std::string value;
            bool fieldEnded = false;
            while (offset < length && !fieldEnded && !recordEnded) {
                const char c = text[offset++];
                const int n = offset < length ? static_cast<unsigned char>(text[offset]) : -1;
                if (c == '"') {
                    if (n == '"') {
                        value += '"';
                        ++offset;
                    } else if (n == ',') {
                        ++offset;
                        fieldEnded = true;
                    } else if (n == '\r' || n == '\n') {
                        offset +=
                            (n == '\r' && offset + 1 < length && text[offset + 1] == '\n') ? 2 : 1;
                        recordEnded = true;
                    } else if (n < 0) {
                        fieldEnded = true;
                    } else {
                        value += '"';
                    }
                } else if (c == ',' && !quoted) {
                    fieldEnded = true;
                } else if ((c == '\r' || c == '\n') && !quoted) {
                    if (c == '\r' && n == '\n')
                        ++offset;
                    recordEnded = true;
                } else {
                    value += c;
                }
            }
            fields.push_back(value);
        }
        records.push_back(fields);
    }
    return records;
}

// The tab-delimited format read line by line, as plainly as it is defined, on the whole text:
// lines end at CR LF, CR or LF; blank lines are not kept, nor, but in UTF-16, lines of one
// character; a line's fields are the pieces between its tabs.
Records ReferenceTabDelimited(const std::string& text, bool keepOneCharacter)
{
    const auto codePoints = [](const std::string& utf8) {
        std::vector<char32_t> out;
        for (size_t i = 0; i < utf8.size();) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            const int trail = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            char32_t cp = trail ? c & (0x3F >> trail) : c;
            for (int k = 1; k <= trail; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
            out.push_back(cp);
            i += 1 + trail;
        }
        return out;
    };
    const auto white = [](char32_t c) {
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
               c == 0x205F || c == 0x3000;
    };
    Records records;
    size_t pos = 0;
    while (pos < text.size()) {
        std::string line;
        while (pos < text.size() && text[pos] != '\r' && text[pos] != '\n')
            line += text[pos++];
        if (pos < text.size())
            pos += text.compare(pos, 2, "\r\n") == 0 ? 2 : 1;
        const std::vector<char32_t> characters = codePoints(line);
        if (std::all_of(characters.begin(), characters.end(), white) ||
            (!keepOneCharacter && characters.size() == 1))
            continue;
        std::vector<std::string> fields(1);
        for (const char c : line) {
            if (c == '\t')
                fields.emplace_back();
            else
                fields.back() += c;
        }
        records.push_back(fields);
    }
    return records;
}

// Generated files of every encoding, each some pieces long and full of the characters that
// matter to the syntax (so that the pieces end in every state of a record), of characters of
// one to four bytes and of bytes that are no character: the loader gives exactly the records
// that the whole file gives once decoded at once and read character by character.
struct PiecesCase
{
    const char* name;
    TextEncoding encoding;
    bool utf16;
    std::string mark;
    bool bigEndian;
};

// `reference` gives the records of the whole text decoded at once, in the encoding it was
// decoded in.
void CompareReadInPieces(const std::filesystem::path& path, const std::vector<std::string>& bytes8,
                         const std::vector<char16_t>& units16,
                         const std::function<Records(const std::string&, TextEncoding)>& reference,
                         bool exactLength)
{
    const PiecesCase cases[] = {
        {"utf8", TextEncoding::UTF8, false, "", true},
        {"utf8 mark", TextEncoding::UTF8, false, "\xEF\xBB\xBF", true},
        {"default", TextEncoding::SystemDefault, false, "", true},
        {"default utf8 mark", TextEncoding::SystemDefault, false, "\xEF\xBB\xBF", true},
        {"windows latin 1", TextEncoding::WindowsLatin1, false, "", true},
        {"iso latin 1", TextEncoding::ISOLatin1, false, "", true},
        {"mac roman", TextEncoding::MacRoman, false, "", true},
        {"utf16 no mark", TextEncoding::UTF16, true, "", true},
        {"utf16 big-endian", TextEncoding::UTF16, true, "\xFE\xFF", true},
        {"utf16 little-endian", TextEncoding::UTF16, true, "\xFF\xFE", false},
        {"default utf16 little-endian", TextEncoding::SystemDefault, true, "\xFF\xFE", false},
        {"default utf16 big-endian", TextEncoding::SystemDefault, true, "\xFE\xFF", true},
    };
    // Files of a few pieces of the usual size, and small files read in small pieces of odd
    // and even sizes.
    struct Pieces
    {
        size_t piece;
        size_t fileSize;
        unsigned seeds;
    };
    const Pieces piecesSizes[] = {
        {0, size_t{700} << 10, 2}, {4, 3000, 8}, {5, 3000, 8}, {7, 6000, 4}, {64, 20000, 4},
        {1021, 60000, 4}};
    for (const PiecesCase& c : cases) {
        for (const Pieces& pieces : piecesSizes) {
            for (unsigned seed = 1; seed <= pieces.seeds; ++seed) {
                SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(pieces.piece) +
                             ", seed " + std::to_string(seed));
                std::mt19937 random(seed);
                std::string file = c.mark;
                // Long runs of letters now and then, so that values cross the pieces too.
                const size_t size = pieces.fileSize + random() % 4096;
                while (file.size() < size) {
                    const bool run = random() % 64 == 0;
                    const size_t runLength = pieces.fileSize / 200;
                    if (c.utf16) {
                        const char16_t u = run ? u'r' : units16[random() % units16.size()];
                        const size_t count = run ? 1 + random() % runLength : 1;
                        const char high = static_cast<char>(u >> 8), low = static_cast<char>(u);
                        for (size_t k = 0; k < count; ++k)
                            file += c.bigEndian ? std::string{high, low} : std::string{low, high};
                    } else {
                        file += run ? std::string(random() % 3000, 'r')
                                    : bytes8[random() % bytes8.size()];
                    }
                }
                if (c.utf16 && seed % 2 == 0)
                    file += 'z'; // a last byte without its partner

                // What the whole file gives, decoded at once.
                std::string bytes = file;
                TextEncoding decoding = c.encoding;
                if (c.encoding == TextEncoding::SystemDefault)
                    decoding = c.utf16 ? TextEncoding::UTF16 : TextEncoding::UTF8;
                if (decoding == TextEncoding::UTF16 && bytes.size() % 2 != 0)
                    bytes.pop_back();
                const Records expected = reference(text::DecodeToUtf8(bytes, decoding), decoding);

                std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
                CtImportFile loaded(path, c.encoding);
                RecordingObserver observer;
                CtImportFile::SetPieceSizeForTesting(pieces.piece);
                const bool ok = loaded.Load(&observer);
                CtImportFile::SetPieceSizeForTesting(0);
                ASSERT_TRUE(ok);
                const Records records = Fields(loaded);
                ASSERT_EQ(records.size(), expected.size());
                for (size_t i = 0; i < records.size(); ++i)
                    ASSERT_EQ(records[i], expected[i]) << "record " << i;
                if (exactLength) {
                    EXPECT_EQ(observer.calls, Sequence(std::to_string(records.size()),
                                                       static_cast<int>(records.size()), true));
                } else {
                    EXPECT_EQ(observer.calls.size(), records.size() + 3);
                }
            }
        }
    }
}

TEST_F(CtImportFileTest, CsvReadInPiecesGivesTheRecordsOfTheWholeText)
{
    // Tokens of 8-bit text: ASCII that matters, letters, UTF-8 of two to four bytes, and
    // bytes that are no UTF-8 (or a lead byte cut short).
    const std::vector<std::string> bytes8 = {
        ",",    "\"",   "\"\"",     "\n",   "\r",       "\r\n",         " ",
        "\t",   "a",    "b",        "xyz",  "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
        "\xFF", "\xC3", "\xE2\x82", "\x80", "\xE9"};
    const std::vector<char16_t> units16 = {u',',   u'"',   u'\n',  u'\r',  u' ',   u'\t',
                                           u'a',   u'b',   0x00E9, 0x20AC, 0xD83D, 0xDE00,
                                           0xD800, 0xDC00, 0x0100, 0x0A0D, 0x2C00};
    CompareReadInPieces(
        m_dir / "generated.csv", bytes8, units16,
        [](const std::string& text, TextEncoding) { return ReferenceCsv(text); }, false);
}

// The same for tab-delimited files, with white space of one to three bytes (blank lines) and
// lines of one character, kept in UTF-16 only. The observer is told the exact number of lines
// kept.
TEST_F(CtImportFileTest, TabDelimitedReadInPiecesGivesTheRecordsOfTheWholeText)
{
    const std::vector<std::string> bytes8 = {"\t",
                                             "\t",
                                             "\n",
                                             "\r",
                                             "\r\n",
                                             " ",
                                             "a",
                                             "b",
                                             "xyz",
                                             "\"",
                                             ",",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xFF",
                                             "\xC3",
                                             "\xE2\x82",
                                             "\x80",
                                             "\xE9",
                                             "\xC2\xA0",
                                             "\xE2\x80\xA8",
                                             "\x85",
                                             "\xA0",
                                             "\nq\n",
                                             "\n\xC3\xA9\r\n"};
    const std::vector<char16_t> units16 = {u'\t',  u'\t',  u'\n',  u'\r',  u' ',   u'a',   u'b',
                                           u'"',   0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xD800, 0xDC00,
                                           0x0100, 0x0A0D, 0x090D, 0x00A0, 0x2028, 0x3000, 0x0085};
    CompareReadInPieces(
        m_dir / "generated.txt", bytes8, units16,
        [](const std::string& text, TextEncoding encoding) {
            return ReferenceTabDelimited(text, encoding == TextEncoding::UTF16);
        },
        true);
}

// Counts the calls without allocating, so that it still works when memory runs out.
class CountingObserver : public CtProgressObserver
{
public:
    bool ProgressStep(const std::shared_ptr<CtRecord>&) override
    {
        ++steps;
        return false;
    }
    void ProgressLength(int32_t count) override
    {
        ++lengths;
        length = count;
    }
    void ProgressEnded() override { ++ended; }
    void ProgressStarted() override { ++started; }

    int started = 0, lengths = 0, steps = 0, ended = 0;
    int32_t length = 0;
};

// Caps the address space of this process at `headroom` bytes beyond what it uses now.
void CapAddressSpace(rlim_t headroom)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t used = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            used = std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    const rlimit limit{used + headroom, used + headroom};
    setrlimit(RLIMIT_AS, &limit);
}

// The size of this process's address space: what a load holds, whether malloc or the
// system's mappings gave it.
size_t AddressSpaceBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
    return 0;
}

// A record too long for the room the loader gave it gets more room, with what it holds kept.
// The room grows no further than the rest of the file can fill: a file of one long field holds
// little more than its text once loaded, CSV and tab-delimited alike.
TEST_F(CtImportFileTest, LongRecordKeepsNoRoomItOutgrew)
{
    const size_t size = size_t{10} << 20;
    struct Case
    {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"long.csv", std::string(size, 'x') + "\n"},
        {"quoted.csv", "\"" + std::string(size, 'x') + "\"\n"},
        {"long.txt", std::string(size, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = Write(c.name, c.text);
        const size_t before = AddressSpaceBytes();
        CtImportFile file(path, TextEncoding::UTF8);
        ASSERT_TRUE(file.Load(nullptr));
        ASSERT_EQ(file.RecordCount(), 1);
        EXPECT_EQ(file.Record(0)->Field(0), std::string(size, 'x'));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (A sanitizer keeps freed memory for a while, and adds its own.)
        EXPECT_LT(AddressSpaceBytes() - before, size + size / 2);
#endif
        (void)before;
    }
}

// A file that does not fit in the memory at hand fails to load, whether memory runs out while
// the file is read or while its records are made: no records are kept, and the observer sees
// a whole sequence (the end of the work when it was told the length). Runs in a child process
// with a capped address space.
TEST_F(CtImportFileTest, FileTooLargeForMemoryFailsTheLoad)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer reserves more address space than the cap allows";
#endif
    const auto sparse = [&](const char* name) {
        const auto path = Write(name, "");
        std::filesystem::resize_file(path, rlim_t{1} << 30); // 1 GiB taking no room on disk
        return path;
    };
    std::string lines;
    for (int i = 0; i < (8 << 20); ++i)
        lines += "a\n";

    struct Case
    {
        std::filesystem::path path;
        bool lengthReported;
    };
    const Case cases[] = {
        {sparse("huge.txt"), false}, // reading the file fails: ProgressStarted alone
        {sparse("huge.csv"), false},
        {Write("lines.csv", lines), true}, // 8 million records do not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        EXPECT_EXIT(
            {
                CapAddressSpace(rlim_t{96} << 20);
                CtImportFile file(c.path, TextEncoding::UTF8);
                CountingObserver observer;
                const bool loaded = file.Load(&observer);
                const bool clean = !loaded && file.RecordCount() == 0 && file.FieldCount() == 0;
                const bool protocol =
                    observer.started == 1 &&
                    (c.lengthReported
                         ? observer.lengths == 1 && observer.ended == 1
                         : observer.lengths == 0 && observer.steps == 0 && observer.ended == 0);
                std::_Exit(clean && protocol ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

} // namespace
