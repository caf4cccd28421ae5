/*
 * Tests the address book end to end with GoogleTest. The areas covered are the vCard text layer
 * (escaping, folding, line reading, content-line parsing), the checks on values a record accepts,
 * how properties and labels map to card lines, groups, saving, change sets, and where the shared
 * folder lives. Most fixture tests get a fresh folder from mkdtemp, add records to an AddressBook
 * on it and save. They then either read the written .vcf files directly or open a second
 * AddressBook on the same folder and compare what comes back. Change-set tests follow the order
 * add through a ChangeSet, then Commit or Discard, then Save, and check that only committed work
 * reaches the disk. Several tests write, edit or delete card files behind the book's back to check
 * that a save merges with what other programs left instead of overwriting it.
 */
#include "platform/addressbook/AddressBook.h"
#include "FileSizeLimit.h"
#include "ScopedEnvironment.h"
#include "ScopedTimeZone.h"
#include "TempFolder.h"
#include "platform/addressbook/CardFormat.h"
#include "platform/addressbook/VCard.h"
#include "platform/system/SystemInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace ab;

namespace {

// Maps each file name in dir to the file's whole contents, hidden files included. Keying by name
// lets two snapshots be compared with == or looked up per card.
std::map<std::string, std::string> Snapshot(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    // A folder that does not exist gives an empty map rather than an error, so a test can check
    // that a save wrote nothing at all, not even the folder.
    if (fs::exists(dir))
        for (const auto& e : TempFolder::Entries(dir))
            files[e.path().filename().string()] = TempFolder::Read(e.path());
    return files;
}

// The cards of the folder, without the hidden files in which an import's cards wait.
std::map<std::string, std::string> Cards(const fs::path& dir)
{
    std::map<std::string, std::string> files = Snapshot(dir);
    // Drops every name that starts with a dot. Names from a directory listing always have at least
    // one character, so front() always has something to read.
    std::erase_if(files, [](const auto& file) { return file.first.front() == '.'; });
    return files;
}

// Fixture for the tests that work on a real folder: each test gets its own mkdtemp folder with an
// unmade contacts child in it.
class AddressBookTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // std::string passed through data(). The six X must stay at the end of the pattern.
        std::string pattern = (fs::temp_directory_path() / "zubo-addressbook-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The contacts folder itself is not created here. Tests therefore start without it, and
        // can check that Save creates it or that nothing creates it.
        m_dir = fs::path(pattern) / "contacts";
    }
    void TearDown() override
    {
        std::error_code ec;
        // Removes the whole mkdtemp folder, so files a test put beside contacts go too. The
        // error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(m_dir.parent_path(), ec);
    }

    // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. A refused name is reported, but the person is still returned.
    std::shared_ptr<Person> NewPerson(const std::string& first, const std::string& last)
    {
        auto p = Person::Create();
        EXPECT_TRUE(p->SetValue(property::FirstName, first));
        EXPECT_TRUE(p->SetValue(property::LastName, last));
        return p;
    }

    // Builds a string multi-value from (label, text) pairs, keeping their order. The pair is label
    // first, while MultiValue::Add takes the value first and the label second.
    static MultiValue Texts(std::vector<std::pair<std::string, std::string>> entries)
    {
        MultiValue m(ValueType::String);
        for (auto& [label, text] : entries)
            m.Add(text, label);
        return m;
    }

    fs::path m_dir;
};

// ---- text layer ----

TEST(VCardText, EscapingAndFoldingRoundTrip)
{
    // Sixty repetitions of the nine-byte group give 540 bytes of multi-byte characters. Folding at
    // 75 octets must therefore fall inside a run somewhere and has to move back to a sequence
    // boundary.
    const std::string longUtf8 = [] {
        std::string s;
        for (int i = 0; i < 60; ++i)
            s += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // é € 😀
        return s;
    }();
    // Each case pairs an input with what unescaping gives back. Only the CR LF and CR case differs
    // from its input, because every line break comes back as LF.
    const struct
    {
        const char* name;
        std::string text;
        std::string expected; // after the round trip
    } cases[] = {
        {"plain", "Hello", "Hello"},
        {"specials", "a,b;c\\d", "a,b;c\\d"},
        {"line feeds", "one\ntwo\n", "one\ntwo\n"},
        {"CR LF and CR", "one\r\ntwo\rthree", "one\ntwo\nthree"},
        {"long ASCII", std::string(300, 'x'), std::string(300, 'x')},
        {"long UTF-8", longUtf8, longUtf8},
        {"blanks", "   ", "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // Escapes the text first and then folds the whole NOTE line. The escaped backslashes and
        // \n pairs are therefore what the folding has to keep intact across breaks.
        vcard::AppendFolded(out, "NOTE:" + vcard::EscapeText(c.text));
        // every physical line: at most 75 octets, whole UTF-8 sequences, CR LF ended
        std::size_t pos = 0;
        // Walks the physical lines one by one. A final piece without CR LF fails the assertion, so
        // the folded output must end with CR LF too.
        while (pos < out.size()) {
            const std::size_t eol = out.find("\r\n", pos);
            ASSERT_NE(eol, std::string::npos);
            const std::string physical = out.substr(pos, eol - pos);
            EXPECT_LE(physical.size(), 75u);
            EXPECT_TRUE(vcard::IsStorableText(physical)) << physical;
            pos = eol + 2;
        }
        // Unfolding must give exactly one logical line. A fold that left a line not starting with
        // a blank would show up here as a second line.
        const auto lines = vcard::LogicalLines(out);
        ASSERT_EQ(lines.size(), 1u);
        auto line = vcard::ParseContentLine(lines[0]);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->name, "NOTE");
        EXPECT_EQ(vcard::UnescapeText(line->value), c.expected);
    }
}

// Checks how one content line splits into group, name, parameters and value, and how escaped
// fields are split.
TEST(VCardText, ContentLineParts)
{
    // The group before the dot keeps its case while the property name is uppercased. The TYPE
    // values are split on commas and uppercased, and the quoted X-A value keeps its semicolon,
    // colon and comma as plain text.
    auto line = vcard::ParseContentLine("item2.tel;type=WORK,fax;X-A=\"q;:,\":+1 555");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->group, "item2");
    EXPECT_EQ(line->name, "TEL");
    EXPECT_EQ(line->Types(), (std::vector<std::string>{"WORK", "FAX"}));
    // parameters[1] is the X-A parameter. Index 0 holds the TYPE parameter with its two values.
    EXPECT_EQ(line->parameters[1].values, (std::vector<std::string>{"q;:,"}));
    EXPECT_EQ(line->value, "+1 555");
    // A line without a colon has no value part, so it is refused as a whole.
    EXPECT_FALSE(vcard::ParseContentLine("no colon here"));
    // An escaped separator is unescaped and does not split. A trailing separator yields a final
    // empty field, which gives three fields here.
    EXPECT_EQ(vcard::SplitEscaped("a\\;b;c\\,d;", ';'),
              (std::vector<std::string>{"a;b", "c,d", ""}));
}

