// Runs service_probe inside a private systemd and reads the setup log it
// left behind.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "systemd_ns.h"

namespace systemtest {

struct ProbeRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::vector<nlohmann::json> log;  // every line of the run's log, in order

  // Standard output with the run log's path, which names the test's folder
  // and the time, as "<log>".
  std::string console() const {
    static const std::regex kLogPath(R"(/\S*/zelk-setup-\d{8}-\d{6}(-[0-9a-f]{8})?\.jsonl)");
    return std::regex_replace(out, kLogPath, "<log>");
  }

  // The lines with this fn and comment.
  std::vector<nlohmann::json> lines(const std::string& fn, const std::string& comment) const {
    std::vector<nlohmann::json> found;
    for (const auto& l : log) {
      if (l.value("fn", "") == fn && l.value("comment", "") == comment) found.push_back(l);
    }
    return found;
  }
  bool hasTag(const std::string& fn, const std::string& tag) const {
    for (const auto& l : log) {
      if (l.value("fn", "") == fn && l.value("tag", "") == tag) return true;
    }
    return false;
  }
  std::string dump() const {
    std::string s = "exit " + std::to_string(exitCode) + "\nstdout:\n" + out + "stderr:\n" + err + "log:\n";
    for (const auto& l : log) s += l.dump() + "\n";
    return s;
  }
};

// extraEnv: more variables, e.g. PATH.
inline ProbeRun runProbe(const SystemdNamespace& ns, const std::string& args,
                         std::map<std::string, std::string> extraEnv = {}) {
  static std::atomic<int> counter{0};
  const std::string logDir = ns.results() + "/log-" + std::to_string(counter++);
  std::filesystem::create_directories(logDir);
  extraEnv["TMPDIR"] = logDir;
  extraEnv["NO_COLOR"] = "1";
  extraEnv["TERM"] = "dumb";
  const std::string probe = buildPath("tests/system/service_probe");
  testsupport::ProgramRun run = ns.sh("exec " + probe + " " + args, extraEnv);
  ProbeRun r{run.exitCode, run.out, run.err, {}};
  for (const auto& e : std::filesystem::directory_iterator(logDir)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) r.log.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
  return r;
}

}  // namespace systemtest
