#include "utilz/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "utilz/format.h"

namespace utilz {
namespace {

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.code(), 0);
  EXPECT_EQ(ok.cause(), nullptr);
  EXPECT_TRUE(Error::Wrap("context", ok).ok());
}

// The kind of a wrapped cause is found through every layer of context.
TEST(ErrorTest, WrapKeepsCauseAndKind) {
  Error base = Error::FromErrno(ENOENT, "open /x: no such file or directory");
  Error mid = Error::Wrap("loading", base);
  Error top = Error::Wrap("setup cannot continue", mid);
  EXPECT_EQ(top.message(), "setup cannot continue: loading: open /x: no such file or directory");
  EXPECT_TRUE(top.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(top.Is(std::errc::permission_denied));
  EXPECT_EQ(top.code(), ENOENT);
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), mid.message());
  EXPECT_EQ(top.cause()->cause()->message(), base.message());
}

TEST(ErrorTest, ErrnoErrorUsesContextAndSystemText) {
  errno = EACCES;
  Error e = ErrnoError("mkdir /root/x");
  EXPECT_EQ(e.message(), "mkdir /root/x: Permission denied");
  EXPECT_TRUE(e.Is(EACCES));
}

TEST(ErrorTest, ErrorfWrapsTheErrorOperand) {
  Error cause = Error::FromErrno(EEXIST);
  Error e = Errorf("loglib: create log directory %s: %w", "/tmp/x", cause);
  EXPECT_EQ(e.message(), "loglib: create log directory /tmp/x: File exists");
  EXPECT_TRUE(e.Is(std::errc::file_exists));
  EXPECT_FALSE(Errorf("plain %d", 3).cause());
}

}  // namespace
}  // namespace utilz
