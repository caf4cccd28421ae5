/*
 * Tests KyPreferences and its subclass CtPreferences against real files in a fresh temporary
 * folder. Text, Boolean and integer-list settings must survive Save and Load. Load must accept
 * varied XML shapes and encodings but leave state and events untouched on unreadable files. Save
 * must refuse keys that cannot be element names and keep the old file on any failure.
 * RecordingPreferences logs the virtual event hooks so a test can compare their exact sequence,
 * and the fixture gives each test its own folder and file path.
 */
#include "app/KyPreferences.h"
#include "app/CtPreferences.h"
#include "platform/system/SafeFile.h"

#include "TempFolder.h"
#include "UnprivilegedChild.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Records every event in order; settings named in `vetoed` are reported as handled.
class RecordingPreferences : public KyPreferences
{
public:
    // Raises Event_Open once the object is a RecordingPreferences, so the override below records
    // it and "Open" heads the log; tests that look only at later events clear the log first.
    explicit RecordingPreferences(fs::path file) : KyPreferences(std::move(file)) { Event_Open(); }

    std::vector<std::string> events;
    // Names for which Event_SettingFound returns true; EventsComeInOrder shows such a setting is
    // then not stored.
    std::set<std::string> vetoed;

protected:
    void Event_Open() override { events.push_back("Open"); }
    void Event_SaveComplete(const fs::path& file) override
    {
        events.push_back("SaveComplete " + file.filename().string());
    }
    void Event_LoadComplete() override { events.push_back("LoadComplete"); }
    // Returning true reports the setting as handled by the subclass.
    bool Event_SettingFound(const std::string& name, const std::string& value) override
    {
        events.push_back("SettingFound " + name + "=" + value);
        return vetoed.count(name) > 0;
    }
    void Event_VersionFound(const std::string& version) override
    {
        events.push_back("VersionFound " + version);
    }
};

class KyPreferencesTest : public ::testing::Test
{
protected:
    void Write(const std::string& text) const { TempFolder::Write(m_file, text); }
    std::string Read() const { return TempFolder::Read(m_file); }
    // Names come in directory order, unsorted; they are compared only where a single entry is
    // expected.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        return names;
    }

    TempFolder m_temp{"zubo-prefs"};
    // Members are initialised in declaration order, so m_temp has made the folder before its path
    // is read here; moving m_temp below would read an unbuilt object.
    const fs::path m_dir = m_temp.Path();
    // The file does not exist until a test writes or saves it.
    const fs::path m_file = m_dir / "Zubo.prefs";
};

TEST_F(KyPreferencesTest, DefaultsStandWithoutAFile)
{
    // CtPreferences brings defaults, so with no file Load returns false and the defaults still
    // answer.
    CtPreferences prefs(m_file);
    EXPECT_FALSE(prefs.Load());
    EXPECT_TRUE(prefs.BooleanSetting("CheckForUpdateAtLaunch"));
    // The Boolean default is held as the text "true", as StringSetting shows.
    EXPECT_EQ(prefs.StringSetting("CheckForUpdateAtLaunch"), "true");
    EXPECT_EQ(prefs.StringSetting("IgnoredUpdateVersion"), "");
    EXPECT_EQ(prefs.Version, "");
    // Keys never stored.
    EXPECT_EQ(prefs.StringSetting("NoSuchKey"), "");
    EXPECT_FALSE(prefs.BooleanSetting("NoSuchKey"));
    // An unknown key gives the empty text, false and an empty list, never an error.
    EXPECT_TRUE(prefs.BoundsSetting("NoSuchKey").empty());
}

