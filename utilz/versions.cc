#include "utilz/versions.h"

#include <algorithm>

#include <limits>
#include <optional>

#include "utilz/format.h"

namespace utilz {

namespace {

// parsePartial measures the text it receives, leading "v" included. ParseVersion also measures the
// text as if padded out to three numbers.
constexpr size_t kMaxVersionLength = 256;
constexpr std::uint64_t kMaxNumber = std::numeric_limits<std::uint64_t>::max();

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isWildcard(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

// Empty pieces are kept: "1..2" gives "1", "", "2", and an empty string gives one empty piece.
// Callers then reject these through isDigits or isIdentifier.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

Error invalid(std::string_view why) { return Error::New(Sprintf("invalid semantic version: %s", why)); }

// A version as written in a constraint: numbers may be missing or
// wildcards; `given` counts the leading numbers that are really there.
struct Partial {
  SemVer v;
  int given = 0;
};

Result<Partial> parsePartial(std::string_view text, bool allowWildcards) {
  if (text.size() > kMaxVersionLength) {
    return Error::New(Sprintf("version is longer than %d characters", kMaxVersionLength));
  }
  if (text.empty()) return invalid("empty");
  // Only one leading "v" is dropped, after the length check, so it counts toward the limit.
  if (text[0] == 'v') text.remove_prefix(1);

  Partial p;
  std::string_view core = text;
  // Build metadata is cut off first, at the first "+", so a "-" inside it is never read as a
  // pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (!isIdentifier(id)) return invalid("bad build metadata");
    }
    p.v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // The first remaining "-" starts the pre-release, and later dashes belong to it: "1.0.0-rc-1"
  // has the single identifier "rc-1".
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(core.substr(dash + 1), '.')) {
      if (!isIdentifier(id)) return invalid("bad pre-release identifier");
      if (isDigits(id) && id.size() > 1 && id[0] == '0') {
        return invalid("numeric pre-release identifier with a leading zero");
      }
      p.v.preRelease.emplace_back(id);
    }
    core = core.substr(0, dash);
  }

  // An empty core, as in "-rc", splits into one empty piece and fails as not a number.
  std::vector<std::string_view> numbers = split(core, '.');
  if (numbers.size() > 3) return invalid("more than three numbers");
  std::uint64_t* fields[3] = {&p.v.major, &p.v.minor, &p.v.patch};
  bool wild = false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    std::string_view n = numbers[i];
    // A wildcard leaves its number at zero and does not count in given.
    if (isWildcard(n)) {
      if (!allowWildcards) return invalid("wildcard in a version");
      wild = true;
      continue;
    }
    // A wildcard may only end the list: "1.x.x" passes, but "1.x.3" is refused.
    if (wild) return invalid("number after a wildcard");
    if (!isDigits(n)) return invalid("not a number");
    if (n.size() > 1 && n[0] == '0') return invalid("number with a leading zero");
    std::uint64_t value = 0;
    for (char c : n) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // The check runs before the multiply: value*10+digit passes the maximum exactly when value >
      // (max-digit)/10 in integer division.
      if (value > (kMaxNumber - digit) / 10) return invalid("number too large");
      value = value * 10 + digit;
    }
    *fields[i] = value;
    // For example, "1.2" gives given 2, and "1.x" gives given 1.
    ++p.given;
  }
  if (!p.v.preRelease.empty()) {
    if (wild) return invalid("wildcard with a pre-release");
    // "1.2-rc.1" names one version, 1.2.0-rc.1.
    p.given = 3;
  }
  return p;
}

