// Chain signing as a logger's configuration applies it.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "capture.h"
#include "chain/signing_writer.h"
#include "core/logger.h"
#include "loglib/chain_verify.h"
#include "loglib/loglib.h"
#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib {
namespace {

using testing::ClosableWriter;
using testing::RecordingWriter;
using testing::StreamToFile;
using testsupport::readFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

const std::string kSecret = "s3cr3t-chain-key";

std::shared_ptr<Logger> mustNew(std::vector<LoggerOption> opts) {
  auto r = New("app", std::move(opts));
  EXPECT_OK(r.error());
  return r.ok() ? r.value() : nullptr;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> logFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_symlink()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

VerifyReport verifyPath(const std::string& path, std::vector<ChainAnchor> anchors = {}) {
  VerifyOptions o;
  o.secret = kSecret;
  o.anchors = std::move(anchors);
  auto r = VerifyChainLogs({path}, o);
  EXPECT_OK(r.error());
  return r.ok() ? r.value() : VerifyReport{};
}

std::string firstFault(const VerifyReport& r) { return r.faults.empty() ? "" : r.faults[0].Text(); }

TEST(SigningLoggerTest, TheFirstFileBeginsWithOneStartLineAndVerifies) {
  TempDir dir;
  FileOptions fo;
  fo.directory = dir.path();
  auto log = mustNew({OptDestination(DstFile), OptFileOptions(fo), OptChainSecret(kSecret), OptBufferSize(10)});
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(ChainSignatureActive(*log));
  for (int i = 0; i < 20; ++i) log->Inf().Str("k", "v").Num("i", i).Write();
  log->Close();
  EXPECT_FALSE(ChainSignatureActive(*log));
  const auto files = logFiles(dir.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = readFile(files[0]);
  const auto lines = linesOf(text);
  ASSERT_EQ(lines.size(), 21u);
  const std::regex soa(
      "\\{\"time\":\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\",\"level\":\"info\",\"service\":\"app\","
      "\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"[0-9a-f]{32}\",\"chain_seq\":\"0\",\"mac\":\"[0-9a-f]{64}\"\\}");
  EXPECT_TRUE(std::regex_match(lines[0], soa)) << lines[0];
  const std::regex signedLine(".*,\"k\":\"v\",\"i\":\\d+,\"mac\":\"[0-9a-f]{64}\"\\}");
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], signedLine)) << lines[i];
  EXPECT_EQ(text.find("chain_init"), text.rfind("chain_init"));
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  const VerifyReport r = verifyPath(dir.path());
  EXPECT_TRUE(r.ok()) << firstFault(r);
}

// The standard streams and the caller's writers carry the JSON lines with
// their macs; the caller's JSON writer stays open, the console one is closed.
TEST(SigningLoggerTest, StreamsAndCallersWritersCarrySignedLines) {
  TempDir dir;
  struct Case {
    Destination dest;
    bool closesWriter;
  };
  for (const Case c :
       {Case{DstStdout, false}, Case{DstStderr, false}, Case{DstCustomWriter, true}, Case{DstCustomJSON, false}}) {
    SCOPED_TRACE(static_cast<int>(c.dest));
    const std::string path = dir.path() + "/out-" + std::to_string(c.dest) + ".jsonl";
    auto w = std::make_shared<ClosableWriter>();
    {
      std::optional<StreamToFile> redirect;
      if (c.dest == DstStdout || c.dest == DstStderr) redirect.emplace(c.dest == DstStdout ? 1 : 2, path);
      auto log = mustNew({OptDestination(c.dest), OptIOWriter(w), OptChainSecret(kSecret), OptColorOutput(true)});
      ASSERT_NE(log, nullptr);
      EXPECT_TRUE(ChainSignatureActive(*log));
      log->Inf().Str("k", "v").Write();
      log->Wrn().Num("n", 2).Write();
      log->Close();
    }
    if (c.dest == DstCustomWriter || c.dest == DstCustomJSON) std::ofstream(path, std::ios::binary) << w->Text();
    EXPECT_EQ(w->Closed(), c.closesWriter);
    const auto lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("\"level\":\"info\",\"service\":\"app\",\"k\":\"v\",\"mac\":\""), std::string::npos)
        << lines[1];
    const VerifyReport r = verifyPath(path);
    EXPECT_TRUE(r.ok()) << firstFault(r);
  }
}

