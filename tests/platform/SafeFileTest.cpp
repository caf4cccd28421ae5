#include "platform/system/SafeFile.h"
#include "FileSizeLimit.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class SafeFileTest : public ::testing::Test
{
protected:
    static std::string Read(const fs::path& p) { return TempFolder::Read(p); }
    static void Write(const fs::path& p, const std::string& text) { TempFolder::Write(p, text); }
    // Every entry of the folder, so a forgotten temporary file shows up.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder m_temp{"zubo-safefile"};
    const fs::path m_dir = m_temp.Path();
};

TEST_F(SafeFileTest, WritesNewFileAndReplacesOldOne)
{
    fs::path file = m_dir / "Zubo.prefs";
    ASSERT_TRUE(sys::WriteFileAtomically(file, "first"));
    EXPECT_EQ(Read(file), "first");

    ASSERT_TRUE(sys::WriteFileAtomically(file, std::string("second\0with nul", 15)));
    EXPECT_EQ(Read(file), std::string("second\0with nul", 15));

    ASSERT_TRUE(sys::WriteFileAtomically(file, ""));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"Zubo.prefs"});
}

TEST_F(SafeFileTest, KeepsPermissionsOfReplacedFile)
{
    fs::path file = m_dir / "a.map";
    Write(file, "old");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(sys::WriteFileAtomically(file, "new"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SafeFileTest, NewFileGetsTheUsualModeWithoutTouchingTheUmask)
{
    for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        SCOPED_TRACE(mask);
        const mode_t saved = ::umask(mask);
        fs::path file = m_dir / "new.map";
        fs::remove(file);
        const bool ok = sys::WriteFileAtomically(file, "x");
        const mode_t after = ::umask(saved);
        ASSERT_TRUE(ok);
        EXPECT_EQ(after, mask);
        struct stat info
        {
        };
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
    }
}

TEST_F(SafeFileTest, ReadFileGivesTheBytesOfRegularFilesOnly)
{
    const std::string bytes("\xEF\xBB\xBF<Map/>\0\r\n", 11);
    Write(m_dir / "a.map", bytes);
    Write(m_dir / "empty.map", "");
    EXPECT_EQ(sys::ReadFile(m_dir / "a.map"), bytes);
    EXPECT_EQ(sys::ReadFile(m_dir / "empty.map"), std::string());

    const std::string large(300000, 'z');
    Write(m_dir / "large.map", large);
    EXPECT_EQ(sys::ReadFile(m_dir / "large.map"), large);

    ASSERT_EQ(::mkfifo((m_dir / "pipe").c_str(), 0600), 0);
    for (const fs::path& p : {m_dir / "missing.map", m_dir, m_dir / "pipe", fs::path()}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(sys::ReadFile(p), std::nullopt);
    }
}

TEST_F(SafeFileTest, ReplacesTheFileBehindALink)
{
    fs::path real = m_dir / "real.map";
    fs::path link = m_dir / "link.map";
    Write(real, "old");
    fs::create_symlink(real, link);
    ASSERT_TRUE(sys::WriteFileAtomically(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Read(real), "new");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"link.map", "real.map"}));
}

TEST_F(SafeFileTest, FailuresLeaveEverythingAsItWas)
{
    // A folder standing where the file should go.
    fs::path folderTarget = m_dir / "taken";
    fs::create_directory(folderTarget);
    Write(folderTarget / "inside", "keep");
    EXPECT_FALSE(sys::WriteFileAtomically(folderTarget, "text"));
    EXPECT_TRUE(fs::is_directory(folderTarget));
    EXPECT_EQ(Read(folderTarget / "inside"), "keep");

    // A folder that does not exist.
    EXPECT_FALSE(sys::WriteFileAtomically(m_dir / "missing" / "file", "text"));
    EXPECT_FALSE(fs::exists(m_dir / "missing"));

    EXPECT_FALSE(sys::WriteFileAtomically(fs::path(), "text"));
    EXPECT_EQ(Entries(), std::vector<std::string>{"taken"});
}

TEST_F(SafeFileTest, FailuresTellWhy)
{
    fs::create_directory(m_dir / "taken");
    const struct
    {
        const char* name;
        fs::path target;
        std::errc why;
    } cases[] = {
        {"missing folder", m_dir / "missing" / "file.map", std::errc::no_such_file_or_directory},
        {"folder in the file's place", m_dir / "taken", std::errc::is_a_directory},
        {"name the file system refuses", m_dir / (std::string(300, 'a') + ".map"),
         std::errc::filename_too_long},
        {"no name", fs::path(), std::errc::no_such_file_or_directory},
    };
    for (const auto& test : cases) {
        std::error_code error = std::make_error_code(std::errc::interrupted);
        EXPECT_FALSE(sys::WriteFileAtomically(test.target, "text", error)) << test.name;
        EXPECT_EQ(error, test.why) << test.name << ": " << error.message();
    }
    std::error_code error = std::make_error_code(std::errc::interrupted);
    EXPECT_TRUE(sys::WriteFileAtomically(m_dir / (std::string(200, 'b') + ".map"), "x", error));
    EXPECT_FALSE(error) << "cleared on success";
    EXPECT_EQ(Entries(), (std::vector<std::string>{std::string(200, 'b') + ".map", "taken"}));
}

TEST_F(SafeFileTest, UnwritableFolderKeepsOldFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the super-user";
    fs::path file = m_dir / "Zubo.prefs";
    Write(file, "old");
    fs::permissions(m_dir, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(sys::WriteFileAtomically(file, "new"));
    fs::permissions(m_dir, fs::perms::owner_all);
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"Zubo.prefs"});
}

TEST_F(SafeFileTest, WriteErrorHalfwayKeepsOldFile)
{
    // A file-size limit makes the write itself fail after the temporary file exists.
    fs::path file = m_dir / "big.map";
    Write(file, "old");
    bool ok = true;
    {
        FileSizeLimit limit(1024);
        ASSERT_TRUE(limit.Active());
        ok = sys::WriteFileAtomically(file, std::string(4096, 'x'));
    }

    EXPECT_FALSE(ok);
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"big.map"});
}

TEST_F(SafeFileTest, TypeAndCreatorNeverFail)
{
    fs::path file = m_dir / "Zubo.prefs";
    Write(file, "x");
    // A missing file and odd code lengths are quietly accepted.
    sys::SetFileTypeAndCreator(m_dir / "missing", "pref", "Zubo");
    sys::SetFileTypeAndCreator(file, "Map", "CreatorTooLong");
    EXPECT_EQ(Read(file), "x");

    if (::setxattr(file.c_str(), "user.zubo.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "this file system takes no extended attributes";
    EXPECT_EQ(sys::FileType(file), "Map ");
    EXPECT_EQ(sys::FileCreator(file), "Crea");

    sys::SetFileTypeAndCreator(file, "pref", sys::CreatorCode());
    EXPECT_EQ(sys::FileType(file), "pref");
    EXPECT_EQ(sys::FileCreator(file), sys::CreatorCode());

    char info[64] = {};
    ASSERT_EQ(::getxattr(file.c_str(), "user.com.apple.FinderInfo", info, sizeof info), 32);
    EXPECT_EQ(std::string(info, 4), "pref");
    EXPECT_EQ(std::string(info + 4, 4), sys::CreatorCode());
}

TEST(CreatorCodeTest, IsFourCharacters)
{
    EXPECT_EQ(sys::CreatorCode().size(), 4u);
}

} // namespace
