#pragma once
// Waits for a child process of the test, never longer than a given time: a child that hangs
// is killed, and the test fails then rather than at the test runner's time-out.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/types.h>
#include <sys/wait.h>

// True once `child` has ended within `limit`, with its status in `status`; false (and the
// child killed) when it runs longer or cannot be waited for.
inline bool WaitForChild(pid_t child, int& status, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return true;
        }
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
