#include "os_linux.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "run_log.h"
#include "step.h"
#include "utilz/processes.h"

namespace installer {

namespace {


utilz::Error systemctl(const std::string& verb, const std::string& serviceName) {
  return utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {verb, serviceName}).err;
}

// The entry lines of the sys operations name the service.
auto withServiceName(const std::string& serviceName) {
  return [&serviceName](loglib::LogEntry e) { return std::move(e).Str("serviceName", serviceName); };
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

bool sysServiceExists(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysServiceExists", withServiceName(serviceName));

  step.debug().Str("serviceName", serviceName).Comment("Checking if service exists").Write();
  if (utilz::Error err = systemctl("status", serviceName); !err.ok()) {
    step.error().Str("serviceName", serviceName).Error(err).Comment("Error checking if service exists").Write();
    return false;
  }
  step.debug().Str("serviceName", serviceName).Comment("Service exists").Write();
  return true;
}

bool sysIsServiceActive(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysIsServiceActive", withServiceName(serviceName));

  step.debug().Str("serviceName", serviceName).Comment("Checking if service is active").Write();
  if (utilz::Error err = systemctl("is-active", serviceName); !err.ok()) {
    step.error().Str("serviceName", serviceName).Error(err).Comment("Error checking if service is active").Write();
    return false;
  }
  step.debug().Str("serviceName", serviceName).Comment("Service is active").Write();
  return true;
}

bool sysServiceRegistered(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysServiceRegistered", withServiceName(serviceName));
  utilz::CommandResult r =
      utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {"show", "--property=LoadState", "--value", serviceName});
  std::string state = r.output;
  while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
  step.debug().Str("serviceName", serviceName).Str("loadState", state).Comment("Service load state").Write();
  return r.err.ok() && state == "loaded";
}

void sysResetFailedService(const std::string& serviceName) {
  if (utilz::Error err = systemctl("reset-failed", serviceName); !err.ok()) {
    logger().Dbg().Svc(kSvc).Fn("sysResetFailedService").Str("serviceName", serviceName).Error(err)
        .Comment("Nothing to reset").Write();
  }
}

utilz::Error sysStopService(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysStopService", withServiceName(serviceName));

  step.debug().Str("serviceName", serviceName).Comment("Stopping service").Write();
  if (utilz::Error err = systemctl("stop", serviceName); !err.ok()) {
    step.error().Str("serviceName", serviceName).Error(err).Comment("Error stopping service").Write();
    return err;
  }
  step.debug().Str("serviceName", serviceName).Comment("Service stopped successfully").Write();
  return {};
}

utilz::Error sysStartService(const std::string& serviceName) {
  stepScope step(stepLevel::trace, kSvc, "sysStartService", withServiceName(serviceName));

  // A failed state or the starts of earlier runs must not make systemd
  // refuse this one.
  sysResetFailedService(serviceName);
  step.debug().Str("serviceName", serviceName).Comment("Starting service").Write();
  if (utilz::Error err = systemctl("start", serviceName); !err.ok()) {
    step.error().Str("serviceName", serviceName).Error(err).Comment("Error starting service").Write();
    return err;
  }
  step.debug().Str("serviceName", serviceName).Comment("Waiting for service to start").Write();
  return sysWaitForService(serviceName, serviceStartWait());
}

utilz::Error sysWaitForService(const std::string& serviceName, std::chrono::nanoseconds timeout) {
  stepScope step(stepLevel::trace, kSvc, "sysWaitForService", [&](loglib::LogEntry e) {
    return std::move(e).Str("serviceName", serviceName).Dur("timeout", timeout);
  });

  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start <= timeout) {
    std::this_thread::sleep_for(kServicePollInterval);
    if (systemctl("is-active", serviceName).ok()) {
      step.debug().Str("serviceName", serviceName).Comment("Service is now active").Write();
      return {};
    }
  }
  step.error().Str("serviceName", serviceName).Comment("Timeout waiting for service to start").Write();
  return utilz::Error::New("timeout waiting for service to start");
}

}  // namespace installer
