// A daemon that reports the packaged version and registers like zelkd, but
// does not serve: with FAILING_DAEMON_EXITS it ends at "run" with status 1;
// otherwise it takes the socket, tells systemd it is ready and never
// answers. Setups built with it as their payload update a working
// installation with a daemon that fails.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "service_manager.h"
#include "service_unit.h"
#include "zelk_version.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args == std::vector<std::string>{"version"}) {
    std::cout << zelk::kPackagedVersion << "\n";
    return 0;
  }
  zelkd::ServiceConfig config;
  if (args == std::vector<std::string>{"svc", "install"}) return zelkd::installService(config).ok() ? 0 : 1;
  if (args == std::vector<std::string>{"svc", "remove"}) return zelkd::removeService(config).ok() ? 0 : 1;
  if (args != std::vector<std::string>{"run"}) return 2;
#ifdef FAILING_DAEMON_EXITS
  std::cerr << "failing daemon: gives up at start\n";
  return 1;
#else
  auto sockets = zelkd::passedSockets();
  std::cerr << "failing daemon: ready on " << (sockets.ok() ? sockets.value().size() : 0)
            << " passed sockets, answering nothing\n";
  (void)zelkd::notifyServiceManager("READY=1");  // best-effort: the test reads the journal
  for (;;) ::pause();
#endif
}
