// The log-directory destination end to end: rotation, retention, compression
// and closing, through the logger.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "capture.h"
#include "core/logger.h"
#include "files/rotating_file.h"
#include "loglib/loglib.h"
#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"
#include "utilz/processes.h"

namespace loglib {
namespace {

using namespace std::chrono_literals;
using testing::kNoon;
using testsupport::readFile;
using testsupport::TempDir;

// A clock the test moves.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  explicit TestClock(std::chrono::system_clock::time_point t) { set(t); }
  void set(std::chrono::system_clock::time_point t) {
    ms->store(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }
  Clock clock() const {
    return [ms = ms] { return std::chrono::system_clock::time_point{} + std::chrono::milliseconds(ms->load()); };
  }
};

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char buf[65536];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// The log files of a folder (not the link), by name.
std::map<std::string, std::string> filesIn(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_symlink()) continue;
    const std::string name = e.path().filename().string();
    out[name] = name.size() > 3 && name.substr(name.size() - 3) == ".gz" ? gunzip(e.path()) : readFile(e.path());
  }
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    out.push_back(text.substr(from, nl - from));
  }
  if (from < text.size()) out.push_back(text.substr(from) + "<no line feed>");
  return out;
}

std::shared_ptr<Logger> MustNew(std::vector<LoggerOption> opts) {
  auto r = New("app", std::move(opts));
  EXPECT_OK(r.error());
  return r.value();
}

// Every file holds whole lines; no ".gz.tmp" is left and no file stands
// beside its own ".gz".
void expectTidy(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  for (const std::string& n : names) {
    EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
    if (n.size() > 3 && n.substr(n.size() - 3) == ".gz") {
      EXPECT_EQ(names.count(n.substr(0, n.size() - 3)), 0u) << n;
      const utilz::CommandResult r = utilz::ExecuteCommandEx(30s, "gzip", {"-t", dir + "/" + n});
      EXPECT_EQ(r.exitCode, 0) << n << ": " << r.err.message();
    }
  }
}

// The line that passes the size limit stays in the old file; the next line
// opens a new file behind the renewed link.
TEST(LogFilesTest, SizeRotationAfterTheCrossingLine) {
  TempDir dir;
  TestClock clock(kNoon);
  FileOptions fo;
  fo.directory = dir.path();
  fo.maxSizeInBytes = 250;
  fo.maxFilesToKeep = 100;
  auto log = MustNew({OptDestination(DstFile), OptFileOptions(fo), OptClock(clock.clock())});
  for (int i = 0; i < 7; ++i) {
    clock.set(kNoon + std::chrono::seconds(i));
    log->Inf().Num("n", i).Str("pad", "xxxxxxxxxxxxxxxxxxxxxxxxxxxx").Write();
  }
  log->Close();
  // Each line is 109 bytes: the third of each file passes 250.
  const auto files = filesIn(dir.path());
  std::vector<std::size_t> counts;
  for (const auto& [name, text] : files) counts.push_back(splitLines(text).size());
  EXPECT_EQ(counts, (std::vector<std::size_t>{3, 3, 1})) << ::testing::PrintToString(files);
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() + "/app.jsonl"), files.rbegin()->first);
}

