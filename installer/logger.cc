/*
 * Holds the single process-wide logger in a function-local static shared pointer. initLogger
 * replaces it with a file logger whose name gets a local-time stamp, and logger() fills an empty
 * pointer with a logger that discards everything, so calls made before initLogger, or after it
 * fails, still have a logger.
 */
#include "logger.h"

#include <cstdlib>
#include <ctime>
#include <memory>

namespace installer {

namespace {
std::shared_ptr<loglib::Logger>& processLogger() {
  static std::shared_ptr<loglib::Logger> log;
  return log;
}

std::string logName(std::string_view name) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  // The stamp is 15 characters, for example "20240102-030405" style digits, well within the
  // 32-byte buffer.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string out(name);
  out += '-';
  out += stamp;
  return out;
}
}  // namespace

std::string logDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

utilz::Error initLogger(std::string_view name) {
  loglib::FileOptions files;
  files.directory = logDirectory();
  // At most 10 files of up to 10 * 1024 * 1024 = 10485760 bytes each are kept.
  files.maxFilesToKeep = 10;
  files.maxSizeInBytes = 10 * 1024 * 1024;
  files.useLocalTime = true;
  auto made = loglib::New(logName(name), {
                                             loglib::OptSeverity(loglib::SeverityTrace),
                                             loglib::OptDestination(loglib::DstFile),
                                             loglib::OptColorOutput(true),
                                             loglib::OptFileOptions(files),
                                         });
  // On failure the pointer is left as it was.
  if (!made.ok()) return made.error();
  processLogger() = std::move(made).value();
  return {};
}

loglib::Logger& logger() {
  auto& log = processLogger();
  // The discarding logger is made only on the first call with no logger; later calls return the
  // same one.
  if (!log) {
    auto made = loglib::New("zelk-setup", {loglib::OptDestination(loglib::DstDiscard)});
    log = std::move(made).value();
  }
  return *log;
}

}  // namespace installer
