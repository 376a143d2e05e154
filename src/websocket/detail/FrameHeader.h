#pragma once

#include <cstddef>
#include <cstdint>

// The RFC 6455 frame header: its bits, its length forms, and the close codes a peer may send.
namespace kyr::detail {

constexpr std::uint8_t cFin = 0x80;
constexpr std::uint8_t cRSV1 = 0x40;
constexpr std::uint8_t cRSV2 = 0x20;
constexpr std::uint8_t cRSV3 = 0x10;
constexpr std::uint8_t cRSVBits = 0x70;
constexpr std::uint8_t cOpCodeBits = 0x0F;
constexpr std::uint8_t cMaskBit = 0x80;

// Wire opcodes.
constexpr std::uint8_t cWireContinuation = 0x0;
constexpr std::uint8_t cWireText = 0x1;
constexpr std::uint8_t cWireBinary = 0x2;
constexpr std::uint8_t cWireClose = 0x8;
constexpr std::uint8_t cWirePing = 0x9;
constexpr std::uint8_t cWirePong = 0xA;

// Largest header: two bytes, an eight-byte length and a masking key.
constexpr std::size_t cMaxFrameHeaderSize = 14;

inline bool IsControlWireOpcode(std::uint8_t aOpCode) {
  return (aOpCode & 0x08) != 0;
}

// The first byte of a frame.
inline std::uint8_t EncodeFirstByte(std::uint8_t aWireOpCode, bool aFin, std::uint8_t aRSV) {
  return static_cast<std::uint8_t>((aFin ? cFin : 0) | (aRSV & cRSVBits) | (aWireOpCode & cOpCodeBits));
}

// Writes the second byte and the extended length (shortest form) to aOut; returns the count (1, 3 or 9).
std::size_t EncodePayloadLength(std::uint8_t* aOut, std::uint64_t aLength, bool aMasked);

// Writes a whole header without the masking key; returns its size (2, 4 or 10).
inline std::size_t EncodeFrameHeader(std::uint8_t* aOut, std::uint8_t aFirstByte, std::uint64_t aLength,
                                     bool aMasked) {
  aOut[0] = aFirstByte;
  return 1 + EncodePayloadLength(aOut + 1, aLength, aMasked);
}

// A decoded header.
struct TFrameHeader {
  bool Fin = false;
  std::uint8_t RSV = 0;  // the bits as they stand in the first byte (0x70)
  std::uint8_t OpCode = 0;
  bool Masked = false;
  std::uint64_t Length = 0;
  std::uint8_t Key[4] = {0, 0, 0, 0};
};

// Decodes the header at the start of aData. Returns its size including the key, or 0 when aSize does not
// hold the whole header yet. Checks nothing beyond the layout.
std::size_t DecodeFrameHeader(const std::uint8_t* aData, std::size_t aSize, TFrameHeader& aHeader);

// A close code a peer may send (RFC 6455 7.4 and the IANA registry): 1000-1003, 1007-1014, 3000-4999.
inline bool IsValidCloseCode(int aCode) {
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1014) ||
         (aCode >= 3000 && aCode <= 4999);
}

}  // namespace kyr::detail
