/*
 * Builds, swaps and retires the logger's writer backend. Reconfigure applies options to a copy of
 * the settings, validates it, builds a new writer stack and queue, swaps them in under the
 * exclusive lock and then closes the old queue, reporting any lines it dropped on the new one.
 * Entries start with a lock-free severity check and then backendEntry, which writes the time stamp
 * and the level's prepared prefix into an entry state bound to the live queue. Close retires the
 * queue once and reports drops on standard error.
 */
#include "core/logger.h"

#include <cstdio>
#include <mutex>

#include "chain/signing_writer.h"
#include "core/encode_text.h"
#include "core/entry_state.h"
#include "core/line_stamp.h"
#include "core/tasks.h"
#include "core/writers.h"

namespace loglib {

namespace detail {

namespace {

// Exact text: stored logs.
const char* levelWord(int level) {
  // Level 3 and any value outside 1..5 read "info".
  switch (level) {
    case 1: return "trace";
    case 2: return "debug";
    case 4: return "warn";
    case 5: return "error";
    default: return "info";
  }
}

}  // namespace

}  // namespace detail

namespace {

// logSeverityToLogLevel: 1..5 keep their level, anything else is info.
int levelOf(int s) { return s >= SeverityTrace && s <= SeverityError ? s : SeverityInfo; }

}  // namespace

// Exact text: callers and tests match these errors.
utilz::Error validateOpts(LoggerSettings& s) {
  // Checks run in this order, so the first failing one decides the error; negative buffer sizes,
  // file counts and file sizes are not errors but take the defaults.
  if (s.severity == SeverityNone)
    return utilz::Error::New("severity level must be set, and cannot be set to SeverityNone");
  if (s.severity < SeverityTrace || s.severity > SeverityError) {
    return utilz::Error::New("severity level must be set to one of the predefined values");
  }
  if (s.bufferSize < 0) s.bufferSize = 5000;
  if (s.dest == DstFile) {
    if (s.file.directory.empty()) return utilz::Error::New("log directory must be set when logging to file");
    if (s.file.maxFilesToKeep < 0) s.file.maxFilesToKeep = 365;
    if (s.file.maxSizeInBytes < 0) s.file.maxSizeInBytes = 8388608;
  }
  if (s.dest == DstSyslog) {
    if (s.network.empty()) return utilz::Error::New("network must be set when logging to syslog");
    if (s.address.empty()) return utilz::Error::New("address must be set when logging to syslog");
  }
  if (s.dest == DstCustomWriter && s.customWriter == nullptr) {
    return utilz::Error::New("the OptIOWriter setter must be used when logging to custom writer");
  }
  if (s.dest == DstSingleFile && s.singleFilePath.empty()) {
    return utilz::Error::New("file path must be set when using DstSingleFile; use OptSingleFile");
  }
  if (detail::signingRequested(s) && s.dest == DstSyslog)
    return utilz::Error::New("chain signature is not supported with DstSyslog");
  if (detail::signingRequested(s) && s.formatW3C)
    return utilz::Error::New("chain signature is not supported with W3C format");
  // Nothing to write to: reject rather than build a stack without a sink.
  if (s.dest == DstCustomJSON && s.customWriter == nullptr) {
    return utilz::Error::New("the OptIOWriter setter must be used when logging to custom JSON writer");
  }
  if (s.dest < DstDiscard || s.dest > DstSingleFile) {
    return utilz::Errorf("unknown log destination %d", static_cast<int>(s.dest));
  }
  return {};
}

LoggerImpl::LoggerImpl(std::string logName) {
  s_.logName = std::move(logName);
  s_.dest = DstStderr;
  s_.severity = SeverityInfo;
}

LoggerImpl::~LoggerImpl() {
  Close();
  detail::wipe(s_.chainSecret);
}

bool LoggerImpl::ChainSignatureActive() {
  std::unique_lock lk(mu_);
  return signer_ != nullptr && !closed_;
}

void LoggerImpl::RequestAnchor() {
  std::shared_ptr<detail::signingWriter> w;
  {
    std::unique_lock lk(mu_);
    w = signer_;
  }
  if (w != nullptr) w->RequestAnchor();
}

std::shared_ptr<detail::signingWriter> LoggerImpl::signer() const {
  std::shared_lock lk(mu_);
  return signer_;
}

LoggerSettings LoggerImpl::Settings() const {
  std::shared_lock lk(mu_);
  return s_;
}

utilz::Error LoggerImpl::Reconfigure(std::vector<LoggerOption> options) {
  std::unique_lock lk(mu_);
  LoggerSettings cand = s_;
  // The custom writers are not carried over: each Reconfigure must pass OptIOWriter or
  // OptMultiWriter again, or validation fails for the destinations that need one.
  cand.customWriter = nullptr;
  cand.customMultiWriter = nullptr;
  for (const auto& opt : options) {
    if (opt) opt(cand);
  }
  // A signature that is not required is dropped, by wiping the secret and clearing the key
  // function, instead of failing for syslog or W3C; a required one reaches validateOpts unchanged
  // and fails there.
  if (detail::signingRequested(cand) && !cand.chainRequired && (cand.dest == DstSyslog || cand.formatW3C)) {
    detail::wipe(cand.chainSecret);
    cand.chainKeyForFile = nullptr;
  }
  if (utilz::Error e = validateOpts(cand); !e.ok()) return e;

  const std::shared_ptr<AsyncWriter> oldQueue = plog_ ? plog_->queue : nullptr;
  const std::shared_ptr<detail::TaskGroup> oldTasks = plog_ ? plog_->tasks : nullptr;
  // The old queue is flushed before the new stack opens; false when it stalled beyond the stall
  // period, which closeWatched is told below.
  const bool flushed = oldQueue == nullptr || oldQueue->flushUnlessStalled(stallPeriod_);

  auto stack = detail::buildStack(cand, stallPeriod_);
  // On failure nothing has been swapped yet, so the old backend stays live.
  if (!stack.ok()) return stack.error();
  auto b = std::make_shared<detail::Backend>();
  b->tasks = stack.value().tasks;
  b->cleaner = stack.value().cleaner;
  b->daily = stack.value().daily;
  std::shared_ptr<EntryWriter> lineWriter = stack.value().writer;
  if (cand.customMultiWriter != nullptr) {
    lineWriter = std::make_shared<detail::FanOutWriter>(std::vector<std::shared_ptr<EntryWriter>>{
        lineWriter, std::make_shared<detail::StreamJSONWriter>(cand.customMultiWriter)});
  }
  b->queue = std::make_shared<AsyncWriter>(lineWriter, static_cast<std::size_t>(cand.bufferSize));
  b->minLevel = levelOf(cand.severity);
  b->localTime = cand.file.useLocalTime;
  b->clock = cand.clock;
  // Exact text: stored logs.
  for (int level = 1; level <= 5; ++level) {
    std::string& p = b->prefix[level];
    p = "\",\"level\":\"";
    p += detail::levelWord(level);
    p += "\",\"service\":";
    detail::appendText(p, cand.logName);
  }

  detail::wipe(s_.chainSecret);
  s_ = std::move(cand);
  // The old daily rotation is marked no longer live before its backend is replaced.
  if (plog_ && plog_->daily) plog_->daily->live.store(false);
  plog_ = std::move(b);
  signer_ = stack.value().signer;
  closed_ = false;
  severity_.store(s_.severity, std::memory_order_relaxed);

  if (oldQueue != nullptr) {
    // The old queue is closed after the swap and still under the lock, so no entry created from
    // now on reaches it; its dropped lines are reported on the new backend.
    const std::uint64_t n = oldQueue->closeWatched(stallPeriod_, flushed);
    // The watch sees only lines; a long compression must still finish.
    if (oldTasks != nullptr) oldTasks->Wait();
    if (n > 0) noteDropped(*plog_, n);
  }
  return {};
}

void LoggerImpl::Close() {
  std::unique_lock lk(mu_);
  // Runs once; Flush and the destructor also call it.
  if (closed_) return;
  closed_ = true;
  std::uint64_t dropped = 0;
  if (plog_ && plog_->queue) dropped = plog_->queue->retire(stallPeriod_);
  // The watch sees only lines; a long compression must still finish.
  if (plog_ && plog_->tasks) plog_->tasks->Wait();
  if (dropped > 0) noteDroppedAtClose(dropped);
}

void LoggerImpl::noteDroppedAtClose(std::uint64_t n) {
  // No destination is left to carry the notice: standard error is the last
  // place a reader may look. A small queue of its own keeps a blocked
  // standard error from holding Close beyond the stall limit.
  detail::Backend b;
  // Copies level, time zone, clock and prefixes from the live backend so the notice matches the
  // other lines.
  b.minLevel = plog_->minLevel;
  b.localTime = plog_->localTime;
  b.clock = plog_->clock;
  for (int level = 0; level < 6; ++level) b.prefix[level] = plog_->prefix[level];
  b.queue = std::make_shared<AsyncWriter>(std::make_shared<detail::StreamJSONWriter>(detail::borrowedStderr()), 1);
  noteDropped(b, n);
  (void)b.queue->retire(stallPeriod_);  // unreportable
}

void LoggerImpl::setStallPeriod(std::chrono::nanoseconds p) {
  std::unique_lock lk(mu_);
  stallPeriod_ = p;
}

std::chrono::nanoseconds LoggerImpl::stallPeriod() const {
  std::shared_lock lk(mu_);
  return stallPeriod_;
}

bool LoggerImpl::SetRetention(const Retention& r) {
  std::unique_lock lk(mu_);
  // Retention applies only to the rotating file destination with a cleaner; false otherwise. A
  // negative MaxFiles becomes 0.
  if (s_.dest != DstFile || plog_ == nullptr || plog_->cleaner == nullptr) return false;
  s_.file.maxFilesToKeep = r.MaxFiles < 0 ? 0 : r.MaxFiles;
  s_.file.maxTotalBytes = r.MaxTotalBytes;
  s_.file.maxAge = r.MaxAge;
  // Held so the backend, its cleaner and its task group outlive a Reconfigure that swaps plog_
  // after the lock is released below.
  const std::shared_ptr<detail::Backend> b = plog_;
  {
    std::lock_guard clk(b->cleaner->mu);
    b->cleaner->settings.maxFilesToKeep = s_.file.maxFilesToKeep;
    b->cleaner->settings.maxTotalBytes = s_.file.maxTotalBytes;
    b->cleaner->settings.maxAge = s_.file.maxAge;
  }
  const std::string dir = s_.file.directory;
  const std::string logName = s_.logName;
  const std::string ext = detail::logExt(s_);
  // The cleaner runs outside the logger's lock, with the path parts copied while it was held.
  lk.unlock();
  detail::fileCleaner(*b->cleaner, *b->tasks, dir + "/" + logName + ext, detail::listLogFiles(dir, logName, ext, true));
  return true;
}

LogEntry LoggerImpl::newLogEntrySlow(int s) {
  std::shared_lock lk(mu_);
  // Rechecks the severity under the lock, since the atomic filter may have been read before a
  // Reconfigure finished.
  if (s < s_.severity || plog_ == nullptr) return LogEntry();
  return backendEntry(*plog_, levelOf(s));
}

LogEntry LoggerImpl::backendEntry(const detail::Backend& b, int level) {
  if (level < b.minLevel) return LogEntry();
  b.queue->Prepare();
  detail::EntryState* st = detail::acquireEntryState();
  st->out = b.queue;
  st->level = level;
  st->buf += "{\"time\":\"";
  // An injected clock, when set, replaces the system clock for the stamp.
  detail::appendStamp(st->buf, b.clock ? b.clock() : std::chrono::system_clock::now(), b.localTime);
  st->daily = b.daily;
  st->buf += b.prefix[level];
  return LogEntry(st);
}

// Exact text: stored logs and their readers.
void LoggerImpl::noteDropped(const detail::Backend& b, std::uint64_t n) {
  backendEntry(b, SeverityWarning)
      .Str("subsystem", "loglib")
      .Num("droppedLines", n)
      .Str("comment",
           "the previous log destination stopped accepting lines and was abandoned with lines still queued; those "
           "lines were dropped")
      .Write();
}

utilz::Result<std::shared_ptr<Logger>> New(std::string_view name, std::vector<LoggerOption> options) {
  std::string logName = SanitizeSoftwareName(name);
  // A name with no kept characters falls back to "log".
  if (logName.empty()) logName = "log";
  auto l = std::make_shared<LoggerImpl>(std::move(logName));
  if (utilz::Error e = l->Reconfigure(std::move(options)); !e.ok()) return e;
  return std::shared_ptr<Logger>(std::move(l));
}

bool ChainSignatureActive(Logger& log) {
  // A Logger that is not a LoggerImpl reports no signature, and RequestAnchor ignores it.
  auto* l = dynamic_cast<LoggerImpl*>(&log);
  return l != nullptr && l->ChainSignatureActive();
}

void RequestAnchor(Logger& log) {
  if (auto* l = dynamic_cast<LoggerImpl*>(&log); l != nullptr) l->RequestAnchor();
}

}  // namespace loglib
