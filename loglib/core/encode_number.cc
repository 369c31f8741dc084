#include "core/encode_number.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace loglib::detail {

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

// The shortest digits that read back to v: in exponent form with a
// one-digit negative exponent losing its leading zero ("1e-7"), or as plain
// decimal padded with zeros (2^60 gives 1152921504606847000, not its exact
// binary value).
template <typename F>
void appendShortest(std::string& out, F v, bool exponent) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (exponent) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  const std::string_view text(buf, n);
  const std::size_t e = text.find('e');
  std::size_t expStart = e + 1;
  if (text[expStart] == '+') ++expStart;
  int exp10 = 0;
  std::from_chars(text.data() + expStart, text.data() + n, exp10);
  std::size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  char digits[32];
  std::size_t nd = 0;
  for (; i < e; ++i) {
    if (text[i] != '.') digits[nd++] = text[i];
  }
  const long point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits + point, nd - static_cast<std::size_t>(point));
  }
}

// Exact text: stored logs.
bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    return false;
  }
  return true;
}

// Most doubles that are logged have a few decimals (0.731, 12.5): their
// digits are found by scaling by 10^k, k = 1, 2, ..., until the scaled
// value, rounded to a whole number m, reads back (m / 10^k, both exact, is
// the value). Below 10^15 no other m of that k reads back, and none of a
// smaller k did, so the text is appendShortest's, at a fraction of its
// cost. False, having written nothing, for a value that needs more digits.
bool appendFewDecimals(std::string& out, double v) {
  static constexpr double kScale[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr double kMostDigits = 1e15;
  const double a = std::fabs(v);
  for (int k = 1; k < 16; ++k) {
    const double scaled = a * kScale[k];
    if (scaled >= kMostDigits) return false;
    // Exact: below 2^52 a half is added without rounding.
    const auto m = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kScale[k] != a) continue;
    const auto unit = static_cast<std::uint64_t>(kScale[k]);
    if (v < 0) out += '-';
    appendUint(out, m / unit);
    char frac[16];
    std::uint64_t f = m % unit;
    for (int i = k - 1; i >= 0; --i, f /= 10) frac[i] = static_cast<char>('0' + f % 10);
    out += '.';
    out.append(frac, static_cast<std::size_t>(k));
    return true;
  }
  return false;
}

}  // namespace

void appendDouble(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  const double a = std::fabs(v);
  if (v == std::trunc(v) && a <= 9007199254740992.0) {
    appendInt(out, static_cast<std::int64_t>(v));
    return;
  }
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  if (!exponent && appendFewDecimals(out, v)) return;
  appendShortest(out, v, exponent);
}

void appendFloat(std::string& out, float v) {
  if (appendNonFinite(out, v)) return;
  const float a = std::fabs(v);
  appendShortest(out, v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

bool widenedFloat(double d) {
  const float f = static_cast<float>(d);
  if (static_cast<double>(f) != d) return false;
  char a[64], b[64];
  const auto ra = std::to_chars(a, a + sizeof a, d, std::chars_format::scientific);
  const auto rb = std::to_chars(b, b + sizeof b, f, std::chars_format::scientific);
  return rb.ptr - b < ra.ptr - a;
}

}  // namespace loglib::detail
