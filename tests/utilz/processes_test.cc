#include "utilz/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alarm_storm.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

utilz::CommandResult sh(const std::string& script, std::vector<std::string> extra = {},
                        std::chrono::nanoseconds timeout = 30s) {
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), extra.begin(), extra.end());
  return utilz::ExecuteCommandEx(timeout, "/bin/sh", args);
}

std::string canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Changes the working directory for one test.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class ExecuteCommandExTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ExecuteCommandExTest, ExitStatusAndStandardError) {
  struct Case {
    const char* script;
    std::string output;
    int exitCode;
    std::string error;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "out\n", 3, "exit status 3"},
      {"echo fine", "fine\n", 0, ""},
      {"printf 'no newline'; exit 1", "no newline", 1, "exit status 1"},
      {"echo err >&2; exit 255", "", 255, "exit status 255"},
      {"exit 0", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    utilz::CommandResult r = sh(c.script);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err.message(), c.error);
  }
}

TEST_F(ExecuteCommandExTest, EndedBySignal) {
  struct Case {
    const char* signal;
    const char* error;
  } cases[] = {
      {"TERM", "signal: terminated"},
      {"KILL", "signal: killed"},
      {"HUP", "signal: hangup"},
      {"INT", "signal: interrupt"},
      {"USR1", "signal: user defined signal 1"},
      {"PIPE", "signal: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    utilz::CommandResult r = sh("echo partial; kill -" + std::string(c.signal) + " $$");
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_EQ(r.output, "partial\n");
  }
}

// The kill reaches the command's descendants too, and what was written
// before it is kept.
TEST_F(ExecuteCommandExTest, TimeoutKillsTheProcessGroup) {
  const auto start = Clock::now();
  utilz::CommandResult r = sh("sleep 60 & echo $!; echo before; sleep 60", {}, 300ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.err.message(), "signal: killed");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 30s) << "waited for the child instead of killing it";

  std::istringstream lines(r.output);
  pid_t grandchild = 0;
  std::string second;
  lines >> grandchild >> second;
  EXPECT_EQ(second, "before");
  ASSERT_GT(grandchild, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  bool dead = false;
  for (int i = 0; i < 200 && !dead; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    dead = !(stat >> pid >> comm >> state) || state == "Z";
    if (!dead) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dead);
}

TEST_F(ExecuteCommandExTest, CommandsThatCannotStart) {
  const std::string plain = dir_.Write("plain", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string command;
    std::string error;
    int errnum;
  } cases[] = {
      {"zelk-no-such-command", "exec: \"zelk-no-such-command\": executable file not found in $PATH", ENOENT},
      {"", "exec: \"\": executable file not found in $PATH", ENOENT},
      {dir_ / "missing", "exec: \"" + (dir_ / "missing") + "\": No such file or directory", ENOENT},
      {plain, "exec: \"" + plain + "\": Permission denied", EACCES},
      {dir_.path() + "/", "", EACCES},
      {dir_ / "no-folder/cmd", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    utilz::CommandResult r = utilz::ExecuteCommandEx(10s, c.command, {});
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.output, "");
    ASSERT_FALSE(r.err.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.message(), c.error);
    }
    EXPECT_TRUE(r.err.Is(c.errnum)) << r.err.message();
  }
}

TEST_F(ExecuteCommandExTest, WorkingDirectory) {
  const std::string script = "#!/bin/sh\npwd -P\n";
  const std::string where = dir_.Write("sub/where", script, 0755);
  dir_.Write("bin/zelk-utilz-where", script, 0755);
  ScopedEnv path("PATH", (dir_ / "bin") + ":" + std::getenv("PATH"));
  ScopedChdir cwd(dir_.path());
  const std::string here = canonical(dir_.path());

  struct Case {
    std::string command, dir;
  } cases[] = {
      {where, canonical(dir_ / "sub")},        // a path runs in its folder
      {"sub/where", canonical(dir_ / "sub")},  // also a relative one
      {"./sub/where", canonical(dir_ / "sub")},
      {"zelk-utilz-where", here},  // a bare name in ours
      {"pwd", here},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    utilz::CommandResult r = utilz::ExecuteCommandEx(10s, c.command, {});
    ASSERT_OK(r.err);
    EXPECT_EQ(r.output, c.dir + "\n");
  }
}

// A bare name is never taken from a relative or empty search-path entry.
TEST_F(ExecuteCommandExTest, RelativePathEntriesAreSkipped) {
  dir_.Write("zelk-utilz-planted", "#!/bin/sh\necho planted\n", 0755);
  dir_.Write("bin/zelk-utilz-planted", "#!/bin/sh\necho planted\n", 0755);
  ScopedChdir cwd(dir_.path());
  for (const char* path : {".", "", ":/usr/bin", "bin", "./bin:/usr/bin"}) {
    SCOPED_TRACE(path);
    ScopedEnv env("PATH", path);
    utilz::CommandResult r = utilz::ExecuteCommandEx(10s, "zelk-utilz-planted", {});
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.err.message().find("executable file not found in $PATH"), std::string::npos) << r.err.message();
  }
}

TEST_F(ExecuteCommandExTest, ArgumentsAndEnvironmentPassThrough) {
  ScopedEnv env("ZELK_UTILZ_PROBE", "value with spaces");
  utilz::CommandResult r = sh("printf '[%s]' \"$@\" \"$ZELK_UTILZ_PROBE\"", {"a b", "", "c'd", "$HOME", "*"});
  ASSERT_OK(r.err);
  EXPECT_EQ(r.output, "[a b][][c'd][$HOME][*][value with spaces]");
}

