#include "app/KyPreferences.h"

#include "platform/system/SafeFile.h"
#include "platform/text/Number.h"
#include "platform/text/Text.h"
#include "platform/text/XmlDocument.h"

#include <optional>
#include <pugixml.hpp>
#include <sstream>

namespace {

// Whether `name` can stand as an XML element name. Bytes of multi-byte UTF-8 characters are
// accepted as name characters.
bool IsElementName(std::string_view name)
{
    if (name.empty())
        return false;
    auto isStart = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
               c >= 0x80;
    };
    auto isPart = [&](unsigned char c) {
        return isStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
    };
    if (!isStart(static_cast<unsigned char>(name.front())))
        return false;
    for (char c : name) {
        if (!isPart(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

} // namespace

// No Event_Open here: it would only reach this class's own empty handler.
KyPreferences::KyPreferences(std::filesystem::path file) : File(std::move(file)) {}

bool KyPreferences::Load()
{
    // Comments and processing instructions count as child nodes, so a setting with a comment
    // beside its text is skipped; whitespace-only values are kept.
    pugi::xml_document document;
    const unsigned options =
        pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata;
    pugi::xml_node root = text::ReadXmlFile(document, File, options);
    if (!root)
        return false;

    Version = root.attribute("Version").value();
    Event_VersionFound(Version);

    for (pugi::xml_node node : root.children()) {
        if (node.type() != pugi::node_element)
            continue;
        pugi::xml_node only = node.first_child();
        if (!only || only.next_sibling())
            continue;
        // The value is the text of the one child node; a child that is not text (a nested
        // element, a comment) gives the empty text.
        std::string key = node.name();
        std::string value;
        if (only.type() == pugi::node_pcdata || only.type() == pugi::node_cdata)
            value = only.value();
        if (!Event_SettingFound(key, value))
            Setting(key, value);
    }

    Event_LoadComplete();
    return true;
}

bool KyPreferences::Save()
{
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("Preferences");
    root.append_attribute("Version").set_value(text::XmlText(Version).c_str());
    for (const auto& [key, value] : Settings) {
        if (!IsElementName(key))
            return false;
        pugi::xml_node element = root.append_child(key.c_str());
        // The writer turns control characters into character references, which Load reads
        // back.
        if (!value.empty())
            element.append_child(pugi::node_pcdata).set_value(text::XmlText(value).c_str());
    }

    std::ostringstream out;
    document.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    // The writer leaves carriage returns in text as they are, and a reader turns them into
    // line feeds; write them as character references so that values keep them. The writer's
    // own line ends are line feeds, so every carriage return here belongs to a value.
    std::string bytes;
    for (char c : out.str()) {
        if (c == '\r')
            bytes += "&#13;";
        else
            bytes += c;
    }

    if (!sys::WriteFileAtomically(File, bytes))
        return false;
    Event_SaveComplete(File);
    return true;
}

std::string KyPreferences::StringSetting(std::string_view key) const
{
    auto it = Settings.find(key);
    return it == Settings.end() ? std::string() : it->second;
}

void KyPreferences::Setting(std::string_view key, std::string_view value)
{
    auto it = Settings.find(key);
    if (it == Settings.end())
        Settings.emplace(std::string(key), std::string(value));
    else
        it->second.assign(value);
}

void KyPreferences::Setting(std::string_view key, const std::vector<int32_t>& values)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += std::to_string(values[i]);
    }
    Setting(key, std::string_view(text));
}

void KyPreferences::Setting(std::string_view key, bool value)
{
    Setting(key, std::string_view(value ? "true" : "false"));
}

std::vector<int32_t> KyPreferences::BoundsSetting(std::string_view key) const
{
    std::vector<int32_t> values;
    std::string text = StringSetting(key);
    if (text.empty())
        return values;
    std::string_view rest = text;
    for (;;) {
        size_t blank = rest.find(' ');
        values.push_back(text::LeadingInteger(rest.substr(0, blank)));
        if (blank == std::string_view::npos)
            break;
        rest.remove_prefix(blank + 1);
    }
    return values;
}

bool KyPreferences::BooleanSetting(std::string_view key) const
{
    auto it = Settings.find(key);
    return it != Settings.end() && text::EqualsIgnoreCase(it->second, "true");
}
