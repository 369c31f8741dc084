// The concrete logger behind loglib::New.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "loglib/async_writer.h"
#include "loglib/loglib.h"

namespace loglib {

namespace detail {

// The backend over one writer stack: minimum level, time zone and the queue,
// with the fixed part of every line prepared per level.
struct Backend {
  std::shared_ptr<AsyncWriter> queue;
  int minLevel = 3;
  bool localTime = false;
  std::string prefix[6];  // `","level":"<word>","service":"<logName>"` by level
};

// Appends "YYYY-MM-DD hh:mm:ss.mmm" for the moment; the seconds part is
// formatted once per second and thread.
void appendStamp(std::string& out, std::chrono::system_clock::time_point t, bool local);

}  // namespace detail

class LoggerImpl final : public Logger {
 public:
  // The retire/flush limit of an old writer stack without progress.
  static constexpr std::chrono::seconds kStallPeriod{3};

  explicit LoggerImpl(std::string logName);
  ~LoggerImpl() override;

  void Close() override;
  LogEntry Dbg() override { return newLogEntry(SeverityDebug); }
  LogEntry Err() override { return newLogEntry(SeverityError); }
  void Flush() override { Close(); }
  LogEntry Inf() override { return newLogEntry(SeverityInfo); }
  utilz::Error Reconfigure(std::vector<LoggerOption> options) override;
  LogEntry Sev(Severity s) override { return newLogEntry(s); }
  LogEntry Trc() override { return newLogEntry(SeverityTrace); }
  LogEntry Wrn() override { return newLogEntry(SeverityWarning); }

  // A copy of the live settings (tests).
  LoggerSettings Settings() const;

 private:
  LogEntry newLogEntry(int s) {
    // Below the minimum: the empty entry, without the lock, clock or buffer.
    if (s < severity_.load(std::memory_order_relaxed)) return LogEntry();
    return newLogEntrySlow(s);
  }
  LogEntry newLogEntrySlow(int s);
  LogEntry backendEntry(const detail::Backend& b, int level);
  void noteDropped(std::uint64_t n);

  mutable std::shared_mutex mu_;  // guards everything below but severity_
  LoggerSettings s_;
  std::shared_ptr<detail::Backend> plog_;
  bool closed_ = false;
  // Copy of s_.severity for the lock-free filter; written under mu_.
  std::atomic<int> severity_{SeverityInfo};
};

// Validates the candidate settings and fills in defaults.
utilz::Error validateOpts(LoggerSettings& s);

}  // namespace loglib
