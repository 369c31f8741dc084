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

  printNewline();
  printlnColored(colorSuccess, "✓ Uninstallation completed successfully.");
  printNewline();
  printSeparator(79);
}

}  // namespace installer
