#include "files/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "capture.h"
#include "core/tasks.h"
#include "loglib/loglib.h"
#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"

namespace loglib::detail {
namespace {

using namespace std::chrono_literals;
using loglib::testing::kNoon;
using testsupport::readFile;
using testsupport::TempDir;

RotatingFileOptions At(const std::string& base, std::chrono::system_clock::time_point t = kNoon) {
  RotatingFileOptions o;
  o.filename = base;
  o.now = [t] { return t; };
  return o;
}

TEST(RotatingFileTest, FileNamesCarryTheOpeningTime) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/zelk-setup-20250101-120000.jsonl", "/tmp/zelk-setup-20250101-120000.2025-01-01T12-00-00.jsonl"},
      {"/var/log/app.log", "/var/log/app.2025-01-01T12-00-00.log"},
      {"/d/a.b.c.jsonl", "/d/a.b.c.2025-01-01T12-00-00.jsonl"},
      {"/d.x/plain", "/d.x/plain.2025-01-01T12-00-00"},
      {"rel.jsonl", "rel.2025-01-01T12-00-00.jsonl"},
      {"/top.jsonl", "/top.2025-01-01T12-00-00.jsonl"},
  };
  for (const auto& [base, want] : cases) {
    SCOPED_TRACE(base);
    EXPECT_EQ(RotatingFileWriter::FileNameFor(base, kNoon + 999ms, false), want);
  }
  // Local time follows the process's zone.
  const std::time_t t = 1735732800;
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[64];
  std::strftime(want, sizeof want, "/d/x.%Y-%m-%dT%H-%M-%S.jsonl", &tm);
  EXPECT_EQ(RotatingFileWriter::FileNameFor("/d/x.jsonl", kNoon, true), want);
}

TEST(RotatingFileTest, OpensTheDatedFileBehindTheLinkAndAppends) {
  TempDir dir;
  const std::string base = dir.path() + "/app.jsonl";
  const std::string file = dir.path() + "/app.2025-01-01T12-00-00.jsonl";
  {
    std::ofstream(file) << "earlier\n";  // our own file from a run in the same second
  }
  auto o = At(base);
  o.fileMode = 0640;
  ::umask(022);
  auto w = RotatingFileWriter::Open(o);
  ASSERT_OK(w.error());
  EXPECT_EQ(w.value()->CurrentPath(), file);
  ASSERT_OK(w.value()->Write("line 1\n"));
  ASSERT_OK(w.value()->WriteEntry(Entry{3, "line 2\n"}).error());
  ASSERT_OK(w.value()->Close());
  EXPECT_EQ(w.value()->Write("late\n").message(), "loglib: log file is closed");
  EXPECT_EQ(std::filesystem::read_symlink(base), "app.2025-01-01T12-00-00.jsonl");
  EXPECT_EQ(readFile(base), "earlier\nline 1\nline 2\n");

  auto fresh = At(dir.path() + "/new.jsonl");
  fresh.fileMode = 0640;
  fresh.onNewFile = [] { return std::string("#header\n"); };
  auto w2 = RotatingFileWriter::Open(fresh);
  ASSERT_OK(w2.error());
  struct stat st {};
  ASSERT_EQ(::stat(w2.value()->CurrentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(readFile(dir.path() + "/new.jsonl"), "#header\n");
}

// Whatever someone planted at the base path is replaced by our link; the
// thing it pointed at is never written.
TEST(RotatingFileTest, APlantAtTheBasePathIsReplacedNotWrittenThrough) {
  TempDir dir;
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "precious\n";
  const std::string base = dir.path() + "/app.jsonl";
  for (const bool asLink : {true, false}) {
    SCOPED_TRACE(asLink ? "symbolic link" : "regular file");
    std::filesystem::remove(base);
    if (asLink) {
      ASSERT_EQ(::symlink(victim.c_str(), base.c_str()), 0);
    } else {
      std::ofstream(base) << "planted\n";
    }
    auto w = RotatingFileWriter::Open(At(base));
    ASSERT_OK(w.error());
    ASSERT_OK(w.value()->Write("mine\n"));
    EXPECT_TRUE(std::filesystem::is_symlink(base));
    EXPECT_EQ(std::filesystem::read_symlink(base), "app.2025-01-01T12-00-00.jsonl");
    EXPECT_EQ(readFile(victim), "precious\n");
  }
  // No temporary links are left behind.
  int links = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) links += e.is_symlink() ? 1 : 0;
  EXPECT_EQ(links, 1);
}

// A name planted at the dated file name is refused and nothing is written
// through it.
TEST(RotatingFileTest, APlantAtTheFileNameIsRefused) {
  TempDir dir;
  const std::string base = dir.path() + "/app.jsonl";
  const std::string file = dir.path() + "/app.2025-01-01T12-00-00.jsonl";
  const std::string victim = dir.path() + "/victim";
  struct Plant {
    const char* what;
    std::function<void()> make;
    bool rootOnly;
  };
  const std::vector<Plant> plants = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0); }, false},
      {"dangling symbolic link", [&] { ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), file.c_str()), 0); },
       false},
      {"hard link", [&] { ASSERT_EQ(::link(victim.c_str(), file.c_str()), 0); }, false},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, false},
      {"file of another user",
       [&] {
         std::ofstream(file) << "theirs\n";
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    if (p.rootOnly && ::geteuid() != 0) continue;
    std::filesystem::remove(file);
    std::filesystem::remove(base);
    std::ofstream(victim, std::ios::trunc) << "precious\n";
    p.make();
    auto w = RotatingFileWriter::Open(At(base));
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().message().find(file), std::string::npos) << w.error().message();
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(base)));
  }
}

