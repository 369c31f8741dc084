// The daemon's command line, run as the setup and a user run it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "test_support.h"

namespace {

using testsupport::kDaemon;

// The version must be the only output: exact text with its newline on standard output, nothing on
// standard error, status 0.
TEST(ZelkdCliTest, VersionPrintsPackagedVersion) {
  auto run = testsupport::runProgram({kDaemon, "version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "3.1.2\n");
  EXPECT_EQ(run.err, "");
}

// Each case is a near miss of a valid line: no command, a misspelt or extra word, a missing
// subcommand, an unknown option after run, a flag form of version; each must print nothing on
// standard output, exit 2 and show the usage on standard error.
TEST(ZelkdCliTest, UnknownCommandLinesGiveUsageAndStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"versions"},
      {"version", "extra"},
      {"svc"},
      {"svc", "start"},
      {"svc", "install", "now"},
      {"run", "--port", "80"},
      {"--version"},
  };
  for (const auto& args : cases) {
    // The joined arguments name the failing case in the trace; the empty case shows as a bare
    // "args: ".
    std::string name;
    for (const auto& a : args) name += a + " ";
    SCOPED_TRACE("args: " + name);
    std::vector<std::string> argv{kDaemon};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = testsupport::runProgram(argv);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: zelkd <command>"), std::string::npos) << run.err;
  }
}

// Help that is asked for is no error: it goes to standard output with status 0, unlike the usage
// shown for a bad line.
TEST(ZelkdCliTest, HelpGoesToStandardOutput) {
  auto run = testsupport::runProgram({kDaemon, "--help"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("svc install"), std::string::npos);
}

}  // namespace
