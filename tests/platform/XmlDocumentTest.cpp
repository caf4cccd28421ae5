#include "platform/text/XmlDocument.h"

#include "TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <unicode/ucnv.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using std::string_literals::operator""s;

// The root's children as text: each node by kind, with its name or value.
std::string Describe(pugi::xml_node root)
{
    std::string text;
    for (pugi::xml_node child : root.children()) {
        switch (child.type()) {
        case pugi::node_element:
            text.append("<").append(child.name()).append(">");
            break;
        case pugi::node_pcdata:
            text.append("text(").append(child.value()).append(")");
            break;
        case pugi::node_cdata:
            text.append("cdata(").append(child.value()).append(")");
            break;
        case pugi::node_comment:
            text.append("comment(").append(child.value()).append(")");
            break;
        case pugi::node_pi:
            text.append("pi(").append(child.name()).append(":").append(child.value()).append(")");
            break;
        default:
            text += "?";
        }
    }
    return text;
}

// The options decide which kinds of node the document gets; the text between two pieces of
// markup is one node.
TEST(XmlDocumentTest, OptionsChooseTheNodes)
{
    struct Case
    {
        const char* name;
        unsigned options;
        std::string expected;
    };
    const std::string document =
        "<?xml version='1.0'?><R>a&amp;b\r\nc<!--note--> <?go now?><![CDATA[<x>]]><E/></R>";
    const unsigned all =
        pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata;
    const Case cases[] = {
        {"default", pugi::parse_default, "text(a&b\nc)cdata(<x>)<E>"},
        {"everything", all, "text(a&b\nc)comment(note)text( )pi(go:now)cdata(<x>)<E>"},
        {"CDATA as text", pugi::parse_minimal, "text(a&b\nc)text(<x>)<E>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document doc;
        const pugi::xml_node root = text::ParseXmlDocument(doc, document, c.options);
        ASSERT_TRUE(root);
        EXPECT_STREQ(root.name(), "R");
        EXPECT_EQ(Describe(root), c.expected);
    }
}

// A document that is not well-formed gives no root and leaves the document empty, also when
// it held an earlier one.
TEST(XmlDocumentTest, MalformedDocumentLeavesNothing)
{
    pugi::xml_document doc;
    ASSERT_TRUE(text::ParseXmlDocument(doc, "<A><B/></A>"));
    EXPECT_FALSE(text::ParseXmlDocument(doc, "<A><B/>&bogus;</A>"));
    EXPECT_FALSE(doc.first_child());
}

// What the writer is given: everything but NUL, which it cannot hold, and bytes that are no
// UTF-8. What it writes of that reads back the same, in attributes and in text.
TEST(XmlDocumentTest, WrittenTextsReadBack)
{
    struct Case
    {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Caf\xC3\xA9 \xF0\x9F\x98\x80 <&>\"'", "Caf\xC3\xA9 \xF0\x9F\x98\x80 <&>\"'"},
        {"tab, line feed, carriage return", "a\tb\nc\rd\r\n", "a\tb\nc\rd\r\n"},
        {"other controls",
         "\0a\x01\x08\x0B\x0C\x1F"
         "b"s,
         "a\x01\x08\x0B\x0C\x1F"
         "b"},
        {"C1 controls", "\xC2\x80\xC2\x9F", "\xC2\x80\xC2\x9F"},
        {"non-characters FFFE and FFFF", "x\xEF\xBF\xBEy\xEF\xBF\xBF",
         "x\xEF\xBF\xBEy\xEF\xBF\xBF"},
        {"private characters of plane 16", "\xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81\xF4\x8F\xBC\x81",
         "\xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81\xF4\x8F\xBC\x81"},
        {"not UTF-8", "K\xF6ln \xC3", "K\xEF\xBF\xBDln \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::XmlText(c.in), c.out);
        pugi::xml_document doc;
        pugi::xml_node a = doc.append_child("A");
        a.append_attribute("v").set_value(text::XmlText(c.in).c_str());
        a.append_child(pugi::node_pcdata).set_value(text::XmlText(c.in).c_str());
        std::ostringstream bytes;
        doc.save(bytes);
        // The writer leaves carriage returns in text as they are; the preferences write them
        // as references.
        std::string written;
        for (const char ch : bytes.str())
            written += ch == '\r' ? "&#13;"s : std::string(1, ch);
        pugi::xml_document read;
        const pugi::xml_node root = text::ParseXmlDocument(read, written, pugi::parse_ws_pcdata);
        ASSERT_TRUE(root) << written;
        EXPECT_EQ(root.attribute("v").value(), c.out);
        EXPECT_EQ(root.text().get(), c.out);
    }
}

// References to the characters XML forbids read as those characters where XML reads
// references at all; in comments, CDATA sections and processing instructions the text is
// taken as it stands.
TEST(XmlDocumentTest, ReferencesToForbiddenCharacters)
{
    struct Case
    {
        const char* name;
        std::string document;
        std::string expected; // "!" for a refused document
    };
    const Case cases[] = {
        {"two digits, as written", "<A v='&#01;&#27;&#11;'/>", "v=\x01\x1b\x0b|"},
        {"decimal and hexadecimal", "<A v='&#8;&#x1F;&#x0c;&#0000014;'/>", "v=\x08\x1f\x0c\x0e|"},
        {"in text", "<A>a&#2;b</A>",
         "text(a\x02"
         "b)"},
        {"non-characters", "<A v='&#xFFFE;&#65535;'/>", "v=\xEF\xBF\xBE\xEF\xBF\xBF|"},
        {"non-characters as they stand", "<A v='\xEF\xBF\xBE'>\xEF\xBF\xBF</A>",
         "v=\xEF\xBF\xBE|text(\xEF\xBF\xBF)"},
        {"in a comment", "<A><!--&#1; \xEF\xBF\xBF--></A>", "comment(&#1; \xEF\xBF\xBF)"},
        {"in a CDATA section", "<A><![CDATA[&#1;]]></A>", "cdata(&#1;)"},
        {"in a processing instruction", "<A><?go &#1;?></A>", "pi(go:&#1;)"},
        {"after a comment", "<A><!-- -x- -><B v='&#1;'/>--></A>", "comment( -x- -><B v='&#1;'/>)"},
        {"after a CDATA section", "<A><![CDATA[]]]]]>&#1;</A>", "cdata(]]])text(\x01)"},
        {"escape character of plane 16", "<A v='&#x10FFFD;&#1;\xF4\x8F\xBF\xBD&#x10FF01;'/>",
         "v=\xF4\x8F\xBF\xBD\x01\xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81|"},
        {"ampersands before", "<A v='&amp;&#1;&amp;#1;'/>", "v=&\x01&#1;|"},
        {"NUL", "<A v='&#0;'/>", "!"},
        {"surrogate", "<A v='&#xD800;'/>", "!"},
        {"past the last character", "<A v='&#x110000;'/>", "!"},
        {"too large, cut to 32 bits", "<A v='&#x100000001;'/>", "!"},
        {"as it stands", "<A v='\x01'/>", "!"},
        {"capital X", "<A v='&#X1;'/>", "!"},
        {"in a name", "<A&#1;/>", "!"},
        {"many leading zeros", "<A v='&#00000000000000000001;&#x0000000000000000001F;'/>",
         "v=\x01\x1f|"},
        {"escape character with leading zeros, next to a private character",
         "<A v='&#0000000000001114109;\xF4\x8F\xBC\x81'/>", "v=\xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81|"},
        {"zeros past the last character", "<A v='&#00000000000000001114112;'/>", "!"},
        // Markup in the quoted strings of a document type declaration starts nothing; the
        // comments and instructions of its internal subset are literal.
        {"comment opened in a system literal",
         "<?xml version='1.0' standalone='yes'?><!DOCTYPE A SYSTEM \"<!--\"><A v='&#1;'/>",
         "v=\x01|"},
        {"markup in the internal subset",
         "<!DOCTYPE A [<!ELEMENT A ANY><!ATTLIST A v CDATA #IMPLIED><!-- \" &#1; -->"
         "<!NOTATION n SYSTEM '<?'><?p ' &#1;?>]><A v='&#1;'><!--&#2;--></A>",
         "v=\x01|comment(&#2;)"},
        {"CDATA opened in a system literal",
         "<?xml version='1.0' standalone='yes'?><!DOCTYPE A SYSTEM '<![CDATA['>"
         "<A v='&#1;'/>",
         "v=\x01|"},
    };
    const unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document doc;
        const pugi::xml_node root = text::ParseXmlDocument(doc, c.document, options);
        if (c.expected == "!") {
            EXPECT_FALSE(root);
            continue;
        }
        ASSERT_TRUE(root);
        std::string got;
        for (pugi::xml_attribute a : root.attributes())
            got.append(a.name()).append("=").append(a.value()).append("|");
        EXPECT_EQ(got + Describe(root), c.expected);
    }
}

