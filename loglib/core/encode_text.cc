#include "core/encode_text.h"

#include <array>
#include <cstddef>

#include "utilz/hex.h"

namespace loglib::detail {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (a lead byte of 0x80 or
// more), or 0 when it is not one: no overlong forms, surrogates or code
// points past U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes that go out as they are: printable ASCII but the quote, the
// backslash, the apostrophe and '<'.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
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
          out += "\xef\xbf\xbd";
        } else {
          out += "\\u00";
          utilz::AppendHexByte(out, c);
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
  out += ",\"";
  appendEscaped(out, key);
  out += "\":";
}

}  // namespace loglib::detail
