#include "platform/text/XmlDocument.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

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

TEST(XmlDocumentTest, XmlTextLeavesOutWhatNoDocumentHolds)
{
    struct Case
    {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "Caf\xC3\xA9 \xF0\x9F\x98\x80 <&>", "Caf\xC3\xA9 \xF0\x9F\x98\x80 <&>"},
        {"allowed controls", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"other controls",
         "\0a\x01\x08\x0B\x0C\x1F"
         "b"s,
         "ab"},
        {"C1 controls stay", "\xC2\x80\xC2\x9F", "\xC2\x80\xC2\x9F"},
        {"non-characters FFFE and FFFF", "x\xEF\xBF\xBEy\xEF\xBF\xBF", "xy"},
        {"not UTF-8", "K\xF6ln \xC3", "K\xEF\xBF\xBDln \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::XmlText(c.in), c.out);
        // What it gives can be read back from a document.
        pugi::xml_document doc;
        doc.append_child("A").append_attribute("v").set_value(text::XmlText(c.in).c_str());
        std::string bytes;
        struct Writer : pugi::xml_writer
        {
            std::string* out;
            void write(const void* data, size_t size) override
            {
                out->append(static_cast<const char*>(data), size);
            }
        } writer;
        writer.out = &bytes;
        doc.save(writer);
        pugi::xml_document read;
        const pugi::xml_node root = text::ParseXmlDocument(read, bytes);
        ASSERT_TRUE(root) << bytes;
        EXPECT_EQ(root.attribute("v").value(), c.out);
    }
}

} // namespace
