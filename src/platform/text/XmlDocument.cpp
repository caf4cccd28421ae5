#include "platform/text/XmlDocument.h"

#include <cstring>

namespace text {

pugi::xml_node ParseXmlDocument(pugi::xml_document& doc, std::string_view bytes, unsigned options)
{
    // Parsed as a fragment, so that a second root element or text beside the root stays
    // visible and the document can be refused for it.
    if (!doc.load_buffer(bytes.data(), bytes.size(), options | pugi::parse_fragment,
                         pugi::encoding_auto))
        return {};
    pugi::xml_node root;
    for (pugi::xml_node child : doc.children()) {
        switch (child.type()) {
        case pugi::node_element:
            if (root)
                return {};
            root = child;
            break;
        case pugi::node_pcdata:
            if (std::strspn(child.value(), " \t\r\n") != std::strlen(child.value()))
                return {};
            break;
        case pugi::node_cdata:
            return {};
        default:
            break;
        }
    }
    return root;
}

} // namespace text