TEST(LogFilesTest, SetRetentionOnlyForTheLogDirectory) {
  TempDir dir;
  const std::string d = dir.path();
  for (const std::string n : {"app.error.jsonl", "app.2025-01-01T00-00-00.jsonl", "app.2025-01-01T01-00-00.jsonl"}) {
    std::ofstream(d + "/" + n) << "x\n";
  }
  auto sink = std::make_shared<testing::RecordingWriter>();
  const std::vector<std::pair<const char*, std::vector<LoggerOption>>> others = {
      {"discard", {OptDestination(DstDiscard)}},
      {"stdout", {OptDestination(DstStdout)}},
      {"stderr", {OptDestination(DstStderr)}},
      {"custom writer", {OptDestination(DstCustomWriter), OptIOWriter(sink)}},
      {"custom JSON", {OptDestination(DstCustomJSON), OptIOWriter(sink)}},
  };
  for (const auto& [what, opts] : others) {
    SCOPED_TRACE(what);
    auto log = MustNew(opts);
    EXPECT_FALSE(log->SetRetention(Retention{0, 1, 1s}));
    EXPECT_EQ(static_cast<LoggerImpl*>(log.get())->Settings().file.maxFilesToKeep, 0);
    log->Close();
  }
  EXPECT_EQ(filesIn(d).size(), 3u);

  // A negative count keeps no older file of the logger's own format; the
  // error file, offered here, goes too; the other format's files stay.
  struct Format {
    const char* what;
    bool w3c;
    std::string own, other;
  };
  for (const Format& f : {Format{"JSON lines", false, ".jsonl", ".log"}, Format{"W3C", true, ".log", ".jsonl"}}) {
    SCOPED_TRACE(f.what);
    TempDir own;
    const std::string od = own.path();
    std::set<std::string> want;
    for (const std::string& ext : {f.own, f.other}) {
      for (const std::string stem : {"app.error", "app.2025-01-01T00-00-00", "app.2025-01-01T01-00-00"}) {
        std::ofstream(od + "/" + stem + ext) << "x\n";
        if (ext == f.other) want.insert(stem + ext);
      }
    }
    FileOptions fo;
    fo.directory = od;
    fo.maxFilesToKeep = 100;
    auto log = MustNew({OptDestination(DstFile), OptFileOptions(fo), OptW3C(f.w3c)});
    log->Inf().Write();
    EXPECT_TRUE(log->SetRetention(Retention{-5, 0, 0s}));
    EXPECT_EQ(static_cast<LoggerImpl*>(log.get())->Settings().file.maxFilesToKeep, 0);
    log->Close();
    std::set<std::string> left;
    for (const auto& [name, text] : filesIn(od)) left.insert(name);
    const std::string current = std::filesystem::read_symlink(od + "/app" + f.own);
    want.insert(current);
    EXPECT_EQ(left, want);
  }
}

// Writers on many threads across midnight start exactly one new file.
TEST(LogFilesTest, OneDailyRotationWhenWritersStraddleMidnight) {
  for (const int buffer : {0, 64}) {
    SCOPED_TRACE(buffer);
    TempDir dir;
    TestClock clock(kNoon + 12h - 1s);  // 23:59:59
    FileOptions fo;
    fo.directory = dir.path();
    fo.rotateDaily = true;
    fo.maxFilesToKeep = 100;
    auto log = MustNew({OptDestination(DstFile), OptFileOptions(fo), OptClock(clock.clock()), OptBufferSize(buffer)});
    std::atomic<int> written{0};
    std::atomic<bool> moved{false};
    std::vector<std::thread> threads;
    // Every thread keeps writing until it has written lines on both dates,
    // however fast the lines go.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0, after = 0; i < 2000 || after < 100; ++i) {
          const bool late = moved.load();
          log->Inf().Num("t", t).Num("i", i).Write();
          written.fetch_add(1);
          after += late ? 1 : 0;
        }
      });
    }
    while (written.load() < 3000) std::this_thread::yield();
    clock.set(kNoon + 12h + 1s);  // 00:00:01 the next day
    moved.store(true);
    for (auto& th : threads) th.join();
    log->Close();
    const auto files = filesIn(dir.path());
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files.begin()->first, "app.2025-01-01T23-59-59.jsonl");
    EXPECT_EQ(files.rbegin()->first, "app.2025-01-02T00-00-01.jsonl");
    std::size_t lines = 0;
    for (const auto& [name, text] : files) lines += splitLines(text).size();
    EXPECT_EQ(lines, static_cast<std::size_t>(written.load()));
  }
}

