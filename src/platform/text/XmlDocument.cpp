#include "platform/text/XmlDocument.h"

#include <expat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace text {

namespace {

// Builds the document from the conforming parser's events, keeping the kinds of node that
// the pugixml options ask for.
class Builder
{
public:
    Builder(pugi::xml_document& doc, unsigned options) : m_current(doc), m_options(options) {}

    static void XMLCALL StartElement(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        auto& self = *static_cast<Builder*>(data);
        self.FlushText();
        pugi::xml_node element = self.m_current.append_child(name);
        for (const XML_Char** a = attributes; a[0]; a += 2)
            element.append_attribute(a[0]).set_value(a[1]);
        self.m_current = element;
    }

    static void XMLCALL EndElement(void* data, const XML_Char*)
    {
        auto& self = *static_cast<Builder*>(data);
        self.FlushText();
        self.m_current = self.m_current.parent();
    }

    static void XMLCALL CharacterData(void* data, const XML_Char* text, int length)
    {
        static_cast<Builder*>(data)->m_text.append(text, static_cast<size_t>(length));
    }

    static void XMLCALL StartCdata(void* data)
    {
        auto& self = *static_cast<Builder*>(data);
        self.FlushText();
        self.m_inCdata = true;
    }

    static void XMLCALL EndCdata(void* data)
    {
        auto& self = *static_cast<Builder*>(data);
        self.FlushText();
        self.m_inCdata = false;
    }

    static void XMLCALL Comment(void* data, const XML_Char* text)
    {
        auto& self = *static_cast<Builder*>(data);
        self.FlushText();
        if (self.m_options & pugi::parse_comments)
            self.m_current.append_child(pugi::node_comment).set_value(text);
    }

    static void XMLCALL ProcessingInstruction(void* data, const XML_Char* target,
                                              const XML_Char* text)
    {
        auto& self = *static_cast<Builder*>(data);
        self.FlushText();
        if (self.m_options & pugi::parse_pi) {
            pugi::xml_node pi = self.m_current.append_child(pugi::node_pi);
            pi.set_name(target);
            pi.set_value(text);
        }
    }

private:
    // Makes the text read since the last markup one node.
    void FlushText()
    {
        if (m_inCdata && (m_options & pugi::parse_cdata)) {
            m_current.append_child(pugi::node_cdata).set_value(m_text.c_str());
        } else if (!m_text.empty()) {
            const bool blank = m_text.find_first_not_of(" \t\r\n") == std::string::npos;
            if (!blank || (m_options & pugi::parse_ws_pcdata))
                m_current.append_child(pugi::node_pcdata).set_value(m_text.c_str());
        }
        m_text.clear();
    }

    pugi::xml_node m_current;
    unsigned m_options;
    std::string m_text;
    bool m_inCdata = false;
};

// Encodings the parser does not know itself: any single-byte encoding that ICU knows by the
// declared name (windows-1252, macintosh, the ISO 8859 family...). The parser refuses a table
// in which the characters of the XML syntax do not stand for themselves.
int XMLCALL SingleByteEncoding(void*, const XML_Char* name, XML_Encoding* info)
{
    UErrorCode error = U_ZERO_ERROR;
    const std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(name, &error),
                                                                       ucnv_close);
    if (U_FAILURE(error) || !converter || ucnv_getMaxCharSize(converter.get()) != 1)
        return XML_STATUS_ERROR;
    error = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &error);
    if (U_FAILURE(error))
        return XML_STATUS_ERROR;
    for (int b = 0; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        UChar units[4];
        error = U_ZERO_ERROR;
        ucnv_resetToUnicode(converter.get());
        const int32_t count = ucnv_toUChars(converter.get(), units, 4, &byte, 1, &error);
        // A byte the encoding leaves undefined is no character of the document.
        info->map[b] = U_SUCCESS(error) && count == 1 && !U16_IS_SURROGATE(units[0])
                           ? static_cast<int>(units[0])
                           : -1;
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

} // namespace

std::string XmlText(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(std::min<size_t>(utf8.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
        } else if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE ||
                   c == 0xFFFF) {
            continue;
        } else {
            out.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

pugi::xml_node ParseXmlDocument(pugi::xml_document& doc, std::string_view bytes, unsigned options)
{
    doc.reset();
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr),
                                                                         XML_ParserFree);
    if (!parser)
        return {};
    Builder builder(doc, options);
    XML_SetUserData(parser.get(), &builder);
    XML_SetElementHandler(parser.get(), Builder::StartElement, Builder::EndElement);
    XML_SetCharacterDataHandler(parser.get(), Builder::CharacterData);
    XML_SetCdataSectionHandler(parser.get(), Builder::StartCdata, Builder::EndCdata);
    XML_SetCommentHandler(parser.get(), Builder::Comment);
    XML_SetProcessingInstructionHandler(parser.get(), Builder::ProcessingInstruction);
    XML_SetUnknownEncodingHandler(parser.get(), SingleByteEncoding, nullptr);

    // The parser takes at most INT_MAX bytes at a time.
    do {
        const size_t take = std::min<size_t>(bytes.size(), INT_MAX);
        const bool last = take == bytes.size();
        if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(take), last) != XML_STATUS_OK) {
            doc.reset();
            return {};
        }
        bytes.remove_prefix(take);
    } while (!bytes.empty());
    return doc.document_element();
}

} // namespace text
