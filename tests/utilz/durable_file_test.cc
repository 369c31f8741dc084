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

TEST(DurableFileTest, TemporaryNamesAreHiddenBesideTheirFile) {
  EXPECT_EQ(utilz::TemporaryPathOf("/opt/a/zelkd", "x-new"), "/opt/a/.zelkd.x-new");
  EXPECT_EQ(utilz::TemporaryPathOf("/zelkd", "x-new"), "/.zelkd.x-new");
  EXPECT_EQ(utilz::TemporaryPathOf("zelkd", "x-new"), "./.zelkd.x-new");
}

// Bits: given, else those of the replaced file, else 0666 less the umask.
// The temporary is gone afterwards either way.
TEST(DurableFileTest, CommitPutsTheWholeNewFileInPlace) {
  TempDir dir;
  const std::string kept = dir.Write("kept", "old", 0600), given = dir.Write("given", "old", 0600);
  const std::string fresh = dir / "fresh";
  const mode_t oldMask = ::umask(027);
  struct Case {
    std::string path;
    std::optional<mode_t> mode;
    mode_t want;
  } cases[] = {{kept, std::nullopt, 0600}, {given, 0755, 0755}, {fresh, std::nullopt, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_OK(utilz::ReplaceFileContents(c.path, kTag, "new content", c.mode));
    EXPECT_EQ(readFile(c.path), "new content");
    EXPECT_EQ(bitsOf(c.path), c.want);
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
  utilz::Error err = utilz::ReplaceFileContents(path, kTag, std::string(1 << 20, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  EXPECT_TRUE(err.Is(EFBIG)) << err.message();
  EXPECT_EQ(readFile(path), "old content");
  EXPECT_FALSE(exists(utilz::TemporaryPathOf(path, kTag)));
}

// What a killed run left at the temporary's name goes, a link without its
// target; a folder there is nothing this program made, and stops it.
TEST(DurableFileTest, LeftoversAtTheTemporaryNameNeverRedirectTheWrite) {
  TempDir dir;
  const std::string path = dir.Write("f", "old"), victim = dir.Write("victim", "victim");
  const std::string temp = utilz::TemporaryPathOf(path, kTag);
  dir.Write(".f.test-new", "left by a killed run");
  EXPECT_OK(utilz::ReplaceFileContents(path, kTag, "one"));
  std::filesystem::create_symlink(victim, temp);
  EXPECT_OK(utilz::ReplaceFileContents(path, kTag, "two"));
  EXPECT_EQ(readFile(path), "two");
  EXPECT_EQ(readFile(victim), "victim");
  EXPECT_FALSE(exists(temp));

  std::filesystem::create_directory(temp);
  utilz::Error err = utilz::ReplaceFileContents(path, kTag, "three");
  EXPECT_TRUE(err.Is(EISDIR)) << err.message();
  EXPECT_EQ(readFile(path), "two");
  EXPECT_OK(utilz::RemoveTemporaryOf(dir / "g", kTag)) << "nothing to remove";
}

// A link at the final name is replaced by the file, its target left alone.
TEST(DurableFileTest, ALinkAtTheFinalNameIsReplacedNotFollowed) {
  TempDir dir;
  const std::string target = dir.Write("target", "target", 0600), link = dir / "link";
  std::filesystem::create_symlink(target, link);
  EXPECT_OK(utilz::ReplaceFileContents(link, kTag, "new"));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(link), "new");
  EXPECT_EQ(readFile(target), "target");
}

}  // namespace
