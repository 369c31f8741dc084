/*
 * Keeps one process-wide record of the run for its log lines: the action's name, the outcome to
 * report and whether the last line was written. logRunOptions sets the name that logAnswer and
 * logRunEnd carry. Calls made before it use "zelk-setup". setRunOutcome only changes what
 * logRunEnd reports when that call is given no outcome.
 */
#include "run_record.h"

#include <string>

#include "run_log.h"

namespace installer {

namespace {

struct runRecord {
  std::string fn = "zelk-setup";
  std::string outcome = "completed";
  bool ended = false;
};

runRecord& record() {
  static runRecord r;
  return r;
}

// The log's names for the switches: the keys with "_" for "-", like the
// other fields.
std::string fieldName(std::string_view key) {
  std::string name(key);
  // A key such as "dry-run" is logged as "dry_run".
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

}  // namespace

// Exact text: stored logs (fields and comments below).
void logRunOptions(std::string_view fn, std::initializer_list<BoolSetting> switches, bool textOptions) {
  record().fn = fn;
  loglib::LogEntry line = logger().Inf().Svc("selector").Fn(record().fn);
  for (const BoolSetting& s : switches) line.Bool(fieldName(s.key()), ProcessSettings().GetBool(s));
  if (textOptions) {
    std::string given;
    // Only the names of the text options that were given are listed, never their values. For
    // example, a run given only --nodename and --sapass logs "--nodename, --sapass".
    for (const StringSetting& s :
         {kBakfileSetting, kNodenameSetting, kSanameSetting, kSapassSetting, kSaemailSetting}) {
      // An empty value counts as not given.
      if (ProcessSettings().GetString(s).empty()) continue;
      if (!given.empty()) given += ", ";
      given += "--";
      given += s.key();
    }
    line.Str("text_options", given);
  }
  std::move(line).Comment("Options of this run").Write();
}

void logAnswer(std::string_view question, std::string_view answer) {
  logger()
      .Inf()
      .Svc("selector")
      .Fn(record().fn)
      .Str(std::string(question), answer)
      .Comment("Answer of this run")
      .Write();
}

void setRunOutcome(std::string_view outcome) { record().outcome = outcome; }

void logRunEnd(int exitStatus, std::string_view outcome) {
  if (record().ended) return;
  // The flag is set before writing, so a repeated call adds no second line. A zero status logs at
  // info level and any other status at error level.
  record().ended = true;
  (exitStatus == 0 ? logger().Inf() : logger().Err())
      .Svc("selector")
      .Fn(record().fn)
      .Str("outcome", outcome.empty() ? std::string_view(record().outcome) : outcome)
      .Num("exit_status", exitStatus)
      .Comment("The run ended")
      .Write();
}

}  // namespace installer
