/*
 * Builds the JSON text of log values: escaped strings, integers, shortest round-trip floats,
 * durations in milliseconds or as unit text, quoted timestamps, hex, and nlohmann::json trees
 * written with the same number rules. Value::AppendJSON sends each kind to one of these helpers,
 * and Natural removes the quotes from the result. IPAddress parses text with inet_pton and prints
 * the canonical text, showing an IPv4-mapped IPv6 address as a dotted quad.
 */
#include "encode.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "hex_digits.h"
#include "loglib/generic.h"
#include "loglib/value.h"

namespace loglib::detail {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (a lead byte of 0x80 or
// more), or 0 when it is not one: no overlong forms, surrogates or code
// points past U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes before b(k), so a sequence cut short at the end of s reads no byte past
  // it.
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 80 80 would encode a code point that fits in two bytes; a second byte of at least A0 is
    // needed.
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    // ED A0 and above would encode U+D800..U+DFFF, which UTF-8 must not carry.
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  // C0, C1, F5..FF and bare continuation bytes (80..BF) start no sequence.
  return 0;
}

// Bytes that go out as they are: printable ASCII but the quote, the
// backslash, the apostrophe and '<'.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  // DEL (0x7F) counts as plain, while bytes under 0x20 and all bytes of 0x80 and above are checked
  // one by one.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '\'' && c != '<';
  return t;
}();

// The escapes of a text value, without the quotes; a byte that starts no
// well-formed UTF-8 sequence becomes U+FFFD, so no input breaks the line.
void appendEscaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    while (i < n && kPlainBytes[static_cast<unsigned char>(p[i])]) ++i;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      if (const std::size_t len = utf8Length(s, i); len != 0) {
        // A valid multibyte sequence stays in the run; the loop's ++i then moves past its last
        // byte.
        i += len - 1;
        continue;
      }
    }
    out.append(p + start, i - start);
    start = i + 1;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x80) {
          // Each bad byte becomes its own U+FFFD, so "\xff\xfe" gives two replacement characters.
          out += "\xef\xbf\xbd";
        } else {
          out += "\\u00";
          out += kHexLower[c >> 4];
          out += kHexLower[c & 15];
        }
    }
  }
  out.append(p + start, n - start);
}

}  // namespace

void appendText(std::string& out, std::string_view s) {
  out += '"';
  appendEscaped(out, s);
  out += '"';
}

void appendKey(std::string& out, std::string_view key) {
  // The comma comes first, which suits a key that follows an earlier member of the record.
  out += ",\"";
  appendEscaped(out, key);
  out += "\":";
}

void appendInt(std::string& out, std::int64_t v) {
  // 24 bytes hold the longest int64, "-9223372036854775808", which is 20 characters.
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
  // Scientific to_chars without a precision gives the shortest digits that read back to v, for
  // example "1.2345e+02".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (exponent) {
    // "1e-07" becomes "1e-7"; positive exponents such as "1e+21" are kept as they are.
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
  // from_chars does not accept a leading '+', so it is skipped here.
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
  // For "1.5e-03" the digits are "15" and point is -2, which gives "0.0015". For "1.2345e+02"
  // point is 3, which gives "123.45".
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

// Whether d holds a 32-bit float value whose own shortest text is shorter,
// as a float widened on its way into a JSON record does (0.1f reads as
// 0.10000000149011612).
bool widenedFloat(double d) {
  const float f = static_cast<float>(d);
  // Only a double that a float holds exactly can be a widened float; 0.1 itself fails this test.
  if (static_cast<double>(f) != d) return false;
  char a[64], b[64];
  const auto ra = std::to_chars(a, a + sizeof a, d, std::chars_format::scientific);
  const auto rb = std::to_chars(b, b + sizeof b, f, std::chars_format::scientific);
  return rb.ptr - b < ra.ptr - a;
}

bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    // JSON has no literal for these values, so they go out as quoted strings.
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    return false;
  }
  return true;
}

}  // namespace

void appendDouble(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  const double a = std::fabs(v);
  // Whole numbers up to 2^53 print as integers with no exponent or ".0"; -0.0 also passes and
  // prints as "0".
  if (v == std::trunc(v) && a <= 9007199254740992.0) {
    appendInt(out, static_cast<std::int64_t>(v));
    return;
  }
  // Values under 1e-6 or at 1e21 and above take exponent form: 5e-7 gives "5e-7". Zero is excluded
  // so it never does.
  appendShortest(out, v, a != 0 && (a < 1e-6 || a >= 1e21));
}

