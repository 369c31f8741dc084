// The hooks of the flows, the service-start wait and the file steps' log
// comments, with the setup's own log in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console_capture.h"
#include "files.h"
#include "flows.h"
#include "os_linux.h"
#include "run_log.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

// Parses every line of every regular, non-symlink file in dir as one JSON object, so a line that
// is not JSON makes json::parse throw and fails the test. Lines keep their order within a file,
// but directory_iterator visits files in no set order, so the ordered comparisons below expect the
// log to sit in a single file.
std::vector<json> readLog(const std::string& dir) {
  std::vector<json> lines;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  }
  return lines;
}

TEST(HooksTest, LogTheirEntryAndExitAndOnlyPostUpdatePrints) {
  testsupport::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // initLogger runs only after TMPDIR points at dir, which is where readLog looks for the log
  // afterwards.
  ASSERT_TRUE(installer::initLogger("zelk-setup").ok());
  // NO_COLOR keeps escape codes out of the capture, so the output can be compared byte for byte.
  consoletest::ScopedEnv env({{"NO_COLOR", "1"}, {"TERM", "xterm-256color"}});
  const std::string out = consoletest::captureStdout([] {
    installer::postInstall();
    installer::preUpdate();
    installer::preUninstall();
    installer::postUpdate();
  });
  // Flushes before reading, since lines still buffered in the logger would be missing from the
  // files.
  installer::logger().Flush();
  ::unsetenv("TMPDIR");

  // Of the four hooks, only postUpdate prints anything to the console.
  EXPECT_EQ(out,
            "» Running post-update tasks... ▷\n"
            "  ⋮ Validating ZELK configuration... ✓ DONE\n");
  std::vector<std::string> seen;
  for (const json& l : readLog(dir.path())) {
    EXPECT_EQ(l.value("level", ""), "info") << l.dump();
    EXPECT_EQ(l.value("subsystem", ""), "installer") << l.dump();
    // value() with a "" default turns an absent field into an empty string, so an exit line reads
    // as "postUpdate |  | +exit".
    seen.push_back(l.value("fn", "") + " | " + l.value("comment", "") + " | " + l.value("tag", ""));
  }
  const std::vector<std::string> want = {
      "postInstall | Executing post-installation tasks | +entry",
      "postInstall |  | +exit",
      "preUpdate | Executing pre-update tasks | +entry",
      "preUpdate |  | +exit",
      "preUninstall | Executing pre-uninstallation tasks | +entry",
      "preUninstall |  | +exit",
      "postUpdate | Executing post-update tasks | +entry",
      "postUpdate | ZELK configuration validation completed | ",
      "postUpdate | Post-update tasks executed successfully | ",
      "postUpdate |  | +exit",
  };
  // The list follows the call order: each hook logs its entry first and its exit last, all at info
  // level.
  EXPECT_EQ(seen, want);
}

// A "%" in a path, as in a setup kept in /srv/100%/, reaches the log's
// comments as it is: the path is an operand, never part of a format.
TEST(FileStepLogTest, APercentInAPathStaysInTheComment) {
  testsupport::TempDir dir;
  // The "100%" folder, with "%s" and "%d" in the later paths, would show up garbled if a path were
  // ever used as a format string.
  const std::string logs = dir.path() + "/logs", setupDir = dir.path() + "/100%";
  std::filesystem::create_directory(logs);
  std::filesystem::create_directory(setupDir);
  // The setup file exists so the second copy gets past opening its source and fails on the
  // destination instead.
  std::ofstream(setupDir + "/zelk-setup") << "setup";
  // A regular file named "file" stands where a directory would go, so "file/%d" cannot be created.
  std::ofstream(setupDir + "/file") << "in the way";
  ::setenv("TMPDIR", logs.c_str(), 1);
  ASSERT_TRUE(installer::initLogger("zelk-setup").ok());
  const std::string sig = setupDir + "/zelk-setup.sig", dst = setupDir + "/none/%s", blocked = setupDir + "/file/%d";
  // No ".sig" file was written, so opening the source fails.
  EXPECT_FALSE(installer::copyLocalFile(sig, dir.path() + "/copy").ok());
  // The parent folder "none" does not exist, so creating the destination fails.
  EXPECT_FALSE(installer::copyLocalFile(setupDir + "/zelk-setup", dst).ok());
  // ensureFolderExists logs that it is creating the directory before it fails, which gives two
  // comments for one call.
  EXPECT_FALSE(installer::ensureFolderExists(blocked).ok());
  installer::logger().Flush();
  ::unsetenv("TMPDIR");

  std::vector<std::string> comments;
  for (const json& l : readLog(logs)) {
    if (l.contains("comment")) comments.push_back(l["comment"]);
  }
  const std::vector<std::string> want = {
      "Error opening source file " + sig,
      "Error creating destination file " + dst,
      "Creating directory " + blocked,
      "Error creating directory " + blocked,
  };
  EXPECT_EQ(comments, want);
}

// The variable holds milliseconds. Only 1 to 30000 is taken as given. Unset, empty, zero,
// negative, suffixed, space-led, overflowing and larger values all give 30 s; for example "30001"
// gives 30000 ms.
TEST(ServiceStartWaitTest, ProductWaitsThirtySecondsAndTestsCanOnlyShortenIt) {
  static_assert(installer::kServiceStartTimeout == std::chrono::seconds(30));
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* value;  // nullptr: unset
    ms want;
  };
  const Case cases[] = {
      {nullptr, ms(30000)},
      {"2000", ms(2000)},
      {"1", ms(1)},
      {"30000", ms(30000)},
      {"30001", ms(30000)},
      {"0", ms(30000)},
      {"-5", ms(30000)},
      {"", ms(30000)},
      {"2s", ms(30000)},
      {" 200", ms(30000)},
      {"99999999999999999999", ms(30000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv(installer::kServiceStartWaitVariable, c.value, 1);
    } else {
      ::unsetenv(installer::kServiceStartWaitVariable);
    }
    EXPECT_EQ(installer::serviceStartWait(), c.want);
  }
  ::unsetenv(installer::kServiceStartWaitVariable);
}

}  // namespace
