// Semantic versions: parsing, precedence and constraints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"

namespace utilz {

// A parsed semantic version. Read leniently: an optional leading "v", a
// missing minor or patch counts as 0; texts over 256 characters are refused.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> preRelease;  // dot-separated identifiers
  std::string build;                    // ignored by comparisons
};

// Parses a version as above; the error says why the text is not one.
Result<SemVer> ParseVersion(std::string_view text);

// Precedence: <0, 0 or >0. Build metadata does not count.
int CompareSemVer(const SemVer& a, const SemVer& b);

// A parsed constraint such as ">=1.2, <2", "~1.4", "^0.3.1", "1.2.x",
// "1.2 - 1.4.5" or "<1 || >=3". Comparisons separated by commas or blanks
// must all hold; "||" separates alternatives. A pre-release version passes
// a comparison only when that comparison's own version has a pre-release.
class VersionConstraint {
 public:
  // Parses a constraint as above; the error names what does not parse.
  static Result<VersionConstraint> Parse(std::string_view text);

  // Whether v satisfies any alternative.
  bool Check(const SemVer& v) const;

  // One comparison reduced to a range on versions; public only so the
  // parser in the source file can build it.
  struct Range {
    bool hasLow = false, lowInclusive = false;
    SemVer low;
    bool hasHigh = false, highInclusive = false;
    SemVer high;
    bool never = false;             // e.g. ">*"
    bool negate = false;            // "!="
    bool allowsPreRelease = false;  // its own version had a pre-release
  };

 private:
  std::vector<std::vector<Range>> alternatives_;
};

// Whether a has a lower precedence than b. Fails with "both versions are
// required to compare them" when either is empty and with
// "parse version \"x\": <why>" when one does not parse.
Result<bool> VersionLess(std::string_view a, std::string_view b);

// Whether version satisfies the constraint op+other (">" and "3.1.2" give
// ">3.1.2"). Any empty or unparsable input gives false.
bool CompareVersions(std::string_view version, std::string_view op, std::string_view other);

}  // namespace utilz
