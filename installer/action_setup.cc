/*
 * Holds the steps an action takes before its real work: opening the run's log, checking for root
 * and a systemd that answers, opening the payload and classifying the machine as new, update or
 * repair. On failure these helpers end the process through std::exit, failQuietly or fail instead
 * of returning. A caller that gets past them can therefore count on each precondition.
 */
#include "action_setup.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "installer/settings.h"
#include "os_linux.h"
#include "run_log.h"
#include "run_record.h"
#include "step.h"
#include "utilz/files_dirs.h"
#include "zelk_version.h"

namespace installer {

void printLogInitFailure(const utilz::Error& err, std::string_view command) {
  // Exact text: console transcripts.
  printlnColored(colorFailDetail, "Failed to initialize logger:", err);
  // The hint repeats the command so the example line can be run as shown.
  printlnColored(
      colorFailDetail, "⊙ The run's log cannot be written in", logDirectory() + ".",
      "Set TMPDIR to a folder that can be written, for example:", "TMPDIR=/var/tmp zelk-setup " + std::string(command));
}

void openRunLog(std::string_view command, const std::function<void(const utilz::Error&)>& reportFailure) {
  if (utilz::Error err = initLogger(kRunLogName); !err.ok()) {
    if (reportFailure) {
      reportFailure(err);
    } else {
      printLogInitFailure(err, command);
    }
    // The exit is reached even when reportFailure returns, so a failed log never lets the action
    // go on.
    std::exit(1);
  }
  const runLogPlace& log = runLog();
  // With a reportFailure the caller's standard output is a report, so the notice about the renamed
  // log is printed only on the console path.
  if (log.name != log.planned && !reportFailure) {
    // Exact text: console transcripts.
    printlnColored(colorError, "⚠ The log name", log.planned, "is taken in", log.dir + ";", "this run logs to",
                   runLogPath(), "instead.");
  }
}

void checkPrerequisites(std::string_view command, const askedAhead* systemd) {
  // Exact text: console transcripts and stored logs.
  stepScope step(stepLevel::trace, kSvc, "checkPrerequisites");
  const std::string run = "zelk-setup " + std::string(command);
  if (::geteuid() != 0) {
    step.error().Num("euid", ::geteuid()).Comment("Not running as root").Write();
    printlnColored(colorError, "✗ ERROR: " + run + " must be run as root (for example: sudo " + run + ")");
    failQuietly();
  }
  if (utilz::Error err = sysSystemdAnswers(systemd); !err.ok()) {
    withError(step.error(), err).Comment("systemd does not answer").Write();
    // Prefers the error's detail and falls back to its message when the detail is empty.
    const std::string& said = err.detail().empty() ? err.message() : err.detail();
    printlnColored(colorError, "✗ ERROR: " + run + " needs a running systemd, which does not answer (" + said + ")");
    failQuietly();
  }
}

flushOnReturn::~flushOnReturn() {
  // A question a flow did not need is still waited for: nothing runs on
  // once the run has ended.
  waitForQuestionsOut();
  // Status 0 is logged because this runs as an action returns normally, after any question still
  // out has finished.
  logRunEnd(0);
  logger().Flush();
}

PayloadTree openPayloadOrFail(std::string_view fn) {
  utilz::Result<PayloadTree> opened = OpenPayloadTree();
  if (!opened.ok()) {
    // Exact text: console transcripts and stored logs.
    logger()
        .Err()
        .Svc(kSvc)
        .Fn(fn)
        .Error(opened.error())
        .Comment("Failed to create sub-VFS, setup cannot continue")
        .Write();
    printlnColored(colorError, "✗ ERROR: Failed to create sub-VFS, setup cannot continue:", opened.error());
    fail();
  }
  return std::move(opened).value();
}

installType getInstallType() {
  stepScope step(stepLevel::trace, "selector", "getInstallType");

  // No daemon binary at its path means a new installation whatever the repair setting says, so
  // --repair on a bare machine still installs new.
  if (!utilz::FileExists(zelk::kDaemonPath)) return kNewInstallation;

  // Exact text: stored logs.
  step.trace().Tag("update_match").Write();
  // With the daemon present, the repair setting alone picks repair over update.
  if (!ProcessSettings().GetBool(kRepairSetting)) return kUpdate;
  step.trace().Tag("repair_match").Write();
  return kRepair;
}

}  // namespace installer
