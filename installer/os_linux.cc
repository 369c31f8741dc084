#include "installer/os_linux.h"

#include <thread>
#include <vector>

#include "installer/deferred_write.h"
#include "installer/logger.h"
#include "utilz/processes.h"

namespace installer {

namespace {

constexpr char kSvc[] = "installer";

utilz::Error systemctl(const std::string& verb, const std::string& serviceName) {
  return utilz::ExecuteCommandEx(kSystemctlTimeout, "systemctl", {verb, serviceName}).err;
}

}  // namespace

bool sysServiceExists(const std::string& serviceName) {
  constexpr char kFn[] = "sysServiceExists";
  logger().Trc().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Tag("+entry").Write();
  deferredWrite exitLine(logger().Trc().Svc(kSvc).Fn(kFn).Tag("+exit"));

  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName)
      .Comment("Checking if service exists").Write();
  if (utilz::Error err = systemctl("status", serviceName)) {
    logger().Err().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Error(err)
        .Comment("Error checking if service exists").Write();
    return false;
  }
  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Comment("Service exists").Write();
  return true;
}

bool sysIsServiceActive(const std::string& serviceName) {
  constexpr char kFn[] = "sysIsServiceActive";
  logger().Trc().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Tag("+entry").Write();
  deferredWrite exitLine(logger().Trc().Svc(kSvc).Fn(kFn).Tag("+exit"));

  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName)
      .Comment("Checking if service is active").Write();
  if (utilz::Error err = systemctl("is-active", serviceName)) {
    logger().Err().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Error(err)
        .Comment("Error checking if service is active").Write();
    return false;
  }
  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Comment("Service is active").Write();
  return true;
}

utilz::Error sysStopService(const std::string& serviceName) {
  constexpr char kFn[] = "sysStopService";
  logger().Trc().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Tag("+entry").Write();
  deferredWrite exitLine(logger().Trc().Svc(kSvc).Fn(kFn).Tag("+exit"));

  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Comment("Stopping service").Write();
  if (utilz::Error err = systemctl("stop", serviceName)) {
    logger().Err().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Error(err)
        .Comment("Error stopping service").Write();
    return err;
  }
  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName)
      .Comment("Service stopped successfully").Write();
  return {};
}

utilz::Error sysStartService(const std::string& serviceName) {
  constexpr char kFn[] = "sysStartService";
  logger().Trc().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Tag("+entry").Write();
  deferredWrite exitLine(logger().Trc().Svc(kSvc).Fn(kFn).Tag("+exit"));

  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Comment("Starting service").Write();
  if (utilz::Error err = systemctl("start", serviceName)) {
    logger().Err().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Error(err)
        .Comment("Error starting service").Write();
    return err;
  }
  logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName)
      .Comment("Waiting for service to start").Write();
  return sysWaitForService(serviceName, kServiceStartTimeout);
}

utilz::Error sysWaitForService(const std::string& serviceName, std::chrono::nanoseconds timeout) {
  constexpr char kFn[] = "sysWaitForService";
  logger().Trc().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName).Dur("timeout", timeout)
      .Tag("+entry").Write();
  deferredWrite exitLine(logger().Trc().Svc(kSvc).Fn(kFn).Tag("+exit"));

  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start <= timeout) {
    std::this_thread::sleep_for(kServicePollInterval);
    if (systemctl("is-active", serviceName).ok()) {
      logger().Dbg().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName)
          .Comment("Service is now active").Write();
      return {};
    }
  }
  logger().Err().Svc(kSvc).Fn(kFn).Str("serviceName", serviceName)
      .Comment("Timeout waiting for service to start").Write();
  return utilz::Error::New("timeout waiting for service to start");
}

}  // namespace installer
