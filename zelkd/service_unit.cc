#include "service_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "utilz/durable_file.h"
#include "utilz/format.h"
#include "utilz/posix.h"
#include "utilz/processes.h"

namespace zelkd {

namespace {

// One systemctl run; the error names the command line.
utilz::CommandResult systemctl(const ServiceConfig& c, const std::vector<std::string>& args) {
  utilz::CommandResult r = utilz::ExecuteCommandEx(c.commandTimeout, c.systemctl, args);
  if (!r.err.ok()) {
    std::string line = c.systemctl;
    for (const auto& a : args) line += " " + a;
    r.err = utilz::Errorf("%s: %w", line, r.err);
  }
  return r;
}

// A property of a unit as systemd sees it now.
utilz::Result<std::string> unitProperty(const ServiceConfig& c, const std::string& unit, const std::string& name) {
  auto r = systemctl(c, {"show", "--property=" + name, "--value", unit});
  if (!r.err.ok()) return r.err;
  return std::string(utilz::TrimSpace(r.output));
}

bool isActive(const ServiceConfig& c, const std::string& unit) {
  auto r = systemctl(c, {"is-active", "--quiet", unit});
  return r.err.ok();
}

bool fileThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Exact text: the installed unit file (the service unit tests).
std::string unitFileText(const ServiceConfig& c) {
  const std::string dir = utilz::DirOf(c.daemonPath);
  return utilz::Sprintf(
      "# Written by \"zelkd svc install\"; removed by \"zelkd svc remove\".\n"
      "[Unit]\n"
      "Description=Quelvanta ZELK! service daemon\n"
      "After=network.target %s\n"
      "Requires=%s\n"
      "\n"
      "[Service]\n"
      // Started means serving: the daemon says READY=1 once it accepts.
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=%s run\n"
      "WorkingDirectory=%s\n"
      "Restart=on-failure\n"
      "RestartSec=2s\n"
      "TimeoutStartSec=30s\n"
      "TimeoutStopSec=20s\n"
      // Hardening: the daemon only serves HTTP and writes to its standard
      // error, so it needs no privileges, no writable file system, no
      // devices and no other address families.
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=\n"
      "AmbientCapabilities=\n"
      "ProtectSystem=strict\n"
      "ProtectHome=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectControlGroups=yes\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      c.socketUnit(), c.socketUnit(), c.daemonPath, dir);
}

// Exact text: the installed unit file (the service unit tests).
std::string socketUnitText(const ServiceConfig& c) {
  return utilz::Sprintf(
      "# Written by \"zelkd svc install\"; removed by \"zelkd svc remove\".\n"
      "[Unit]\n"
      "Description=Quelvanta ZELK! web interface socket\n"
      "\n"
      "[Socket]\n"
      // Every address of the machine, loopback included.
      "ListenStream=0.0.0.0:%d\n"
      "Service=%s\n"
      "Backlog=4096\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n",
      static_cast<int>(zelk::kWebPort), c.serviceUnit());
}

utilz::Error writeFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
  return utilz::ReplaceFileContents(path, kUnitTempTag, content, static_cast<mode_t>(mode), utilz::kRootOwner);
}

// Exact text: the setup's console and stored logs, which show these errors.
utilz::Error installService(const ServiceConfig& c) {
  if (::access(c.daemonPath.c_str(), X_OK) != 0) {
    return utilz::ErrnoError("daemon " + c.daemonPath + " is not executable");
  }
  // The socket first: a service unit that requires it is never loaded
  // without it.
  for (const auto& [path, text] : {std::pair{c.socketUnitPath(), socketUnitText(c)}, {c.unitPath(), unitFileText(c)}}) {
    if (utilz::Error err = writeFileAtomically(path, text, 0644); !err.ok()) {
      return utilz::Errorf("write unit file: %w", err);
    }
  }
  // enable makes systemd reload its units itself when it adds the links; a
  // daemon-reload before it doubled the time of a registration. Units
  // enabled before get no reload from enable, so a rewritten unit asks.
  const std::vector<std::string> units = {c.socketUnit(), c.serviceUnit()};
  if (auto r = systemctl(c, {"enable", units[0], units[1]}); !r.err.ok()) return r.err;
  for (const std::string& unit : units) {
    if (auto stale = unitProperty(c, unit, "NeedDaemonReload"); !stale.ok() || stale.value() != "no") {
      if (auto r = systemctl(c, {"daemon-reload"}); !r.err.ok()) return r.err;
      break;
    }
  }

  for (const std::string& unit : units) {
    auto load = unitProperty(c, unit, "LoadState");
    if (!load.ok()) return load.error();
    if (load.value() != "loaded") {
      return utilz::Errorf("systemd did not load %s (load state %q)", c.unitDir + "/" + unit, load.value());
    }
    auto enabled = systemctl(c, {"is-enabled", unit});
    if (!enabled.err.ok()) return utilz::Errorf("unit %s is not enabled: %w", unit, enabled.err);
  }
  return {};
}

// Exact text: the setup's console and stored logs, which show these errors.
utilz::Result<RemoveOutcome> removeService(const ServiceConfig& c) {
  // The socket first: left listening, it would start the service again.
  const std::vector<std::pair<std::string, std::string>> units = {{c.socketUnit(), c.socketUnitPath()},
                                                                  {c.serviceUnit(), c.unitPath()}};
  // An installation of an earlier version has no socket unit: systemctl
  // refuses to stop or disable a unit it does not know, so only those
  // there are named.
  std::vector<std::string> present;
  for (const auto& [unit, path] : units) {
    auto load = unitProperty(c, unit, "LoadState");
    if (!load.ok()) return load.error();
    if (fileThere(path) || load.value() == "loaded" || isActive(c, unit)) present.push_back(unit);
  }
  if (present.empty()) return RemoveOutcome::kNotRegistered;

  auto verb = [&](const char* v) {
    std::vector<std::string> args{v};
    args.insert(args.end(), present.begin(), present.end());
    return systemctl(c, args);
  };
  if (auto r = verb("stop"); !r.err.ok()) return r.err;
  for (const auto& [unit, path] : units) {
    // A unit that is loaded without its file has nothing to disable.
    if (fileThere(path)) {
      if (auto r = systemctl(c, {"disable", unit}); !r.err.ok()) return r.err;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return utilz::ErrnoError("delete unit file " + path);
  }
  if (auto r = systemctl(c, {"daemon-reload"}); !r.err.ok()) return r.err;
  // Forgets a failed state, which would keep the unit listed; there is
  // none to forget most of the time, so its answer does not matter.
  (void)verb("reset-failed");  // best-effort

  for (const auto& [unit, path] : units) {
    if (isActive(c, unit)) return utilz::Errorf("unit %s is still active", unit);
    auto after = unitProperty(c, unit, "LoadState");
    if (!after.ok()) return after.error();
    if (after.value() == "loaded") {
      // The unit's own path when systemd cannot be asked for it again.
      auto fragment = unitProperty(c, unit, "FragmentPath");
      return utilz::Errorf("unit %s is still registered (unit %s)", unit, fragment.ok() ? fragment.value() : path);
    }
  }
  return RemoveOutcome::kRemoved;
}

}  // namespace zelkd
