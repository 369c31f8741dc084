// Runs the built, signed zelk-setup inside a private systemd, the way an
// administrator runs it, and compares what it shows with a transcript kept
// in the repository.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "read_file.h"
#include "systemd_ns.h"

namespace systemtest {

struct SetupRun {
  int exitCode = -1;
  std::string out;  // standard output, as written
  std::string err;
  std::vector<std::string> rawLog;  // every line of the run's log files, in order
  std::vector<nlohmann::json> log;  // the same lines parsed (null for a line that is not JSON)

  std::string dump() const {
    std::string s = "exit " + std::to_string(exitCode) + "\nstdout:\n" + out + "stderr:\n" + err + "log:\n";
    for (const auto& l : rawLog) s += l + "\n";
    return s;
  }
  // The fn of every "+entry" line of the installer's steps, in order.
  std::vector<std::string> steps() const {
    std::vector<std::string> fns;
    for (const auto& l : log) {
      if (l.is_object() && l.value("tag", "") == "+entry" && l.value("level", "") == "info") {
        fns.push_back(l.value("fn", ""));
      }
    }
    return fns;
  }
};

struct SetupOptions {
  std::string program;  // default: the built zelk-setup
  bool colour = true;   // a 24-bit colour terminal, else NO_COLOR=1
  std::string startWaitMs = "5000";
  // Words before the command (its clean environment included), such as
  // "setpriv ..." or "unshare -m sh -c '... exec \"$0\" \"$@\"'".
  std::string wrapper;
};

inline std::string setupPath() { return buildPath("zelk-setup"); }

// A clean environment: only what a root shell without a terminal would
// have, plus the terminal description that decides colour.
inline std::string setupEnv(const SystemdNamespace& ns, const SetupOptions& o, const std::string& logDir) {
  std::string env = "env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8";
  env += " TMPDIR=" + logDir;
  env += " ZELK_SETUP_START_WAIT_MS=" + o.startWaitMs;
  env += o.colour ? " TERM=xterm-256color COLORTERM=truecolor" : " TERM=xterm-256color NO_COLOR=1";
  (void)ns;
  return env;
}

inline std::string newLogDir(const SystemdNamespace& ns) {
  static std::atomic<int> counter{0};
  const std::string dir = ns.results() + "/setup-log-" + std::to_string(counter++);
  std::filesystem::create_directories(dir);
  // Like /tmp, so a run as another user can log too.
  std::filesystem::permissions(dir, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  return dir;
}

inline void readLog(const std::string& dir, SetupRun& r) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The link first: a sticky folder keeps root from following another user's.
    if (e.is_symlink() || !e.is_regular_file() || e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      r.rawLog.push_back(line);
      r.log.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
}

// Runs "zelk-setup ARGS" inside the namespace without a terminal (its own
// session, nothing on standard input).
inline SetupRun runSetup(const SystemdNamespace& ns, const std::string& args, const SetupOptions& o = {}) {
  const std::string logDir = newLogDir(ns);
  const std::string program = o.program.empty() ? setupPath() : o.program;
  testsupport::ProgramRun run = ns.sh("cd / && exec setsid -w " + o.wrapper + " " + setupEnv(ns, o, logDir) + " " +
                                      program + " " + args + " </dev/null");
  SetupRun r{run.exitCode, run.out, run.err, {}, {}};
  readLog(logDir, r);
  return r;
}

// The console output as kept in a transcript: escape characters written as
// "\e", the run log's path as "<log>"; a line the progress bar redrew shows
// its last drawing only. On a bar's line the fill becomes "<bar>" and the
// amounts, rate and times go:
// the bar gives up room to the rate's text, which varies from run to run,
// and drops the times, then the amounts, when the line gets too long.
inline std::string normaliseBar(const std::string& line) {
  static const std::regex kEscape("\x1b\\[[0-9;]*m");
  static const std::regex kRate(R"(\d+(\.\d+)? ?[kMG]?B/s)");
  static const std::regex kTime(R"(\b\d+(\.\d+)?(ns|µs|ms|s|m|h)\b|\b\d+:\d\d(:\d\d)?\b)");
  static const std::regex kAmounts(R"(\((\d+(\.\d+)? ?[kMG]?B)/\1, )");
  static const std::regex kFill("[=>-]+");
  static const std::regex kTail(R"( \(<size>/<size>, <rate>\)| \[<time>:(<time>|\?)\])");
  std::string result;
  auto text = [&](const std::string& piece) {
    std::string t = std::regex_replace(piece, kRate, "<rate>");
    t = std::regex_replace(t, kTime, "<time>");
    t = std::regex_replace(t, kAmounts, "(<size>/<size>, ");
    t = std::regex_replace(t, kTail, "");
    if (std::regex_match(t, kFill)) t = "<bar>";
    result += t;
  };
  auto pos = line.cbegin();
  for (std::sregex_iterator it(line.begin(), line.end(), kEscape), end; it != end; ++it) {
    text(std::string(pos, (*it)[0].first));
    result += it->str();
    pos = (*it)[0].second;
  }
  text(std::string(pos, line.cend()));
  return result;
}

inline std::string normalise(const std::string& out) {
  // The run log's path names the test's folder and the time of the run.
  static const std::regex kLogPath(R"(/\S*/zelk-setup-\d{8}-\d{6}(-[0-9a-f]{8})?\.jsonl)");
  std::string result;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto cr = line.rfind('\r');
    if (cr != std::string::npos) {
      line = normaliseBar(line.substr(cr + 1));
    } else if (line.find("» Copying file") != std::string::npos) {
      line = normaliseBar(line);  // written once, without a terminal
    }
    line = std::regex_replace(line, kLogPath, "<log>");
    std::string shown;
    for (char c : line) {
      if (c == '\x1b') {
        shown += "\\e";
      } else {
        shown += c;
      }
    }
    result += shown + "\n";
  }
  if (!out.empty() && out.back() != '\n') result.pop_back();
  return result;
}

// The output without its colour sequences.
inline std::string plain(const std::string& out) {
  static const std::regex kColour("\x1b\\[[0-9;]*m");
  return std::regex_replace(out, kColour, "");
}

// Compares the normalised output with tests/system/transcripts/NAME.txt.
// With ZELK_UPDATE_TRANSCRIPTS=1 in the environment the file is written
// instead (review the difference before committing it).
inline void expectTranscript(const std::string& name, const std::string& out) {
  const std::string path = std::string(ZELK_SOURCE_DIR) + "/tests/system/transcripts/" + name + ".txt";
  const std::string got = normalise(out);
  const char* update = std::getenv("ZELK_UPDATE_TRANSCRIPTS");
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(path))
      << "no transcript " << path << "; run with ZELK_UPDATE_TRANSCRIPTS=1\ngot:\n"
      << got;
  EXPECT_EQ(got, testsupport::readFile(path)) << "transcript " << path;
}

// Every line of the log is a JSON object with time, level and service first.
inline void expectValidLog(const SetupRun& r) {
  ASSERT_FALSE(r.rawLog.empty()) << r.dump();
  for (size_t i = 0; i < r.log.size(); ++i) {
    SCOPED_TRACE("log line " + std::to_string(i + 1) + ": " + r.rawLog[i]);
    ASSERT_TRUE(r.log[i].is_object());
    EXPECT_EQ(r.rawLog[i].rfind("{\"time\":", 0), 0u);
    EXPECT_TRUE(r.log[i].contains("level"));
  }
}

}  // namespace systemtest
