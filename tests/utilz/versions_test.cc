/*
 * Tests the version library: the ordering given by VersionLess and its error texts, which texts
 * ParseVersion accepts and how it splits them into fields, and constraint matching. Matching is
 * tested both through CompareVersions, which takes the operator and the bound as separate strings,
 * and through VersionConstraint::Parse followed by Check. The tables follow Semantic Versioning
 * precedence: numbers compare as numbers, a pre-release sorts below its release, and build
 * metadata is ignored. Missing numbers count as zero for ordering but widen into whole lines
 * inside constraints.
 */
#include "utilz/versions.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(VersionLessTest, Cases) {
  // The rows cover these rules: a leading v is accepted, and missing numbers count as zero, so 1.2
  // and 1.2.0 are each not less than the other. Build metadata after + changes nothing in either
  // direction, and numbers up to the largest 64-bit value compare without overflow.
  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.0-beta", "1.2.0", true},
      {"1.2.0", "1.2.0-beta", false},
      {"1.2.0-beta", "1.2.0-beta", false},
      {"v1.2.3", "1.2.4", true},
      {"1.9.0", "1.10.0", true},
      {"1.10.0", "1.9.0", false},
      {"2", "10", true},
      {"1.0.0+build.1", "1.0.0+build.2", false},
      {"1.0.0+build.2", "1.0.0+build.1", false},
      {"1.0.0-rc.1+x", "1.0.0", true},
      {"1.2-beta", "1.2.0", true},
      {"0.0.0", "0.0.1", true},
      {"3.0.9", "3.1.2", true},
      {"18446744073709551614", "18446744073709551615", true},
      {"1.0.0-2", "1.0.0-10", true},        // numeric identifiers as numbers
      {"1.0.0-10", "1.0.0-9a", true},       // numeric below alphanumeric
      {"1.0.0-Beta", "1.0.0-alpha", true},  // ASCII order
  };
  // Each row checks one direction only, so pairs that must be equal appear both ways, and each way
  // must give false.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    auto got = utilz::VersionLess(c.a, c.b);
    ASSERT_OK(got.error());
    EXPECT_EQ(got.value(), c.less);
  }
}

// The precedence example of Semantic Versioning 2.0.0, every pair of it.
TEST(VersionLessTest, SemverPrecedenceList) {
  // The list rises strictly, so VersionLess(order[i], order[j]) must be true exactly when i < j.
  // That covers all 64 ordered pairs and shows that no version is less than itself.
  const char* order[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  const size_t n = std::size(order);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(order[i]) + " vs " + order[j]);
      auto got = utilz::VersionLess(order[i], order[j]);
      ASSERT_OK(got.error());
      EXPECT_EQ(got.value(), i < j);
    }
  }
}