// The line reader gives the same lines however the text comes in pieces, and the lines'
// places cover the text exactly (a patch of a card keeps every byte it does not change). CR LF,
// LF and a CR alone each end a line (CR LF once, also when a piece ends between its bytes), and
// a blank or a tab after any of them folds.
TEST(VCardText, LinesReadInAnyPieces)
{
    // Each case is a text and the logical lines it must read as. The first case starts with a
    // UTF-8 byte order mark that must not appear in the first line.
    const struct
    {
        const char* what;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"CR LF and LF, folded, blank lines",
         "\xEF\xBB\xBF"
         "BEGIN:VCARD\r\nFN:Family and \r\n\tFriends\r\nNOTE:a\r\n  b\n"
         "\r\nX-A;X-Q=\"a:b\":v\r\n\r\n cont\r\nEND:VCARD",
         {"BEGIN:VCARD", "FN:Family and Friends", "NOTE:a b", "", "X-A;X-Q=\"a:b\":v", "", " cont",
          "END:VCARD"}},
        {"a CR alone, folded with a blank and a tab",
         "BEGIN:VCARD\rFN:Mac \r Friends\rNOTE:a\r\tb\rEND:VCARD\r",
         {"BEGIN:VCARD", "FN:Mac Friends", "NOTE:ab", "END:VCARD"}},
        {"a CR alone amid a line", "X-A:v\rw\r\n", {"X-A:v", "w"}},
        {"a CR alone makes blank lines as LF does",
         "A:1\r\rB:2\n\rC:3\r\n\rD:4\r",
         {"A:1", "", "B:2", "", "C:3", "", "D:4"}},
        {"two CRs before an LF: a CR alone, then CR LF", "A:1\r\r\nB:2\r\n", {"A:1", "", "B:2"}},
        {"a CR at the very end", "A:1\r", {"A:1"}},
    };
    // Each case is fed in pieces of 1, 2 and 3 bytes and then whole. Every line end, including a
    // CR LF pair and a fold, is therefore split across two Feed calls in at least one run.
    for (const auto& c : cases)
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.text.size()}) {
            SCOPED_TRACE(testing::Message() << c.what << ", pieces of " << piece);
            const std::string& text = c.text;
            vcard::LineReader reader;
            std::vector<std::string> lines;
            std::string covered;
            // Takes every line the reader can complete so far. Each line's begin must equal the
            // bytes covered already, so lines are contiguous and in order, and their [begin, end)
            // spans joined must rebuild the input.
            const auto drain = [&] {
                vcard::LogicalLine line;
                while (reader.Next(line)) {
                    lines.emplace_back(line.text);
                    EXPECT_EQ(line.begin, covered.size());
                    covered += text.substr(line.begin, line.end - line.begin);
                }
            };
            // substr on a string_view clamps to the end, so the last piece may be shorter than
            // piece.
            for (std::size_t at = 0; at < text.size(); at += piece) {
                reader.Feed(std::string_view(text).substr(at, piece));
                drain();
            }
            // A final line with no break after it can only be known complete once no more input
            // will come. Finish says so, and the drain after it picks that line up.
            reader.Finish();
            drain();
            EXPECT_EQ(lines, c.expected);
            EXPECT_EQ(covered, text);
        }
    // The quoted X-NOTE value contains a colon. The value must therefore start at the first colon
    // outside quotes, which leaves urn:uuid:p1 with its own colons intact.
    const auto parts = vcard::SplitContentLine("item1.X-ADDRESSBOOKSERVER-MEMBER;X-NOTE=\"a:b\";"
                                               "TYPE=x:urn:uuid:p1");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->group, "item1");
    EXPECT_EQ(parts->name, "X-ADDRESSBOOKSERVER-MEMBER");
    EXPECT_EQ(parts->value, "urn:uuid:p1");
}

// ---- values ----

TEST_F(AddressBookTest, RefusesValuesThatDoNotSuitTheKey)
{
    auto p = Person::Create();
    // An empty date multi-value is still refused for phones: its value type is checked even when
    // it has no entries.
    MultiValue dates(ValueType::Date);
    MultiValue badAddress(ValueType::Dictionary);
    // Planet is not one of the address keys, so the whole address multi-value is refused.
    badAddress.Add(Dictionary{{"Planet", "Mars"}}, "");
    MultiValue badLabel(ValueType::String);
    // The text is valid and only the label ends in a byte that is not valid UTF-8. Labels are
    // checked as strictly as values.
    badLabel.Add(std::string("x"), std::string("bad\xFF"));
    const struct
    {
        const char* name;
        std::string_view key;
        Value value;
    } refused[] = {
        {"unknown key", "Shoe size", std::string("42")},
        {"text for a multi-value", property::Phone, std::string("555")},
        {"dates for phones", property::Phone, dates},
        {"invalid UTF-8", property::FirstName, std::string("Ren\xE9")},
        {"unknown address key", property::Address, badAddress},
        {"invalid label", property::Email, badLabel},
        {"flags beyond show-as", property::PersonFlags, std::int32_t{9}},
        {"date out of range", property::Birthday, Date{1e13}},
    };
    // After each refusal the key must still be unset, so a refused SetValue leaves no partial
    // value behind.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(p->SetValue(c.key, c.value));
        EXPECT_FALSE(p->GetValue(c.key));
    }
    // A group record refuses person properties such as FirstName.
    EXPECT_FALSE(Group::Create()->SetValue(property::FirstName, std::string("x")));
    // A date multi-value refuses a text entry already at Add, before any SetValue.
    EXPECT_FALSE(dates.Add(std::string("not a date"), ""));
}

// A text may hold characters a card cannot hold (NUL, the other control characters except tab
// and line breaks, DEL): the value is stored, and its card leaves them out and keeps the rest,
// in every text a card holds (values, address parts, labels).
TEST_F(AddressBookTest, CharactersACardCannotHoldAreLeftOut)
{
    // Collects every C0 control code except tab, LF and CR, which is 32 minus 3, or 29 bytes. DEL
    // comes next, for 30 bytes in all.
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        if (c != '\t' && c != '\n' && c != '\r')
            controls += static_cast<char>(c);
    controls += '\x7F';
    const std::string note = "tea" + controls + " and\tcake\n" + std::string(1, '\0') + "!";
    auto p = Person::Create();
    // The explicit length 4 keeps the embedded NUL, where a char* constructor would stop before
    // it. The card and the reread value give "Ann".
    ASSERT_TRUE(p->SetValue(property::FirstName, std::string("A\0nn", 4)));
    ASSERT_TRUE(p->SetValue(property::Note, note));
    ASSERT_TRUE(p->SetValue(property::Phone, Texts({{"car\x01 phone", "555\x1B-0100"}})));
    MultiValue addresses(ValueType::Dictionary);
    // Two adjacent literals keep the \x7F escape from taking the following letter f as one more
    // hex digit.
    addresses.Add(Dictionary{{"City", "Spring\x7F"
                                      "field"}},
                  std::string(label::Work));
    ASSERT_TRUE(p->SetValue(property::Address, addresses));

    // The book is saved and then read through a second AddressBook, so the card text itself is
    // what is checked, not the record in memory.
    AddressBook book(m_dir);
    ASSERT_TRUE(book.AddRecord(p));
    ASSERT_TRUE(book.Save());
    const std::string text = TempFolder::Read(m_dir / (p->UniqueId() + ".vcf"));
    // Checks every byte of the written file. Only printable ASCII, bytes from 0x80 up (UTF-8) and
    // the three line characters may remain.
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        EXPECT_TRUE((u >= 0x20 && u != 0x7F) || c == '\r' || c == '\n' || c == '\t')
            << "character " << int(u) << " in\n"
            << text;
    }
    AddressBook reopened(m_dir);
    auto again = reopened.RecordWithId(p->UniqueId());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetValue(property::FirstName), Value(std::string("Ann")));
    // The note keeps its tab and LF but loses all 30 control bytes and the NUL.
    EXPECT_EQ(again->GetValue(property::Note), Value(std::string("tea and\tcake\n!")));
    const auto phones = std::get<MultiValue>(*again->GetValue(property::Phone));
    // The same filtering applies to labels and phone numbers as well as to plain texts.
    EXPECT_EQ(phones.At(0).label, "car phone");
    EXPECT_EQ(phones.At(0).value, EntryValue(std::string("555-0100")));
    EXPECT_EQ(std::get<MultiValue>(*again->GetValue(property::Address)).At(0).value,
              EntryValue(Dictionary{{"City", "Springfield"}}));
}

