#include <cstdlib>

#include "console.h"
#include "installer/install.h"

namespace installer {

void DoUninstall() {
  // The removal sequence is not part of this build yet; say so rather than
  // pretend to have removed anything.
  printErrorHead();
  printDetail("⊙ Uninstallation is not available in this build of the setup.");
  std::exit(1);
}

}  // namespace installer