// A text in a given encoding, converted from UTF-8 by ICU.
std::string Encode(const std::string& utf8, const char* encoding)
{
    std::string out(utf8.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucnv_convert(encoding, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                     static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding;
    out.resize(static_cast<size_t>(std::max(length, 0)));
    return out;
}

// The encoding of a document: a byte-order mark decides, then "<?" in UTF-16 or UTF-32, then
// the declaration. Bytes that are no character in it refuse the document; nothing garbles.
TEST(XmlDocumentTest, Encodings)
{
    const auto declared = [](const char* encoding, const std::string& value) {
        return Encode("<?xml version='1.0' encoding='"s + encoding + "'?>\n<A v='" + value + "'/>",
                      encoding);
    };
    struct Case
    {
        const char* name;
        std::string document;
        std::string expected; // the attribute's value; "!" for a refused document
    };
    const Case cases[] = {
        {"Shift_JIS", declared("Shift_JIS", "東京の友達"), "東京の友達"},
        {"GB2312", declared("GB2312", "北京朋友"), "北京朋友"},
        {"Big5", declared("Big5", "台北朋友"), "台北朋友"},
        {"EUC-KR", declared("EUC-KR", "서울 친구"), "서울 친구"},
        {"ISO-2022-JP", declared("ISO-2022-JP", "東京"), "東京"},
        {"EBCDIC", declared("IBM037", "Zürich"), "Zürich"},
        {"Hebrew", declared("ISO-8859-8", "\xD7\x90"), "\xD7\x90"},
        {"alias utf8", "<?xml version='1.0' encoding='utf8'?><A v='Caf\xC3\xA9'/>", "Café"},
        {"declaration with many blanks",
         "<?xml version='1.0'" + std::string(10000, ' ') +
             "encoding='ISO-8859-1'?><A v='Caf\xE9'/>",
         "Café"},
        {"alias latin1", "<?xml version='1.0' encoding='latin1'?><A v='Caf\xE9'/>", "Café"},
        {"UTF-16 with a mark", "\xFE\xFF"s + Encode("<A v='Café 😀'/>", "UTF-16BE"), "Café 😀"},
        {"UTF-16 without a mark", Encode("<?xml version='1.0'?><A v='Café'/>", "UTF-16LE"), "Café"},
        {"UTF-32 with a mark", "\xFF\xFE\0\0"s + Encode("<A v='Café 😀'/>", "UTF-32LE"), "Café 😀"},
        {"UTF-32 without a mark", Encode("<?xml version='1.0'?><A v='😀'/>", "UTF-32BE"), "😀"},
        {"UCS-2 declared, with a mark",
         "\xFF\xFE"s + Encode("<?xml version='1.0' encoding='UCS-2'?><A v='Café'/>", "UTF-16LE"),
         "Café"},
        // The mark decides over the declaration.
        {"UTF-8 mark, Latin 1 declared",
         "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><A v='Caf\xC3\xA9'/>", "Café"},
        {"UTF-8 mark, windows-1252 declared",
         "\xEF\xBB\xBF<?xml version='1.0' encoding='windows-1252'?><A v='Caf\xC3\xA9'/>", "Café"},
        {"UTF-8 mark, Latin 1 declared, Latin 1 bytes",
         "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><A v='Caf\xE9'/>", "!"},
        {"UTF-16 mark, Latin 1 declared",
         "\xFF\xFE"s +
             Encode("<?xml version='1.0' encoding='ISO-8859-1'?><A v='Café'/>", "UTF-16LE"),
         "Café"},
        // A byte a code page leaves undefined is no character: A1 in ISO-8859-8, D2 in
        // windows-1253; one that ICU defines is ICU's character: 81 in windows-1252.
        {"undefined byte of a code page",
         "<?xml version='1.0' encoding='ISO-8859-8'?><A v='\xA1'/>", "!"},
        {"undefined byte of windows-1253",
         "<?xml version='1.0' encoding='windows-1253'?><A v='\xD2'/>", "!"},
        {"byte of windows-1252 that ICU defines",
         "<?xml version='1.0' encoding='windows-1252'?><A v='\x81\x9D'/>", "\xC2\x81\xC2\x9D"},
        {"byte past ASCII", "<?xml version='1.0' encoding='US-ASCII'?><A v='\xE9'/>", "!"},
        {"broken Shift_JIS", "<?xml version='1.0' encoding='Shift_JIS'?><A v='\x81'/>", "!"},
        {"lone surrogate in UTF-16", "\xFF\xFE<\0A\0 \0v\0=\0'\0\x00\xD8'\0/\0>\0"s, "!"},
        {"cut in the middle of a character", "\xFF\xFE<\0A\0/\0>\0 "s, "!"},
        {"UTF-16 declared in single bytes", "<?xml version='1.0' encoding='UTF-16'?><A/>", "!"},
        {"unknown encoding", "<?xml version='1.0' encoding='x-no-such'?><A/>", "!"},
        {"no encoding name", "<?xml version='1.0' encoding='ISO_2022,locale=ja'?><A/>", "!"},
        {"declaration after blanks", " <?xml version='1.0' encoding='ISO-8859-1'?><A/>", "!"},
        // Without a mark or a declaration the first bytes tell UTF-16 and UTF-32; the text is
        // decoded before references are read, whatever it holds.
        {"UTF-16LE, no mark, no declaration", Encode("<A v='&#1;'/>", "UTF-16LE"), "\x01"},
        {"UTF-16BE, no mark, no declaration",
         Encode("<A v='\xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81'/>", "UTF-16BE"),
         "\xF4\x8F\xBF\xBD\xF4\x8F\xBC\x81"},
        {"UTF-16LE, no mark, U+BFEF before U+00BE",
         Encode("<A v='\xEB\xBF\xAF\xC2\xBE'/>", "UTF-16LE"), "\xEB\xBF\xAF\xC2\xBE"},
        {"UTF-16BE, no mark, a blank first", Encode("\n<A v='&#x1F;'/>", "UTF-16BE"), "\x1f"},
        {"UTF-32LE, no mark, no declaration", Encode("<A v='&#2;'/>", "UTF-32LE"), "\x02"},
        {"UTF-32BE, no mark, a blank first", Encode(" <A v='&#2;'/>", "UTF-32BE"), "\x02"},
        {"UCS-4 in byte order 2143", "\0\0<\0\0\0A\0\0\0/\0\0\0>\0"s, "!"},
        // After the one mark, nothing the parser could take for another encoding.
        {"UTF-8 mark, then UTF-16", "\xEF\xBB\xBF"s + Encode("<A v='x'/>", "UTF-16LE"), "!"},
        {"UTF-8 mark, then a UTF-16 mark",
         "\xEF\xBB\xBF\xFE\xFF"s + Encode("<A v='x'/>", "UTF-16BE"), "!"},
        {"two UTF-8 marks", "\xEF\xBB\xBF\xEF\xBB\xBF<A v='x'/>", "!"},
        {"UTF-16 mark, then another", "\xFF\xFE"s + Encode("\xEF\xBB\xBF<A v='x'/>", "UTF-16LE"),
         "!"},
        {"UTF-32 with NUL after <", Encode("<"s + '\0' + "A v='x'/>", "UTF-32LE"), "!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document doc;
        text::XmlError error;
        const pugi::xml_node root =
            text::ParseXmlDocument(doc, c.document, pugi::parse_default, &error);
        if (c.expected == "!") {
            EXPECT_FALSE(root);
            EXPECT_FALSE(error.reason.empty());
            continue;
        }
        ASSERT_TRUE(root) << error.Describe();
        EXPECT_EQ(root.attribute("v").value(), c.expected);
    }
}

// A character of two UTF-16 units reads whole wherever its units fall among the decoder's
// rounds of 16,384 units, with and without a byte-order mark, in pieces of any size.
TEST(XmlDocumentTest, SurrogatePairsAcrossTheDecodersRounds)
{
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600, two units
    for (const size_t round : {size_t{16384}, size_t{2 * 16384}}) {
        for (size_t before = round - 3; before <= round + 1; ++before) {
            // "<A>" and x up to `before` units, then the pair, then more text.
            const std::string text = "<A>" + std::string(before - 3, 'x') + emoji + "y</A>";
            for (const bool mark : {false, true}) {
                for (const size_t piece : {text::kXmlPieceSize, size_t{3} * 16384 + 1}) {
                    SCOPED_TRACE(std::to_string(before) + (mark ? " with mark" : "") + " piece " +
                                 std::to_string(piece));
                    const std::string document =
                        (mark ? "\xFF\xFE"s : ""s) + Encode(text, "UTF-16LE");
                    pugi::xml_document doc;
                    text::XmlError error;
                    const pugi::xml_node root =
                        text::ParseXmlDocument(doc, document, pugi::parse_default, &error, piece);
                    ASSERT_TRUE(root) << error.Describe();
                    EXPECT_EQ(root.text().get(), std::string(before - 3, 'x') + emoji + "y");
                }
            }
        }
    }
}

// What could make a small file take gigabytes or read outside files: refused, with the
// reason.
TEST(XmlDocumentTest, HostileDocumentsAreRefused)
{
    std::string laughs = "<!DOCTYPE A [<!ENTITY l0 'ha'>";
    for (int i = 1; i < 30; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><A v='&l29;'/>";
    std::string quadratic = "<!DOCTYPE A [<!ENTITY big '" + std::string(100000, 'x') + "'>]><A>";
    for (int i = 0; i < 1000; ++i)
        quadratic += "&big;";
    quadratic += "</A>";
    std::string defaults =
        "<!DOCTYPE A [<!ATTLIST B v CDATA '" + std::string(100000, 'x') + "'>]><A>";
    for (int i = 0; i < 1000; ++i)
        defaults += "<B/>";
    defaults += "</A>";
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";

    struct Case
    {
        const char* name;
        std::string document;
        const char* reason; // a part of the reason given
    };
    const Case cases[] = {
        {"entities within entities", laughs, "declares the entity"},
        {"one large entity many times", quadratic, "declares the entity"},
        {"outside file as entity",
         "<!DOCTYPE A [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><A>&x;</A>", "declares the entity"},
        {"parameter entity", "<!DOCTYPE A [<!ENTITY % p 'x'>]><A/>", "parameter entity"},
        {"attribute default copied into every element", defaults, "default"},
        {"outside document type", "<!DOCTYPE A SYSTEM 'a.dtd'><A v='a&nbsp;b'/>", "outside"},
        {"outside document type, nothing undeclared", "<!DOCTYPE A PUBLIC 'p' 'a.dtd'><A/>",
         "outside"},
        {"parameter entity reference", "<!DOCTYPE A [%p;]><A>&nbsp;</A>", "outside"},
        {"undeclared entity, standalone",
         "<?xml version='1.0' standalone='yes'?>"
         "<!DOCTYPE A SYSTEM 'a.dtd'><A>&nbsp;</A>",
         "undefined entity"},
        {"elements nested deeper than any file", deep, "nested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document doc;
        text::XmlError error;
        EXPECT_FALSE(text::ParseXmlDocument(doc, c.document, pugi::parse_default, &error));
        EXPECT_THAT(error.reason, ::testing::HasSubstr(c.reason));
        EXPECT_FALSE(doc.first_child());
    }

    // As deep as any file goes is read.
    std::string nested;
    for (int i = 0; i < text::kMaxXmlDepth; ++i)
        nested += "<a>";
    for (int i = 0; i < text::kMaxXmlDepth; ++i)
        nested += "</a>";
    pugi::xml_document doc;
    EXPECT_TRUE(text::ParseXmlDocument(doc, nested));
}

// The text reaches the parser in pieces: wherever they are cut, in a reference, a character,
// a mark of a comment or a CDATA section, the document is the same.
TEST(XmlDocumentTest, PiecesCutAnywhereGiveTheSameDocument)
{
    const std::string body =
        "<?xml version='1.0'?>\r\n<R a='x&#01;&#x1b;&amp;\xEF\xBF\xBF\xF4\x8F\xBF\xBD\xC3\xA9'>"
        "t&#31;\xE6\x9D\xB1<!-- &#1; - \xEF\xBF\xBE --><![CDATA[&#2; ]] ]]><?p &#3;?"
        "?>"
        "<E b='\xF0\x9F\x98\x80&#1;'/>&#65535;</R>";
    const struct
    {
        const char* name;
        std::string document;
    } sources[] = {
        {"UTF-8", body},
        {"UTF-16", "\xFF\xFE"s + Encode(body, "UTF-16LE")},
        {"Latin 1",
         "<?xml version='1.0' encoding='ISO-8859-1'?><R a='&#1;\xE9'>&#x1F;<!--\xE9--></R>"},
        {"document type",
         "<?xml version='1.0' standalone='yes'?><!DOCTYPE R SYSTEM \"<!--\" [<!ATTLIST R a CDATA "
         "#IMPLIED><!-- ' --><?p '?>]><R a='&#0001;'>&#x00000000001F;</R>"},
        {"UTF-16 without a mark",
         Encode("<R a='&#1;\xEF\xBF\xBE'>\xF0\x9F\x98\x80</R>", "UTF-16BE")},
    };
    const unsigned options = pugi::parse_default | pugi::parse_comments | pugi::parse_pi;
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        pugi::xml_document whole;
        const pugi::xml_node root = text::ParseXmlDocument(whole, source.document, options);
        ASSERT_TRUE(root);
        std::ostringstream expected;
        whole.save(expected);
        for (size_t piece = 1; piece <= 16; ++piece) {
            SCOPED_TRACE(piece);
            pugi::xml_document doc;
            ASSERT_TRUE(text::ParseXmlDocument(doc, source.document, options, nullptr, piece));
            std::ostringstream got;
            doc.save(got);
            EXPECT_EQ(got.str(), expected.str());
        }
    }
}

// The reason names the place: the line and column of the fault, also for bytes that are no
// character and after a reference that stood for one.
TEST(XmlDocumentTest, ErrorsTellWhere)
{
    struct Case
    {
        const char* name;
        std::string document;
        uint64_t line;
        uint64_t column;
        const char* reason;
    };
    const Case cases[] = {
        {"mismatched tag", "<A>\n  <B>\n  </A>", 3, 5, "mismatched tag"},
        {"undefined entity", "<A>\r\n<B v='&x;'/></A>", 2, 1, "undefined entity"},
        {"undefined byte", "<?xml version='1.0' encoding='ISO-8859-8'?>\n<A>\n\xE0\xE0\xA1</A>", 3,
         3, "0xA1"},
        {"broken UTF-16", "\xFF\xFE<\0A\0>\0\n\0\xE9\0\x00\xDC"s, 2, 2, "no character"},
        {"not UTF-8", "<A>\n\xC3\xA9\xFF</A>", 2, 2, "invalid token"},
        {"after a reference", "<A v='&#1;'>\n</B>", 2, 3, "mismatched tag"},
        // Columns count the document's own characters, whatever the parser was given for them.
        {"after references on the line", "<A>&#01;&#01;&#01;&#01;</B>", 1, 26, "mismatched tag"},
        {"after a reference with many zeros", "<A>\n&#00000000000000000001;</B>", 2, 26,
         "mismatched tag"},
        {"after FFFE, FFFF and the escape character",
         "<A>\xEF\xBF\xBE\xEF\xBF\xBF\xF4\x8F\xBF\xBD</B>", 1, 9, "mismatched tag"},
        {"at a reference", "<A>&#1;<B&#1;/></A>", 1, 10, "not well-formed"},
        {"in UTF-16 after references",
         "\xFF\xFE"s + Encode("<A>\r\n&#1;\xEF\xBF\xBF</B>", "UTF-16LE"), 2, 8, "mismatched tag"},
        {"NUL", "<A>\n&#1;x\0</A>"s, 2, 6, "U+0000"},
        {"second mark", "\xEF\xBB\xBF\xEF\xBB\xBF<A/>", 1, 1, "second byte-order mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pugi::xml_document doc;
        text::XmlError error;
        EXPECT_FALSE(text::ParseXmlDocument(doc, c.document, pugi::parse_default, &error));
        EXPECT_THAT(error.reason, ::testing::HasSubstr(c.reason));
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.column, c.column);
        EXPECT_EQ(error.Describe(), "line " + std::to_string(c.line) + ", column " +
                                        std::to_string(c.column) + ": " + error.reason);
    }
}

// A file that gives no document says why on standard error; a missing file says nothing.
TEST(XmlDocumentTest, ReadXmlFileTellsWhyOnStandardError)
{
    TempFolder temp("zubo-xml");
    const std::filesystem::path bad = temp.Path() / "bad.map";
    TempFolder::Write(bad, "<Map>\n<Link></Map>");
    const std::filesystem::path huge = temp.Path() / "huge.map";
    TempFolder::Write(huge, "<Map/>");
    std::filesystem::resize_file(huge, text::kMaxXmlFileSize + 1);
    const std::filesystem::path good = temp.Path() / "good.map";
    TempFolder::Write(good, "<Map Group='g'/>");

    pugi::xml_document doc;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(text::ReadXmlFile(doc, bad));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zubo: " + bad.string() + ": line 2, column 9: mismatched tag\n");

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(text::ReadXmlFile(doc, huge));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("larger than"));

    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(text::ReadXmlFile(doc, temp.Path() / "missing.map"));
    EXPECT_TRUE(text::ReadXmlFile(doc, good));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(doc.document_element().attribute("Group").value(), "g");
}

} // namespace