TEST_F(KyPreferencesTest, TextValuesRoundTrip)
{
    // Keys and values span non-ASCII text, markup and quote characters, each kind of line end,
    // surrounding blanks, control characters and odd code points, all of which the writer must
    // escape and the reader restore exactly.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"IgnoredUpdateVersion", "2.0b4"},
        {"German", "Gr\xC3\xBC\xC3\x9F"
                   "e aus K\xC3\xB6ln"},
        {"Chinese", "\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87"},
        {"Emoji", "\xF0\x9F\x93\x87 contacts"},
        {"Markup", "<a href=\"x\">&amp; 'quoted'</a> ]]>"},
        {"Lines", "one\ntwo\r\nthree\rfour\tfive"},
        {"Blanks", "  padded  "},
        {"OnlyBlanks", "   "},
        {"Unicode\xC3\xA9Key", "value"},
        {"dotted.key-name_1", "x"},
        {"Controls", "bell\x07 escape\x1b[1m\x0b\x0c\x01\x1f end"},
        {"NonCharacters", "\xEF\xBF\xBE and \xEF\xBF\xBF"},
        {"PlaneSixteen", "\xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81"},
    };
    {
        KyPreferences prefs(m_file);
        // The version also holds characters that must be escaped inside an attribute value.
        prefs.Version = "3 <\"&\">";
        for (const auto& [key, value] : values)
            prefs.Setting(key, value);
        ASSERT_TRUE(prefs.Save());
    }
    KyPreferences loaded(m_file);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.Version, "3 <\"&\">");
    for (const auto& [key, value] : values)
        EXPECT_EQ(loaded.StringSetting(key), value) << key;

    // Saving what was loaded gives the same file again.
    std::string first = Read();
    ASSERT_TRUE(loaded.Save());
    // Read compares raw bytes, so any change in escaping, element order or layout between the two
    // saves fails here.
    EXPECT_EQ(Read(), first);
}

// Control characters are written as character references, as the program always wrote them
// (XML itself allows no such reference), and read back; only NUL, which the writer cannot hold,
// is left out.
TEST_F(KyPreferencesTest, ControlCharactersAreWrittenAsReferencesAndReadBack)
{
    {
        KyPreferences prefs(m_file);
        // The length 13 is given so the embedded NUL stays in the string: "/home/a" is 7 bytes,
        // then \x01, "b/", \x1f, NUL and "z" bring it to 13, where a plain literal would stop at
        // the NUL.
        prefs.Setting("Folder", std::string("/home/a\x01"
                                            "b/\x1f\0z",
                                            13));
        prefs.Setting("Kept", "yes");
        ASSERT_TRUE(prefs.Save());
    }
    // \x01 becomes &#01; and \x1f becomes &#31;, while the NUL is dropped, so "z" follows the
    // second reference directly.
    EXPECT_THAT(Read(), ::testing::HasSubstr("<Folder>/home/a&#01;b/&#31;z</Folder>"));
    KyPreferences loaded(m_file);
    ASSERT_TRUE(loaded.Load());
    // The value read back is the 12 bytes without the NUL.
    EXPECT_EQ(loaded.StringSetting("Folder"), "/home/a\x01"
                                              "b/\x1fz");
    EXPECT_EQ(loaded.StringSetting("Kept"), "yes");
}

// A file the previous version wrote, with control characters, a carriage return and U+FFFF in
// its values, loads with the values it was written from.
TEST_F(KyPreferencesTest, FilesOfThePreviousVersionLoad)
{
    fs::copy_file(fs::path(ZUBO_TEST_DATA) / "old-version.prefs", m_file);
    // Round 0 reads the copied file; round 1 reads what round 0 saved, so the writer's output must
    // load to the same values.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round); // as written by the previous version, then as saved again
        CtPreferences prefs(m_file);
        ASSERT_TRUE(prefs.Load());
        EXPECT_EQ(prefs.Version, "");
        EXPECT_FALSE(prefs.BooleanSetting("CheckForUpdateAtLaunch"));
        EXPECT_EQ(prefs.StringSetting("IgnoredUpdateVersion"), "2.1");
        EXPECT_EQ(prefs.StringSetting("Folder"), "/home/a\x01"
                                                 "b/\x1f");
        EXPECT_EQ(prefs.StringSetting("Note"), "line1\r\nline2\ttab\x0b\x1b end \xEF\xBF\xBF");
        ASSERT_TRUE(prefs.Save());
    }
}