// Old files go by age on the test clock, without waiting.
TEST(LogFilesTest, AgeLimitOnTheTestClock) {
  TempDir dir;
  const std::string d = dir.path();
  for (const std::string n :
       {"app.2025-01-01T00-00-00.jsonl", "app.2025-01-01T06-00-00.jsonl", "app.2025-01-01T11-00-00.jsonl"}) {
    std::ofstream(d + "/" + n) << "x\n";
  }
  TestClock clock(kNoon);
  FileOptions fo;
  fo.directory = d;
  fo.maxFilesToKeep = 100;
  fo.maxAge = 3h;
  auto log = MustNew({OptDestination(DstFile), OptFileOptions(fo), OptClock(clock.clock())});
  log->Close();                      // waits for the cleaning that followed the open
  EXPECT_EQ(filesIn(d).size(), 3u);  // 00:00 goes: 06:00 began 6 h ago
  EXPECT_EQ(filesIn(d).count("app.2025-01-01T00-00-00.jsonl"), 0u);
  clock.set(kNoon + 10h);
  ASSERT_OK(log->Reconfigure({}));
  log->Close();
  // Only the newest dated file and the current one stay.
  EXPECT_EQ(filesIn(d).size(), 2u);
}

// Closing waits for the background work: no ".gz.tmp" is left and no file
// stands beside its ".gz", however quickly the program ends.
TEST(LogFilesTest, CloseLeavesNothingHalfDone) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    TestClock clock(kNoon);
    FileOptions fo;
    fo.directory = dir.path();
    fo.maxSizeInBytes = 4000;
    fo.maxFilesToKeep = 1000;
    fo.gzipOnRotation = true;
    auto log = MustNew({OptDestination(DstFile), OptFileOptions(fo), OptClock(clock.clock()), OptBufferSize(100)});
    for (int i = 0; i < 600; ++i) {
      clock.set(kNoon + std::chrono::seconds(i / 10));
      log->Inf().Num("i", i).Str("pad", std::string(100, 'p')).Write();
    }
    log->Close();
    expectTidy(dir.path());
    std::size_t lines = 0, compressed = 0;
    for (const auto& [name, text] : filesIn(dir.path())) {
      lines += splitLines(text).size();
      compressed += name.find(".gz") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 600u);
    EXPECT_GT(compressed, 0u);
  }
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kLoadLines = 25000;  // the instrumented builds are many times slower
#else
constexpr int kLoadLines = 1000000;
#endif

// Four threads through a blocking queue into 1 MB files lose nothing: every
// line is found once, in its thread's order, as valid JSON.
TEST(LogFilesTest, LoadLosesNothing) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "compressed" : "plain");
    TempDir dir;
    FileOptions fo;
    fo.directory = dir.path();
    fo.maxSizeInBytes = 1000000;
    fo.maxFilesToKeep = 1000000;
    fo.gzipOnRotation = gzip;
    auto log = MustNew({OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(5000)});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLoadLines; ++i) log->Inf().Num("t", t).Num("i", i).Str("k", "v\"q").Write();
      });
    }
    for (auto& th : threads) th.join();
    log->Close();
    expectTidy(dir.path());
    // Names carry the opening second and files of one second are appended
    // to, so name order is writing order.
    std::vector<int> next(4, 0);
    std::size_t bad = 0;
    for (const auto& [name, text] : filesIn(dir.path())) {
      for (const std::string& line : splitLines(text)) {
        // Every line must be valid JSON; reading "t" and "i" from the text
        // instead of a parsed tree keeps 8 million lines quick to check.
        int t = -1, i = -1;
        const auto field = [&](const char* key, int& to) {
          const std::size_t at = line.find(key);
          if (at != std::string::npos) std::sscanf(line.c_str() + at + std::strlen(key), "%d", &to);
        };
        field(R"(,"t":)", t);
        field(R"(,"i":)", i);
        if (!nlohmann::json::accept(line) || !line.ends_with(R"(,"k":"v\"q"})") || t < 0 || t > 3 || next[t] != i) {
          if (++bad < 5)
            ADD_FAILURE() << name << ": " << line << (t >= 0 && t <= 3 ? " expected i " + std::to_string(next[t]) : "");
          continue;
        }
        ++next[t];
      }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(next, std::vector<int>(4, kLoadLines));
  }
}

}  // namespace
}  // namespace loglib
