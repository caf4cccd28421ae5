#include "platform/system/Programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

bool StartDetached(const std::string& program, const std::vector<std::string>& args)
{
    // Everything the children need is made before the fork: between fork and exec a child of
    // a threaded program may only make calls that are safe in a signal handler.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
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

} // namespace sys
