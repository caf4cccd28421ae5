#include "platform/system/Programs.h"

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

void StartDetached(const std::string& program, const std::vector<std::string>& args)
{
    // Everything the children need is made before the fork: between fork and exec a child of
    // a threaded program may only make calls that are safe in a signal handler.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return;
    if (child == 0) {
        // The middle process exits at once, so the program is nobody's child to wait for.
        ::setsid();
        if (::fork() == 0) {
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace sys
