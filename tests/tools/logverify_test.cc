// zelk-logverify run the way a user runs it.
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "capture.h"
#include "chain/signing_writer.h"
#include "loglib/chain.h"
#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using loglib::testing::SwitchingFile;
using testsupport::runProgram;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The verifier runs as its own process from the build directory. Each test therefore judges it
// only by exit code and printed report.
const std::string kVerify = std::string(ZELK_BUILD_DIR) + "/zelk-logverify";

// The temporary ofstream flushes and closes at the end of the statement, so the file is complete
// before anything reads it; any earlier content is replaced.
void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Three segments in three files under dir/logs, keys per segment in dir/keys
// (segment 1 has none and keeps segment 0's), anchors in dir/anchors.jsonl.
struct Fixture {
  // dir must stay declared before logs, keys and anchors, because their initialisers call
  // dir.path() and members initialise in declaration order.
  TempDir dir;
  std::string logs = dir.path() + "/logs", keys = dir.path() + "/keys", anchors = dir.path() + "/anchors.jsonl";
  std::vector<std::string> files;
  Fixture() {
    fs::create_directories(logs);
    fs::create_directories(keys);
    writeFile(keys + "/0", "key zero");
    writeFile(keys + "/2", "key two");
    // The secret file holds segment 0's key. A single --key-file with it can therefore not verify
    // segment 2, which has its own key.
    writeFile(dir.path() + "/secret", "key zero");
    auto file = std::make_shared<SwitchingFile>();
    loglib::detail::SignerConfig c;
    c.serviceName = "app";
    const std::string kd = keys;
    // A segment's key is read from the file named by its sequence number under keys, which holds
    // files for segments 0 and 2 only.
    c.keyForFile = [kd](std::string_view, std::uint64_t seq) {
      return testsupport::readFile(kd + "/" + std::to_string(seq));
    };
    // Each anchor the writer reports is appended to anchors.jsonl as one JSON line; the verifier
    // later expects 3 of them.
    c.anchorSink = [this](const loglib::ChainAnchor& a) {
      std::ofstream(anchors, std::ios::app) << loglib::ChainAnchorJSON(a) << "\n";
    };
    loglib::detail::signingWriter w(file, std::move(c));
    for (int s = 0; s < 3; ++s) {
      // The path is switched before the writer hears of it, so everything written for the new
      // segment lands in the new file.
      file->path = logs + "/app.2025-01-01T12-00-0" + std::to_string(s) + ".jsonl";
      files.push_back(file->path);
      if (s == 0) {
        EXPECT_TRUE(w.writeSOAToInner().ok());
      } else {
        w.noteNewFile();
      }
      // Nine lines are written in all. The verifier reports 12, so three lines come from the
      // writer itself.
      for (int i = 0; i < 3; ++i)
        (void)w.Write("{\"time\":\"2025-01-01 12:00:00.000\",\"n\":" + std::to_string(i) + "}\n");
    }
    (void)w.Close();
  }
};

TEST(LogVerifyTest, UsageErrorsExitWithTwo) {
  Fixture f;
  // Each argv lacks a key or a log path, names something absent, carries an unknown option, reuses
  // the key file as the anchors file, or ends on an option without its value. Every one must exit
  // 2 and print the usage text.
  const std::vector<std::vector<std::string>> cases = {
      {kVerify},
      {kVerify, f.logs},
      {kVerify, "--key-file", f.dir.path() + "/secret"},
      {kVerify, "--key-file", f.dir.path() + "/absent", f.logs},
      {kVerify, "--key-dir", f.dir.path() + "/absent", f.logs},
      {kVerify, "--key-file", f.dir.path() + "/secret", "--bogus", f.logs},
      {kVerify, "--key-file", f.dir.path() + "/secret", f.dir.path() + "/absent"},
      {kVerify, "--key-file", f.dir.path() + "/secret", "--anchors", f.dir.path() + "/secret", f.logs},
      {kVerify, "--key-file"},
  };
  for (const auto& argv : cases) {
    // For the lone-program case argv has one element, so the trace gets a fixed label instead of
    // argv[1].
    SCOPED_TRACE(argv.size() > 1 ? argv[1] + " " + argv.back() : "no arguments");
    const auto run = runProgram(argv);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("Usage: zelk-logverify"), std::string::npos) << run.err;
  }
  // Asked for, the usage goes to standard output with status 0, unlike the usage errors above.
  const auto help = runProgram({kVerify, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--key-dir DIR"), std::string::npos);
}

TEST(LogVerifyTest, AnUntouchedFolderVerifiesWithPerSegmentKeysAndAnchors) {
  Fixture f;
  // The key directory gives segment 2 its own key, so the whole chain verifies, unlike the
  // single-key run below.
  const auto run = runProgram({kVerify, "--key-dir", f.keys, "--anchors", f.anchors, f.logs});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("(app): segments 0 to 2, 12 lines in 3 files, 3 anchors: verified\n"), std::string::npos)
      << run.out;
  // The report must never echo a key's content.
  EXPECT_EQ(run.out.find("key zero"), std::string::npos);
}

