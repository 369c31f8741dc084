#include "install_type.h"

namespace installer {

std::string_view String(installType t) {
  // Exact text: console transcripts and stored logs (field install_type).
  switch (t) {
    case kNewInstallation: return "new installation";
    case kUpdate: return "update";
    case kRepair: return "repair";
    case kUpgrade: return "upgrade";
    case kUninstallation: return "uninstallation";
    case kVerification: return "verification";
  }
  return "unknown";
}

}  // namespace installer
