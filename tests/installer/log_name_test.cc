// The check that decides whether the run's log may take its planned name in
// a shared folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "log_name.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What this user may have left from an earlier run is no plant; anything
// else bearing the name is, and names that only look alike do not count.
TEST(LogNameTest, OnlyThisUsersOwnFilesAndLinksLeaveTheNameFree) {
  const std::string name = "zelk-setup-20250101-120000";
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> make;
    bool free;
    bool rootOnly;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, true, false},
      {"an earlier run's file and link",
       [&](const std::string& d) {
         std::ofstream(d + "/" + name + ".2025-01-01T12-00-00.jsonl") << "{}\n";
         fs::create_symlink(name + ".2025-01-01T12-00-00.jsonl", d + "/" + name + ".jsonl");
       },
       true, false},
      {"look-alike names",
       [&](const std::string& d) {
         fs::create_directory(d + "/" + name + "-1f0c9a3e.jsonl");
         fs::create_directory(d + "/" + name + "jsonl");
         fs::create_directory(d + "/" + name);
       },
       true, false},
      {"a folder at the link", [&](const std::string& d) { fs::create_directory(d + "/" + name + ".jsonl"); }, false,
       false},
      {"a fifo at a log file",
       [&](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/" + name + ".x.jsonl").c_str(), 0600), 0); }, false,
       false},
      {"a second link to a file",
       [&](const std::string& d) {
         std::ofstream(d + "/victim") << "x";
         fs::create_hard_link(d + "/victim", d + "/" + name + ".2025-01-01T12-00-00.jsonl");
       },
       false, false},
      {"another user's link",
       [&](const std::string& d) {
         const std::string link = d + "/" + name + ".jsonl.1.0.tmp-link";
         fs::create_symlink("x", link);
         ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
       },
       false, true},
      {"another user's file",
       [&](const std::string& d) {
         const std::string file = d + "/" + name + ".2025-01-01T12-00-00.jsonl";
         std::ofstream(file) << "{}\n";
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && ::geteuid() != 0) continue;
    testsupport::TempDir dir;
    c.make(dir.path());
    EXPECT_EQ(installer::logNameIsFree(dir.path(), name), c.free);
  }
  // Whether it can be opened is then for the log to find out.
  EXPECT_TRUE(installer::logNameIsFree("/nonexistent/folder", name));
}

TEST(LogNameTest, SuffixesAreRandomHex) {
  auto a = installer::suffixedLogName("zelk-setup-20250101-120000");
  auto b = installer::suffixedLogName("zelk-setup-20250101-120000");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(std::regex_match(a.value(), std::regex("zelk-setup-20250101-120000-[0-9a-f]{8}"))) << a.value();
  EXPECT_NE(a.value(), b.value());
}

}  // namespace
