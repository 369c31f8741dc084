/*
 * Tests the single-file destination through the public logger: New and Reconfigure write lines
 * into a file named by stem and timestamp, reached through a symlink at the configured path. Each
 * opening deletes older timestamped files of the same stem and leaves every other name alone. The
 * last test calls detail::removeOlderFiles directly to pin down which names count as older files.
 */
#include "files/single_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "capture.h"
#include "loglib/loglib.h"
#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib {
namespace {

using testsupport::readFile;
using testsupport::TempDir;

// Lines go to the dated file behind the link (mode 0600, folder created,
// signing settings ignored); the older files of the stem are gone, every
// other file stays.
TEST(SingleFileTest, LinesBehindTheLinkAndOlderFilesRemoved) {
  TempDir dir;
  const std::string folder = dir.path() + "/var/log";
  std::filesystem::create_directories(folder);
  // The bool says whether the file must survive; only the stem "app" with a timestamp and ".log"
  // or ".log.gz" is removed, so "application." and other suffixes such as ".jsonl" or ".log.tmp"
  // stay.
  const std::vector<std::pair<std::string, bool>> planted = {
      {"app.2020-01-01T00-00-00.log", false},
      {"app.2019-06-30T23-59-59.log", false},
      {"app.2021-01-01T00-00-00.log.gz", false},
      {"app.error.log", true},
      {"app.notes.log", true},
      {"app.2020-01-01T00-00-00.jsonl", true},
      {"app.2020-01-01T00-00-00.log.tmp", true},
      {"other.2020-01-01T00-00-00.log", true},
      {"application.2020-01-01T00-00-00.log", true},
  };
  // Each planted file holds its own name, so the files are non-empty.
  for (const auto& [name, kept] : planted) std::ofstream(folder + "/" + name) << name;

  auto made = New("t", {OptDestination(DstSingleFile), OptSingleFile(folder + "/app.log"), OptChainSecret("key"),
                        OptSeverity(SeverityDebug)});
  ASSERT_OK(made.error());
  made.value()->Dbg().Str("n", "1").Write();
  made.value()->Inf().Str("n", "2").Write();
  made.value()->Close();

  const std::string target = std::filesystem::read_symlink(folder + "/app.log").string();
  // The link holds a bare file name relative to the folder, which is why the stat and read below
  // join it with the folder.
  ASSERT_TRUE(std::regex_match(target, std::regex(R"(app\.\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log)"))) << target;
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/" + target).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = readFile(folder + "/" + target);
  // regex_match anchors the whole text, so any extra line, such as a chain start line, or a mac
  // field would fail the match.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"time":"[^"]+","level":"debug","service":"t","n":"1"\}\n)"
                                                R"(\{"time":"[^"]+","level":"info","service":"t","n":"2"\}\n)")))
      << text;
  for (const auto& [name, kept] : planted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::filesystem::exists(folder + "/" + name), kept);
  }
}

// A second configuration a second later opens a new file and removes the
// first one; the logger's clock names the files.
TEST(SingleFileTest, ANewOpeningRemovesTheFileOfTheLastOne) {
  TempDir dir;
  const std::string path = dir.path() + "/app.log";
  // 2025-01-01 12:00:00 UTC, then a second later.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1735732800);
  // The clock reads the shared atomic on every call, so storing a new value below moves the
  // logger's time without rebuilding it.
  const Clock clock = [now] { return std::chrono::system_clock::time_point{} + std::chrono::seconds(now->load()); };
  auto made = New("t", {OptDestination(DstSingleFile), OptSingleFile(path), OptClock(clock)});
  ASSERT_OK(made.error());
  auto log = made.value();
  log->Inf().Num("n", 1).Write();
  const std::string first = std::filesystem::read_symlink(path).string();
  EXPECT_EQ(first, "app.2025-01-01T12-00-00.log");
  // File names carry whole seconds, so without this step the reopened file would get the same name
  // as the first.
  now->store(1735732801);
  ASSERT_OK(log->Reconfigure({OptSingleFile(path)}));
  log->Inf().Num("n", 2).Write();
  log->Close();
  EXPECT_EQ(std::filesystem::read_symlink(path).string(), "app.2025-01-01T12-00-01.log");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/" + first));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Exactly the link and the second file: the first file is gone and nothing else was made.
  EXPECT_EQ(names.size(), 2u);
  // readFile goes through the link, so this reads the current file.
  EXPECT_NE(readFile(path).find(R"("n":2)"), std::string::npos);
}

TEST(SingleFileTest, RemovalKeepsTheCurrentFileAndNamesOfOtherForms) {
  TempDir dir;
  const std::vector<std::pair<std::string, bool>> files = {
      {"plain.2020-01-01T00-00-00", false},
      {"plain.2020-01-01T00-00-00.gz", false},
      {"plain.2024-01-01T00-00-00", true},  // current
      {"plain.conf", true},
      {"plain.2020-01-01", true},
      {"plain", true},
  };
  for (const auto& [name, kept] : files) std::ofstream(dir.path() + "/" + name) << name;
  // The first argument is the stem path and the second the file to keep; a bare date, another
  // suffix and the stem itself are not older files.
  detail::removeOlderFiles(dir.path() + "/plain", dir.path() + "/plain.2024-01-01T00-00-00");
  for (const auto& [name, kept] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::filesystem::exists(dir.path() + "/" + name), kept);
  }
}

}  // namespace
}  // namespace loglib