// An empty side is refused before either version is parsed. Otherwise the message names the text
// that failed, followed by the parser's own error text.
TEST(VersionLessTest, Errors) {
  struct Case {
    const char *a, *b, *error;
  } cases[] = {
      {"", "1.0.0", "both versions are required to compare them"},
      {"1.0.0", "", "both versions are required to compare them"},
      {"", "", "both versions are required to compare them"},
      {"abc", "0.0.0", "parse version \"abc\": invalid semantic version: not a number"},
      {"1.0.0", "x.y", "parse version \"x.y\": invalid semantic version: wildcard in a version"},
      {"3.2.0 beta", "0.0.0", "parse version \"3.2.0 beta\": invalid semantic version: not a number"},
      {"1.2.3", "1.2.3.4", "parse version \"1.2.3.4\": invalid semantic version: more than three numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    auto got = utilz::VersionLess(c.a, c.b);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
  // The parser's error stays retrievable behind the context.
  auto got = utilz::VersionLess("abc", "0.0.0");
  // The wrapped parse error stays reachable through cause(), with its message unchanged.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "invalid semantic version: not a number");
}

TEST(ParseVersionTest, AcceptsAndRejects) {
  // "1.0.0-" is 6 characters and 250 letters follow, so at256 sits exactly at the 256 limit and
  // at257 goes one past it.
  const std::string at256 = "1.0.0-" + std::string(250, 'a');
  const std::string at257 = at256 + "a";
  // Written out in full (1.0.0-…), this one is 257 characters.
  const std::string fullAt257 = "1-" + std::string(251, 'a');
  // The "v1.0-" row is 255 characters as written and 256 once filled out to "1.0.0-", so it sits
  // at the limit and passes; the v is not counted. Rejected rows cover leading zeros in numbers
  // and in numeric pre-release identifiers, empty identifiers, underscores, a second +,
  // surrounding blanks, a capital V, wildcards, a sign, and a major one past 18446744073709551615.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"1", true},
      {"1.2", true},
      {"v1.2.3", true},
      {"0.0.0", true},
      {"1.2.3-rc.1+build.5", true},
      {"1.2.3+meta-x.01", true},  // build identifiers may have leading zeros
      {"1.2.3-x-y-z.--", true},
      {"1.2.3-0", true},
      {"18446744073709551615.0.0", true},
      {at256, true},
      {at257, false},
      {fullAt257, false},
      {"v1.0-" + std::string(250, 'a'), true},
      {"", false},
      {"v", false},
      {"V1.2.3", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"1.2.3.4", false},
      {"1.2.", false},
      {".1.2", false},
      {"1..2", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3-a_b", false},
      {"1.2.3+", false},
      {"1.2.3+a+b", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.x", false},
      {"*", false},
      {"-1.2.3", false},
      {"18446744073709551616.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = utilz::ParseVersion(c.text);
    EXPECT_EQ(got.ok(), c.ok) << got.error().message();
  }
  // Both over-long texts fail with one message, even though fullAt257 is only 253 characters as
  // written.
  EXPECT_EQ(utilz::ParseVersion(at257).error().message(), "version is longer than 256 characters");
  EXPECT_EQ(utilz::ParseVersion(fullAt257).error().message(), "version is longer than 256 characters");
}

TEST(ParseVersionTest, Fields) {
  // The missing patch becomes 0. The pre-release is split at dots into identifiers that stay text
  // even when numeric, and the build part stays one string with its dots.
  auto v = utilz::ParseVersion("v2.5-rc.1.x+exp.sha.5114f85");
  ASSERT_OK(v.error());
  EXPECT_EQ(v.value().major, 2u);
  EXPECT_EQ(v.value().minor, 5u);
  EXPECT_EQ(v.value().patch, 0u);
  EXPECT_EQ(v.value().preRelease, (std::vector<std::string>{"rc", "1", "x"}));
  EXPECT_EQ(v.value().build, "exp.sha.5114f85");
}

// An empty op means that other holds a whole constraint, checked through VersionConstraint.
struct ConstraintCase {
  const char* op;
  const char* other;
  const char* version;
  bool want;
};

// CompareVersions refuses an empty operator, so constraints that start
// with a bare version go through the parser directly.
void checkAll(std::initializer_list<ConstraintCase> cases) {
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " against " + c.op + c.other);
    if (*c.op != '\0') {
      EXPECT_EQ(utilz::CompareVersions(c.version, c.op, c.other), c.want);
      continue;
    }
    // Parse takes the whole constraint text and Check tests an already parsed version, so both
    // parses must succeed before the verdict counts.
    auto constraint = utilz::VersionConstraint::Parse(c.other);
    ASSERT_OK(constraint.error());
    auto v = utilz::ParseVersion(c.version);
    ASSERT_OK(v.error());
    EXPECT_EQ(constraint.value().Check(v.value()), c.want);
  }
}

// CompareVersions returns a plain bool, so every failure (an empty operator, an empty or
// unparsable version, an unparsable bound) must come out false, just like a version that is not
// greater. A pre-release of a later version also fails >3.1.2, and so does text with a prefix
// other than v.
TEST(CompareVersionsTest, DowngradeGuardCases) {
  const ConstraintCase cases[] = {
      {">", "3.1.2", "3.2.0", true},          {">", "3.1.2", "3.1.2", false},
      {">", "3.1.2", "3.0.9", false},         {">", "3.1.2", "3.2.0-rc.1", false},
      {">", "3.1.2", "v3.1.3", true},         {">", "3.1.2", "3.1.2+build.7", false},
      {">", "3.1.2", "ZELK 3.2.0", false},    {">", "3.1.2", "", false},
      {"", "3.1.2", "3.2.0", false},          {">", "", "3.2.0", false},
      {">", "not-a-version", "3.2.0", false},
  };
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " against " + c.op + c.other);
    EXPECT_EQ(utilz::CompareVersions(c.version, c.op, c.other), c.want);
  }
}

