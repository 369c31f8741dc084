#include <optional>
#include <string>

#include "console/console.h"
#include "files.h"
#include "flows.h"
#include "os_linux.h"
#include "service.h"
#include "zelk_version.h"

namespace installer {

void doNewInstallation(const PayloadTree& payload, const askedAhead* running) {
  // Else asked while the files are copied, which starts and stops nothing.
  std::optional<askedAhead> asked;
  if (running == nullptr) running = &asked.emplace(askServiceExists(zelk::kServiceName));
  ensureAppFolders();
  installFiles(payload);
  if (installZELKService(/*evenIfRunning=*/false, running)) {
    startZELKService();
  } else {
    // A service of that name runs already, and not from the daemon just
    // installed: this daemon's units, then a restart onto it.
    restartZELKService(/*previousKept=*/false, /*renewUnits=*/true);
  }
  postInstall();
  installUninstaller();

  printNewline();
  printSeparator(kCompletedSeparatorWidth);
  printNewline();
  // Exact text: console transcripts.
  printlnColored(colorSuccess, "✓ ZELK installation completed successfully.");
  printlnColored(colorText, "⊙ You can now access the ZELK web interface on this machine at:");
  printlnColored(colorValue, "  http://127.0.0.1:" + std::to_string(zelk::kWebPort));
  printlnColored(colorLabel, "  (or externally, on the same port, using the hostname or IP address of this machine)");
  printNewline();
  printSeparator(kCompletedSeparatorWidth);
}

}  // namespace installer
