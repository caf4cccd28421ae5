#pragma once
// Runs a check in a child process without the super-user's privileges, so that tests of file
// permissions mean the same when the suite runs as root: the child becomes the user and group
// 65534 ("nobody") when this process is root, and stays this user otherwise. Files the child
// is to reach must be open to that user: HandToUnprivilegedUser gives it a folder of its own.
#include "ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <functional>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

constexpr uid_t kUnprivilegedId = 65534;

// The check's result in the child; false when the child could not run it or did not end
// within a few seconds.
inline bool InUnprivilegedChild(const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 ||
                                 ::setuid(kUnprivilegedId) != 0)) {
            ::_exit(2);
        }
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    return WaitForChild(child, status, std::chrono::seconds(10)) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Makes the child's user the owner of `path` and of everything below it when this process is
// root; otherwise the child is this user, who owns them already.
inline void HandToUnprivilegedUser(const std::filesystem::path& path)
{
    if (::geteuid() != 0) {
        return;
    }
    (void)::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            (void)::lchown(entry.path().c_str(), kUnprivilegedId, kUnprivilegedId);
        }
    }
}
