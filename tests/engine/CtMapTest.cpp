/*
 * Exercises CtMap, which holds an ordered list of CtMapLink objects tying address-book field IDs
 * to import columns, along with a header of version, book, group and row range. The helpers build
 * simple links (one column) and compound links (sub-links), and render a whole map as strings so
 * one ElementsAre checks both order and content. The fixture writes documents into a temporary
 * folder and clears the address-book factory after every test. The tests cover lookup, SaveAs/Load
 * round trips, text and encoding handling, the failures of Load in the order they are checked and
 * the state each leaves, number parsing, and Save failures that must leave the existing file
 * intact.
 */
#include "engine/CtMap.h"
#include "FileSizeLimit.h"
#include "engine/CtAppleAddressBook.h"
#include "engine/CtRecord.h"
#include "platform/system/SafeFile.h"
#include "platform/text/XmlDocument.h"

#include "TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAre;
using LinkPtr = std::shared_ptr<CtMapLink>;

// Builds a link with a column, an optional label and no sub-links. The label defaults to empty,
// which a saved map writes with no Label attribute at all.
LinkPtr Simple(const std::string& id, int32_t column, const std::string& label = "")
{
    auto link = std::make_shared<CtMapLink>();
    link->AddressBookField = id;
    link->ImportField = column;
    link->Label = label;
    return link;
}

// Builds a link that is given no column, so its ImportField keeps whatever a new CtMapLink holds.
// Each part becomes an unlabelled sub-link, appended in the order given, so SubLink(i) follows the
// list.
LinkPtr Compound(const std::string& id, const std::string& label,
                 std::vector<std::pair<std::string, int32_t>> parts)
{
    auto link = std::make_shared<CtMapLink>();
    link->AddressBookField = id;
    link->Label = label;
    for (const auto& [partId, column] : parts)
        link->AppendSubLink(Simple(partId, column));
    return link;
}

// A link as text, for comparing whole maps: ID[label]@column{sub-links}.
std::string Describe(const CtMapLink& link)
{
    // For example, Simple("Phone", 4, "work") gives "Phone[work]@4". A loaded compound link with
    // one part gives something like "Address[home]@0{Street[]@1}".
    std::string text =
        link.AddressBookField + "[" + link.Label + "]@" + std::to_string(link.ImportField);
    if (link.SubLinkCount() > 0) {
        text += "{";
        for (int32_t i = 0; i < link.SubLinkCount(); ++i)
            text += (i ? "," : "") + Describe(*link.SubLink(i));
        text += "}";
    }
    return text;
}

// One string per top-level link, in link order, so a reordered or missing link fails the
// comparison.
std::vector<std::string> Describe(const CtMap& map)
{
    std::vector<std::string> links;
    for (int32_t i = 0; i < map.LinkCount(); ++i)
        links.push_back(Describe(*map.Link(i)));
    return links;
}

class CtMapTest : public ::testing::Test
{
protected:
    // Resets the factory to an empty function, so that a factory set by one test cannot reach any
    // later test run in the same process.
    void TearDown() override { CtMap::SetAddressBookFactory({}); }

    fs::path Write(const std::string& text, const std::string& name = "test.map")
    {
        // Every call with the default name writes test.map again and replaces the earlier content,
        // which the loops below rely on.
        fs::path file = m_dir / name;
        TempFolder::Write(file, text);
        return file;
    }
    static std::string Read(const fs::path& file) { return TempFolder::Read(file); }
    // A map loaded from `text`; `loaded` tells whether Load succeeded.
    std::unique_ptr<CtMap> LoadText(const std::string& text, bool* loaded = nullptr)
    {
        // A map built from a path alone has no address book until Load asks the factory for one.
        auto map = std::make_unique<CtMap>(Write(text));
        // The result is handed back through `loaded` rather than asserted, so callers can check
        // failing loads and still inspect the map.
        const bool ok = map->Load();
        if (loaded)
            *loaded = ok;
        return map;
    }
    static std::unique_ptr<CtMap> NewMap()
    {
        // This map has a book but no file, so Save fails with invalid_argument until SaveAs gives
        // it one.
        return std::make_unique<CtMap>(std::make_shared<CtAppleAddressBook>());
    }

    // m_temp is declared before m_dir, and members are initialised in declaration order, so m_dir
    // reads the path of a folder that already exists.
    TempFolder m_temp{"zubo-map"};
    const fs::path m_dir = m_temp.Path();
};

// A document with a header and the given link elements.
std::string Doc(const std::string& links,
                const std::string& header = R"(Version="2.0" AddressBook="Apple Address Book" )"
                                            R"(Group="G" RangeStart="1" RangeEnd="5")")
{
    // The default header holds version 2.0, group G and the range 1 to 5. LoadFailures checks for
    // exactly these values to tell that the header was read before a link failed.
    return "<?xml version=\"1.0\"?>\n<Map " + header + ">" + links + "</Map>\n";
}

TEST_F(CtMapTest, NewMapsHoldTheDefaults)
{
    auto book = std::make_shared<CtAppleAddressBook>();
    CtMap withBook(book);
    EXPECT_EQ(withBook.AddressBook, book);
    EXPECT_TRUE(withBook.File().empty());

    CtMap withFile(m_dir / "x.map");
    EXPECT_EQ(withFile.AddressBook, nullptr);
    EXPECT_EQ(withFile.File(), m_dir / "x.map");

    // Both constructors give the same header defaults: version 2.0, an empty group, the range 0 to
    // -1 and no links. They differ only in the book and the file.
    for (const CtMap* map : {&withBook, &withFile}) {
        EXPECT_EQ(map->Version(), "2.0");
        EXPECT_EQ(map->Group, "");
        EXPECT_EQ(map->RangeStart, 0);
        EXPECT_EQ(map->RangeEnd, -1);
        EXPECT_EQ(map->LinkCount(), 0);
    }
}