// A date is noon of its calendar day on the local clock at the present offset from GMT, the
// way the import makes it. It is written as that day in every time zone and every year from 1
// to 9999, also in zones whose offset at the date itself differs from today's by up to a day
// (across the date line, local mean time), and read back as the same date.
TEST_F(AddressBookTest, DatesKeepTheirDayInEveryTimeZone)
{
    // Each row gives a date, its day count from 2001-01-01 (negative before), and its civil year,
    // month and day. The rows include leap days, century years and both ends of the allowed range.
    const struct
    {
        const char* text;
        int daysFrom2001;
        card::CivilDate civil;
    } dates[] = {
        {"0001-01-01", -730485, {1, 1, 1}},     {"1850-05-05", -55028, {1850, 5, 5}},
        {"1867-10-18", -48653, {1867, 10, 18}}, {"1892-07-04", -39627, {1892, 7, 4}},
        {"1900-01-01", -36890, {1900, 1, 1}},   {"1990-05-05", -3894, {1990, 5, 5}},
        {"2011-12-30", 4015, {2011, 12, 30}},   {"2036-02-29", 12842, {2036, 2, 29}},
        {"2100-03-01", 36218, {2100, 3, 1}},    {"9999-12-31", 2921573, {9999, 12, 31}},
    };
    int zoneIndex = 0;
    // Each zone gets its own numbered subfolder, so books from different zones never share card
    // files.
    for (const char* zoneName : InstalledDateTestZones()) {
        SCOPED_TRACE(zoneName);
        ScopedTimeZone zone(zoneName);
        // The offset is read after the zone is set. That one present offset is used for every
        // date, including dates long before it was in force.
        const double offset = sys::GmtOffsetSeconds();
        const fs::path dir = m_dir / std::to_string(zoneIndex++);
        AddressBook book(dir);
        std::map<std::string, std::pair<std::string, Date>> persons; // UID: text, date
        for (const auto& d : dates) {
            SCOPED_TRACE(d.text);
            // Noon local time is days × 86400 + 43200 seconds, less the offset. For 1990-05-05 in
            // a zone at GMT+1 that is −3894 × 86400 + 43200 − 3600 = −336,402,000.
            const Date date{d.daysFrom2001 * 86400.0 + 43200.0 - offset};
            // FromLocalDate must agree with the formula to the second, and ToLocalDate must bring
            // the value back to the same civil day.
            EXPECT_EQ(card::FromLocalDate(d.civil).seconds, date.seconds);
            const card::CivilDate back = card::ToLocalDate(date);
            EXPECT_EQ(back.year, d.civil.year);
            EXPECT_EQ(back.month, d.civil.month);
            EXPECT_EQ(back.day, d.civil.day);
            auto p = Person::Create();
            EXPECT_TRUE(p->SetValue(property::Birthday, date));
            ASSERT_TRUE(book.AddRecord(p));
            persons[p->UniqueId()] = {d.text, date};
        }
        // the day before the first and the day after the last are not kept
        const double first = -730485 * 86400.0 + 43200.0 - offset;
        const double last = 2921573 * 86400.0 + 43200.0 - offset;
        EXPECT_FALSE(Person::Create()->SetValue(property::Birthday, Date{first - 86400.0}));
        EXPECT_FALSE(Person::Create()->SetValue(property::Birthday, Date{last + 86400.0}));
        ASSERT_TRUE(book.Save());

        AddressBook reopened(dir);
        for (const auto& [uid, expected] : persons) {
            SCOPED_TRACE(expected.first);
            const std::string text = TempFolder::Read(dir / (uid + ".vcf"));
            // The birthday is written as a bare ISO calendar date with no time, followed at once
            // by CR LF.
            EXPECT_NE(text.find("BDAY:" + expected.first + "\r\n"), std::string::npos) << text;
            auto again = reopened.RecordWithId(uid);
            ASSERT_TRUE(again);
            // Reading the card must give the exact seconds that were set, not just the same day.
            EXPECT_EQ(again->GetValue(property::Birthday), Value(expected.second));
        }
    }
}

// Sets every kind of property a person has, then checks it in memory, after saving, in a reopened
// book, and in a few written lines.
TEST_F(AddressBookTest, EveryPropertyRoundTripsThroughTheCard)
{
    auto p = Person::Create();
    // The texts are chosen to exercise escaping: a semicolon, comma and backslash in the last
    // name, a multi-line note longer than one folded line, and a non-ASCII first name.
    const std::vector<std::pair<std::string_view, std::string>> texts{
        {property::FirstName, "Zoë"},
        {property::MiddleName, "Q."},
        {property::LastName, "O'Neil; Jr, the \\ one"},
        {property::Title, "Dr."},
        {property::Suffix, "III"},
        {property::FirstNamePhonetic, "Zo-ee"},
        {property::MiddleNamePhonetic, "Kyu"},
        {property::LastNamePhonetic, "Oh-neel"},
        {property::Nickname, "Z"},
        {property::JobTitle, "Chief, Widgets"},
        {property::Department, "R&D"},
        {property::Organization, "Acme; Inc."},
        {property::MaidenName, "Smith"},
        {property::Note,
         "line one\nline two, with; specials \\ and a long tail " + std::string(120, 'n')},
    };
    for (const auto& [key, text] : texts)
        ASSERT_TRUE(p->SetValue(key, text)) << key;
    const Date birthday = card::FromLocalDate({1980, 5, 17});
    ASSERT_TRUE(p->SetValue(property::Birthday, birthday));
    // kShowAsCompany makes the card's FN the organization rather than the person's name, which the
    // checks on the file below rely on.
    ASSERT_TRUE(p->SetValue(property::PersonFlags, kShowAsCompany));
    // Phones mix built-in labels, a user label and an empty label, so each way of writing a label
    // is covered.
    const MultiValue phones = Texts({{std::string(label::Work), "+1 555 0100"},
                                     {std::string(label::Mobile), "+1 555 0101"},
                                     {std::string(label::HomeFax), "+1 555 0102"},
                                     {"boat", "+1 555 0103"},
                                     {"", "+1 555 0104"}});
    const MultiValue emails = Texts(
        {{std::string(label::Home), "z@example.org"}, {std::string(label::Other), "o@x.org"}});
    const MultiValue urls = Texts({{std::string(label::HomePage), "http://z.example.org/a,b"},
                                   {"", "http://unlabelled.example.org"}});
    const MultiValue related = Texts({{"father", "Bob"}, {std::string(label::Work), "Boss"}});
    const MultiValue aim = Texts({{std::string(label::Work), "zaim"}});
    MultiValue dates(ValueType::Date);
    dates.Add(card::FromLocalDate({2001, 6, 2}), "anniversary");
    MultiValue addresses(ValueType::Dictionary);
    addresses.Add(Dictionary{{"Street", "1 Main St\nFloor 2"},
                             {"City", "Springfield"},
                             {"State", "IL"},
                             {"ZIP", "62701"},
                             {"Country", "USA"}},
                  std::string(label::Work));
    // A user label containing a semicolon, which must survive as the text of an X-ABLabel line.
    addresses.Add(Dictionary{{"City", "Paris"}}, "summer; house");
    const std::vector<std::pair<std::string_view, MultiValue>> multis{
        {property::Phone, phones},         {property::Email, emails}, {property::Urls, urls},
        {property::RelatedNames, related}, {property::Aim, aim},      {property::OtherDates, dates},
        {property::Address, addresses}};
    for (const auto& [key, multi] : multis)
        ASSERT_TRUE(p->SetValue(key, multi)) << key;

    // Compares every property with what was set. It can therefore run on the record in memory,
    // after the save, and on a record read by a fresh book.
    auto check = [&](const Record& r) {
        for (const auto& [key, text] : texts)
            EXPECT_EQ(r.GetValue(key), Value(text)) << key;
        EXPECT_EQ(r.GetValue(property::Birthday), Value(birthday));
        EXPECT_EQ(r.GetValue(property::PersonFlags), Value(kShowAsCompany));
        for (const auto& [key, multi] : multis)
            EXPECT_EQ(r.GetValue(key), Value(multi)) << key;
    };

    AddressBook book(m_dir);
    ASSERT_TRUE(book.AddRecord(p));
    check(*p); // read back from the card kept in memory
    ASSERT_TRUE(book.Save());
    check(*p); // read back from the file

    // A second book on the same folder reads only the files, so this check does not depend on
    // anything the first book keeps.
    AddressBook reopened(m_dir);
    auto again = reopened.RecordWithId(p->UniqueId());
    ASSERT_TRUE(again);
    check(*again);

    const std::string text = TempFolder::Read(m_dir / (p->UniqueId() + ".vcf"));
    // The FN comes from the organization with its semicolon escaped. ORG holds organization and
    // department as two fields, so only the semicolon inside the name is escaped.
    EXPECT_NE(text.find("FN:Acme\\; Inc.\r\n"), std::string::npos) << "shown as company";
    EXPECT_NE(text.find("X-ABShowAs:COMPANY\r\n"), std::string::npos);
    EXPECT_NE(text.find("BDAY:1980-05-17\r\n"), std::string::npos);
    EXPECT_NE(text.find("ORG:Acme\\; Inc.;R&D\r\n"), std::string::npos);
}

