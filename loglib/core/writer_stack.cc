#include "core/writer_stack.h"

#include <sys/stat.h>

#include "chain/signing_writer.h"
#include "core/console_writer.h"
#include "core/tasks.h"
#include "core/writers.h"
#include "files/single_file.h"
#include "files/w3c_formatter.h"
#include "net/syslog_writer.h"
#include "utilz/format.h"
#include "utilz/posix.h"

namespace loglib::detail {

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
    auto [id, seq] = w->position();
    s.position = ChainPosition{std::move(id), seq};
  }
  (void)cleanFiles(basePath, files, s, tasks);  // unneeded
}

bool signingRequested(const LoggerSettings& s) { return !s.chainSecret.empty() || s.chainKeyForFile != nullptr; }

std::string logExt(const LoggerSettings& s) { return s.formatW3C ? ".log" : ".jsonl"; }

namespace {

// Exact text: console transcripts (a setup shows these errors).
utilz::Error notYet(std::string_view what) { return utilz::Errorf("loglib: %s is not yet supported", what); }

// Lines of a signing logger begin with a chain; these destinations take none.
bool signs(const LoggerSettings& s) {
  return signingRequested(s) && s.dest != DstDiscard && s.dest != DstSingleFile && s.dest != DstSyslog && !s.formatW3C;
}

// The first file of a configuration: the error names the folder it was for
// and why it could not be made, for a setup that stops on it.
// Exact text: console transcripts.
utilz::Error inLogFolder(const std::string& dir, const utilz::Error& e) {
  std::string_view why = e.message();
  if (why.starts_with("loglib: ")) why.remove_prefix(8);
  return utilz::Error::WrapWithText(utilz::Sprintf("loglib: log folder %s: %s", dir, why), e);
}

// The signing writer over a byte stream, with segment 0's start line written.
utilz::Result<std::shared_ptr<signingWriter>> newSigner(const LoggerSettings& s, std::shared_ptr<Writer> inner) {
  SignerConfig c;
  c.secret = s.chainSecret;
  c.serviceName = s.logName;
  c.useLocalTime = s.file.useLocalTime;
  c.keyForFile = s.chainKeyForFile;
  c.anchorSink = s.chainAnchorSink;
  auto w = std::make_shared<signingWriter>(std::move(inner), std::move(c));
  wipe(c.secret);
  // An empty key would let anyone forge the chain.
  // Exact text: console transcripts.
  if (!w->keyed())
    return utilz::Error::New("chain signature needs a key: the chain secret and the key for segment 0 are empty");
  if (utilz::Error e = w->writeSOAToInner(); !e.ok()) return e;
  return w;
}

// A signed stream other than a log directory: the signer is the line writer.
utilz::Result<Stack> signedStreamStack(const LoggerSettings& s) {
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

bool isStream(Destination d) {
  return d == DstDiscard || d == DstStdout || d == DstStderr || d == DstCustomWriter || d == DstCustomJSON ||
         d == DstSyslog || d == DstSingleFile;
}

// An unsigned destination other than a log directory.
utilz::Result<Stack> streamStack(const LoggerSettings& s, std::chrono::nanoseconds stall) {
  switch (s.dest) {
    case DstStdout: return Stack{std::make_shared<ConsoleWriter>(borrowedStdout(), s.colorOutput)};
    case DstStderr: return Stack{std::make_shared<ConsoleWriter>(borrowedStderr(), s.colorOutput)};
    case DstCustomWriter: return Stack{std::make_shared<ConsoleWriter>(s.customWriter, s.colorOutput)};
    case DstCustomJSON: return Stack{std::make_shared<StreamJSONWriter>(s.customWriter)};
    case DstSyslog: {
      // Twice the stall period for all that one line waits for: a line that
      // waits that long always shows the queue's watch a whole period
      // without progress, so Close and Reconfigure still give up on a daemon
      // that stopped reading.
      auto w = newSyslogWriter(s.network, s.address, s.tag, s.marker, 2 * stall);
      if (!w.ok()) return w.error();
      return Stack{w.value()};
    }
    case DstSingleFile: {
      auto file = openSingleFile(s.singleFilePath, s.clock);
      if (!file.ok()) return inLogFolder(utilz::DirOf(s.singleFilePath), file.error());
      return Stack{file.value()};
    }
    default:  // DstDiscard: isStream lets nothing else through
      return Stack{std::make_shared<ConsoleWriter>(std::make_shared<DiscardWriter>(), s.colorOutput)};
  }
}

std::shared_ptr<CleanerConfig> newCleanerConfig(const LoggerSettings& s) {
  auto c = std::make_shared<CleanerConfig>();
  c->settings.dir = s.file.directory;
  c->settings.maxFilesToKeep = s.file.maxFilesToKeep;
  c->settings.maxTotalBytes = s.file.maxTotalBytes;
  c->settings.maxAge = s.file.maxAge;
  c->settings.gzipOnRotation = s.file.gzipOnRotation;
  c->settings.local = s.file.useLocalTime;
  c->clock = s.clock;
  return c;
}

RotatingFileOptions fileOptions(const LoggerSettings& s, mode_t dirMode, const Stack& st) {
  RotatingFileOptions fo;
  fo.filename = s.file.directory + "/" + s.logName + logExt(s);
  fo.fileMode = s.file.fileMode == 0 ? 0644 : (s.file.fileMode & 0777);
  fo.dirMode = dirMode;
  fo.maxSize = s.file.maxSizeInBytes;
  fo.maxBackups = s.file.maxFilesToKeep;
  fo.localTime = s.file.useLocalTime;
  fo.now = s.clock;
  fo.tasks = st.tasks;
  // The stack's own parts only: the logger may be gone before a background
  // cleaning ends.
  fo.cleaner = [cfg = st.cleaner, tasks = st.tasks.get()](const std::string& base, int,
                                                          const std::vector<DirEntry>& files) {
    fileCleaner(*cfg, *tasks, base, files);
  };
  return fo;
}

std::shared_ptr<DailyRotation> newDailyRotation(const LoggerSettings& s, std::shared_ptr<RotatingFileWriter> file) {
  auto d = std::make_shared<DailyRotation>();
  d->writer = std::move(file);
  d->local = s.file.useLocalTime;
  d->clock = s.clock;
  d->currentDay.store(dailyRotateKey(s.clock ? s.clock() : std::chrono::system_clock::now(), s.file.useLocalTime));
  return d;
}

// Puts the signer over a log directory's file: the line writer, and the
// writer whose segment the cleaner spares.
utilz::Error signFile(const LoggerSettings& s, const std::shared_ptr<RotatingFileWriter>& file, Stack& st) {
  auto signer = newSigner(s, file);
  if (!signer.ok()) return signer.error();
  // Installed after the first start line, so the first file has exactly one.
  attachToFile(signer.value(), *file);
  {
    std::lock_guard lk(st.cleaner->mu);
    st.cleaner->signer = signer.value();
  }
  st.signer = signer.value();
  st.writer = signer.value();
  return {};
}

// A log directory: the rotating file (or its W3C form), the signer, the
// copy on standard error, and the link published last.
utilz::Result<Stack> fileStack(const LoggerSettings& s) {
  const mode_t dirMode = s.file.dirMode == 0 ? 0755 : static_cast<mode_t>(s.file.dirMode & 0777);
  if (utilz::Error e = makeLogFolder(s.file.directory, dirMode); !e.ok()) return e;
  Stack st;
  st.tasks = std::make_shared<TaskGroup>();
  st.cleaner = newCleanerConfig(s);
  RotatingFileOptions fo = fileOptions(s, dirMode, st);
  // Linked only once nothing can fail any more: a failed configuration
  // leaves the live logger's link and no file of its own behind.
  auto file =
      s.formatW3C ? getW3CFileWriter(std::move(fo), s.logName) : RotatingFileWriter::OpenUnpublished(std::move(fo));
  if (!file.ok()) return inLogFolder(s.file.directory, file.error());
  if (s.file.rotateDaily) st.daily = newDailyRotation(s, file.value());
  st.writer = file.value();
  if (s.formatW3C) st.writer = std::make_shared<W3CWriter>(file.value());
  if (signs(s)) {
    if (utilz::Error e = signFile(s, file.value(), st); !e.ok()) {
      file.value()->Discard();
      return e;
    }
  }
  if (s.file.debugToStderr) {
    st.writer = std::make_shared<FanOutWriter>(std::vector<std::shared_ptr<EntryWriter>>{
        st.writer, std::make_shared<ConsoleWriter>(borrowedStderr(), s.colorOutput)});
  }
  if (utilz::Error e = file.value()->Publish(); !e.ok()) {
    file.value()->Discard();
    return inLogFolder(s.file.directory, e);
  }
  return st;
}

}  // namespace

utilz::Result<Stack> buildStack(const LoggerSettings& s, std::chrono::nanoseconds stall) {
  if (signs(s) && s.dest != DstFile) return signedStreamStack(s);
  if (isStream(s.dest)) return streamStack(s, stall);
  return fileStack(s);
}

}  // namespace loglib::detail
