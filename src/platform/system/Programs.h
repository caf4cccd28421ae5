#pragma once
// Finding and starting other programs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The absolute path of the executable file `program` in the first folder of $PATH that holds
// one; empty when none does. Only absolute folders are searched: an empty or relative entry
// would depend on the current folder.
std::string FindOnPath(std::string_view program);

// Starts the executable file `program` (a path) with `args`, without a shell, so that no
// argument is ever taken as shell syntax. The program runs detached: it is not this process's
// child, and in a session of its own. It gets every signal at its default effect and none
// blocked, and none of this process's open files but standard input, output and error. True
// once the program runs; false when it could not be started (no such file, not executable, no
// process to be had).
bool StartDetached(const std::string& program, const std::vector<std::string>& args);

// A program started to do one thing and end (an opener such as xdg-open), whose outcome is
// learnt without waiting for it: started as StartDetached starts a program (no shell, in a
// session of its own, nobody's child to wait for, default signals, no open files of this
// process); a process of its own waits for it and reports its exit status through a pipe. The
// program runs on when this object goes.
class ProgramRun
{
public:
    // Starts `program` (a path) with `args`; nothing when no process could be had. A program
    // that cannot be executed is started all the same and ends as failed.
    static std::unique_ptr<ProgramRun> Start(const std::string& program,
                                             const std::vector<std::string>& args);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Becomes readable once the program has ended (or could not be run), for an event loop to
    // watch.
    int EndDescriptor() const { return m_end; }
    // Once EndDescriptor() is readable (before, it waits): true when the program ran and exited
    // with status 0. Asked again, it gives the same answer.
    bool Succeeded();

private:
    explicit ProgramRun(int end) : m_end(end) {}
    int m_end = -1;
    std::optional<bool> m_succeeded;
};

} // namespace sys
