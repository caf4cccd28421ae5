#pragma once
// Finding and starting other programs.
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
// child, and in a session of its own. True once the program runs; false when it could not be
// started (no such file, not executable, no process to be had).
bool StartDetached(const std::string& program, const std::vector<std::string>& args);

} // namespace sys