// Standard input is empty, not the caller's: a reader ends at once.
TEST_F(ExecuteCommandExTest, StandardInputIsEmpty) {
  utilz::CommandResult r = sh("cat; echo \"end $?\"", {}, 10s);
  ASSERT_OK(r.err);
  EXPECT_EQ(r.output, "end 0\n");
}

// More output than a pipe holds, while the command is still running.
TEST_F(ExecuteCommandExTest, LargeOutput) {
  for (const char* tail : {"exit 0", "exit 2", "sleep 60"}) {
    SCOPED_TRACE(tail);
    utilz::CommandResult r = sh(std::string("yes 0123456789abcde | head -c 1048576; ") + tail, {}, 3s);
    ASSERT_EQ(r.output.size(), 1048576u);
    EXPECT_EQ(r.output.substr(0, 16), "0123456789abcde\n");
    EXPECT_EQ(r.output.find_first_not_of("0123456789abcde\n"), std::string::npos);
  }
}

// A descendant that keeps the output pipe open does not hold the caller
// once the command itself has ended.
TEST_F(ExecuteCommandExTest, LingeringDescendantDoesNotBlock) {
  const auto start = Clock::now();
  utilz::CommandResult r = sh("sleep 60 & echo $!", {}, 60s);
  const auto took = Clock::now() - start;
  ASSERT_OK(r.err);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_LT(took, 30s);
  const pid_t grandchild = std::atoi(r.output.c_str());
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

// The output closes long before the command ends.
TEST_F(ExecuteCommandExTest, OutputClosedEarly) {
  utilz::CommandResult r = sh("echo first; exec >&-; sleep 0.3; exit 4", {}, 10s);
  EXPECT_EQ(r.output, "first\n");
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err.message(), "exit status 4");
}

// The largest time-out means no limit, not an overflowed deadline.
TEST_F(ExecuteCommandExTest, HugeTimeout) {
  utilz::CommandResult r = sh("sleep 0.2; echo slept", {}, std::chrono::nanoseconds::max());
  EXPECT_OK(r.err);
  EXPECT_EQ(r.output, "slept\n");
}

TEST_F(ExecuteCommandExTest, NonPositiveTimeoutDoesNotStart) {
  const std::string marker = dir_ / "ran";
  for (std::chrono::nanoseconds t : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    SCOPED_TRACE(t.count());
    utilz::CommandResult r = sh("touch '" + marker + "'", {}, t);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.err.ok());
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

std::vector<std::string> openFds() {
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(e.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Every path, failures included, closes what it opened and reaps its child.
TEST_F(ExecuteCommandExTest, NothingLeaks) {
  const auto before = openFds();
  sh("echo hi");
  sh("exit 9");
  sh("sleep 60", {}, 100ms);
  sh("kill -TERM $$");
  utilz::ExecuteCommandEx(1s, "zelk-no-such-command", {});
  utilz::ExecuteCommandEx(1s, dir_ / "missing", {});
  sh("yes | head -c 300000");
  // The directory listing itself holds one descriptor while it runs.
  auto after = openFds();
  EXPECT_EQ(after, before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Descriptors the caller left inheritable do not reach the command.
TEST_F(ExecuteCommandExTest, CallerDescriptorsStayWithTheCaller) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 77), 77);
  ::close(fd);
  utilz::CommandResult r = sh("cd /proc/$$/fd && echo *");
  ::close(77);
  ASSERT_OK(r.err);
  std::istringstream words(r.output);
  std::string w;
  while (words >> w) EXPECT_NE(w, "77");
}

// Signals landing on the caller's thread while it waits change nothing.
TEST_F(ExecuteCommandExTest, InterruptedWaitsResume) {
  testsupport::AlarmStorm storm;
  utilz::CommandResult ok = sh("sleep 0.3; echo done");
  utilz::CommandResult killed = sh("echo started; sleep 60", {}, 300ms);
  storm.stop();

  EXPECT_GT(testsupport::AlarmStorm::count(), 10);
  EXPECT_OK(ok.err);
  EXPECT_EQ(ok.output, "done\n");
  EXPECT_EQ(killed.err.message(), "signal: killed");
  EXPECT_EQ(killed.output, "started\n");
}

// An open program runs as the file that was opened, whatever its path names
// by the time it starts, in its path's folder, with nothing else of the
// caller's descriptors.
TEST(ExecuteOpenProgramTest, RunsTheOpenedFileNotWhatThePathNamesNow) {
  TempDir dir;
  const std::string path = dir.Write("prog", "#!/bin/sh\necho opened $(pwd) $1; ls /proc/self/fd | wc -l\n", 0755);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  dir.Write("other", "#!/bin/sh\necho swapped\n", 0755);
  ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
  const int extra = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  utilz::CommandResult r = utilz::ExecuteOpenProgram(30s, fd, path, {"arg"});
  ::close(extra);
  EXPECT_OK(r.err);
  // 0, 1, 2, the program's own 3, and the descriptor ls reads with.
  EXPECT_EQ(r.output, "opened " + canonical(dir.path()) + " arg\n5\n");
  ::close(fd);

  utilz::CommandResult relative = utilz::ExecuteOpenProgram(30s, 0, "prog", {});
  EXPECT_TRUE(relative.err.Is(EINVAL)) << relative.err.message();
}

}  // namespace