// Equality ignores build metadata, => and =< work as >= and <=, and a trailing blank after the
// operator is allowed. A partial bound covers its whole line: >1.2 needs 1.3.0 or later, while
// <=1.2 admits 1.2.9. x, X and * are wildcards, != with a wildcard means outside that line, and >
// or < a bare * matches nothing.
TEST(CompareVersionsTest, Comparisons) {
  checkAll({
      {"=", "1.2.3", "1.2.3", true},   {"=", "1.2.3", "1.2.4", false},  {"==", "1.2.3", "1.2.3+meta", true},
      {"!=", "1.2.3", "1.2.4", true},  {"!=", "1.2.3", "1.2.3", false}, {">=", "1.2.3", "1.2.3", true},
      {">=", "1.2.3", "1.2.2", false}, {"=>", "1.2.3", "1.2.3", true},  {"<", "1.2.3", "1.2.2", true},
      {"<", "1.2.3", "1.2.3", false},  {"<=", "1.2.3", "1.2.3", true},  {"=<", "1.2.3", "1.2.4", false},
      {">", "1.2", "1.2.1", false},  // ">1.2" means past the whole 1.2 line
      {">", "1.2", "1.3.0", true},     {">", "1", "1.9.9", false},      {">", "1", "2.0.0", true},
      {">=", "1.2", "1.2.0", true},    {"<", "1.2", "1.1.9", true},     {"<", "1.2", "1.2.0", false},
      {"<=", "1.2", "1.2.9", true},    {"<=", "1.2", "1.3.0", false},   {">", "v1.0.0", "1.0.1", true},
      {">= ", "1.0.0", "1.0.0", true}, {"=", "1.2.x", "1.2.7", true},   {"=", "1.2.x", "1.3.0", false},
      {"", "1.X", "1.9.0", true},      {"", "1.*", "2.0.0", false},     {"", "*", "0.0.1", true},
      {"", "x", "99.0.0", true},       {">", "*", "1.0.0", false},      {"<", "*", "1.0.0", false},
      {"!=", "1.2.x", "1.2.5", false}, {"!=", "1.2.x", "1.3.0", true},
  });
}

// ~ keeps the major and the minor when both are given, or only the major when only one number is
// given, and ~> behaves the same. ^ keeps the leftmost nonzero number of those given: ^1.2.3 stays
// below 2.0.0, ^0.2.3 below 0.3.0, ^0.0.3 admits only 0.0.3, ^0.0 stays below 0.1.0 and ^0 below
// 1.0.0. With a pre-release bound, later pre-releases of 1.2.3 pass, but 2.0.0-alpha fails even
// though it sorts below 2.0.0.
TEST(CompareVersionsTest, TildeAndCaret) {
  checkAll({
      {"~", "1.2.3", "1.2.3", true},
      {"~", "1.2.3", "1.2.9", true},
      {"~", "1.2.3", "1.3.0", false},
      {"~", "1.2.3", "1.2.2", false},
      {"~", "1.2", "1.2.0", true},
      {"~", "1.2", "1.3.0", false},
      {"~", "1", "1.9.0", true},
      {"~", "1", "2.0.0", false},
      {"~>", "1.2.3", "1.2.4", true},
      {"^", "1.2.3", "1.9.9", true},
      {"^", "1.2.3", "2.0.0", false},
      {"^", "1.2.3", "1.2.2", false},
      {"^", "0.2.3", "0.2.9", true},
      {"^", "0.2.3", "0.3.0", false},
      {"^", "0.0.3", "0.0.3", true},
      {"^", "0.0.3", "0.0.4", false},
      {"^", "0.0", "0.0.9", true},
      {"^", "0.0", "0.1.0", false},
      {"^", "0", "0.9.0", true},
      {"^", "0", "1.0.0", false},
      {"^", "1.x", "1.5.0", true},
      {"^", "1.x", "2.0.0", false},
      {"^", "1.2.3-beta.2", "1.2.3-beta.4", true},
      {"^", "1.2.3-beta.2", "1.2.3-beta.1", false},
      {"^", "1.2.3-beta.2", "1.3.0", true},
      {"^", "1.2.3-beta.2", "2.0.0-alpha", false},  // not below the next major
      {"~", "1.2.3-beta.2", "1.2.3-rc", true},
  });
}

// A partial bound whose last number is the largest there is carries into
// the number before it instead of matching nothing or everything.
TEST(CompareVersionsTest, BoundsCarryPastTheLargestNumber) {
// The largest value a version number can hold, since one more is rejected by ParseVersion above.
#define MAX "18446744073709551615"
  // Worked through: >1.MAX would mean at least 1.(MAX+1).0, which cannot be written, so the bound
  // carries over to 2.0.0; 2.0.0 then passes and 1.MAX.7 does not. ~1.MAX.3 likewise ends before
  // 2.0.0, and ^0.MAX ends before 1.0.0. With MAX as the major there is nothing above it, so >
  // matches nothing and <= admits everything up to MAX.MAX.MAX.
  checkAll({
      {">", "1." MAX, "2.0.0", true},
      {">", "1." MAX, "1." MAX ".7", false},
      {"<=", "1." MAX, "1." MAX ".7", true},
      {"<=", "1." MAX, "2.0.0", false},
      {"=", "1." MAX, "2.0.0", false},
      {"~", "1." MAX ".3", "2.0.0", false},
      {"~", "1." MAX ".3", "1." MAX ".9", true},
      {"^", "0." MAX, "1.0.0", false},
      {"^", "0." MAX, "0." MAX ".2", true},
      {"^", "0.0." MAX, "0.1.0", false},
      {"^", "0.0." MAX, "0.0." MAX, true},
      {">", MAX, MAX ".0.1", false},  // nothing lies past the last major
      {"<=", MAX, MAX "." MAX "." MAX, true},
  });
#undef MAX
}

