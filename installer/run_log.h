// The run's process-wide logger.
#pragma once

#include <string>
#include <string_view>

#include "loglib/loglib.h"
#include "utilz/error.h"

namespace installer {

// The name every action's log takes (see initLogger).
inline constexpr char kRunLogName[] = "zelk-setup";

// Creates the process-wide logger: JSON lines of every severity into
// rotating files named "<name>-YYYYMMDD-hhmmss" (local time of the call) in
// the log directory, TMPDIR when set and not empty, else /tmp. When that
// name is in use there (another run that started in the same second, or
// something this user did not leave, see logNameIsFree), or opening under
// it fails while the folder exists, the log takes the name with a random
// suffix instead: a run never appends to another run's file, and what was
// planted is never written through.
utilz::Error initLogger(std::string_view name);

// Where initLogger put the log: behind the link "<dir>/<name>.jsonl".
// name differs from planned when the planned name was taken.
struct runLogPlace {
  std::string dir;
  std::string planned;
  std::string name;
  // The planned name was taken by something this user did not leave.
  bool planted = false;
};
// Empty before initLogger succeeded.
const runLogPlace& runLog();

// The process-wide logger. Before initLogger it is a logger that drops
// everything, so steps can run (and be tested) without a log.
loglib::Logger& logger();

// The log directory initLogger uses.
std::string logDirectory();

}  // namespace installer
