#include "platform/system/Programs.h"

#include "TempFolder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

class ProgramsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* path = std::getenv("PATH");
        if (path)
            m_savedPath = path;
    }
    void TearDown() override
    {
        if (m_savedPath)
            ::setenv("PATH", m_savedPath->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    // An executable shell script at `file`.
    static void MakeProgram(const fs::path& file, const std::string& body)
    {
        fs::create_directories(file.parent_path());
        TempFolder::Write(file, "#!/bin/sh\n" + body);
        fs::permissions(file, fs::perms::owner_all);
    }

    // The content of `file` once it exists; empty when it does not appear within a while.
    static std::string WaitFor(const fs::path& file)
    {
        for (int i = 0; i < 500 && !fs::exists(file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(file) ? TempFolder::Read(file) : std::string();
    }

    TempFolder m_temp{"zubo-programs"};
    const fs::path m_dir = m_temp.Path();
    std::optional<std::string> m_savedPath;
};

TEST_F(ProgramsTest, FindOnPathTakesTheFirstExecutableFileInAnAbsoluteFolder)
{
    MakeProgram(m_dir / "late" / "tool", "");
    MakeProgram(m_dir / "also" / "tool", "");
    fs::create_directories(m_dir / "folder" / "tool");      // a folder of that name
    TempFolder::Write(m_dir / "plain" / "tool", "not run"); // a file that is not executable
    MakeProgram(m_dir / "relative" / "tool", "");

    struct Case
    {
        const char* name;
        std::optional<std::string> path; // none: no PATH at all
        std::string program;
        std::string expected;
    };
    const std::string d = m_dir.string();
    const Case cases[] = {
        {"first of two", d + "/late:" + d + "/also", "tool", d + "/late/tool"},
        {"folder and plain file passed over", d + "/folder:" + d + "/plain::" + d + "/also", "tool",
         d + "/also/tool"},
        {"relative and empty entries are not searched", "relative::.", "tool", ""},
        {"not there", d + "/folder:" + d + "/plain", "tool", ""},
        {"no PATH", std::nullopt, "tool", ""},
        {"empty name", d + "/late", "", ""},
    };
    // Relative entries would find the program from here.
    const fs::path here = fs::current_path();
    fs::current_path(m_dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path)
            ::setenv("PATH", c.path->c_str(), 1);
        else
            ::unsetenv("PATH");
        EXPECT_EQ(sys::FindOnPath(c.program), c.expected);
    }
    fs::current_path(here);
}

// The program gets its arguments as they are, with no shell between, and is not this
// process's child.
TEST_F(ProgramsTest, StartDetachedPassesArgumentsWithoutAShell)
{
    const fs::path program = m_dir / "bin" / "record";
    const fs::path out = m_dir / "out";
    MakeProgram(program, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out.string() +
                             ".tmp'\necho \"parent $PPID\" >> '" + out.string() + ".tmp'\nmv '" +
                             out.string() + ".tmp' '" + out.string() + "'\n");
    EXPECT_TRUE(
        sys::StartDetached(program.string(), {"two words", "$HOME", "; touch hacked", "", "*"}));
    const std::string expected = "[two words]\n[$HOME]\n[; touch hacked]\n[]\n[*]\nparent ";
    const std::string got = WaitFor(out);
    ASSERT_EQ(got.substr(0, expected.size()), expected);
    EXPECT_NE(got, expected + std::to_string(::getpid()) + "\n");
    EXPECT_FALSE(fs::exists(m_dir / "hacked"));
    // No child is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProgramsTest, StartDetachedOfAProgramThatCannotRunSaysSo)
{
    TempFolder::Write(m_dir / "plain", "not a program");
    TempFolder::Write(m_dir / "bad-interpreter", "#!" + (m_dir / "no-shell").string() + "\n");
    fs::permissions(m_dir / "bad-interpreter", fs::perms::owner_all);
    for (const char* name : {"none", "plain", "bad-interpreter"}) {
        EXPECT_FALSE(sys::StartDetached((m_dir / name).string(), {"x"})) << name;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << name;
        EXPECT_EQ(errno, ECHILD) << name;
    }
}

} // namespace
