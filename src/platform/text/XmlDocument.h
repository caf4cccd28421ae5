#pragma once
// Reading the XML files the program keeps (mapping files, preferences): one document with one
// root element, decoded by the XML rules, and nothing in it that could make a small file
// expand.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace text {

// Why a text was not read as a document, and where reading stopped: line and column counted
// from 1, the column in characters; both 0 when the reason has no place in the text.
struct XmlError
{
    std::string reason;
    uint64_t line = 0;
    uint64_t column = 0;

    // "line 3, column 17: <reason>", or the reason alone.
    std::string Describe() const;
};

// Reads `bytes` as an XML document into `doc` and returns its root element.
//
// Encoding: a byte-order mark decides (UTF-8, UTF-16 or UTF-32, either byte order), whatever
// the declaration says; without one, a document whose first character ("<" or a blank) is
// in UTF-16 or UTF-32 is read in it, with or without a declaration, and any other document in
// the encoding its declaration names (any name or alias ICU knows: windows-1252, Shift_JIS,
// GB2312, Big5, EUC-KR, "utf8"...), UTF-8 when it names none. The bytes decode as ICU's
// converter for that encoding maps them, and bytes it maps to no character make the document
// unreadable: a byte that ICU's table of a code page leaves undefined (0xA1 in ISO-8859-8, 0xD2
// in windows-1253), a sequence that is no character of a multi-byte encoding. A byte that the
// code page's own chart leaves empty but ICU defines reads as ICU's character: windows-1252's
// 0x81, 0x8D, 0x8F, 0x90 and 0x9D read as the control characters U+0081, U+008D, U+008F,
// U+0090 and U+009D. Also unreadable: a declared encoding that cannot have been used to write
// the declaration itself (UTF-16 named in a document of single bytes), UCS-4 in an unusual
// byte order, and, after the one byte-order mark, anything the parser could take for another
// encoding's sign (a second mark, U+0000 anywhere): the parser is given UTF-8 only and never
// detects an encoding itself.
//
// The text is decoded to UTF-8 and rewritten in pieces of `pieceSize` bytes, then handed to a
// conforming parser (expat) in one piece, so that a long token is scanned once. Character
// references to the control characters XML forbids (U+0001 to U+001F other than tab, line
// feed and carriage return) and to U+FFFE and U+FFFF, which the program itself has always
// written this way, read as those characters, with any number of leading zeros; so do U+FFFE
// and U+FFFF written as they are. Lines and columns of errors count the document's own
// characters.
//
// Refused, with a null node, `doc` left empty and the reason in `error`: any syntax error, an
// undefined entity, a repeated attribute, no root element or more than one, text beside the
// root; a document that declares entities or attribute defaults, refers to a document type
// definition outside itself (so that its entities cannot be known), or nests elements deeper
// than kMaxXmlDepth; and running out of memory while the document is built.
//
// Of the pugixml parse options, these decide which nodes the document gets: parse_comments
// (comments), parse_pi (processing instructions other than the XML declaration), parse_cdata
// (CDATA sections as nodes of their own; otherwise their text is text), parse_ws_pcdata
// (text of white space only). Line ends and attribute values are normalized as XML says.
inline constexpr size_t kXmlPieceSize = 64 * 1024;
inline constexpr int kMaxXmlDepth = 1000;
pugi::xml_node ParseXmlDocument(pugi::xml_document& doc, std::string_view bytes,
                                unsigned options = pugi::parse_default, XmlError* error = nullptr,
                                size_t pieceSize = kXmlPieceSize);

// The largest file ReadXmlFile reads: far more than any mapping or preferences file holds.
inline constexpr uint64_t kMaxXmlFileSize = 16 * 1024 * 1024;

// Reads `file` (through sys::ReadFile) and parses it with ParseXmlDocument. A file larger than
// kMaxXmlFileSize is refused unread. When the file exists but gives no document, writes the
// file's name and why to standard error ("zubo: <file>: line 3, column 17: <reason>").
pugi::xml_node ReadXmlFile(pugi::xml_document& doc, const std::filesystem::path& file,
                           unsigned options = pugi::parse_default);

// Writes why `file` was not read to standard error, as ReadXmlFile does: for a document that
// was read but is not of the shape its reader takes ("zubo: <file>: <why>").
void ReportXmlFileError(const std::filesystem::path& file, std::string_view why);

// `utf8` as the program writes it into a document: NUL, which the writer cannot hold, is left
// out, and bytes that are not UTF-8 become U+FFFD. Every other text comes back unchanged; the
// writer turns the control characters XML forbids into character references, which
// ParseXmlDocument reads back.
std::string XmlText(std::string_view utf8);

} // namespace text
