// The programs as they ship: stripped, each with its debug information in
// the build's debug tree under its build id, and a crash of the shipped
// daemon symbolised from that tree alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "read_file.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using testsupport::kDaemon;
using testsupport::kSetup;
using testsupport::readFile;
using testsupport::runProgram;

// Debug files are kept here under .build-id/<first two hex digits>/<rest>.debug.
const std::string kDebugDir = std::string(ZELK_BUILD_DIR) + "/debug";

// --wide keeps each header on one line, so long section names are not shortened before they are
// searched.
std::string readelf(const std::string& option, const std::string& file) {
  auto run = runProgram({"readelf", "--wide", option, file});
  EXPECT_EQ(run.exitCode, 0) << file << ": " << run.err;
  return run.out;
}

// Takes the hex digits after "Build ID: ". With no note the result is empty and fails the
// 40-character check below.
std::string buildId(const std::string& file) {
  const std::string notes = readelf("--notes", file);
  const std::string label = "Build ID: ";
  const auto at = notes.find(label);
  if (at == std::string::npos) return "";
  const auto begin = at + label.size();
  return notes.substr(begin, notes.find_first_not_of("0123456789abcdef", begin) - begin);
}

bool hasSection(const std::string& sections, const std::string& name) {
  // The leading blank makes this a prefix match on a section name, so ".debug_" finds .debug_info,
  // .debug_line and the like.
  return sections.find(" " + name) != std::string::npos;
}

std::int64_t sizeOf(const std::string& file) {
  struct stat st {};
  // Returns -1 when stat fails, which the core-file check treats as no core.
  return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(ShippedTest, ProgramsAreStrippedAndTheirDebugFilesMatchByBuildId) {
  for (const std::string& program : {kSetup, kDaemon, std::string(ZELK_BUILD_DIR) + "/zelk-logverify"}) {
    SCOPED_TRACE(program);
    const std::string sections = readelf("--section-headers", program);
    EXPECT_FALSE(hasSection(sections, ".debug_")) << sections;
    EXPECT_FALSE(hasSection(sections, ".symtab")) << sections;

    const std::string id = buildId(program);
    // Forty hex digits are 160 bits, the length of a SHA-1 digest.
    ASSERT_EQ(id.size(), 40u) << "sha1 build id: " << id;
    // For example, id "ab12…" maps to debug/.build-id/ab/12….debug.
    const std::string debug = kDebugDir + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    EXPECT_EQ(buildId(debug), id);
    const std::string debugSections = readelf("--section-headers", debug);
    EXPECT_TRUE(hasSection(debugSections, ".debug_info")) << debugSections;
    EXPECT_TRUE(hasSection(debugSections, ".symtab")) << debugSections;
  }
}

// The setup carries the stripped daemon, page-aligned, and both stay within
// the sizes every server downloads.
TEST(ShippedTest, SetupCarriesTheStrippedDaemonWithinTheSizeLimits) {
  // The limits are decimal megabytes: 12000000 and 6000000 bytes.
  EXPECT_LE(sizeOf(kSetup), 12 * 1000 * 1000);
  EXPECT_LE(sizeOf(kDaemon), 6 * 1000 * 1000);
  const std::string setup = readFile(kSetup);
  const std::string daemon = readFile(kDaemon);
  ASSERT_FALSE(daemon.empty());
  // The daemon's full byte image must appear inside the setup, starting on a 4096-byte boundary.
  const auto at = std::search(setup.begin(), setup.end(), daemon.begin(), daemon.end());
  ASSERT_NE(at, setup.end()) << "the built zelkd is not inside zelk-setup";
  EXPECT_EQ((at - setup.begin()) % 4096, 0);
}

// A shipped daemon killed by SIGSEGV while it serves leaves a core; gdb
// names its frames from the debug tree, and from the program alone it
// cannot.
TEST(ShippedTest, CrashOfTheShippedDaemonIsSymbolisedFromTheDebugTree) {
  // Only the plain pattern "core" makes the kernel write a file named core in the crashing
  // process's working directory, where the test looks for it.
  if (readFile("/proc/sys/kernel/core_pattern") != "core\n") {
    GTEST_SKIP() << "this kernel does not write plain core files";
  }
  testsupport::TempDir dir;
  // An own network namespace keeps port 7993 of the host untouched.
  auto crash = runProgram({"timeout", "-k", "5", "60", "unshare", "--net", "sh", "-c",
                           "ip link set lo up && cd '" + dir.path() + "' && ulimit -c unlimited && { '" + kDaemon +
                               "' run 2>err.log & pid=$!; "
                               "curl -s -o /dev/null --retry 50 --retry-connrefused --retry-delay 0 --max-time 10 "
                               "http://127.0.0.1:7993/health; kill -s SEGV $pid; wait $pid; echo \"status=$?\"; }"});
  // A shell reports a process killed by a signal as 128 plus the signal number; SIGSEGV is 11,
  // giving 139.
  ASSERT_NE(crash.out.find("status=139"), std::string::npos) << crash.out << crash.err;
  const std::string core = dir.path() + "/core";
  ASSERT_GT(sizeOf(core), 0) << "no core file";

  auto backtrace = [&](const std::string& debugDir) {
    // debuginfod is off and the debug directory is given explicitly, so gdb can find debug
    // information only in the directory passed.
    auto run = runProgram({"gdb", "-batch", "-nx", "-iex", "set debuginfod enabled off", "-iex",
                           "set debug-file-directory " + debugDir, "-ex", "thread apply all bt", kDaemon, core});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
  };
  const std::string symbolised = backtrace(kDebugDir);
  EXPECT_NE(symbolised.find("Program terminated with signal SIGSEGV"), std::string::npos) << symbolised;
  EXPECT_NE(symbolised.find(" in main ("), std::string::npos) << symbolised;
  EXPECT_NE(symbolised.find("zelkd/main.cc:"), std::string::npos) << symbolised;

  // This directory does not exist, so gdb finds no debug files and must not name source files or
  // main.
  const std::string bare = backtrace(dir.path() + "/no-debug-files");
  EXPECT_EQ(bare.find("zelkd/main.cc"), std::string::npos) << bare;
  EXPECT_EQ(bare.find(" in main ("), std::string::npos) << bare;
}

}  // namespace
