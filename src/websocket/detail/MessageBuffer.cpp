#include "websocket/detail/MessageBuffer.h"

namespace kyr::detail {

void ReleaseIfHuge(std::vector<std::uint8_t>& aBuffer) {
  if (aBuffer.capacity() > cKeptMessageCapacity) {
    std::vector<std::uint8_t>().swap(aBuffer);
  } else {
    aBuffer.clear();
  }
}

void TMessageBuffer::Append(std::vector<std::uint8_t>& aPayload) {
  if (FBytes.empty()) {
    FBytes.swap(aPayload);
  } else {
    FBytes.insert(FBytes.end(), aPayload.begin(), aPayload.end());
  }
  aPayload.clear();
}

}  // namespace kyr::detail
