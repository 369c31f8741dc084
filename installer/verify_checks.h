// The comparison of an installed product with the setup that runs: what the
// verify command reports. Nothing here changes the machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "installer/payload.h"

namespace installer {

// The outcome of one compared item.
struct verifyCheck {
  std::string_view name;   // stable key for automation, e.g. "daemon_mode"
  std::string_view label;  // what the console calls it, e.g. "Daemon binary mode"
  bool ok = false;
  std::string detail;  // what was found, and what was expected when it differs
};

// Compares the installed daemon and EULA with the payload (SHA-512), the
// uninstaller with the running setup and its signature file with the one
// this run's signature check read (so that check must have passed first),
// the four files' modes and owners, the folders from / down to them, the
// unit file with the one this setup's daemon writes, the service's
// registration, enablement and activity, and the version the daemon
// reports. The daemon is only run to report its version when its bytes are
// the payload's, it is root's with its mode and no folder above it could be
// changed by another user; and the bytes that run are the ones hashed. Every
// check is logged; one result per item, always in the same order.
std::vector<verifyCheck> verifyInstallation(const PayloadTree& payload);

}  // namespace installer
