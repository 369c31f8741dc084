#include "os_linux.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "run_log.h"
#include "service_state.h"
#include "step.h"
#include "utilz/processes.h"

namespace installer {

namespace {

// start and restart last until the service is ready, which may take the
// whole start wait. status shows no journal lines: only its exit status is
// read.
utilz::CommandResult runSystemctl(const std::string& verb, const std::string& serviceName) {
  const bool starts = verb == "start" || verb == "restart";
  const std::chrono::nanoseconds timeout =
      starts ? std::max<std::chrono::nanoseconds>(serviceStartWait(), kSystemctlTimeout) : kSystemctlTimeout;
  if (verb == "status") return utilz::ExecuteCommandEx(timeout, "systemctl", {verb, "--lines=0", serviceName});
  return utilz::ExecuteCommandEx(timeout, "systemctl", {verb, serviceName});
}
utilz::Error systemctl(const std::string& verb, const std::string& serviceName) {
  return runSystemctl(verb, serviceName).err;
}

// The entry lines of the sys operations name the service.
auto withServiceName(const std::string& serviceName) {
  return [&serviceName](loglib::LogEntry e) { return std::move(e).Str("serviceName", serviceName); };
}

// One systemctl verb on the service and the step's debug lines around it:
// what it does, then its failure (an error line) or its outcome.
struct systemctlLines {
  const char* verb;
  const char* doing;
  const char* failed;
  const char* done;
};

// Forgets the failed state of the service and of the socket unit it is
// started through wherever systemd's start limit holds it; false when it
// holds neither. A refused socket unit fails the service's start too.
bool resetStartLimit(const std::string& serviceName) {
  bool held = false;
  for (const std::string& unit : {serviceName, serviceName + ".socket"}) {
    if (sysServiceResult(unit) != "start-limit-hit") continue;
    sysResetFailedService(unit);
    held = true;
  }
  return held;
}

// With retryAfterReset a verb refused for the start limit runs once more
// after the failed states are forgotten; any other failure (a daemon that
// never gets ready) is not waited out twice. A verb asked ahead is not run
// again.
utilz::Error loggedSystemctl(const stepScope& step, const std::string& serviceName, const systemctlLines& lines,
                             bool retryAfterReset = false, const askedAhead* ahead = nullptr) {
  step.debug().Str("serviceName", serviceName).Comment("%s", lines.doing).Write();
  utilz::Error err = ahead ? ahead->answer().said.err : systemctl(lines.verb, serviceName);
  // systemd's start limit is the one refusal that a reset clears.
  if (!err.ok() && retryAfterReset && resetStartLimit(serviceName)) err = systemctl(lines.verb, serviceName);
  if (!err.ok()) {
    withError(step.error().Str("serviceName", serviceName), err).Comment("%s", lines.failed).Write();
    return err;
  }
  step.debug().Str("serviceName", serviceName).Comment("%s", lines.done).Write();
  return {};
}

}  // namespace

std::chrono::milliseconds serviceStartWait() {
  const std::chrono::milliseconds full = kServiceStartTimeout;
  const char* text = std::getenv(kServiceStartWaitVariable);
  if (text == nullptr) return full;
  long long ms = 0;
  const char* end = text + std::strlen(text);
  auto [rest, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || rest != end || ms < 1 || ms > full.count()) return full;
  return std::chrono::milliseconds(ms);
}

namespace {
utilz::CommandResult showVersion() {
  return utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {"show", "--property=Version", "--value"});
}
}  // namespace

askedAhead askSystemd() { return askedAhead(showVersion); }

utilz::Error sysSystemdAnswers(const askedAhead* ahead) {
  stepScope step(stepLevel::trace, kSvc, "sysSystemdAnswers");
  const utilz::CommandResult r = servesNow(ahead) ? ahead->answer().said : showVersion();
  if (r.err.ok())
    step.debug().Str("version", r.output.substr(0, r.output.find('\n'))).Comment("systemd answers").Write();
  return r.err;
}

askedAhead askServiceExists(const std::string& serviceName) {
  return askedAhead([serviceName] { return runSystemctl("status", serviceName); });
}

// Exact text: stored logs (the sys operations below), and the wait's error
// text in console transcripts.

bool sysServiceExists(const std::string& serviceName, const askedAhead* ahead) {
  stepScope step(stepLevel::trace, kSvc, "sysServiceExists", withServiceName(serviceName));
  return loggedSystemctl(step, serviceName,
                         {"status", "Checking if service exists", "Error checking if service exists", "Service exists"},
                         false, servesNow(ahead) ? ahead : nullptr)
      .ok();
}

