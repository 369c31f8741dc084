#include "service.h"

#include <chrono>

#include "console/console.h"
#include "health_check.h"
#include "installed_files.h"
#include "os_linux.h"
#include "previous_version.h"
#include "run_log.h"
#include "service_state.h"
#include "step.h"
#include "unit_file.h"
#include "utilz/files_dirs.h"
#include "utilz/processes.h"
#include "versionprobe.h"
#include "zelk_version.h"

namespace installer {

namespace {

constexpr std::chrono::seconds kDaemonCommandTimeout{30};

const std::string kSocketUnit = std::string(zelk::kServiceName) + ".socket";

// The daemon's journal lines shown under a failed start.
constexpr std::size_t kJournalLines = 8;

// One "zelkd svc" verb and the texts of its outcome.
struct daemonServiceCommand {
  const char* verb;
  // The field names of the exit code and the output on the error line.
  const char* codeField;
  const char* outputField;
  const char* failed;
  const char* failedDetail;
  const char* succeeded;
};

// Exact text: stored logs.
const daemonServiceCommand kRegister{"install",
                                     "resCode",
                                     "resOut",
                                     "Failed to install ZELK service",
                                     "⊙ Failed to install ZELK service:",
                                     "ZELK service installed successfully"};

// Runs the verb; a failure is logged with the daemon's exit code, output
// and own words, and returned.
utilz::Error daemonServiceCommandLogged(const stepScope& step, const daemonServiceCommand& c) {
  utilz::CommandResult res = utilz::ExecuteCommandEx(kDaemonCommandTimeout, zelk::kDaemonPath, {"svc", c.verb});
  if (!res.err.ok()) {
    withError(step.error(), res.err)
        .Num(c.codeField, res.exitCode)
        .Str(c.outputField, res.output)
        .Comment("%s", c.failed)
        .Write();
  }
  return res.err;
}

// The verb as the end of a step: its failure ends the run with the error
// block, its success completes the step line.
void runDaemonServiceCommand(const stepScope& step, const daemonServiceCommand& c) {
  if (utilz::Error err = daemonServiceCommandLogged(step, c); !err.ok()) {
    printErrorHead();
    failDetail(c.failedDetail, err).print();
    fail();
  }
  step.info().Comment("%s", c.succeeded).Write();
  printDone();
}

}  // namespace

// Exact text: console transcripts and stored logs (the service steps below).
bool installZELKService(bool evenIfRunning, const askedAhead* running) {
  stepScope step(stepLevel::info, kSvc, "installZELKService", "Installing ZELK system service");

  printStep("» Installing ZELK system service... ");
  if (!evenIfRunning && sysServiceExists(zelk::kServiceName, running)) {
    step.info().Comment("ZELK service already exists, skipping installation").Write();
    printSkipped();
    return false;
  }

  runDaemonServiceCommand(step, kRegister);
  return true;
}

// Exact text: stored logs.
bool installZELKServiceIfDrifted() {
  auto state = sysServiceState(zelk::kServiceName);
  std::string drift = unitFileDrift();
  if (drift.empty() && state.ok() &&
      (state.value().loadState != "loaded" || state.value().unitFileState != "enabled")) {
    drift = "service is " + state.value().loadState + " and " + state.value().unitFileState;
  }
  if (auto socket = sysServiceState(kSocketUnit);
      drift.empty() && socket.ok() && socket.value().unitFileState != "enabled") {
    drift = "socket is " + socket.value().unitFileState;
  }
  if (drift.empty() && state.ok()) return false;
  logger()
      .Inf()
      .Svc(kSvc)
      .Fn("installZELKServiceIfDrifted")
      .Str("drift", state.ok() ? drift : state.error().message())
      .Comment("ZELK service registration differs from this setup")
      .Write();
  (void)installZELKService(/*evenIfRunning=*/true);  // never skipped
  return true;
}

namespace {

// Started, or restarted, and then serving the given version: systemd's
// start ends when the daemon is ready, and /health must then answer.
// Exact text: stored logs.
utilz::Error bringUp(const stepScope& step, bool restart, const std::string& version) {
  const std::chrono::milliseconds startWait = serviceStartWait();
  const std::chrono::milliseconds healthWait = std::min<std::chrono::milliseconds>(kHealthWait, startWait);
  step.info()
      .Bool("restart", restart)
      .Dur("startTimeout", startWait)
      .Dur("healthTimeout", healthWait)
      .Str("version", version)
      .Comment("Waiting for the ZELK service to serve")
      .Write();
  utilz::Error err;
  const bool socketUp = restart && sysIsServiceActive(kSocketUnit);
  const bool serviceUp = restart && sysIsServiceActive(zelk::kServiceName);
  if (socketUp && serviceUp) {
    // The socket stays open: connections wait for the new daemon.
    err = sysRestartService(zelk::kServiceName);
  } else {
    // An earlier version binds the port itself: it must let go of it
    // before systemd can take it for the socket unit.
    if (serviceUp) err = sysStopService(zelk::kServiceName);
    if (err.ok()) err = sysStartService(zelk::kServiceName);
  }
  if (!err.ok()) {
    // systemctl's status says little; systemd's result for each unit says
    // what went wrong ("exit-code", "timeout", "resources" for a port in
    // use, ...).
    // Exact text: console transcripts.
    if (const std::string socket = sysServiceResult(kSocketUnit); !socket.empty() && socket != "success") {
      return utilz::Errorf("%s cannot listen on port %d, is another program using it? (systemd: %s; %w)", kSocketUnit,
                           static_cast<int>(zelk::kWebPort), socket, err);
    }
    if (const std::string service = sysServiceResult(std::string(zelk::kServiceName) + ".service");
        !service.empty() && service != "success") {
      return utilz::Errorf("%w (systemd: %s)", err, service);
    }
    return err;
  }
  return confirmServing(version, healthWait);
}

// The error block of a start that failed: the reason, then what the
// daemon (and systemd about its units) wrote meanwhile.
// Exact text: console transcripts.
void printStartFailure(const stepScope& step, const utilz::Error& err, std::chrono::system_clock::time_point since) {
  withError(step.error(), err).Comment("Unable to start ZELK service").Write();
  printErrorHead();
  printDetail("⊙ Unable to start service " + std::string(zelk::kServiceName));
  failDetail("⊙ Reason:", err).print();
  const std::vector<std::string> journal =
      sysJournalTail({std::string(zelk::kServiceName) + ".service", kSocketUnit}, since, kJournalLines);
  if (!journal.empty()) printDetail("⊙ Last lines of the service's journal:");
  for (const std::string& line : journal) printDetail("⊙   " + line);
}

// A service left stopped, socket and all, so that systemd neither restarts
// a failing daemon in a loop nor starts it for the next connection.
void stopFailedService(const stepScope& step) {
  for (const std::string& unit : {kSocketUnit, std::string(zelk::kServiceName)}) {
    if (utilz::Error err = sysStopService(unit); !err.ok()) {
      withError(step.error().Str("unit", unit), err).Comment("Unable to stop the failed ZELK service").Write();
    }
  }
}

// The end of a start that failed with nothing to go back to.
// Exact text: console transcripts.
[[noreturn]] void failLeftStopped(const stepScope& step) {
  stopFailedService(step);
  printDetail("⊙ The ZELK service was stopped; please start it manually once the cause is fixed");
  fail();
}

}  // namespace

// Exact text: console transcripts and stored logs.
void startZELKService() {
  stepScope step(stepLevel::info, kSvc, "startZELKService", "Starting ZELK system service");

  printStep("» Starting the ZELK service... ");
  const auto since = std::chrono::system_clock::now() - std::chrono::seconds(1);
  if (utilz::Error err = bringUp(step, /*restart=*/false, zelk::kPackagedVersion); !err.ok()) {
    printStartFailure(step, err, since);
    failLeftStopped(step);
  }
  step.info().Comment("ZELK service started successfully").Write();
  printDone();
}

// Exact text: console transcripts and stored logs.
void restartZELKService(bool previousKept, bool renewUnits) {
  stepScope step(stepLevel::info, kSvc, "restartZELKService", "Restarting ZELK system service");

  printStep("» Starting the ZELK service... ");
  const auto since = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // The units as this version writes them, while the previous daemon
  // still serves: systemd reloads them without touching it.
  utilz::Error err;
  if (renewUnits) {
    if (utilz::Error reg = daemonServiceCommandLogged(step, kRegister); !reg.ok()) {
      err = utilz::Errorf("failed to install ZELK service: %w", reg);
    }
  }
  if (err.ok()) err = bringUp(step, /*restart=*/true, zelk::kPackagedVersion);
  if (err.ok()) {
    step.info().Comment("ZELK service started successfully").Write();
    printDone();
    return;
  }
  printStartFailure(step, err, since);
  if (!previousKept) {
    failLeftStopped(step);
  }

  // Back to the version that served before this run.
  if (utilz::Error back = putBackPreviousVersion(); !back.ok()) {
    withError(step.error(), back).Comment("Unable to put the previous version back").Write();
    stopFailedService(step);
    printDetail("⊙ The previous version could not be put back:", back);
    printDetail("⊙ The ZELK service is not running; run the setup again to repair it");
    fail();
  }
  // The daemon systemd is about to run anyway; one that does not say its
  // version is still confirmed by any answer of its own.
  auto previous = installedVersion(zelk::kDaemonPath);
  const std::string version = previous.ok() ? previous.value() : std::string();
  const std::string named = version.empty() ? std::string("of ZELK") : version;
  if (utilz::Error again = bringUp(step, /*restart=*/true, version); !again.ok()) {
    withError(step.error(), again)
        .Str("version", version)
        .Comment("The previous version does not serve either")
        .Write();
    stopFailedService(step);
    printDetail("⊙ The previous version " + named + " was put back but does not serve either:", again);
    printDetail("⊙ The ZELK service is not running; nothing on this machine answers on its port");
    fail();
  }
  step.info().Str("version", version).Comment("The previous version is running again").Write();
  printDetail("⊙ The previous version " + named + " is running again.");
  fail();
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
    failStep(withError(step.error(), err).Comment("Unable to stop ZELK service"),
             {"⊙ Unable to stop ZELK service", {"⊙ Reason:", err}, "⊙ Please stop it manually and try again"});
  }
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
