/*
 * Checks FileExists and DirExists on real files, folders, symbolic links and unreachable paths
 * built inside a TempDir. Each path counts as at most one kind, and a link is judged by its
 * target. A path that cannot be reached or examined counts as neither.
 */
#include "utilz/files_dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "temp_dir.h"

namespace {

using testsupport::TempDir;

TEST(FilesDirsTest, KindsOfPaths) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.Write("file", "x");
  const std::string sub = dir / "sub";
  std::filesystem::create_directory(sub);
  std::filesystem::create_symlink(file, dir / "link-to-file");
  std::filesystem::create_symlink(sub, dir / "link-to-dir");
  // The target "gone" is never created, so following this link fails and both checks must answer
  // false.
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");

  struct Case {
    std::string path;
    bool file, folder;
  } cases[] = {
      {file, true, false},
      {sub, false, true},
      {dir / "link-to-file", true, false},
      {dir / "link-to-dir", false, true},
      {dir / "dangling", false, false},
      {dir / "missing", false, false},
      {file + "/below-a-file", false, false},
      {"", false, false},
      {"/dev/null", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(utilz::FileExists(c.path), c.file);
    EXPECT_EQ(utilz::DirExists(c.path), c.folder);
  }
}

// A path that cannot be examined counts as absent, whatever lies there.
TEST(FilesDirsTest, UnsearchableFolderHidesItsContent) {
  // Root is not held back by folder permissions, so the locked folder would stay searchable and
  // the first two expectations would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root examines every folder";
  TempDir dir;
  const std::string file = dir.Write("locked/file", "x");
  std::filesystem::create_directory(dir / "locked/inner");
  ::chmod((dir / "locked").c_str(), 0);
  EXPECT_FALSE(utilz::FileExists(file));
  EXPECT_FALSE(utilz::DirExists(dir / "locked/inner"));
  // The locked folder is still found, because examining it needs search rights only on its parent.
  // Its mode is put back afterwards so TempDir can remove what is inside.
  EXPECT_TRUE(utilz::DirExists(dir / "locked"));
  ::chmod((dir / "locked").c_str(), 0755);
}

}  // namespace
