/*
 * Holds IP addresses as 4 or 16 raw bytes and converts them to and from text with inet_pton. Any
 * other nonzero length marks the address odd. An odd or empty address prints as an empty string,
 * and an IPv4-mapped IPv6 address prints in dotted IPv4 form.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "loglib/value.h"

namespace loglib {

// A nonzero length other than 4 or 16 records only its length and the odd flag; no bytes are
// copied.
IPAddress::IPAddress(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 4 || bytes.size() == 16) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
    len_ = bytes.size();
  } else if (!bytes.empty()) {
    odd_ = true;
    len_ = bytes.size();
  }
}

IPAddress IPAddress::Parse(std::string_view text) {
  std::string s(text);
  std::uint8_t buf[16];
  // One 16-byte buffer serves both families; text that neither family parses gives a
  // default-constructed address.
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IPAddress(std::span<const std::uint8_t>(buf, 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IPAddress(std::span<const std::uint8_t>(buf, 16));
  return IPAddress();
}

std::string IPAddress::String() const {
  char buf[64];
  const std::uint8_t* b = bytes_.data();
  if (odd_ || len_ == 0) return "";
  if (len_ == 16) {
    bool mapped = b[10] == 0xff && b[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
    if (!mapped) {
      // Canonical text: lower case, the longest run (of two or more) of zero
      // groups compressed, the first such run on a tie.
      int best = -1, bestLen = 0;
      for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
        if (j - i > bestLen && j - i >= 2) {
          best = i;
          bestLen = j - i;
        }
        // Jumping past a zero run counts it once; a nonzero group advances by one.
        i = j == i ? i + 1 : j;
      }
      std::string s;
      for (int i = 0; i < 8; ++i) {
        if (i == best) {
          s += "::";
          // For 2001:db8:0:0:0:0:0:1, best is 2 and bestLen is 5, so groups 2 to 6 become "::" and
          // the result is "2001:db8::1".
          i += bestLen - 1;
          continue;
        }
        // No colon is added right after "::", because s already ends in ':'.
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

}  // namespace loglib
