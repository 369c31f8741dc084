#include "action_setup.h"
#include "console/banner.h"
#include "console/console.h"
#include "console/yesno.h"
#include "files.h"
#include "flows.h"
#include "installer/actions.h"
#include "installer/settings.h"
#include "run_lock.h"
#include "run_record.h"
#include "signature.h"

namespace installer {

void DoUninstall() {
  openRunLog("uninstall");
  flushOnReturn flush;
  logRunOptions("DoUninstall", {kSilentSetting, kAllowDowngradeSetting});

  printBanner(kUninstallation);
  // Asked while the setup's digest is computed.
  const askedAhead systemd = askSystemd();
  validateSignature();
  printSeparator(78);
  printNewline();

  // Exact text: console transcripts and stored logs (the answers).
  if (ProcessSettings().GetBool(kSilentSetting)) {
    logAnswer("confirmation", "confirmed by --silent");
    printlnColored(colorDone, "✓ Silent mode enabled, proceeding with uninstallation without confirmation.");
  } else {
    printlnColored(colorError, "⚠ WARNING: This will remove all application files and data.");
    printDetail("⊙ This action cannot be undone, and all data will be lost.");
    printNewline();
    const bool confirmed = yesNo("▶ Are you sure you want to uninstall the application?");
    logAnswer("confirmation", confirmed ? "confirmed" : "declined");
    if (!confirmed) {
      setRunOutcome("declined");
      printlnColored(colorDone, "✓ Uninstallation aborted by user.");
      return;
    }
  }

  printNewline();
  // Nothing, the lock file included, is made before the checks pass.
  checkPrerequisites("uninstall", &systemd);
  // After the question: a person's answer must not hold up other runs.
  takeRunLock(utilz::LockKind::exclusive);
  removeLeftoverTemporaries();
  doUninstall();
}

}  // namespace installer