int compareIdentifiers(const std::string& a, const std::string& b) {
  const bool an = isDigits(a), bn = isDigits(b);
  if (an && bn) {
    // No leading zeros, so the longer digit string is the larger number.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Same-length digit strings compare as text, which matches numeric order, while different
    // lengths decide by length, so "9" comes before "10".
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below an alphanumeric one.
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

using Range = VersionConstraint::Range;

SemVer makeVersion(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  SemVer v;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

// An exclusive upper bound below every pre-release of v, so "<2.0.0-0"
// keeps 2.0.0-alpha out of "^1.2".
void setUpperBound(Range& r, std::optional<SemVer> bound) {
  if (!bound) return;  // the numbers ran out: no upper bound
  // Pre-release "0" is the lowest there is for those numbers, so the exclusive bound also shuts
  // out pre-releases of the bumped version.
  bound->preRelease = {"0"};
  r.hasHigh = true;
  r.highInclusive = false;
  r.high = *bound;
}

// v with the number at pos (0 major, 1 minor, 2 patch) raised by one and
// the numbers after it zeroed; a number at its maximum carries into the one
// before it. None when every number up to pos is at its maximum.
std::optional<SemVer> bumped(const SemVer& v, int pos) {
  std::uint64_t n[3] = {v.major, v.minor, v.patch};
  int i = pos;
  while (i >= 0 && n[i] == kMaxNumber) --i;
  if (i < 0) return std::nullopt;
  ++n[i];
  for (int j = i + 1; j < 3; ++j) n[j] = 0;
  return makeVersion(n[0], n[1], n[2]);
}

// The first version past everything the partial matches, e.g. 1.3.0 for
// "1.2" and 2.0.0 for "1".
std::optional<SemVer> nextAfter(const Partial& p) { return bumped(p.v, p.given == 1 ? 0 : 1); }

// Build metadata takes no part in bounds, and missing numbers are already 0.
SemVer filled(const Partial& p) {
  SemVer v = p.v;
  v.build.clear();
  return v;
}

void setLow(Range& r, SemVer v, bool inclusive) {
  r.hasLow = true;
  r.lowInclusive = inclusive;
  r.low = std::move(v);
}

Result<Range> makeRange(std::string_view op, const Partial& p) {
  Range r;
  // Pre-releases pass only when the constraint's own version names one: ">=1.0.0" rejects
  // 1.1.0-beta, while ">=1.0.0-beta" admits any pre-release inside its bounds.
  r.allowsPreRelease = !p.v.preRelease.empty();
  const bool any = p.given == 0;
  const bool full = p.given == 3;
  // A full version matches exactly, and a partial one such as "1.2" becomes >=1.2.0 <1.3.0-0. With
  // no numbers there is no bound at all, and "!=" inverts the result.
  if (op.empty() || op == "=" || op == "==" || op == "!=") {
    r.negate = op == "!=";
    if (full) {
      setLow(r, filled(p), true);
      r.hasHigh = true;
      r.highInclusive = true;
      r.high = filled(p);
    } else if (!any) {
      setLow(r, filled(p), true);
      setUpperBound(r, nextAfter(p));
    }
  } else if (op == ">") {
    // ">1.2" means >=1.3.0, and ">*" matches nothing.
    if (any) {
      r.never = true;
    } else if (full) {
      setLow(r, filled(p), false);
    } else if (auto next = nextAfter(p)) {
      setLow(r, *next, true);
    } else {
      r.never = true;
    }
  } else if (op == ">=" || op == "=>") {
    if (!any) setLow(r, filled(p), true);
  } else if (op == "<") {
    if (any) {
      r.never = true;
    } else {
      r.hasHigh = true;
      r.high = filled(p);
    }
  } else if (op == "<=" || op == "=<") {
    // "<=1.2" becomes <1.3.0-0, so every 1.2.x is kept.
    if (full) {
      r.hasHigh = true;
      r.highInclusive = true;
      r.high = filled(p);
    } else if (!any) {
      setUpperBound(r, nextAfter(p));
    }
  } else if (op == "~" || op == "~>") {
    // Tilde fixes the minor number when one is written: "~1.2.3" is >=1.2.3 <1.3.0-0, and "~1" is
    // >=1.0.0 <2.0.0-0.
    if (!any) {
      setLow(r, filled(p), true);
      Partial scope = p;
      scope.given = p.given == 1 ? 1 : 2;
      setUpperBound(r, nextAfter(scope));
    }
  } else if (op == "^") {
    if (!any) {
      setLow(r, filled(p), true);
      // Everything up to the next change of the left-most non-zero number
      // that was written.
      if (p.v.major > 0 || p.given == 1) {
        Partial scope = p;
        scope.given = 1;
        setUpperBound(r, nextAfter(scope));
      } else if (p.v.minor > 0 || p.given == 2) {
        Partial scope = p;
        scope.given = 2;
        setUpperBound(r, nextAfter(scope));
      } else {
        setUpperBound(r, bumped(p.v, 2));
      }
    }
  } else {
    return Error::New(Sprintf("unknown operator %q", op));
  }
  return r;
}

bool inRange(const Range& r, const SemVer& v) {
  // This test comes before negation, so a pre-release fails a negated range too unless that range
  // allows pre-releases.
  if (!v.preRelease.empty() && !r.allowsPreRelease) return false;
  bool in = !r.never;
  if (in && r.hasLow) {
    const int c = CompareSemVer(v, r.low);
    in = r.lowInclusive ? c >= 0 : c > 0;
  }
  if (in && r.hasHigh) {
    const int c = CompareSemVer(v, r.high);
    in = r.highInclusive ? c <= 0 : c < 0;
  }
  return r.negate ? !in : in;
}

bool isOperatorChar(char c) { return c == '=' || c == '!' || c == '<' || c == '>' || c == '~' || c == '^'; }

Result<std::vector<Range>> parseAlternative(std::string_view s) {
  std::vector<Range> ranges;
  size_t i = 0;
  auto skipBlanks = [&](size_t& at) {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t')) ++at;
  };
  auto readWord = [&](size_t& at) {
    const size_t start = at;
    while (at < s.size() && s[at] != ' ' && s[at] != '\t' && s[at] != ',') ++at;
    return s.substr(start, at - start);
  };
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    const size_t opStart = i;
    while (i < s.size() && isOperatorChar(s[i])) ++i;
    std::string_view op = s.substr(opStart, i - opStart);
    skipBlanks(i);
    std::string_view word = readWord(i);
    if (word.empty()) return Error::New(Sprintf("operator %q without a version", op));
    Result<Partial> first = parsePartial(word, true);
    if (!first.ok()) return first.error();

    // "A - B": the dash must stand alone between blanks.
    size_t j = i;
    skipBlanks(j);
    // Only a bare "-" with a blank before it starts a hyphen range. "1.2 - 2" becomes >=1.2.0 and
    // <3.0.0-0, while "1.2-2" was already read as a pre-release.
    if (op.empty() && j > i && j < s.size() && s[j] == '-' &&
        (j + 1 == s.size() || s[j + 1] == ' ' || s[j + 1] == '\t')) {
      ++j;
      skipBlanks(j);
      std::string_view upper = readWord(j);
      if (upper.empty()) return Error::New("range without an upper version");
      Result<Partial> second = parsePartial(upper, true);
      if (!second.ok()) return second.error();
      i = j;
      Result<Range> low = makeRange(">=", first.value());
      Result<Range> high = makeRange("<=", second.value());
      // makeRange knows both operators, so neither result holds an error.
      ranges.push_back(std::move(low).value());
      ranges.push_back(std::move(high).value());
      continue;
    }
    Result<Range> r = makeRange(op, first.value());
    if (!r.ok()) return r.error();
    ranges.push_back(std::move(r).value());
  }
  // A part holding only blanks and commas lands here.
  if (ranges.empty()) return Error::New("empty constraint");
  return ranges;
}

}  // namespace

Result<SemVer> ParseVersion(std::string_view text) {
  Result<Partial> p = parsePartial(text, false);
  if (!p.ok()) return p.error();
  // The limit holds for the version's full text too ("1-rc" is 1.0.0-rc),
  // or a version read here would be refused once written out.
  std::string_view core = text.substr(text.starts_with('v') ? 1 : 0);
  const size_t numbers =
      std::count(core.begin(), core.begin() + std::min(core.find_first_of("-+"), core.size()), '.') + 1;
  if (core.size() + 2 * (3 - numbers) > kMaxVersionLength) {
    return Error::New(Sprintf("version is longer than %d characters", kMaxVersionLength));
  }
  return std::move(p).value().v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases.
  if (a.preRelease.empty() != b.preRelease.empty()) return a.preRelease.empty() ? 1 : -1;
  const size_t n = std::min(a.preRelease.size(), b.preRelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compareIdentifiers(a.preRelease[i], b.preRelease[i]); c != 0) return c;
  }
  // With an equal common prefix the longer list is greater, so 1.0.0-alpha < 1.0.0-alpha.1.
  if (a.preRelease.size() != b.preRelease.size()) {
    return a.preRelease.size() < b.preRelease.size() ? -1 : 1;
  }
  return 0;
}

