// Registering the daemon with systemd and taking it out again.
#pragma once

#include <chrono>
#include <string>

#include "utilz/error.h"
#include "zelk_version.h"

namespace zelkd {

// Where things are. The defaults are those of an installed product; tests
// point them elsewhere.
struct ServiceConfig {
  std::string serviceName = zelk::kServiceName;
  std::string unitDir = "/etc/systemd/system";
  std::string daemonPath = zelk::kDaemonPath;
  std::string systemctl = "systemctl";
  std::chrono::seconds commandTimeout{30};

  std::string unitPath() const { return unitDir + "/" + serviceUnit(); }
  std::string socketUnitPath() const { return unitDir + "/" + socketUnit(); }
  std::string serviceUnit() const { return serviceName + ".service"; }
  std::string socketUnit() const { return serviceName + ".socket"; }
};

// The service unit: runs "<daemonPath> run" as a hardened service that
// tells systemd when it serves (Type=notify), restarted when it fails,
// wanted by multi-user.target, on the socket of socketUnitText.
std::string unitFileText(const ServiceConfig& config);

// The socket unit: systemd itself listens on the web port and hands the
// socket to each daemon it starts, so connections made while the service
// restarts wait in its queue instead of being refused.
std::string socketUnitText(const ServiceConfig& config);

// The tag of the unit's temporaries (see utilz::TemporaryPathOf): a hidden
// name without a unit suffix, which systemd never takes for a unit.
inline constexpr char kUnitTempTag[] = "zelkd-new";

// Replaces path with content in one step (a temporary file beside it,
// flushed, then a rename and a flush of the folder), so systemd never reads
// half a unit. The file is root's with exactly mode, whatever the umask
// and the file it replaces, and private to root until then.
utilz::Error writeFileAtomically(const std::string& path, const std::string& content, unsigned mode);

// Writes both units, reloads systemd and enables them. Returns success only
// when systemd has both loaded and enabled, so that a start would start
// them. Nothing is started or stopped: a running daemon keeps running.
utilz::Error installService(const ServiceConfig& config);

// What removeService found.
enum class RemoveOutcome { kRemoved, kNotRegistered };

// Stops and disables the socket and the service, deletes both units and
// reloads systemd. Succeeds only when both are then inactive and unknown to
// systemd.
// A service that was never registered is already in that state:
// kNotRegistered, and nothing is changed.
utilz::Result<RemoveOutcome> removeService(const ServiceConfig& config);

}  // namespace zelkd
