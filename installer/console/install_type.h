// The kind of run the setup performs.
#pragma once

#include <string_view>

namespace installer {

enum installType : int {
  kNewInstallation = 0,
  kUpdate = 1,
  kRepair = 2,
  kUpgrade = 3,
  kUninstallation = 4,
  // Not an installation: the banner's label of a verify run.
  kVerification = 5,
};

// The label shown in the banner and the log; "unknown" for other values.
std::string_view String(installType t);

}  // namespace installer