void appendFloat(std::string& out, float v) {
  if (appendNonFinite(out, v)) return;
  const float a = std::fabs(v);
  // There is no integer shortcut here, but 3.0f still gives "3" through the plain decimal path of
  // appendShortest.
  appendShortest(out, v, a != 0 && (a < 1e-6f || a >= 1e21f));
}

void appendDurationMillis(std::string& out, std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    out += '-';
    // Two's-complement negation in unsigned arithmetic, which avoids the overflow of negating
    // INT64_MIN.
    u = ~u + 1;  // magnitude, also for the most negative value
  }
  appendUint(out, u / 1000000);
  if (const std::uint64_t rest = u % 1000000; rest != 0) {
    char buf[8];
    // The fraction keeps all six digits: 1500000 ns gives "1.500000", while exactly 2 ms gives
    // "2".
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
    // Trailing zeros come first when working backwards, so printing starts at the first nonzero
    // digit: 1500 with prec 3 writes ".5" and returns 1.
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    // Zero still needs one digit, as in "0.5ms".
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
  int w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = ~u + 1;
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Only a zero duration gets here, and the 's' already in buf is dropped in favour of "0s".
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign is written backwards as its UTF-8 bytes C2 B5, so "1.5µs" for 1500 ns.
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    // 3723.5 s gives ".5" first and 3723 whole seconds, then 3 s, then 2 m and 1 h: "1h2m3.5s".
    // Minutes and seconds are not zero-padded.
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

void appendTime(std::string& out, std::chrono::system_clock::time_point tp, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(tp);
  // The milliseconds are truncated, not rounded, and stay non-negative before the epoch because
  // secs is a floor.
  const auto ms = duration_cast<milliseconds>(tp - secs).count();
  // The offset moves the wall-clock fields only; the printed offset below tells the reader which
  // zone they are in.
  const auto local = secs + offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{local - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  out.append(buf, static_cast<std::size_t>(n));
  if (ms != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    std::size_t len = 4;
    while (frac[len - 1] == '0') --len;
    out.append(frac, len);
  }
  if (offset.count() == 0) {
    out += "Z\"";
  } else {
    const auto off = offset.count();
    const auto a = off < 0 ? -off : off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d\"", off < 0 ? '-' : '+', static_cast<int>(a / 3600),
                      static_cast<int>(a / 60 % 60));
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void appendHex(std::string& out, std::string_view bytes) {
  out += '"';
  for (unsigned char c : bytes) {
    out += kHexLower[c >> 4];
    out += kHexLower[c & 15];
  }
  out += '"';
}

// Helpers the Value template reaches.

std::string encodeDuration(std::chrono::nanoseconds d) {
  std::string s;
  // A Value's duration is the millisecond number, not the unit text of appendDurationText.
  appendDurationMillis(s, d);
  return s;
}

std::string encodeTime(std::chrono::system_clock::time_point tp, std::chrono::seconds offset) {
  std::string s;
  appendTime(s, tp, offset);
  return s;
}

std::string printedForm(const nlohmann::json& j) {
  // -1 means no indentation, false lets non-ASCII through unescaped, and replace turns invalid
  // UTF-8 into U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

void appendJSONText(std::string& out, const std::string& s, bool html, bool replaceInvalid) {
  const std::string quoted = nlohmann::json(s).dump(
      -1, ' ', false, replaceInvalid ? nlohmann::json::error_handler_t::replace : nlohmann::json::error_handler_t::strict);
  if (!html) {
    out += quoted;
    return;
  }
  // dump never writes '<', '>' or '&' as part of an escape, so this pass changes only the string's
  // own characters.
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

}  // namespace

bool appendJSON(std::string& out, const nlohmann::json& j, bool html, bool replaceInvalid) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::string:
      appendJSONText(out, j.get_ref<const std::string&>(), html, replaceInvalid);
      return true;
    case T::number_integer:
      appendInt(out, j.get<std::int64_t>());
      return true;
    case T::number_unsigned:
      appendUint(out, j.get<std::uint64_t>());
      return true;
    case T::number_float: {
      const double d = j.get<double>();
      // JSON cannot hold NaN or infinity. On false, out already holds whatever was written before
      // this value.
      if (!std::isfinite(d)) return false;
      // A value that came from a float prints with the float's shorter digits: 0.1f gives "0.1",
      // not "0.10000000149011612".
      if (widenedFloat(d)) {
        appendFloat(out, static_cast<float>(d));
      } else {
        appendDouble(out, d);
      }
      return true;
    }
    case T::object: {
      out += '{';
      bool first = true;
      // Members come out in the order items() gives, and each key is escaped like any other
      // string.
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ',';
        first = false;
        appendJSONText(out, k, html, replaceInvalid);
        out += ':';
        if (!appendJSON(out, v, html, replaceInvalid)) return false;
      }
      out += '}';
      return true;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j) {
        if (!first) out += ',';
        first = false;
        if (!appendJSON(out, v, html, replaceInvalid)) return false;
      }
      out += ']';
      return true;
    }
    default:  // null, booleans, binary
      // These types print the same from any serializer, so the library's own text is used.
      out += j.dump();
      return true;
  }
}

}  // namespace loglib::detail

