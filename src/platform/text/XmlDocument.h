#pragma once
// Reading the XML files the program keeps (mapping files, preferences): one document with one
// root element, decoded by the XML rules.
#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace text {

// Reads `bytes` as an XML document into `doc` and returns its root element. The bytes are read
// by a conforming XML parser (expat): the encoding comes from a byte-order mark or the
// document's own declaration (UTF-8 without either; UTF-16, ISO-8859-1, US-ASCII, and every
// single-byte encoding ICU knows by the declared name, such as windows-1252), and entities are
// those XML predefines and those the document declares itself. Returns a null node, and leaves
// `doc` empty, when the bytes are no well-formed document: any syntax error, an undefined
// entity, a repeated attribute, bytes that are not valid in the encoding, no root element or
// more than one, text beside the root.
//
// Of the pugixml parse options, these decide which nodes the document gets: parse_comments
// (comments), parse_pi (processing instructions other than the XML declaration), parse_cdata
// (CDATA sections as nodes of their own; otherwise their text is text), parse_ws_pcdata
// (text of white space only). Line ends and attribute values are normalized as XML says.
pugi::xml_node ParseXmlDocument(pugi::xml_document& doc, std::string_view bytes,
                                unsigned options = pugi::parse_default);

// `utf8` as an XML 1.0 document can hold it, for writing into one: the control characters
// other than tab, line feed and carriage return, and U+FFFE and U+FFFF, which no document may
// hold (not even as character references), are left out; bytes that are not UTF-8 become
// U+FFFD. Every other text comes back unchanged.
std::string XmlText(std::string_view utf8);

} // namespace text
