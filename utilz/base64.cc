#include "utilz/base64.h"

#include <openssl/evp.h>

#include "utilz/format.h"

namespace utilz {

namespace {

// The 6-bit value of a character of the standard alphabet, or -1.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error badByte(size_t at) { return Error::New(Sprintf("invalid base64 text at byte %d", at)); }

}  // namespace

std::string EncodeBase64(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  // The library's block decoder accepts white space and stray bits, so the
  // text is vetted here first.
  if (text.size() % 4 != 0) return badByte(text.size() - text.size() % 4);
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  const size_t body = text.size() - padding;
  for (size_t i = 0; i < body; ++i) {
    if (sextet(static_cast<unsigned char>(text[i])) < 0) return badByte(i);
  }
  if (padding > 0) {
    // The bits below the last full byte must be zero.
    const int last = sextet(static_cast<unsigned char>(text[body - 1]));
    if ((padding == 1 && (last & 0x03) != 0) || (padding == 2 && (last & 0x0f) != 0)) {
      return badByte(body - 1);
    }
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return badByte(0);
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace utilz
