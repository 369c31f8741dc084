#include "utilz/durable_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "read_file.h"
#include "temp_dir.h"
#include "test_support.h"

namespace {

using testsupport::readFile;
using testsupport::TempDir;

constexpr char kTag[] = "test-new";

mode_t bitsOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(DurableFileTest, TemporaryNamesAreHiddenBesideTheirFileAndCarryThePid) {
  EXPECT_EQ(utilz::TemporaryPathOf("/opt/a/zelkd", "x-new", 42), "/opt/a/.zelkd.x-new-42");
  EXPECT_EQ(utilz::TemporaryPathOf("/zelkd", "x-new", 7), "/.zelkd.x-new-7");
  EXPECT_EQ(utilz::TemporaryPathOf("zelkd", "x-new", 1), "./.zelkd.x-new-1");
  EXPECT_EQ(utilz::TemporaryPathOf("/a/b", "t"), "/a/.b.t-" + std::to_string(::getpid()));
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The temporary is private whatever the umask; the committed file gets
// exactly the bits given, never those of the file it replaces, and the
// owner given (else this process's). The temporary is gone afterwards.
TEST(DurableFileTest, CommitPutsTheWholeNewFileInPlaceWithItsOwnBits) {
  TempDir dir;
  const std::string wide = dir.Write("wide", "old", 0666), narrow = dir.Write("narrow", "old", 0600);
  const std::string fresh = dir / "fresh";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(wide.c_str(), 1000, 1000), 0);
  }
  const mode_t oldMask = ::umask(0);
  struct Case {
    std::string path;
    mode_t mode;
    std::optional<utilz::FileOwner> owner;
  } cases[] = {{wide, 0644, utilz::FileOwner{::geteuid(), ::getegid()}},
               {narrow, 0755, std::nullopt},
               {fresh, 0640, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = utilz::DurableFile::Create(c.path, kTag);
    ASSERT_OK(file.error());
    struct stat st {};
    ASSERT_EQ(::fstat(file.value().fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "open to others while it is written";
    ASSERT_OK(utilz::WriteAll(file.value().fd(), "new content"));
    EXPECT_OK(file.value().Commit(c.mode, c.owner));
    EXPECT_TRUE(file.value().renamed());
    EXPECT_EQ(readFile(c.path), "new content");
    EXPECT_EQ(bitsOf(c.path), c.mode);
    EXPECT_EQ(ownerOf(c.path), ::geteuid());
    EXPECT_FALSE(exists(utilz::TemporaryPathOf(c.path, kTag)));
  }
  ::umask(oldMask);
}

// Until the commit the old file is untouched; a replacement dropped or
// failing midway leaves it byte for byte and takes its temporary along.
TEST(DurableFileTest, AFailureLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.Write("f", "old content", 0644);
  {
    auto file = utilz::DurableFile::Create(path, kTag);
    ASSERT_OK(file.error());
    ASSERT_OK(utilz::WriteAll(file.value().fd(), "half"));
    EXPECT_EQ(readFile(path), "old content");
    EXPECT_TRUE(exists(utilz::TemporaryPathOf(path, kTag)));
  }
  EXPECT_EQ(readFile(path), "old content");
  EXPECT_FALSE(exists(utilz::TemporaryPathOf(path, kTag)));

  // A file-size limit stands in for a full disk.
  rlimit old{}, small{1 << 16, 1 << 16};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct sigaction ignore = {}, oldAction = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  ::setrlimit(RLIMIT_FSIZE, &small);
  bool renamed = true;
  utilz::Error err = utilz::ReplaceFileContents(path, kTag, std::string(1 << 20, 'n'), 0644, std::nullopt, &renamed);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  EXPECT_TRUE(err.Is(EFBIG)) << err.message();
  EXPECT_FALSE(renamed);
  EXPECT_EQ(readFile(path), "old content");
  EXPECT_FALSE(exists(utilz::TemporaryPathOf(path, kTag)));
}

// What a dead process with this pid left at the temporary's name goes, a
// link without its target; a folder there is nothing this program made,
// and stops it.
TEST(DurableFileTest, LeftoversAtTheTemporaryNameNeverRedirectTheWrite) {
  TempDir dir;
  const std::string path = dir.Write("f", "old"), victim = dir.Write("victim", "victim");
  const std::string temp = utilz::TemporaryPathOf(path, kTag);
  dir.Write(utilz::BaseOf(temp), "left by a killed run");
  EXPECT_OK(utilz::ReplaceFileContents(path, kTag, "one", 0644));
  std::filesystem::create_symlink(victim, temp);
  EXPECT_OK(utilz::ReplaceFileContents(path, kTag, "two", 0644));
  EXPECT_EQ(readFile(path), "two");
  EXPECT_EQ(readFile(victim), "victim");
  EXPECT_FALSE(exists(temp));

  std::filesystem::create_directory(temp);
  utilz::Error err = utilz::ReplaceFileContents(path, kTag, "three", 0644);
  EXPECT_TRUE(err.Is(EISDIR)) << err.message();
  EXPECT_EQ(readFile(path), "two");
}

// The clean-up under a lock takes every process's temporaries of the file,
// links as links, and nothing else.
TEST(DurableFileTest, RemovingTemporariesTakesEveryRunsAndNothingElse) {
  TempDir dir;
  const std::string path = dir.Write("f", "kept"), victim = dir.Write("victim", "victim");
  for (const char* name : {".f.test-new-1", ".f.test-new-99999"}) dir.Write(name, "left");
  std::filesystem::create_symlink(victim, dir / ".f.test-new-7");
  for (const char* name : {".f.test-new-x", ".f.test-new-", ".f.other-1", ".g.test-new-1"}) dir.Write(name, "other");
  std::filesystem::create_directory(dir / ".f.test-new-5");
  EXPECT_FALSE(utilz::RemoveTemporariesOf(path, kTag).ok()) << "a folder is not removed";
  std::string left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left += e.path().filename().string() + " ";
  for (const char* gone : {".f.test-new-1 ", ".f.test-new-99999 ", ".f.test-new-7 "}) {
    EXPECT_EQ(left.find(gone), std::string::npos) << left;
  }
  for (const char* kept : {".f.test-new-x ", ".f.test-new- ", ".f.other-1 ", ".g.test-new-1 ", ".f.test-new-5 "}) {
    EXPECT_NE(left.find(kept), std::string::npos) << left;
  }
  EXPECT_EQ(readFile(victim), "victim");
  EXPECT_EQ(readFile(path), "kept");
  EXPECT_OK(utilz::RemoveTemporariesOf(dir / "g", kTag)) << "nothing to remove";
  EXPECT_OK(utilz::RemoveTemporariesOf(dir / "no/such/g", kTag)) << "no folder";
}

// A link at the final name is replaced by the file, its target left alone.
TEST(DurableFileTest, ALinkAtTheFinalNameIsReplacedNotFollowed) {
  TempDir dir;
  const std::string target = dir.Write("target", "target", 0600), link = dir / "link";
  std::filesystem::create_symlink(target, link);
  EXPECT_OK(utilz::ReplaceFileContents(link, kTag, "new", 0644));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(link), "new");
  EXPECT_EQ(readFile(target), "target");
}

}  // namespace