bool sysIsServiceActive(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysIsServiceActive", withServiceName(serviceName));
  return loggedSystemctl(
             step, serviceName,
             {"is-active", "Checking if service is active", "Error checking if service is active", "Service is active"})
      .ok();
}

bool sysServiceRegistered(const std::string& serviceName) {
  auto state = sysServiceState(serviceName);
  return state.ok() && state.value().loadState == "loaded";
}

void sysResetFailedService(const std::string& serviceName) {
  if (utilz::Error err = systemctl("reset-failed", serviceName); !err.ok()) {
    withError(logger().Dbg().Svc(kSvc).Fn("sysResetFailedService").Str("serviceName", serviceName), err)
        .Comment("Nothing to reset")
        .Write();
  }
}

utilz::Error sysStopService(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysStopService", withServiceName(serviceName));
  return loggedSystemctl(step, serviceName,
                         {"stop", "Stopping service", "Error stopping service", "Service stopped successfully"});
}

utilz::Error sysStartService(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysStartService", withServiceName(serviceName));

  // A failed state or the starts of earlier runs must not make systemd
  // refuse this one; the reset waits for a refusal, as most starts meet none
  // and each systemctl run costs a round trip to systemd.
  if (utilz::Error err = loggedSystemctl(
          step, serviceName, {"start", "Starting service", "Error starting service", "Waiting for service to start"},
          true);
      !err.ok()) {
    return err;
  }
  return sysWaitForService(serviceName, serviceStartWait());
}

utilz::Error sysRestartService(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysRestartService", withServiceName(serviceName));
  // Updates restart the service run after run: waiting for a refusal would
  // let the restarts reach the start limit, which also stops the socket
  // unit that holds the web port (clients are refused until the next run).
  sysResetFailedService(serviceName);
  if (utilz::Error err = loggedSystemctl(
          step, serviceName,
          {"restart", "Restarting service", "Error restarting service", "Waiting for service to start"});
      !err.ok()) {
    return err;
  }
  return sysWaitForService(serviceName, serviceStartWait());
}

std::string sysServiceResult(const std::string& unit) {
  utilz::CommandResult r =
      utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {"show", "--property=Result", "--value", unit});
  return r.err.ok() ? r.output.substr(0, r.output.find('\n')) : std::string();
}

// Exact text: stored logs.
utilz::Error sysDaemonReload() {
  stepScope step(stepLevel::trace, kSvc, "sysDaemonReload");
  utilz::Error err = utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {"daemon-reload"}).err;
  if (!err.ok()) step.error().Error(err).Comment("Error reloading systemd").Write();
  return err;
}

std::vector<std::string> sysJournalTail(const std::vector<std::string>& units,
                                        std::chrono::system_clock::time_point since, std::size_t count) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since.time_since_epoch()).count();
  std::vector<std::string> args = {
      "--no-pager", "--quiet", "-o", "cat", "-n", std::to_string(count), "--since", "@" + std::to_string(secs)};
  for (const std::string& u : units) args.insert(args.end(), {"-u", u});
  utilz::CommandResult r = utilz::ExecuteCommandEx(std::chrono::seconds(10), "journalctl", args);
  std::vector<std::string> lines;
  if (!r.err.ok()) return lines;
  std::size_t from = 0;
  while (from < r.output.size()) {
    const auto end = std::min(r.output.find('\n', from), r.output.size());
    if (end > from) lines.push_back(r.output.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

utilz::Error sysWaitForService(const std::string& serviceName, std::chrono::nanoseconds timeout) {
  stepScope step(stepLevel::trace, kSvc, "sysWaitForService", [&](loglib::LogEntry e) {
    return std::move(e).Str("serviceName", serviceName).Dur("timeout", timeout);
  });

  // A service that tells systemd when it is ready is active when its
  // start returns: the first check comes at once.
  const auto start = std::chrono::steady_clock::now();
  for (bool first = true; std::chrono::steady_clock::now() - start <= timeout; first = false) {
    if (!first) std::this_thread::sleep_for(kServicePollInterval);
    if (systemctl("is-active", serviceName).ok()) {
      step.debug().Str("serviceName", serviceName).Comment("Service is now active").Write();
      return {};
    }
  }
  step.error().Str("serviceName", serviceName).Comment("Timeout waiting for service to start").Write();
  return utilz::Error::New("timeout waiting for service to start");
}

}  // namespace installer
