/*
 * Empties byte buffers, swapping with a temporary because clear() alone keeps the capacity.
 */
#include "websocket/detail/MessageBuffer.h"

namespace kyr::detail {

void ReleaseIfHuge(std::vector<std::uint8_t>& aBuffer) {
  if (aBuffer.capacity() > cKeptMessageCapacity) {
    std::vector<std::uint8_t>().swap(aBuffer);
  } else {
    aBuffer.clear();
  }
}

}  // namespace kyr::detail
