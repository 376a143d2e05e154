/*
 * Turns a payload length and mask bit into header bytes and reads whole headers back, with
 * multi-byte lengths in network byte order. The encoder leaves the masking key to its caller,
 * while the decoder copies it out.
 */
#include "websocket/detail/FrameHeader.h"

namespace kyr::detail {

std::size_t EncodePayloadLength(std::uint8_t* aOut, std::uint64_t aLength, bool aMasked) {
  const std::uint8_t maskBit = aMasked ? cMaskBit : 0;
  if (aLength <= 125) {
    aOut[0] = static_cast<std::uint8_t>(maskBit | aLength);
    return 1;
  }
  if (aLength <= 0xFFFF) {
    // A length of 300 (0x012C) becomes 126, 0x01, 0x2C, with the mask bit added to the first of
    // them.
    aOut[0] = static_cast<std::uint8_t>(maskBit | 126);
    aOut[1] = static_cast<std::uint8_t>(aLength >> 8);
    aOut[2] = static_cast<std::uint8_t>(aLength);
    return 3;
  }
  aOut[0] = static_cast<std::uint8_t>(maskBit | 127);
  for (std::size_t i = 0; i < 8; ++i) aOut[1 + i] = static_cast<std::uint8_t>(aLength >> (56 - 8 * i));
  return 9;
}

std::size_t DecodeFrameHeader(const std::uint8_t* aData, std::size_t aSize, TFrameHeader& aHeader) {
  if (aSize < 2) return 0;
  aHeader.Fin = (aData[0] & cFin) != 0;
  aHeader.RSV = aData[0] & cRSVBits;
  aHeader.OpCode = aData[0] & cOpCodeBits;
  aHeader.Masked = (aData[1] & cMaskBit) != 0;
  const std::uint8_t length7 = aData[1] & 0x7F;
  const std::size_t extended = length7 == 126 ? 2 : (length7 == 127 ? 8 : 0);
  const std::size_t size = 2 + extended + (aHeader.Masked ? 4 : 0);
  // The second byte alone settles the size, so nothing past aSize is read. On this return aHeader
  // is already partly overwritten.
  if (aSize < size) return 0;
  if (extended == 0) {
    aHeader.Length = length7;
  } else {
    aHeader.Length = 0;
    for (std::size_t i = 0; i < extended; ++i) aHeader.Length = (aHeader.Length << 8) | aData[2 + i];
  }
  if (aHeader.Masked) {
    for (std::size_t i = 0; i < 4; ++i) aHeader.Key[i] = aData[2 + extended + i];
  }
  return size;
}

}  // namespace kyr::detail
