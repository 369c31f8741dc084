/*
 * Exercises the retention pass over a directory of rotated logs: each case makes its files in a
 * temporary directory, points an app.jsonl link at the current one, calls cleanFiles with the
 * listed names and sizes, the settings and a TaskGroup, waits on the group and compares the names
 * left. The other tests cover what that pass relies on: readRetentionEntry reading a file's first
 * line, the rawField and nameTime helpers, listLogFiles choosing a set's files, tryGzipFile around
 * a leftover temporary file, and dailyRotateKey.
 */
#include "files/cleaner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "capture.h"
#include "files/daily_rotation.h"
#include "files/file_name_stamp.h"
#include "files/gzip_file.h"
#include "files/rotating_file.h"
#include "temp_dir.h"
#include "test_support.h"
#include "utilz/processes.h"

namespace loglib::detail {
namespace {

using namespace std::chrono_literals;
using loglib::testing::kNoon;
using testsupport::TempDir;

// Builds one JSON line carrying the chain fields readRetentionEntry reads, with the given start
// time, id and sequence text; dropping chain_v, emptying the id or passing a sequence past 64 bits
// leaves a file unsigned, as ReadsTheFirstLine shows.
std::string soa(const std::string& time, const std::string& id, const std::string& seq) {
  return R"({"time":")" + time + R"(","level":"info","service":"app","chain_init":"1","chain_v":"1","chain_id":")" +
         id + R"(","chain_seq":")" + seq + "\"}\n";
}

// A file of the set: its content; a name ending in ".gz" holds the content
// compressed, unless raw is set (a broken file).
struct Spec {
  std::string name;
  std::string content;
  bool raw = false;
};

// A compressed spec is first written under its name without ".gz" and then handed to tryGzipFile,
// which leaves only the .gz name, so the directory holds exactly the listed names; a raw spec is
// written byte for byte under its full name, which is how broken and empty .gz files are made.
void make(const std::string& dir, const Spec& f) {
  const bool gz = f.name.size() > 3 && f.name.substr(f.name.size() - 3) == ".gz" && !f.raw;
  const std::string plain = dir + "/" + (gz ? f.name.substr(0, f.name.size() - 3) : f.name);
  std::ofstream(plain, std::ios::binary) << f.content;
  if (gz) {
    tryGzipFile(plain);
    ASSERT_TRUE(std::filesystem::exists(dir + "/" + f.name)) << f.name;
  }
}

// Keeps the specs in their given order with their sizes on disk, so the current file, which each
// case puts last, is also last in what cleanFiles gets.
std::vector<DirEntry> listed(const std::string& dir, const std::vector<Spec>& files) {
  std::vector<DirEntry> out;
  for (const Spec& f : files) {
    out.push_back(DirEntry{f.name, static_cast<std::int64_t>(std::filesystem::file_size(dir + "/" + f.name))});
  }
  return out;
}

// Skips symbolic links, so the app.jsonl link never appears among the names compared.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_symlink()) out.insert(e.path().filename().string());
  }
  return out;
}

// For example at(9, 30) gives app.2025-01-01T09-30-00.jsonl, which nameTime reads back as
// 2025-01-01 09:30:00.
std::string at(int hour, int minute = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "app.2025-01-01T%02d-%02d-00.jsonl", hour, minute);
  return buf;
}

