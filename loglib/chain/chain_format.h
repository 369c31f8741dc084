// The signed-line format shared by the signing writer and the verifier.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loglib::detail {

using Mac = std::array<unsigned char, 32>;

// `,"mac":"` + 64 hex digits + `"}`: what a signed line carries after the
// line's own bytes without their closing brace.
constexpr std::size_t kMacSuffixLen = 8 + 64 + 2;

// HMAC-SHA-256 under one key. The key is set once, into the hash states
// after the inner and outer pads; every Sum starts from copies of them
// instead of keying again.
class HmacSha256 {
 public:
  HmacSha256();
  ~HmacSha256();  // wipes the keyed states
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // False when the crypto library refuses (an empty key included).
  bool SetKey(std::string_view key);
  // HMAC(key, data ‖ chain); false on a library failure.
  bool Sum(std::string_view data, const Mac& chain, Mac& out);

 private:
  struct States;
  std::unique_ptr<States> st_;
  bool keyed_ = false;
};

// Appends `,"mac":"<hex>"}` and a line feed.
void appendMacSuffix(std::string& out, const Mac& mac);
// 64 lowercase hex digits to bytes; nothing for anything else.
std::optional<Mac> parseMacHex(std::string_view hex);

// The members of a start line, pieces 1 to 16: everything the HMAC covers.
struct StartLine {
  std::string time;  // "YYYY-MM-DD hh:mm:ss.mmm"
  std::string service;
  std::string chainID;
  std::uint64_t seq = 0;
  std::optional<Mac> prevMac;
};

// Appends the covered part of a start line (no mac, no closing brace).
void appendStartLineBody(std::string& out, const StartLine& s);

// Reads the covered part of a line as a start line when it has exactly that
// shape; chain_v must be "2".
std::optional<StartLine> parseStartLineBody(std::string_view body);

// Wipes a buffer that held key bytes.
void wipe(std::string& s);

}  // namespace loglib::detail
