#include "console/console.h"
#include "files.h"
#include "flows.h"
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
  stopZELKService();
  replaceInstalledProduct(payload);
  // Exact text: console transcripts.
  printFlowCompleted("✓ Update/Repair installation completed successfully.");
}

void replaceInstalledProduct(const PayloadTree& payload) {
  installFiles(payload);
  installZELKServiceIfDrifted();
  startZELKService();
  postUpdate();
  installUninstaller();
}

}  // namespace installer
