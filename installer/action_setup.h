// What an action does before its steps: opening the run's log and the
// payload, and the classification of the machine.
#pragma once

#include <functional>
#include <string_view>

#include "console/install_type.h"
#include "installer/payload.h"
#include "os_linux.h"
#include "utilz/error.h"

namespace installer {

// Opens the run's log (initLogger) for the command ("install", ...). When
// it cannot be created, prints "Failed to initialize logger:" with the cause
// and how to choose another folder (or hands the error to reportFailure)
// and ends the process with status 1: nothing was done, and a script must
// not read it as success. When the planned name was in use (planted, or
// another run's), says so on the console (not with reportFailure, whose
// caller's standard output is a report).
void openRunLog(std::string_view command, const std::function<void(const utilz::Error&)>& reportFailure = {});
// The two lines of a log that cannot be created.
void printLogInitFailure(const utilz::Error& err, std::string_view command);

// What a command that changes the machine needs before its first change:
// root, and a systemd that answers. When either is missing, one line says
// so and the run ends with exit status 1. systemd's answer may have been
// asked ahead (see sysSystemdAnswers).
void checkPrerequisites(std::string_view command, const askedAhead* systemd = nullptr);

// Writes the log's last line (the outcome, exit status 0) and flushes (and
// so closes) the process-wide log when an action returns.
struct flushOnReturn {
  flushOnReturn() = default;
  flushOnReturn(const flushOnReturn&) = delete;
  flushOnReturn& operator=(const flushOnReturn&) = delete;
  ~flushOnReturn();
};

// The embedded payload the flows install from. When it cannot be opened,
// logs the failure under fn, prints the error line and ends the run through
// fail().
PayloadTree openPayloadOrFail(std::string_view fn);

// New installation when no daemon binary is installed; otherwise update, or
// repair when the repair setting is true.
installType getInstallType();

}  // namespace installer