// Where signing does not apply: dropped silently unless required; never on
// the discarding destination or a single file.
TEST(SigningLoggerTest, WhereSigningDoesNotApply) {
  TempDir dir;
  FileOptions fo;
  fo.directory = dir.path();
  struct Case {
    std::string name;
    std::vector<LoggerOption> opts;
    std::string wantError;
  };
  const auto syslog = OptSyslog("udp", "127.0.0.1:514", "t", "");
  const std::vector<Case> cases = {
      {"syslog", {OptDestination(DstSyslog), syslog}, ""},
      {"syslog required",
       {OptDestination(DstSyslog), syslog, OptChainRequired(true)},
       "chain signature is not supported with DstSyslog"},
      {"W3C", {OptDestination(DstFile), OptFileOptions(fo), OptW3C(true)}, ""},
      {"W3C required",
       {OptDestination(DstFile), OptFileOptions(fo), OptW3C(true), OptChainRequired(true)},
       "chain signature is not supported with W3C format"},
      {"discard required", {OptDestination(DstDiscard), OptChainRequired(true)}, ""},
      {"single file required",
       {OptDestination(DstSingleFile), OptSingleFile(dir.path() + "/one.jsonl"), OptChainRequired(true)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LoggerOption> opts = c.opts;
    opts.push_back(OptChainSecret(kSecret));
    auto r = New("app", opts);
    if (!c.wantError.empty()) {
      EXPECT_EQ(r.error().message(), c.wantError);
      continue;
    }
    ASSERT_OK(r.error());
    EXPECT_FALSE(ChainSignatureActive(*r.value()));
    EXPECT_EQ(static_cast<LoggerImpl*>(r.value().get())->signer(), nullptr);
    r.value()->Close();
  }
}

TEST(SigningLoggerTest, EachConfigurationStartsANewChainAtSegmentZero) {
  auto w1 = std::make_shared<RecordingWriter>(), w2 = std::make_shared<RecordingWriter>();
  auto log = mustNew({OptDestination(DstCustomJSON), OptIOWriter(w1), OptChainSecret(kSecret)});
  ASSERT_NE(log, nullptr);
  ASSERT_OK(log->Reconfigure({OptIOWriter(w2)}));
  log->Close();
  const std::regex soa(".*\"chain_id\":\"([0-9a-f]{32})\",\"chain_seq\":\"0\",\"mac\":.*");
  std::smatch m1, m2;
  const std::string l1 = linesOf(w1->Text()).at(0), l2 = linesOf(w2->Text()).at(0);
  ASSERT_TRUE(std::regex_match(l1, m1, soa)) << l1;
  ASSERT_TRUE(std::regex_match(l2, m2, soa)) << l2;
  EXPECT_NE(m1[1].str(), m2[1].str());
}

TEST(SigningLoggerTest, AnchorsReachTheSinkAndProveTheEnd) {
  TempDir dir;
  auto w = std::make_shared<RecordingWriter>();
  std::vector<ChainAnchor> anchors;
  std::mutex mu;
  auto log = mustNew({OptDestination(DstCustomJSON), OptIOWriter(w), OptChainSecret(kSecret),
                      OptChainAnchorSink([&](const ChainAnchor& a) {
                        std::lock_guard lk(mu);
                        anchors.push_back(a);
                      })});
  ASSERT_NE(log, nullptr);
  log->Inf().Num("n", 1).Write();
  ASSERT_TRUE(log->Reconfigure({OptIOWriter(w)}).ok());  // flushes, then ends the first chain with its final anchor
  RequestAnchor(*log);                                   // the second chain holds only its start line
  log->Inf().Num("n", 2).Write();
  log->Close();
  std::lock_guard lk(mu);
  ASSERT_EQ(anchors.size(), 3u);
  EXPECT_TRUE(anchors[0].Final);
  EXPECT_EQ(anchors[0].LineCount, 2u);
  EXPECT_FALSE(anchors[1].Final);
  EXPECT_EQ(anchors[1].LineCount, 1u);
  EXPECT_TRUE(anchors[2].Final);
  EXPECT_EQ(anchors[2].LineCount, 2u);
  const std::string path = dir.path() + "/all.jsonl";
  std::ofstream(path, std::ios::binary) << w->Text();
  VerifyReport r = verifyPath(path, anchors);
  EXPECT_TRUE(r.ok()) << firstFault(r);
  EXPECT_EQ(r.chains.size(), 2u);
  // The last line cut off whole: only the final anchor shows it.
  auto lines = linesOf(w->Text());
  lines.pop_back();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << "\n";
  out.close();
  r = verifyPath(path, anchors);
  ASSERT_FALSE(r.faults.empty());
  EXPECT_EQ(r.faults[0].line, 3u);  // the second chain's start line, now its last
}

std::string firstLine(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  char buf[4096];
  const char* got = gzgets(f, buf, sizeof buf);
  gzclose(f);
  return got == nullptr ? "" : std::string(got);
}

// Runs of queued lines from two threads into small files that rotate by size
// and are compressed: every file, compressed or not, begins with a start
// line, and the folder verifies with the anchors of every segment's end.
TEST(SigningLoggerTest, RotatedAndCompressedFilesBeginWithStartLinesAndVerify) {
  TempDir dir;
  FileOptions fo;
  fo.directory = dir.path();
  fo.maxSizeInBytes = 4000;
  fo.maxFilesToKeep = 1000;
  fo.gzipOnRotation = true;
  std::vector<ChainAnchor> anchors;
  std::mutex mu;
  // A second per reading: every new file gets a name of its own.
  std::atomic<std::int64_t> tick{0};
  const auto start = std::chrono::system_clock::now();
  auto clock = [&] { return start + std::chrono::seconds(tick.fetch_add(1)); };
  auto log = mustNew({OptDestination(DstFile), OptFileOptions(fo), OptChainSecret(kSecret), OptBufferSize(500),
                      OptClock(clock), OptChainAnchorSink([&](const ChainAnchor& a) {
                        std::lock_guard lk(mu);
                        anchors.push_back(a);
                      })});
  ASSERT_NE(log, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) log->Inf().Num("t", t).Num("i", i).Str("pad", std::string(40, 'x')).Write();
    });
  }
  for (auto& th : threads) th.join();
  log->Close();
  const auto files = logFiles(dir.path());
  std::size_t compressed = 0;
  for (const std::string& f : files) {
    compressed += f.ends_with(".gz") ? 1 : 0;
    EXPECT_NE(firstLine(f).find("\"chain_init\":\"1\""), std::string::npos) << f;
  }
  EXPECT_GT(compressed, 0u);
  std::lock_guard lk(mu);
  EXPECT_GT(anchors.size(), 5u);  // one per segment: 600 lines of ~150 bytes in files of 4000
  const VerifyReport r = verifyPath(dir.path(), anchors);
  EXPECT_TRUE(r.ok()) << firstFault(r);
  ASSERT_EQ(r.chains.size(), 1u);
  EXPECT_EQ(r.chains[0].segments, anchors.size());
  EXPECT_EQ(r.chains[0].lines, 600u + anchors.size());
}