TEST_F(CtMapTest, LinksAreFoundByIdWithoutRegardToCase)
{
    auto map = NewMap();
    auto first = Simple("FirstName", 0);
    auto phone = Simple("Phone", 1, "work");
    auto second = Simple("FirstName", 2);
    map->AppendLink(first);
    map->AppendLink(phone);
    map->AppendLink(second);

    EXPECT_EQ(map->LinkCount(), 3);
    // Link(i) hands back the stored shared pointer, so a change made through it changes the map's
    // own link.
    EXPECT_EQ(map->Link(0), first) << "the very object, not a copy";
    // Lookup by name ignores case and returns the first match in append order. Here that is
    // `first`, not `second`.
    EXPECT_EQ(map->Link("FirstName"), first);
    EXPECT_EQ(map->Link("firstname"), first);
    EXPECT_EQ(map->Link("Street"), nullptr);
    EXPECT_THAT(map->Links("FIRSTNAME"), ElementsAre(first, second));
    EXPECT_TRUE(map->Links("Email").empty());
    // Indexes outside 0 to LinkCount()-1 throw, both past the end and below zero.
    EXPECT_THROW(map->Link(3), std::out_of_range);
    EXPECT_THROW(map->Link(-1), std::out_of_range);

    // Only the map's references are dropped. The test still holds `first`, so the link object
    // stays alive and unchanged.
    map->DeleteAllLinks();
    EXPECT_EQ(map->LinkCount(), 0);
    EXPECT_EQ(first->AddressBookField, "FirstName") << "links themselves are kept";
}

TEST_F(CtMapTest, SubLinksAreFoundByIdWithoutRegardToCase)
{
    // "Street" and "street" differ only in case, so a lookup for either finds index 0, the first
    // one appended.
    auto address = Compound("Address", "home", {{"Street", 3}, {"City", 4}, {"street", 5}});
    EXPECT_EQ(address->SubLinkCount(), 3);
    EXPECT_EQ(address->SubLink("street"), address->SubLink(0));
    EXPECT_EQ(address->SubLink("CITY")->ImportField, 4);
    EXPECT_EQ(address->SubLink("Country"), nullptr);
    EXPECT_THROW(address->SubLink(3), std::out_of_range);
}

TEST_F(CtMapTest, ValueReadsTheColumnOrNothing)
{
    CtRecord record({"a", "b", "c"});
    const struct
    {
        int32_t column;
        const char* value;
    } cases[] = {{0, "a"}, {2, "c"}, {3, ""},
                 {-3, ""}, {-1, ""}, {std::numeric_limits<int32_t>::max(), ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(Simple("Note", c.column)->Value(record), c.value);
    }
}

TEST_F(CtMapTest, SaveAndLoadGiveTheSameMap)
{
    auto map = NewMap();
    map->AppendLink(Simple("Phone", 4, "work"));
    map->AppendLink(Simple("FirstName", 0));
    map->AppendLink(Compound("Address", "home", {{"Street", 1}, {"City", 2}, {"PostalCode", 3}}));
    // The header is set explicitly so that the round trip checks written values, not constructor
    // defaults.
    map->Group = "";
    map->RangeStart = 1;
    map->RangeEnd = -1;
    const fs::path file = m_dir / "round.map";
    // SaveAs also makes `file` the map's own path, as the next line checks.
    ASSERT_TRUE(map->SaveAs(file));
    EXPECT_EQ(map->File(), file);

    CtMap loaded(file);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.Version(), "2.0");
    EXPECT_EQ(loaded.Group, "");
    EXPECT_EQ(loaded.RangeStart, 1);
    EXPECT_EQ(loaded.RangeEnd, -1);
    // A compound link is saved with no ImportField, and loading gives it column 0. That is why
    // Address reads back as "@0".
    EXPECT_THAT(Describe(loaded),
                ElementsAre("Phone[work]@4", "FirstName[]@0",
                            "Address[home]@0{Street[]@1,City[]@2,PostalCode[]@3}"));
    // Load asks the factory for a book by the saved name. It gets a new object of the same type,
    // not the saving map's book.
    ASSERT_NE(dynamic_cast<CtAppleAddressBook*>(loaded.AddressBook.get()), nullptr);
    EXPECT_NE(loaded.AddressBook, map->AddressBook);
}

TEST_F(CtMapTest, EveryTextReadsBackExactly)
{
    // The texts cover non-ASCII, XML special characters, line breaks, blanks at both ends, text
    // that already looks like an escaped entity, control characters and non-characters.
    const std::string texts[] = {
        "Imported Contacts",
        "Kontakte – Büro",
        "東京の友達 😀",
        "quotes \" and ' and <tags> & ampersands;",
        "line\nbreak, tab\there, return\rand both\r\n",
        "  blanks around  ",
        "&amp; written out",
        "bell\x07 escape\x1b[1m vertical tab\x0b form feed\x0c unit\x1f",
        "DEL \x7f and C1 \xC2\x80\xC2\x9F",
        "non-characters \xEF\xBF\xBE \xEF\xBF\xBF",
        // Private characters of plane 16 stand for those above while the file is read.
        "plane 16 \xF4\x8F\xBF\xBD \xF4\x8F\xBC\x81 \xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto map = NewMap();
        // Each text is placed in the group and in the labels of both a simple and a compound link,
        // so all three write paths are checked.
        map->Group = text;
        map->AppendLink(Simple("Phone", 1, text));
        map->AppendLink(Compound("Address", text, {{"Street", 2}}));
        // The same file is overwritten on every pass.
        ASSERT_TRUE(map->SaveAs(m_dir / "texts.map"));

        CtMap loaded(m_dir / "texts.map");
        ASSERT_TRUE(loaded.Load());
        EXPECT_EQ(loaded.Group, text);
        ASSERT_EQ(loaded.LinkCount(), 2);
        EXPECT_EQ(loaded.Link(0)->Label, text);
        EXPECT_EQ(loaded.Link(1)->Label, text);
    }
}

