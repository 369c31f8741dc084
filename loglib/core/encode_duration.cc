/*
 * Formats nanosecond durations in two ways: as a millisecond number with a six-digit nanosecond
 * fraction, and as text with units. The text is built right to left in a fixed buffer by fmtFrac
 * and fmtInt. Negative values go through their unsigned magnitude with a leading '-'.
 */
#include "core/encode_duration.h"

#include <cstdint>
#include <cstdio>

#include "core/encode_number.h"
#include "loglib/value.h"

namespace loglib::detail {

void appendDurationMillis(std::string& out, std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    u = ~u + 1;  // magnitude, also for the most negative value
  }
  appendUint(out, u / 1000000);
  // The fraction keeps all six digits, so 1500000 ns gives 1.500000 and 2000000 ns gives 2.
  if (const std::uint64_t rest = u % 1000000; rest != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%06u", static_cast<unsigned>(rest));
    out += buf;
  }
}

namespace {

// Writes the fraction of v with prec digits backwards before end, dropping
// trailing zeros (and the point when nothing is left); returns v / 10^prec.
std::uint64_t fmtFrac(char* buf, int& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    // Digits come lowest first, so zeros are skipped until the first nonzero digit; after that,
    // every digit is written.
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void appendDurationText(std::string& out, std::chrono::nanoseconds d) {
  char buf[40];
  // w counts down from the end of buf, and the result is buf[w..end).
  int w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;
  // Below one second, the unit decides the precision: ns with 0, µs with 3 and ms with 6 fraction
  // digits. So 1500000 ns gives "1.5ms" and 12000 ns gives "12µs".
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    // From one second up, seconds get up to nine fraction digits, then minutes and hours when
    // nonzero. 3723500000000 ns gives 3723 s, which is 3s, 2m and 1h: "1h2m3.5s". 3600 s gives
    // "1h0m0s".
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

// Gives the millisecond form, not the text form.
std::string encodeDuration(std::chrono::nanoseconds d) {
  std::string s;
  appendDurationMillis(s, d);
  return s;
}

}  // namespace loglib::detail
