// One setup run at a time on a machine: install and uninstall hold the run
// lock exclusively from before their first change to the end of the
// process, verify holds it shared, so it never sees a change half done.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utilz/error.h"
#include "utilz/file_lock.h"

namespace installer {

// The lock file: in a folder of root's alone on the run-time file system,
// so a reboot forgets it with the runs that held it.
inline constexpr char kRunLockFolder[] = "/run/zelk-setup";
inline constexpr char kRunLockName[] = "lock";

// Takes the run lock of kind for the rest of the process. While another run
// holds it, says so once on the console ("⊙ Another zelk-setup run (pid N)
// is changing this machine; waiting…") and waits up to the lock-timeout
// setting; then, or when the lock cannot be opened at all, prints the error
// block and ends the run through fail(). A run of a user other than root,
// which can change nothing of root's, goes on without it.
void takeRunLock(utilz::LockKind kind);
// The same for a caller that reports the error itself (ETIMEDOUT when the
// other run kept the lock); toStderr puts the waiting line on standard
// error, for a standard output that is a report.
utilz::Error tryTakeRunLock(utilz::LockKind kind, bool toStderr);

// A look at the run lock that takes nothing: the count of exclusive takes
// when no run holds it; none while one does, for a run of another user and
// when the lock cannot be looked at.
std::optional<std::uint64_t> runLockQuiet();

// After this run took the lock exclusively: whether no other run took it
// exclusively since the look that gave takes. What this run asked of the
// machine then (and not of a person) still holds as far as setup runs go.
bool runLockUntakenSince(std::uint64_t takes);

}  // namespace installer
