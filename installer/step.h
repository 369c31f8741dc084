// The shape every step of the setup shares. A step writes an entry line when
// it starts and an exit line when it returns; the exit line is prepared (and
// so time-stamped) at the start. A failed step writes its error line, prints
// "✗ ERROR" with detail lines and ends the run through fail(), which never
// unwinds, so the exit lines of the steps under way are not written.
//
//   stepScope step(stepLevel::info, "installer", "startZELKService", "Starting ZELK system service");
//   if (!err.ok()) failStep(step.error().Error(err).Comment("Unable to start ZELK service"),
//                           {{"⊙ Unable to start service", kServiceName}, {"⊙ Reason:", err}});
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "loglib/loglib.h"
#include "run_log.h"
#include "utilz/error.h"

namespace installer {

// The subsystem every step of the setup logs under.
// Exact text: stored logs (with the tags "+entry" and "+exit" below).
inline constexpr char kSvc[] = "installer";

// The flows' steps log their entry and exit at info level, the lower-level
// operations at trace level.
enum class stepLevel { trace, info };

class stepScope {
 public:
  // Entry line: subsystem, fn, comment (when not empty), tag "+entry".
  // The names are kept by reference: pass literals or names that outlive
  // the scope.
  stepScope(stepLevel level, std::string_view svc, std::string_view fn, std::string_view comment = {},
            std::string_view exitTag = "+exit")
      : stepScope(
            level, svc, fn,
            // The comment is text, never a format: a "%" in it stays as it is.
            [comment](loglib::LogEntry e) {
              return comment.empty() ? std::move(e) : std::move(e).Comment("%s", comment);
            },
            exitTag) {}

  // For entry lines with fields of their own: fields(entry) gets the entry
  // after subsystem and fn and returns it; the tag follows.
  template <typename Fields>
  requires std::invocable<Fields, loglib::LogEntry> stepScope(stepLevel level, std::string_view svc,
                                                              std::string_view fn, Fields fields,
                                                              std::string_view exitTag = "+exit")
      : level_(level), svc_(svc), fn_(fn) {
    fields(line(level_)).Tag("+entry").Write();
    exit_ = line(level_).Tag(exitTag);
  }

  stepScope(const stepScope&) = delete;
  stepScope& operator=(const stepScope&) = delete;
  ~stepScope() { exit_.Write(); }

  // Lines of this step, with subsystem and fn set.
  loglib::LogEntry trace() const { return line(loglib::SeverityTrace); }
  loglib::LogEntry debug() const { return line(loglib::SeverityDebug); }
  loglib::LogEntry info() const { return line(loglib::SeverityInfo); }
  loglib::LogEntry error() const { return line(loglib::SeverityError); }

 private:
  loglib::LogEntry line(stepLevel level) const {
    return line(level == stepLevel::info ? loglib::SeverityInfo : loglib::SeverityTrace);
  }
  loglib::LogEntry line(loglib::Severity s) const { return logger().Sev(s).Svc(svc_).Fn(fn_); }

  stepLevel level_;
  std::string_view svc_;
  std::string_view fn_;
  loglib::LogEntry exit_;
};

// Ends a failed run: ends the caller's error block with the run log's path,
// writes the log's last line (outcome and exit status 1), flushes the log so
// every line written so far reaches the file, then ends the process with
// exit status 1. The caller has already logged the failure and printed its
// error block.
[[noreturn]] void fail(std::string_view outcome = "failed");
// fail() without the console line, for a run whose console output is one
// line or a report for automation.
[[noreturn]] void failQuietly(std::string_view outcome = "failed");

// The error on a log line and, when it came from a command that said why it
// failed, the command's own words (field "said").
inline loglib::LogEntry withError(loglib::LogEntry e, const utilz::Error& err) {
  return std::move(e).Error(err).StrOpt("said", err.detail());
}

// One detail line of an error block, in colorFailDetail: a text, or a label
// and a value (an error's message or a name) joined by one blank. An error
// whose command said why it failed adds a line with those words.
class failDetail {
 public:
  failDetail(std::string_view line) : operands_{line} {}  // NOLINT: implicit by design
  failDetail(const char* line) : operands_{line} {}       // NOLINT
  failDetail(std::string_view label, ConsoleOperand value) : operands_{label, value} {}
  failDetail(std::string_view label, const utilz::Error& err) : operands_{label, err}, said_(err.detail()) {}
  void print() const;

 private:
  std::vector<ConsoleOperand> operands_;
  std::string said_;
};

// The end of a step's failure path: writes the error line, prints "✗ ERROR"
// and the detail lines, then fail().
[[noreturn]] void failStep(loglib::LogEntry errorLine, std::initializer_list<failDetail> details);
[[noreturn]] void failStep(loglib::LogEntry errorLine, const std::vector<failDetail>& details);

}  // namespace installer
