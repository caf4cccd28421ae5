#include "app/KyPreferences.h"

#include "platform/system/SafeFile.h"
#include "platform/text/Text.h"

#include <fstream>
#include <limits>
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

// The decimal number at the start of `piece` (an optional minus sign, then digits), clamped
// to 32 bits; 0 when the piece does not begin with a number.
int32_t ReadInteger(std::string_view piece)
{
    bool negative = false;
    if (!piece.empty() && (piece.front() == '-' || piece.front() == '+')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    int64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
            break;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

} // namespace

// No Event_Open here: it would only reach this class's own empty handler.
KyPreferences::KyPreferences(std::filesystem::path file) : File(std::move(file)) {}

bool KyPreferences::Load()
{
    std::error_code ec;
    if (!std::filesystem::exists(File, ec) || std::filesystem::is_directory(File, ec))
        return false;
    std::ifstream in(File, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad())
        return false;
    std::string content = bytes.str();

    // Comments and processing instructions count as child nodes, so a setting with a comment
    // beside its text is skipped; whitespace-only values are kept.
    pugi::xml_document document;
    const unsigned options =
        pugi::parse_default | pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata;
    pugi::xml_parse_result result =
        document.load_buffer(content.data(), content.size(), options, pugi::encoding_auto);
    if (!result)
        return false;
    pugi::xml_node root = document.document_element();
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
        // Only text is a value; an element holding a single nested element is not a setting.
        if (only.type() != pugi::node_pcdata && only.type() != pugi::node_cdata)
            continue;
        std::string key = node.name();
        std::string value = only.value();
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
    root.append_attribute("Version").set_value(Version.c_str());
    for (const auto& [key, value] : Settings) {
        if (!IsElementName(key))
            return false;
        pugi::xml_node element = root.append_child(key.c_str());
        if (!value.empty())
            element.append_child(pugi::node_pcdata).set_value(value.c_str());
    }

    std::ostringstream out;
    document.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    // The writer leaves carriage returns in text as they are, and a reader turns them into
    // line feeds; write them as character references so that values keep them. The writer's
    // own line ends are line feeds, so every carriage return here belongs to a value.
    std::string text;
    for (char c : out.str()) {
        if (c == '\r')
            text += "&#13;";
        else
            text += c;
    }

    if (!sys::WriteFileAtomically(File, text))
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
        values.push_back(ReadInteger(rest.substr(0, blank)));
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
