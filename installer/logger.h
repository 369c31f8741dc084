// The run's process-wide logger.
#pragma once

#include <string_view>

#include "loglib/loglib.h"
#include "utilz/error.h"

namespace installer {

// Creates the process-wide logger: JSON lines of every severity into
// rotating files named "<name>-YYYYMMDD-hhmmss" (local time of the call) in
// the log directory, TMPDIR when set and not empty, else /tmp.
utilz::Error initLogger(std::string_view name);

// The process-wide logger. Before initLogger it is a logger that drops
// everything, so steps can run (and be tested) without a log.
loglib::Logger& logger();

// The log directory initLogger uses.
std::string logDirectory();

}  // namespace installer
