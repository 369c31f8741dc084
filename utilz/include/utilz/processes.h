// Running external commands with a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utilz/error.h"

namespace utilz {

// At most this much of a command's standard error is kept; the rest is
// read and dropped.
inline constexpr size_t kErrorOutputLimit = 64 * 1024;

// What a command run left behind. exitCode is 0..255 when the command ended
// by itself, -1 when it never started, was killed or ended by a signal.
// output holds whatever the command wrote to its standard output, also
// when err is set; errorOutput the first kErrorOutputLimit bytes of its
// standard error.
struct CommandResult {
  std::string output;
  std::string errorOutput;
  int exitCode = -1;
  Error err;
};

// Runs command with args and waits for it, at most timeout; on expiry the
// command's whole process group gets SIGKILL. A command without "/" is
// looked up in PATH (absolute entries only) and runs in the caller's
// working directory; a path runs in its own folder. Standard input is
// empty, the environment is the caller's.
// err is empty only when the command exited with status 0; otherwise it
// reads "exit status N", "signal: <name>" or why the command could not
// start, and its detail() holds the command's own words: its first lines
// (of standard error, else of standard output) on one line, after the
// command's name ("systemctl: Interactive authentication required."), with
// control characters replaced, empty when it wrote nothing. Blocks the
// calling thread; never leaves a child or a descriptor behind.
CommandResult ExecuteCommandEx(std::chrono::nanoseconds timeout, const std::string& command,
                               const std::vector<std::string>& args);

// The same for the program file open at programFd, whose absolute path
// was command: the child runs those very bytes (not whatever the path names
// by the time it starts), in command's folder, with command as its name.
CommandResult ExecuteOpenProgram(std::chrono::nanoseconds timeout, int programFd, const std::string& command,
                                 const std::vector<std::string>& args);

}  // namespace utilz