// Checks, label by label, whether a label is written as a TYPE parameter, as an item group with an
// X-ABLabel line, or not at all, and that it reads back the same.
TEST_F(AddressBookTest, LabelsBecomeTypesOrItemLabels)
{
    // Labels with a matching vCard type for the key become TYPE parameters, and other labels
    // become an item1 group plus an X-ABLabel line. The same label can go either way depending on
    // the key: work is a TYPE for phones but an item label for related names.
    const struct
    {
        std::string_view key;
        std::string label;
        std::vector<std::string> lines; // expected in the card, in order
    } cases[] = {
        {property::Phone, std::string(label::Work), {"TEL;TYPE=WORK:v"}},
        {property::Phone, std::string(label::Home), {"TEL;TYPE=HOME:v"}},
        {property::Phone, std::string(label::Main), {"TEL;TYPE=MAIN:v"}},
        {property::Phone, std::string(label::Mobile), {"TEL;TYPE=CELL:v"}},
        {property::Phone, std::string(label::Pager), {"TEL;TYPE=PAGER:v"}},
        {property::Phone, std::string(label::WorkFax), {"TEL;TYPE=WORK,FAX:v"}},
        {property::Phone, std::string(label::HomeFax), {"TEL;TYPE=HOME,FAX:v"}},
        {property::Phone, std::string(label::Other), {"item1.TEL:v", "item1.X-ABLabel:other"}},
        {property::Phone, "car, front", {"item1.TEL:v", "item1.X-ABLabel:car\\, front"}},
        {property::Phone, "", {"TEL:v"}},
        {property::Email, std::string(label::Work), {"EMAIL;TYPE=INTERNET,WORK:v"}},
        {property::Email, "", {"EMAIL;TYPE=INTERNET:v"}},
        {property::Email,
         std::string(label::Mobile),
         {"item1.EMAIL;TYPE=INTERNET:v", "item1.X-ABLabel:mobile"}},
        {property::Urls,
         std::string(label::HomePage),
         {"item1.URL:v", "item1.X-ABLabel:home page"}},
        {property::Urls, std::string(label::Home), {"URL;TYPE=HOME:v"}},
        {property::Yahoo, std::string(label::Home), {"X-YAHOO;TYPE=HOME:v"}},
        {property::RelatedNames,
         std::string(label::Work),
         {"item1.X-ABRELATEDNAMES:v", "item1.X-ABLabel:work"}},
        {property::RelatedNames,
         std::string(label::HomeFax),
         {"item1.X-ABRELATEDNAMES:v", "item1.X-ABLabel:home fax"}},
        {property::Email,
         std::string(label::WorkFax),
         {"item1.EMAIL;TYPE=INTERNET:v", "item1.X-ABLabel:work fax"}},
        {property::Aim, std::string(label::Pager), {"item1.X-AIM:v", "item1.X-ABLabel:pager"}},
        {property::Email,
         std::string(label::Main),
         {"item1.EMAIL;TYPE=INTERNET:v", "item1.X-ABLabel:main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.label);
        MultiValue m(ValueType::String);
        m.Add(std::string("v"), c.label);
        card::Properties props{{std::string(c.key), m}};
        // Writes only the head of a person card with UID "U". Each expected line is searched with
        // CR LF on both sides, so it must be a whole line. The search starts at the previous
        // match, so the order of the lines counts.
        const std::string text = card::WritePersonHead("U", props);
        std::size_t pos = 0;
        for (const std::string& line : c.lines) {
            pos = text.find("\r\n" + line + "\r\n", pos);
            EXPECT_NE(pos, std::string::npos) << line << "\n" << text;
        }
        // no internal label name is written; read back, the label is the built-in one
        EXPECT_EQ(text.find("_$!<"), std::string::npos) << text;
        // The head lacks the END line, so kEndLine is added to make a whole card. Its one
        // multi-value must read back equal, labels included.
        const card::Properties back = card::ReadPerson(text + std::string(card::kEndLine));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].second, Value(m));
    }
}

// A label in words reads as the built-in label it names, in any case; a card written with the
// internal names (as cards were before) reads the same; other words stay the user's own.
TEST_F(AddressBookTest, LabelsInWordsReadAsBuiltInLabels)
{
    // Each case is the label text written in the card and the label it must read as.
    const struct
    {
        const char* written;
        std::string_view label;
    } cases[] = {
        {"home page", label::HomePage},
        {"Home Page", label::HomePage},
        {"_$!<HomePage>!$_", label::HomePage},
        {"OTHER", label::Other},
        {"_$!<Other>!$_", label::Other},
        {"work fax", label::WorkFax},
        {"mobile", label::Mobile},
        {"homepage", "homepage"},
        {"home  page", "home  page"},
        {"boat", "boat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // A minimal card with one URL whose label line shares the item1 group, so that label
        // applies to that URL.
        const std::string text = std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;Jo\r\n"
                                             "item1.URL:http://a.example\r\nitem1.X-ABLabel:") +
                                 c.written + "\r\nEND:VCARD\r\n";
        const card::Properties props = card::ReadPerson(text);
        // ReadPerson gives a list of key and value pairs. Copying it into a map allows lookup by
        // key name.
        std::map<std::string, Value> byKey(props.begin(), props.end());
        ASSERT_TRUE(byKey.count("URLs"));
        // homepage and the doubled blank are not matched, so the word match ignores case but not
        // spacing.
        EXPECT_EQ(std::get<MultiValue>(byKey.at("URLs")).At(0).label, c.label);
    }
}

// Reads a card in an older, looser style and checks that the labels and fields come out as
// built-in values.
TEST_F(AddressBookTest, ForeignCardsReadWithTheirLabels)
{
    // A vCard 2.1 style card with LF line ends, bare WORK and FAX type words, TYPE given twice as
    // separate parameters, an item label, ADR with empty fields, and a folded note.
    const std::string text = "BEGIN:VCARD\nVERSION:2.1\nN:Doe;John\nTEL;WORK;FAX:1\n"
                             "TEL;TYPE=cell;TYPE=pref:2\nitem5.EMAIL;type=INTERNET:a@b\n"
                             "item5.X-ABLabel:school\nADR;HOME:;;Elm St;Town;;;\n"
                             "NOTE:folded\n  across lines\nEND:VCARD\n";
    const card::Properties props = card::ReadPerson(text);
    std::map<std::string, Value> byKey(props.begin(), props.end());
    EXPECT_EQ(byKey.at("First"), Value(std::string("John")));
    const auto& phones = std::get<MultiValue>(byKey.at("Phone"));
    ASSERT_EQ(phones.Count(), 2u);
    // WORK and FAX together read as the work fax label. cell with pref reads as mobile, with pref
    // dropped.
    EXPECT_EQ(phones.At(0).label, label::WorkFax);
    EXPECT_EQ(phones.At(1).label, label::Mobile);
    EXPECT_EQ(std::get<MultiValue>(byKey.at("Email")).At(0).label, "school");
    // Empty ADR fields give no key, so only Street and City are set.
    EXPECT_EQ(std::get<MultiValue>(byKey.at("Address")).At(0).value,
              EntryValue(Dictionary{{"Street", "Elm St"}, {"City", "Town"}}));
    // The fold removes the LF and one blank after it. The second blank stays as the space between
    // the words.
    EXPECT_EQ(byKey.at("Note"), Value(std::string("folded across lines")));
}

// ---- groups ----

