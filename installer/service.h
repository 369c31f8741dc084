// The lifecycle steps of the product service: register, start, stop, and
// stop and unregister. Each shows a step line, logs its progress and, on
// failure, prints an error block and ends the run through fail().
#pragma once

namespace installer {

// Registers the service through "zelkd svc install", unless systemd already
// reports it running ("✓ SKIPPED").
void installZELKService();

// Starts the service and waits until systemd reports it active.
void startZELKService();

// Stops a running service; prints nothing when there is nothing to stop.
void stopZELKService();

// Stops and unregisters the service through "zelkd svc remove".
void stopAndRemoveZELKService();

}  // namespace installer
