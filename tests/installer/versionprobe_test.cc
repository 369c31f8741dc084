// The installed-version probe and the downgrade guard, against stand-in
// daemons that answer "version" in every way a real one might.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/settings.h"
#include "run_log.h"
#include "run_program.h"
#include "temp_dir.h"
#include "versionprobe.h"

namespace {

using nlohmann::json;

// The exact refusal for installed 3.2.0 against packaged 3.1.2 without the option; two tests
// compare against it.
const char kRefusal[] =
    "The installed ZELK! is version 3.2.0, newer than this setup's 3.1.2. This node updated itself. Run the "
    "current setup, or pass --allow-downgrade to install the older version deliberately.";

class VersionProbeTest : public ::testing::Test {
 protected:
  // A stand-in daemon whose "version" runs the shell body.
  std::string daemon(const std::string& name, const std::string& body, mode_t mode = 0755) {
    const std::string path = dir_.path() + "/" + name;
    // The script exits with status 9 unless its first argument is "version", so a probe that
    // passed any other argument would fail.
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = version ] || exit 9\n" << body << "\n";
    ::chmod(path.c_str(), mode);
    return path;
  }
  testsupport::TempDir dir_;
};

// Errors are compared only as a prefix of the message, so their tails, such as the parser's or
// exec's own detail, stay unpinned.
TEST_F(VersionProbeTest, ReportsTheTrimmedVersionOrWhyNot) {
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    std::string want;  // the version, or the error with @ for the path
    bool ok;
  } cases[] = {
      {"plain", "echo 3.1.2", 0755, "3.1.2", true},
      {"blanks", "printf ' 3.2.0\\n'", 0755, "3.2.0", true},
      {"nothing", "printf '\\n  \\n'", 0755, "@ version printed nothing", false},
      {"junk", "echo two words", 0755,
       "@ version printed \"two words\", which is not a version: parse version \"two words\": ", false},
      {"failing", "echo 3.1.2; exit 3", 0755, "running @ version (exit code 3): exit status 3", false},
      {"not-executable", "echo 3.1.2", 0644, "running @ version (exit code -1): exec: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = daemon(c.name, c.body, c.mode);
    std::string want = c.want;
    // Only the first "@" is replaced, with the daemon's full path.
    if (const size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    auto got = installer::installedVersion(path);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      EXPECT_EQ(got.value(), want);
    } else {
      EXPECT_EQ(got.error().message().substr(0, want.size()), want);
    }
  }
  // A missing program fails the same way as a non-executable one, with exit code -1 and no output
  // to judge.
  auto missing = installer::installedVersion(dir_.path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().find("running " + dir_.path() + "/missing version (exit code -1): "), 0u)
      << missing.error().message();
}

// The 300 ms argument overrides the 10 s default. Taking at least 300 ms shows the probe waited,
// and taking under 10 s shows it did not fall back to the default.
TEST_F(VersionProbeTest, AHangingDaemonIsKilledAtTheTimeout) {
  static_assert(installer::kVersionProbeTimeout == std::chrono::seconds(10));
  // exec makes sleep the script's own process, so the kill reaches it directly rather than leaving
  // an orphaned child.
  const std::string path = daemon("hangs", "exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  auto got = installer::installedVersion(path, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "running " + path + " version (exit code -1): signal: killed");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Packaged version 3.1.2 throughout. The table pins that "v4" counts as newer and is refused,
// while a 3.2.0 prerelease, unparsable text and an empty string all pass.
TEST(RefuseDowngradeTest, OnlyANewerInstalledVersionWithoutTheOptionIsRefused) {
  struct Case {
    const char* installed;
    bool allow;
    bool refused;
  } cases[] = {
      {"3.2.0", false, true}, {"3.2.0", true, false},       {"3.1.2", false, false}, {"3.0.9", false, false},
      {"v4", false, true},    {"3.2.0-rc.1", false, false}, {"junk", false, false},  {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed);
    utilz::Error err = installer::refuseDowngrade(c.installed, "3.1.2", c.allow);
    EXPECT_EQ(!err.ok(), c.refused);
    // The wording is checked only for the plain 3.2.0 refusal.
    if (std::string(c.installed) == "3.2.0" && c.refused) {
      EXPECT_EQ(err.message(), kRefusal);
    }
  }
}

// The guard's decision and its log lines, with the process-wide log in a
// temporary folder.
TEST_F(VersionProbeTest, GuardLogsItsDecision) {
  testsupport::TempDir logs;
  ::setenv("TMPDIR", logs.path().c_str(), 1);
  ASSERT_TRUE(installer::initLogger("zelk-setup").ok());
  // The reference points into the process-wide settings that the guard reads, so assigning to it
  // changes the option for each case. It is reset to false afterwards so that later tests see the
  // default.
  bool& allow = installer::ProcessSettings().BindBool(installer::kAllowDowngradeSetting);
  struct Case {
    const char* name;
    std::string body;
    bool allow;
    std::string error;
    std::string downgradeFrom;  // what the console shows as "from → to"
  } cases[] = {
      {"newer", "echo 3.2.0", false, kRefusal, ""},
      {"newer-allowed", "echo 3.2.0", true, "", "3.2.0"},
      {"same", "echo 3.1.2", false, "", ""},
      {"junk", "echo two words", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    allow = c.allow;
    // Each case gets its own script, named after the case, whose output decides what the guard
    // sees as installed.
    const installer::downgradeGuard guard = installer::guardAgainstDowngrade(daemon(c.name, c.body));
    EXPECT_EQ(guard.refusal.message(), c.error);
    EXPECT_EQ(guard.downgradeFrom, c.downgradeFrom);
  }
  allow = false;
  installer::logger().Flush();
  ::unsetenv("TMPDIR");

  std::vector<std::string> seen;
  for (const auto& e : std::filesystem::directory_iterator(logs.path())) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      const json l = json::parse(line);
      // Other functions, the probe among them, write to the same log, so only the guard's lines
      // are kept.
      if (l.value("fn", "") != "guardAgainstDowngrade") continue;
      std::string s = l.value("level", "") + " | " + l.value("tag", "") + " | " + l.value("installed", "") + " " +
                      l.value("packaged", "") + " | " + l.value("comment", "");
      // The error is cut to 20 characters. For the junk case the probe's message begins with the
      // script's path, which the expectation cuts the same way.
      if (l.contains("error")) s += " | " + l["error"].get<std::string>().substr(0, 20);
      seen.push_back(s);
    }
  }
  // Each call logs an entry trace, one decision line and an exit trace. The installed and packaged
  // fields are empty when the probe failed.
  const std::vector<std::string> want = {
      "trace | +entry |   | ",
      "error |  | 3.2.0 3.1.2 | Refusing to replace a newer ZELK! with an older one",
      "trace | -exit |   | ",
      "trace | +entry |   | ",
      "info |  | 3.2.0 3.1.2 | Downgrade guard passed (allowDowngrade=true)",
      "trace | -exit |   | ",
      "trace | +entry |   | ",
      "info |  | 3.1.2 3.1.2 | Downgrade guard passed (allowDowngrade=false)",
      "trace | -exit |   | ",
      "trace | +entry |   | ",
      "info |  |   | Version probe failed, treating the installation as older than 3.0.0 | " +
          (dir_.path() + "/junk").substr(0, 20),
      "trace | -exit |   | ",
  };
  EXPECT_EQ(seen, want);
}

}  // namespace
