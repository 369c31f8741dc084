/*
 * Tests the W3C extended log output of the logging library: the escaping helpers, which entry keys
 * fill which fixed fields, how entries carrying a message become comment lines, and that each
 * file, first or rotated, opens with the four-line header. W3CLog makes a file logger over a
 * temporary folder, and its Lines closes the logger before reading, so each test writes all its
 * entries first and reads once. CRLFLines and Fields build what is compared: the file split on CR
 * LF, and the fields after date and time with a dash wherever nothing is given. The last test
 * hands the rotated files to an external W3C log reader and checks its request counts.
 */
#include "files/w3c_formatter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "capture.h"
#include "loglib/loglib.h"
#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib {
namespace {

using namespace std::chrono_literals;
using testing::kNoon;
using testsupport::readFile;
using testsupport::TempDir;

// The header's fields line, which each file's fourth line must equal; from its third name on it
// must follow kNames in Fields in the same order.
const char* kFieldsLine =
    "#Fields: date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query sc-status sc-bytes cs-bytes "
    "time-taken cs(UserAgent) x-node x-session x-protocol x-sender x-latency-human x-comment";

// The CR LF lines of a file.
std::vector<std::string> CRLFLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find("\r\n", at);
    // A last piece without CR LF is kept inside a marker, so a bare LF or a cut final line fails
    // the comparison instead of vanishing; "a\r\nb" gives {"a", "<no CR LF: b>"}.
    if (end == std::string::npos) {
      out.push_back("<no CR LF: " + text.substr(at) + ">");
      break;
    }
    out.push_back(text.substr(at, end - at));
    // Steps over the two bytes of CR LF.
    at = end + 2;
  }
  return out;
}

// The data line's fields after date and time: "-" but where given.
std::string Fields(const std::map<std::string, std::string>& given) {
  // Fields after date and time, in file order.
  static const char* kNames[] = {"c-ip",        "cs-username",     "s-ip",      "s-port",    "cs-method",
                                 "cs-uri-stem", "cs-uri-query",    "sc-status", "sc-bytes",  "cs-bytes",
                                 "time-taken",  "cs(UserAgent)",   "x-node",    "x-session", "x-protocol",
                                 "x-sender",    "x-latency-human", "x-comment"};
  std::string out;
  for (const char* n : kNames) {
    const auto it = given.find(n);
    // Joins with single spaces; {{"x-sender","t"}} gives fifteen dashes, then "t", then two more
    // dashes.
    out += (out.empty() ? "" : " ") + (it == given.end() ? std::string("-") : it->second);
  }
  return out;
}

// A W3C logger over a fresh folder; Lines closes it and reads its file.
class W3CLog {
 public:
  W3CLog() {
    FileOptions fo;
    fo.directory = dir_.path();
    // Trace severity lets entries of every level reach the file; the name "t" gives both the file
    // name t.log and the x-sender field.
    auto made = New("t", {OptDestination(DstFile), OptFileOptions(fo), OptW3C(true), OptSeverity(SeverityTrace)});
    EXPECT_OK(made.error());
    log_ = made.value();
  }
  Logger& operator*() { return *log_; }
  Logger* operator->() { return log_.get(); }
  std::vector<std::string> Lines() {
    // Closing first makes the logger write out all its lines before the file is read; the logger
    // is not written to afterwards.
    log_->Close();
    // t.log is a symbolic link to the current timestamped file, as the header test checks.
    return CRLFLines(readFile(dir_.path() + "/t.log"));
  }
  const std::string& Dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::shared_ptr<Logger> log_;
};

