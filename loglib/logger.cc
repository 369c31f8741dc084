/*
 * Turns logger settings into a running writer stack and swaps it in under the logger's lock.
 * Reconfigure copies the live settings, applies the options, validates the copy, then has
 * buildStack assemble the destination's writer (console, stream, syslog, single file or rotating
 * log directory, optionally chain-signed). It wraps that writer in an AsyncWriter and publishes
 * the result as the new Backend. The old queue is then retired with a stall watch, and any lines
 * it dropped are reported through the new backend. Entries are started in backendEntry from the
 * Backend's per-level prefix; Close retires the last queue and reports drops on standard error.
 */
#include "logger.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "console_writer.h"
#include "daily_rotation.h"
#include "encode_text.h"
#include "entry_state.h"
#include "line_stamp.h"
#include "cleaner.h"
#include "rotating_file.h"
#include "single_file.h"
#include "syslog_writer.h"
#include "tasks.h"
#include "signing_writer.h"
#include "w3c_formatter.h"
#include "utilz/format.h"
#include "utilz/posix.h"
#include "writers.h"

namespace loglib {

namespace detail {

namespace {

// Levels 1, 2, 4 and 5 have their own word; 3 and any other number read "info", so levelWord(3)
// and levelWord(9) both give "info".
const char* levelWord(int level) {
  switch (level) {
    case 1: return "trace";
    case 2: return "debug";
    case 4: return "warn";
    case 5: return "error";
    default: return "info";
  }
}

}  // namespace

// Copies the settings, clock reading and signer under c.mu so SetRetention can change them
// concurrently. The result of cleanFiles is dropped, because no caller can act on a cleaning
// failure.
void fileCleaner(CleanerConfig& c, TaskGroup& tasks, const std::string& basePath, const std::vector<DirEntry>& files) {
  CleanerSettings s;
  std::weak_ptr<signingWriter> signer;
  {
    std::lock_guard lk(c.mu);
    s = c.settings;
    s.now = c.clock ? c.clock() : std::chrono::system_clock::now();
    signer = c.signer;
  }
  // Outside c.mu: position takes the signer's own lock.
  if (const auto w = signer.lock(); w != nullptr) {
    // The chain id and sequence let the cleaner record where the signed chain stood when files are
    // removed.
    auto [id, seq] = w->position();
    s.position = ChainPosition{std::move(id), seq};
  }
  (void)cleanFiles(basePath, files, s, tasks);
}

}  // namespace detail

namespace {

// logSeverityToLogLevel: 1..5 keep their level, anything else is info.
int levelOf(int s) { return s >= SeverityTrace && s <= SeverityError ? s : SeverityInfo; }

// Either a shared secret or a per-file key callback asks for signing; validateOpts and Reconfigure
// use this to reject or drop signing on syslog and W3C.
bool signingRequested(const LoggerSettings& s) { return !s.chainSecret.empty() || s.chainKeyForFile != nullptr; }

// The extension of a log directory's files.
std::string logExt(const LoggerSettings& s) { return s.formatW3C ? ".log" : ".jsonl"; }

utilz::Error notYet(std::string_view what) {
  return utilz::Errorf("loglib: %s is not yet supported", what);
}

// Lines of a signing logger begin with a chain; these destinations take none.
bool signs(const LoggerSettings& s) {
  // Only stdout, stderr, custom writer, custom JSON and the log directory carry a chain; the other
  // destinations stay unsigned even when a key is given.
  return signingRequested(s) && s.dest != DstDiscard && s.dest != DstSingleFile && s.dest != DstSyslog &&
         !s.formatW3C;
}

// The first file of a configuration: the error names the folder it was for
// and why it could not be made, for a setup that stops on it.
utilz::Error inLogFolder(const std::string& dir, const utilz::Error& e) {
  // Drops the inner "loglib: " prefix (8 characters) so the text is not doubled: "loglib:
  // permission denied" for /var/x becomes "loglib: log folder /var/x: permission denied".
  std::string_view why = e.message();
  if (why.starts_with("loglib: ")) why.remove_prefix(8);
  return utilz::Error::WrapWithText(utilz::Sprintf("loglib: log folder %s: %s", dir, why), e);
}

// writer is what the queue wraps; signer is non-null only for a signing stack and is what the
// logger and cleaner ask for chain positions.
struct Stack {
  std::shared_ptr<EntryWriter> writer;
  std::shared_ptr<detail::signingWriter> signer;
};

// The signing writer over a byte stream, with segment 0's start line written.
utilz::Result<std::shared_ptr<detail::signingWriter>> newSigner(const LoggerSettings& s,
                                                               std::shared_ptr<Writer> inner) {
  detail::SignerConfig c;
  c.secret = s.chainSecret;
  c.serviceName = s.logName;
  c.useLocalTime = s.file.useLocalTime;
  c.keyForFile = s.chainKeyForFile;
  c.anchorSink = s.chainAnchorSink;
  auto w = std::make_shared<detail::signingWriter>(std::move(inner), std::move(c));
  // The config has been handed to the writer; wiping its secret field keeps no secret text in this
  // frame past the call.
  detail::wipe(c.secret);
  // An empty key would let anyone forge the chain.
  if (!w->keyed()) return utilz::Error::New("chain signature needs a key: the chain secret and the key for segment 0 are empty");
  // Writes the segment-0 start line before anything else reaches the inner writer; a write failure
  // fails the whole configuration.
  if (utilz::Error e = w->writeSOAToInner(); !e.ok()) return e;
  return w;
}

// The line writer for the candidate's destination (the writer the queue wraps).
// A log-directory stack also fills in its background parts in b.
// stall is the period after which the queue gives up on a writer that takes
// nothing.
utilz::Result<Stack> buildStack(const LoggerSettings& s, detail::Backend& b, std::chrono::nanoseconds stall) {
  using namespace detail;
  // For signed stream destinations the signer wraps the raw sink directly, with no ConsoleWriter
  // in between, and serves as both the line writer and the signer.
  if (signs(s) && s.dest != DstFile) {
    std::shared_ptr<Writer> sink;
    switch (s.dest) {
      case DstStdout: sink = borrowedStdout(); break;
      case DstStderr: sink = borrowedStderr(); break;
      case DstCustomWriter: sink = s.customWriter; break;
      // The caller keeps this stream open, as unsigned.
      case DstCustomJSON: sink = std::make_shared<BorrowedWriter>(s.customWriter); break;
      default: return notYet("chain signing on this destination");
    }
    auto signer = newSigner(s, std::move(sink));
    if (!signer.ok()) return signer.error();
    return Stack{signer.value(), signer.value()};
  }
  switch (s.dest) {
    case DstDiscard:
      return Stack{std::make_shared<ConsoleWriter>(std::make_shared<DiscardWriter>(), s.colorOutput), nullptr};
    case DstStdout:
      return Stack{std::make_shared<ConsoleWriter>(borrowedStdout(), s.colorOutput), nullptr};
    case DstStderr:
      return Stack{std::make_shared<ConsoleWriter>(borrowedStderr(), s.colorOutput), nullptr};
    case DstCustomWriter:
      return Stack{std::make_shared<ConsoleWriter>(s.customWriter, s.colorOutput), nullptr};
    case DstCustomJSON:
      return Stack{std::make_shared<StreamJSONWriter>(s.customWriter), nullptr};
    case DstSyslog: {
      // Twice the stall period: a send that waits that long always shows the
      // queue's watch a whole period without progress, so Close and
      // Reconfigure still give up on a daemon that stopped reading.
      auto w = newSyslogWriter(s.network, s.address, s.tag, s.marker, 2 * stall);
      if (!w.ok()) return w.error();
      return Stack{w.value(), nullptr};
    }
    case DstSingleFile: {
      auto file = openSingleFile(s.singleFilePath, s.clock);
      if (!file.ok()) return inLogFolder(utilz::DirOf(s.singleFilePath), file.error());
      return Stack{file.value(), nullptr};
    }
    case DstFile:
      break;
  }
  // A zero mode means the default 0755; any other value keeps only the permission bits, so 01777
  // becomes 0777.
  const mode_t dirMode = s.file.dirMode == 0 ? 0755 : static_cast<mode_t>(s.file.dirMode & 0777);
  if (utilz::Error e = makeLogFolder(s.file.directory, dirMode); !e.ok()) return e;
  // The task group and cleaner config belong to this backend only, so a later Reconfigure gets
  // fresh ones and cannot share cleaning state with this stack.
  b.tasks = std::make_shared<TaskGroup>();
  b.cleaner = std::make_shared<CleanerConfig>();
  b.cleaner->settings.dir = s.file.directory;
  b.cleaner->settings.maxFilesToKeep = s.file.maxFilesToKeep;
  b.cleaner->settings.maxTotalBytes = s.file.maxTotalBytes;
  b.cleaner->settings.maxAge = s.file.maxAge;
  b.cleaner->settings.gzipOnRotation = s.file.gzipOnRotation;
  b.cleaner->settings.local = s.file.useLocalTime;
  b.cleaner->clock = s.clock;
  RotatingFileOptions fo;
  // For directory "/var/log/app", name "svc" and JSON lines this is "/var/log/app/svc.jsonl".
  fo.filename = s.file.directory + "/" + s.logName + logExt(s);
  // As with directories, zero means the default 0644 and other values keep only the permission
  // bits.
  fo.fileMode = s.file.fileMode == 0 ? 0644 : (s.file.fileMode & 0777);
  fo.dirMode = dirMode;
  fo.maxSize = s.file.maxSizeInBytes;
  fo.maxBackups = s.file.maxFilesToKeep;
  fo.localTime = s.file.useLocalTime;
  fo.now = s.clock;
  fo.tasks = b.tasks;
  // The stack's own parts only: the logger may be gone before a background
  // cleaning ends.
  fo.cleaner = [cfg = b.cleaner, tasks = b.tasks.get()](const std::string& base, int,
                                                        const std::vector<DirEntry>& files) {
    fileCleaner(*cfg, *tasks, base, files);
  };
  // Linked only once nothing can fail any more: a failed configuration
  // leaves the live logger's link and no file of its own behind.
  auto file = s.formatW3C ? getW3CFileWriter(std::move(fo), s.logName)
                          : RotatingFileWriter::OpenUnpublished(std::move(fo));
  if (!file.ok()) return inLogFolder(s.file.directory, file.error());
  if (s.file.rotateDaily) {
    b.daily = std::make_shared<DailyRotation>();
    b.daily->writer = file.value();
    b.daily->local = s.file.useLocalTime;
    b.daily->clock = s.clock;
    // Seeds the current day from the configured clock, so the first entry does not look like a day
    // change.
    b.daily->currentDay.store(dailyRotateKey(s.clock ? s.clock() : std::chrono::system_clock::now(), s.file.useLocalTime));
  }
  Stack st{file.value(), nullptr};
  if (s.formatW3C) st.writer = std::make_shared<W3CWriter>(file.value());
  if (signs(s)) {
    auto signer = newSigner(s, file.value());
    if (!signer.ok()) {
      // The file is still unpublished, so discarding it leaves no file behind for a failed
      // configuration.
      file.value()->Discard();
      return signer.error();
    }
    // Installed after the first start line, so the first file has exactly one.
    attachToFile(signer.value(), *file.value());
    {
      // Set under the cleaner's own lock because fileCleaner reads the signer under that lock from
      // background tasks.
      std::lock_guard lk(b.cleaner->mu);
      b.cleaner->signer = signer.value();
    }
    st.signer = signer.value();
    st.writer = signer.value();
  }
  if (s.file.debugToStderr) {
    // The stderr copy is added over the signer, so it receives the lines without chain data.
    st.writer = std::make_shared<FanOutWriter>(std::vector<std::shared_ptr<EntryWriter>>{
        st.writer, std::make_shared<ConsoleWriter>(borrowedStderr(), s.colorOutput)});
  }
  // Publishing comes last so that every earlier failure path leaves the live logger's file link
  // untouched.
  if (utilz::Error e = file.value()->Publish(); !e.ok()) {
    file.value()->Discard();
    return inLogFolder(s.file.directory, e);
  }
  return st;
}

}  // namespace

// Checks run in order and the first failure is returned; negative buffer, file count and file size
// take defaults of 5000, 365 and 8 MiB, while zero is kept as given.
utilz::Error validateOpts(LoggerSettings& s) {
  if (s.severity == SeverityNone) return utilz::Error::New("severity level must be set, and cannot be set to SeverityNone");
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
  if (signingRequested(s) && s.dest == DstSyslog) return utilz::Error::New("chain signature is not supported with DstSyslog");
  if (signingRequested(s) && s.formatW3C) return utilz::Error::New("chain signature is not supported with W3C format");
  // Nothing to write to: reject rather than build a stack without a sink.
  if (s.dest == DstCustomJSON && s.customWriter == nullptr) {
    return utilz::Error::New("the OptIOWriter setter must be used when logging to custom JSON writer");
  }
  // Runs after the per-destination checks, so an unknown destination is reported only when none of
  // those checks fired.
  if (s.dest < DstDiscard || s.dest > DstSingleFile) {
    return utilz::Errorf("unknown log destination %d", static_cast<int>(s.dest));
  }
  return {};
}

// Until Reconfigure succeeds the logger has no backend, so every entry is empty.
LoggerImpl::LoggerImpl(std::string logName) {
  s_.logName = std::move(logName);
  s_.dest = DstStderr;
  s_.severity = SeverityInfo;
}

LoggerImpl::~LoggerImpl() {
  // Close runs first so the queue drains before the secret in the settings is wiped.
  Close();
  detail::wipe(s_.chainSecret);
}

bool LoggerImpl::ChainSignatureActive() {
  std::unique_lock lk(mu_);
  // True only while a signing stack is installed and Close has not run.
  return signer_ != nullptr && !closed_;
}

void LoggerImpl::RequestAnchor() {
  std::shared_ptr<detail::signingWriter> w;
  {
    // The signer is copied under mu_ and called outside it, so its own work does not hold the
    // logger's lock.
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
  // Custom writers are cleared from the copy, so each Reconfigure must pass them again; otherwise
  // validateOpts rejects the custom destinations.
  LoggerSettings cand = s_;
  cand.customWriter = nullptr;
  cand.customMultiWriter = nullptr;
  for (const auto& opt : options) {
    // Options apply in order and a later one overrides an earlier one; null options are skipped.
    if (opt) opt(cand);
  }
  // Without chainRequired, signing on syslog or W3C is silently dropped instead of failing
  // validation; with it, validateOpts returns the error.
  if (signingRequested(cand) && !cand.chainRequired && (cand.dest == DstSyslog || cand.formatW3C)) {
    detail::wipe(cand.chainSecret);
    cand.chainKeyForFile = nullptr;
  }
  if (utilz::Error e = validateOpts(cand); !e.ok()) return e;

  const std::shared_ptr<AsyncWriter> oldQueue = plog_ ? plog_->queue : nullptr;
  const std::shared_ptr<detail::TaskGroup> oldTasks = plog_ ? plog_->tasks : nullptr;
  // The old queue is flushed before the new stack opens its files; a stalled writer is not waited
  // on, and the result tells closeWatched what is still pending.
  const bool flushed = oldQueue == nullptr || oldQueue->flushUnlessStalled(stallPeriod_);

  auto b = std::make_shared<detail::Backend>();
  auto stack = buildStack(cand, *b, stallPeriod_);
  // On failure the live backend, settings and signer remain in place.
  if (!stack.ok()) return stack.error();
  std::shared_ptr<EntryWriter> lineWriter = stack.value().writer;
  if (cand.customMultiWriter != nullptr) {
    lineWriter = std::make_shared<detail::FanOutWriter>(std::vector<std::shared_ptr<EntryWriter>>{
        lineWriter, std::make_shared<detail::StreamJSONWriter>(cand.customMultiWriter)});
  }
  b->queue = std::make_shared<AsyncWriter>(lineWriter, static_cast<std::size_t>(cand.bufferSize));
  b->minLevel = levelOf(cand.severity);
  b->localTime = cand.file.useLocalTime;
  b->clock = cand.clock;
  // Level 2 with name "svc" gives `","level":"debug","service":"svc"`; the quote that opens it
  // closes the time value that backendEntry writes first. Slot 0 stays empty.
  for (int level = 1; level <= 5; ++level) {
    std::string& p = b->prefix[level];
    p = "\",\"level\":\"";
    p += detail::levelWord(level);
    p += "\",\"service\":";
    detail::appendText(p, cand.logName);
  }

  // The old secret is wiped before the settings are replaced, since the move would otherwise
  // discard it unwiped.
  detail::wipe(s_.chainSecret);
  s_ = std::move(cand);
  // Tells the old daily rotation it no longer belongs to the live backend before the new one is
  // installed.
  if (plog_ && plog_->daily) plog_->daily->live.store(false);
  plog_ = std::move(b);
  signer_ = stack.value().signer;
  closed_ = false;
  // The lock-free filter in newLogEntry sees the new level only after the backend is in place.
  severity_.store(s_.severity, std::memory_order_relaxed);

  if (oldQueue != nullptr) {
    // Runs after the swap so new entries already go to the new backend while the old queue drains
    // or is abandoned.
    const std::uint64_t n = oldQueue->closeWatched(stallPeriod_, flushed);
    // The watch sees only lines; a long compression must still finish.
    if (oldTasks != nullptr) oldTasks->Wait();
    // The drop notice is written through the new backend, so it lands at the new destination.
    if (n > 0) noteDropped(*plog_, n);
  }
  return {};
}

void LoggerImpl::Close() {
  std::unique_lock lk(mu_);
  // A second Close, including Flush and the destructor, returns at once.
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
  // A temporary backend with the live prefixes and clock but a one-line queue to standard error,
  // so a blocked stderr holds Close for at most the stall period.
  b.minLevel = plog_->minLevel;
  b.localTime = plog_->localTime;
  b.clock = plog_->clock;
  for (int level = 0; level < 6; ++level) b.prefix[level] = plog_->prefix[level];
  b.queue = std::make_shared<AsyncWriter>(std::make_shared<detail::StreamJSONWriter>(detail::borrowedStderr()), 1);
  noteDropped(b, n);
  (void)b.queue->retire(stallPeriod_);
}

void LoggerImpl::setStallPeriod(std::chrono::nanoseconds p) {
  std::unique_lock lk(mu_);
  stallPeriod_ = p;
}

std::chrono::nanoseconds LoggerImpl::stallPeriod() const {
  std::shared_lock lk(mu_);
  return stallPeriod_;
}

// Only a log-directory logger has a cleaner; false means the call changed nothing. A negative
// MaxFiles is stored as 0.
bool LoggerImpl::SetRetention(const Retention& r) {
  std::unique_lock lk(mu_);
  if (s_.dest != DstFile || plog_ == nullptr || plog_->cleaner == nullptr) return false;
  s_.file.maxFilesToKeep = r.MaxFiles < 0 ? 0 : r.MaxFiles;
  s_.file.maxTotalBytes = r.MaxTotalBytes;
  s_.file.maxAge = r.MaxAge;
  const std::shared_ptr<detail::Backend> b = plog_;
  {
    std::lock_guard clk(b->cleaner->mu);
    b->cleaner->settings.maxFilesToKeep = s_.file.maxFilesToKeep;
    b->cleaner->settings.maxTotalBytes = s_.file.maxTotalBytes;
    b->cleaner->settings.maxAge = s_.file.maxAge;
  }
  const std::string dir = s_.file.directory;
  const std::string logName = s_.logName;
  const std::string ext = logExt(s_);
  // The directory listing and cleaning run without mu_, so logging and Reconfigure are not blocked
  // by a slow cleanup.
  lk.unlock();
  detail::fileCleaner(*b->cleaner, *b->tasks, dir + "/" + logName + ext, detail::listLogFiles(dir, logName, ext, true));
  return true;
}

LogEntry LoggerImpl::newLogEntrySlow(int s) {
  std::shared_lock lk(mu_);
  // Rechecks the severity under the lock, because the atomic copy may have changed since the
  // lock-free check; a null backend means no successful Reconfigure yet.
  if (s < s_.severity || plog_ == nullptr) return LogEntry();
  return backendEntry(*plog_, levelOf(s));
}

LogEntry LoggerImpl::backendEntry(const detail::Backend& b, int level) {
  // A second filter on the backend's own minimum, needed for the internal notices that call this
  // directly.
  if (level < b.minLevel) return LogEntry();
  // Prepare is called on the queue before the entry state is taken, so every new entry is
  // announced to its queue.
  b.queue->Prepare();
  detail::EntryState* st = detail::acquireEntryState();
  st->out = b.queue;
  st->level = level;
  st->buf += "{\"time\":\"";
  // The buffer starts as {"time":" followed by the stamp; the per-level prefix closes the quote
  // and adds level and service.
  detail::appendStamp(st->buf, b.clock ? b.clock() : std::chrono::system_clock::now(), b.localTime);
  st->daily = b.daily;
  st->buf += b.prefix[level];
  return LogEntry(st);
}

void LoggerImpl::noteDropped(const detail::Backend& b, std::uint64_t n) {
  // Written at warning level, so a backend whose minimum is error (5) drops the notice too.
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
  // A name that sanitizes to nothing falls back to "log", which then names the log files.
  if (logName.empty()) logName = "log";
  auto l = std::make_shared<LoggerImpl>(std::move(logName));
  // A failed first configuration returns the error and no logger.
  if (utilz::Error e = l->Reconfigure(std::move(options)); !e.ok()) return e;
  return std::shared_ptr<Logger>(std::move(l));
}

bool ChainSignatureActive(Logger& log) {
  // Any other Logger implementation reports no chain.
  auto* l = dynamic_cast<LoggerImpl*>(&log);
  return l != nullptr && l->ChainSignatureActive();
}

void RequestAnchor(Logger& log) {
  // For any other Logger implementation this does nothing.
  if (auto* l = dynamic_cast<LoggerImpl*>(&log); l != nullptr) l->RequestAnchor();
}

}  // namespace loglib
