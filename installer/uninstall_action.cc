#include "action_setup.h"
#include "console/banner.h"
#include "console/console.h"
#include "console/yesno.h"
#include "files.h"
#include "flows.h"
#include "installer/actions.h"
#include "installer/settings.h"
#include "run_lock.h"
#include "signature.h"

namespace installer {

void DoUninstall() {
  openRunLog();
  flushOnReturn flush;

  printBanner(kUninstallation);
  validateSignature();
  printSeparator(78);
  printNewline();

  // Exact text: console transcripts.
  if (ProcessSettings().GetBool(kSilentSetting)) {
    printlnColored(colorDone, "✓ Silent mode enabled, proceeding with uninstallation without confirmation.");
  } else {
    printlnColored(colorError, "⚠ WARNING: This will remove all application files and data.");
    printDetail("⊙ This action cannot be undone, and all data will be lost.");
    printNewline();
    if (!yesNo("▶ Are you sure you want to uninstall the application?")) {
      printlnColored(colorDone, "✓ Uninstallation aborted by user.");
      return;
    }
  }

  // After the question: a person's answer must not hold up other runs.
  takeRunLock(utilz::LockKind::exclusive);
  removeLeftoverTemporaries();
  printNewline();
  doUninstall();
}

}  // namespace installer