TEST(W3CFormatterTest, Encodings) {
  for (int b = 0; b < 256; ++b) {
    // Control bytes are exactly those below 0x20 plus 0x7F; bytes of 0x80 and above are not.
    EXPECT_EQ(detail::isW3CControlByte(static_cast<unsigned char>(b)), b < 0x20 || b == 0x7F) << b;
  }
  EXPECT_EQ(detail::w3cControlEscape("plain \\ text"), "plain \\ text");
  // The literal is split so that "e" is not taken into the greedy hex escape "\x7f".
  EXPECT_EQ(detail::w3cControlEscape("a\rb\nc\td\x01\x1f\x7f"
                                     "e"),
            "a\\rb\\nc\\td\\x01\\x1f\\x7fe");
  // Bytes of 0x80 and above pass through unescaped, and so does the backslash, as the line above
  // shows.
  EXPECT_EQ(detail::w3cControlEscape("caf\xc3\xa9"), "caf\xc3\xa9");

  EXPECT_EQ(detail::w3cFieldOrDash(""), "-");
  EXPECT_EQ(detail::w3cFieldOrDash("aZ09-_.~"), "aZ09-_.~");
  // Unreserved bytes stay, a space becomes "+", and every other byte is percent-encoded with
  // uppercase hex.
  EXPECT_EQ(detail::w3cFieldOrDash("/a b/c"), "/a+b/c");
  EXPECT_EQ(detail::w3cFieldOrDash("x=1&y=2"), "x%3D1%26y%3D2");
  EXPECT_EQ(detail::w3cFieldOrDash("::1"), "%3A%3A1");
  // "%" becomes %25, so an already encoded %2F stays literal text, and "+" becomes %2B, so it
  // cannot be read back as a space.
  EXPECT_EQ(detail::w3cFieldOrDash("%2F+\"\n\xc3\xa9"), "%252F%2B%22%0A%C3%A9");

  EXPECT_EQ(detail::w3cString(""), "-");
  EXPECT_EQ(detail::w3cString("Mozilla/5.0 (X11)"), "\"Mozilla/5.0 (X11)\"");
  // Quoted strings double an inner quote and escape control bytes; an empty string is a dash, not
  // "".
  EXPECT_EQ(detail::w3cString("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(detail::w3cString("a\nb\\c"), "\"a\\nb\\c\"");
}

// Data lines: which key fills which field, and how it is written.
TEST(W3CFormatterTest, DataLines) {
  struct Case {
    std::string name;
    std::function<void(LogEntry&)> fill;
    std::map<std::string, std::string> want;
  };
  // Each case fills one info entry; its line must show the wanted fields and a dash everywhere
  // else. Every case expects x-sender "t" from the logger's name, and the cases show that CliIP,
  // Sess, Latm and wrongly cased keys such as clientIP fill no field.
  const std::vector<Case> cases = {
      {"the setup's own fields",
       [](LogEntry& e) { e.Svc("installer").Fn("installFiles").Tag("+entry").Comment("copying %s", "zelkd"); },
       {{"x-sender", "t"}, {"x-comment", "\"copying zelkd\""}}},
      {"IPv6 client by its W3C key",
       [](LogEntry& e) { e.Str("clientIp", "::1"); },
       {{"c-ip", "%3A%3A1"}, {"x-sender", "t"}}},
      {"CliIP writes another key", [](LogEntry& e) { e.CliIP(IPAddress::Parse("::1")); }, {{"x-sender", "t"}}},
      {"path and query",
       [](LogEntry& e) { e.Str("path", "/a b/c").Str("queryString", "x=1&y=2"); },
       {{"cs-uri-stem", "/a+b/c"}, {"cs-uri-query", "x%3D1%26y%3D2"}, {"x-sender", "t"}}},
      {"user agent with a quote and a line feed",
       [](LogEntry& e) { e.Str("userAgent", "a \"b\"\nc"); },
       {{"cs(UserAgent)", "\"a \"\"b\"\"\\nc\""}, {"x-sender", "t"}}},
      {"the later method wins",
       [](LogEntry& e) { e.Str("method", "GET").Str("method", "POST"); },
       {{"cs-method", "POST"}, {"x-sender", "t"}}},
      {"numbers",
       [](LogEntry& e) { e.Num("statusCode", 200).Num("serverPort", 0); },
       {{"sc-status", "200"}, {"s-port", "0"}, {"x-sender", "t"}}},
      {"an empty comment", [](LogEntry& e) { e.Str("comment", ""); }, {{"x-sender", "t"}}},
      {"keys match letter case exactly",
       [](LogEntry& e) { e.Str("clientIP", "1.2.3.4").Str("ServerIp", "1.2.3.4").Sess("s1").Latm(kNoon); },
       {{"x-sender", "t"}}},
      {"every field",
       [](LogEntry& e) {
         e.Str("clientIp", "10.0.0.1")
             .Str("username", "bob")
             .Str("serverIp", "10.0.0.2")
             .Num("serverPort", 443)
             .Str("method", "GET")
             .Str("path", "/index.html")
             .Str("queryString", "q=w3c")
             .Num("statusCode", 404)
             .Num("srvToCliBytes", 512)
             .Num("cliToSrvBytes", 64)
             .Num("latencyMillisec", 7)
             .Str("userAgent", "curl/7.88")
             .Str("nodeId", "n1")
             .Str("sessionId", "s1")
             .Str("protocol", "HTTP/1.1")
             .Str("latencyHuman", "7ms")
             .Str("comment", "ok");
       },
       {{"c-ip", "10.0.0.1"},
        {"cs-username", "bob"},
        {"s-ip", "10.0.0.2"},
        {"s-port", "443"},
        {"cs-method", "GET"},
        {"cs-uri-stem", "/index.html"},
        {"cs-uri-query", "q%3Dw3c"},
        {"sc-status", "404"},
        {"sc-bytes", "512"},
        {"cs-bytes", "64"},
        {"time-taken", "7"},
        {"cs(UserAgent)", "\"curl/7.88\""},
        {"x-node", "n1"},
        {"x-session", "s1"},
        {"x-protocol", "HTTP/1.1"},
        {"x-sender", "t"},
        {"x-latency-human", "\"7ms\""},
        {"x-comment", "\"ok\""}}},
  };
  // One logger serves every case, so case i's line is lines[4 + i], after the four header lines.
  W3CLog log;
  for (const Case& c : cases) {
    LogEntry e = log->Inf();
    c.fill(e);
    e.Write();
  }
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4 + cases.size());
  // "YYYY-MM-DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters, which is why the fields start at
  // offset 20.
  static const std::regex dateTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& line = lines[4 + i];
    ASSERT_GT(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), dateTime)) << line;
    EXPECT_EQ(line.substr(20), Fields(cases[i].want));
  }
}