TEST_F(AddressBookTest, GroupsAreFoundAgainAndGrow)
{
    // The first block saves with one book and the rest reopens the folder with another, so
    // membership must come back from the files alone.
    std::string firstUid, groupUid;
    {
        AddressBook book(m_dir);
        EXPECT_TRUE(book.GroupsNamed("Friends").empty());
        auto group = Group::Create();
        ASSERT_TRUE(group->SetValue(property::GroupName, std::string("Friends")));
        ASSERT_TRUE(book.AddRecord(group));
        auto p = NewPerson("Ann", "Lee");
        ASSERT_TRUE(book.AddRecord(p));
        ASSERT_TRUE(book.AddMember(group, p));
        EXPECT_TRUE(book.AddMember(group, p)) << "a second time changes nothing";
        // Adding the same member twice keeps a single member id.
        EXPECT_EQ(book.MemberIds(*group).size(), 1u);
        EXPECT_FALSE(book.AddMember(group, Person::Create())) << "not in the book";
        ASSERT_TRUE(book.Save());
        EXPECT_FALSE(book.HasUnsavedChanges());
        firstUid = p->UniqueId();
        groupUid = group->UniqueId();
        const std::string personCard = TempFolder::Read(m_dir / (firstUid + ".vcf"));
        // The person's card ends with a CATEGORIES line naming its group, right before END.
        EXPECT_NE(personCard.find("\r\nCATEGORIES:Friends\r\nEND:VCARD\r\n"), std::string::npos);
        const std::string groupCard = TempFolder::Read(m_dir / (groupUid + ".vcf"));
        EXPECT_NE(groupCard.find("X-ADDRESSBOOKSERVER-KIND:group\r\n"), std::string::npos);
        EXPECT_NE(groupCard.find("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + firstUid + "\r\n"),
                  std::string::npos);
    }
    // The group card as first saved, used below to check that the next save only inserts a line.
    const std::string before = TempFolder::Read(m_dir / (groupUid + ".vcf"));
    AddressBook book(m_dir);
    auto found = book.GroupsNamed("Friends");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(book.GroupsNamed("friends").empty()) << "names are matched exactly";
    EXPECT_EQ(found[0]->UniqueId(), groupUid);
    EXPECT_EQ(book.MemberIds(*found[0]), std::vector<std::string>{firstUid});
    auto second = NewPerson("Bo", "Ng");
    ASSERT_TRUE(book.AddRecord(second));
    ASSERT_TRUE(book.AddMember(found[0], second));
    ASSERT_TRUE(book.Save());
    const std::string after = TempFolder::Read(m_dir / (groupUid + ".vcf"));
    const std::string endLine = "END:VCARD\r\n";
    // The second save changes the group card only by putting the new member line before END. Every
    // line already there is kept byte for byte.
    EXPECT_EQ(after, before.substr(0, before.size() - endLine.size()) +
                         "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + second->UniqueId() + "\r\n" +
                         endLine);
    // Two person cards and one group card.
    EXPECT_EQ(Snapshot(m_dir).size(), 3u);
}

// Puts foreign and broken files into the folder and checks that a save leaves every one of them
// untouched and patches only the group card it changes.
TEST_F(AddressBookTest, CardsNotChangedStayByteForByte)
{
    fs::create_directories(m_dir);
    // Files the book must not alter: a 2.1 card with a Latin-1 byte, binary junk, a file that is
    // not .vcf, and one file holding two cards.
    const std::map<std::string, std::string> foreign{
        {"old.vcf", "BEGIN:VCARD\nVERSION:2.1\nN:Old;Card\nX-WEIRD;CHARSET=latin1:\xE9t\xE9\n"
                    "END:VCARD\n"},
        {"junk.vcf", std::string("\x00\x01 not a card at all", 20)},
        {"notes.txt", "kind of group?"},
        {"two.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
                    "END:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:B\r\nEND:VCARD\r\n"},
    };
    for (const auto& [name, text] : foreign)
        TempFolder::Write(m_dir / name, text);
    // A group written by another program: LF line ends, its own properties, a folded line.
    const std::string group = "BEGIN:VCARD\nVERSION:3.0\nUID:g-1\nFN:Team\n"
                              "X-ADDRESSBOOKSERVER-KIND:group\nX-OTHER-APP:keep\n me\n"
                              "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:someone\nEND:VCARD\n";
    TempFolder::Write(m_dir / "g-1.vcf", group);

    AddressBook book(m_dir);
    // The first card of two.vcf is a group named A, yet a file with two cards is not read as a
    // group.
    EXPECT_TRUE(book.GroupsNamed("A").empty()) << "a file of two cards is not taken as a group";
    auto team = book.GroupsNamed("Team");
    ASSERT_EQ(team.size(), 1u);
    // The member comes from the other program's urn:uuid line, with the urn:uuid: prefix stripped.
    EXPECT_EQ(book.MemberIds(*team[0]), std::vector<std::string>{"someone"});
    auto p = NewPerson("New", "Person");
    ASSERT_TRUE(book.AddRecord(p));
    ASSERT_TRUE(book.AddMember(team[0], p));
    ASSERT_TRUE(book.Save());

    const auto files = Snapshot(m_dir);
    for (const auto& [name, text] : foreign)
        EXPECT_EQ(files.at(name), text) << name;
    // This is group minus its last 10 characters, END:VCARD with LF, plus the new member line with
    // CR LF and the old END line. The other program's LF endings, its X-OTHER-APP line and its
    // fold stay as they were.
    EXPECT_EQ(files.at("g-1.vcf"), group.substr(0, group.size() - 10) +
                                       "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + p->UniqueId() +
                                       "\r\nEND:VCARD\n");
    // The foreign files plus g-1.vcf and the new person's card.
    EXPECT_EQ(files.size(), foreign.size() + 2);
}

// Another program adds a member to a saved group card, and the book's next save must keep that
// member alongside its own.
TEST_F(AddressBookTest, AGroupChangedOnDiskMeanwhileKeepsThoseChanges)
{
    AddressBook book(m_dir);
    auto group = Group::Create();
    group->SetValue(property::GroupName, std::string("Club"));
    ASSERT_TRUE(book.AddRecord(group));
    ASSERT_TRUE(book.Save());
    const fs::path file = m_dir / (group->UniqueId() + ".vcf");
    std::string edited = TempFolder::Read(file);
    // Simulates another program writing a member line into the card between the two saves, without
    // the book knowing.
    edited.insert(edited.find("END:VCARD"), "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:theirs\r\n");
    TempFolder::Write(file, edited);

    auto p = NewPerson("Ours", "Too");
    ASSERT_TRUE(book.AddRecord(p));
    ASSERT_TRUE(book.AddMember(group, p));
    // The save patches the card as it is on disk now, not as the book last wrote it, so both
    // members are in the file.
    ASSERT_TRUE(book.Save());
    const std::string text = TempFolder::Read(file);
    EXPECT_NE(text.find("urn:uuid:theirs"), std::string::npos);
    EXPECT_NE(text.find("urn:uuid:" + p->UniqueId()), std::string::npos);
}

// ---- saving ----

TEST_F(AddressBookTest, SaveWritesOnlyWhatChangedAndLeavesNoTemporaryFiles)
{
    AddressBook book(m_dir);
    EXPECT_FALSE(book.HasUnsavedChanges());
    EXPECT_TRUE(book.Save()) << "nothing to save";
    // With nothing to write, Save does not even create the folder.
    EXPECT_FALSE(fs::exists(m_dir));
    auto a = NewPerson("A", "A");
    auto b = NewPerson("B", "B");
    ASSERT_TRUE(book.AddRecord(a));
    // Adding a record already in the book is refused.
    EXPECT_FALSE(book.AddRecord(a)) << "already in the book";
    ASSERT_TRUE(book.AddRecord(b));
    EXPECT_TRUE(book.HasUnsavedChanges());
    ASSERT_TRUE(book.Save());
    EXPECT_FALSE(book.HasUnsavedChanges());
    const auto first = Snapshot(m_dir);
    EXPECT_EQ(first.size(), 2u);
    // Card files are readable and writable by the owner only.
    EXPECT_EQ(fs::status(m_dir / (a->UniqueId() + ".vcf")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(b->SetValue(property::Note, std::string("changed")));
    EXPECT_TRUE(book.HasUnsavedChanges());
    // The modification time of a's card, to check that the second save does not rewrite a file
    // that did not change.
    const auto aTime = fs::last_write_time(m_dir / (a->UniqueId() + ".vcf"));
    ASSERT_TRUE(book.Save());
    const auto second = Snapshot(m_dir);
    EXPECT_EQ(second.size(), 2u) << "no temporary file left";
    EXPECT_EQ(second.at(a->UniqueId() + ".vcf"), first.at(a->UniqueId() + ".vcf"));
    // Equal contents alone would not show that a was left alone; the unchanged time shows it was
    // not rewritten.
    EXPECT_EQ(fs::last_write_time(m_dir / (a->UniqueId() + ".vcf")), aTime);
    EXPECT_NE(second.at(b->UniqueId() + ".vcf").find("NOTE:changed"), std::string::npos);
}

TEST_F(AddressBookTest, AFailedSaveKeepsTheChangesUnsaved)
{
    fs::create_directories(m_dir.parent_path());
    // A plain file in place of the folder makes creating the folder, and so the save, fail.
    TempFolder::Write(m_dir, "a file where the folder should be");
    AddressBook book(m_dir);
    ASSERT_TRUE(book.AddRecord(NewPerson("A", "A")));
    EXPECT_FALSE(book.Save());
    EXPECT_TRUE(book.HasUnsavedChanges());
    // The failed save did not replace or change the file in the folder's place.
    EXPECT_EQ(TempFolder::Read(m_dir), "a file where the folder should be");
    // With the obstacle gone the same changes, still pending, are saved.
    fs::remove(m_dir);
    EXPECT_TRUE(book.Save());
    EXPECT_EQ(Snapshot(m_dir).size(), 1u);
}

// ---- change sets ----

TEST_F(AddressBookTest, DiscardTakesBackEverythingTheChangeSetAdded)
{
    // A shared_ptr, because a ChangeSet is built from a shared_ptr to its book.
    auto book = std::make_shared<AddressBook>(m_dir);
    auto existing = Group::Create();
    existing->SetValue(property::GroupName, std::string("Old"));
    ASSERT_TRUE(book->AddRecord(existing));
    ASSERT_TRUE(book->Save());
    const auto before = Snapshot(m_dir);
    {
        ChangeSet changes(book);
        auto fresh = Group::Create();
        fresh->SetValue(property::GroupName, std::string("New"));
        ASSERT_TRUE(book->AddRecord(fresh, &changes));
        for (int i = 0; i < 3; ++i) {
            auto p = NewPerson("P", std::to_string(i));
            ASSERT_TRUE(book->AddRecord(p, &changes));
            ASSERT_TRUE(book->AddMember(existing, p, &changes));
            ASSERT_TRUE(book->AddMember(fresh, p, &changes));
        }
        EXPECT_FALSE(book->HasUnsavedChanges()) << "pending work is not yet a change";
        // A save with only pending work succeeds but writes no visible card. Hidden files the
        // change set may hold are left out by Cards.
        EXPECT_TRUE(book->Save());
        EXPECT_EQ(Cards(m_dir), before);
        // leaving the scope without Commit discards
    }
    EXPECT_TRUE(book->GroupsNamed("New").empty());
    // The discard also takes back the three members the change set added to a group that existed
    // before it.
    EXPECT_TRUE(book->MemberIds(*existing).empty());
    EXPECT_FALSE(book->HasUnsavedChanges());
    ASSERT_TRUE(book->Save());
    // After the discard even the hidden files are gone: the folder equals the snapshot taken
    // before.
    EXPECT_EQ(Snapshot(m_dir), before);
}

// A person added through a change set counts as an unsaved change only after Commit, and a Discard
// after Commit has no effect.
TEST_F(AddressBookTest, ACommittedChangeSetIsSavedWithTheBook)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    ChangeSet changes(book);
    auto p = NewPerson("C", "D");
    ASSERT_TRUE(book->AddRecord(p, &changes));
    changes.Commit();
    changes.Discard(); // too late: nothing happens
    EXPECT_TRUE(book->HasUnsavedChanges());
    ASSERT_TRUE(book->Save());
    EXPECT_TRUE(fs::exists(m_dir / (p->UniqueId() + ".vcf")));
}

TEST_F(AddressBookTest, AGroupAnotherChangeSetUsesSurvivesTheDiscardOfItsMaker)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    auto maker = std::make_unique<ChangeSet>(book);
    ChangeSet other(book);
    auto group = Group::Create();
    group->SetValue(property::GroupName, std::string("Shared"));
    ASSERT_TRUE(book->AddRecord(group, maker.get()));
    auto mine = NewPerson("Mine", "M");
    ASSERT_TRUE(book->AddRecord(mine, maker.get()));
    ASSERT_TRUE(book->AddMember(group, mine, maker.get()));
    auto theirs = NewPerson("Theirs", "T");
    ASSERT_TRUE(book->AddRecord(theirs, &other));
    ASSERT_TRUE(book->AddMember(group, theirs, &other));
    // Destroying the change set discards its person and that person's membership. The group stays
    // because another change set added a member to it.
    maker.reset(); // discards
    ASSERT_EQ(book->GroupsNamed("Shared").size(), 1u);
    // The group keeps only the member added by the change set that is still open.
    EXPECT_EQ(book->MemberIds(*group), std::vector<std::string>{theirs->UniqueId()});
    other.Commit();
    ASSERT_TRUE(book->Save());
    // The group card and the card of theirs. The card of mine was discarded.
    EXPECT_EQ(Snapshot(m_dir).size(), 2u);
}

// Several threads import into the same group name at once, and one discards.
TEST_F(AddressBookTest, ConcurrentImportsShareOneGroup)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    constexpr int kThreads = 4;
    // Four threads of 250 persons each. The last one discards, so 3 × 250 = 750 person cards plus
    // one group card are expected.
    constexpr int kPersons = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ChangeSet changes(book);
            // Every thread asks for the same name. One Imported group must result, as the reopened
            // book checks at the end.
            const std::shared_ptr<Group> group = book->FindOrCreateGroup("Imported", &changes);
            ASSERT_TRUE(group);
            for (int i = 0; i < kPersons; ++i) {
                auto p = Person::Create();
                p->SetValue(property::FirstName, "T" + std::to_string(t));
                p->SetValue(property::LastName, std::to_string(i));
                EXPECT_TRUE(book->AddRecord(p, &changes));
                EXPECT_TRUE(book->AddMember(group, p, &changes));
            }
            if (t == kThreads - 1) {
                changes.Discard(); // one of them is cancelled
                return;
            }
            changes.Commit();
            // Saves run while other threads are still adding, so a save and another change set's
            // pending work must not disturb each other.
            EXPECT_TRUE(book->Save());
        });
    }
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(book->Save());
    const auto files = Snapshot(m_dir);
    // (4 − 1) × 250 + 1 = 751 files.
    EXPECT_EQ(files.size(), std::size_t{(kThreads - 1) * kPersons + 1});

    AddressBook reopened(m_dir);
    auto groups = reopened.GroupsNamed("Imported");
    ASSERT_EQ(groups.size(), 1u);
    // All 750 committed persons are listed by the one group card.
    EXPECT_EQ(reopened.MemberIds(*groups[0]).size(), std::size_t{(kThreads - 1) * kPersons});
}

