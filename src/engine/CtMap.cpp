/*
 * Keeps a mapping's links in memory, reads them from and writes them to the mapping's XML file,
 * and makes the destination book that a file names. Load parses the document with pugixml, checks
 * each Link element and rebuilds the links, stopping at the first fault with a reason on standard
 * error. ToXml writes the element shape that Load reads, and Save puts that text in place
 * atomically. The book factory is one process-wide value behind one mutex, shared by every map on
 * any thread.
 */
#include "engine/CtMap.h"

#include "engine/CtAddressBook.h"
#include "engine/CtAppleAddressBook.h"
#include "platform/system/SafeFile.h"
#include "platform/text/Number.h"
#include "platform/text/Text.h"
#include "platform/text/XmlDocument.h"

#include <pugixml.hpp>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace {

// Guards Factory(): a set and a copy never overlap.
std::mutex g_factoryMutex;

// Never destroyed: a mapping may still be read on a worker thread while the process exits (the
// windows' toolkit may call exit() from inside its event loop).
CtMap::AddressBookFactory& Factory()
{
    static auto& factory = *new CtMap::AddressBookFactory();
    return factory;
}

std::shared_ptr<CtAddressBook> MakeAddressBook(const std::string& name)
{
    // The factory is copied under the lock and called after it is released. The factory therefore
    // runs without the mutex held, and a concurrent SetAddressBookFactory cannot replace it during
    // the call.
    CtMap::AddressBookFactory factory;
    {
        std::lock_guard lock(g_factoryMutex);
        factory = Factory();
    }
    // An empty function, never set or reset with an empty one, falls through to the default.
    if (factory)
        return factory(name);
    // The program has one kind of book; every name gets a new one.
    return std::make_shared<CtAppleAddressBook>();
}

// The first child element of `node` named exactly `name`; a null node when there is none.
pugi::xml_node FirstChildElement(pugi::xml_node node, const char* name)
{
    // children(name) yields every child with that name; only element nodes count here.
    for (pugi::xml_node child : node.children(name)) {
        if (child.type() == pugi::node_element)
            return child;
    }
    return {};
}

// The column of a link element: -1 without an "ImportField" child, else the number of the
// first one's "Index".
int32_t ColumnOf(pugi::xml_node linkNode)
{
    pugi::xml_node importField = FirstChildElement(linkNode, "ImportField");
    if (!importField)
        return -1;
    return text::LeadingInteger(importField.attribute("Index").value());
}

// Collects the saved document in memory so that ToXml can return it as one string.
struct StringWriter : pugi::xml_writer
{
    std::string bytes;
    void write(const void* data, size_t size) override
    {
        bytes.append(static_cast<const char*>(data), size);
    }
};

} // namespace

// Replaces the factory used by every later Load on any map.
void CtMap::SetAddressBookFactory(AddressBookFactory factory)
{
    std::lock_guard lock(g_factoryMutex);
    Factory() = std::move(factory);
}

CtMap::CtMap(std::shared_ptr<CtAddressBook> book) : AddressBook(std::move(book))
{
    SetDefaults();
}

CtMap::CtMap(std::filesystem::path file) : m_file(std::move(file))
{
    SetDefaults();
}

// Shared by both constructors: a new map imports from record 0 through the last one.
void CtMap::SetDefaults()
{
    m_version = "2.0";
    RangeStart = 0;
    RangeEnd = -1;
}

std::shared_ptr<CtMapLink> CtMap::Link(std::string_view id) const
{
    // Linear scan; when IDs repeat, the earliest link wins.
    for (const auto& link : m_links) {
        if (text::EqualsIgnoreCase(link->AddressBookField, id))
            return link;
    }
    return nullptr;
}

std::shared_ptr<CtMapLink> CtMap::Link(int32_t index) const
{
    if (index < 0 || static_cast<size_t>(index) >= m_links.size())
        throw std::out_of_range("CtMap: link index out of range");
    return m_links[static_cast<size_t>(index)];
}

std::vector<std::shared_ptr<CtMapLink>> CtMap::Links(std::string_view id) const
{
    std::vector<std::shared_ptr<CtMapLink>> found;
    for (const auto& link : m_links) {
        if (text::EqualsIgnoreCase(link->AddressBookField, id))
            found.push_back(link);
    }
    return found;
}

void CtMap::AppendLink(std::shared_ptr<CtMapLink> link)
{
    // A null link is ignored, so LinkCount counts only real links.
    if (link)
        m_links.push_back(std::move(link));
}

int32_t CtMap::LinkCount() const
{
    return static_cast<int32_t>(m_links.size());
}

void CtMap::DeleteAllLinks()
{
    m_links.clear();
}