// With its link gone and a newer name beside it, the file being signed is
// kept by the signer's position alone; an unsigned logger's file is not.
TEST(SigningLoggerTest, TheCleanerKeepsTheSegmentBeingSigned) {
  for (const bool sign : {true, false}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    TempDir dir;
    FileOptions fo;
    fo.directory = dir.path();
    fo.maxFilesToKeep = 100;
    std::vector<LoggerOption> opts = {OptDestination(DstFile), OptFileOptions(fo), OptBufferSize(0)};
    if (sign) opts.push_back(OptChainSecret(kSecret));
    auto log = mustNew(opts);
    ASSERT_NE(log, nullptr);
    log->Inf().Num("n", 1).Write();
    const std::string own = logFiles(dir.path()).at(0);
    // An empty file is kept anyway: wait for the writer thread's line.
    for (int i = 0; i < 5000 && fs::file_size(own) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::unlink((dir.path() + "/app.jsonl").c_str()), 0);
    std::ofstream(dir.path() + "/app.2999-01-01T00-00-00.jsonl") << "{}\n";
    ASSERT_TRUE(log->SetRetention(Retention{0, 0, std::chrono::nanoseconds(0)}));
    EXPECT_EQ(fs::exists(own), sign);
    log->Close();
  }
}

// A reconfiguration that fails once its file is open (here: signing asked
// for without a key) leaves the live logger's link, cleaner and file as they
// were, and no file of its own.
TEST(SigningLoggerTest, AFailedReconfigurationLeavesNoFileAndKeepsTheLink) {
  TempDir dir;
  auto seconds = std::make_shared<std::atomic<int>>(0);
  const Clock clock = [seconds] { return testing::kNoon + std::chrono::seconds(seconds->load()); };
  FileOptions fo;
  fo.directory = dir.path();
  fo.maxFilesToKeep = 0;
  auto log = mustNew({OptDestination(DstFile), OptFileOptions(fo), OptClock(clock)});
  ASSERT_NE(log, nullptr);
  log->Inf().Str("n", "1").Write();
  const std::vector<std::string> before = logFiles(dir.path());
  ASSERT_EQ(before.size(), 1u);
  seconds->store(1);  // a new stack would name a new file
  const utilz::Error e =
      log->Reconfigure({OptChainKeyForFile([](std::string_view, std::uint64_t) { return std::string(); })});
  EXPECT_EQ(e.message(), "chain signature needs a key: the chain secret and the key for segment 0 are empty");
  EXPECT_EQ(logFiles(dir.path()), before);
  EXPECT_EQ(fs::read_symlink(dir.path() + "/app.jsonl"), fs::path(before[0]).filename());
  // The live cleaner still knows its file: keeping no older file keeps it.
  EXPECT_TRUE(log->SetRetention(Retention{0, 0, std::chrono::nanoseconds(0)}));
  log->Inf().Str("n", "2").Write();
  log->Close();
  EXPECT_EQ(logFiles(dir.path()), before);
  EXPECT_EQ(linesOf(readFile(before[0])).size(), 2u);
}

// An empty key would let anyone forge the chain.
TEST(SigningLoggerTest, AKeySourceWithoutAKeyIsAnError) {
  auto w = std::make_shared<RecordingWriter>();
  auto r = New("app", {OptDestination(DstCustomJSON), OptIOWriter(w),
                       OptChainKeyForFile([](std::string_view, std::uint64_t) { return std::string(); })});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "chain signature needs a key: the chain secret and the key for segment 0 are empty");
  EXPECT_EQ(w->Text(), "");
}

}  // namespace
}  // namespace loglib
