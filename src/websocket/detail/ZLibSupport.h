#pragma once

// next_in of zlib's stream is then a pointer to const.
#ifndef ZLIB_CONST
#define ZLIB_CONST
#endif
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

// What the kept deflate and inflate streams share: the payload form of RFC 7692 and zlib's counter width.
namespace kyr::detail {

// The tail that a sync flush writes (an empty stored block's LEN and NLEN): the sender drops it from each
// payload, the receiver puts it back.
inline constexpr std::array<std::uint8_t, 4> cSyncTail = {0x00, 0x00, 0xFF, 0xFF};

// zlib counts in uInt; longer buffers are fed in slices.
inline constexpr std::size_t cMaxSlice = std::size_t{1} << 30;

inline uInt SliceOf(std::size_t aRemaining) {
  return static_cast<uInt>(std::min(aRemaining, cMaxSlice));
}

}  // namespace kyr::detail
