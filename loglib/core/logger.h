// The concrete logger behind loglib::New.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/async_writer.h"
#include "core/writer_stack.h"

#include "loglib/loglib.h"

namespace loglib {

namespace detail {

class TaskGroup;
struct DailyRotation;
class signingWriter;

// The backend over one writer stack: minimum level, time zone and the queue,
// with the fixed part of every line prepared per level.
struct Backend {
  std::shared_ptr<AsyncWriter> queue;
  int minLevel = 3;
  bool localTime = false;
  Clock clock;
  std::string prefix[6];  // `","level":"<word>","service":"<logName>"` by level
  // DstFile only.
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<CleanerConfig> cleaner;
  std::shared_ptr<DailyRotation> daily;  // with rotateDaily
};

}  // namespace detail

class LoggerImpl final : public Logger {
 public:
  // The retire/flush limit of an old writer stack without progress.
  static constexpr std::chrono::seconds kStallPeriod{3};
  // Tests shorten it.
  void setStallPeriod(std::chrono::nanoseconds p);
  std::chrono::nanoseconds stallPeriod() const;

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
  bool SetRetention(const Retention& r) override;

  // A copy of the live settings (tests).
  LoggerSettings Settings() const;

  // True while the live writer stack signs its lines.
  bool ChainSignatureActive();
  // Forwards to the signing writer, outside the logger's lock.
  void RequestAnchor();
  // The live signing writer, or none.
  std::shared_ptr<detail::signingWriter> signer() const;

 private:
  LogEntry newLogEntry(int s) {
    // Below the minimum: the empty entry, without the lock, clock or buffer.
    if (s < severity_.load(std::memory_order_relaxed)) return LogEntry();
    return newLogEntrySlow(s);
  }
  LogEntry newLogEntrySlow(int s);
  LogEntry backendEntry(const detail::Backend& b, int level);
  void noteDropped(const detail::Backend& b, std::uint64_t n);
  // The same notice on standard error, for lines dropped by Close.
  void noteDroppedAtClose(std::uint64_t n);

  mutable std::shared_mutex mu_;  // guards everything below but severity_
  LoggerSettings s_;
  std::shared_ptr<detail::Backend> plog_;
  std::shared_ptr<detail::signingWriter> signer_;
  bool closed_ = false;
  std::chrono::nanoseconds stallPeriod_ = kStallPeriod;
  // Copy of s_.severity for the lock-free filter; written under mu_.
  std::atomic<int> severity_{SeverityInfo};
};

// Validates the candidate settings and fills in defaults.
utilz::Error validateOpts(LoggerSettings& s);

}  // namespace loglib
