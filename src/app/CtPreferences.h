#pragma once
// The program's preferences: installs the defaults and stamps the saved file with the file
// type "pref" and the application's creator code.
#include "app/KyPreferences.h"

class CtPreferences : public KyPreferences
{
public:
    explicit CtPreferences(std::filesystem::path file);

protected:
    void Event_Open() override;
    void Event_SaveComplete(const std::filesystem::path& file) override;
};
