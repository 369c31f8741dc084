#include "installer/service.h"

#include <chrono>

#include "installer/console.h"
#include "installer/deferred_write.h"
#include "installer/logger.h"
#include "installer/os_linux.h"
#include "installer/paths.h"
#include "installer/utilities.h"
#include "utilz/processes.h"

namespace installer {

namespace {

constexpr char kSvc[] = "installer";
constexpr std::chrono::seconds kDaemonCommandTimeout{30};

}  // namespace

void installZELKService() {
  constexpr char kFn[] = "installZELKService";
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("Installing ZELK system service").Tag("+entry").Write();
  deferredWrite exitLine(logger().Inf().Svc(kSvc).Fn(kFn).Tag("+exit"));

  printStep("» Installing ZELK system service... ");
  if (sysServiceExists(kServiceName)) {
    logger().Inf().Svc(kSvc).Fn(kFn).Comment("ZELK service already exists, skipping installation").Write();
    printSkipped();
    return;
  }

  utilz::CommandResult res = utilz::ExecuteCommandEx(kDaemonCommandTimeout, kDaemonPath, {"svc", "install"});
  if (res.err) {
    logger().Err().Svc(kSvc).Fn(kFn).Error(res.err).Num("resCode", res.exitCode).Str("resOut", res.output)
        .Comment("Failed to install ZELK service").Write();
    printErrorHead();
    printDetail("⊙ Failed to install ZELK service:", res.err);
    fail();
  }
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("ZELK service installed successfully").Write();
  printDone();
}

void startZELKService() {
  constexpr char kFn[] = "startZELKService";
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("Starting ZELK system service").Tag("+entry").Write();
  deferredWrite exitLine(logger().Inf().Svc(kSvc).Fn(kFn).Tag("+exit"));

  printStep("» Starting the ZELK service... ");
  if (utilz::Error err = sysStartService(kServiceName)) {
    logger().Err().Svc(kSvc).Fn(kFn).Error(err).Comment("Unable to start ZELK service").Write();
    printErrorHead();
    printlnColored(colorFailDetail, "⊙ Unable to start service", kServiceName);
    printDetail("⊙ Reason:", err);
    printDetail("⊙ Please start it manually and try again");
    fail();
  }
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("ZELK service started successfully").Write();
  printDone();
}

void stopZELKService() {
  constexpr char kFn[] = "stopZELKService";
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("Stopping ZELK system service").Tag("+entry").Write();
  deferredWrite exitLine(logger().Inf().Svc(kSvc).Fn(kFn).Tag("+exit"));

  if (!sysServiceExists(kServiceName)) {
    logger().Inf().Svc(kSvc).Fn(kFn).Comment("ZELK service does not exist, skipping stop").Write();
    return;
  }
  if (!sysIsServiceActive(kServiceName)) {
    logger().Inf().Svc(kSvc).Fn(kFn).Comment("ZELK service is not active, skipping stop").Write();
    return;
  }

  printStep("» Stopping ZELK service... ");
  if (utilz::Error err = sysStopService(kServiceName)) {
    logger().Err().Svc(kSvc).Fn(kFn).Error(err).Comment("Unable to stop ZELK service").Write();
    printErrorHead();
    printDetail("⊙ Unable to stop ZELK service");
    printDetail("⊙ Reason:", err);
    printDetail("⊙ Please stop it manually and try again");
    fail();
  }
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("ZELK service stopped successfully").Write();
  printDone();
}

void stopAndRemoveZELKService() {
  constexpr char kFn[] = "stopAndRemoveZELKService";
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("Stopping and removing ZELK service").Tag("+entry").Write();
  deferredWrite exitLine(logger().Inf().Svc(kSvc).Fn(kFn).Tag("+exit"));

  printStep("» Stopping and removing ZELK service... ");
  utilz::CommandResult res = utilz::ExecuteCommandEx(kDaemonCommandTimeout, kDaemonPath, {"svc", "remove"});
  if (res.err) {
    logger().Err().Svc(kSvc).Fn(kFn).Error(res.err).Num("res", res.exitCode).Str("outp", res.output)
        .Comment("Failed to remove ZELK service").Write();
    printErrorHead();
    printDetail("⊙ Failed to remove ZELK service:", res.err);
    fail();
  }
  logger().Inf().Svc(kSvc).Fn(kFn).Comment("ZELK service stopped and removed successfully").Write();
  printDone();
}

}  // namespace installer
