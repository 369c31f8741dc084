#include "utilities.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "installer/settings.h"
#include "logger.h"
#include "step.h"
#include "utilz/files_dirs.h"
#include "zelk_version.h"

namespace installer {

void fail() {
  logger().Flush();
  std::cout.flush();
  std::fflush(nullptr);
  // No unwinding and no static destructors: the steps under way must not
  // write their exit lines, and nothing else may run after a failure.
  ::_exit(1);
}

flushOnReturn::~flushOnReturn() { logger().Flush(); }

installType getInstallType() {
  stepScope step(stepLevel::trace, "selector", "getInstallType");

  if (!utilz::FileExists(zelk::kDaemonPath)) return kNewInstallation;

  step.trace().Tag("update_match").Write();
  if (!settings().GetBool("repair")) return kUpdate;
  step.trace().Tag("repair_match").Write();
  return kRepair;
}

}  // namespace installer
