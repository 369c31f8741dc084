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

// A property of the unit as systemd sees it now.
utilz::Result<std::string> unitProperty(const ServiceConfig& c, const std::string& name) {
  auto r = systemctl(c, {"show", "--property=" + name, "--value", c.serviceName + ".service"});
  if (!r.err.ok()) return r.err;
  return std::string(utilz::TrimSpace(r.output));
}

bool isActive(const ServiceConfig& c) {
  auto r = systemctl(c, {"is-active", "--quiet", c.serviceName + ".service"});
  return r.err.ok();
}

}  // namespace

// Exact text: the installed unit file (the service unit tests).
std::string unitFileText(const ServiceConfig& c) {
  const std::string dir = utilz::DirOf(c.daemonPath);
  return utilz::Sprintf(
      "# Written by \"zelkd svc install\"; removed by \"zelkd svc remove\".\n"
      "[Unit]\n"
      "Description=Quelvanta ZELK! service daemon\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=%s run\n"
      "WorkingDirectory=%s\n"
      "Restart=on-failure\n"
      "RestartSec=2s\n"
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
      c.daemonPath, dir);
}

utilz::Error writeFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
  return utilz::ReplaceFileContents(path, kUnitTempTag, content, static_cast<mode_t>(mode), utilz::kRootOwner);
}

// Exact text: the setup's console and stored logs, which show these errors.
utilz::Error installService(const ServiceConfig& c) {
  if (::access(c.daemonPath.c_str(), X_OK) != 0) {
    return utilz::ErrnoError("daemon " + c.daemonPath + " is not executable");
  }
  const std::string unit = c.unitPath();
  if (utilz::Error err = writeFileAtomically(unit, unitFileText(c), 0644); !err.ok()) {
    return utilz::Errorf("write unit file: %w", err);
  }
  // enable makes systemd reload its units itself when it adds the links; a
  // daemon-reload before it doubled the time of a registration. A service
  // enabled before gets no reload from enable, so a rewritten unit asks.
  if (auto r = systemctl(c, {"enable", c.serviceName + ".service"}); !r.err.ok()) return r.err;
  if (auto stale = unitProperty(c, "NeedDaemonReload"); !stale.ok() || stale.value() != "no") {
    if (auto r = systemctl(c, {"daemon-reload"}); !r.err.ok()) return r.err;
  }

  auto load = unitProperty(c, "LoadState");
  if (!load.ok()) return load.error();
  if (load.value() != "loaded") {
    return utilz::Errorf("systemd did not load %s (load state %q)", unit, load.value());
  }
  auto enabled = systemctl(c, {"is-enabled", c.serviceName + ".service"});
  if (!enabled.err.ok()) return utilz::Errorf("service %s is not enabled: %w", c.serviceName, enabled.err);
  return {};
}

// Exact text: the setup's console and stored logs, which show these errors.
utilz::Result<RemoveOutcome> removeService(const ServiceConfig& c) {
  const std::string unit = c.unitPath();
  struct stat st {};
  const bool haveFile = ::lstat(unit.c_str(), &st) == 0;
  auto load = unitProperty(c, "LoadState");
  if (!load.ok()) return load.error();
  if (!haveFile && load.value() != "loaded" && !isActive(c)) return RemoveOutcome::kNotRegistered;

  if (auto r = systemctl(c, {"stop", c.serviceName + ".service"}); !r.err.ok()) return r.err;
  if (auto r = systemctl(c, {"disable", c.serviceName + ".service"}); !r.err.ok()) return r.err;
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) {
    return utilz::ErrnoError("delete unit file " + unit);
  }
  if (auto r = systemctl(c, {"daemon-reload"}); !r.err.ok()) return r.err;
  // Forgets a failed state, which would keep the unit listed; there is
  // none to forget most of the time, so its answer does not matter.
  systemctl(c, {"reset-failed", c.serviceName + ".service"});

  if (isActive(c)) return utilz::Errorf("service %s is still active", c.serviceName);
  auto after = unitProperty(c, "LoadState");
  if (!after.ok()) return after.error();
  if (after.value() == "loaded") {
    // The unit's own path when systemd cannot be asked for it again.
    auto fragment = unitProperty(c, "FragmentPath");
    return utilz::Errorf("service %s is still registered (unit %s)", c.serviceName,
                         fragment.ok() ? fragment.value() : unit);
  }
  return RemoveOutcome::kRemoved;
}

}  // namespace zelkd
