// The lifecycle steps of the product service: register, start, stop, and
// stop and unregister. Each shows a step line, logs its progress and, on
// failure, prints an error block and ends the run through fail().
#pragma once

namespace installer {

class askedAhead;

// Registers the service through "zelkd svc install", unless systemd already
// reports it running ("✓ SKIPPED", and false) and evenIfRunning is false.
// Whether it runs may have been asked ahead (askServiceExists).
bool installZELKService(bool evenIfRunning = false, const askedAhead* running = nullptr);

// installZELKService for a machine that should have the service already
// (update, repair): registers it again ("zelkd svc install", which writes
// the units and enables them) when systemd does not know it, it is not
// enabled, or a unit file is not the one this setup's daemon writes; also
// while the service runs, which keeps running. True when it registered.
bool installZELKServiceIfDrifted();

// Starts the service, waits until systemd reports it ready and confirms
// that /health answers with this setup's version. On failure the error
// block shows the reason and the service's last journal lines, and the
// service (with its socket) is stopped.
void startZELKService();

// The same for an update, repair or upgrade: the units renewed ("zelkd svc
// install" of the new daemon) while the previous daemon still serves, then
// one restart, so that the port never closes. When the new daemon does not
// serve and the previous version was kept, that one is put back, started
// and confirmed; the run fails either way.
// renewUnits false skips the "svc install" just done.
void restartZELKService(bool previousKept, bool renewUnits);

// Stops a running service; prints nothing when there is nothing to stop.
void stopZELKService();

// Stops and unregisters the service through "zelkd svc remove". When the
// daemon is gone but the base folder or the uninstaller copy is still there
// and systemd no longer knows the service (an uninstallation that was
// interrupted), there is nothing to unregister ("✓ SKIPPED").
void stopAndRemoveZELKService();

}  // namespace installer
