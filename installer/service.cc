#include "service.h"

#include <chrono>

#include "console/console.h"
#include "installed_files.h"
#include "os_linux.h"
#include "run_log.h"
#include "service_state.h"
#include "step.h"
#include "unit_file.h"
#include "utilz/files_dirs.h"
#include "utilz/processes.h"
#include "zelk_version.h"

namespace installer {

namespace {

constexpr std::chrono::seconds kDaemonCommandTimeout{30};

bool stoppedByThisRun = false;

// One "zelkd svc" verb as the end of a step: its failure ends the run with
// the error block, its success completes the step line.
struct daemonServiceCommand {
  const char* verb;
  // The field names of the exit code and the output on the error line.
  const char* codeField;
  const char* outputField;
  const char* failed;
  const char* failedDetail;
  const char* succeeded;
};

void runDaemonServiceCommand(const stepScope& step, const daemonServiceCommand& c) {
  utilz::CommandResult res = utilz::ExecuteCommandEx(kDaemonCommandTimeout, zelk::kDaemonPath, {"svc", c.verb});
  if (!res.err.ok()) {
    failStep(step.error()
                 .Error(res.err)
                 .Num(c.codeField, res.exitCode)
                 .Str(c.outputField, res.output)
                 .Comment("%s", c.failed),
             {{c.failedDetail, res.err}});
  }
  step.info().Comment("%s", c.succeeded).Write();
  printDone();
}

}  // namespace

// Exact text: console transcripts and stored logs (the service steps below).
void installZELKService() {
  stepScope step(stepLevel::info, kSvc, "installZELKService", "Installing ZELK system service");

  printStep("» Installing ZELK system service... ");
  if (sysServiceExists(zelk::kServiceName)) {
    step.info().Comment("ZELK service already exists, skipping installation").Write();
    printSkipped();
    return;
  }

  runDaemonServiceCommand(step, {"install", "resCode", "resOut", "Failed to install ZELK service",
                                 "⊙ Failed to install ZELK service:", "ZELK service installed successfully"});
}

// Exact text: stored logs.
void installZELKServiceIfDrifted() {
  auto state = sysServiceState(zelk::kServiceName);
  std::string drift = unitFileDrift();
  if (drift.empty() && state.ok() &&
      (state.value().loadState != "loaded" || state.value().unitFileState != "enabled")) {
    drift = "service is " + state.value().loadState + " and " + state.value().unitFileState;
  }
  if (drift.empty() && state.ok()) return;
  logger()
      .Inf()
      .Svc(kSvc)
      .Fn("installZELKServiceIfDrifted")
      .Str("drift", state.ok() ? drift : state.error().message())
      .Comment("ZELK service registration differs from this setup")
      .Write();
  installZELKService();
}

bool serviceLeftStoppedByThisRun() { return stoppedByThisRun && !sysIsServiceActive(zelk::kServiceName); }

void startZELKService() {
  stepScope step(stepLevel::info, kSvc, "startZELKService", "Starting ZELK system service");

  printStep("» Starting the ZELK service... ");
  if (utilz::Error err = sysStartService(zelk::kServiceName); !err.ok()) {
    failStep(step.error().Error(err).Comment("Unable to start ZELK service"),
             {{"⊙ Unable to start service", zelk::kServiceName},
              {"⊙ Reason:", err},
              "⊙ Please start it manually and try again"});
  }
  stoppedByThisRun = false;
  step.info().Comment("ZELK service started successfully").Write();
  printDone();
}

void stopZELKService() {
  stepScope step(stepLevel::info, kSvc, "stopZELKService", "Stopping ZELK system service");

  if (!sysServiceExists(zelk::kServiceName)) {
    step.info().Comment("ZELK service does not exist, skipping stop").Write();
    return;
  }
  if (!sysIsServiceActive(zelk::kServiceName)) {
    step.info().Comment("ZELK service is not active, skipping stop").Write();
    return;
  }

  printStep("» Stopping ZELK service... ");
  if (utilz::Error err = sysStopService(zelk::kServiceName); !err.ok()) {
    failStep(step.error().Error(err).Comment("Unable to stop ZELK service"),
             {"⊙ Unable to stop ZELK service", {"⊙ Reason:", err}, "⊙ Please stop it manually and try again"});
  }
  stoppedByThisRun = true;
  step.info().Comment("ZELK service stopped successfully").Write();
  printDone();
}

void stopAndRemoveZELKService() {
  stepScope step(stepLevel::info, kSvc, "stopAndRemoveZELKService", "Stopping and removing ZELK service");

  printStep("» Stopping and removing ZELK service... ");
  // An uninstall cut short leaves files but no service: what is left is
  // removed, whether the base folder or only the uninstaller copy remains.
  const bool filesLeft = utilz::DirExists(zelk::kBaseFolder) || utilz::FileExists(installedUninstaller().path) ||
                         utilz::FileExists(installedUninstallerSignature().path);
  if (!utilz::FileExists(installedDaemon().path) && filesLeft && !sysServiceRegistered(zelk::kServiceName)) {
    step.info().Comment("ZELK service is already removed, skipping").Write();
    printSkipped();
    return;
  }
  runDaemonServiceCommand(step, {"remove", "res", "outp", "Failed to remove ZELK service",
                                 "⊙ Failed to remove ZELK service:", "ZELK service stopped and removed successfully"});
}

}  // namespace installer
