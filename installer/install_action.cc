#include <cstdint>
#include <optional>
#include <string>

#include "action_setup.h"
#include "console/banner.h"
#include "console/console.h"
#include "console/eula.h"
#include "console/yesno.h"
#include "files.h"
#include "flows.h"
#include "installer/actions.h"
#include "installer/settings.h"
#include "run_lock.h"
#include "run_log.h"
#include "run_record.h"
#include "signature.h"
#include "zelk_version.h"

namespace installer {

namespace {

// A new installation needs the user's acceptance of the EULA, or the silent
// setting; false when the user declined (the error block is printed).
// Exact text: console transcripts and stored logs (the answers).
bool installationAccepted(installType type) {
  if (type != kNewInstallation) {
    logAnswer("eula", "not asked (" + std::string(String(type)) + ")");
    return true;
  }
  if (ProcessSettings().GetBool(kSilentSetting)) {
    logAnswer("eula", "accepted by --silent");
    printlnColored(colorDone, "✓ Silent mode enabled, proceeding with installation without confirmation.");
  } else {
    printEULA();
    const bool accepted = yesNo("▶ Do you accept the EULA?");
    logAnswer("eula", accepted ? "accepted" : "declined");
    if (!accepted) {
      setRunOutcome("declined");
      printErrorHead();
      printDetail("⊙ Installation aborted by user.");
      return false;
    }
  }
  printNewline();
  return true;
}

void runInstallationFlow(const PayloadTree& payload, installType type, const askedAhead* running) {
  switch (type) {
    case kNewInstallation: doNewInstallation(payload, running); break;
    case kUpdate:
    case kRepair: doUpdateOrRepairInstallation(payload, type); break;
    case kUpgrade: doUpgradeInstallation(payload); break;
    default:
      setRunOutcome("unknown install type");
      printErrorHead();
      printDetail("⊙ Installation type unknown. Aborting.");  // Exact text: console transcripts.
      break;
  }
}

}  // namespace

void DoInstall() {
  openRunLog("install");
  flushOnReturn flush;

  installType type = getInstallType();
  // Exact text: stored logs.
  logger().Inf().Svc("selector").Fn("DoInstall").Str("install_type", String(type)).Write();
  logRunOptions("DoInstall", {kSilentSetting, kRepairSetting, kAllowDowngradeSetting}, true);

  printBanner(type);
  // Asked while the setup's digest is computed. Whether the service runs is
  // asked only while no run holds the lock, and its answer is used only if
  // no run took it before this one does.
  const askedAhead systemd = askSystemd();
  const std::optional<std::uint64_t> quiet = type == kNewInstallation ? runLockQuiet() : std::nullopt;
  std::optional<askedAhead> running;
  if (quiet) running.emplace(askServiceExists(zelk::kServiceName));
  validateSignature();
  if (!installationAccepted(type)) return;
  // Nothing, the lock file included, is made before the checks pass.
  checkPrerequisites("install", &systemd);
  // Not while a person reads the EULA: the lock would hold up every other
  // run meanwhile. What is installed is looked at again under it.
  takeRunLock(utilz::LockKind::exclusive);
  removeLeftoverTemporaries();
  if (const installType now = getInstallType(); now != type) {
    // Exact text: console transcripts and stored logs.
    logger()
        .Inf()
        .Svc("selector")
        .Fn("DoInstall")
        .Str("install_type", String(now))
        .Comment("Changed meanwhile")
        .Write();
    printDetail("⊙ Another run changed this machine meanwhile; install type now: " + std::string(String(now)));
    type = now;
    if (!installationAccepted(type)) return;
  }
  printSeparator(78);
  printNewline();

  // A person may have read the EULA meanwhile: then it is asked again.
  const askedAhead* stillRunning =
      running && runLockUntakenSince(*quiet) && servesNow(&*running) ? &*running : nullptr;
  runInstallationFlow(openPayloadOrFail("installFiles"), type, stillRunning);
}

}  // namespace installer
