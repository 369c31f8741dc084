// Colour judged from the terminal environment, with a private terminal
// description database beside the system's.
#include "console/color_support.h"

#include <gtest/gtest.h>

#include <string>

#include "console_capture.h"
#include "temp_dir.h"
#include "test_terminfo.h"

namespace {

using consoletest::ScopedEnv;

// Builds a private terminal description database for each test; an ASSERT failure in SetUp stops
// the test before its body runs, and database_ receives the path to pass as TERMINFO.
class ColorSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(consoletest::makeTerminfoDatabase(dir_.path(), database_, error)) << error;
  }

  testsupport::TempDir dir_;
  std::string database_;
};

TEST_F(ColorSupportTest, JudgedFromTheEnvironment) {
  struct Case {
    const char* name;
    ScopedEnv::Vars env;
    bool want;
  };
  // Precedence the cases pin: a non-empty NO_COLOR wins; FORCE_COLOR forces colour unless it is
  // "0" or "false"; COLORTERM "truecolor" or "24bit" and a set TERM_PROGRAM mean colour; otherwise
  // TERM is looked up, a known entry's colours beating its name, and an unknown name counts as
  // colour only if it contains "color".
  const Case cases[] = {
      {"nothing set", {}, false},
      {"NO_COLOR beats everything",
       {{"NO_COLOR", "1"},
        {"FORCE_COLOR", "1"},
        {"COLORTERM", "truecolor"},
        {"TERM_PROGRAM", "someterm"},
        {"TERM", "xterm-256color"}},
       false},
      {"empty NO_COLOR is not set", {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}}, true},
      {"FORCE_COLOR without a terminal", {{"FORCE_COLOR", "1"}}, true},
      {"FORCE_COLOR with a dumb terminal", {{"FORCE_COLOR", "3"}, {"TERM", "dumb"}}, true},
      {"FORCE_COLOR 0 forces nothing", {{"FORCE_COLOR", "0"}, {"TERM", "dumb"}}, false},
      {"FORCE_COLOR false forces nothing", {{"FORCE_COLOR", "false"}}, false},
      {"FORCE_COLOR 0 leaves a colour terminal alone", {{"FORCE_COLOR", "0"}, {"TERM", "xterm-256color"}}, true},
      {"COLORTERM truecolor", {{"COLORTERM", "truecolor"}}, true},
      {"COLORTERM 24bit", {{"COLORTERM", "24bit"}, {"TERM", "dumb"}}, true},
      {"COLORTERM empty", {{"COLORTERM", ""}}, false},
      {"TERM_PROGRAM", {{"TERM_PROGRAM", "someterm"}}, true},
      {"TERM empty", {{"TERM", ""}}, false},
      {"TERM dumb", {{"TERM", "dumb"}}, false},
      {"colour terminal in the system database", {{"TERM", "xterm-256color"}}, true},
      {"entry without colours", {{"TERM", "zelk-mono"}}, false},
      {"entry with eight colours", {{"TERM", "zelk-eight"}}, true},
      {"the entry beats its name", {{"TERM", "zelk-color-mono"}}, false},
      {"unknown name that says colour", {{"TERM", "zelk-unknown-256color"}}, true},
      {"unknown name with color", {{"TERM", "zelk-unknown-color"}}, true},
      {"unknown name that says nothing", {{"TERM", "zelk-unknown"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the case so TERMINFO can be added; ScopedEnv removes every colour variable not
    // listed, so nothing from the host's environment reaches the judgement.
    ScopedEnv::Vars env = c.env;
    env["TERMINFO"] = database_;
    ScopedEnv scoped(env);
    // ScopedEnv resets the kept judgement on entry, so each case is judged afresh rather than
    // reusing the previous answer.
    EXPECT_EQ(installer::colorSupportedByEnvironment(), c.want);
  }
}

// Without the database's entry the lookup must neither print nor end the
// process; a judgement that returns is the proof of the latter.
TEST_F(ColorSupportTest, UnknownTerminalIsJudgedQuietly) {
  ScopedEnv env({{"TERM", "zelk-unknown"}, {"TERMINFO", database_}});
  // captureStdout restores only standard output, so standard error is saved here and pointed back
  // after the capture.
  const int savedErr = ::dup(STDERR_FILENO);
  bool judged = true;
  const std::string out = consoletest::captureStdout([&] {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);  // both streams into the capture
    judged = installer::colorSupportedByEnvironment();
  });
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  EXPECT_FALSE(judged);
  // Empty capture means the lookup wrote nothing on either stream.
  EXPECT_EQ(out, "");
}

}  // namespace
