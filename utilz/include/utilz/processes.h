// Running external commands with a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "utilz/error.h"

namespace utilz {

// What a command run left behind. exitCode is 0..255 when the command ended
// by itself, -1 when it never started, was killed or ended by a signal.
// output holds whatever the command wrote to its standard output, also
// when err is set.
struct CommandResult {
  std::string output;
  int exitCode = -1;
  Error err;
};

// Runs command with args and waits for it, at most timeout; on expiry the
// command's whole process group gets SIGKILL. A command without "/" is
// looked up in PATH (absolute entries only) and runs in the caller's
// working directory; a path runs in its own folder. Standard input is
// empty, standard error is discarded, the environment is the caller's.
// err is empty only when the command exited with status 0; otherwise it
// reads "exit status N", "signal: <name>" or why the command could not
// start. Blocks the calling thread; never leaves a child or a descriptor
// behind.
CommandResult ExecuteCommandEx(std::chrono::nanoseconds timeout, const std::string& command,
                               const std::vector<std::string>& args);

// The same for the program file open at programFd, whose absolute path
// was command: the child runs those very bytes (not whatever the path names
// by the time it starts), in command's folder, with command as its name.
CommandResult ExecuteOpenProgram(std::chrono::nanoseconds timeout, int programFd, const std::string& command,
                                 const std::vector<std::string>& args);

}  // namespace utilz
