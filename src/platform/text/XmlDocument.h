#pragma once
// Reading the XML files the program keeps (mapping files, preferences): one document with one
// root element, decoded by the XML rules.
#include <pugixml.hpp>

#include <string_view>

namespace text {

// Parses `bytes` into `doc` (encoding from a byte-order mark or the declaration, UTF-8
// otherwise) with the given pugixml parse options, and returns the document's root element.
// Returns a null node when the bytes are no well-formed document: a syntax error, no root
// element, more than one, or text other than white space beside it.
pugi::xml_node ParseXmlDocument(pugi::xml_document& doc, std::string_view bytes,
                                unsigned options = pugi::parse_default);

} // namespace text
