// Hex digits: the one table of each case, bytes to digits and digits back.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace utilz {

// The digits of each case, indexed by their value.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends the byte as two digits.
inline void AppendHexByte(std::string& out, unsigned char b, bool upper = false) {
  const char* digits = upper ? kHexUpper : kHexLower;
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Appends two lowercase digits per byte.
void AppendHex(std::string& out, const unsigned char* p, std::size_t n);
inline void AppendHex(std::string& out, std::string_view bytes) {
  AppendHex(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

namespace hex_detail {
// Each byte's value as a hex digit (lowercase only, or either case); 0xff
// for every other byte.
constexpr std::array<unsigned char, 256> valueTable(bool upperToo) {
  std::array<unsigned char, 256> t{};
  t.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'a' + 10);
  if (upperToo) {
    for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<unsigned char>(c - 'A' + 10);
  }
  return t;
}
inline constexpr std::array<unsigned char, 256> kLowerValues = valueTable(false);
inline constexpr std::array<unsigned char, 256> kAnyCaseValues = valueTable(true);
}  // namespace hex_detail

// The value of a lowercase hex digit; 0xff for any other byte. A table
// look-up without a branch, so a caller checking many digits can test the
// high bits of all of them once.
constexpr unsigned char LowerHexValue(char c) { return hex_detail::kLowerValues[static_cast<unsigned char>(c)]; }
// The same for a digit of either case.
constexpr unsigned char HexValue(char c) { return hex_detail::kAnyCaseValues[static_cast<unsigned char>(c)]; }

// Whether every byte of s is a lowercase hex digit (true for empty s).
bool IsLowerHex(std::string_view s);

}  // namespace utilz
