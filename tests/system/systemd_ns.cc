/*
 * Boots a private systemd through the script's "start", keeping the PID it prints, and runs "stop"
 * on destruction only if a PID was obtained. sh enters that PID's mount, PID and network
 * namespaces with nsenter; unitProperty and isActive are systemctl calls through sh. A failed boot
 * leaves pid_ at -1 and the message in bootError_, so callers check ok() first.
 */
#include "systemd_ns.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>

namespace systemtest {

namespace {

const std::string kScript = std::string(ZELK_SOURCE_DIR) + "/tests/system/systemd-ns.sh";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

std::string buildPath(const std::string& relative) { return std::string(ZELK_BUILD_DIR) + "/" + relative; }

SystemdNamespace::SystemdNamespace(const std::string& testName) {
  // The counter with getpid keeps namespaces of one test name apart, within a process and across
  // processes.
  static std::atomic<int> counter{0};
  // Under the build folder: the namespace hides /tmp behind its own tmpfs.
  results_ =
      buildPath("system-results/" + testName + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(results_);
  std::filesystem::create_directories(results_);
  testsupport::ProgramRun run = testsupport::runProgram({kScript, "start", results_});
  const std::string out = trimmed(run.out);
  // Trimmed output must be digits only: "1234\n" passes as 1234, while empty or other text counts
  // as a failed boot, so stol sees only digits.
  if (run.exitCode != 0 || out.empty() || out.find_first_not_of("0123456789") != std::string::npos) {
    bootError_ = "systemd-ns.sh start: exit " + std::to_string(run.exitCode) + "\n" + run.out + run.err;
    return;
  }
  pid_ = std::stol(out);
}

SystemdNamespace::~SystemdNamespace() {
  if (pid_ > 0) {
    testsupport::runProgram({kScript, "stop", std::to_string(pid_)});
    std::filesystem::remove(results_ + "/systemd.pid");
  }
}

testsupport::ProgramRun SystemdNamespace::sh(const std::string& script,
                                             const std::map<std::string, std::string>& env) const {
  // What the script's "exec" does, without a shell around it: the tests run
  // thousands of these.
  std::vector<std::string> argv{"nsenter", "-t", std::to_string(pid_), "-m", "-p", "-n"};
  // env is added only when there are variables, so it sets them before /bin/sh starts.
  if (!env.empty()) argv.push_back("env");
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.insert(argv.end(), {"/bin/sh", "-c", script});
  return testsupport::runProgram(argv);
}

std::string SystemdNamespace::unitProperty(const std::string& unit, const std::string& property) const {
  // trimmed drops the newline systemctl writes after the value.
  return trimmed(sh("systemctl show --property=" + property + " --value " + unit).out);
}

bool SystemdNamespace::isActive(const std::string& unit) const {
  return sh("systemctl is-active --quiet " + unit).exitCode == 0;
}

}  // namespace systemtest
