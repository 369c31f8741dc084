#include "action_setup.h"

#include <cstdlib>

#include "installer/settings.h"
#include "run_log.h"
#include "step.h"
#include "utilz/files_dirs.h"
#include "zelk_version.h"

namespace installer {

void openRunLog(const std::function<void(const utilz::Error&)>& reportFailure) {
  // Exact text: console transcripts.
  if (utilz::Error err = initLogger(kRunLogName); !err.ok()) {
    if (reportFailure) {
      reportFailure(err);
    } else {
      printlnColored(colorFailDetail, "Failed to initialize logger:", err);
    }
    std::exit(1);
  }
  const runLogPlace& log = runLog();
  if (log.name != log.planned && !reportFailure) {
    printlnColored(colorError, "⚠ The log name", log.planned, "is taken in", log.dir + ";", "this run logs to",
                   log.dir + "/" + log.name + ".jsonl", "instead.");
  }
}

flushOnReturn::~flushOnReturn() { logger().Flush(); }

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

  if (!utilz::FileExists(zelk::kDaemonPath)) return kNewInstallation;

  // Exact text: stored logs.
  step.trace().Tag("update_match").Write();
  if (!ProcessSettings().GetBool(kRepairSetting)) return kUpdate;
  step.trace().Tag("repair_match").Write();
  return kRepair;
}

}  // namespace installer
