// Doubles go out with the shortest digits that read back. The quick path
// for values with a few decimals must write exactly what the general
// search writes: the same digits, read back to the same value.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "core/encode_number.h"

namespace {

// The significant digits of a plain decimal or of scientific text, without
// the zeros that only place the point.
std::string digitsOf(std::string_view text) {
  std::string d;
  for (const char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9' && !(d.empty() && c == '0')) d += c;
  }
  while (!d.empty() && d.back() == '0') d.pop_back();
  return d;
}

void expectShortest(double v) {
  std::string out;
  loglib::detail::appendDouble(out, v);
  SCOPED_TRACE(out);
  double back = 0;
  const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
  ASSERT_EQ(ec, std::errc());
  ASSERT_EQ(end, out.data() + out.size());
  EXPECT_EQ(back, v);
  char sci[64];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const double a = std::fabs(v);
  if (a >= 1e-6 && a < 1e21 && v != std::trunc(v)) {
    EXPECT_EQ(out.find('e'), std::string::npos);
    EXPECT_NE(out.back(), '0');
  }
  EXPECT_EQ(digitsOf(out), digitsOf({sci, static_cast<std::size_t>(r.ptr - sci)}));
}

TEST(EncodeNumberTest, DoublesTakeTheShortestDigitsThatReadBack) {
  for (const double v : {0.731, 0.1, 0.2, 0.1 + 0.2, 0.3, 2.5, -12.375, 123456.789, 1e-6, 1.234e-6, 0.000999,
                         99999999999999.9, 999999999999999.9, 123456789012345.6, 0.123456789012345,
                         0.1234567890123456, 1.0000000000000002, 4503599627370495.5, 1e20 + 16384.0}) {
    expectShortest(v);
    expectShortest(-v);
    expectShortest(std::nextafter(v, 0.0));
    expectShortest(std::nextafter(v, 1e300));
  }
  std::mt19937_64 rng(20261218);
  // Decimals of 1 to 15 digits with 1 to 15 of them after the point: the
  // quick path's, and their neighbours, which it must leave to the search.
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 15);
    const int after = 1 + static_cast<int>(rng() % 15);
    const auto m = static_cast<double>(rng() % static_cast<std::uint64_t>(std::pow(10.0, digits)));
    const double v = m / std::pow(10.0, after);
    expectShortest(v);
    expectShortest(std::nextafter(v, 1e300));
  }
  // Any bit pattern between 10^-7 and 10^22.
  std::uniform_real_distribution<double> exp10(-7.0, 22.0);
  for (int i = 0; i < 200000; ++i) expectShortest(std::pow(10.0, exp10(rng)));
}

}  // namespace
