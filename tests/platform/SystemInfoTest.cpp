#include "platform/system/SystemInfo.h"
#include "ScopedEnvironment.h"
#include "ScopedTimeZone.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SystemInfoTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        sys::SetSystemVersionTierForTesting(std::nullopt);
        sys::SetSystemVersionForTesting(std::nullopt);
        sys::SetGmtOffsetForTesting(std::nullopt);
    }
};

TEST_F(SystemInfoTest, BuildSettingGivesAKnownTier)
{
    const int32_t tier = sys::SystemVersionTier();
    EXPECT_GE(tier, 1);
    EXPECT_LE(tier, 3);
    EXPECT_GE(sys::SystemVersion(), 0x1020);
}

TEST_F(SystemInfoTest, TierMapsToSystemVersion)
{
    const struct
    {
        int32_t tier;
        int32_t version;
    } cases[] = {{1, 0x1020}, {2, 0x1030}, {3, 0x1040}, {0, 0}, {4, 0}, {-1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tier);
        sys::SetSystemVersionTierForTesting(c.tier);
        EXPECT_EQ(sys::SystemVersionTier(), c.tier);
        EXPECT_EQ(sys::SystemVersion(), c.version);
    }
}

TEST_F(SystemInfoTest, VersionOverrideWinsOverTierAndCanBeRemoved)
{
    sys::SetSystemVersionTierForTesting(1);
    sys::SetSystemVersionForTesting(0x1039);
    EXPECT_EQ(sys::SystemVersion(), 0x1039);
    sys::SetSystemVersionForTesting(std::nullopt);
    EXPECT_EQ(sys::SystemVersion(), 0x1020);
}

TEST_F(SystemInfoTest, GmtOffsetFollowsTheLocalTimeZone)
{
    // POSIX zone texts need no time-zone database; their offsets are west-positive.
    const struct
    {
        const char* zone;
        int32_t offset;
    } cases[] = {{"UTC0", 0}, {"EST5", -18000}, {"IST-5:30", 19800}, {"LINT-14", 50400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(sys::GmtOffsetSeconds(), c.offset);
    }
}

TEST_F(SystemInfoTest, GmtOffsetOverride)
{
    ScopedTimeZone zone("UTC0");
    sys::SetGmtOffsetForTesting(-8388608);
    EXPECT_EQ(sys::GmtOffsetSeconds(), -8388608);
    sys::SetGmtOffsetForTesting(std::nullopt);
    EXPECT_EQ(sys::GmtOffsetSeconds(), 0);
}

// Without a usable $HOME the home folder comes from the password database, never from the
// folder the program was started in.
TEST(HomeFolderTest, HomeVariableThenPasswordDatabase)
{
    const struct passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::filesystem::path fromDatabase = user->pw_dir;
    const struct
    {
        std::optional<std::string> home;
        std::filesystem::path expected;
    } cases[] = {
        {std::string("/home/set"), "/home/set"},
        {std::nullopt, fromDatabase},
        {std::string(), fromDatabase},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(sys::HomeFolder(), c.expected);
    }
}

// The cache folder: $XDG_CACHE_HOME when it is an absolute path, else .cache in the home
// folder.
TEST(HomeFolderTest, CacheFolderFromTheVariableOrTheHomeFolder)
{
    ScopedEnvironment home("HOME", std::string("/home/set"));
    const struct
    {
        std::optional<std::string> cache;
        std::filesystem::path expected;
    } cases[] = {
        {std::string("/var/cache/u"), "/var/cache/u"},
        {std::string("relative/cache"), "/home/set/.cache"},
        {std::string(), "/home/set/.cache"},
        {std::nullopt, "/home/set/.cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache.value_or("(unset)"));
        ScopedEnvironment cache("XDG_CACHE_HOME", c.cache);
        EXPECT_EQ(sys::CacheFolder(), c.expected);
    }
}

// What tells this machine, its boot and a process of it comes from the system's files: the
// machine id from /etc/machine-id, else from D-Bus's copy, else the host name (an empty file,
// or one a first boot has not filled yet, counts as none); the boot's id and time; a process's
// start time from its stat line, whose name may hold blanks and parentheses.
TEST(MachineTest, MachineBootAndProcessAreReadFromTheSystemsFiles)
{
    TempFolder root("zubo-system");
    struct Reset
    {
        ~Reset() { sys::SetSystemFilesForTesting({}); }
    } reset;
    const auto put = [&](const std::string& path, const std::string& text) {
        const std::filesystem::path file = root.Path() / path;
        std::filesystem::create_directories(file.parent_path());
        TempFolder::Write(file, text);
    };
    const auto gone = [&](const std::string& path) { std::filesystem::remove(root.Path() / path); };
    sys::SetSystemFilesForTesting(root.Path(), "the-host");

    const struct
    {
        const char* what;
        std::optional<std::string> etc, dbus; // the two files, when there
        std::string id;
    } machines[] = {
        {"the system's own", "0123abcd\n", "4567ef\n", "0123abcd"},
        {"D-Bus's copy", std::nullopt, "4567ef\n", "4567ef"},
        {"an empty file, then D-Bus's copy", "", "4567ef\n", "4567ef"},
        {"not made yet on a first boot", "uninitialized\n", std::nullopt, "the-host"},
        {"neither", std::nullopt, std::nullopt, "the-host"},
    };
    for (const auto& c : machines) {
        SCOPED_TRACE(c.what);
        c.etc ? put("etc/machine-id", *c.etc) : gone("etc/machine-id");
        c.dbus ? put("var/lib/dbus/machine-id", *c.dbus) : gone("var/lib/dbus/machine-id");
        EXPECT_EQ(sys::MachineId(), c.id);
    }

    EXPECT_EQ(sys::BootId(), "");
    EXPECT_EQ(sys::BootTime(), std::nullopt);
    put("proc/sys/kernel/random/boot_id", "b0a1-77\n");
    put("proc/stat", "cpu  1 2 3\nintr 5\nbtime 1700000123\nprocesses 9\n");
    EXPECT_EQ(sys::BootId(), "b0a1-77");
    EXPECT_EQ(sys::BootTime(), std::optional<std::int64_t>(1700000123));

    const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 "; // fields 3 to 21
    put("proc/42/stat", "42 (zubo) " + fields + "98765 12 13\n");
    put("proc/43/stat", "43 (a) (b c) " + fields + "555 12 13\n");
    put("proc/44/stat", "44 (cut short) S 1 2\n");
    EXPECT_EQ(sys::ProcessStartTime(42), std::optional<std::uint64_t>(98765));
    EXPECT_EQ(sys::ProcessStartTime(43), std::optional<std::uint64_t>(555)) << "name with ')'";
    EXPECT_EQ(sys::ProcessStartTime(44), std::nullopt);
    EXPECT_EQ(sys::ProcessStartTime(45), std::nullopt) << "no such process";
}

// On the machine itself: the boot began in the past, this process started after it, and one
// that has ended has no start time.
TEST(MachineTest, ThisMachineIsKnown)
{
    EXPECT_FALSE(sys::MachineId().empty());
    EXPECT_FALSE(sys::BootId().empty());
    const std::optional<std::int64_t> booted = sys::BootTime();
    ASSERT_TRUE(booted);
    EXPECT_LT(*booted, static_cast<std::int64_t>(std::time(nullptr)));
    const std::optional<std::uint64_t> started = sys::ProcessStartTime(::getpid());
    ASSERT_TRUE(started);
    EXPECT_GT(*started, 0u);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(sys::ProcessStartTime(child), std::nullopt);
}

} // namespace