// Control characters are written as character references, as the program always wrote them
// (XML itself allows no such reference); only NUL, which the writer cannot hold, is left out.
TEST_F(CtMapTest, ControlCharactersAreWrittenAsReferencesAndReadBack)
{
    std::string every;
    // The loop starts at 1, so NUL is not in this string.
    for (char c = 1; c < 0x20; ++c)
        every += c;
    auto map = NewMap();
    map->Group = every;
    // The explicit length of 3 keeps the embedded NUL in the label. It reads back as "ab", so the
    // NUL is dropped on save.
    map->AppendLink(Simple("Phone", 1,
                           std::string("a\0"
                                       "b",
                                       3)));
    map->AppendLink(Compound("Address", "\x1b[1m", {{"Street", 2}}));
    ASSERT_TRUE(map->SaveAs(m_dir / "controls.map"));
    const std::string text = Read(m_dir / "controls.map");
    // Control characters are written as two-digit decimal references, so 1 becomes "&#01;".
    EXPECT_THAT(text, ::testing::HasSubstr("Group=\"&#01;&#02;&#03;"));
    // ESC (27) in a compound link's label is written as "&#27;" too, so compound labels go through
    // the same escaping.
    EXPECT_THAT(text, ::testing::HasSubstr("Label=\"&#27;[1m\""));

    CtMap loaded(m_dir / "controls.map");
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.Group, every);
    EXPECT_THAT(Describe(loaded), ElementsAre("Phone[ab]@1", "Address[\x1b[1m]@0{Street[]@2}"));
}

// A file the previous version wrote, control characters, U+FFFE and U+FFFF in its texts: it
// loads with the values it was written from, and saving it again keeps them.
TEST_F(CtMapTest, FilesOfThePreviousVersionLoad)
{
    // The group mixes raw control characters, tab, newline, CR, multibyte UTF-8, XML special
    // characters and the two non-characters.
    const std::string group = "Team\x01\x1b[1m\x0b\tTab\nLine\rCR Caf\xC3\xA9 \xF0\x9F\x98\x80 "
                              "<&>\"' \xEF\xBF\xBF\xEF\xBF\xBE end";
    // ASSERT_TRUE inside a lambda returning void leaves only the lambda on failure, so the test
    // itself carries on to the next step.
    const auto check = [&](CtMap& map) {
        ASSERT_TRUE(map.Load());
        EXPECT_EQ(map.Version(), "2.0");
        EXPECT_EQ(map.Group, group);
        EXPECT_EQ(map.RangeStart, 2);
        EXPECT_EQ(map.RangeEnd, -1);
        EXPECT_THAT(Describe(map),
                    ElementsAre("Phone[work\x1f]@3", "FirstName[]@0",
                                "Address[home\x07\x08]@0{Street[]@4,City[]@5,PostalCode[]@6}"));
    };
    // ZUBO_TEST_DATA is the folder that holds the checked-in data files.
    CtMap old(fs::path(ZUBO_TEST_DATA) / "old-version.map");
    check(old);
    // Saving the loaded map and loading that copy checks that the writer reproduces every value
    // the reader accepted.
    ASSERT_TRUE(old.SaveAs(m_dir / "resaved.map"));
    CtMap resaved(m_dir / "resaved.map");
    check(resaved);
}

