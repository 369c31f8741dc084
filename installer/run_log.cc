#include "run_log.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "log_name.h"
#include "utilz/files_dirs.h"
#include "utilz/format.h"

namespace installer {

namespace {

// The planned name and this many suffixed ones. A suffix cannot be guessed
// ahead, so only a plant made between the check and the open can spoil one.
constexpr int kNameAttempts = 4;

std::shared_ptr<loglib::Logger>& processLogger() {
  static std::shared_ptr<loglib::Logger> log;
  return log;
}

runLogPlace& place() {
  static runLogPlace p;
  return p;
}

std::string logName(std::string_view name) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string out(name);
  out += '-';
  out += stamp;
  return out;
}

utilz::Result<std::shared_ptr<loglib::Logger>> newRunLogger(const std::string& name, const std::string& dir) {
  loglib::FileOptions files;
  files.directory = dir;
  files.maxFilesToKeep = 10;
  files.maxSizeInBytes = 10 * 1024 * 1024;
  files.useLocalTime = true;
  // Another run that started within the same second has the same name.
  files.exclusiveFirstFile = true;
  return loglib::New(name, {
                               loglib::OptSeverity(loglib::SeverityTrace),
                               loglib::OptDestination(loglib::DstFile),
                               loglib::OptColorOutput(true),
                               loglib::OptFileOptions(files),
                           });
}

}  // namespace

std::string logDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

utilz::Error initLogger(std::string_view name) {
  const std::string dir = logDirectory();
  const std::string planned = logName(name);
  utilz::Error first;
  bool planted = false;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = planned;
    if (attempt > 0) {
      auto suffixed = suffixedLogName(planned);
      if (!suffixed.ok()) return first.ok() ? suffixed.error() : first;
      candidate = std::move(suffixed).value();
    }
    // A run never writes into a file another run wrote: a name in use is
    // passed over, quietly when this user's own earlier run left it.
    if (!logNameUnused(dir, candidate)) {
      planted = planted || !logNameIsFree(dir, candidate);
      continue;
    }
    auto made = newRunLogger(candidate, dir);
    if (made.ok()) {
      processLogger() = std::move(made).value();
      place() = {dir, planned, candidate, planted};
      if (candidate != planned) {
        // Exact text: stored logs.
        logger()
            .Wrn()
            .Svc("installer")
            .Fn("initLogger")
            .Str("planned_name", planned)
            .Bool("planted", planted)
            .Comment("The planned log name is taken, logging under another")
            .Write();
      }
      return {};
    }
    // Taken between the look and the open, by a run that started with this
    // one.
    if (made.error().Is(EEXIST)) continue;
    if (first.ok()) first = made.error();
    // A folder that cannot be made fails under every name.
    if (!utilz::DirExists(dir)) break;
  }
  // Exact text: console transcripts (after "Failed to initialize logger:").
  if (first.ok()) return utilz::Errorf("no free log name for %s in %s", planned, dir);
  return first;
}

const runLogPlace& runLog() { return place(); }

loglib::Logger& logger() {
  auto& log = processLogger();
  if (!log) {
    auto made = loglib::New(kRunLogName, {loglib::OptDestination(loglib::DstDiscard)});
    log = std::move(made).value();
  }
  return *log;
}

}  // namespace installer
