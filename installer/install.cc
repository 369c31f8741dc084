#include "installer/install.h"

#include <cstdlib>

#include "installer/console.h"
#include "installer/logger.h"
#include "installer/utilities.h"

namespace installer {

namespace {
// Flushes (and so closes) the process-wide log whenever the action returns.
struct flushOnReturn {
  ~flushOnReturn() { logger().Flush(); }
};
}  // namespace

void DoInstall() {
  if (utilz::Error err = initLogger("zelk-setup"); err) {
    printlnColored(colorFailDetail, "Failed to initialize logger:", err);
    std::exit(1);
  }
  flushOnReturn flush;

  const installType type = getInstallType();
  logger().Inf().Svc("selector").Fn("DoInstall").Str("install_type", String(type)).Write();

  // The banner, the self-signature check, the consent step and the flows
  // join the run here as they are built.
}

}  // namespace installer
