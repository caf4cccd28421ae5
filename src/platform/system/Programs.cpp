#include "platform/system/Programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>

namespace sys {

std::string FindOnPath(std::string_view program)
{
    const char* path = std::getenv("PATH");
    if (!path || program.empty())
        return {};
    std::string_view dirs(path);
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty() || dir.front() != '/')
            continue;
        std::string candidate = std::string(dir) + "/" + std::string(program);
        struct stat info
        {
        };
        if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

namespace {

// The argument vector of execv: `program`, then `args`, then a null pointer. Made before a fork:
// between fork and exec a child of a threaded program may only make calls that are safe in a
// signal handler.
std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

bool StartDetached(const std::string& program, const std::vector<std::string>& args)
{
    // Everything the children need is made before the fork: between fork and exec a child of
    // a threaded program may only make calls that are safe in a signal handler.
    std::vector<char*> argv = ArgumentVector(program, args);
    // The program's start is told through a pipe that closes on exec: the end of the pipe
    // without a word means the program runs, an error number written into it that it does not.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // The middle process exits at once, so the program is nobody's child to wait for.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execv(program.c_str(), argv.data());
            const int error = errno;
            if (::write(report[1], &error, sizeof error) < 0) {
            }
            ::_exit(127);
        }
        if (grandchild < 0) {
            const int error = errno;
            if (::write(report[1], &error, sizeof error) < 0) {
            }
        }
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return got == 0;
}

namespace {

// Closes every descriptor from 3 up but `keep`; safe between fork and exec.
void CloseDescriptorsBut(int keep, int limit)
{
    const auto close = [limit](int from, int to) {
        if (from > to)
            return;
        if (::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0) ==
            0)
            return;
        for (int fd = from; fd <= to && fd < limit; ++fd)
            ::close(fd);
    };
    close(3, keep - 1);
    close(keep + 1, std::numeric_limits<int>::max());
}

} // namespace

std::unique_ptr<ProgramRun> ProgramRun::Start(const std::string& program,
                                              const std::vector<std::string>& args)
{
    // As for StartDetached, everything the children need is made before the fork.
    std::vector<char*> argv = ArgumentVector(program, args);
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int limit = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
        return nullptr;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return nullptr;
    }
    if (child == 0) {
        // The child exits at once, so the watcher below is nobody's child to wait for. The
        // watcher keeps nothing of this process open but the pipe's writing end (a lock held on
        // a file it kept would outlive this process), waits for the program and writes its exit
        // status.
        ::close(report[0]);
        const pid_t watcher = ::fork();
        if (watcher == 0) {
            ::setsid();
            CloseDescriptorsBut(report[1], limit);
            struct sigaction ignore
            {
            };
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, nullptr); // no reader left: the status is nobody's
            int status = -1;
            const pid_t run = ::fork();
            if (run == 0) {
                ::execv(program.c_str(), argv.data());
                ::_exit(127);
            }
            if (run > 0) {
                while (::waitpid(run, &status, 0) < 0 && errno == EINTR) {
                }
            }
            while (::write(report[1], &status, sizeof status) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::_exit(watcher < 0 ? 1 : 0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(report[0]);
        return nullptr;
    }
    return std::unique_ptr<ProgramRun>(new ProgramRun(report[0]));
}

ProgramRun::~ProgramRun()
{
    if (m_end >= 0)
        ::close(m_end);
}

bool ProgramRun::Succeeded()
{
    if (!m_succeeded) {
        int status = -1;
        ssize_t got = 0;
        while ((got = ::read(m_end, &status, sizeof status)) < 0 && errno == EINTR) {
        }
        // A watcher that ended without a word (killed) tells nothing good either.
        m_succeeded = got == static_cast<ssize_t>(sizeof status) && status != -1 &&
                      WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return *m_succeeded;
}

} // namespace sys