// Files in the encodings their declarations name, as editors save them; a byte-order mark
// decides over a declaration that says otherwise.
TEST_F(CtMapTest, FilesInEveryDeclaredEncodingLoad)
{
    // Each data file holds one Phone link whose label equals the group, so one expected string
    // checks both attribute positions.
    const struct
    {
        const char* file;
        std::string group;
    } cases[] = {
        {"shift_jis.map", "東京の友達"},
        {"gb2312.map", "北京朋友"},
        {"big5.map", "台北朋友"},
        {"euc-kr.map", "서울 친구"},
        {"utf-32-bom.map", "Café 😀"},
        {"ucs-2-bom.map", "Café"},
        {"utf8-alias.map", "Café 😀"},
        {"utf8-bom-declared-latin1.map", "Café"},
        {"utf8-bom-declared-windows-1252.map", "Café"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        CtMap map(fs::path(ZUBO_TEST_DATA) / "encodings" / c.file);
        ASSERT_TRUE(map.Load());
        EXPECT_EQ(map.Group, c.group);
        EXPECT_THAT(Describe(map), ElementsAre("Phone[" + c.group + "]@1"));
    }
}

// A file far larger than any mapping is refused without being read.
TEST_F(CtMapTest, HugeFileIsRefused)
{
    // The file is the size limit in blanks plus the tag text, so it exceeds kMaxXmlFileSize by the
    // length of the tags.
    const fs::path file =
        Write("<Map Group='huge'>" + std::string(text::kMaxXmlFileSize, ' ') + "</Map>");
    CtMap map(file);
    EXPECT_FALSE(map.Load());
    // The group stays at the constructor's empty default, so no header attribute was taken from
    // the file.
    EXPECT_EQ(map.Group, "");
}

// Memory that runs out while the document is built fails the load; it never gives a map cut
// short. The document's memory runs out after each number of allocations in turn.
TEST_F(CtMapTest, RunningOutOfMemoryFailsTheLoad)
{
    auto map = NewMap();
    // 3000 links make the document large enough to need many allocations, so there are many points
    // at which memory can run out.
    for (int i = 0; i < 3000; ++i)
        map->AppendLink(Simple("Phone", i, "label " + std::to_string(i)));
    ASSERT_TRUE(map->SaveAs(m_dir / "big.map"));

    // `budget` is static so the capture-less lambda can reach it. Only a lambda with no captures
    // converts to the plain function pointer that set_memory_management_functions takes.
    static int budget;
    // The destructor restores malloc and free even when an ASSERT leaves the test early, so later
    // tests allocate normally.
    struct Restore
    {
        ~Restore() { pugi::set_memory_management_functions(std::malloc, std::free); }
    } restore;
    pugi::set_memory_management_functions(
        [](size_t size) { return budget-- > 0 ? std::malloc(size) : nullptr; }, std::free);
    bool loaded = false;
    // The allowance grows from 0 until a load succeeds or 10000 tries pass. Every failed try must
    // leave zero links, and the first success must have all 3000.
    for (int allowed = 0; allowed < 10000 && !loaded; ++allowed) {
        SCOPED_TRACE(allowed);
        budget = allowed;
        CtMap again(m_dir / "big.map");
        loaded = again.Load();
        if (loaded)
            EXPECT_EQ(again.LinkCount(), 3000);
        else
            EXPECT_EQ(again.LinkCount(), 0);
    }
    // Fails if even 10000 allocations never sufficed, which would mean the loop never reached a
    // successful load.
    EXPECT_TRUE(loaded);
}

TEST_F(CtMapTest, SavedDocumentHasTheMapShape)
{
    auto map = NewMap();
    map->Group = "Friends";
    map->RangeStart = 2;
    map->RangeEnd = 9;
    map->AppendLink(Simple("FirstName", 0));
    map->AppendLink(Simple("Phone", 3, "mobile"));
    map->AppendLink(Compound("Address", "work", {{"Street", 1}, {"City", 2}}));
    ASSERT_TRUE(map->SaveAs(m_dir / "shape.map"));

    pugi::xml_document doc;
    // The saved file is read with pugixml directly, so the shape is checked independently of
    // CtMap::Load.
    ASSERT_TRUE(doc.load_file((m_dir / "shape.map").c_str()));
    pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.name(), "Map");
    std::vector<std::string> attributes;
    for (pugi::xml_attribute a : root.attributes())
        attributes.push_back(std::string(a.name()) + "=" + a.value());
    // The header attributes are written in this fixed order, and numbers are written in decimal.
    EXPECT_THAT(attributes, ElementsAre("Version=2.0", "AddressBook=Apple Address Book",
                                        "Group=Friends", "RangeStart=2", "RangeEnd=9"));

    // Each child of the root is one Link element, in the map's order.
    std::vector<pugi::xml_node> links(root.children().begin(), root.children().end());
    ASSERT_EQ(links.size(), 3u);
    // A simple link without a label has no "Label" attribute.
    EXPECT_STREQ(links[0].first_child().name(), "AddressBookField");
    EXPECT_FALSE(links[0].first_child().attribute("Label"));
    // The column sits in the Index attribute of the ImportField element, which is the last child
    // of a simple link.
    EXPECT_STREQ(links[0].last_child().name(), "ImportField");
    EXPECT_STREQ(links[0].last_child().attribute("Index").value(), "0");
    EXPECT_STREQ(links[1].child("AddressBookField").attribute("Label").value(), "mobile");
    // A compound link has sub-link elements and no column of its own.
    EXPECT_FALSE(links[2].child("ImportField"));
    std::vector<std::string> parts;
    // Sub-links are nested Link elements, and none of them carry a Label even when written.
    for (pugi::xml_node sub : links[2].children("Link")) {
        EXPECT_FALSE(sub.child("AddressBookField").attribute("Label"));
        parts.push_back(std::string(sub.child("AddressBookField").attribute("ID").value()) + "@" +
                        sub.child("ImportField").attribute("Index").value());
    }
    EXPECT_THAT(parts, ElementsAre("Street@1", "City@2"));

    const std::string type = sys::FileType(m_dir / "shape.map");
    if (!type.empty()) { // only where the file system keeps extended attributes
        // The type code is four characters, so "Map" is padded with one trailing blank.
        EXPECT_EQ(type, "Map ");
        EXPECT_EQ(sys::FileCreator(m_dir / "shape.map"), sys::CreatorCode());
    }
}

TEST_F(CtMapTest, MapWithoutLinksIsAnEmptyMapElement)
{
    auto map = NewMap();
    ASSERT_TRUE(map->SaveAs(m_dir / "empty.map"));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file((m_dir / "empty.map").c_str()));
    // A map with no links is saved as a root element with no children at all.
    EXPECT_FALSE(doc.document_element().first_child());

    CtMap loaded(m_dir / "empty.map");
    // An empty map still loads successfully, with zero links.
    EXPECT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.LinkCount(), 0);
}

TEST_F(CtMapTest, LoadReplacesTheLinks)
{
    CtMap map(Write(Doc("<Link><AddressBookField ID='Note'/><ImportField Index='1'/></Link>")));
    map.AppendLink(Simple("FirstName", 0));
    // Load clears the FirstName link appended before it, so only the file's link remains.
    ASSERT_TRUE(map.Load());
    EXPECT_THAT(Describe(map), ElementsAre("Note[]@1"));
}

