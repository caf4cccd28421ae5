#include "platform/system/Programs.h"

#include "TempFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Waits for `run` to end (within the test's own limit) and tells whether it did.
bool Ended(sys::ProgramRun& run)
{
    pollfd end{run.EndDescriptor(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&end, 1, 100000)) < 0 && errno == EINTR) {
    }
    return ready == 1;
}

// A run tells, once the program has ended, whether it ran and exited with status 0; it leaves
// no child of this process behind.
TEST_F(ProgramsTest, ProgramRunTellsHowTheProgramEnded)
{
    TempFolder::Write(m_dir / "plain", "not a program");
    MakeProgram(m_dir / "succeeds", "exit 0\n");
    MakeProgram(m_dir / "fails", "exit 3\n");
    MakeProgram(m_dir / "killed", "kill -9 $$\n");
    const struct
    {
        const char* name;
        bool succeeded;
    } cases[] = {
        {"succeeds", true}, {"fails", false}, {"killed", false}, {"plain", false}, {"none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = sys::ProgramRun::Start((m_dir / c.name).string(), {});
        ASSERT_TRUE(run);
        ASSERT_TRUE(Ended(*run));
        EXPECT_EQ(run->Succeeded(), c.succeeded);
        EXPECT_EQ(run->Succeeded(), c.succeeded); // asked again
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// The program gets its arguments as they are, with no shell between, and none of this
// process's open files: a lock held on one would outlive the process while the program runs.
TEST_F(ProgramsTest, ProgramRunPassesArgumentsAndNoOpenFiles)
{
    const int held = ::open((m_dir / "held").c_str(), O_CREAT | O_RDWR, 0600); // inherited
    ASSERT_GE(held, 3);
    const fs::path out = m_dir / "out";
    MakeProgram(m_dir / "record", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" +
                                      out.string() + "'\nif [ -e /proc/$$/fd/" +
                                      std::to_string(held) + " ]; then echo held >> '" +
                                      out.string() + "'; fi\n");
    const auto run = sys::ProgramRun::Start((m_dir / "record").string(), {"two words", "$HOME"});
    ::close(held);
    ASSERT_TRUE(run);
    ASSERT_TRUE(Ended(*run));
    EXPECT_TRUE(run->Succeeded());
    EXPECT_EQ(TempFolder::Read(out), "[two words]\n[$HOME]\n");
}

// Both ways of starting a program give it what a program expects: every signal at its default
// effect and none blocked, whatever this process (or the process that waits for the program)
// ignores or blocks, so that a pipeline in an opener's script ends quietly; and none of this
// process's open files, so that a lock held on one does not outlive the process.
TEST_F(ProgramsTest, AProgramStartsWithDefaultSignalsAndNoOpenFiles)
{
    const fs::path out = m_dir / "out";
    // Inherited, and numbered above what the program opens itself.
    const int opened = ::open((m_dir / "held").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(opened, 3);
    const int held = ::fcntl(opened, F_DUPFD, 100);
    ::close(opened);
    ASSERT_GE(held, 100);
    // Perl, unlike the shells, leaves the signals it was given as they are.
    const fs::path report = m_dir / "report";
    TempFolder::Write(report, "#!/usr/bin/perl\nopen(my $in, '<', '/proc/self/status') or die;\n"
                              "open(my $out, '>', '" +
                                  out.string() +
                                  ".tmp') or die;\n"
                                  "print $out grep { /^Sig(Ign|Blk):/ } <$in>;\n"
                                  "print $out \"held\\n\" if -e '/proc/self/fd/" +
                                  std::to_string(held) + "';\nclose($out);\nrename('" +
                                  out.string() + ".tmp', '" + out.string() + "') or die;\n");
    fs::permissions(report, fs::perms::owner_all);
    // Ignored and blocked here while the program starts.
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous
    {
    };
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
    sigset_t blocked, mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);

    const struct
    {
        const char* name;
        std::function<bool(const std::string&)> start; // true once the program runs
    } starters[] = {
        {"detached", [](const std::string& program) { return sys::StartDetached(program, {}); }},
        {"run",
         [](const std::string& program) {
             const auto run = sys::ProgramRun::Start(program, {});
             return run && Ended(*run) && run->Succeeded();
         }},
    };
    // The signals set in a mask of /proc/<pid>/status ("SigIgn:\t0000000000001000"); Perl
    // ignores SIGFPE of its own.
    const auto signals = [](const std::string& shown, const std::string& name) {
        const size_t at = shown.find(name + ":\t");
        const uint64_t set = at == std::string::npos
                                 ? ~0ULL
                                 : std::stoull(shown.substr(at + name.size() + 2, 16), nullptr, 16);
        return set & ~(1ULL << (SIGFPE - 1));
    };
    for (const auto& s : starters) {
        SCOPED_TRACE(s.name);
        fs::remove(out);
        EXPECT_TRUE(s.start(report.string()));
        const std::string shown = WaitFor(out);
        EXPECT_EQ(signals(shown, "SigIgn"), 0U) << shown;
        EXPECT_EQ(signals(shown, "SigBlk"), 0U) << shown;
        EXPECT_EQ(shown.find("held"), std::string::npos);
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGUSR2, &previous, nullptr);
    ::close(held);
}

} // namespace
