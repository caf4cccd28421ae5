#pragma once
// String-keyed settings held in memory, loaded from and saved to one XML file:
//
//   <Preferences Version="...">
//     <Key>value text</Key>
//     ...
//   </Preferences>
//
// Every value is held as text; typed accessors store and read Booleans and integer lists in
// their text forms. A subclass installs defaults and reacts to loading and saving through
// the Event_ hooks.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class KyPreferences
{
public:
    // Stores the file; reads nothing. C++ does not dispatch virtual calls from a base
    // constructor, so a subclass that implements Event_Open raises it at the end of its own
    // constructor.
    explicit KyPreferences(std::filesystem::path file);
    virtual ~KyPreferences() = default;

    KyPreferences(const KyPreferences&) = delete;
    KyPreferences& operator=(const KyPreferences&) = delete;

    // Reads the file into the settings, replacing the values of the keys it holds and keeping
    // the others. False, with nothing changed and no event raised, when the file is missing,
    // cannot be read, or is not a well-formed XML document with a root element or one the
    // reader refuses (text::ReadXmlFile; the reason goes to standard error).
    bool Load();

    // Writes Version and every setting to the file. The new text goes to a temporary file
    // that then replaces the old one, so a failed save leaves the old file as it was. False on
    // any failure, including a key that cannot be an XML element name; Event_SaveComplete is
    // raised only after a successful write.
    bool Save();

    // The text stored under `key`; the empty text when there is none.
    std::string StringSetting(std::string_view key) const;

    // Each setter replaces whatever is stored under the key.
    void Setting(std::string_view key, std::string_view value);
    void Setting(std::string_view key, const char* value) { Setting(key, std::string_view(value)); }
    void Setting(std::string_view key, const std::string& value)
    {
        Setting(key, std::string_view(value));
    }
    // Integers in decimal separated by single blanks; an empty list gives the empty text.
    void Setting(std::string_view key, const std::vector<int32_t>& values);
    // "true" or "false".
    void Setting(std::string_view key, bool value);

    // The stored text split at every blank, each piece read as the decimal number at its start
    // (0 when it begins with none, clamped to 32 bits); an empty list for an empty or missing
    // value.
    std::vector<int32_t> BoundsSetting(std::string_view key) const;

    // True when the stored text equals "true" without regard to letter case.
    bool BooleanSetting(std::string_view key) const;

    // The "Version" attribute of the file last loaded; written back by Save unchanged.
    std::string Version;

protected:
    // Raised by the constructor of a subclass that implements it.
    virtual void Event_Open() {}
    // Raised by Save after the file was written.
    virtual void Event_SaveComplete(const std::filesystem::path& file) { (void)file; }
    // Raised by Load after the last setting was read.
    virtual void Event_LoadComplete() {}
    // Raised by Load once per setting read; true means handled, so the value is not stored.
    virtual bool Event_SettingFound(const std::string& name, const std::string& value)
    {
        (void)name;
        (void)value;
        return false;
    }
    // Raised by Load after Version was set and before the first setting.
    virtual void Event_VersionFound(const std::string& version) { (void)version; }

private:
    std::filesystem::path File;
    std::map<std::string, std::string, std::less<>> Settings;
};
