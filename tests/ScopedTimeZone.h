#pragma once
// Sets the process's time zone (TZ) for one test and restores the previous one afterwards.
#include "ScopedEnvironment.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone) : m_tz("TZ", std::string(zone)) { ::tzset(); }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    struct Reread
    {
        ~Reread() { ::tzset(); }
    };
    Reread m_reread; // destroyed after m_tz: the zone is read again once TZ is restored
    ScopedEnvironment m_tz;
};

// Zones for tests of calendar dates: the extreme offsets from GMT, and zones whose offset today
// differs by up to a day from the one they had at some date (Apia and Kiritimati moved across
// the date line, Anchorage was on the Asian side of it before 1867, Amsterdam and Monrovia
// kept local mean time, Chatham and St. John's have odd minutes).
inline constexpr const char* kDateTestZones[] = {
    "UTC0",
    "<+14>-14",
    "<-12>12",
    "Pacific/Apia",
    "Pacific/Kiritimati",
    "America/Anchorage",
    "Pacific/Pago_Pago",
    "Pacific/Chatham",
    "Asia/Kolkata",
    "America/St_Johns",
    "Europe/Amsterdam",
    "Africa/Monrovia",
};

// False for a zone of the time-zone database that this machine lacks (the C library would
// take it silently as GMT); POSIX zone texts need no database.
inline bool TimeZoneInstalled(const char* zone)
{
    const bool posix = zone[0] == '<' || std::string(zone) == "UTC0";
    return posix || std::filesystem::exists(std::filesystem::path("/usr/share/zoneinfo") / zone);
}

// The zones of kDateTestZones that this machine has; each one it lacks fails the running test,
// so a missing zone is never tested as GMT by mistake.
inline std::vector<const char*> InstalledDateTestZones()
{
    std::vector<const char*> zones;
    for (const char* zone : kDateTestZones) {
        if (TimeZoneInstalled(zone))
            zones.push_back(zone);
        else
            ADD_FAILURE() << "the time-zone database lacks " << zone;
    }
    return zones;
}
