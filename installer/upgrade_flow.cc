/*
 * Upgrades by running the pre-update step, ensuring the app folders, then the replacement shared
 * with updates.
 */
#include "console/console.h"
#include "files.h"
#include "flows.h"
#include "service.h"

namespace installer {

void doUpgradeInstallation(const PayloadTree& payload) {
  printNewline();
  preUpdate();
  ensureAppFolders();
  replaceInstalledProduct(payload);
  // Exact text: console transcripts.
  printFlowCompleted("✓ Upgrade completed successfully.");
}

}  // namespace installer
