#include "console/console.h"
#include "files.h"
#include "flows.h"
#include "previous_version.h"
#include "service.h"
#include "step.h"
#include "versionprobe.h"

namespace installer {

void doUpdateOrRepairInstallation(const PayloadTree& payload, installType type) {
  // Exact text: console transcripts.
  if (type == kUpdate) {
    printStep("» Checking the installed ZELK! version... ");
    if (utilz::Error refusal = guardAgainstDowngrade(); !refusal.ok()) {
      // The guard has logged the refusal with its fields.
      printErrorHead();
      printDetail("⊙", refusal);
      fail();
    }
    printDone();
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