Result<VersionConstraint> VersionConstraint::Parse(std::string_view text) {
  VersionConstraint c;
  size_t start = 0;
  for (;;) {
    const size_t bar = text.find("||", start);
    // Each part between "||" is parsed alone, so an empty part, as in "1 || ", fails the whole
    // constraint.
    std::string_view part = text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    Result<std::vector<Range>> ranges = parseAlternative(part);
    if (!ranges.ok()) {
      return Errorf("improper constraint %q: %w", text, ranges.error());
    }
    c.alternatives_.push_back(std::move(ranges).value());
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  return c;
}

bool VersionConstraint::Check(const SemVer& v) const {
  // The alternatives are ORed and the ranges inside one are ANDed; the first failing range ends
  // that alternative.
  for (const std::vector<Range>& ranges : alternatives_) {
    bool all = true;
    for (const Range& r : ranges) {
      if (!inRange(r, v)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

Result<bool> VersionLess(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return Error::New("both versions are required to compare them");
  Result<SemVer> va = ParseVersion(a);
  if (!va.ok()) return Errorf("parse version %q: %w", a, va.error());
  Result<SemVer> vb = ParseVersion(b);
  if (!vb.ok()) return Errorf("parse version %q: %w", b, vb.error());
  return CompareSemVer(va.value(), vb.value()) < 0;
}

bool CompareVersions(std::string_view version, std::string_view op, std::string_view other) {
  // Any missing argument or parse failure gives false, so false cannot tell "not satisfied" from
  // "unreadable". op is prefixed to other, so "^" with "1.2" checks "^1.2".
  if (version.empty() || op.empty() || other.empty()) return false;
  std::string text(op);
  text += other;
  Result<VersionConstraint> c = VersionConstraint::Parse(text);
  if (!c.ok()) return false;
  Result<SemVer> v = ParseVersion(version);
  if (!v.ok()) return false;
  return c.value().Check(v.value());
}

}  // namespace utilz
