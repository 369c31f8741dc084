#include "console/console.h"
#include "files.h"
#include "flows.h"
#include "previous_version.h"
#include "service.h"
#include "step.h"
#include "versionprobe.h"
#include "zelk_version.h"

namespace installer {

void doUpdateOrRepairInstallation(const PayloadTree& payload, installType type) {
  // Exact text: console transcripts.
  if (type == kUpdate) {
    printStep("» Checking the installed ZELK! version... ");
    const downgradeGuard guard = guardAgainstDowngrade();
    if (!guard.refusal.ok()) {
      // The guard has logged the refusal with its fields.
      printErrorHead();
      printDetail("⊙", guard.refusal);
      fail();
    }
    printDone();
    if (!guard.downgradeFrom.empty()) {
      printlnColored(colorText, "⊙ Downgrade allowed by --allow-downgrade:", guard.downgradeFrom, "→",
                     zelk::kPackagedVersion);
    }
  }
  printNewline();

  preUpdate();
  // The previous daemon serves until the restart: the files are replaced
  // under it (a rename leaves a running program alone).
  replaceInstalledProduct(payload);
  // Exact text: console transcripts.
  printFlowCompleted("✓ Update/Repair installation completed successfully.");
}

void replaceInstalledProduct(const PayloadTree& payload) {
  const bool previousKept = keepPreviousVersionStep();
  installFiles(payload);
  installZELKServiceIfDrifted();
  restartZELKService(previousKept, /*renewUnits=*/false);
  dropPreviousVersion();
  postUpdate();
  installUninstaller();
}

}  // namespace installer
