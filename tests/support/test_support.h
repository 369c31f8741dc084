// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include "utilz/error.h"

// Fails the test with the error's text when the error is set.
#define ASSERT_OK(expr)                                      \
  do {                                                       \
    const ::utilz::Error zelk_err_ = (expr);                 \
    ASSERT_TRUE(zelk_err_.ok()) << zelk_err_.message();      \
  } while (0)
#define EXPECT_OK(expr)                                      \
  do {                                                       \
    const ::utilz::Error zelk_err_ = (expr);                 \
    EXPECT_TRUE(zelk_err_.ok()) << zelk_err_.message();      \
  } while (0)
