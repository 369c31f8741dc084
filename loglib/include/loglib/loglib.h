// The logging library: a Logger writes severity-filtered JSON lines through a
// writer stack that ends in an asynchronous queue with its own writer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/chain.h"
#include "loglib/entry.h"
#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

enum Severity : int {
  SeverityNone = 0,
  SeverityTrace = 1,
  SeverityDebug = 2,
  SeverityInfo = 3,
  SeverityWarning = 4,
  SeverityError = 5,
};

enum Destination : int {
  DstDiscard = 0,       // console lines into a sink that drops them
  DstStdout = 1,        // console lines on standard output
  DstStderr = 2,        // console lines on standard error (the default)
  DstFile = 3,          // JSON lines in files of a log directory
  DstSyslog = 4,        // one syslog message per line to a daemon
  DstCustomWriter = 5,  // console lines on the caller's writer (closed with the logger)
  DstCustomJSON = 6,    // JSON lines on the caller's writer (left open)
  DstSingleFile = 7,    // one file behind a link at a fixed path
};

// Settings of the log-directory destination (DstFile).
struct FileOptions {
  std::string directory;
  int maxFilesToKeep = 0;           // below 0: 365
  std::int64_t maxSizeInBytes = 0;  // below 0: 8 MiB; 0: never rotate by size
  std::int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false, useLocalTime = false, debugToStderr = false, rotateDaily = false;
  std::uint32_t fileMode = 0;  // 0: 0644
  std::uint32_t dirMode = 0;   // 0: 0755
  // The first file must be a new one: a file already at its name fails the
  // opening (kind EEXIST) instead of being appended to, so two loggers of
  // one name never share a file.
  bool exclusiveFirstFile = false;
};

// The wall clock a logger reads for line times, file names, dates and ages.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Retention limits that SetRetention puts in place of the file options'.
struct Retention {
  int MaxFiles = 0;                    // older files kept besides the newest; below 0 counts as 0
  std::int64_t MaxTotalBytes = 0;      // 0 or less: no limit
  std::chrono::nanoseconds MaxAge{0};  // 0 or less: no limit
};

// The settings of a logger, as options see them: a candidate record that
// New and Reconfigure fill from the live logger, change by the options and
// validate before anything is swapped in.
struct LoggerSettings {
  std::string logName;
  int bufferSize = 0;  // queue capacity; 0 hands each line over directly; below 0: 5000
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  // The log-directory settings; file.useLocalTime also sets the zone of the
  // "time" field for every destination.
  FileOptions file;
  bool formatW3C = false;
  Clock clock;                                // the system clock when empty
  std::string network, address, tag, marker;  // syslog
  std::string chainSecret;
  bool chainRequired = false;
  ChainKeyFunc chainKeyForFile;
  ChainAnchorSink chainAnchorSink;
  // Not carried over by Reconfigure: supply them again each time.
  std::shared_ptr<Writer> customWriter;
  std::shared_ptr<Writer> customMultiWriter;
  std::string singleFilePath;
};

using LoggerOption = std::function<void(LoggerSettings&)>;

LoggerOption OptSeverity(Severity severity);
LoggerOption OptDestination(Destination dest);
LoggerOption OptColorOutput(bool color);
LoggerOption OptFileOptions(FileOptions options);
// The caller's writer for DstCustomWriter and DstCustomJSON.
LoggerOption OptIOWriter(std::shared_ptr<Writer> writer);
// DstSingleFile: lines go to <stem>.<opening time><ext> (mode 0600) behind a
// link at path; older such files are removed when it opens.
LoggerOption OptSingleFile(std::string path);
// Queue capacity; 0 hands each line over directly, below 0 means 5000.
LoggerOption OptBufferSize(int size);
// A second writer that receives every line as JSON, after the destination.
LoggerOption OptMultiWriter(std::shared_ptr<Writer> writer);
// DstFile in the W3C extended log format: ".log" files of access lines, each
// file starting with its header. Callers fill the fields by their W3C source
// keys ("clientIp", "method", "path", "statusCode", "userAgent" and so on).
LoggerOption OptW3C(bool on);
// The clock for line times, file names, the date change and ages (tests).
LoggerOption OptClock(Clock clock);
// DstSyslog: network "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" with a
// host:port address, or "unix" / "unixgram" with a socket path; the tag
// (the program's name when empty) and a marker put before every line.
LoggerOption OptSyslog(std::string network, std::string address, std::string tag, std::string marker);
LoggerOption OptChainSecret(std::string secret);
LoggerOption OptChainRequired(bool required);
LoggerOption OptChainKeyForFile(ChainKeyFunc keyForFile);
// Receives the anchors of a signing logger (see ChainAnchor).
LoggerOption OptChainAnchorSink(ChainAnchorSink sink);

// A Logger hands out entries of a severity; entries below the minimum
// severity are empty and cost only the calls. Safe for use by many threads.
class Logger {
 public:
  virtual ~Logger() = default;
  // Retires the writer stack: flushes and closes the queue, giving up on a
  // writer that makes no progress for 3 s; the lines that cost are counted
  // in a warning line on standard error. Later lines are lost until a
  // successful Reconfigure. A second Close does nothing.
  virtual void Close() = 0;
  virtual LogEntry Dbg() = 0;
  virtual LogEntry Err() = 0;
  // Same as Close.
  virtual void Flush() = 0;
  virtual LogEntry Inf() = 0;
  // Applies the options over the current settings (custom writers are not
  // carried over), validates them, builds a new writer stack and retires the
  // old one. On an error the live logger is unchanged.
  virtual utilz::Error Reconfigure(std::vector<LoggerOption> options) = 0;
  virtual LogEntry Sev(Severity s) = 0;
  virtual LogEntry Trc() = 0;
  virtual LogEntry Wrn() = 0;
  // For DstFile: replaces the retention limits and cleans the log folder at
  // once, in the calling thread; false, changing nothing, for any other
  // destination.
  virtual bool SetRetention(const Retention& r) = 0;
};

// Keeps ASCII letters, digits, "-", "_" and "." of a name, in order.
std::string SanitizeSoftwareName(std::string_view name);

// Creates a logger named by the sanitised name ("log" when nothing is left),
// with severity info, destination standard error and no colour before the
// options. Configuration errors are returned with fixed texts.
utilz::Result<std::shared_ptr<Logger>> New(std::string_view name, std::vector<LoggerOption> options = {});

// Whether the logger signs its lines now: a chain secret or key source is set
// and its destination signs (files, standard streams, caller's writers); false
// after Close and for loggers not made by New.
bool ChainSignatureActive(Logger& log);
// Hands the anchor sink the current position of the chain when lines were
// added since the last anchor; nothing without a signing writer or sink.
void RequestAnchor(Logger& log);

}  // namespace loglib