bool CtMap::Load()
{
    pugi::xml_document doc;
    pugi::xml_node root = text::ReadXmlFile(doc, m_file);
    if (!root)
        return false;
    // A document that is no mapping says why on standard error, as one that is no XML does.
    const auto refuse = [this](const std::string& why) {
        text::ReportXmlFileError(m_file, why);
        return false;
    };
    // The root name is compared without regard to case, so "map" is accepted; up to here the map
    // is unchanged.
    if (!text::EqualsIgnoreCase(root.name(), "Map"))
        return refuse("the root element is \"" + std::string(root.name()) + "\", not \"Map\"");

    m_version = root.attribute("Version").value();
    // From here on the map changes as it is read. A refusal just below leaves AddressBook null. A
    // later refusal keeps the new book, group and range, and the links read before it. A missing
    // attribute reads as empty text.
    AddressBook = MakeAddressBook(root.attribute("AddressBook").value());
    if (!AddressBook) {
        return refuse("no address book is known by the name \"" +
                      std::string(root.attribute("AddressBook").value()) + "\"");
    }
    Group = root.attribute("Group").value();
    RangeStart = text::LeadingInteger(root.attribute("RangeStart").value());
    RangeEnd = text::LeadingInteger(root.attribute("RangeEnd").value());

    m_links.clear();
    int linkNumber = 0;
    for (pugi::xml_node linkNode : root.children("Link")) {
        if (linkNode.type() != pugi::node_element)
            continue;
        // Only element Link children are counted, from 1, to name the faulty one: the third one
        // gives "Link element 3".
        const std::string link = "Link element " + std::to_string(++linkNumber);
        pugi::xml_node fieldNode = FirstChildElement(linkNode, "AddressBookField");
        std::string id = fieldNode.attribute("ID").value();
        if (id.empty())
            return refuse(link + " has no AddressBookField with an ID");
        std::string label = fieldNode.attribute("Label").value();
        // -1 when the link has no ImportField of its own.
        const int32_t column = ColumnOf(linkNode);

        std::vector<std::shared_ptr<CtMapLink>> subLinks;
        int subNumber = 0;
        // A sub-link takes only an ID and a column; no Label is read for it.
        for (pugi::xml_node subNode : linkNode.children("Link")) {
            if (subNode.type() != pugi::node_element)
                continue;
            const std::string sub =
                "Link element " + std::to_string(++subNumber) + " inside " + link;
            std::string subId =
                FirstChildElement(subNode, "AddressBookField").attribute("ID").value();
            if (subId.empty())
                return refuse(sub + " has no AddressBookField with an ID");
            const int32_t subColumn = ColumnOf(subNode);
            if (subColumn == -1)
                return refuse(sub + " has no ImportField with a column");
            auto subLink = std::make_shared<CtMapLink>();
            subLink->AddressBookField = std::move(subId);
            subLink->ImportField = subColumn;
            subLinks.push_back(std::move(subLink));
        }
        // For example, a Link with an ID and two complete sub-Links but no ImportField becomes a
        // compound link with two sub-links; a Link with neither is refused.
        if (column == -1 && subLinks.empty())
            return refuse(link + " has neither an ImportField with a column nor Link elements");

        auto made = std::make_shared<CtMapLink>();
        made->AddressBookField = std::move(id);
        made->Label = std::move(label);
        if (column != -1) {
            // A link with its own column is a simple link; its sub-links had to be sound all
            // the same, but are not kept.
            made->ImportField = column;
        } else {
            for (auto& subLink : subLinks)
                made->AppendSubLink(std::move(subLink));
        }
        m_links.push_back(std::move(made));
    }
    return true;
}

std::string CtMap::ToXml() const
{
    // Texts go through XmlText: the writer stops at a NUL, and takes UTF-8 only.
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("Map");
    root.append_attribute("Version").set_value(text::XmlText(m_version).c_str());
    root.append_attribute("AddressBook")
        .set_value(text::XmlText(AddressBook ? AddressBook->Name() : std::string()).c_str());
    root.append_attribute("Group").set_value(text::XmlText(Group).c_str());
    root.append_attribute("RangeStart").set_value(std::to_string(RangeStart).c_str());
    root.append_attribute("RangeEnd").set_value(std::to_string(RangeEnd).c_str());

    for (const auto& link : m_links) {
        pugi::xml_node linkNode = root.append_child("Link");
        pugi::xml_node fieldNode = linkNode.append_child("AddressBookField");
        fieldNode.append_attribute("ID").set_value(text::XmlText(link->AddressBookField).c_str());
        if (!link->Label.empty())
            fieldNode.append_attribute("Label").set_value(text::XmlText(link->Label).c_str());
        // A compound link is written as nested Link elements with no ImportField of its own, the
        // shape Load turns back into sub-links. Sub-link labels are not written.
        if (link->SubLinkCount() > 0) {
            for (int32_t i = 0; i < link->SubLinkCount(); ++i) {
                const auto subLink = link->SubLink(i);
                pugi::xml_node subNode = linkNode.append_child("Link");
                subNode.append_child("AddressBookField")
                    .append_attribute("ID")
                    .set_value(text::XmlText(subLink->AddressBookField).c_str());
                subNode.append_child("ImportField")
                    .append_attribute("Index")
                    .set_value(std::to_string(subLink->ImportField).c_str());
            }
        } else {
            linkNode.append_child("ImportField")
                .append_attribute("Index")
                .set_value(std::to_string(link->ImportField).c_str());
        }
    }

    StringWriter writer;
    // format_default indents with the given tab, and the XML declaration is written first.
    doc.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
    // Moves the text out of the writer instead of copying it.
    return std::move(writer.bytes);
}

bool CtMap::Save()
{
    // The reason for a failure is dropped; only the result counts.
    std::error_code error;
    return Save(error);
}

bool CtMap::Save(std::error_code& error)
{
    error.clear();
    // A map without a file or a book has nothing to write itself to or to name.
    if (m_file.empty() || !AddressBook) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    // ToXml runs only after the file and book checks pass.
    if (!sys::WriteFileAtomically(m_file, ToXml(), error))
        return false;
    // The type and creator are set only after a successful write; Save then returns true whatever
    // this call does.
    sys::SetFileTypeAndCreator(m_file, "Map ", sys::CreatorCode());
    return true;
}

bool CtMap::SaveAs(std::filesystem::path file)
{
    std::error_code error;
    return SaveAs(std::move(file), error);
}

bool CtMap::SaveAs(std::filesystem::path file, std::error_code& error)
{
    m_file = std::move(file);
    return Save(error);
}