// ---- a folder shared with other programs ----

namespace {

// One import into the group `name` as the engine does it: found or made, persons added,
// committed and saved. The UIDs of the persons.
std::vector<std::string> ImportInto(const std::shared_ptr<AddressBook>& book,
                                    const std::string& name, int count)
{
    // Each call uses its own change set, so every import finds the group again as the folder is at
    // that moment.
    ChangeSet changes(book);
    const std::shared_ptr<Group> group = book->FindOrCreateGroup(name, &changes);
    EXPECT_TRUE(group);
    std::vector<std::string> uids;
    for (int i = 0; i < count; ++i) {
        auto p = Person::Create();
        p->SetValue(property::FirstName, name + std::to_string(i));
        // AddPerson adds the person and its membership in one step through the change set.
        EXPECT_TRUE(book->AddPerson(p, group, changes));
        uids.push_back(p->UniqueId());
    }
    changes.Commit();
    EXPECT_TRUE(book->Save());
    return uids;
}

// The group cards of the folder by file name, with their parts.
std::map<std::string, card::GroupCard> GroupCards(const fs::path& dir)
{
    // Tries each visible card as a group card and keeps those ReadGroup accepts, so person cards
    // are skipped.
    std::map<std::string, card::GroupCard> groups;
    for (const auto& [name, text] : Cards(dir))
        if (auto group = card::ReadGroup(text))
            groups.emplace(name, std::move(*group));
    return groups;
}

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// In one running program, between two imports into "Club", another program changes the
// folder; the second import sees the folder as it is then.
TEST_F(AddressBookTest, EachImportSeesTheFolderAsItIsNow)
{
    // Three things another program does between the two imports: it creates a Club card, deletes
    // the Club card the first import made, or removes one member line from it.
    enum class Meanwhile { AddsTheGroup, DeletesTheGroup, RemovesMemberLines };
    for (const Meanwhile meanwhile :
         {Meanwhile::AddsTheGroup, Meanwhile::DeletesTheGroup, Meanwhile::RemovesMemberLines}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        // Each scenario starts from an empty folder and a new book, so no scenario sees another's
        // state.
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        // A first import into a different group, so the book has read and written the folder
        // before the outside change.
        std::vector<std::string> first = ImportInto(book, "Other", 2);
        const std::string theirs = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:theirs\r\nFN:Club\r\n"
                                   "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                                   "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:someone\r\nEND:VCARD\r\n";
        std::vector<std::string> expected;
        std::string file;
        if (meanwhile == Meanwhile::AddsTheGroup) {
            TempFolder::Write(m_dir / "theirs.vcf", theirs);
            // The second import must join their Club instead of making a second one, and keep
            // their member.
            expected = {"someone"};
            file = "theirs.vcf";
        } else {
            first = ImportInto(book, "Club", 2);
            file = book->GroupsNamed("Club").at(0)->UniqueId() + ".vcf";
            // expected stays empty. After the second import, the card under this file name lists
            // only the second import's two persons.
            if (meanwhile == Meanwhile::DeletesTheGroup) {
                fs::remove(m_dir / file);
            } else {
                std::string text = TempFolder::Read(m_dir / file);
                const std::string line = "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:" + first[0] + "\r\n";
                // Removes the line of the first person, so only the second person of the first
                // import is still expected.
                text.erase(text.find(line), line.size());
                TempFolder::Write(m_dir / file, text);
                expected = {first[1]};
            }
        }
        const std::vector<std::string> second = ImportInto(book, "Club", 2);
        expected.insert(expected.end(), second.begin(), second.end());

        std::vector<card::GroupCard> clubs;
        for (auto& [name, group] : GroupCards(m_dir))
            if (group.name == "Club")
                clubs.push_back(group);
        // However the folder changed, exactly one Club card must remain.
        ASSERT_EQ(clubs.size(), 1u) << "one Club card";
        EXPECT_EQ(Sorted(clubs[0].members), Sorted(expected));
        EXPECT_TRUE(fs::exists(m_dir / file));
    }
}

// Another program deletes the group card while an import into it runs: the card is not
// brought back, and the import's persons would be listed by no card: the save fails, naming
// the group, and takes them back.
TEST_F(AddressBookTest, AGroupCardDeletedMeanwhileIsNotBroughtBack)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    ImportInto(book, "Club", 1);
    const std::string file = book->GroupsNamed("Club").at(0)->UniqueId() + ".vcf";
    ChangeSet changes(book);
    // Finds the Club made by the first import. The card is deleted after the person is added but
    // before Commit and Save.
    auto group = book->FindOrCreateGroup("Club", &changes);
    auto p = NewPerson("Late", "Comer");
    ASSERT_TRUE(book->AddPerson(p, group, changes));
    fs::remove(m_dir / file);
    changes.Commit();
    // The save fails instead of writing the group card again or leaving a person that no card
    // lists.
    EXPECT_FALSE(book->Save());
    EXPECT_FALSE(fs::exists(m_dir / file));
    EXPECT_FALSE(fs::exists(m_dir / (p->UniqueId() + ".vcf")));
    EXPECT_TRUE(GroupCards(m_dir).empty());
    // The error names the group and marks its card as gone, with kept at zero.
    const AddressBook::SaveError failure = book->LastSaveError();
    EXPECT_EQ(failure.group, "Club");
    EXPECT_TRUE(failure.groupGone);
    EXPECT_EQ(failure.kept, 0u);
    // The change set's work has been taken back, so nothing is left to save.
    EXPECT_FALSE(book->HasUnsavedChanges());
}

