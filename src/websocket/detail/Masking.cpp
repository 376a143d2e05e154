#include "websocket/detail/Masking.h"

#include <cstring>

namespace kyr::detail {

void MaskBytes(std::uint8_t* aDest, const std::uint8_t* aSrc, std::size_t aSize, const TMaskingKey& aKey,
               std::size_t aOffset) {
  // Eight bytes at a time with the key rotated to the offset.
  std::uint8_t lKey8[8];
  for (std::size_t i = 0; i < 8; ++i) lKey8[i] = aKey[(i + aOffset) & 3];
  std::uint64_t lKey;
  std::memcpy(&lKey, lKey8, sizeof lKey);
  std::size_t i = 0;
  for (; i + 8 <= aSize; i += 8) {
    std::uint64_t lWord;
    std::memcpy(&lWord, aSrc + i, sizeof lWord);
    lWord ^= lKey;
    std::memcpy(aDest + i, &lWord, sizeof lWord);
  }
  for (; i < aSize; ++i) aDest[i] = static_cast<std::uint8_t>(aSrc[i] ^ lKey8[i & 7]);
}

}  // namespace kyr::detail
