#include "websocket/detail/Masking.h"

#include <cstring>

namespace kyr::detail {

void MaskBytes(std::uint8_t* aDest, const std::uint8_t* aSrc, std::size_t aSize, const TMaskingKey& aKey,
               std::size_t aOffset) {
  // Eight bytes at a time with the key rotated to the offset.
  std::uint8_t key8[8];
  for (std::size_t i = 0; i < 8; ++i) key8[i] = aKey[(i + aOffset) & 3];
  std::uint64_t key;
  std::memcpy(&key, key8, sizeof key);
  std::size_t i = 0;
  for (; i + 8 <= aSize; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, aSrc + i, sizeof word);
    word ^= key;
    std::memcpy(aDest + i, &word, sizeof word);
  }
  for (; i < aSize; ++i) aDest[i] = static_cast<std::uint8_t>(aSrc[i] ^ key8[i & 7]);
}

}  // namespace kyr::detail