// Documents that load, each with what they give.
TEST_F(CtMapTest, LoadAcceptsEveryDocumentOfTheShape)
{
    const struct
    {
        const char* name;
        std::string text;
        std::function<void(const CtMap&)> check;
    } cases[] = {
        {"missing header attributes", "<Map/>",
         [](const CtMap& map) {
             // Missing attributes are read as empty text or 0 rather than left alone. Version
             // becomes empty and RangeEnd becomes 0, not the constructor's 2.0 and -1.
             EXPECT_EQ(map.Version(), "");
             EXPECT_EQ(map.Group, "");
             EXPECT_EQ(map.RangeStart, 0);
             EXPECT_EQ(map.RangeEnd, 0);
             // Even with no AddressBook attribute the factory supplies a book; it is asked with an
             // empty name.
             EXPECT_NE(dynamic_cast<CtAppleAddressBook*>(map.AddressBook.get()), nullptr);
         }},
        {"other book name", "<Map AddressBook='Some Other Book' Version='7.5'/>",
         [](const CtMap& map) {
             EXPECT_EQ(map.Version(), "7.5");
             // Name() is the book's own name, not the text of the file's attribute.
             EXPECT_EQ(map.AddressBook->Name(), "Apple Address Book");
         }},
        {"root name in capitals", "<MAP Group='x'/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "x"); }},
        {"root name in lower case", "<map RangeStart='4'/>",
         [](const CtMap& map) { EXPECT_EQ(map.RangeStart, 4); }},
        {"ImportField without Index",
         Doc("<Link><AddressBookField ID='Note'/><ImportField/></Link>"),
         [](const CtMap& map) { EXPECT_THAT(Describe(map), ElementsAre("Note[]@0")); }},
        {"negative column other than -1",
         Doc("<Link><AddressBookField ID='Note'/><ImportField Index='-3'/></Link>"),
         [](const CtMap& map) {
             // A negative column other than -1 is kept as read. The link stays simple, and Value
             // gives an empty string for it.
             EXPECT_THAT(Describe(map), ElementsAre("Note[]@-3"));
             EXPECT_EQ(map.Link(0)->Value(CtRecord({"a", "b", "c"})), "");
         }},
        {"column and sub-links: a simple link",
         Doc("<Link><AddressBookField ID='Address' Label='home'/><ImportField Index='2'/>"
             "<Link><AddressBookField ID='Street'/><ImportField Index='5'/></Link></Link>"),
         [](const CtMap& map) { EXPECT_THAT(Describe(map), ElementsAre("Address[home]@2")); }},
        {"column -1 and sub-links: a compound link",
         Doc("<Link><AddressBookField ID='Address'/><ImportField Index='-1'/>"
             "<Link><AddressBookField ID='Street'/><ImportField Index='5'/></Link>"
             "<Link><AddressBookField ID='City'/><ImportField Index='6'/></Link></Link>"),
         [](const CtMap& map) {
             // Column -1 together with sub-links makes a compound link, which Describe shows with
             // column 0.
             EXPECT_THAT(Describe(map), ElementsAre("Address[]@0{Street[]@5,City[]@6}"));
         }},
        {"label of a sub-link is not read",
         Doc("<Link><AddressBookField ID='Address' Label='work'/>"
             "<Link><AddressBookField ID='Street' Label='x'/><ImportField "
             "Index='1'/></Link></Link>"),
         [](const CtMap& map) {
             // Only the top-level link's Label is read; the sub-link's Label is dropped.
             EXPECT_THAT(Describe(map), ElementsAre("Address[work]@0{Street[]@1}"));
         }},
        {"everything else is ignored",
         "<?xml version='1.0' encoding='UTF-8'?>\n<!DOCTYPE Map>\n<!-- a comment -->\n"
         "<Map Group='g' Extra='1'>text<Other/><?pi data?>"
         "<Link Extra='2'><AddressBookField ID='Phone' Label='work' More='x'/>"
         "<AddressBookField ID='Email'/><ImportField Index='3'/><ImportField Index='4'/>"
         "<link><AddressBookField ID='Lower'/></link></Link>"
         "<Link><AddressBookField ID='Address'/>"
         "<Link><AddressBookField ID='Street'/><ImportField Index='1'/>"
         "<Link><AddressBookField ID=''/></Link></Link></Link>"
         "<Group><Link><AddressBookField ID='Nested'/><ImportField Index='9'/></Link></Group>"
         "</Map>",
         [](const CtMap& map) {
             // Only the first AddressBookField and the first ImportField of a link are used. Only
             // children named exactly "Link" count, and only one level of sub-links is read, so
             // the Street sub-link's own Link child with an empty ID is ignored. Link elements
             // under other elements, text, comments and unknown attributes are all skipped.
             EXPECT_EQ(map.Group, "g");
             EXPECT_THAT(Describe(map), ElementsAre("Phone[work]@3", "Address[]@0{Street[]@1}"));
         }},
        {"UTF-16 with byte-order mark",
         std::string("\xFF\xFE<\0M\0a\0p\0 \0G\0r\0o\0u\0p\0=\0'\0\xFC\0'\0/\0>\0", 34),
         [](const CtMap& map) { EXPECT_EQ(map.Group, "\xC3\xBC"); }},
        {"declared Latin 1", "<?xml version='1.0' encoding='ISO-8859-1'?><Map Group='B\xFCro'/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "B\xC3\xBCro"); }},
        {"white space around the root",
         "\xEF\xBB\xBF\r\n  <?xml-stylesheet href='x'?>\n\t<Map Group='w'/>\n\n  ",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "w"); }},
        {"character references", "<Map Group='&#x6771;&#20140;&amp;&lt;'/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "東京&<"); }},
        // The declaration names the encoding: é is the one byte E9 in these, and the euro sign
        // the byte 80 in windows-1252.
        {"declared windows-1252",
         "<?xml version='1.0' encoding='windows-1252'?><Map Group='Caf\xE9 \x80'/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "Café €"); }},
        {"declared ISO-8859-1 in lower case",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<Map Group=\"Caf\xE9\"/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "Café"); }},
        {"declared UTF-8", "<?xml version='1.0' encoding='UTF-8'?><Map Group='Caf\xC3\xA9'/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "Café"); }},
        {"control characters as references", "<Map Group='a&#1;&#x1B;&#0031;b&#xFFFE;'/>",
         [](const CtMap& map) {
             // The literal is split after \x1f because a hex escape runs on through every
             // following hex digit, so "\x1fb" would be read as a single escape.
             EXPECT_EQ(map.Group, "a\x01\x1b\x1f"
                                  "b\xEF\xBF\xBE");
         }},
        {"document type without definitions", "<!DOCTYPE Map [<!ELEMENT Map ANY>]><Map Group='t'/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "t"); }},
        {"line ends and white space in attribute values", "<Map Group='a\r\nb\tc&#10;d&#13;'/>",
         [](const CtMap& map) { EXPECT_EQ(map.Group, "a b c\nd\r"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool loaded = false;
        auto map = LoadText(c.text, &loaded);
        // ASSERT_TRUE stops the test at the first case that fails to load, so its check never runs
        // on a half-loaded map.
        ASSERT_TRUE(loaded);
        c.check(*map);
    }
}

TEST_F(CtMapTest, ResavedMapWritesTheBooksNameAndEmptyVersion)
{
    // The factory gives a book whatever the name in the file, so saving writes that book's own
    // name in place of 'Elsewhere'.
    auto map = LoadText("<Map AddressBook='Elsewhere'><Link><AddressBookField ID='Address'/>"
                        "<Link><AddressBookField ID='Street' Label='x'/><ImportField Index='1'/>"
                        "</Link></Link></Map>");
    ASSERT_TRUE(map->Save());
    const std::string text = Read(map->File());
    EXPECT_THAT(text, ::testing::HasSubstr("AddressBook=\"Apple Address Book\""));
    // No Version attribute was read, so the empty version is written as it stands.
    EXPECT_THAT(text, ::testing::HasSubstr("Version=\"\""));
    // The sub-link's label was dropped on load and the top-level link has none, so no Label
    // appears anywhere.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Label")));
}

// Every way Load fails, in the order in which they are tested, with what the map holds then.
TEST_F(CtMapTest, LoadFailures)
{
    // Valid links placed before a bad one show that Load appends links as it reads them and stops
    // at the first bad link. The expected link count is how many came before it.
    const std::string goodLink =
        "<Link><AddressBookField ID='FirstName'/><ImportField Index='0'/></Link>";
    enum class Left {
        Unchanged, // defaults, no book, no links
        Header,    // version, book, group and range read; `links` links
    };
    const struct
    {
        const char* name;
        // With no text, the map points at missing.map, which is never written.
        std::optional<std::string> text; // none: no file at all
        Left left;
        int32_t links;
    } cases[] = {
        {"1: no file", std::nullopt, Left::Unchanged, 0},
        {"2: empty file", "", Left::Unchanged, 0},
        {"2: not XML", "FirstName,LastName\nAda,Lovelace\n", Left::Unchanged, 0},
        {"2: cut off in an element", "<Map Version='2.0'><Link><AddressBookField ID='N",
         Left::Unchanged, 0},
        {"2: unclosed root", "<Map>", Left::Unchanged, 0},
        {"2: mismatched tags", "<Map></Link>", Left::Unchanged, 0},
        {"2: declaration only", "<?xml version='1.0'?>", Left::Unchanged, 0},
        {"2: two root elements", "<Map/><Map/>", Left::Unchanged, 0},
        {"2: text beside the root", "<Map/>trailing", Left::Unchanged, 0},
        {"2: CDATA beside the root", "<Map/><![CDATA[x]]>", Left::Unchanged, 0},
        {"2: comment only", "<!-- <Map/> -->", Left::Unchanged, 0},
        {"2: undefined entity", "<Map Group=\"&undefined;\"/>", Left::Unchanged, 0},
        {"2: undefined entity in a link", Doc("<Link>&nbsp;</Link>"), Left::Unchanged, 0},
        {"2: repeated attribute", "<Map Group='a' Group='b'/>", Left::Unchanged, 0},
        {"2: < in an attribute value", "<Map Group='a<b'/>", Left::Unchanged, 0},
        {"2: & alone in an attribute value", "<Map Group='a & b'/>", Left::Unchanged, 0},
        {"2: blanks before the declaration", "  <?xml version='1.0'?><Map/>", Left::Unchanged, 0},
        {"2: invalid UTF-8", "<Map Group='Caf\xE9'/>", Left::Unchanged, 0},
        {"2: invalid UTF-8 declared", "<?xml version='1.0' encoding='UTF-8'?><Map Group='\xFF'/>",
         Left::Unchanged, 0},
        {"2: unknown encoding", "<?xml version='1.0' encoding='x-no-such'?><Map/>", Left::Unchanged,
         0},
        {"2: byte the declared code page leaves undefined",
         "<?xml version='1.0' encoding='ISO-8859-8'?><Map Group='\xA1'/>", Left::Unchanged, 0},
        {"2: NUL as a reference", "<Map Group='a&#0;'/>", Left::Unchanged, 0},
        {"2: surrogate as a reference", "<Map Group='a&#xD800;'/>", Left::Unchanged, 0},
        {"2: control character as it stands", "<Map Group='a\x01'/>", Left::Unchanged, 0},
        {"2: entity the document declares",
         "<!DOCTYPE Map [<!ENTITY g 'Friends &amp; family'>]><Map Group='&g;'/>", Left::Unchanged,
         0},
        {"2: entities expanding to gigabytes",
         "<!DOCTYPE Map [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
         "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
         "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'><!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
         "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'><!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>"
         "<!ENTITY i '&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;'>]><Map Group='&i;'/>",
         Left::Unchanged, 0},
        {"2: undeclared entity with an outside document type",
         "<!DOCTYPE Map SYSTEM 'map.dtd'><Map Group='a&nbsp;b'/>", Left::Unchanged, 0},
        {"2: undeclared entity in an ID after a parameter entity",
         "<!DOCTYPE Map [%outside;]><Map><Link><AddressBookField ID='Phone&nbsp;'/>"
         "<ImportField Index='1'/></Link></Map>",
         Left::Unchanged, 0},
        {"3: other root element", "<Preferences Version='2.0'/>", Left::Unchanged, 0},
        {"3: root name is a prefix", "<Mapping Version='2.0'/>", Left::Unchanged, 0},
        {"5: no AddressBookField", Doc(goodLink + "<Link><ImportField Index='1'/></Link>"),
         Left::Header, 1},
        {"5: no ID", Doc(goodLink + "<Link><AddressBookField/><ImportField Index='1'/></Link>"),
         Left::Header, 1},
        {"5: empty ID in the third link",
         Doc(goodLink + goodLink +
             "<Link><AddressBookField ID=''/><ImportField Index='1'/></Link>"),
         Left::Header, 2},
        {"5: ID only on the second AddressBookField",
         Doc("<Link><AddressBookField/><AddressBookField ID='Note'/><ImportField "
             "Index='1'/></Link>"),
         Left::Header, 0},
        {"6: sub-link without AddressBookField",
         Doc(goodLink +
             "<Link><AddressBookField ID='Address'/><Link><ImportField Index='1'/></Link></Link>"),
         Left::Header, 1},
        {"6: sub-link without ID, even with a column",
         Doc("<Link><AddressBookField ID='Address'/><ImportField Index='2'/>"
             "<Link><AddressBookField/><ImportField Index='1'/></Link></Link>"),
         Left::Header, 0},
        {"7: sub-link without ImportField",
         Doc("<Link><AddressBookField ID='Address'/><Link><AddressBookField ID='Street'/></Link>"
             "</Link>"),
         Left::Header, 0},
        {"7: sub-link with column -1",
         Doc("<Link><AddressBookField ID='Address'/><Link><AddressBookField ID='Street'/>"
             "<ImportField Index='-1'/></Link></Link>"),
         Left::Header, 0},
        {"6 before 7: second sub-link without ID after one without column",
         Doc("<Link><AddressBookField ID='Address'/><Link><AddressBookField ID='Street'/></Link>"
             "<Link><AddressBookField/><ImportField Index='1'/></Link></Link>"),
         Left::Header, 0},
        {"8: no ImportField and no sub-links",
         Doc(goodLink + "<Link><AddressBookField ID='Note'/></Link>"), Left::Header, 1},
        {"8: column -1 and no sub-links",
         Doc(goodLink + goodLink +
             "<Link><AddressBookField ID='Note'/><ImportField Index='-1'/></Link>" + goodLink),
         Left::Header, 2},
        {"8: column given as -1 with blanks and a sign",
         Doc("<Link><AddressBookField ID='Note'/><ImportField Index=' -1.0'/></Link>"),
         Left::Header, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CtMap map(c.text ? Write(*c.text) : m_dir / "missing.map");
        // The group is set so the test can tell whether Load read the header before failing.
        // Unchanged cases keep "before", while Header cases show the group G from the default
        // header.
        map.Group = "before";
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(map.Load());
        // Every file that is there says why it did not load.
        EXPECT_EQ(::testing::internal::GetCapturedStderr().empty(), !c.text);
        switch (c.left) {
        case Left::Unchanged:
            // Version stays at the constructor's 2.0, so a failure at these checks comes before
            // any header attribute is read.
            EXPECT_EQ(map.Version(), "2.0");
            EXPECT_EQ(map.AddressBook, nullptr);
            EXPECT_EQ(map.Group, "before");
            EXPECT_EQ(map.RangeEnd, -1);
            break;
        case Left::Header:
            EXPECT_NE(map.AddressBook, nullptr);
            EXPECT_EQ(map.Group, "G");
            EXPECT_EQ(map.RangeStart, 1);
            EXPECT_EQ(map.RangeEnd, 5);
            break;
        }
        // Links appended before the failing link stay in the map. In every Unchanged case the
        // count is 0.
        EXPECT_EQ(map.LinkCount(), c.links);
    }
}

// A document that is XML but no mapping tells why on standard error, naming the file and
// the element at fault.
TEST_F(CtMapTest, LoadFailuresOfTheShapeTellWhy)
{
    const std::string goodLink =
        "<Link><AddressBookField ID='FirstName'/><ImportField Index='0'/></Link>";
    const struct
    {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"root", "<Preferences Version='2.0'/>",
         "the root element is \"Preferences\", not \"Map\""},
        {"link without ID", Doc(goodLink + "<Link><AddressBookField/><ImportField/></Link>"),
         "Link element 2 has no AddressBookField with an ID"},
        {"sub-link without ID",
         Doc("<Link><AddressBookField ID='Address'/><Link><AddressBookField ID='Street'/>"
             "<ImportField Index='1'/></Link><Link><ImportField Index='2'/></Link></Link>"),
         "Link element 2 inside Link element 1 has no AddressBookField with an ID"},
        {"sub-link without column",
         Doc("<Link><AddressBookField ID='Address'/><Link><AddressBookField ID='Street'/>"
             "<ImportField Index='-1'/></Link></Link>"),
         "Link element 1 inside Link element 1 has no ImportField with a column"},
        {"link without column",
         Doc(goodLink + goodLink + "<Link><AddressBookField ID='Note'/></Link>"),
         "Link element 3 has neither an ImportField with a column nor Link elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = Write(c.text);
        CtMap map(file);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(map.Load());
        // The whole message is one line: a fixed program prefix, the file's path, then the reason.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "zubo: " + file.string() + ": " + c.reason + "\n");
    }

    // A factory that returns no book makes Load fail, and the message quotes the name the file
    // gave.
    CtMap::SetAddressBookFactory([](const std::string&) { return nullptr; });
    const fs::path file = Write("<Map AddressBook='Other'/>");
    CtMap map(file);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(map.Load());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zubo: " + file.string() + ": no address book is known by the name \"Other\"\n");
}

TEST_F(CtMapTest, LoadFailsOnAFolder)
{
    fs::create_directory(m_dir / "folder.map");
    CtMap map(m_dir / "folder.map");
    EXPECT_FALSE(map.Load());
    // A path naming a folder and an empty path both make Load return false.
    CtMap noFile{fs::path()};
    EXPECT_FALSE(noFile.Load());
}

TEST_F(CtMapTest, BookIsAskedForByName)
{
    std::vector<std::string> asked;
    auto special = std::make_shared<CtAppleAddressBook>();
    // The factory receives the AddressBook attribute text exactly as read, multibyte characters
    // included, and the book it returns becomes the map's book.
    CtMap::SetAddressBookFactory([&](const std::string& name) {
        asked.push_back(name);
        return special;
    });
    auto map = LoadText("<Map AddressBook='Büro Book'/>");
    EXPECT_EQ(map->AddressBook, special);
    LoadText("<Map/>");
    // A document without the attribute asks with an empty name, so the factory is consulted on
    // every load.
    EXPECT_THAT(asked, ElementsAre("Büro Book", ""));
}

TEST_F(CtMapTest, NoBookFailsWithTheVersionRead)
{
    CtMap::SetAddressBookFactory([](const std::string&) { return nullptr; });
    bool loaded = true;
    auto map = LoadText(Doc("<Link><AddressBookField ID='Note'/><ImportField Index='1'/></Link>",
                            "Version='3.1' Group='G'"),
                        &loaded);
    EXPECT_FALSE(loaded);
    // The version is read before the book is asked for. The group stays empty and no links are
    // read, so the header's remaining attributes come after the book.
    EXPECT_EQ(map->Version(), "3.1");
    EXPECT_EQ(map->AddressBook, nullptr);
    EXPECT_EQ(map->Group, "");
    EXPECT_EQ(map->LinkCount(), 0);
}

TEST_F(CtMapTest, NumbersAreReadFromTheStartAndClampedTo32Bits)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const struct
    {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12},
        {"-1", -1},
        {"0", 0},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {"12abc", 12},
        {"  7", 7},
        {"+5", 5},
        {"3.9", 3},
        {"-3.9", -3},
        {"1e3", 1},
        {"007", 7},
        {"2147483647", kMax},
        {"2147483648", kMax},
        {"99999999999", kMax},
        {"123456789012345678901234567890", kMax},
        {"-2147483648", kMin},
        {"-2147483649", kMin},
        {"-99999999999", kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string number = c.text;
        auto map = LoadText("<Map RangeStart='" + number + "' RangeEnd='" + number +
                            "'><Link><AddressBookField ID='Note'/><ImportField Index='" + number +
                            "'/></Link></Map>");
        EXPECT_EQ(map->RangeStart, c.value);
        EXPECT_EQ(map->RangeEnd, c.value);
        // A column of -1 on a link with no sub-links fails the load, so no link exists to check.
        // The range was read before the link failed.
        if (c.value == -1)
            EXPECT_EQ(map->LinkCount(), 0);
        else
            EXPECT_EQ(map->Link(0)->ImportField, c.value);
    }
}

TEST_F(CtMapTest, ExtremeNumbersRoundTrip)
{
    auto map = NewMap();
    map->RangeStart = std::numeric_limits<int32_t>::min();
    map->RangeEnd = std::numeric_limits<int32_t>::max();
    // The extreme values must survive writing as text and parsing back without being clamped.
    map->AppendLink(Simple("Note", std::numeric_limits<int32_t>::max()));
    ASSERT_TRUE(map->SaveAs(m_dir / "extreme.map"));
    CtMap loaded(m_dir / "extreme.map");
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.RangeStart, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(loaded.RangeEnd, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(loaded.Link(0)->ImportField, std::numeric_limits<int32_t>::max());
}

TEST_F(CtMapTest, SaveAsToAnImpossibleFileFailsAndKeepsTheFile)
{
    auto map = NewMap();
    const fs::path file = m_dir / "no such folder" / "x.map";
    EXPECT_FALSE(map->SaveAs(file));
    // SaveAs adopts the new path even when the write fails.
    EXPECT_EQ(map->File(), file);
    // The missing folder is not created by the failed save.
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(CtMapTest, SaveWithoutFileOrBookFails)
{
    CtMap noBook(m_dir / "nobook.map");
    EXPECT_FALSE(noBook.Save());
    // Save without a book fails before any file is created.
    EXPECT_FALSE(fs::exists(m_dir / "nobook.map"));
    auto noFile = NewMap();
    EXPECT_FALSE(noFile->Save());
    std::error_code error;
    EXPECT_FALSE(noFile->Save(error));
    // The overload taking an error_code reports the reason. A map that has a book but no file
    // reports invalid_argument.
    EXPECT_EQ(error, std::errc::invalid_argument);
}

TEST_F(CtMapTest, FailedSaveTellsWhy)
{
    auto map = NewMap();
    std::error_code error;
    EXPECT_FALSE(map->SaveAs(m_dir / "no such folder" / "x.map", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    // A 300-character name (304 with the extension) exceeds the file system's name limit and gives
    // filename_too_long.
    EXPECT_FALSE(map->SaveAs(m_dir / (std::string(300, 'a') + ".map"), error));
    EXPECT_EQ(error, std::errc::filename_too_long);
    EXPECT_TRUE(map->SaveAs(m_dir / "fine.map", error));
    // A successful SaveAs clears the error left by the earlier failures.
    EXPECT_FALSE(error);
}

TEST_F(CtMapTest, FailedSaveKeepsTheOldFile)
{
    const fs::path file = m_dir / "keep.map";
    auto map = NewMap();
    map->AppendLink(Simple("Note", 1));
    ASSERT_TRUE(map->SaveAs(file));
    const std::string before = Read(file);

    // A map far larger than the file-size limit: the write fails half-way.
    for (int i = 0; i < 500; ++i)
        map->AppendLink(Simple("Phone", i, "work"));
    bool saved_ok = true;
    {
        // The limit is 4096 bytes, while 501 links make a document well beyond it. It applies only
        // inside this block, so the reads below are not limited.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Active());
        saved_ok = map->Save();
    }

    EXPECT_FALSE(saved_ok);
    // The old file's bytes are unchanged after the failed write, and it still loads with its
    // single link.
    EXPECT_EQ(Read(file), before);
    CtMap loaded(file);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(loaded.LinkCount(), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1)
        << "no temporary file is left behind";
}

} // namespace
