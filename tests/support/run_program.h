// Runs a program the way a user does and collects what it shows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramRun {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct ProgramOptions {
  // Environment changes on top of the test's own: a value sets, nullopt
  // removes.
  std::map<std::string, std::optional<std::string>> env;
  // Detach from the controlling terminal (own session), as a service or a
  // remote command would run.
  bool newSession = true;
  std::string stdinText;
};

// Runs argv[0] (searched in PATH when it has no slash) with the arguments,
// waits for it and returns its exit code and both output streams.
ProgramRun runProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

}  // namespace testsupport