TEST_F(KyPreferencesTest, SavedFileHasTheDocumentedShape)
{
    // One extra key beside the defaults shows that defaults are written as elements too.
    CtPreferences prefs(m_file);
    prefs.Setting("Other", "x");
    ASSERT_TRUE(prefs.Save());

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(m_file.c_str()));
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "Preferences");
    // The Version attribute is written even when empty, and is the only attribute.
    ASSERT_TRUE(root.attribute("Version"));
    EXPECT_STREQ(root.attribute("Version").value(), "");
    EXPECT_EQ(std::distance(root.attributes_begin(), root.attributes_end()), 1);

    std::map<std::string, std::string> found;
    for (pugi::xml_node child : root.children()) {
        // Every setting must be a plain element: no attributes, and nothing inside but text.
        EXPECT_EQ(child.type(), pugi::node_element);
        EXPECT_FALSE(child.first_attribute());
        for (pugi::xml_node grandchild : child.children())
            EXPECT_EQ(grandchild.type(), pugi::node_pcdata);
        // child_value gives the text of the first text child, which is empty for an element
        // without content.
        found[child.name()] = child.child_value();
    }
    const std::map<std::string, std::string> expected = {
        {"CheckForUpdateAtLaunch", "true"}, {"IgnoredUpdateVersion", ""}, {"Other", "x"}};
    EXPECT_EQ(found, expected);
    // An empty value is an element without content.
    EXPECT_FALSE(root.child("IgnoredUpdateVersion").first_child());
}

