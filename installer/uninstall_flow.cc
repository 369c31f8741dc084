/*
 * Uninstalls in order: pre-uninstall steps, service stop and removal, installed files, then the
 * uninstaller, before the success line.
 */
#include "console/console.h"
#include "files.h"
#include "flows.h"
#include "service.h"

namespace installer {

void doUninstall() {
  preUninstall();
  stopAndRemoveZELKService();
  removeInstallationFiles();
  removeUninstallerIfExists();
  // Exact text: console transcripts.
  printFlowCompleted("✓ Uninstallation completed successfully.");
}

}  // namespace installer
