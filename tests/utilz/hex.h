// Hex helpers for the digest and signature tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Gives two lowercase digits per byte, high nibble first; for example, 0xA5 becomes "a5".
inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<std::uint8_t> out;
  // Digits are read in pairs, so an odd trailing digit is left out: "abc" yields the single byte
  // 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// Gives the same bytes as FromHex, held in a std::string so they can be compared with file
// contents.
inline std::string BytesOf(std::string_view hex) {
  std::vector<std::uint8_t> b = FromHex(hex);
  return std::string(b.begin(), b.end());
}
