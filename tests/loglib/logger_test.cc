/*
 * Tests of the logger as callers see it, built with New and driven through Reconfigure, Flush and
 * Close. Most tests send output to a RecordingWriter or ClosableWriter, to a temporary log
 * directory, or to a redirected standard error, and read it only after Close or Flush, since
 * buffered lines may still be queued before then. SettingsOf casts down to LoggerImpl to read the
 * resolved settings, so the tests can check defaults and whether a failed Reconfigure left the
 * live logger unchanged. StuckWriter blocks inside Write until it is released, which stands in for
 * a destination that has stopped accepting lines.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "capture.h"
#include "core/logger.h"
#include "files/rotating_file.h"
#include "loglib/loglib.h"
#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib {
namespace {

using namespace std::chrono_literals;
using testing::ClosableWriter;
using testing::FieldsOf;
using testing::RecordingWriter;
using testing::StderrToFile;
using testsupport::readFile;
using testsupport::TempDir;

// Reports a failed New as a non-fatal test failure but still returns r.value(), so every caller
// goes on as if construction had succeeded.
std::shared_ptr<Logger> MustNew(std::string_view name, std::vector<LoggerOption> opts) {
  auto r = New(name, std::move(opts));
  EXPECT_OK(r.error());
  return r.value();
}

// The static cast assumes New hands back a LoggerImpl; Settings() gives the values after defaults
// are applied, not the options as passed.
LoggerSettings SettingsOf(const std::shared_ptr<Logger>& log) {
  return static_cast<LoggerImpl*>(log.get())->Settings();
}

// Each case must make New fail with exactly this message; w is supplied only with the unknown
// destination 8.
TEST(LoggerTest, ValidationTexts) {
  auto w = std::make_shared<RecordingWriter>();
  struct Case {
    std::vector<LoggerOption> opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{OptSeverity(SeverityNone)}, "severity level must be set, and cannot be set to SeverityNone"},
      {{OptSeverity(Severity(6))}, "severity level must be set to one of the predefined values"},
      {{OptSeverity(Severity(-1))}, "severity level must be set to one of the predefined values"},
      {{OptDestination(DstFile)}, "log directory must be set when logging to file"},
      {{OptDestination(DstSyslog)}, "network must be set when logging to syslog"},
      {{OptDestination(DstSyslog), OptSyslog("udp", "", "", "")}, "address must be set when logging to syslog"},
      {{OptDestination(DstCustomWriter)}, "the OptIOWriter setter must be used when logging to custom writer"},
      {{OptDestination(DstSingleFile)}, "file path must be set when using DstSingleFile; use OptSingleFile"},
      {{OptDestination(DstSyslog), OptSyslog("udp", "h:514", "", ""), OptChainSecret("k"), OptChainRequired(true)},
       "chain signature is not supported with DstSyslog"},
      {{OptW3C(true), OptChainSecret("k"), OptChainRequired(true)}, "chain signature is not supported with W3C format"},
      {{OptDestination(DstCustomJSON)}, "the OptIOWriter setter must be used when logging to custom JSON writer"},
      {{OptDestination(Destination(8)), OptIOWriter(w)}, "unknown log destination 8"},
      // The first failing check wins, in the documented order.
      {{OptSeverity(SeverityNone), OptDestination(DstFile)},
       "severity level must be set, and cannot be set to SeverityNone"},
      // A later option overrides an earlier one.
      {{OptSeverity(SeverityInfo), OptSeverity(SeverityNone)},
       "severity level must be set, and cannot be set to SeverityNone"},
  };
  // SCOPED_TRACE tags each failure with the expected text, so a failing case can be told apart
  // within the shared loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = New("t", c.opts);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Spaces, slashes and non-ASCII bytes are removed, while letters, digits, dots, underscores and
// dashes stay; a name left empty becomes "log", e.g. "my app/1.0_x" gives "myapp1.0_x".
TEST(LoggerTest, NamesAreSanitised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zelk-setup-20250101-120000", "zelk-setup-20250101-120000"},
      {"my app/1.0_x", "myapp1.0_x"},
      {"caf\xc3\xa9", "caf"},
      {"", "log"},
      {"/ \xc3\xa9!", "log"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    auto w = std::make_shared<RecordingWriter>();
    auto log = MustNew(name, {OptDestination(DstCustomJSON), OptIOWriter(w)});
    log->Inf().Write();
    log->Close();
    // Matching the closing brace checks that "service" is the last field of the JSON line.
    EXPECT_NE(w->Text().find("\"service\":\"" + want + "\"}"), std::string::npos) << w->Text();
  }
}

// Standard error is swapped for a file while the logger writes, and the
// logger's Close must leave it open.
TEST(LoggerTest, DefaultsWriteConsoleLinesToStandardErrorAndLeaveItOpen) {
  TempDir dir;
  const std::string path = dir.path() + "/stderr.txt";
  StderrToFile redirect(path);
  {
    // With no options, the settings checked below are standard error, info severity, no colour and
    // no buffering.
    auto log = MustNew("t", {});
    const LoggerSettings s = SettingsOf(log);
    EXPECT_EQ(s.dest, DstStderr);
    EXPECT_EQ(s.severity, SeverityInfo);
    EXPECT_FALSE(s.colorOutput);
    EXPECT_EQ(s.bufferSize, 0);
    // Debug is below the default info level, so this line must not appear in the captured text.
    log->Dbg().Str("k", "dropped").Write();
    log->Inf().Svc("installer").Str("k", "v").Write();
    log->Close();
  }
  // Writing straight to the descriptor after Close, before Restore, proves the logger did not
  // close it; the bytes land in the redirected file as "after".
  const bool stillOpen = ::write(STDERR_FILENO, "after\n", 6) == 6;
  redirect.Restore();
  EXPECT_TRUE(stillOpen);
  const std::string text = readFile(path);
  // The whole-text match allows exactly one console line, so a stray debug line or a missing
  // trailing space fails the test.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INF > service="t" subsystem="installer" k="v" \nafter\n)")))
      << text;
}

// The stderr echo shows every file line as a console line; the file keeps
// plain JSON.
TEST(LoggerTest, DebugToStderrEchoesFileLines) {
  TempDir dir;
  const std::string path = dir.path() + "/stderr.txt";
  StderrToFile redirect(path);
  FileOptions fo;
  fo.directory = dir.path() + "/logs";
  fo.debugToStderr = true;
  {
    // Colour is asked for so the test can show it reaches only the stderr echo, never the JSON
    // file.
    auto log = MustNew("t", {OptDestination(DstFile), OptFileOptions(fo), OptColorOutput(true)});
    log->Err().Error(utilz::Error::New("boom")).Write();
    log->Close();
  }
  redirect.Restore();
  const std::string echo = readFile(path);
  // The level and the error field are each wrapped in red escape codes in the echo.
  EXPECT_NE(echo.find("\x1b[31mERR\x1b[0m"), std::string::npos) << echo;
  EXPECT_NE(echo.find(" \x1b[31merror=\"boom\"\x1b[0m"), std::string::npos) << echo;
  // t.jsonl is opened by name and readFile follows it, so the check reads whatever file the name
  // leads to.
  const std::string file = readFile(fo.directory + "/t.jsonl");
  EXPECT_NE(file.find(R"("level":"error","service":"t","error":"boom"})"), std::string::npos) << file;
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

// Besides the named levels, raw Sev values are checked: 0 and -3 are never written, even at trace,
// and 9 is written when the minimum allows info.
TEST(LoggerTest, SeverityFilter) {
  struct Case {
    Severity min;
    std::function<LogEntry(Logger&)> make;
    const char* name;
    bool written;
  };
  const std::vector<Case> cases = {
      {SeverityInfo, [](Logger& l) { return l.Trc(); }, "Trc", false},
      {SeverityInfo, [](Logger& l) { return l.Dbg(); }, "Dbg", false},
      {SeverityInfo, [](Logger& l) { return l.Inf(); }, "Inf", true},
      {SeverityInfo, [](Logger& l) { return l.Wrn(); }, "Wrn", true},
      {SeverityInfo, [](Logger& l) { return l.Err(); }, "Err", true},
      {SeverityInfo, [](Logger& l) { return l.Sev(Severity(0)); }, "Sev(0)", false},
      {SeverityTrace, [](Logger& l) { return l.Sev(Severity(-3)); }, "Sev(-3)", false},
      {SeverityInfo, [](Logger& l) { return l.Sev(Severity(9)); }, "Sev(9)", true},
      // 9 passes the filter but is an info line, below an error logger's level.
      {SeverityError, [](Logger& l) { return l.Sev(Severity(9)); }, "Sev(9) on error", false},
      {SeverityTrace, [](Logger& l) { return l.Trc(); }, "Trc on trace", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<RecordingWriter>();
    auto log = MustNew("t", {OptSeverity(c.min), OptDestination(DstCustomJSON), OptIOWriter(w)});
    // Enabled reports the filter decision when the entry is made, before Write is called.
    LogEntry e = c.make(*log);
    EXPECT_EQ(e.Enabled(), c.written);
    e.Str("k", "v").Write();
    log->Close();
    EXPECT_EQ(w->Lines().size(), c.written ? 1u : 0u);
  }
  // A separate logger confirms that Severity(9) is rendered with the info level name.
  auto w = std::make_shared<RecordingWriter>();
  auto log = MustNew("t", {OptSeverity(SeverityInfo), OptDestination(DstCustomJSON), OptIOWriter(w)});
  log->Sev(Severity(9)).Write();
  log->Close();
  EXPECT_NE(w->Text().find("\"level\":\"info\""), std::string::npos);
}

// "time" is UTC unless local time is asked for; a zone far from UTC tells
// the two apart.
TEST(LoggerTest, EntryTimeIsUTCUnlessLocalTimeIsSet) {
  // The caller's TZ is saved so it can be put back; an unset TZ is restored by unsetting it.
  const char* oldTZ = std::getenv("TZ");
  const std::optional<std::string> savedTZ = oldTZ != nullptr ? std::optional<std::string>(oldTZ) : std::nullopt;
  ::setenv("TZ", "ZZZ-14", 1);  // 14 hours east of UTC
  ::tzset();
  // Formats one entry, parses its "time" text into a tm and reads it with timegm as UTC, so a
  // local-time entry comes out 14 hours ahead.
  auto secondsOf = [](bool local) -> std::int64_t {
    auto w = std::make_shared<RecordingWriter>();
    FileOptions fo;
    fo.useLocalTime = local;
    auto log = MustNew("t", {OptDestination(DstCustomJSON), OptIOWriter(w), OptFileOptions(fo)});
    log->Inf().Write();
    log->Close();
    std::tm tm{};
    int ms = 0;
    const std::string line = w->Text();
    EXPECT_EQ(std::sscanf(line.c_str(), R"({"time":"%d-%d-%d %d:%d:%d.%d")", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                          &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms),
              7)
        << line;
    // tm counts years from 1900 and months from 0, while the logged text uses the calendar
    // numbers.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm));
  };
  const std::int64_t utc = secondsOf(false);
  const std::int64_t local = secondsOf(true);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // TZ is restored before the expectations are checked, so the rest of the test run sees the
  // original zone.
  if (savedTZ) {
    ::setenv("TZ", savedTZ->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // The UTC entry must lie within a minute of the real clock.
  EXPECT_LE(std::abs(now - utc), 60);
  // Local minus UTC must be 14 × 3600 = 50400 seconds, give or take a minute for the time between
  // the two entries.
  EXPECT_LE(std::abs(local - utc - 14 * 3600), 60);
}

TEST(LoggerTest, FileOptionDefaults) {
  TempDir dir;
  struct Case {
    int files;
    std::int64_t size;
    int wantFiles;
    std::int64_t wantSize;
  };
  // -1 selects the defaults (365 files, 8388608 bytes, i.e. 8 MiB), 0 is kept as 0, and explicit
  // values are kept as given.
  for (const Case& c : {Case{-1, -1, 365, 8388608}, Case{0, 0, 0, 0}, Case{10, 10485760, 10, 10485760}}) {
    SCOPED_TRACE(c.files);
    FileOptions fo;
    fo.directory = dir.path();
    fo.maxFilesToKeep = c.files;
    fo.maxSizeInBytes = c.size;
    // A buffer size of -1 resolves to 5000, as checked below.
    auto log = MustNew("t", {OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(-1)});
    const LoggerSettings s = SettingsOf(log);
    EXPECT_EQ(s.file.maxFilesToKeep, c.wantFiles);
    EXPECT_EQ(s.file.maxSizeInBytes, c.wantSize);
    EXPECT_EQ(s.bufferSize, 5000);
    log->Close();
  }
}

// The setup's own configuration: every severity into a dated file behind
// the link, no colour in the file even with colour on.
TEST(LoggerTest, LogDirectoryFileBehindTheLink) {
  TempDir dir;
  FileOptions fo;
  // Two nested levels that do not exist yet, so the logger must create the whole path.
  fo.directory = dir.path() + "/sub/logs";
  fo.maxFilesToKeep = 10;
  fo.maxSizeInBytes = 10485760;
  fo.useLocalTime = true;
  fo.fileMode = 0600;
  fo.dirMode = 0700;
  auto log = MustNew("zelk-setup-20250101-120000",
                     {OptSeverity(SeverityTrace), OptDestination(DstFile), OptColorOutput(true), OptFileOptions(fo)});
  log->Trc().Svc("installer").Fn("initLogger").Tag("+entry").Write();
  // Flushes before the checks so the trace line is on disk; the logger is not used after this.
  log->Flush();

  // The link takes the plain name plus ".jsonl", and its target adds the opening time with dashes
  // instead of colons.
  const std::string link = fo.directory + "/zelk-setup-20250101-120000.jsonl";
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  const std::string target = std::filesystem::read_symlink(link).string();
  EXPECT_TRUE(
      std::regex_match(target, std::regex(R"(zelk-setup-20250101-120000\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.jsonl)")))
      << target;
  const std::string file = fo.directory + "/" + target;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the permission bits are compared with the requested modes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fo.directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = readFile(file);
  EXPECT_TRUE(
      std::regex_match(text, std::regex(R"(\{"time":"[^"]+","level":"trace","service":"zelk-setup-20250101-120000",)"
                                        R"("subsystem":"installer","fn":"initLogger","tag":"\+entry"\}\n)")))
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // No other files: only the link and the one file.
  int count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fo.directory)) ++count;
  EXPECT_EQ(count, 2);
}

// A folder that cannot be made fails with the directory text, keeps the
// cause, and leaves the live logger as it was.
TEST(LoggerTest, UncreatableDirectoryFailsAndKeepsTheLiveLogger) {
  TempDir dir;
  // A regular file where a parent folder should be makes directory creation fail with
  // not_a_directory.
  const std::string blocker = dir.path() + "/file";
  ASSERT_TRUE(std::ofstream(blocker).good());
  auto w = std::make_shared<RecordingWriter>();
  auto log = MustNew("t", {OptDestination(DstCustomJSON), OptIOWriter(w)});
  FileOptions fo;
  fo.directory = blocker + "/logs";
  utilz::Error e = log->Reconfigure({OptDestination(DstFile), OptFileOptions(fo), OptSeverity(SeverityTrace)});
  ASSERT_FALSE(e.ok());
  // rfind with position 0 is a prefix test; the message must start with the directory text,
  // followed by the cause.
  EXPECT_EQ(e.message().rfind("loglib: create log directory " + fo.directory + ": ", 0), 0u) << e.message();
  EXPECT_TRUE(e.Is(std::errc::not_a_directory)) << e.message();
  ASSERT_NE(e.cause(), nullptr);
  // The failed Reconfigure applied nothing: the destination is still custom JSON and severity is
  // still info, not trace.
  const LoggerSettings s = SettingsOf(log);
  EXPECT_EQ(s.dest, DstCustomJSON);
  EXPECT_EQ(s.severity, SeverityInfo);
  // The debug line is dropped under the unchanged info level, so only the "still" line reaches w.
  log->Dbg().Write();
  log->Inf().Str("still", "here").Write();
  log->Close();
  ASSERT_EQ(w->Lines().size(), 1u);
  EXPECT_EQ(FieldsOf(w->Lines()[0]), R"(,"still":"here")");
}

// A log folder whose path cannot be checked, or that is something other than
// a folder, is an error rather than a guess.
TEST(LoggerTest, UncheckableDirectoryIsAnError) {
  TempDir dir;
  const std::string dangling = dir.path() + "/dangling";
  // A symlink to a path that does not exist; the next one points at itself, so resolving it loops.
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
  const std::string loop = dir.path() + "/loop";
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  // loop + "/logs" checks that a loop in a parent path fails the same way.
  for (const std::string& path : {dangling, loop, loop + "/logs"}) {
    SCOPED_TRACE(path);
    FileOptions fo;
    fo.directory = path;
    const utilz::Error e = New("t", {OptDestination(DstFile), OptFileOptions(fo)}).error();
    EXPECT_EQ(e.message().rfind("loglib: create log directory " + path + ": ", 0), 0u) << e.message();
  }
}

TEST(LoggerTest, FlushRetiresTheStackUntilReconfigureRevivesIt) {
  TempDir dir;
  FileOptions fo;
  fo.directory = dir.path();
  fo.maxFilesToKeep = 10;  // the revived stack may open its file in a new second
  auto log = MustNew("t", {OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(10)});
  log->Inf().Str("n", "1").Write();
  log->Flush();
  // Written after Flush retired the stack, so it must not reach any file.
  log->Inf().Str("n", "lost").Write();
  log->Close();  // a second close does nothing
  // Empty options reuse the previous settings, as the checks that follow show, and build a fresh
  // stack.
  ASSERT_OK(log->Reconfigure({}));
  const LoggerSettings s = SettingsOf(log);
  EXPECT_EQ(s.dest, DstFile);
  EXPECT_EQ(s.file.directory, dir.path());
  EXPECT_EQ(s.bufferSize, 10);
  log->Inf().Str("n", "2").Write();
  log->Flush();
  std::string all;
  // The link is skipped so the current file is not read twice.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (!e.is_symlink()) all += readFile(e.path());
  }
  EXPECT_NE(all.find(R"("n":"1")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("n":"2")"), std::string::npos) << all;
  EXPECT_EQ(all.find("lost"), std::string::npos) << all;
}

TEST(LoggerTest, CustomWritersAreNotCarriedOver) {
  auto w = std::make_shared<RecordingWriter>();
  auto log = MustNew("t", {OptDestination(DstCustomWriter), OptIOWriter(w)});
  // The writer is not carried into the new settings, so validation fails and the old stack stays
  // live, as the next line still reaches w.
  EXPECT_EQ(log->Reconfigure({}).message(), "the OptIOWriter setter must be used when logging to custom writer");
  log->Inf().Str("k", "v").Write();
  log->Close();
  EXPECT_EQ(w->Lines().size(), 1u);
}

// Lines written before a reconfiguration reach the old writer, later ones
// the new writer.
TEST(LoggerTest, ReconfigureDrainsTheOldStackFirst) {
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  auto log = MustNew("t", {OptDestination(DstCustomJSON), OptIOWriter(first), OptBufferSize(100)});
  // Made under the first stack but written only after the reconfiguration.
  auto early = log->Inf().Str("n", "prepared");
  for (int i = 0; i < 50; ++i) log->Inf().Num("n", i).Write();
  ASSERT_OK(log->Reconfigure({OptDestination(DstCustomJSON), OptIOWriter(second), OptSeverity(SeverityWarning)}));
  // Reconfigure returns only after all 50 buffered lines have reached the first writer.
  EXPECT_EQ(first->Lines().size(), 50u);
  early.Write();  // its stack is retired: lost
  // Info is below the new warning level, so only the warn line reaches the second writer.
  log->Inf().Str("n", "filtered").Write();
  log->Wrn().Str("n", "new").Write();
  log->Close();
  EXPECT_EQ(first->Lines().size(), 50u);
  ASSERT_EQ(second->Lines().size(), 1u);
  EXPECT_EQ(FieldsOf(second->Lines()[0]), R"(,"n":"new")");
}

// Close closes a DstCustomWriter writer, but leaves a DstCustomJSON writer open.
TEST(LoggerTest, ClosingCustomWriterClosesItButCustomJSONLeavesItOpen) {
  auto a = std::make_shared<ClosableWriter>();
  auto logA = MustNew("t", {OptDestination(DstCustomWriter), OptIOWriter(a)});
  logA->Inf().Write();
  logA->Close();
  EXPECT_TRUE(a->Closed());
  auto b = std::make_shared<ClosableWriter>();
  auto logB = MustNew("t", {OptDestination(DstCustomJSON), OptIOWriter(b)});
  logB->Inf().Write();
  logB->Close();
  EXPECT_FALSE(b->Closed());
  EXPECT_EQ(b->Lines().size(), 1u);
}

TEST(LoggerTest, ExtraJSONWriterGetsEachLineAfterTheDestination) {
  auto console = std::make_shared<RecordingWriter>();
  // Records how many console lines existed at each of its writes, to prove ordering between the
  // two writers.
  struct Ordered : Writer {
    Ordered(std::shared_ptr<RecordingWriter> c, std::shared_ptr<RecordingWriter> j) : console(c), json(j) {}
    utilz::Error Write(std::string_view data) override {
      consoleLinesBefore.push_back(console->Lines().size());
      return json->Write(data);
    }
    std::shared_ptr<RecordingWriter> console, json;
    std::vector<std::size_t> consoleLinesBefore;
  };
  auto json = std::make_shared<RecordingWriter>();
  auto extra = std::make_shared<Ordered>(console, json);
  auto log = MustNew("t", {OptDestination(DstCustomWriter), OptIOWriter(console), OptMultiWriter(extra)});
  log->Inf().Str("k", "v").Write();
  log->Inf().Str("k", "w").Write();
  log->Close();
  ASSERT_EQ(json->Lines().size(), 2u);
  EXPECT_EQ(FieldsOf(json->Lines()[1]), R"(,"k":"w")");
  ASSERT_EQ(console->Lines().size(), 2u);
  // The destination writer receives the console form, while the extra writer receives JSON.
  EXPECT_NE(console->Lines()[0].find(R"(INF > service="t" k="v" )"), std::string::npos) << console->Lines()[0];
  // Counts of 1 and 2 mean each line reached the destination before the extra writer saw it.
  EXPECT_EQ(extra->consoleLinesBefore, (std::vector<std::size_t>{1, 2}));
}

// A destination that stops accepting lines is abandoned after the stall
// period and the new destination gets the dropped-lines notice: at once when
// the interrupt frees the stuck write, else when the watch gives up, with the
// lines still queued behind the stuck one counted as dropped.
class StuckWriter : public Writer, public Interrupter {
 public:
  explicit StuckWriter(bool interruptible) : interruptible_(interruptible) {}
  // Counts the call, wakes AwaitFirstWrite and blocks until released; only the first line can
  // enter, so the rest stay queued.
  utilz::Error Write(std::string_view) override {
    std::unique_lock lk(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return {};
  }
  // Only an interruptible instance lets the logger's interrupt free the blocked Write; otherwise
  // it stays blocked until the test calls Release.
  void Interrupt() override {
    if (interruptible_) Release();
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until at least one Write has begun.
  void AwaitFirstWrite() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return writes_ >= 1; });
  }

 private:
  const bool interruptible_;
  std::mutex mu_;
  std::condition_variable cv_;
  int writes_ = 0;
  bool released_ = false;
};

// The notice comes through the new destination after a reconfiguration, and
// on standard error after Close, which leaves no destination to carry it.
TEST(LoggerTest, DroppedLinesNoticeAfterAStalledDestination) {
  // Covers all four combinations of how the logger is left (Close or Reconfigure) and whether the
  // stuck write can be interrupted.
  for (const bool viaClose : {false, true}) {
    for (const bool interruptible : {true, false}) {
      SCOPED_TRACE(std::string(viaClose ? "Close, " : "Reconfigure, ") +
                   (interruptible ? "interruptible" : "stuck for good"));
      TempDir dir;
      const std::string errPath = dir.path() + "/stderr.txt";
      auto stuck = std::make_shared<StuckWriter>(interruptible);
      auto next = std::make_shared<RecordingWriter>();
      auto log = MustNew("t", {OptDestination(DstCustomJSON), OptIOWriter(stuck), OptBufferSize(100)});
      auto* impl = static_cast<LoggerImpl*>(log.get());
      EXPECT_EQ(impl->stallPeriod(), 3s);  // the product's value
      // Shortened so each combination gives up after 150 ms rather than seconds.
      impl->setStallPeriod(150ms);
      // Six lines: the first blocks inside Write and the five behind it are the ones reported as
      // dropped.
      for (int i = 0; i < 6; ++i) log->Inf().Num("n", i).Write();
      // Ensures the first line is stuck in Write before the stack is closed or replaced.
      stuck->AwaitFirstWrite();
      {
        // Scoped so standard error is restored before the files are read.
        StderrToFile redirect(errPath);
        if (viaClose) {
          log->Close();
        } else {
          ASSERT_OK(log->Reconfigure({OptDestination(DstCustomJSON), OptIOWriter(next)}));
          log->Close();
        }
      }
      // Releases the stuck writer so its blocked thread can finish after the logger has let go of
      // it.
      stuck->Release();
      std::vector<std::string> lines = next->Lines();
      if (viaClose) {
        std::istringstream err(readFile(errPath));
        for (std::string l; std::getline(err, l);) lines.push_back(l);
      }
      // Standard error gets output only on the Close path; after Reconfigure the notice goes to
      // the next writer.
      EXPECT_EQ(readFile(errPath).empty(), !viaClose);
      // Exactly one notice in total, whichever way it was delivered.
      ASSERT_EQ(lines.size(), 1u);
      const std::string line = lines[0];
      EXPECT_NE(line.find(R"("level":"warn")"), std::string::npos) << line;
      EXPECT_EQ(FieldsOf(line),
                R"(,"subsystem":"loglib","droppedLines":5,"comment":"the previous log destination stopped accepting )"
                R"(lines and was abandoned with lines still queued; those lines were dropped")");
    }
  }
}

// Signing is never applied to the discarding destination.
TEST(LoggerTest, DiscardIgnoresRequiredSigning) {
  // Signing is required here, yet New succeeds for the discard destination.
  EXPECT_OK(New("t", {OptDestination(DstDiscard), OptChainSecret("k"), OptChainRequired(true)}).error());
}

TEST(LoggerTest, ConcurrentEntriesAndReconfigurations) {
  auto w = std::make_shared<RecordingWriter>();
  auto log = MustNew("t", {OptDestination(DstCustomJSON), OptIOWriter(w), OptBufferSize(64)});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Three threads write identical entries until stop is set, while the main thread reconfigures.
    threads.emplace_back([&] {
      while (!stop) log->Inf().Str("k", "v").Num("n", 1).Write();
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Twenty reconfigurations to the same writer, switching between info and error severity.
    ASSERT_OK(log->Reconfigure(
        {OptDestination(DstCustomJSON), OptIOWriter(w), OptSeverity(i % 2 == 0 ? SeverityInfo : SeverityError)}));
  }
  stop = true;
  for (auto& th : threads) th.join();
  log->Close();
  // Every recorded line must hold exactly these fields, so a line torn or mixed during a switch
  // fails.
  for (const auto& l : w->Lines()) ASSERT_EQ(FieldsOf(l), R"(,"k":"v","n":1)");
}

}  // namespace
}  // namespace loglib