// A named pipe (or any other file that is not a regular one) among the cards is passed over:
// nothing waits for a writer that never comes.
TEST_F(AddressBookTest, APipeAmongTheCardsIsPassedOver)
{
    fs::create_directories(m_dir);
    // A FIFO named like a card. Opening a FIFO for reading blocks until some process opens it for
    // writing, so the book must not open it.
    ASSERT_EQ(::mkfifo((m_dir / "x.vcf").c_str(), 0600), 0);
    auto book = std::make_shared<AddressBook>(m_dir);
    const std::vector<std::string> uids = ImportInto(book, "Club", 2);
    auto club = book->GroupsNamed("Club");
    ASSERT_EQ(club.size(), 1u);
    EXPECT_EQ(Sorted(book->MemberIds(*club[0])), Sorted(uids));
    // The pipe yields no record and stays in the folder as a pipe.
    EXPECT_EQ(book->RecordWithId("x"), nullptr);
    EXPECT_TRUE(fs::is_fifo(m_dir / "x.vcf"));
}

// A person added through a change set is written to its temporary file at once: the book
// keeps nothing of it but its UID, and a discard leaves no file behind.
TEST_F(AddressBookTest, AnImportedPersonIsNotHeldOnceItsCardIsWritten)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    // Runs once committing and once discarding, each time from an empty folder with the same book.
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit);
        fs::remove_all(m_dir);
        ChangeSet changes(book);
        auto group = book->FindOrCreateGroup("Kept", &changes);
        auto p = NewPerson("Light", "Weight");
        const std::string uid = p->UniqueId();
        // A weak_ptr shows whether anything still owns the person once the test drops its own
        // pointer.
        std::weak_ptr<Person> watch = p;
        ASSERT_TRUE(book->AddPerson(p, group, changes));
        EXPECT_FALSE(book->AddPerson(p, group, changes)) << "already in the book";
        p.reset();
        EXPECT_TRUE(watch.expired()) << "the book holds the person";
        if (commit) {
            changes.Commit();
            ASSERT_TRUE(book->Save());
            const auto cards = Snapshot(m_dir);
            ASSERT_EQ(cards.size(), 2u) << "no temporary file left";
            // The card, written before Commit, still carries the full name and the group's
            // CATEGORIES line.
            EXPECT_NE(cards.at(uid + ".vcf").find("FN:Light Weight\r\n"), std::string::npos);
            EXPECT_NE(cards.at(uid + ".vcf").find("CATEGORIES:Kept\r\n"), std::string::npos);
        } else {
            changes.Discard();
            EXPECT_TRUE(Snapshot(m_dir).empty());
        }
    }
}