TEST(LogVerifyTest, TheFirstFaultIsNamedByFileAndLine) {
  Fixture f;
  // With the middle file gone, the next line read is the first line of the third file, so the gap
  // is reported there.
  fs::remove(f.files[1]);
  const auto run = runProgram({kVerify, "--key-dir", f.keys, f.logs});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), f.files[2] + ":1: segment 1 is missing") << run.out;
  EXPECT_NE(run.out.find(": FAULT at " + f.files[2] + ":1\n"), std::string::npos) << run.out;
  // One key for all segments is wrong from segment 2 on.
  Fixture g;
  // A fresh fixture is used, because f has already lost a file.
  const auto wrong = runProgram({kVerify, "--key-file", g.dir.path() + "/secret", g.logs});
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_EQ(wrong.out.substr(0, wrong.out.find('\n')),
            g.files[2] + ":1: start line's mac does not match: wrong key, or the line was altered");
}

TEST(LogVerifyTest, SignedStandardOutputSavedToAFileVerifies) {
  TempDir dir;
  // The probe's standard output, saved unchanged, must verify with the same key it was given.
  const auto probe = runProgram({PROBE, "stdout key", "500"});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  const std::string saved = dir.path() + "/out.jsonl";
  writeFile(saved, probe.out);
  writeFile(dir.path() + "/key", "stdout key");
  const auto run = runProgram({kVerify, "--key-file", dir.path() + "/key", saved});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("(probe): segment 0, 501 lines in 1 files: verified"), std::string::npos) << run.out;
  // Saved through gzip it verifies too.
  ASSERT_EQ(std::system(("gzip -k " + saved).c_str()), 0);
  fs::remove(saved);
  EXPECT_EQ(runProgram({kVerify, "--key-file", dir.path() + "/key", dir.path()}).exitCode, 0);
}

// Hostile input ends at once with a reason: a device or a fifo named on the
// command line is refused, a file is read only to its first fault, and a
// compressed file only up to the unpacking bound.
TEST(LogVerifyTest, HostileInputIsRefusedOrCutShort) {
  TempDir dir;
  writeFile(dir.path() + "/key", "stdout key");
  const auto probe = runProgram({PROBE, "stdout key", "500"});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  const std::string chain = dir.path() + "/chain.jsonl.gz";
  const std::string bomb = dir.path() + "/empty-lines.jsonl.gz";
  const std::string fifo = dir.path() + "/fifo.jsonl";
  for (const auto& [path, mb] : {std::pair{chain, 0}, std::pair{bomb, 64}}) {
    // Level 1 keeps compression quick. chain holds the probe's output, while bomb holds 64 writes
    // of 1 MiB of newlines, that is 67108864 unpacked bytes.
    gzFile gz = gzopen(path.c_str(), "wb1");
    ASSERT_NE(gz, nullptr);
    if (mb == 0) {
      ASSERT_EQ(gzwrite(gz, probe.out.data(), static_cast<unsigned>(probe.out.size())),
                static_cast<int>(probe.out.size()));
    }
    const std::string lines(1 << 20, '\n');
    // gzwrite returns the bytes it took, so each call must report all 1048576.
    for (int i = 0; i < mb; ++i) ASSERT_EQ(gzwrite(gz, lines.data(), static_cast<unsigned>(lines.size())), 1 << 20);
    ASSERT_EQ(gzclose(gz), Z_OK);
  }
  // Opening a fifo with no writer for reading would block. The verifier must refuse it before
  // trying.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::vector<std::string> options;
    std::string first;  // the first line of the report
    std::string rest;   // the rest of it, when checked
  };
  const std::vector<Case> cases = {
      {"/dev/urandom", {}, "refusing /dev/urandom: not a regular file"},
      {fifo, {}, "refusing " + fifo + ": not a regular file"},
      // Read on past its first fault, the bomb would pass the bound too.
      {bomb,
       {"--max-unpacked", "1000000"},
       bomb + ":1: file does not begin with a chain start line",
       "no chain found in 1 files\n"},
      {chain, {"--max-unpacked", "20000"}, "refusing " + chain + ": unpacks beyond 20000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // timeout 20 ends a hung verifier. The check at 369 still demands each run finish within 3
    // seconds.
    std::vector<std::string> argv = {"timeout", "20", kVerify, "--key-file", dir.path() + "/key"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(c.path);
    const auto start = std::chrono::steady_clock::now();
    const auto run = runProgram(argv);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), c.first) << run.out;
    // An empty rest means only the first line of the report is compared.
    if (!c.rest.empty()) {
      EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), c.rest) << run.out;
    }
  }
  // Within the bound the same file verifies.
  EXPECT_EQ(runProgram({kVerify, "--key-file", dir.path() + "/key", chain}).exitCode, 0);
}

}  // namespace
