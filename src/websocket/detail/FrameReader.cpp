#include "websocket/detail/FrameReader.h"

#include <algorithm>
#include <cstring>

namespace kyr::detail {

namespace {

// The whole header's size as far as the first aSize bytes tell it (2 until the second byte is known).
std::size_t RequiredHeaderSize(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 2) return 2;
  const std::uint8_t length7 = aData[1] & 0x7F;
  const std::size_t extended = length7 == 126 ? 2 : (length7 == 127 ? 8 : 0);
  return 2 + extended + ((aData[1] & cMaskBit) != 0 ? 4 : 0);
}

}  // namespace

void TFrameReader::Reset() {
  FHeader = TFrameHeader();
  FExtendedLength = false;
  FInPayload = false;
  FInMessage = false;
  FRemaining = 0;
  FPartialSize = 0;
  FPayload = nullptr;
  FPayloadSize = 0;
  FPayloadOffset = 0;
}

TFrameReader::TStatus TFrameReader::Fail(int aCode, const char* aText) {
  FFailCode = aCode;
  FFailText = aText;
  return TStatus::Fail;
}

TFrameReader::TStatus TFrameReader::Feed(const std::uint8_t* aData, std::size_t aSize,
                                         std::size_t& aConsumed) {
  aConsumed = 0;
  if (aSize == 0) return TStatus::NeedMore;
  return FInPayload ? ReadPayload(aData, aSize, aConsumed) : ReadHeader(aData, aSize, aConsumed);
}

bool TFrameReader::CheckHeader(const std::uint8_t* aData, std::size_t aSize) {
  // The checks run on as many bytes as have come, so a frame is refused as soon as its bytes say so.
  const std::uint8_t first = aData[0];
  const std::uint8_t opCode = first & cOpCodeBits;
  const bool control = IsControlWireOpcode(opCode);
  switch (opCode) {
    case cWireContinuation:
      if (!FInMessage) {
        Fail(1002, "Unfragmented message after continuation frame with FIN");
        return false;
      }
      break;
    case cWireText:
    case cWireBinary:
      if (FInMessage) {
        Fail(1002, opCode == cWireText ? "OpCode error, received opText after Continuation not finished"
                                       : "OpCode error, received opBinary after Continuation not finished");
        return false;
      }
      break;
    case cWireClose:
    case cWirePing:
    case cWirePong:
      break;
    default:
      Fail(1002, "Invalid Control OptCode");
      return false;
  }
  const std::uint8_t rSV = first & cRSVBits;
  if (rSV != 0) {
    if (!Rules.ExtensionNegotiated) {
      // RSV bits of continuation frames are not checked while no extension is negotiated.
      if (opCode != cWireContinuation) {
        Fail(1002, "Invalid value of RSV while no Extension Negotiated");
        return false;
      }
    } else if ((rSV & (cRSV2 | cRSV3)) != 0 || control) {
      // The extensions negotiate RSV1 only, and only for data frames.
      Fail(1002, "Invalid value of RSV for the negotiated Extension");
      return false;
    }
  }
  if (control && (first & cFin) == 0) {
    Fail(1002, "Control Message must not be fragmented");
    return false;
  }
  if (aSize < 2) return true;
  if ((aData[1] & cMaskBit) == 0 && Rules.MustBeMasked) {
    Fail(1002, "Message is not masked");
    return false;
  }
  const std::uint8_t length7 = aData[1] & 0x7F;
  if (length7 <= 125) {
    if (length7 <= Rules.MaxFrameLength) return true;
    Fail(1009, "Message too big");
    return false;
  }
  if (control) {
    Fail(1002, "Control frames are only allowed to have payload up to and including 125 octets");
    return false;
  }
  // Refused as soon as the length read so far cannot fit any more, so the value never overflows.
  const std::size_t extended = length7 == 126 ? 2 : 8;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < extended && 2 + i < aSize; ++i) {
    length = (length << 8) | aData[2 + i];
    if (length > Rules.MaxFrameLength) {
      Fail(1009, "Message too big");
      return false;
    }
  }
  return true;
}

TFrameReader::TStatus TFrameReader::ReadHeader(const std::uint8_t* aData, std::size_t aSize,
                                               std::size_t& aConsumed) {
  const std::uint8_t* header = aData;
  std::size_t have = aSize;
  if (FPartialSize > 0) {
    // Topped up in at most two rounds: up to the second byte, then up to the size it announces.
    for (int round = 0; round < 2 && aConsumed < aSize; ++round) {
      const std::size_t want = RequiredHeaderSize(FPartial, FPartialSize);
      const std::size_t take = std::min(want - std::min(want, FPartialSize), aSize - aConsumed);
      std::memcpy(FPartial + FPartialSize, aData + aConsumed, take);
      FPartialSize += take;
      aConsumed += take;
    }
    header = FPartial;
    have = FPartialSize;
  }
  if (!CheckHeader(header, have)) {
    // The header is dropped; the bytes after it start the next frame.
    if (FPartialSize == 0) aConsumed = std::min(aSize, RequiredHeaderSize(aData, aSize));
    FPartialSize = 0;
    return TStatus::Fail;
  }
  // A fresh record each time: the decoder leaves the key of an unmasked frame as it found it.
  FHeader = TFrameHeader();
  const std::size_t size = DecodeFrameHeader(header, have, FHeader);
  if (size == 0) {
    if (FPartialSize == 0) {
      // Less than a header: kept until the rest comes (fewer than cMaxFrameHeaderSize bytes).
      std::memcpy(FPartial, aData, aSize);
      FPartialSize = aSize;
      aConsumed = aSize;
    }
    return TStatus::NeedMore;
  }
  if (FPartialSize == 0) aConsumed = size;
  FPartialSize = 0;
  FExtendedLength = (header[1] & 0x7F) > 125;
  if (!IsControlWireOpcode(FHeader.OpCode)) FInMessage = !FHeader.Fin;
  FRemaining = FHeader.Length;
  FInPayload = FRemaining > 0;
  FPayloadSize = 0;
  return TStatus::Header;
}

TFrameReader::TStatus TFrameReader::ReadPayload(const std::uint8_t* aData, std::size_t aSize,
                                                std::size_t& aConsumed) {
  const auto piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(FRemaining, std::min(aSize, Rules.MaxPayloadPiece)));
  FPayload = aData;
  FPayloadSize = piece;
  FPayloadOffset = FHeader.Length - FRemaining;
  FRemaining -= piece;
  FInPayload = FRemaining > 0;
  aConsumed = piece;
  return TStatus::Payload;
}

}  // namespace kyr::detail