TEST(CleanerTest, DeletesAndKeepsByTheRules) {
  // 99 x's plus the newline each file adds make files of exactly 100 bytes.
  const std::string x100(99, 'x');
  struct Case {
    const char* what;
    std::vector<Spec> files;  // the last one is the current file
    int maxFiles = 1000;
    // The zero defaults set no size or age limit: with them the first case deletes by count alone.
    std::int64_t maxTotal = 0;
    std::chrono::nanoseconds maxAge{0};
    std::optional<ChainPosition> position;
    std::set<std::string> kept;
  };
  // Twelve hourly files, 00:00 to 11:00, the last current; keeping ten deletes only at(0), and the
  // eleven expected names leave the current file outside the count of ten.
  std::vector<Spec> twelve;
  for (int h = 0; h < 12; ++h) twelve.push_back({at(h), "x\n"});
  std::set<std::string> twelveBut0;
  for (int h = 1; h < 12; ++h) twelveBut0.insert(at(h));
  // An empty at(0) still counts toward the ten but may not be deleted, so at(1), the oldest
  // deletable file, goes in its place.
  std::vector<Spec> twelveEmptyFirst = twelve;
  twelveEmptyFirst[0].content = "";
  std::set<std::string> twelveBut1 = twelveBut0;
  twelveBut1.insert(at(0));
  twelveBut1.erase(at(1));
  // A chain c1 whose segment names would order it 2, 3, 1; its middle
  // segment already compressed.
  const std::vector<Spec> chain = {
      {"app.2025-01-01T10-00-00.jsonl", soa("2025-01-01 07:00:00.000", "c1", "1")},
      {"app.2025-01-01T08-00-00.jsonl.gz", soa("2025-01-01 08:00:00.000", "c1", "2")},
      {"app.2025-01-01T09-00-00.jsonl", soa("2025-01-01 09:00:00.000", "c1", "3")},
      {at(9, 30), "x\n"},
      {at(11), "x\n"},
  };
  // By size, four 100-byte files hold 400 bytes against 250, so at(0) and at(1) go, leaving 200;
  // the current file counts though it cannot go. By age, with now at 12:00 and 3h, at(0) goes
  // since at(6), its next file, began six hours ago; at(6) stays since at(11) began one hour ago;
  // app.b goes, its next file at(0) being twelve hours old, and app.a stays since app.b gives no
  // start time.
  const std::vector<Case> cases = {
      {"12 files keeping 10: the first goes", twelve, 10, 0, 0ns, {}, twelveBut0},
      {"12 files keeping 10, the first empty: the second goes", twelveEmptyFirst, 10, 0, 0ns, {}, twelveBut1},
      {"keeping 0 deletes every unprotected file",
       {{at(0), "x\n"}, {at(1), ""}, {at(2), "x\n"}, {at(3), "x\n"}},
       0,
       0,
       0ns,
       {},
       {at(1), at(3)}},
      {"total size counts every file, protected ones too",
       {{at(0), x100 + "\n"}, {at(1), x100 + "\n"}, {at(2), x100 + "\n"}, {at(3), x100 + "\n"}},
       1000,
       250,
       0ns,
       {},
       {at(2), at(3)}},
      {"age looks at the start of the next file",
       {{"app.a.jsonl", "x\n"},
        {"app.b.jsonl", "x\n"},
        {at(0), "x\n"},
        {at(6), "x\n"},
        {at(11), "x\n"},
        {at(11, 30), "x\n"}},
       1000,
       0,
       3h,
       {},
       {"app.a.jsonl", at(6), at(11), at(11, 30)}},
      {"a chain stands together in segment order",
       chain,
       2,
       0,
       0ns,
       {},
       {"app.2025-01-01T09-00-00.jsonl", at(9, 30), at(11)}},
      {"the segment being signed is protected",
       chain,
       2,
       0,
       0ns,
       ChainPosition{"c1", 1},
       {"app.2025-01-01T10-00-00.jsonl", at(9, 30), at(11)}},
      {"the error file has no time and goes first",
       {{"app.error.jsonl", "x\n"}, {at(0), "x\n"}, {at(1), "x\n"}},
       1,
       0,
       0ns,
       {},
       {at(0), at(1)}},
      {"empty and broken compressed files are never deleted",
       {{at(0), ""}, {at(1) + ".gz", "not gzip", true}, {at(2) + ".gz", "", true}, {at(3), "x\n"}, {at(4), "x\n"}},
       0,
       0,
       0ns,
       {},
       {at(0), at(1) + ".gz", at(2) + ".gz", at(4)}},
  };
  // In the chain cases four rotated files and a limit of two mean two deletions in segment order,
  // so seq 1 under the 10:00 name and seq 2 go while seq 3 under 09:00 stays; with position c1 seq
  // 1 that segment is protected and seq 2 and seq 3 go instead. With zero to keep in the last
  // case, at(3) is the only deletable file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const Spec& f : c.files) make(dir.path(), f);
    const std::string base = dir.path() + "/app.jsonl";
    // The link holds the bare name of the last spec, relative to the directory; this is how each
    // case marks its current file.
    ASSERT_EQ(::symlink(c.files.back().name.c_str(), base.c_str()), 0);
    CleanerSettings s;
    s.dir = dir.path();
    s.maxFilesToKeep = c.maxFiles;
    s.maxTotalBytes = c.maxTotal;
    s.maxAge = c.maxAge;
    s.position = c.position;
    s.now = kNoon;
    auto tasks = std::make_shared<TaskGroup>();
    cleanFiles(base, listed(dir.path(), c.files), s, *tasks);
    // Work handed to the task group may still be running, so the directory is read only after
    // Wait.
    tasks->Wait();
    EXPECT_EQ(namesIn(dir.path()), c.kept);
  }
}

