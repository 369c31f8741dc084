#include "installer/utilities.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "installer/deferred_write.h"
#include "installer/logger.h"
#include "installer/paths.h"
#include "installer/settings.h"
#include "utilz/files_dirs.h"

namespace installer {

void fail() {
  logger().Flush();
  std::cout.flush();
  std::fflush(nullptr);
  // No unwinding and no static destructors: the steps under way must not
  // write their exit lines, and nothing else may run after a failure.
  ::_exit(1);
}

installType getInstallType() {
  logger().Trc().Svc("selector").Fn("getInstallType").Tag("+entry").Write();
  deferredWrite exitLine(logger().Trc().Svc("selector").Fn("getInstallType").Tag("+exit"));

  if (!utilz::FileExists(kDaemonPath)) return kNewInstallation;

  logger().Trc().Svc("selector").Fn("getInstallType").Tag("update_match").Write();
  if (!settings().GetBool("repair")) return kUpdate;
  logger().Trc().Svc("selector").Fn("getInstallType").Tag("repair_match").Write();
  return kRepair;
}

}  // namespace installer
