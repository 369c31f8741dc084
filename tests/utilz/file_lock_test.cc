// The lock file's look, which takes nothing and makes nothing, and the
// count of exclusive takes that tells a look before a take whether another
// process took the lock in between. Record locks are per process: the
// holders here are children.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "temp_dir.h"
#include "utilz/file_lock.h"

namespace {

class FileLockTest : public ::testing::Test {
 protected:
  // A child that takes the lock (and counts the take when exclusive), then
  // waits to be killed; its pid once it holds it.
  pid_t holder(utilz::LockKind kind) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto lock = utilz::FileLock::Open(dir(), "lock", ::geteuid());
      if (!lock.ok()) ::_exit(1);
      if (auto taken = lock.value().TryLock(kind); !taken.ok() || !taken.value()) ::_exit(1);
      if (kind == utilz::LockKind::exclusive && !lock.value().CountTake().ok()) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    return pid;
  }
  static void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string dir() const { return tmp_.path() + "/locks"; }
  testsupport::TempDir tmp_;
};

TEST_F(FileLockTest, ALookMakesNothingAndSeesHoldersAndTakes) {
  auto none = utilz::FileLock::Look(dir(), "lock", ::geteuid());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none.value().holder);
  EXPECT_EQ(none.value().takes, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir()));

  for (const auto kind : {utilz::LockKind::exclusive, utilz::LockKind::shared, utilz::LockKind::exclusive}) {
    const pid_t pid = holder(kind);
    auto held = utilz::FileLock::Look(dir(), "lock", ::geteuid());
    ASSERT_TRUE(held.ok()) << held.error().message();
    ASSERT_TRUE(held.value().holder);
    EXPECT_EQ(held.value().holder->pid, pid);
    EXPECT_EQ(held.value().holder->kind, kind);
    end(pid);
  }
  // Two exclusive takes were counted; the shared one is not.
  auto after = utilz::FileLock::Look(dir(), "lock", ::geteuid());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after.value().holder);
  EXPECT_EQ(after.value().takes, 2u);

  auto lock = utilz::FileLock::Open(dir(), "lock", ::geteuid());
  ASSERT_TRUE(lock.ok());
  auto taken = lock.value().TryLock(utilz::LockKind::exclusive);
  ASSERT_TRUE(taken.ok() && taken.value());
  auto before = lock.value().CountTake();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.value(), 2u);
}

// The look trusts what Open trusts, and nothing else.
TEST_F(FileLockTest, ALookRefusesWhatOpenRefuses) {
  ASSERT_TRUE(utilz::FileLock::Open(dir(), "lock", ::geteuid()).ok());
  ::chmod((dir() + "/lock").c_str(), 0620);
  auto writable = utilz::FileLock::Look(dir(), "lock", ::geteuid());
  ASSERT_FALSE(writable.ok());
  EXPECT_TRUE(writable.error().Is(EPERM)) << writable.error().message();

  std::filesystem::create_symlink(dir() + "/lock", dir() + "/link");
  auto link = utilz::FileLock::Look(dir(), "link", ::geteuid());
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().Is(EPERM)) << link.error().message();

  auto otherOwner = utilz::FileLock::Look(dir(), "lock", ::geteuid() + 1);
  EXPECT_FALSE(otherOwner.ok());
}

}  // namespace