// With compression on, every unprotected file that stays is compressed, the
// result passes gzip -t and keeps the file's permission bits; the current,
// the newest, empty and broken files are left as they are.
TEST(CleanerTest, CompressesWhatStays) {
  TempDir dir;
  const std::vector<Spec> files = {
      {at(0), ""}, {at(1) + ".gz", "broken", true}, {at(2), "line two\n"}, {at(3), "line three\n"}, {at(4), "now\n"}};
  for (const Spec& f : files) make(dir.path(), f);
  ASSERT_EQ(::chmod((dir.path() + "/" + at(2)).c_str(), 0640), 0);
  const std::string base = dir.path() + "/app.jsonl";
  ASSERT_EQ(::symlink(at(3).c_str(), base.c_str()), 0);  // the link lags behind the newest
  CleanerSettings s;
  s.dir = dir.path();
  s.maxFilesToKeep = 100;
  // at(2) is the only file that is unprotected, non-empty and uncompressed, so with gzipOnRotation
  // it alone becomes .gz.
  s.gzipOnRotation = true;
  s.now = kNoon;
  auto tasks = std::make_shared<TaskGroup>();
  cleanFiles(base, listed(dir.path(), files), s, *tasks);
  tasks->Wait();
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{at(0), at(1) + ".gz", at(2) + ".gz", at(3), at(4)}));
  const std::string gz = dir.path() + "/" + at(2) + ".gz";
  const utilz::CommandResult r = utilz::ExecuteCommandEx(10s, "gzip", {"-t", gz});
  EXPECT_EQ(r.exitCode, 0) << r.err.message();
  EXPECT_EQ(readRetentionEntry(dir.path(), at(2) + ".gz", 0).empty, false);
  struct stat st {};
  ASSERT_EQ(::stat(gz.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(CleanerTest, ReadsTheFirstLine) {
  TempDir dir;
  const std::string longLine(70000, 'a');
  struct Case {
    Spec file;
    bool empty;
    bool isSigned;
    std::string chainID;
    std::uint64_t seq;
  };
  // 18446744073709551615, the largest uint64, is accepted as a sequence; one more is not, and that
  // file reads as unsigned.
  const std::vector<Case> cases = {
      {{"plain.jsonl", "{\"k\":\"v\"}\n"}, false, false, "", 0},
      {{"signed.jsonl", soa("2025-01-01 07:00:00.000", "c9", "18446744073709551615") + "next\n"},
       false,
       true,
       "c9",
       18446744073709551615ull},
      {{"signed.jsonl.gz", soa("2025-01-01 07:00:00.000", "cz", "2")}, false, true, "cz", 2},
      {{"badseq.jsonl", soa("2025-01-01 07:00:00.000", "c", "18446744073709551616")}, false, false, "", 0},
      {{"noid.jsonl", soa("2025-01-01 07:00:00.000", "", "1")}, false, false, "", 0},
      {{"noversion.jsonl", R"({"chain_init":"1","chain_id":"c","chain_seq":"1"})"
                           "\n"},
       false,
       false,
       "",
       0},
      {{"late.jsonl", longLine + soa("t", "c", "1")}, false, false, "", 0},
      {{"zero.jsonl", ""}, true, false, "", 0},
      {{"zero.jsonl.gz", "", true}, true, false, "", 0},
      {{"broken.jsonl.gz", "\x1f\x8b garbage", true}, true, false, "", 0},
      {{"emptygz.jsonl.gz", ""}, true, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.name);
    make(dir.path(), c.file);
    const RetentionEntry e = readRetentionEntry(dir.path(), c.file.name, 7);
    EXPECT_EQ(e.name, c.file.name);
    // The size is the one passed in, not measured from the file.
    EXPECT_EQ(e.size, 7);
    EXPECT_EQ(e.empty, c.empty);
    EXPECT_EQ(e.signed_, c.isSigned);
    EXPECT_EQ(e.chainID, c.chainID);
    EXPECT_EQ(e.seq, c.seq);
    EXPECT_EQ(e.start, c.isSigned ? "2025-01-01 07:00:00.000" : "");
  }
  // A file that cannot be opened is neither empty nor signed.
  const RetentionEntry missing = readRetentionEntry(dir.path(), "missing.jsonl", 3);
  EXPECT_FALSE(missing.empty);
  EXPECT_FALSE(missing.signed_);
}

TEST(CleanerTest, FieldAndNameHelpers) {
  // rawField returns the bytes after the opening quote up to the next quote with no unescaping, so
  // the escaped quote in x\"y ends it at x and a backslash; a number value or an unclosed string
  // gives empty text.
  EXPECT_EQ(rawField(R"({"a":"1","chain_id":"x\"y","b":2})", "chain_id"), "x\\");
  EXPECT_EQ(rawField(R"({"a":1})", "a"), "");
  EXPECT_EQ(rawField(R"({"a":"open)", "a"), "");
  // nameTime takes the first stamp of the form YYYY-MM-DDTHH-MM-SS anywhere in the name; a
  // one-digit month or no stamp gives empty text.
  EXPECT_EQ(nameTime("app.2025-01-01T12-30-59.jsonl"), "2025-01-01 12:30:59");
  EXPECT_EQ(nameTime("x1999-12-31T23-59-59y2025-01-01T00-00-00"), "1999-12-31 23:59:59");
  EXPECT_EQ(nameTime("app.2025-1-01T12-30-59.jsonl"), "");
  EXPECT_EQ(nameTime("app.error.jsonl"), "");
  RetentionEntry e;
  e.name = at(6);
  EXPECT_EQ(e.began(false), kNoon - 6h);
  e.signed_ = true;
  e.start = "2025-01-01 05:00:00.250";
  // Once signed, began uses start with its milliseconds: 05:00:00.250 is 7h minus 250ms before
  // noon.
  EXPECT_EQ(e.began(false), kNoon - 7h + 250ms);
  e.start = "2025-02-30 05:00:00.250";  // unreadable: the name's time
  EXPECT_EQ(e.began(false), kNoon - 6h);
  e.name = "app.error.jsonl";
  EXPECT_EQ(e.began(false), std::nullopt);
}

TEST(CleanerTest, ListsOnlyTheFilesOfTheSet) {
  TempDir dir;
  const std::string d = dir.path();
  for (const std::string n : {"app.error.jsonl", "app.2025-01-01T00-00-00.jsonl", "app.2025-01-01T00-00-00.jsonl.gz",
                              "app.2025-01-01T01-00-00.jsonl.gz.tmp", "other.2025-01-01T00-00-00.jsonl",
                              "app.2025-01-01T00-00-00.log", "appx.jsonl"}) {
    std::ofstream(d + "/" + n) << "x\n";
  }
  // A directory and two links carry matching names but appear in neither list, the planted link
  // despite its app.*.jsonl form.
  std::filesystem::create_directory(d + "/app.dir.jsonl");
  ASSERT_EQ(::symlink("app.2025-01-01T00-00-00.jsonl", (d + "/app.jsonl").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (d + "/app.planted.jsonl").c_str()), 0);
  auto names = [](const std::vector<DirEntry>& list) {
    std::set<std::string> out;
    for (const auto& e : list) out.insert(e.name);
    return out;
  };
  const std::set<std::string> rotation = {"app.2025-01-01T00-00-00.jsonl", "app.2025-01-01T00-00-00.jsonl.gz"};
  EXPECT_EQ(names(listLogFiles(d, "app", ".jsonl", false)), rotation);
  std::set<std::string> retention = rotation;
  retention.insert("app.error.jsonl");
  // The last argument adds the untimed error file; the rotation listing leaves it out.
  EXPECT_EQ(names(listLogFiles(d, "app", ".jsonl", true)), retention);
}

TEST(CleanerTest, CompressionReplacesALeftoverAndKeepsNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.path() + "/" + at(1);
  std::ofstream(path) << "content\n";
  std::ofstream(path + ".gz.tmp") << "left by an interrupted run";
  tryGzipFile(path);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{at(1) + ".gz"});
  // A file that vanished before its turn leaves nothing behind.
  tryGzipFile(dir.path() + "/" + at(2));
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{at(1) + ".gz"});
}

TEST(CleanerTest, DailyKeys) {
  // The key is the date as the integer YYYYMMDD: noon plus 12h is midnight of the next day, and
  // one second before the day's start falls on 20241231.
  EXPECT_EQ(dailyRotateKey(kNoon, false), 20250101);
  EXPECT_EQ(dailyRotateKey(kNoon + 12h, false), 20250102);
  EXPECT_EQ(dailyRotateKey(kNoon - 12h - 1s, false), 20241231);
}

}  // namespace
}  // namespace loglib::detail
