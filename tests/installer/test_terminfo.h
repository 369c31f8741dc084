// A private terminal description database with entries the system's does
// not have, for tests that point TERMINFO at it.
#pragma once

#include <fstream>
#include <string>

#include "run_program.h"

namespace consoletest {

// zelk-mono has no colours, zelk-eight has eight, and zelk-color-mono is
// named for colour but has none.
inline constexpr const char* kTerminfoEntries =
    "zelk-mono|test terminal without colours,\n"
    "\tam, cols#80,\n"
    "zelk-eight|test terminal with eight colours,\n"
    "\tam, cols#80, colors#8, pairs#64,\n"
    "zelk-color-mono|test terminal named for colour but without any,\n"
    "\tam, cols#80,\n";

// Compiles the entries into dir/terminfo and returns that path; the error
// output of the compiler when it fails.
inline bool makeTerminfoDatabase(const std::string& dir, std::string& path, std::string& error) {
  const std::string source = dir + "/entries.src";
  std::ofstream(source) << kTerminfoEntries;
  path = dir + "/terminfo";
  testsupport::ProgramRun run = testsupport::runProgram({"tic", "-o", path, source});
  error = run.err;
  return run.exitCode == 0;
}

}  // namespace consoletest
