// Runs the setup's upgrade flow as "zelk-setup install" would on a machine
// it classified as an upgrade: no classification selects one yet, so the
// flow is reached from here. It carries the payload and is signed like the
// setup, so its own file stands in for the setup's (the uninstaller copy
// included). Ends with status 1 where the setup would.
#include "action_setup.h"
#include "console/banner.h"
#include "console/console.h"
#include "flows.h"
#include "installer/payload.h"
#include "signature.h"
#include "step.h"

int main() {
  installer::openRunLog("install");
  installer::flushOnReturn flush;
  installer::printBanner(installer::kUpgrade);
  installer::validateSignature();
  installer::printSeparator(78);
  installer::printNewline();
  utilz::Result<installer::PayloadTree> payload = installer::OpenPayloadTree();
  if (!payload.ok()) {
    installer::printlnColored(installer::colorError, "payload:", payload.error());
    installer::fail();
  }
  installer::doUpgradeInstallation(payload.value());
  return 0;
}
