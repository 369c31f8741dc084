/*
 * Checks Sprintf's verbs and its marks for mismatched arguments, and checks TrimSpace, by
 * comparing each result with the exact text expected.
 */
#include "utilz/format.h"

#include <gtest/gtest.h>

namespace utilz {
namespace {

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  // The calls run while the table is built. The expected texts show how bad arguments are
  // reported: a verb of the wrong type gives %!d(text), a verb with no argument gives
  // %!s(MISSING), leftover arguments add an %!(EXTRA ...) tail, and an empty Error prints <nil>.
  const Case cases[] = {
      {Sprintf("Creating directory %s", "/opt/x"), "Creating directory /opt/x"},
      {Sprintf("%d and %d", -3, 42u), "-3 and 42"},
      {Sprintf("allowDowngrade=%t", true), "allowDowngrade=true"},
      {Sprintf("%v|%v|%v", 1.5, false, "x"), "1.5|false|x"},
      {Sprintf("printed %q", "a \"b\"\n"), "printed \"a \\\"b\\\"\\n\""},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("%s %s", "one"), "one %!s(MISSING)"},
      {Sprintf("no verbs", 1, "two"), "no verbs%!(EXTRA 1, two)"},
      {Sprintf("%v", Error()), "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FormatTest, TrimSpaceTakesWhiteSpaceOffBothEndsOnly) {
  const struct {
    std::string_view in, out;
  } cases[] = {{"", ""},  {" \t\n\r\v\f", ""}, {"3.1.2\n", "3.1.2"}, {"\r\n loaded \n", "loaded"}, {"a b\tc", "a b\tc"},
               {"x", "x"}};
  // Only whitespace at the two ends is removed: inner blanks and tabs stay, and an input made only
  // of whitespace ends up empty.
  for (const auto& c : cases) EXPECT_EQ(utilz::TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace utilz
