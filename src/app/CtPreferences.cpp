/*
 * The constructor installs defaults for the update-check setting and the ignored update version;
 * each completed save stamps the file with type "pref" and the creator code.
 */
#include "app/CtPreferences.h"

#include "platform/system/SafeFile.h"

CtPreferences::CtPreferences(std::filesystem::path file) : KyPreferences(std::move(file))
{
    Event_Open();
}

void CtPreferences::Event_Open()
{
    Setting("CheckForUpdateAtLaunch", "true");
    Setting("IgnoredUpdateVersion", "");
}

void CtPreferences::Event_SaveComplete(const std::filesystem::path& file)
{
    sys::SetFileTypeAndCreator(file, "pref", sys::CreatorCode());
}
