/*
 * Lays out one frame by building the header in a stack array first, since its size (2 to 14 bytes)
 * fixes where the payload starts.
 */
#include "websocket/detail/FrameWriter.h"

#include <cstring>

namespace kyr::detail {

std::size_t WriteFrameHeader(std::uint8_t* aOut, std::uint8_t aWireOpCode, bool aFin, std::uint8_t aRSV,
                             std::uint64_t aLength, const TMaskingKey* aKey) {
  std::size_t size =
      EncodeFrameHeader(aOut, EncodeFirstByte(aWireOpCode, aFin, aRSV), aLength, aKey != nullptr);
  // The key follows the length directly: a masked 300-byte payload gives 4 + 4 = 8 header bytes.
  if (aKey != nullptr) {
    std::memcpy(aOut + size, aKey->data(), aKey->size());
    size += aKey->size();
  }
  return size;
}

void WriteFrame(std::vector<std::uint8_t>& aFrame, std::uint8_t aWireOpCode, bool aFin, std::uint8_t aRSV,
                const std::uint8_t* aPayload, std::size_t aSize, const TMaskingKey* aKey) {
  std::uint8_t header[cMaxFrameHeaderSize];
  const std::size_t headerSize = WriteFrameHeader(header, aWireOpCode, aFin, aRSV, aSize, aKey);
  // aPayload must not point into aFrame, which may reallocate here and is overwritten from its
  // start.
  aFrame.resize(headerSize + aSize);
  std::memcpy(aFrame.data(), header, headerSize);
  // With no payload, aPayload may be null, which memcpy does not allow even for zero bytes.
  if (aSize == 0) return;
  if (aKey != nullptr) {
    MaskBytes(aFrame.data() + headerSize, aPayload, aSize, *aKey);
  } else {
    std::memcpy(aFrame.data() + headerSize, aPayload, aSize);
  }
}

}  // namespace kyr::detail