// A line with a message becomes a comment line with the other keys in braces.
TEST(W3CFormatterTest, CommentLines) {
  W3CLog log;
  // A message key turns an entry into a comment line, "# date time level {pairs} > message".
  log->Wrn().Svc("installer").Str("msg", "disk\nfull").Num("free", 0).Write();
  log->Inf().Str("_msg", "first").Str("message", "second").Str("k\t", "v\x01").Write();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  const std::regex comment(R"(# \d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[4], m, comment)) << lines[4];
  // The logger name is written as service and Svc as subsystem; strings are quoted, numbers are
  // bare, and the message's line feed is escaped.
  EXPECT_EQ(m[1].str(), R"(warn {service:"t" subsystem:"installer" free:0} > disk\nfull)");
  ASSERT_TRUE(std::regex_match(lines[5], m, comment)) << lines[5];
  // "_msg" is taken as the message while "message" stays an ordinary pair; the tab in the key and
  // the control byte in the value are escaped.
  EXPECT_EQ(m[1].str(), R"(info {service:"t" message:"second" k\t:"v\x01"} > first)");

  // Without pairs or level (not made by this library's entries).
  detail::ParsedLine p;
  p.message = "hello";
  EXPECT_EQ(detail::w3cLine(p, kNoon), "# 2025-01-01 12:00:00 ???? > hello\r\n");
  p.level = "debug";
  p.pairs.push_back({"\xc2\xa0", " ", true});
  EXPECT_EQ(detail::w3cLine(p, kNoon), "# 2025-01-01 12:00:00 debug {:\" \"} > hello\r\n");
  p.pairs = {{" ", " ", false}};
  EXPECT_EQ(detail::w3cLine(p, kNoon), "# 2025-01-01 12:00:00 debug {:} > hello\r\n");
  // A level from a line made elsewhere cannot break the file's lines.
  p.level = "warn\r\n";
  // Control bytes in the level are escaped, so the entry still ends in a single CR LF.
  EXPECT_EQ(detail::w3cLine(p, kNoon), "# 2025-01-01 12:00:00 warn\\r\\n {:} > hello\r\n");
}

// Every file starts with the header: the first one and each one after a
// rotation, in ".log" files behind the link.
TEST(W3CFormatterTest, HeaderAtTheTopOfEveryFile) {
  W3CLog log;
  log->Inf().Str("method", "GET").Write();
  const auto first = log.Lines();
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[0], "#t");
  EXPECT_EQ(first[1], "#Version: 1.0");
  EXPECT_TRUE(std::regex_match(first[2], std::regex(R"(#Date: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << first[2];
  EXPECT_EQ(first[3], kFieldsLine);
  const std::string target = std::filesystem::read_symlink(log.Dir() + "/t.log").string();
  // The link's target carries the date and time, with dashes in place of colons.
  EXPECT_TRUE(std::regex_match(target, std::regex(R"(t\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log)"))) << target;

  TempDir dir;
  // The writer reads time only through fo.now, so moving this shared clock a day before each
  // rotation gives every file its own date in its name.
  auto clock = std::make_shared<std::chrono::system_clock::time_point>(kNoon);
  detail::RotatingFileOptions fo;
  fo.filename = dir.path() + "/web.log";
  fo.now = [clock] { return *clock; };
  auto file = detail::getW3CFileWriter(fo, "web");
  ASSERT_OK(file.error());
  detail::W3CWriter w(file.value());
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      *clock += 24h;
      // Rotation comes before CurrentPath is recorded, so each recorded path holds its own header
      // and exactly one entry.
      ASSERT_OK(file.value()->Rotate());
    }
    paths.push_back(file.value()->CurrentPath());
    // The JSON line is written as the logger would pass it; its "service" becomes x-sender and its
    // "method" becomes cs-method.
    ASSERT_OK(w.WriteEntry({3, R"({"time":"x","level":"info","service":"web","method":"GET"})"
                               "\n"})
                  .error());
  }
  ASSERT_OK(w.Close());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const auto lines = CRLFLines(readFile(path));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "#web");
    EXPECT_EQ(lines[3], kFieldsLine);
    EXPECT_EQ(lines[4].substr(20), Fields({{"cs-method", "GET"}, {"x-sender", "web"}}));
  }
}

