/*
 * Starts an installation run: it opens the process logger, exiting with status 1 when that fails,
 * logs and shows the detected install type, and checks the setup's signature. A new installation
 * then needs the silent setting or the user's acceptance of the EULA before the separator is
 * printed.
 */
#include "installer/install.h"

#include <cstdlib>

#include "banner.h"
#include "console.h"
#include "eula.h"
#include "installer/settings.h"
#include "logger.h"
#include "signature.h"
#include "utilities.h"
#include "yesno.h"

namespace installer {

void DoInstall() {
  if (utilz::Error err = initLogger("zelk-setup"); !err.ok()) {
    printlnColored(colorFailDetail, "Failed to initialize logger:", err);
    std::exit(1);
  }
  flushOnReturn flush;

  const installType type = getInstallType();
  logger().Inf().Svc("selector").Fn("DoInstall").Str("install_type", String(type)).Write();

  printBanner(type);
  validateSignature();

  // Only a new installation is asked about the EULA; other install types go straight to the
  // separator.
  if (type == kNewInstallation) {
    if (settings().GetBool("silent")) {
      printlnColored(colorDone,
                     "✓ Silent mode enabled, proceeding with installation without confirmation.");
    } else {
      printEULA();
      if (!yesNo("▶ Do you accept the EULA?")) {
        printErrorHead();
        printDetail("⊙ Installation aborted by user.");
        // Returning here skips the separator and ends the run.
        return;
      }
    }
    printNewline();
  }
  printSeparator(78);
  printNewline();

  // The payload tree and the flows join the run here as they are built.
}

}  // namespace installer