// One card of an import cannot be written (a file-size limit that it exceeds). However late
// the change set's thread finds that out, the import hears of it (an AddPerson or the Save
// fails) and no temporary file is left. When an AddPerson failed, that person and every one
// added after it are taken back, and those before it are saved and listed; when only the Save
// finds out, it saves none of the change set's persons (nor the group it made).
TEST_F(AddressBookTest, ACardThatCannotBeWrittenIsNeverLost)
{
    constexpr int kPersons = 200; // their group card stays within the limit
    // The card too large for the limit is the first, the second, the middle or the last. The
    // failure is therefore found at different points of the writing, sometimes only by the Save.
    for (const int bad : {0, 1, kPersons / 2, kPersons - 1}) {
        SCOPED_TRACE(bad);
        fs::remove_all(m_dir);
        auto book = std::make_shared<AddressBook>(m_dir);
        std::vector<std::shared_ptr<Person>> persons;
        bool allAdded = true, saved = false;
        {
            // A 32 KiB file-size limit for this block. The 64 KiB note makes one card exceed it
            // while the other cards fit.
            FileSizeLimit limit(32 * 1024);
            ASSERT_TRUE(limit.Active());
            ChangeSet changes(book);
            const auto group = book->FindOrCreateGroup("Club", &changes);
            // Adding stops at the first AddPerson that fails.
            for (int i = 0; i < kPersons && allAdded; ++i) {
                persons.push_back(NewPerson("P", std::to_string(i)));
                if (i == bad)
                    persons.back()->SetValue(property::Note, std::string(64 * 1024, 'n'));
                allAdded = book->AddPerson(persons.back(), group, changes);
            }
            changes.Commit();
            saved = book->Save();
        }
        EXPECT_FALSE(allAdded && saved) << "the failure is reported";
        const auto files = Snapshot(m_dir);
        // Equal counts mean no hidden file is left.
        EXPECT_EQ(files.size(), Cards(m_dir).size()) << "a temporary file is left";
        EXPECT_FALSE(book->HasUnsavedChanges());
        std::vector<std::string> expected;
        if (!allAdded) {
            // Only persons before bad are expected in the group card. The folder then holds their
            // cards plus the group card.
            for (int i = 0; i < bad; ++i)
                expected.push_back(persons[static_cast<std::size_t>(i)]->UniqueId());
            const auto groups = GroupCards(m_dir);
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(Sorted(groups.begin()->second.members), Sorted(expected));
            EXPECT_EQ(files.size(), expected.size() + 1) << "only those before it are saved";
        } else {
            EXPECT_TRUE(files.empty()) << "nothing of the change set is saved";
        }
        // The persons taken back are in no book: they can be added again.
        ChangeSet again(book);
        // Every person from bad on, the oversized one included, must be addable again, with no
        // group, in a new change set.
        for (std::size_t i = static_cast<std::size_t>(bad); i < persons.size(); ++i)
            EXPECT_TRUE(book->AddPerson(persons[i], nullptr, again)) << i;
    }
}

// A change set discarded while its thread writes cards: the thread stops, and not one of the
// files it wrote or was about to write stays.
TEST_F(AddressBookTest, ADiscardWhileCardsAreWrittenLeavesNoFile)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    {
        ChangeSet changes(book);
        const auto group = book->FindOrCreateGroup("Gone", &changes);
        // Many persons, so that the discard can come while cards are still being written.
        for (int i = 0; i < 2000; ++i)
            ASSERT_TRUE(book->AddPerson(NewPerson("P", std::to_string(i)), group, changes));
        changes.Discard();
        // Right after Discard returns, not a single file is left, hidden ones included.
        EXPECT_TRUE(Snapshot(m_dir).empty());
    }
    EXPECT_FALSE(book->HasUnsavedChanges());
    EXPECT_TRUE(book->Save());
    EXPECT_TRUE(Snapshot(m_dir).empty());
}

// Saving fails part-way (a card too large for the file-size limit): every person the group
// card names has its card; the members left out are listed by the save that succeeds.
TEST_F(AddressBookTest, AGroupCardNeverNamesAMissingPerson)
{
    auto book = std::make_shared<AddressBook>(m_dir);
    // The group card exists with one member before the plain AddRecord and AddMember changes
    // below.
    ImportInto(book, "Club", 1);
    auto club = book->GroupsNamed("Club").at(0);
    std::vector<std::shared_ptr<Person>> persons;
    for (int i = 0; i < 3; ++i) {
        persons.push_back(NewPerson("P", std::to_string(i)));
        // The second of the three gets a 64 KiB note, too large for the 16 KiB limit below.
        if (i == 1)
            persons.back()->SetValue(property::Note, std::string(64 * 1024, 'n'));
        ASSERT_TRUE(book->AddRecord(persons.back()));
        ASSERT_TRUE(book->AddMember(club, persons.back()));
    }
    {
        FileSizeLimit limit(16 * 1024);
        ASSERT_TRUE(limit.Active());
        // The save fails on that card. The group card then names three persons, the earlier member
        // and the two whose cards fit, each with its card on disk.
        EXPECT_FALSE(book->Save());
    }
    auto members = GroupCards(m_dir).at(club->UniqueId() + ".vcf").members;
    EXPECT_EQ(members.size(), 3u);
    for (const std::string& uid : members)
        EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
    // The too-large person is still pending. A save without the limit writes its card and lists
    // it, giving four members.
    EXPECT_TRUE(book->HasUnsavedChanges());
    ASSERT_TRUE(book->Save());
    members = GroupCards(m_dir).at(club->UniqueId() + ".vcf").members;
    EXPECT_EQ(members.size(), 4u);
    for (const std::string& uid : members)
        EXPECT_TRUE(fs::exists(m_dir / (uid + ".vcf"))) << uid;
}

// ---- where the shared book lives ----

TEST(AddressBookFolder, SharedFolderFollowsSettingAndEnvironment)
{
    // Saves the three variables so the end of the test can put them back.
    const char* oldDir = std::getenv("ZUBO_CONTACTS_DIR");
    const std::string saved = oldDir ? oldDir : "";
    const char* oldXdg = std::getenv("XDG_DATA_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";

    ::setenv("HOME", "/home/tester", 1);
    ::unsetenv("ZUBO_CONTACTS_DIR");
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    // An empty path clears any folder set earlier, so the environment decides.
    AddressBook::SetSharedFolder({});
    // XDG_DATA_HOME/contacts comes first. Without it the folder is HOME/.local/share/contacts, and
    // ZUBO_CONTACTS_DIR set below wins over both.
    EXPECT_EQ(AddressBook::SharedFolder(), fs::path("/data/home/contacts"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(AddressBook::SharedFolder(), fs::path("/home/tester/.local/share/contacts"));
    ::setenv("ZUBO_CONTACTS_DIR", "/elsewhere", 1);
    EXPECT_EQ(AddressBook::SharedFolder(), fs::path("/elsewhere"));
    EXPECT_EQ(AddressBook::Shared()->Folder(), fs::path("/elsewhere"));
    EXPECT_EQ(AddressBook::Shared(), AddressBook::Shared()) << "one book per process";
    // A folder set in code wins over the environment, and the shared book's Folder follows it.
    AddressBook::SetSharedFolder("/set/by/test");
    EXPECT_EQ(AddressBook::Shared()->Folder(), fs::path("/set/by/test"));
    // Clears the setting again so code run later goes back to the environment.
    AddressBook::SetSharedFolder({});

    if (oldDir)
        ::setenv("ZUBO_CONTACTS_DIR", saved.c_str(), 1);
    else
        ::unsetenv("ZUBO_CONTACTS_DIR");
    if (oldXdg)
        ::setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
    if (oldHome)
        ::setenv("HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(AddressBookFolder, WithoutHomeVariableTheUsersHomeFolderIsUsed)
{
    // Each of the three variables is held unset while these objects live.
    ScopedEnvironment contacts("ZUBO_CONTACTS_DIR", std::nullopt);
    ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    ScopedEnvironment home("HOME", std::nullopt);
    // Clears any folder set in code so only the missing variables decide.
    AddressBook::SetSharedFolder({});
    const fs::path folder = AddressBook::SharedFolder();
    EXPECT_TRUE(folder.is_absolute()) << folder;
    // With no HOME, the folder comes from sys::HomeFolder and must still be absolute.
    EXPECT_EQ(folder, sys::HomeFolder() / ".local/share/contacts");
}

} // namespace