TEST_F(KyPreferencesTest, BooleanTrueIsComparedWithoutCase)
{
    struct Case
    {
        const char* text;
        bool expected;
    };
    // Only the four letters of "true", in any case, count as true; blanks around them, other words
    // and "1" count as false.
    const Case cases[] = {
        {"true", true},   {"TRUE", true},   {"True", true}, {"tRuE", true},
        {" true", false}, {"true ", false}, {"yes", false}, {"1", false},
        {"false", false}, {"truth", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Write(std::string("<Preferences><CheckForUpdateAtLaunch>") + c.text +
              "</CheckForUpdateAtLaunch></Preferences>");
        CtPreferences prefs(m_file);
        ASSERT_TRUE(prefs.Load());
        // An empty element is skipped: the default "true" then stands.
        bool expected = *c.text ? c.expected : true;
        EXPECT_EQ(prefs.BooleanSetting("CheckForUpdateAtLaunch"), expected);
    }

    KyPreferences prefs(m_file);
    prefs.Setting("Flag", true);
    EXPECT_TRUE(prefs.BooleanSetting("Flag"));
    prefs.Setting("Flag", false);
    EXPECT_FALSE(prefs.BooleanSetting("Flag"));
    // A text setter replaces a Boolean and the other way round.
    prefs.Setting("Flag", "TRUE");
    EXPECT_TRUE(prefs.BooleanSetting("Flag"));
    prefs.Setting("Flag", false);
    EXPECT_EQ(prefs.StringSetting("Flag"), "false");
}

TEST_F(KyPreferencesTest, IntegerLists)
{
    using List = std::vector<int32_t>;
    // The extremes check the sign and the full width of the written numbers.
    const int32_t kMin = std::numeric_limits<int32_t>::min();
    const int32_t kMax = std::numeric_limits<int32_t>::max();

    struct WriteCase
    {
        List values;
        const char* text;
    };
    const WriteCase writes[] = {
        {{10, -5, 300}, "10 -5 300"},
        {{}, ""},
        {{0}, "0"},
        {{kMin, kMax}, "-2147483648 2147483647"},
    };
    KyPreferences prefs(m_file);
    for (const WriteCase& c : writes) {
        SCOPED_TRACE(c.text);
        // The empty list writes the empty text and reads back as an empty list.
        prefs.Setting("Bounds", c.values);
        EXPECT_EQ(prefs.StringSetting("Bounds"), c.text);
        EXPECT_EQ(prefs.BoundsSetting("Bounds"), c.values);
    }

    struct ReadCase
    {
        const char* text;
        List values;
    };
    // Tokens are split at each single space, and each token is read from its leading sign and
    // digits. So "3  4" gives "3", "", "4" and {3, 0, 4}; " 5" gives {0, 5}; "12abc" gives 12; a
    // token with no number gives 0; and 99999999999 is clamped to kMax.
    const ReadCase reads[] = {
        {"1 x 2", {1, 0, 2}},
        {"3  4", {3, 0, 4}},
        {"12abc -7q", {12, -7}},
        {"-", {0}},
        {"+8", {8}},
        {" 5", {0, 5}},
        {"99999999999 -99999999999", {kMax, kMin}},
        {"", {}},
    };
    for (const ReadCase& c : reads) {
        SCOPED_TRACE(c.text);
        // Text stored through the string setter is parsed only when BoundsSetting reads it.
        prefs.Setting("Bounds", c.text);
        EXPECT_EQ(prefs.BoundsSetting("Bounds"), c.values);
    }

    prefs.Setting("Bounds", List{10, -5, 300});
    ASSERT_TRUE(prefs.Save());
    KyPreferences loaded(m_file);
    ASSERT_TRUE(loaded.Load());
    // The extra parentheses keep the braced list's commas from splitting the macro's arguments.
    EXPECT_EQ(loaded.BoundsSetting("Bounds"), (List{10, -5, 300}));
}

TEST_F(KyPreferencesTest, LoadIsLenientAboutTheDocument)
{
    struct Case
    {
        const char* name;
        std::string document;
        std::string version;
        std::map<std::string, std::string> expected; // keys checked after the load
    };
    // Cases: an element holding more than one node (text and comment, element and text) is
    // skipped, so any value held before stays; a lone child element or comment counts as the empty
    // text; the declaration's encoding or a byte-order mark decides how bytes become UTF-8.
    const Case cases[] = {
        {"other root name, no Version",
         "<Settings><CheckForUpdateAtLaunch>false</CheckForUpdateAtLaunch></Settings>",
         "",
         {{"CheckForUpdateAtLaunch", "false"}}},
        {"declaration, whitespace and comments between elements",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- top -->\n<Preferences "
         "Version=\"7\">\n  <!-- a comment -->\n  "
         "<IgnoredUpdateVersion>2.1</IgnoredUpdateVersion>\n"
         "</Preferences>\n",
         "7",
         {{"IgnoredUpdateVersion", "2.1"}, {"CheckForUpdateAtLaunch", "true"}}},
        {"the later of two elements wins",
         "<Preferences><A>first</A><A>second</A></Preferences>",
         "",
         {{"A", "second"}}},
        {"unexpected shapes are skipped one by one",
         "<Preferences><CheckForUpdateAtLaunch>false<!-- c --></CheckForUpdateAtLaunch>"
         "<IgnoredUpdateVersion><v>1.0</v>x</IgnoredUpdateVersion>"
         "<Nested><v>1.0</v></Nested><Empty/><Kept>yes</Kept></Preferences>",
         "",
         {{"CheckForUpdateAtLaunch", "true"},
          {"IgnoredUpdateVersion", ""},
          {"Nested", ""},
          {"Empty", ""},
          {"Kept", "yes"}}},
        {"CDATA and character references",
         "<Preferences><A><![CDATA[<raw & text>]]></A><B>&#233;&lt;</B></Preferences>",
         "",
         {{"A", "<raw & text>"}, {"B", "\xC3\xA9<"}}},
        {"encoding from the declaration",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Preferences><A>K\xF6ln</A>"
         "</Preferences>",
         "",
         {{"A", "K\xC3\xB6ln"}}},
        {"a lone nested element or comment is a setting with the empty text",
         "<Preferences><CheckForUpdateAtLaunch><on/></CheckForUpdateAtLaunch>"
         "<IgnoredUpdateVersion><!-- 2.0 --></IgnoredUpdateVersion></Preferences>",
         "",
         {{"CheckForUpdateAtLaunch", ""}, {"IgnoredUpdateVersion", ""}}},
        {"encoding windows-1252 from the declaration",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><Preferences><A>\x80 Caf\xE9</A>"
         "</Preferences>",
         "",
         {{"A", "\xE2\x82\xAC Caf\xC3\xA9"}}},
        {"UTF-16 with a byte-order mark",
         std::string("\xFF\xFE<\0P\0/\0>\0", 10),
         "",
         {{"CheckForUpdateAtLaunch", "true"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.document);
        CtPreferences prefs(m_file);
        // Version is preset so each case shows that Load replaces it, with "" when the root has no
        // Version attribute.
        prefs.Version = "old";
        ASSERT_TRUE(prefs.Load());
        EXPECT_EQ(prefs.Version, c.version);
        for (const auto& [key, value] : c.expected)
            EXPECT_EQ(prefs.StringSetting(key), value) << key;
    }
}

TEST_F(KyPreferencesTest, BadFilesChangeNothing)
{
    struct Case
    {
        const char* name;
        std::string content;
    };
    // Each content here is not well-formed or has no root element, so Load must reject the whole
    // file rather than keep part of it.
    const Case cases[] = {
        {"empty", ""},
        {"whitespace only", "  \n "},
        {"comment only", "<!-- nothing -->"},
        {"truncated", "<Preferences Version=\"1\"><CheckForUpdateAtLaunch>false</Check"},
        {"unclosed root", "<Preferences><CheckForUpdateAtLaunch>false</CheckForUpdateAtLaunch>"},
        {"garbled", "\x01\x02\xFF\xFE garbage <<>>"},
        {"plain text", "CheckForUpdateAtLaunch=false"},
        {"mismatched tags", "<Preferences><A>x</B></Preferences>"},
        {"two root elements",
         "<Preferences><CheckForUpdateAtLaunch>false</CheckForUpdateAtLaunch></Preferences>"
         "<Preferences/>"},
        {"text beside the root",
         "<Preferences><CheckForUpdateAtLaunch>false</CheckForUpdateAtLaunch></Preferences>"
         "junk"},
        {"undefined entity", "<Preferences><A>&nbsp;</A></Preferences>"},
        {"invalid UTF-8", "<Preferences><A>K\xF6ln</A></Preferences>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.content);
        RecordingPreferences prefs(m_file);
        // Values set before Load make any change by a failed load visible.
        prefs.Setting("CheckForUpdateAtLaunch", "true");
        prefs.Version = "kept";
        // Clears the "Open" that the constructor logged, so the check below sees only events
        // raised by Load.
        prefs.events.clear();
        EXPECT_FALSE(prefs.Load());
        EXPECT_TRUE(prefs.events.empty());
        EXPECT_EQ(prefs.Version, "kept");
        EXPECT_EQ(prefs.StringSetting("CheckForUpdateAtLaunch"), "true");
    }

    // A missing file and a folder in the file's place.
    for (const fs::path& p : {m_dir / "missing.prefs", m_dir}) {
        // A missing path and a folder in the file's place both fail the same way, with no events.
        RecordingPreferences prefs(p);
        prefs.events.clear();
        EXPECT_FALSE(prefs.Load());
        EXPECT_TRUE(prefs.events.empty());
    }
}

TEST_F(KyPreferencesTest, GarbledFileIsReplacedByAWellFormedOne)
{
    Write("<Preferences><IgnoredUpdateVersion>2.0");
    CtPreferences prefs(m_file);
    // The failed load leaves the defaults, and Save then overwrites the broken file with a
    // readable one.
    EXPECT_FALSE(prefs.Load());
    ASSERT_TRUE(prefs.Save());
    CtPreferences again(m_file);
    EXPECT_TRUE(again.Load());
    EXPECT_TRUE(again.BooleanSetting("CheckForUpdateAtLaunch"));
}

TEST_F(KyPreferencesTest, LoadKeepsOtherKeysAndWritesUnknownOnesBack)
{
    Write("<Preferences Version=\"5\"><FutureKey>kept</FutureKey>"
          "<IgnoredUpdateVersion></IgnoredUpdateVersion></Preferences>");
    CtPreferences prefs(m_file);
    // Set before Load to show that an empty element in the file does not replace it.
    prefs.Setting("IgnoredUpdateVersion", "1.5");
    ASSERT_TRUE(prefs.Load());
    // The empty element is skipped, so the value held before the load stays.
    EXPECT_EQ(prefs.StringSetting("IgnoredUpdateVersion"), "1.5");
    // A key that CtPreferences does not define is kept and written back on Save.
    EXPECT_EQ(prefs.StringSetting("FutureKey"), "kept");
    EXPECT_TRUE(prefs.BooleanSetting("CheckForUpdateAtLaunch"));

    ASSERT_TRUE(prefs.Save());
    KyPreferences loaded(m_file);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.Version, "5");
    EXPECT_EQ(loaded.StringSetting("FutureKey"), "kept");
    EXPECT_EQ(loaded.StringSetting("IgnoredUpdateVersion"), "1.5");
}

TEST_F(KyPreferencesTest, EventsComeInOrder)
{
    // Skipped (empty) and Twice (text plus comment) raise no SettingFound; Nested is reported with
    // the empty text; Vetoed is reported but then not stored.
    Write("<Preferences Version=\"9\"><A>1</A><Vetoed>2</Vetoed><Skipped/><B>3</B>"
          "<Nested><v>4</v></Nested><Twice>5<!-- c --></Twice></Preferences>");
    RecordingPreferences prefs(m_file);
    prefs.vetoed = {"Vetoed"};
    ASSERT_TRUE(prefs.Load());
    const std::vector<std::string> loadEvents = {"Open",
                                                 "VersionFound 9",
                                                 "SettingFound A=1",
                                                 "SettingFound Vetoed=2",
                                                 "SettingFound B=3",
                                                 "SettingFound Nested=",
                                                 "LoadComplete"};
    EXPECT_EQ(prefs.events, loadEvents);
    // A setting reported as handled is not stored.
    EXPECT_EQ(prefs.StringSetting("A"), "1");
    EXPECT_EQ(prefs.StringSetting("Vetoed"), "");

    prefs.events.clear();
    ASSERT_TRUE(prefs.Save());
    // Only the file name is compared, since the folder differs from run to run.
    EXPECT_EQ(prefs.events, std::vector<std::string>{"SaveComplete Zubo.prefs"});
}

TEST_F(KyPreferencesTest, FailedSaveKeepsTheOldFile)
{
    Write("<Preferences Version=\"\"><IgnoredUpdateVersion>1.0</IgnoredUpdateVersion>"
          "</Preferences>");
    const std::string old = Read();

    // A key that cannot be an element name would make the file unreadable: refused.
    for (const char* key : {"two words", "1st", "", "a<b", "-dash"}) {
        SCOPED_TRACE(key);
        RecordingPreferences prefs(m_file);
        prefs.Setting("IgnoredUpdateVersion", "2.0");
        // Each key is no valid XML element name: it has a space, starts with a digit, is empty,
        // holds '<' or starts with '-'.
        prefs.Setting(key, "x");
        prefs.events.clear();
        EXPECT_FALSE(prefs.Save());
        // A refused save raises no SaveComplete.
        EXPECT_TRUE(prefs.events.empty());
        EXPECT_EQ(Read(), old);
    }
    // No temporary or partial file is left beside the target after the refused saves.
    EXPECT_EQ(Entries(), std::vector<std::string>{"Zubo.prefs"});

    // A folder standing in the file's place, and a folder that does not exist.
    fs::path folder = m_dir / "folder.prefs";
    fs::create_directory(folder);
    for (const fs::path& p : {folder, m_dir / "missing" / "Zubo.prefs"}) {
        RecordingPreferences prefs(p);
        prefs.events.clear();
        EXPECT_FALSE(prefs.Save());
        EXPECT_TRUE(prefs.events.empty());
    }
    // A save aimed at a folder path must neither remove that folder nor write into it.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // A folder its user may not write in (run as such a user: it does not bind the super-user).
    HandToUnprivilegedUser(m_dir);
    // Read and search only: the file stays readable, but nothing can be created in the folder, so
    // a save that writes a new file beside the old one must fail.
    fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(InUnprivilegedChild([this, &old] {
        if (Read() != old) {
            return false; // the user must reach the file, only not write beside it
        }
        RecordingPreferences prefs(m_file);
        prefs.Setting("IgnoredUpdateVersion", "2.0");
        return !prefs.Save();
    }));
    // Gives the rights back before the old content is compared and the folder is removed.
    fs::permissions(m_dir, fs::perms::owner_all);
    EXPECT_EQ(Read(), old);
}

TEST_F(KyPreferencesTest, SaveStampsTypeAndCreator)
{
    CtPreferences prefs(m_file);
    // The first save creates a file on which support for extended attributes can be probed;
    // without that support the test is skipped rather than failed.
    ASSERT_TRUE(prefs.Save());
    if (::setxattr(m_file.c_str(), "user.zubo.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "this file system takes no extended attributes";
    // Stamped on a later save too, as every save writes a new file.
    ASSERT_TRUE(prefs.Save());
    // Type and creator are read back through the platform's file-attribute helpers.
    EXPECT_EQ(sys::FileType(m_file), "pref");
    EXPECT_EQ(sys::FileCreator(m_file), sys::CreatorCode());

    // The plain store stamps nothing.
    fs::path plain = m_dir / "plain.prefs";
    KyPreferences store(plain);
    ASSERT_TRUE(store.Save());
    // The plain KyPreferences store writes the file without stamping a type.
    EXPECT_EQ(sys::FileType(plain), "");
}

} // namespace
