#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// RFC 6455 masking: byte i of a payload xor key[i mod 4].
namespace kyr::detail {

using TMaskingKey = std::array<std::uint8_t, 4>;

// aDest[i] = aSrc[i] ^ aKey[(i + aOffset) mod 4]; aDest may equal aSrc. aOffset lets a payload be masked
// in pieces.
void MaskBytes(std::uint8_t* aDest, const std::uint8_t* aSrc, std::size_t aSize, const TMaskingKey& aKey,
               std::size_t aOffset = 0);

}  // namespace kyr::detail
