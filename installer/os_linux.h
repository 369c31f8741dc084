// systemd control: the sys operations that ask systemd about one service
// and start or stop it, through systemctl. They log what they do and find,
// and never end the run themselves.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ask_ahead.h"
#include "utilz/error.h"

namespace installer {

// Every systemctl run ends after this at the latest.
inline constexpr std::chrono::seconds kSystemctlTimeout{30};
// sysWaitForService checks this often.
inline constexpr std::chrono::milliseconds kServicePollInterval{500};
// How long sysStartService waits for the service to become active.
inline constexpr std::chrono::seconds kServiceStartTimeout{30};
// Tests set this to a whole number of milliseconds to shorten the wait.
inline constexpr char kServiceStartWaitVariable[] = "ZELK_SETUP_START_WAIT_MS";

// The wait sysStartService allows: kServiceStartTimeout, or the value of
// kServiceStartWaitVariable when it is a number from 1 to that many
// milliseconds. It can only shorten the wait, so a stray value cannot make
// a run hang longer.
std::chrono::milliseconds serviceStartWait();

// None when systemd answers "systemctl show" (its version); otherwise the
// runner's error, whose detail holds systemctl's own words. An answer asked
// ahead (askSystemd) serves when it is under a second old; an older one (a
// person may have read the EULA meanwhile) is asked again.
utilz::Error sysSystemdAnswers(const askedAhead* ahead = nullptr);
askedAhead askSystemd();

// True when "systemctl status" succeeds, which with systemd means the
// service is running: a registered but stopped service answers false too,
// and leaves an error line in the log. With the answer asked ahead
// (askServiceExists), logs that answer when it serves (servesNow).
bool sysServiceExists(const std::string& serviceName, const askedAhead* ahead = nullptr);
askedAhead askServiceExists(const std::string& serviceName);

// True when "systemctl is-active" succeeds. Any other answer, and a
// systemctl that cannot run, is false with an error line in the log.
bool sysIsServiceActive(const std::string& serviceName);

// True when systemd knows the service, running or not: "systemctl show"
// reports its LoadState as "loaded". Anything else, and a systemctl that
// cannot run, is false.
bool sysServiceRegistered(const std::string& serviceName);

// "systemctl reset-failed": forgets a failed state and the start count of
// the service, so that a start is not refused by systemd's start limit.
// Its failure (a service that is not loaded) is only logged.
void sysResetFailedService(const std::string& serviceName);

// "systemctl start", then waits until the service is active. The start
// itself may take up to serviceStartWait(): a service that tells systemd
// when it is ready is started only then. A start refused because the
// start limit holds the service, or the socket unit of the same name that
// it is started through, is tried once more after sysResetFailedService of
// the unit held. The runner's error when systemctl fails, the wait's error
// when it never becomes active.
utilz::Error sysStartService(const std::string& serviceName);

// "systemctl reset-failed" (see sysResetFailedService), "systemctl
// restart" (the service stops and starts again; a socket unit keeps its
// socket meanwhile), then waits as sysStartService does.
utilz::Error sysRestartService(const std::string& serviceName);

// systemd's result of the unit's last run ("success", "exit-code",
// "start-limit-hit", "resources", ...); empty when systemctl cannot say.
std::string sysServiceResult(const std::string& unit);

// "systemctl daemon-reload"; the runner's error when it fails.
utilz::Error sysDaemonReload();

// The last lines (at most count) that the units wrote to the journal since
// the given time, oldest first; none when the journal cannot be read.
std::vector<std::string> sysJournalTail(const std::vector<std::string>& units,
                                        std::chrono::system_clock::time_point since, std::size_t count);

// "systemctl stop"; the runner's error when it fails.
utilz::Error sysStopService(const std::string& serviceName);

// Checks "systemctl is-active" at once and then every 500 ms until it succeeds or more than timeout has passed; then
// the error "timeout waiting for service to start". A check that starts before the limit runs to its end, so the wait
// can last up to timeout + 500 ms + one systemctl time-out.
utilz::Error sysWaitForService(const std::string& serviceName, std::chrono::nanoseconds timeout);

}  // namespace installer
