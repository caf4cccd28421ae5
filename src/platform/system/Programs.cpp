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

// The argument vector of execv: `program`, then `args`, then a null pointer.
std::vector<char*> ArgumentVector(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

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

// Gives every signal its default effect (a handler of this process's, an ignored signal) and
// then lets all of them in: what a process started anew expects. Safe between fork and exec.
void DefaultSignals()
{
    struct sigaction standard
    {
    };
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &standard, nullptr); // refused for those that cannot be changed
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Writes `value` whole to the pipe `fd`; safe between fork and exec.
void Write(int fd, int value)
{
    while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Executes the program; when that fails, writes the error number to `report` (unless it is -1)
// and ends.
[[noreturn]] void Execute(const char* program, char* const* argv, int report)
{
    DefaultSignals();
    ::execv(program, argv);
    if (report >= 0)
        Write(report, errno);
    ::_exit(127);
}

// What a start tells through its pipe.
enum class Report {
    Start, // nothing once the program runs, or the error number that kept it from running
    End,   // the program's wait status once it has ended (-1 when no process could be had)
};

// Starts `program` with `args`, without a shell: the one way Zubo starts a program. The program
// is nobody's child to wait for (a middle process ends at once), runs in a session of its own
// with every signal at its default effect, and has none of this process's open files but
// standard input, output and error. Where `report` asks for the end, a process of its own (the
// watcher) waits for the program. Returns the reading end of the pipe that reports, or -1 when
// no process could be had.
int StartProgram(const std::string& program, const std::vector<std::string>& args, Report report)
{
    // Everything the children need is made before the fork: between fork and exec a child of
    // a threaded program may only make calls that are safe in a signal handler.
    std::vector<char*> argv = ArgumentVector(program, args);
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int limit = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;
    // The pipe closes on exec: for a start, its end without a word means the program runs.
    int pipe[2] = {-1, -1};
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return -1;
    // No handler of this process runs in the children: signals wait until each child has set
    // its own.
    sigset_t all, mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &mask);
    const pid_t child = ::fork();
    if (child == 0) {
        // The middle process: it ends at once, so that what it starts is nobody's child.
        ::close(pipe[0]);
        const pid_t starter = ::fork();
        if (starter == 0) {
            ::setsid();
            // Nothing of this process stays open (a lock held on a file kept would outlive it)
            // but the pipe's writing end.
            CloseDescriptorsBut(pipe[1], limit);
            if (report == Report::Start)
                Execute(program.c_str(), argv.data(), pipe[1]);
            DefaultSignals();
            struct sigaction ignore
            {
            };
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, nullptr); // no reader left: the status is nobody's
            int status = -1;
            const pid_t run = ::fork();
            if (run == 0)
                Execute(program.c_str(), argv.data(), -1);
            if (run > 0) {
                while (::waitpid(run, &status, 0) < 0 && errno == EINTR) {
                }
            }
            Write(pipe[1], status);
            ::_exit(0);
        }
        if (starter < 0 && report == Report::Start)
            Write(pipe[1], errno);
        ::_exit(starter < 0 ? 1 : 0);
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (report == Report::End && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        ::close(pipe[0]);
        return -1;
    }
    return pipe[0];
}

} // namespace

bool StartDetached(const std::string& program, const std::vector<std::string>& args)
{
    const int started = StartProgram(program, args, Report::Start);
    if (started < 0)
        return false;
    int error = 0;
    ssize_t got = 0;
    while ((got = ::read(started, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(started);
    return got == 0;
}

std::unique_ptr<ProgramRun> ProgramRun::Start(const std::string& program,
                                              const std::vector<std::string>& args)
{
    const int end = StartProgram(program, args, Report::End);
    if (end < 0)
        return nullptr;
    return std::unique_ptr<ProgramRun>(new ProgramRun(end));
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