// Size rotation through the logger: every file starts with the header, and
// a W3C log reader counts every access line across the files.
TEST(W3CFormatterTest, AW3CReaderCountsEveryAccessLineAcrossRotatedFiles) {
  TempDir dir;
  // The clock advances one second on each reading, so rotations never produce the same file name
  // twice.
  auto tick = std::make_shared<std::atomic<long>>(0);
  FileOptions fo;
  fo.directory = dir.path();
  // The small size limit forces many rotations over 60 lines, and the large keep count means no
  // file is deleted before the reader sees them all.
  fo.maxSizeInBytes = 2000;
  fo.maxFilesToKeep = 1000;
  auto made = New("web", {OptDestination(DstFile), OptFileOptions(fo), OptW3C(true),
                          // a second per reading, so that every file has a name of its own
                          OptClock([tick] { return kNoon + std::chrono::seconds(tick->fetch_add(1)); })});
  ASSERT_OK(made.error());
  constexpr int kAccessLines = 60;
  for (int i = 0; i < kAccessLines; ++i) {
    made.value()
        ->Inf()
        .Str("clientIp", "10.0.0." + std::to_string(i % 7 + 1))
        .Str("method", i % 3 == 0 ? "POST" : "GET")
        .Str("path", "/items/" + std::to_string(i))
        .Str("queryString", "page=" + std::to_string(i))
        .Num("statusCode", i % 5 == 0 ? 404 : 200)
        .Num("srvToCliBytes", 100 + i)
        .Num("latencyMillisec", i)
        .Str("userAgent", "Mozilla/5.0 (X11; Linux x86_64)")
        .Str("protocol", "HTTP/1.1")
        .Write();
    // The warnings at i = 0, 10, …, 50 carry a message, so they become six comment lines, which a
    // W3C reader does not count as requests.
    if (i % 10 == 0) made.value()->Wrn().Str("msg", "slow upstream").Write();
  }
  made.value()->Close();

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The link web.log is skipped, so the current file is not read twice.
    if (!e.is_symlink() && e.path().extension() == ".log") files.push_back(e.path().string());
  }
  ASSERT_GT(files.size(), 3u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    const auto lines = CRLFLines(readFile(f));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "#web");
    EXPECT_EQ(lines[1], "#Version: 1.0");
    EXPECT_EQ(lines[3], kFieldsLine);
  }

  std::vector<std::string> argv = {"goaccess",
                                   "--no-global-config",
                                   "--log-format=%d %t %h %e %^ %^ %m %U %q %s %b %^ %L \"%u\" %^ %^ %H %^",
                                   "--date-format=%Y-%m-%d",
                                   "--time-format=%H:%M:%S",
                                   "-o",
                                   dir.path() + "/report.json"};
  // The log files go right after the program name, ahead of the options.
  argv.insert(argv.begin() + 1, files.begin(), files.end());
  const auto run = testsupport::runProgram(argv);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto report = nlohmann::json::parse(readFile(dir.path() + "/report.json"));
  // All 60 valid and none failed means that every data line in every rotated file parsed, and that
  // the headers got in the way of none.
  EXPECT_EQ(report["general"]["total_requests"], kAccessLines);
  EXPECT_EQ(report["general"]["valid_requests"], kAccessLines);
  EXPECT_EQ(report["general"]["failed_requests"], 0);
}

}  // namespace
}  // namespace loglib
