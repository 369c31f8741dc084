/*
 * Tests utilz::Error and utilz::Result. An empty Error means success. Wrap and Errorf add context
 * in front of the message while keeping the cause chain, the errno kind and the nearest detail
 * reachable. Result holds either a value or a failing Error, and misusing it ends the process with
 * a message in every build. Error cannot convert to bool, and the EXPECT_OK and ASSERT_OK helpers
 * report both the expression and the error text.
 */
#include "utilz/error.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "test_support.h"
#include "utilz/format.h"

namespace utilz {
namespace {

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_EQ(ok.code(), 0);
  EXPECT_EQ(ok.cause(), nullptr);
  // Wrapping a success gives a success, so callers may wrap without checking first.
  EXPECT_TRUE(Error::Wrap("context", ok).ok());
}

// The kind of a wrapped cause is found through every layer of context.
TEST(ErrorTest, WrapKeepsCauseAndKind) {
  Error base = Error::FromErrno(ENOENT, "open /x: no such file or directory");
  Error mid = Error::Wrap("loading", base);
  Error top = Error::Wrap("setup cannot continue", mid);
  // Each Wrap puts its context and ": " in front, giving the three-part message; Is and code()
  // look through every layer to the innermost errno.
  EXPECT_EQ(top.message(), "setup cannot continue: loading: open /x: no such file or directory");
  EXPECT_TRUE(top.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(top.Is(std::errc::permission_denied));
  EXPECT_EQ(top.code(), ENOENT);
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), mid.message());
  EXPECT_EQ(top.cause()->cause()->message(), base.message());
}

// A detail explains an error without entering its message, and wrapping
// keeps it within reach; the nearest one counts.
TEST(ErrorTest, DetailStaysOutOfTheMessageAndSurvivesWrapping) {
  Error base = Error::FromErrno(EACCES, "exit status 1").WithDetail("systemctl: Access denied");
  EXPECT_EQ(base.message(), "exit status 1");
  EXPECT_EQ(base.detail(), "systemctl: Access denied");
  EXPECT_TRUE(base.Is(EACCES));
  Error top = Error::Wrap("stop zelkd", base);
  EXPECT_EQ(top.message(), "stop zelkd: exit status 1");
  EXPECT_EQ(top.detail(), "systemctl: Access denied");
  // A detail added at the top hides the one below for detail(), while the cause still holds the
  // original.
  EXPECT_EQ(top.WithDetail("nearer").detail(), "nearer");
  EXPECT_EQ(top.WithDetail("nearer").cause()->message(), base.message());
  EXPECT_EQ(Error::New("plain").detail(), "");
  // Adding a detail to a success leaves it a success.
  EXPECT_TRUE(Error().WithDetail("nothing failed").ok());
}

TEST(ErrorTest, ErrnoErrorUsesContextAndSystemText) {
  // ErrnoError reads errno when it is called, so errno is set just before; the system text for
  // that errno follows the context after ": ".
  errno = EACCES;
  Error e = ErrnoError("mkdir /root/x");
  EXPECT_EQ(e.message(), "mkdir /root/x: Permission denied");
  EXPECT_TRUE(e.Is(EACCES));
}

TEST(ErrorTest, ErrorfWrapsTheErrorOperand) {
  Error cause = Error::FromErrno(EEXIST);
  // %w takes an Error: its message is formatted in and it becomes the cause, so Is finds EEXIST.
  // Without %w, as with the plain %d below, there is no cause.
  Error e = Errorf("loglib: create log directory %s: %w", "/tmp/x", cause);
  EXPECT_EQ(e.message(), "loglib: create log directory /tmp/x: File exists");
  EXPECT_TRUE(e.Is(std::errc::file_exists));
  EXPECT_FALSE(Errorf("plain %d", 3).cause());
}

// "if (err)" must not compile: it reads as success to many readers.
static_assert(!std::is_constructible_v<bool, Error>);
static_assert(!std::is_convertible_v<Error, bool>);

struct NoDefault {
  explicit NoDefault(int v) : v(v) {}
  int v;
};

TEST(ResultTest, HoldsAValueWithoutDefaultConstruction) {
  // A Result is built straight from a T or from an Error, so T needs no default constructor.
  Result<NoDefault> r = NoDefault(7);
  ASSERT_OK(r);
  EXPECT_EQ(r.value().v, 7);
  Result<NoDefault> failed = Error::New("no value");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no value");
}

// Misuse stops the process at once, in every build, and says why.
TEST(ResultDeathTest, MisuseEndsTheProcess) {
  // The threadsafe style runs each death check in a freshly started child process, so state left
  // by other tests cannot interfere.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void()> misuse;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"value of an error",
       [] {
         Result<int> r = Error::New("disk on fire");
         (void)r.value();
       },
       "value\\(\\) of a utilz::Result that holds an error: disk on fire"},
      {"moved value of an error", [] { (void)Result<std::string>(Error::New("gone")).value(); },
       "holds an error: gone"},
      {"made from success", [] { Result<int> r = Error(); }, "utilz::Result made from a success Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each expected text is a regular expression, hence the escaped parentheses in the first case.
    EXPECT_DEATH(c.misuse(), c.says);
  }
}

// The assertion helpers name the expression and show the error's text.
TEST(AssertOkTest, FailureShowsTheError) {
  // EXPECT_NONFATAL_FAILURE checks that EXPECT_OK records a failure containing this text;
  // ASSERT_OK stops the test, so its failure needs EXPECT_FATAL_FAILURE instead.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Error::New("bad header")), "Error::New(\"bad header\") failed: bad header");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Result<int>(Error::New("short read"))), "failed: short read");
  EXPECT_FATAL_FAILURE(ASSERT_OK(Result<int>(Error::New("eof"))), "failed: eof");
  EXPECT_OK(Result<int>(3));
  EXPECT_OK(Error());
}

}  // namespace
}  // namespace utilz