namespace loglib {

IPAddress::IPAddress(std::span<const std::uint8_t> bytes) {
  // Only 4 or 16 bytes make an address. Any other nonempty length sets odd_ and keeps the length,
  // and String then prints "". An empty span leaves the default state.
  if (bytes.size() == 4 || bytes.size() == 16) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    len_ = bytes.size();
  } else if (!bytes.empty()) {
    odd_ = true;
    len_ = bytes.size();
  }
}

IPAddress IPAddress::Parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  std::uint8_t buf[16];
  // IPv4 is tried first. Text that neither family accepts gives a default IPAddress.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IPAddress(std::span<const std::uint8_t>(buf, 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IPAddress(std::span<const std::uint8_t>(buf, 16));
  return IPAddress();
}

std::string IPAddress::String() const {
  char buf[64];
  const std::uint8_t* b = bytes_.data();
  if (odd_ || len_ == 0) return "";
  if (len_ == 16) {
    // The ::ffff:a.b.c.d form (ten zero bytes, then ff ff) prints as the IPv4 address in its last
    // four bytes.
    bool mapped = b[10] == 0xff && b[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
    if (!mapped) {
      // Canonical text: lower case, the longest run (of two or more) of zero
      // groups compressed, the first such run on a tie.
      int best = -1, bestLen = 0;
      for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
        // A single zero group is never compressed, and a run of equal length later on does not
        // replace the first. For 2001:db8:0:0:1:0:0:1 the result is "2001:db8::1:0:0:1".
        if (j - i > bestLen && j - i >= 2) {
          best = i;
          bestLen = j - i;
        }
        // Moves to the end of a zero run, or by one group when none started here.
        i = j == i ? i + 1 : j;
      }
      std::string s;
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          s += "::";
          i += bestLen - 1;
          continue;
        }
        // No separator follows "::", since it already ends with a colon.
        if (!s.empty() && s.back() != ':') s += ':';
        std::snprintf(buf, sizeof buf, "%x", (b[2 * i] << 8) | b[2 * i + 1]);
        s += buf;
      }
      return s;
    }
    b += 12;
  }
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

void Value::AppendJSON(std::string& out) const {
  switch (kind_) {
    // An absent value writes nothing.
    case Kind::kAbsent: break;
    case Kind::kText: detail::appendText(out, text_); break;
    case Kind::kInt: detail::appendInt(out, i_); break;
    case Kind::kUint: detail::appendUint(out, u_); break;
    case Kind::kDouble: detail::appendDouble(out, d_); break;
    case Kind::kFloat: detail::appendFloat(out, f_); break;
    case Kind::kBool: out += b_ ? "true" : "false"; break;
    // Raw text is appended verbatim, as JSON the caller has already built.
    case Kind::kRaw: out += text_; break;
  }
}

std::string Value::Natural() const {
  // Text comes back unescaped, as it was given.
  if (kind_ == Kind::kText) return text_;
  std::string s;
  AppendJSON(s);
  // A quoted scalar ("NaN", a time point) reads as its text.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace loglib
