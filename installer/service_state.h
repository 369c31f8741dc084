// What systemd knows of one service, asked without changing anything.
#pragma once

#include <string>

#include "utilz/error.h"

namespace installer {

// systemd's own words: LoadState ("loaded", "not-found", ...), UnitFileState
// ("enabled", "disabled", ... or empty for a unit without a file) and
// ActiveState ("active", "inactive", "failed", ...).
struct serviceState {
  std::string loadState;
  std::string unitFileState;
  std::string activeState;
};

// The state through one "systemctl show" (of serviceName.service, or of the
// unit named, like "zelkd.socket"); the runner's error when systemctl
// fails or answers without the three properties.
utilz::Result<serviceState> sysServiceState(const std::string& serviceName);

}  // namespace installer
