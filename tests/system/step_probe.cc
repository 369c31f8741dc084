// Runs one file step of the setup with the setup's process-wide log in
// TMPDIR. It carries the payload and is signed like the setup, so its own
// file stands in for the setup's: "step_probe folders|files|uninstaller|
// remove-files|remove-uninstaller|validate". A step prints its own console
// lines; a failed step ends with status 1.
#include <cstdio>
#include <string>

#include "console/console.h"
#include "files.h"
#include "installer/payload.h"
#include "run_log.h"
#include "signature.h"
#include "step.h"

int main(int argc, char** argv) {
  const std::string op = argc == 2 ? argv[1] : "";
  if (!installer::initLogger("zelk-setup").ok()) return 3;
  if (op == "folders") {
    installer::ensureAppFolders();
  } else if (op == "files") {
    auto payload = installer::OpenPayloadTree();
    if (!payload.ok()) {
      installer::printlnColored(installer::colorError, "payload:", payload.error());
      installer::fail();
    }
    installer::installFiles(payload.value());
  } else if (op == "uninstaller") {
    // The uninstaller's signature file gets the bytes that the check read.
    installer::validateSignature();
    installer::installUninstaller();
  } else if (op == "remove-files") {
    installer::removeInstallationFiles();
  } else if (op == "remove-uninstaller") {
    installer::removeUninstallerIfExists();
  } else if (op == "validate") {
    installer::validateSignature();
  } else {
    std::fputs("usage: step_probe folders|files|uninstaller|remove-files|remove-uninstaller|validate\n", stderr);
    return 2;
  }
  installer::logger().Flush();
  return 0;
}
