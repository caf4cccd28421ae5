#include "platform/system/SystemInfo.h"

#include "BuildConfig.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace sys {
namespace {

// An override is held as a 64-bit value so that every 32-bit value, and "none", fit.
constexpr int64_t kNoOverride = INT64_MIN;

std::atomic<int64_t> g_tierOverride{kNoOverride};
std::atomic<int64_t> g_versionOverride{kNoOverride};
std::atomic<int64_t> g_gmtOffsetOverride{kNoOverride};

void Store(std::atomic<int64_t>& slot, std::optional<int32_t> value)
{
    slot.store(value ? static_cast<int64_t>(*value) : kNoOverride);
}

std::optional<int32_t> Load(const std::atomic<int64_t>& slot)
{
    const int64_t v = slot.load();
    if (v == kNoOverride)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

} // namespace

int32_t SystemVersionTier()
{
    if (auto tier = Load(g_tierOverride))
        return *tier;
    return ZUBO_SYSTEM_VERSION_TIER;
}

int32_t SystemVersion()
{
    if (auto version = Load(g_versionOverride))
        return *version;
    switch (SystemVersionTier()) {
    case 1:
        return 0x1020;
    case 2:
        return 0x1030;
    case 3:
        return 0x1040;
    default:
        return 0;
    }
}

int32_t GmtOffsetSeconds()
{
    if (auto offset = Load(g_gmtOffsetOverride))
        return *offset;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return 0;
    return static_cast<int32_t>(local.tm_gmtoff);
}

std::filesystem::path HomeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry
    {
    };
    struct passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return {};
}

std::filesystem::path CacheFolder()
{
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return cache;
    const std::filesystem::path home = HomeFolder();
    return home.empty() ? home : home / ".cache";
}

void SetSystemVersionTierForTesting(std::optional<int32_t> tier)
{
    Store(g_tierOverride, tier);
}

void SetSystemVersionForTesting(std::optional<int32_t> version)
{
    Store(g_versionOverride, version);
}

void SetGmtOffsetForTesting(std::optional<int32_t> seconds)
{
    Store(g_gmtOffsetOverride, seconds);
}

} // namespace sys
