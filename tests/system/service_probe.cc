// Runs one systemd operation or one lifecycle step of the setup against the
// service zelkd, with the setup's process-wide log in TMPDIR, and prints the
// outcome:
//   service_probe exists|active         "true" or "false"
//   service_probe start|stop            "ok" or "error: <text>"
//   service_probe wait MILLISECONDS     "ok" or "error: <text>"
//   service_probe step install|start|stop|remove
// A step prints its own console lines; a failed step ends with status 1.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "os_linux.h"
#include "run_log.h"
#include "service.h"
#include "zelk_version.h"

namespace {

int usage() {
  std::cerr << "usage: service_probe exists|active|start|stop | wait MS | step install|start|stop|remove\n";
  return 2;
}

int report(const utilz::Error& err) {
  std::cout << (err.ok() ? std::string("ok") : "error: " + err.message()) << "\n";
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string op = argv[1];
  const std::string arg = argc > 2 ? argv[2] : "";
  const std::string svc = zelk::kServiceName;
  if (op == "exists" && argc == 2) {
    std::cout << (installer::sysServiceExists(svc) ? "true" : "false") << "\n";
  } else if (op == "active" && argc == 2) {
    std::cout << (installer::sysIsServiceActive(svc) ? "true" : "false") << "\n";
  } else if (op == "start" && argc == 2) {
    report(installer::sysStartService(svc));
  } else if (op == "stop" && argc == 2) {
    report(installer::sysStopService(svc));
  } else if (op == "wait" && argc == 3) {
    report(installer::sysWaitForService(svc, std::chrono::milliseconds(std::stol(arg))));
  } else if (op == "step" && argc == 3) {
    if (arg == "install") {
      (void)installer::installZELKService();
    } else if (arg == "start") {
      installer::startZELKService();
    } else if (arg == "stop") {
      installer::stopZELKService();
    } else if (arg == "remove") {
      installer::stopAndRemoveZELKService();
    } else {
      return usage();
    }
  } else {
    return usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (utilz::Error err = installer::initLogger("zelk-setup"); !err.ok()) {
    std::cerr << "service_probe: " << err.message() << "\n";
    return 3;
  }
  int status = run(argc, argv);
  std::cout.flush();
  installer::logger().Flush();
  return status;
}
