// The one-block hash states of the pads are what make a line cost one hash
// pass; the higher-level MAC interface copies provider contexts per line
// and costs about a third more.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "chain/chain_format.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>

#include "utilz/hex.h"

namespace loglib::detail {

namespace {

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

}  // namespace

struct HmacSha256::States {
  SHA256_CTX inner, outer;
};

HmacSha256::HmacSha256() : st_(std::make_unique<States>()) {}

HmacSha256::~HmacSha256() { OPENSSL_cleanse(st_.get(), sizeof(States)); }

bool HmacSha256::SetKey(std::string_view key) {
  keyed_ = false;
  if (key.empty()) return false;
  unsigned char k[SHA256_CBLOCK] = {};
  if (key.size() > sizeof k) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char ipad[SHA256_CBLOCK], opad[SHA256_CBLOCK];
  for (std::size_t i = 0; i < sizeof k; ++i) {
    ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  }
  keyed_ = SHA256_Init(&st_->inner) == 1 && SHA256_Update(&st_->inner, ipad, sizeof ipad) == 1 &&
           SHA256_Init(&st_->outer) == 1 && SHA256_Update(&st_->outer, opad, sizeof opad) == 1;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return keyed_;
}

bool HmacSha256::Sum(std::string_view data, const Mac& chain, Mac& out) {
  if (!keyed_) return false;
  unsigned char inner[SHA256_DIGEST_LENGTH];
  SHA256_CTX c = st_->inner;
  bool ok = SHA256_Update(&c, data.data(), data.size()) == 1 && SHA256_Update(&c, chain.data(), chain.size()) == 1 &&
            SHA256_Final(inner, &c) == 1;
  c = st_->outer;
  ok = ok && SHA256_Update(&c, inner, sizeof inner) == 1 && SHA256_Final(out.data(), &c) == 1;
  return ok;
}

// Exact text: signed logs and their verifier, here and in the start line.
void appendMacSuffix(std::string& out, const Mac& mac) {
  out.append(",\"mac\":\"", 8);
  utilz::AppendHex(out, mac.data(), mac.size());
  out.append("\"}\n", 3);
}

std::optional<Mac> parseMacHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  // Every line of a verified log comes through here: no branch per digit,
  // one check of the high bits at the end.
  Mac m{};
  unsigned bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned hi = utilz::LowerHexValue(hex[2 * i]);
    const unsigned lo = utilz::LowerHexValue(hex[2 * i + 1]);
    bad |= hi | lo;
    m[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if ((bad & 0xf0) != 0) return std::nullopt;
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
  if (s.prevMac) {
    out += ",\"prev_mac\":\"";
    utilz::AppendHex(out, s.prevMac->data(), s.prevMac->size());
    out += '"';
  }
}

std::optional<StartLine> parseStartLineBody(std::string_view b) {
  StartLine s;
  std::string_view v;
  if (!take(b, "{\"time\":\"") || !takeUntilQuote(b, v)) return std::nullopt;
  s.time = v;
  if (!take(b, ",\"level\":\"info\",\"service\":\"") || !takeUntilQuote(b, v)) return std::nullopt;
  s.service = v;
  if (!take(b, ",\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"") || !takeUntilQuote(b, v)) return std::nullopt;
  if (v.size() != 32 || !utilz::IsLowerHex(v)) return std::nullopt;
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
  if (!b.empty()) return std::nullopt;
  return s;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace loglib::detail
