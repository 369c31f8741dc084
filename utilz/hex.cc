/*
 * Appends the lowercase hex of a byte range to a string, two digits per byte, using SSE2 for whole
 * 16-byte blocks and a table loop for the rest, and tests whether text holds only lowercase hex
 * digits.
 */
#include "utilz/hex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace utilz {

void AppendHex(std::string& out, const unsigned char* p, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + 2 * n);
  char* d = out.data() + at;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Every signed log line carries 64 digits: 16 bytes at a time, nibbles
  // interleaved, then '0' added and the gap from '9' to 'a' where above 9.
  const __m128i low4 = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i gap = _mm_set1_epi8('a' - '0' - 10);
  const auto digits = [&](__m128i x) {
    return _mm_add_epi8(_mm_add_epi8(x, zero), _mm_and_si128(_mm_cmpgt_epi8(x, nine), gap));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // The 16-bit shift pulls the neighbouring byte's low bits into the top nibble; the mask drops
    // them.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    const __m128i lo = _mm_and_si128(v, low4);
    // Interleaving puts each high nibble first, so byte 0xab becomes 10, 11, then 'a', 'b'.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i + 16), digits(_mm_unpackhi_epi8(hi, lo)));
  }
#endif
  // Covers the last bytes short of a block.
  for (; i < n; ++i) {
    d[2 * i] = kHexLower[p[i] >> 4];
    d[2 * i + 1] = kHexLower[p[i] & 15];
  }
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (LowerHexValue(c) == 0xff) return false;
  }
  return true;
}

}  // namespace utilz
