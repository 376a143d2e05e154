#include "websocket/detail/FrameHeader.h"

namespace kyr::detail {

std::size_t EncodePayloadLength(std::uint8_t* aOut, std::uint64_t aLength, bool aMasked) {
  const std::uint8_t lMaskBit = aMasked ? cMaskBit : 0;
  if (aLength <= 125) {
    aOut[0] = static_cast<std::uint8_t>(lMaskBit | aLength);
    return 1;
  }
  if (aLength <= 0xFFFF) {
    aOut[0] = static_cast<std::uint8_t>(lMaskBit | 126);
    aOut[1] = static_cast<std::uint8_t>(aLength >> 8);
    aOut[2] = static_cast<std::uint8_t>(aLength);
    return 3;
  }
  aOut[0] = static_cast<std::uint8_t>(lMaskBit | 127);
  for (std::size_t i = 0; i < 8; ++i) aOut[1 + i] = static_cast<std::uint8_t>(aLength >> (56 - 8 * i));
  return 9;
}

std::size_t DecodeFrameHeader(const std::uint8_t* aData, std::size_t aSize, TFrameHeader& aHeader) {
  if (aSize < 2) return 0;
  aHeader.Fin = (aData[0] & cFin) != 0;
  aHeader.RSV = aData[0] & cRSVBits;
  aHeader.OpCode = aData[0] & cOpCodeBits;
  aHeader.Masked = (aData[1] & cMaskBit) != 0;
  const std::uint8_t lLength7 = aData[1] & 0x7F;
  const std::size_t lExtended = lLength7 == 126 ? 2 : (lLength7 == 127 ? 8 : 0);
  const std::size_t lSize = 2 + lExtended + (aHeader.Masked ? 4 : 0);
  if (aSize < lSize) return 0;
  if (lExtended == 0) {
    aHeader.Length = lLength7;
  } else {
    aHeader.Length = 0;
    for (std::size_t i = 0; i < lExtended; ++i) aHeader.Length = (aHeader.Length << 8) | aData[2 + i];
  }
  if (aHeader.Masked) {
    for (std::size_t i = 0; i < 4; ++i) aHeader.Key[i] = aData[2 + lExtended + i];
  }
  return lSize;
}

}  // namespace kyr::detail
