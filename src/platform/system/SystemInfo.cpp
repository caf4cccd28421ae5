#include "platform/system/SystemInfo.h"

#include "BuildConfig.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <pwd.h>
#include <string_view>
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

std::mutex g_filesMutex;

// Where the system's files are read (empty: "/"), and the host name a test gives.
struct SystemFiles
{
    std::filesystem::path root;
    std::string host;
};

SystemFiles& FilesForTesting()
{
    static auto& files = *new SystemFiles;
    return files;
}

SystemFiles Files()
{
    std::lock_guard lock(g_filesMutex);
    return FilesForTesting();
}

// The system file `path` (absolute), under the test's root when there is one.
std::filesystem::path SystemFile(const SystemFiles& files, const std::string& path)
{
    return files.root.empty() ? std::filesystem::path(path)
                              : files.root / std::filesystem::path(path).relative_path();
}

// The text of a small system file (at most 4 KiB); "" when it cannot be read.
std::string ReadSmallFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// The first line of a system file, without blanks around it; "" when there is none.
std::string FirstLine(const std::filesystem::path& file)
{
    const std::string text = ReadSmallFile(file);
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return std::string(line);
}

// A whole number in decimal; nothing for anything else.
template <typename Number> std::optional<Number> Parse(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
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

std::string MachineId()
{
    const SystemFiles files = Files();
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        // A system on its first boot may say "uninitialized" until the id is made.
        if (std::string id = FirstLine(SystemFile(files, path));
            !id.empty() && id != "uninitialized")
            return id;
    if (!files.root.empty())
        return files.host;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return {};
    return host;
}

std::string BootId()
{
    return FirstLine(SystemFile(Files(), "/proc/sys/kernel/random/boot_id"));
}

std::optional<std::int64_t> BootTime()
{
    // A line "btime <seconds>".
    const std::string text = ReadSmallFile(SystemFile(Files(), "/proc/stat"));
    std::string_view rest(text);
    for (;;) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        if (line.starts_with("btime "))
            return Parse<std::int64_t>(line.substr(6));
        if (end == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

std::optional<std::uint64_t> ProcessStartTime(long pid)
{
    if (pid <= 0)
        return std::nullopt;
    const SystemFiles files = Files();
    if (files.root.empty()) {
        // /proc numbers the processes of the PID namespace it was mounted for: another one's
        // (a container that did not mount its own) would name other processes by these numbers.
        char self[32] = {};
        const ssize_t got = ::readlink("/proc/self", self, sizeof self - 1);
        if (got <= 0 || Parse<long>(std::string_view(self, static_cast<std::size_t>(got))) !=
                            std::optional<long>(::getpid()))
            return std::nullopt;
    }
    const std::string text =
        ReadSmallFile(SystemFile(files, "/proc/" + std::to_string(pid) + "/stat"));
    // "<pid> (<name>) <state> ...": the name may hold blanks and parentheses, so the fields are
    // counted from the last ')'; the state is the 3rd field, the start time the 22nd.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::string_view rest = std::string_view(text).substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const std::size_t end = std::min(rest.find(' '), rest.find('\n'));
        if (field == 22)
            return Parse<std::uint64_t>(rest.substr(0, end));
        if (end == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end);
    }
    return std::nullopt;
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

void SetSystemFilesForTesting(std::filesystem::path root, std::string host)
{
    std::lock_guard lock(g_filesMutex);
    FilesForTesting() = SystemFiles{std::move(root), std::move(host)};
}

} // namespace sys