// Commas and blanks join comparisons, "||" offers alternatives, "A - B"
// is an inclusive range with partial ends widened.
TEST(CompareVersionsTest, CompoundConstraints) {
  // The operator belongs to the first version only, and the rest of other continues the
  // constraint, so ">" with "1.0 <1.5 || >=3" reads as >1.0 <1.5 || >=3. Within one alternative
  // every comparison must hold, and one alternative holding is enough. In a hyphen range a partial
  // upper end widens to its whole line: 1.2.3 - 2.3 admits 2.3.9 and stops before 2.4.0.
  checkAll({
      {">=", "1.2, <2", "1.5.0", true},
      {">=", "1.2, <2", "2.0.0", false},
      {">=", "1.2 <2", "1.1.0", false},
      {">=", "1.2,<2", "1.9.9", true},
      {">", "1.0 <1.5 || >=3", "1.4.0", true},
      {">", "1.0 <1.5 || >=3", "2.0.0", false},
      {">", "1.0 <1.5 || >=3", "3.0.0", true},
      {">", "1.0 <1.5||>=3", "3.1.0", true},
      {"", "1.2 - 1.4.5", "1.2.0", true},
      {"", "1.2 - 1.4.5", "1.4.5", true},
      {"", "1.2 - 1.4.5", "1.4.6", false},
      {"", "1.2 - 1.4.5", "1.1.9", false},
      {"", "1.2.3 - 2.3", "2.3.9", true},
      {"", "1.2.3 - 2.3", "2.4.0", false},
      {"", "1.2.3 - 2", "2.9.0", true},
      {"", "1.0.0 - 2.0.0 || 5.x", "5.1.0", true},
      {"", "1.0.0 - 2.0.0, !=1.5.0", "1.5.0", false},
      {"", "1.0.0 - 2.0.0, !=1.5.0", "1.5.1", true},
  });
}

// A pre-release version only passes comparisons whose own version names a
// pre-release.
TEST(CompareVersionsTest, PreReleaseRule) {
  // The versions need not share numbers: >3.1.2-0 admits 3.2.0-rc.1. Because every comparison in
  // an alternative must pass, one bound without a pre-release is enough to reject. 1.5.0-beta
  // fails 1.0.0-alpha - 2.0.0 at its upper end but passes once that end is 2.0.0-rc, and an
  // alternative after || is judged on its own.
  checkAll({
      {">", "3.1.2", "3.2.0-rc.1", false},
      {">", "3.1.2-0", "3.2.0-rc.1", true},
      {">=", "1.0.0-alpha", "1.0.0-beta", true},
      {">=", "1.0.0-beta", "1.0.0-alpha", false},
      {"<", "2.0.0", "1.0.0-rc.1", false},
      {"=", "1.0.0-rc.1", "1.0.0-rc.1", true},
      {"!=", "1.0.0", "1.2.0-rc.1", false},
      {"", "1.x", "1.2.0-rc.1", false},
      {">", "1.0.0-alpha <2.0.0", "1.5.0-beta", false},  // "<2.0.0" has none
      {"", "1.0.0-alpha - 2.0.0", "1.5.0-beta", false},
      {"", "1.0.0-alpha - 2.0.0-rc", "1.5.0-beta", true},
      {">", "1.0.0 || =2.0.0-rc.1", "2.0.0-rc.1", true},
  });
}

// Each text must fail to parse: empty or blank input, dangling separators or operators, doubled or
// unknown operators, more than three numbers, non-numeric text, a hyphen range with an end missing
// or with an operator, a wildcard followed by a pre-release or by a number, leading zeros, and a
// single |.
TEST(VersionConstraintTest, Malformed) {
  const char* cases[] = {
      "",    " ",        ",",    "||",    ">1 ||",  "|| >1", ">",      ">=",       ">>1",   "<>1",   "!1",        "~^1",
      "=!1", ">1.2.3.4", ">abc", "1.2 -", "1.2 - ", "- 1.2", ">1 - 2", "1.x-beta", "1.x.3", ">01.2", "1.2 | 1.3",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(utilz::VersionConstraint::Parse(text).ok());
  }
}

}  // namespace
