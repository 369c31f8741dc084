// The yes/no prompt answered by key presses in a real terminal: a private
// tmux server runs the probe in a pane, the test types and reads the screen.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProgramOptions;
using testsupport::ProgramRun;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;

const std::string kProbe = YESNO_PROBE;
const std::string kQuestion = "▶ Shall we go on?";

// One pane of a private tmux server, the server gone with the object.
class Pane {
 public:
  Pane(const std::string& dir, const std::string& command) : socket_(dir + "/tmux.sock") {
    ProgramRun run = tmux({"-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40", command});
    started_ = run.exitCode == 0;
    startError_ = run.err;
  }
  ~Pane() { tmux({"kill-server"}); }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }

  void sendKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  std::string screen() { return tmux({"capture-pane", "-p"}).out; }

  // Whether the screen shows the text before the deadline.
  bool waitForScreen(const std::string& text) {
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (screen().find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  ProgramRun tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-u", "-S", socket_});
    ProgramOptions options;
    options.env["TMUX"] = std::nullopt;
    options.env["NO_COLOR"] = "1";
    return runProgram(args, options);
  }

  std::string socket_;
  bool started_ = false;
  std::string startError_;
};

// Whether the file exists before the deadline.
bool waitForFile(const std::string& path) {
  for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (std::filesystem::exists(path)) return true;
  }
  return false;
}

// The probe runs in the pane (after `input`, e.g. a pipe into it); its exit
// status goes to a file, with the terminal's settings as the probe left
// them, and so does the next line the shell reads from the terminal
// afterwards, which shows whether any part of a key leaked.
std::string writeScript(const std::string& dir, const std::string& input) {
  const std::string path = dir + "/run.sh";
  std::ofstream(path) << "cd '" << dir << "'\n"
                      << input << "YESNO_PROBE_PIDFILE=pid '" << kProbe << "' '" << kQuestion << "'\n"
                      << "echo $? > status.tmp\n"
                      << "stty -a > stty\n"
                      << "mv status.tmp status\n"
                      << "IFS= read -r rest\n"
                      << "printf '%s' \"$rest\" > rest.tmp && mv rest.tmp rest\n"
                      << "exec sleep 600\n";
  return "sh '" + path + "'";
}

struct KeyCase {
  const char* name;
  std::string input;              // what runs before the probe in the pipeline
  std::vector<std::string> keys;  // tmux key names
  const char* answer;
};

// The settings a shell expects back: echo, line editing, Ctrl+C.
void expectTerminalRestored(const std::string& dir) {
  const std::string stty = readFile(dir + "/stty");
  std::set<std::string> words;
  std::istringstream in(stty);
  for (std::string w; in >> w;) words.insert(w);
  for (const char* flag : {"echo", "icanon", "isig", "ixon"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(words.count(flag), 1u) << stty;
  }
}

void runKeyCase(const KeyCase& c) {
  TempDir dir;
  Pane pane(dir.path(), writeScript(dir.path(), c.input));
  ASSERT_TRUE(pane.started()) << pane.startError();
  ASSERT_TRUE(pane.waitForScreen("[y/N]")) << pane.screen();
  pane.sendKeys(c.keys);
  ASSERT_TRUE(waitForFile(dir.path() + "/status")) << pane.screen();
  // The probe ran to its end: not interrupted, exit status 0.
  EXPECT_EQ(readFile(dir.path() + "/status"), "0\n");
  expectTerminalRestored(dir.path());
  const std::string screen = pane.screen();
  // The key is not echoed: the question's line holds the question alone.
  EXPECT_NE(screen.find(kQuestion + " [y/N]\nanswer: " + c.answer + "\n"), std::string::npos) << screen;
  pane.sendKeys({"Enter"});
  ASSERT_TRUE(waitForFile(dir.path() + "/rest")) << pane.screen();
  EXPECT_EQ(readFile(dir.path() + "/rest"), "") << "left in the terminal after the answer";
}

TEST(YesNoTerminalTest, AnsweredByOneKey) {
  const KeyCase cases[] = {
      {"Y", "", {"Y"}, "yes"},         {"y", "", {"y"}, "yes"},          {"Enter", "", {"Enter"}, "no"},
      {"n", "", {"n"}, "no"},          {"Escape", "", {"Escape"}, "no"}, {"Ctrl+C", "", {"C-c"}, "no"},
      {"arrow key", "", {"Up"}, "no"}, {"space", "", {"Space"}, "no"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    runKeyCase(c);
  }
}

// A "y" on standard input is not the terminal's key: the answer waits for
// the key typed in the terminal.
TEST(YesNoTerminalTest, StandardInputDoesNotAnswer) {
  const KeyCase cases[] = {
      {"y piped, n typed", "echo y | ", {"n"}, "no"},
      {"n piped, Y typed", "echo n | ", {"Y"}, "yes"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    runKeyCase(c);
  }
}

// Ended by a signal while it waits, the prompt gives the terminal back as
// it found it.
TEST(YesNoTerminalTest, SignalWhileAskingRestoresTerminal) {
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Pane pane(dir.path(), writeScript(dir.path(), ""));
    ASSERT_TRUE(pane.started()) << pane.startError();
    ASSERT_TRUE(pane.waitForScreen("[y/N]")) << pane.screen();
    const pid_t pid = std::stoi(readFile(dir.path() + "/pid"));
    ASSERT_EQ(::kill(pid, sig), 0);
    ASSERT_TRUE(waitForFile(dir.path() + "/status")) << pane.screen();
    EXPECT_EQ(readFile(dir.path() + "/status"), std::to_string(128 + sig) + "\n");
    expectTerminalRestored(dir.path());
  }
}

// Without a controlling terminal the question is still shown, the answer is
// no at once, and a "y" on standard input changes nothing.
TEST(YesNoTerminalTest, NoTerminalAnswersNo) {
  ProgramOptions options;
  options.newSession = true;
  options.stdinText = "y\n";
  options.env["NO_COLOR"] = "1";
  ProgramRun run = runProgram({"setsid", "-w", kProbe, kQuestion}, options);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, kQuestion + " [y/N] \nanswer: no\n");
}

}  // namespace
