#include "platform/system/SystemInfo.h"
#include "ScopedEnvironment.h"
#include "ScopedTimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <pwd.h>
#include <string>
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

} // namespace
