#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "websocket/detail/FrameHeader.h"
#include "websocket/detail/Masking.h"

// The sending side's counterpart of TFrameReader: whole frames, header, key and payload, in one buffer.
namespace kyr::detail {

// Writes a header (shortest length form) and, when aKey is given, the mask bit and the key; returns its
// size. aOut must hold cMaxFrameHeaderSize bytes.
std::size_t WriteFrameHeader(std::uint8_t* aOut, std::uint8_t aWireOpCode, bool aFin, std::uint8_t aRSV,
                             std::uint64_t aLength, const TMaskingKey* aKey);

// Replaces aFrame's contents with a whole frame: the header and the payload, masked with aKey when given.
// aFrame's capacity is kept, so steady traffic allocates nothing.
void WriteFrame(std::vector<std::uint8_t>& aFrame, std::uint8_t aWireOpCode, bool aFin, std::uint8_t aRSV,
                const std::uint8_t* aPayload, std::size_t aSize, const TMaskingKey* aKey);

}  // namespace kyr::detail
