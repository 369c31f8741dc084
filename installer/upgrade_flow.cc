#include "console/console.h"
#include "files.h"
#include "flows.h"
#include "service.h"

namespace installer {

void doUpgradeInstallation(const payloadTree& payload) {
  printNewline();
  preUpdate();
  stopZELKService();
  ensureAppFolders();
  installFiles(payload);
  installZELKServiceIfMissing();
  startZELKService();
  postUpdate();
  installUninstaller();

  printNewline();
  printlnColored(colorSuccess, "✓ Upgrade completed successfully.");
  printNewline();
  printSeparator(79);
}

}  // namespace installer
