#include "installer/actions.h"

#include "console/banner.h"
#include "console/console.h"
#include "console/eula.h"
#include "flows.h"
#include "run_log.h"
#include "installer/settings.h"
#include "signature.h"
#include "action_setup.h"
#include "step.h"
#include "console/yesno.h"

namespace installer {

void DoInstall() {
  openRunLog();
  flushOnReturn flush;

  const installType type = getInstallType();
  logger().Inf().Svc("selector").Fn("DoInstall").Str("install_type", String(type)).Write();

  printBanner(type);
  validateSignature();

  if (type == kNewInstallation) {
    if (ProcessSettings().GetBool(kSilentSetting)) {
      printlnColored(colorDone,
                     "✓ Silent mode enabled, proceeding with installation without confirmation.");
    } else {
      printEULA();
      if (!yesNo("▶ Do you accept the EULA?")) {
        printErrorHead();
        printDetail("⊙ Installation aborted by user.");
        return;
      }
    }
    printNewline();
  }
  printSeparator(78);
  printNewline();

  utilz::Result<PayloadTree> opened = OpenPayloadTree();
  if (!opened.ok()) {
    logger().Err().Svc("installer").Fn("installFiles").Error(opened.error())
        .Comment("Failed to create sub-VFS, setup cannot continue").Write();
    printlnColored(colorError, "✗ ERROR: Failed to create sub-VFS, setup cannot continue:", opened.error());
    fail();
  }
  const PayloadTree& payload = opened.value();

  switch (type) {
    case kNewInstallation:
      doNewInstallation(payload);
      break;
    case kUpdate:
    case kRepair:
      doUpdateOrRepairInstallation(payload, type);
      break;
    case kUpgrade:
      doUpgradeInstallation(payload);
      break;
    default:
      printErrorHead();
      printDetail("⊙ Installation type unknown. Aborting.");
      break;
  }
}

}  // namespace installer
