#include "websocket/detail/Utf8Checker.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kyr::detail {

namespace {

constexpr std::uint64_t cHighBits = 0x8080808080808080ULL;

// Index of the first byte at or after aPos that is not ASCII (aSize when none). Exchange texts are almost
// all ASCII, so this is where the time goes: 64 or 32 bytes per step, then 8.
std::size_t SkipASCII(const std::uint8_t* aData, std::size_t aPos, std::size_t aSize) {
#if defined(__SSE2__)
  while (aPos + 64 <= aSize) {
    const auto* p = reinterpret_cast<const __m128i*>(aData + aPos);
    const __m128i all = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                                     _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
    if (_mm_movemask_epi8(all) != 0) break;
    aPos += 64;
  }
#endif
  while (aPos + 32 <= aSize) {
    std::uint64_t w[4];
    std::memcpy(w, aData + aPos, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & cHighBits) != 0) break;
    aPos += 32;
  }
  while (aPos + 8 <= aSize) {
    std::uint64_t w;
    std::memcpy(&w, aData + aPos, sizeof w);
    if ((w & cHighBits) != 0) break;
    aPos += 8;
  }
  while (aPos < aSize && aData[aPos] < 0x80) ++aPos;
  return aPos;
}

}  // namespace

bool IsValidUTF8(const std::uint8_t* aData, std::size_t aSize) {
  std::size_t i = SkipASCII(aData, 0, aSize);
  while (i < aSize) {
    const std::uint8_t b = aData[i];
    if (b < 0x80) {
      i = SkipASCII(aData, i, aSize);
      continue;
    }
    std::size_t len = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3;
      low = 0xA0;  // no overlong forms
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3;
      high = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
      len = 4;
      low = 0x90;  // no overlong forms
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4;
      high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (aSize - i < len) return false;
    if (aData[i + 1] < low || aData[i + 1] > high) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((aData[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace kyr::detail
