// The lifecycle steps of the product service: register, start, stop, and
// stop and unregister. Each shows a step line, logs its progress and, on
// failure, prints an error block and ends the run through fail().
#pragma once

namespace installer {

// Registers the service through "zelkd svc install", unless systemd already
// reports it running ("✓ SKIPPED").
void installZELKService();

// installZELKService for a machine that should have the service already
// (update, repair): registers it again ("zelkd svc install", which writes
// the unit and enables it) when systemd does not know it, it is not
// enabled, or its unit file is not the one this setup's daemon writes.
void installZELKServiceIfDrifted();

// True while the service is stopped after stopZELKService stopped it in
// this run (it was not started again since, or its start failed).
bool serviceLeftStoppedByThisRun();

// Starts the service and waits until systemd reports it active.
void startZELKService();

// Stops a running service; prints nothing when there is nothing to stop.
void stopZELKService();

// Stops and unregisters the service through "zelkd svc remove". When the
// daemon is gone but the base folder or the uninstaller copy is still there
// and systemd no longer knows the service (an uninstallation that was
// interrupted), there is nothing to unregister ("✓ SKIPPED").
void stopAndRemoveZELKService();

}  // namespace installer
