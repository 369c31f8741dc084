// What "zelk-setup install" shows up to the consent step, run the way a
// user runs it, on a machine without the product.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"
#include "test_terminfo.h"

namespace {

using testsupport::ProgramOptions;
using testsupport::ProgramRun;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;

using testsupport::kSetup;

bool daemonInstalledOnHost() { return std::filesystem::exists("/opt/Quelvanta/ZELK/zelkd"); }

std::string separator() {
  std::string s;
  for (int i = 0; i < 78; ++i) s += "─";
  return s;
}

// No controlling terminal (own session), nothing on standard input, the
// log in the test's folder, and only the given colour variables.
ProgramOptions noTerminal(const TempDir& dir, const std::map<std::string, std::optional<std::string>>& colour) {
  ProgramOptions options;
  options.newSession = true;
  options.env = {{"TMPDIR", dir.path()},      {"NO_COLOR", std::nullopt},     {"FORCE_COLOR", std::nullopt},
                 {"COLORTERM", std::nullopt}, {"TERM_PROGRAM", std::nullopt}, {"TERM", std::nullopt}};
  for (const auto& [k, v] : colour) options.env[k] = v;
  return options;
}

class InstallConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (daemonInstalledOnHost()) GTEST_SKIP() << "the product is installed on this machine";
  }
  TempDir dir_;
};

// Without a terminal nobody can accept: the notice and the question show,
// the answer is no, and the run ends cleanly with nothing installed.
TEST_F(InstallConsentTest, NoTerminalDeclines) {
  ProgramRun run = runProgram({kSetup, "install"}, noTerminal(dir_, {{"NO_COLOR", "1"}}));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string& out = run.out;
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"banner art first", "  ___ "},
      {"banner lines",
       "\n\n» Version: 3.1.2 • Operating System: linux • Architecture: amd64\n"
       "» Install type: new installation\n\n"
       "» Validating installer signature... ✓ DONE\n\n" +
           separator() + "\n\n"},
      {"EULA heading", "\n» End User License Agreement (EULA):\n\n"},
      {"EULA address", "  The full EULA is available at: https://"},
      {"question, answer and abort",
       "  Installation will abort if you do not accept.\n\n"
       "▶ Do you accept the EULA? [y/N] \n"
       "✗ ERROR\n"
       "⊙ Installation aborted by user.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  EXPECT_EQ(out.find(cases[0].want), 0u);
  // The abort is the last word: no separator or step after it.
  EXPECT_EQ(out.rfind(cases[4].want), out.size() - cases[4].want.size()) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "escape byte with NO_COLOR";
}

// Output to a file still carries the 24-bit sequences when the environment
// describes a colour terminal.
TEST_F(InstallConsentTest, ColourTerminalWritesSequencesToAFile) {
  const std::string file = dir_.path() + "/out.txt";
  ProgramOptions options = noTerminal(dir_, {{"TERM", "xterm-256color"}});
  ProgramRun run = runProgram({"sh", "-c", "exec \"$0\" install > \"$1\"", kSetup, file}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string out = readFile(file);
  const std::string sequences[] = {
      "\x1b[38;2;244;91;6m  ___ ",                                     // banner art
      "\x1b[38;2;102;102;102m» Version: \x1b[0m\x1b[38;2;0;122;255m",  // label, value
      "\x1b[38;2;0;193;89mnew installation\x1b[0m",
      "\x1b[38;2;0;158;255mhttps://",                         // EULA address
      "\x1b[37;1m▶ Do you accept the EULA? [y/N] \x1b[0m\n",  // prompt style
      "\x1b[38;2;255;94;59m✗ ERROR\x1b[0m\n",
      "\x1b[38;2;255;59;48m⊙ Installation aborted by user.\x1b[0m\n",
  };
  for (const std::string& s : sequences) {
    SCOPED_TRACE(s);
    EXPECT_NE(out.find(s), std::string::npos) << out;
  }
}

// The shipped program reads the terminal description database: an entry
// with colours gets the sequences, one without gets plain text.
TEST_F(InstallConsentTest, TerminalDatabaseDecidesColour) {
  std::string database, error;
  ASSERT_TRUE(consoletest::makeTerminfoDatabase(dir_.path(), database, error)) << error;
  struct Case {
    const char* term;
    bool colour;
  };
  const Case cases[] = {{"zelk-eight", true}, {"zelk-mono", false}, {"zelk-color-mono", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    ProgramRun run = runProgram({kSetup, "install"}, noTerminal(dir_, {{"TERM", c.term}, {"TERMINFO", database}}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("⊙ Installation aborted by user."), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\x1b[38;2;244;91;6m") != std::string::npos, c.colour) << run.out;
    if (!c.colour) {
      EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    }
  }
}

// Silent mode skips the notice and the question. Run as an unprivileged
// user, so that the steps which follow the consent cannot touch the machine.
TEST_F(InstallConsentTest, SilentModeAsksNothing) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  std::vector<std::string> argv = {kSetup, "install", "--silent"};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  ProgramRun run = runProgram(argv, noTerminal(dir_, {{"NO_COLOR", "1"}}));
  const std::string& out = run.out;
  // Unprivileged, the run then stops at its check for root, before any
  // change.
  EXPECT_NE(out.find("» Install type: new installation\n\n"
                     "» Validating installer signature... ✓ DONE\n\n"
                     "✓ Silent mode enabled, proceeding with installation without confirmation.\n"
                     "\n"
                     "✗ ERROR: zelk-setup install must be run as root (for example: sudo zelk-setup install)\n"),
            std::string::npos)
      << out << run.err;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(out.find("EULA"), std::string::npos) << out;
  EXPECT_EQ(out.find("[y/N]"), std::string::npos) << out;
}

}  // namespace
