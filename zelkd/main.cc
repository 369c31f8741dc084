// zelkd: the ZELK product's service daemon.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "loglib/loglib.h"
#include "service_manager.h"
#include "service_unit.h"
#include "web_server.h"
#include "zelk_version.h"

namespace {

// Exact text: the daemon's command line tests.
std::string usage() {
  // The port and service name come from constants, so the help text follows them.
  return std::string(
             "Usage: zelkd <command>\n"
             "\n"
             "Commands:\n"
             "  run            serve the web interface on port ") +
         std::to_string(zelk::kWebPort) +
         " (as the service does;\n"
         "                 under systemd, on the socket it passes)\n"
         "  run --listen ADDRESS:PORT\n"
         "                 serve on another address and port (port 0 takes a free one)\n"
         "  svc install    register zelkd as the systemd service \"" +
         zelk::kServiceName +
         "\" and enable it\n"
         "  svc remove     stop the service and unregister it\n"
         "  version        print the version\n";
}

std::string hostName() {
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even when
  // gethostname truncates without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

// "ADDRESS:PORT"; the address may be bracketed IPv6.
bool parseListen(const std::string& text, zelkd::ServerOptions& options) {
  // The last colon splits off the port, so "::1:8080" gives "::1" and 8080. A leading colon, which
  // means an empty address, is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string address = text.substr(0, colon);
  // Brackets are stripped only when both are present around something; "[]" stays as it is.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  // At most five digits keeps stoul from throwing, and the next check refuses 65536 through 99999.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(port);
  if (n > 65535) return false;
  options.address = address;
  options.port = static_cast<std::uint16_t>(n);
  return true;
}

// What the server reports, as lines of the service's log.
// Exact text: the service's journal (the daemon's run tests).
zelkd::ServerEvents loggedEvents(const std::shared_ptr<loglib::Logger>& log, bool passed) {
  zelkd::ServerEvents events;
  // Ready once it accepts: systemd's start of the service ends here.
  events.listening = [log, passed](const std::string& address, std::uint16_t port) {
    log->Inf()
        .Svc("web")
        .Fn("run")
        .Str("address", address)
        .Num("port", port)
        .Str("socket", passed ? "passed by systemd" : "own")
        .Str("version", zelk::kPackagedVersion)
        .Comment("Web interface listening")
        .Write();
    if (utilz::Error err = zelkd::notifyServiceManager("READY=1"); !err.ok()) {
      log->Err().Svc("web").Fn("run").Error(err).Comment("Cannot tell systemd that the service is ready").Write();
    }
  };
  // The signal number is ignored, and only the STOPPING=1 notice is sent.
  events.stopping = [log](int) {
    if (utilz::Error err = zelkd::notifyServiceManager("STOPPING=1"); !err.ok()) {
      log->Err().Svc("web").Fn("run").Error(err).Comment("Cannot tell systemd that the service stops").Write();
    }
  };
  events.problem = [log](const std::string& what, const std::string& detail) {
    log->Err().Svc("web").Fn("run").Str("detail", detail).Comment("%s", what).Write();
  };
  // Client mistakes are the clients' business: a summary, not an error.
  events.rejected = [log](const zelkd::RejectedRequests& r) {
    log->Wrn()
        .Svc("web")
        .Fn("run")
        .Num("badRequest", r.badRequest)
        .Num("payloadTooLarge", r.payloadTooLarge)
        .Num("expectationFailed", r.expectationFailed)
        .Num("headerTooLarge", r.headerTooLarge)
        .Num("evicted", r.evicted)
        .Comment("Requests rejected")
        .Write();
  };
  return events;
}

// Exact text: the service's journal (the daemon's run tests).
// With takePassed, a socket that systemd passes is served instead of one of
// its own.
int runDaemon(const zelkd::ServerOptions& options, bool takePassed) {
  auto made =
      loglib::New("zelkd", {loglib::OptSeverity(loglib::SeverityInfo), loglib::OptDestination(loglib::DstStderr)});
  if (!made.ok()) {
    std::cerr << "zelkd: cannot open the log: " << made.error().message() << "\n";
    return 1;
  }
  std::shared_ptr<loglib::Logger> log = std::move(made).value();

  const auto started = std::chrono::steady_clock::now();
  const std::string host = hostName();
  // The lambda reads host and started by reference and builds fresh info on each call, so uptime
  // is current whenever status is asked for.
  auto status = [&] {
    zelkd::StatusInfo info;
    info.productName = "Quelvanta ZELK!";  // Exact text: the status page.
    info.version = zelk::kPackagedVersion;
    info.hostName = host;
    info.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    return info;
  };

  // For "run --listen" no passed sockets are looked at, and the list is empty.
  auto passed = takePassed ? zelkd::passedSockets() : utilz::Result<std::vector<int>>(std::vector<int>{});
  utilz::Error err;
  if (!passed.ok()) {
    err = passed.error();
  } else if (passed.value().size() > 1) {
    // More than one passed socket is an error, while none means the server opens its own.
    err = utilz::Error::New("systemd passed " + std::to_string(passed.value().size()) + " sockets, not one");
  }
  // The socket is adopted only when exactly one was passed and nothing failed, and the log events
  // receive the same flag.
  const bool adopt = err.ok() && passed.value().size() == 1;
  zelkd::WebServer server(options, status, loggedEvents(log, adopt));
  // An earlier error skips Adopt and Listen and goes straight to the failure log.
  if (err.ok()) err = adopt ? server.Adopt(passed.value().front()) : server.Listen();
  if (!err.ok()) {
    log->Err().Svc("web").Fn("run").Error(err).Comment("Cannot serve the web interface").Write();
    log->Flush();
    return 1;
  }
  // Run returns the number of the signal that stopped it, and any stop after serving exits with 0.
  int signo = server.Run(/*handleSignals=*/true);
  log->Inf()
      .Svc("web")
      .Fn("run")
      .Num("signal", signo)
      .Dur("uptime", std::chrono::steady_clock::now() - started)
      .Comment("Stopped")
      .Write();
  log->Flush();
  return 0;
}

// Exact text: the setup's stored logs (it logs this output) and the daemon's tests.
int svcInstall() {
  zelkd::ServiceConfig config;
  if (utilz::Error err = zelkd::installService(config); !err.ok()) {
    std::cerr << "zelkd: svc install failed: " << err.message() << "\n";
    return 1;
  }
  std::cout << "Service " << config.serviceName << " installed and enabled (" << config.unitPath() << ")\n";
  return 0;
}

// Exact text: the setup's stored logs (it logs this output) and the daemon's tests.
int svcRemove() {
  zelkd::ServiceConfig config;
  auto removed = zelkd::removeService(config);
  if (!removed.ok()) {
    std::cerr << "zelkd: svc remove failed: " << removed.error().message() << "\n";
    return 1;
  }
  if (removed.value() == zelkd::RemoveOutcome::kNotRegistered) {
    std::cout << "Service " << config.serviceName << " is not registered; nothing to remove\n";
  } else {
    std::cout << "Service " << config.serviceName << " stopped and removed\n";
  }
  return 0;
}

}  // namespace

// Exact text: the daemon's command line tests (the messages below).
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Commands must match exactly, so extra words fall through to the unknown-command message.
  if (args == std::vector<std::string>{"version"}) {
    std::cout << zelk::kPackagedVersion << "\n";
    return 0;
  }
  if (args == std::vector<std::string>{"run"}) return runDaemon(zelkd::ServerOptions{}, /*takePassed=*/true);
  if (args.size() == 3 && args[0] == "run" && args[1] == "--listen") {
    zelkd::ServerOptions options;
    if (parseListen(args[2], options)) return runDaemon(options, /*takePassed=*/false);
    std::cerr << "zelkd: --listen takes ADDRESS:PORT, not \"" << args[2] << "\"\n";
    // Command-line mistakes exit with 2, and failed operations exit with 1.
    return 2;
  }
  if (args == std::vector<std::string>{"svc", "install"}) return svcInstall();
  if (args == std::vector<std::string>{"svc", "remove"}) return svcRemove();
  if (args.size() == 1 && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) {
    std::cout << usage();
    return 0;
  }
  if (args.empty()) {
    std::cerr << "zelkd: a command is required\n\n" << usage();
  } else {
    std::string line;
    // The words are joined with single spaces for the message, which loses the original quoting.
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    std::cerr << "zelkd: unknown command line \"" << line << "\"\n\n" << usage();
  }
  return 2;
}
