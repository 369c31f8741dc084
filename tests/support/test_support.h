// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "utilz/error.h"

namespace testsupport {

inline const utilz::Error& errorOf(const utilz::Error& err) { return err; }
template <typename T>
const utilz::Error& errorOf(const utilz::Result<T>& result) {
  return result.error();
}

// Predicate formatter for an Error or a Result: a failure shows the
// expression and the error's text.
template <typename E>
::testing::AssertionResult isOk(const char* expr, const E& errOrResult) {
  const utilz::Error& err = errorOf(errOrResult);
  if (err.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

#ifdef ZELK_BUILD_DIR
// The programs of the build under test.
inline const std::string kSetup = std::string(ZELK_BUILD_DIR) + "/zelk-setup";
inline const std::string kDaemon = std::string(ZELK_BUILD_DIR) + "/zelkd";
#endif

}  // namespace testsupport

// Fail the test, showing the error's text, when an Error or Result is not ok.
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::testsupport::isOk, expr)
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::testsupport::isOk, expr)