TEST(RotatingFileTest, ABasePathThatIsADirectoryFails) {
  TempDir dir;
  const std::string base = dir.path() + "/app.jsonl";
  std::filesystem::create_directory(base);
  auto w = RotatingFileWriter::Open(At(base));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message().rfind("loglib: link " + base + " to the log file: rename: ", 0), 0u)
      << w.error().message();
}

// Sets SUDO_UID and SUDO_GID for the life of the object.
class SudoEnv {
 public:
  SudoEnv(const char* uid, const char* gid) {
    ::setenv("SUDO_UID", uid, 1);
    ::setenv("SUDO_GID", gid, 1);
  }
  ~SudoEnv() {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
  }
};

// Run as root by sudo: the link and the file go to the invoking user.
TEST(RotatingFileTest, SudoUserGetsTheFileAndTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  SudoEnv sudo("65534", "65533");
  auto w = RotatingFileWriter::Open(At(dir.path() + "/app.jsonl"));
  ASSERT_OK(w.error());
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() + "/app.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  ASSERT_EQ(::stat(w.value()->CurrentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
}

// The file handed to the sudo user is still ours to reopen within the same
// second (a reconfiguration, a rotation); one the sudo user planted is not.
TEST(RotatingFileTest, SudoHandedFileIsReopenedButAPlantIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  SudoEnv sudo("65534", "65533");
  const std::string base = dir.path() + "/app.jsonl";
  auto o = At(base);
  o.maxSize = 3;  // every write starts a new file, all in the same second
  auto first = RotatingFileWriter::Open(o);
  ASSERT_OK(first.error());
  ASSERT_OK(first.value()->Write("one\n"));
  ASSERT_OK(first.value()->Rotate());
  ASSERT_OK(first.value()->Write("two\n"));
  ASSERT_OK(first.value()->Close());
  auto again = RotatingFileWriter::Open(At(base));
  ASSERT_OK(again.error());
  ASSERT_OK(again.value()->Write("three\n"));
  ASSERT_OK(again.value()->Close());
  EXPECT_EQ(readFile(base), "one\ntwo\nthree\n");

  const std::string planted = dir.path() + "/other.2025-01-01T12-00-00.jsonl";
  std::ofstream(planted) << "theirs\n";
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65533), 0);
  auto refused = RotatingFileWriter::Open(At(dir.path() + "/other.jsonl"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("refusing log file " + planted), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(readFile(planted), "theirs\n");
}

// The hand-over acts on the link this process made, never on whatever the
// name holds by then.
TEST(RotatingFileTest, HandOverLinkActsOnlyOnOurOwnLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string path = dir.path() + "/link";
  const std::string victim = dir.path() + "/victim";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool handed;
  };
  const std::vector<Case> cases = {
      {"our link", [&] { ASSERT_EQ(::symlink("target", path.c_str()), 0); }, true},
      {"swapped for a hard link to a file", [&] { ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0); }, false},
      {"swapped for a link elsewhere", [&] { ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0); }, false},
      {"swapped for another user's link",
       [&] {
         ASSERT_EQ(::symlink("target", path.c_str()), 0);
         ASSERT_EQ(::lchown(path.c_str(), 1, 1), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    std::filesystem::remove(victim);
    std::ofstream(victim) << "x";
    c.make();
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    const utilz::Error e = handOverLink(path, "target", 65534, 65533);
    EXPECT_EQ(e.ok(), c.handed) << e.message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.handed ? 65534u : before.st_uid);
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
}

// A new-file callback set after the writer was made applies from the next
// file on.
TEST(RotatingFileTest, NewFileCallbackSetLaterAppliesToTheNextFile) {
  TempDir dir;
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  RotatingFileOptions o;
  o.filename = dir.path() + "/app.jsonl";
  o.now = [now] { return kNoon + std::chrono::seconds(now->load()); };
  auto w = RotatingFileWriter::Open(o);
  ASSERT_OK(w.error());
  const std::string first = w.value()->CurrentPath();
  ASSERT_OK(w.value()->Write("a\n"));
  w.value()->SetOnNewFile([] { return std::string("#start\n"); });
  now->store(1);
  ASSERT_OK(w.value()->Rotate());
  ASSERT_OK(w.value()->Write("b\n"));
  ASSERT_OK(w.value()->Close());
  EXPECT_EQ(readFile(first), "a\n");
  EXPECT_EQ(readFile(w.value()->CurrentPath()), "#start\nb\n");
  EXPECT_NE(w.value()->CurrentPath(), first);
}

// A folder removed while we log (a tmp cleaner, an operator) is made again,
// with the configured mode, when the next file is opened; while it cannot
// be made, every line carries the error instead of vanishing unreported.
TEST(RotatingFileTest, AVanishedFolderIsMadeAgainAtTheNextFile) {
  struct Case {
    const char* what;
    std::uint32_t dirMode;
    bool daily;  // the next file comes from Rotate, else from the size limit
  };
  for (const Case& c : {Case{"size rotation", 0755, false}, Case{"daily rotation, mode 0750", 0750, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string top = dir.path() + "/logs";
    const std::string base = top + "/app/app.jsonl";
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    RotatingFileOptions o;
    o.filename = base;
    o.now = [now] { return kNoon + std::chrono::seconds(now->load()); };
    o.dirMode = c.dirMode;
    o.maxSize = c.daily ? 0 : 1;
    // The link to a new file is renewed in the background: the folder goes
    // only once that is done, or its removal meets a link being renamed.
    auto tasks = std::make_shared<TaskGroup>();
    o.tasks = tasks;
    auto w = RotatingFileWriter::Open(o);
    ASSERT_OK(w.error());
    RotatingFileWriter& f = *w.value();
    // The next file: a daily rotation, or a line that passes the size limit
    // (it goes into the old file first).
    auto next = [&] { return c.daily ? f.Rotate() : f.Write("passes\n"); };
    ASSERT_OK(f.Write("one\n"));

    tasks->Wait();
    std::filesystem::remove_all(top);
    now->fetch_add(1);
    ASSERT_OK(next());
    ASSERT_OK(f.Write("two\n"));
    struct stat st {};
    ASSERT_EQ(::stat((top + "/app").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.dirMode);
    EXPECT_EQ(readFile(f.CurrentPath()), "two\n");

    // Something in the folder's way: the error stands for every line.
    tasks->Wait();
    std::filesystem::remove_all(top);
    std::ofstream(top) << "in the way\n";
    now->fetch_add(1);
    const utilz::Error failed = next();
    EXPECT_EQ(failed.message().rfind("loglib: open log file " + top + "/app/", 0), 0u) << failed.message();
    EXPECT_TRUE(failed.Is(std::errc::not_a_directory)) << failed.message();
    EXPECT_EQ(f.Write("three\n").message(), failed.message());

    std::filesystem::remove(top);
    now->fetch_add(1);
    ASSERT_OK(f.Write("four\n"));
    ASSERT_OK(f.Close());
    EXPECT_EQ(readFile(base), "four\n");
  }
}

// Through the logger: a plant makes New (and Reconfigure) fail naming the
// folder, the file and why, and leaves the live logger unchanged.
TEST(RotatingFileTest, LoggerCreationFailsOnAPlantedFileName) {
  TempDir dir;
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "precious\n";
  // Plant links for the next few seconds, since the name carries the time.
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 5; ++s) {
    const std::string name =
        RotatingFileWriter::FileNameFor(dir.path() + "/t.jsonl", now + std::chrono::seconds(s), false);
    ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
  }
  FileOptions fo;
  fo.directory = dir.path();
  auto r = New("t", {OptDestination(DstFile), OptFileOptions(fo)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("loglib: log folder " + dir.path() + ": open log file " + dir.path() + "/t.", 0),
            0u)
      << r.error().message();

  auto sink = std::make_shared<loglib::testing::RecordingWriter>();
  auto live = New("t", {OptDestination(DstCustomJSON), OptIOWriter(sink)});
  ASSERT_OK(live.error());
  EXPECT_FALSE(live.value()->Reconfigure({OptDestination(DstFile), OptFileOptions(fo)}).ok());
  live.value()->Inf().Str("k", "v").Write();
  live.value()->Close();
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(readFile(victim), "precious\n");
}

}  // namespace
}  // namespace loglib::detail
