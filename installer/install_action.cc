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
#include "signature.h"

namespace installer {

namespace {

// A new installation needs the user's acceptance of the EULA, or the silent
// setting; false when the user declined (the error block is printed).
bool installationAccepted(installType type) {
  if (type != kNewInstallation) return true;
  // Exact text: console transcripts.
  if (ProcessSettings().GetBool(kSilentSetting)) {
    printlnColored(colorDone, "✓ Silent mode enabled, proceeding with installation without confirmation.");
  } else {
    printEULA();
    if (!yesNo("▶ Do you accept the EULA?")) {
      printErrorHead();
      printDetail("⊙ Installation aborted by user.");
      return false;
    }
  }
  printNewline();
  return true;
}

void runInstallationFlow(const PayloadTree& payload, installType type) {
  switch (type) {
    case kNewInstallation: doNewInstallation(payload); break;
    case kUpdate:
    case kRepair: doUpdateOrRepairInstallation(payload, type); break;
    case kUpgrade: doUpgradeInstallation(payload); break;
    default:
      printErrorHead();
      printDetail("⊙ Installation type unknown. Aborting.");  // Exact text: console transcripts.
      break;
  }
}

}  // namespace

void DoInstall() {
  openRunLog();
  flushOnReturn flush;

  installType type = getInstallType();
  // Exact text: stored logs.
  logger().Inf().Svc("selector").Fn("DoInstall").Str("install_type", String(type)).Write();

  printBanner(type);
  validateSignature();
  if (!installationAccepted(type)) return;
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

  runInstallationFlow(openPayloadOrFail("installFiles"), type);
}

}  // namespace installer
