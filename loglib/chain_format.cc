/*
 * Holds the byte-level pieces of the chain format: an HMAC-SHA-256 wrapper over OpenSSL's EVP_MAC,
 * lowercase hex encoding, the mac suffix that closes a signed line, and the writer and strict
 * parser of a start line body. appendStartLineBody and parseStartLineBody must change together,
 * because the parser accepts only the exact member order and literals the writer emits. wipe
 * clears key material.
 */
#include "chain_format.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <charconv>

namespace loglib::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Only lowercase digits are accepted, so hex with uppercase letters is rejected.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes `lit` off the front of s.
bool take(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Takes everything up to the next double quote, and the quote.
bool takeUntilQuote(std::string_view& s, std::string_view& value) {
  const auto q = s.find('"');
  if (q == std::string_view::npos) return false;
  value = s.substr(0, q);
  s.remove_prefix(q + 1);
  return true;
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

}  // namespace

HmacSha256::HmacSha256() {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // If the fetch fails, ctx_ stays null and every SetKey returns false.
  if (mac != nullptr) {
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
  }
}

HmacSha256::~HmacSha256() {
  // Freeing the context cleanses the keyed state.
  if (ctx_ != nullptr) EVP_MAC_CTX_free(ctx_);
}

bool HmacSha256::SetKey(std::string_view key) {
  keyed_ = false;
  // An empty key is refused, so an empty chain secret leaves the wrapper unkeyed.
  if (ctx_ == nullptr || key.empty()) return false;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // keyed_ is true only after a successful init, so Sum refuses to run on a failed or unset key.
  keyed_ = EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
  return keyed_;
}

bool HmacSha256::Sum(std::string_view data, const Mac& chain, Mac& out) {
  if (!keyed_) return false;
  // A null key restarts from the state the key left.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return false;
  if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) return false;
  if (EVP_MAC_update(ctx_, chain.data(), chain.size()) != 1) return false;
  std::size_t n = 0;
  // The length check turns a short digest into a failure rather than a partly filled mac.
  return EVP_MAC_final(ctx_, out.data(), &n, out.size()) == 1 && n == out.size();
}

void appendHexBytes(std::string& out, const unsigned char* p, std::size_t n) {
  const std::size_t at = out.size();
  // Grows out once, then writes each byte as two digits, high nibble first: 0xa5 becomes "a5".
  out.resize(at + 2 * n);
  char* d = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) {
    d[2 * i] = kHex[p[i] >> 4];
    d[2 * i + 1] = kHex[p[i] & 15];
  }
}

void appendMacSuffix(std::string& out, const Mac& mac) {
  // Closes a body that was cut before its "}\n": `{"a":1` becomes `{"a":1,"mac":"<hex>"}\n`.
  out.append(",\"mac\":\"", 8);
  appendHexBytes(out, mac.data(), mac.size());
  out.append("\"}\n", 3);
}

std::optional<Mac> parseMacHex(std::string_view hex) {
  // Exactly 64 lowercase digits, read as 32 bytes; anything else gives no mac.
  if (hex.size() != 64) return std::nullopt;
  Mac m{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    m[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return m;
}

void appendStartLineBody(std::string& out, const StartLine& s) {
  out += "{\"time\":\"";
  out += s.time;
  out += "\",\"level\":\"info\",\"service\":\"";
  out += s.service;
  out += "\",\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"";
  out += s.chainID;
  out += "\",\"chain_seq\":\"";
  char num[24];
  const auto r = std::to_chars(num, num + sizeof num, s.seq);
  out.append(num, r.ptr);
  out += '"';
  // Segment 0 has no prev_mac. Later segments carry the last chain value of the segment before.
  if (s.prevMac) {
    out += ",\"prev_mac\":\"";
    appendHexBytes(out, s.prevMac->data(), s.prevMac->size());
    out += '"';
  }
}

std::optional<StartLine> parseStartLineBody(std::string_view b) {
  StartLine s;
  std::string_view v;
  // Values run to the first quote, and nothing is unescaped.
  if (!take(b, "{\"time\":\"") || !takeUntilQuote(b, v)) return std::nullopt;
  s.time = v;
  if (!take(b, ",\"level\":\"info\",\"service\":\"") || !takeUntilQuote(b, v)) return std::nullopt;
  s.service = v;
  if (!take(b, ",\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"") || !takeUntilQuote(b, v)) return std::nullopt;
  if (v.size() != 32 || !isLowerHex(v)) return std::nullopt;
  s.chainID = v;
  if (!take(b, ",\"chain_seq\":\"") || !takeUntilQuote(b, v)) return std::nullopt;
  // Decimal without leading zeros, as written.
  if (v.empty() || (v.size() > 1 && v[0] == '0')) return std::nullopt;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), s.seq);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  if (take(b, ",\"prev_mac\":\"")) {
    if (!takeUntilQuote(b, v)) return std::nullopt;
    s.prevMac = parseMacHex(v);
    if (!s.prevMac) return std::nullopt;
  }
  // The body must end after its last member, so the mac suffix has to be stripped before parsing.
  if (!b.empty()) return std::nullopt;
  return s;
}

void wipe(std::string& s) {
  // OPENSSL_cleanse is used so the compiler cannot optimise the overwrite away.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace loglib::detail
