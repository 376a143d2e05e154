/*
 * Compresses and restores payloads for x-webkit-deflate-frame. InflateFrame is the sending side
 * and compresses; DeflateFrame is the receiving side and decompresses. One window size serves both
 * directions, and a std::exception from either stream comes back as false.
 */
#include "websocket/kyrWebSocket_Extension_DeflateFrame.h"

#include <exception>

namespace kyr {

namespace {
constexpr int cDeflateFrameLevel = 6;
// The lowest zlib memory level, which saves memory per connection at the cost of compression
// ratio.
constexpr int cDeflateFrameMemLevel = 1;
}  // namespace

TkyrWSExtension_DeflateFrame::TkyrWSExtension_DeflateFrame() {
  FHeaderExtension = "x-webkit-deflate-frame";
}

TkyrWSExtension_DeflateFrame::~TkyrWSExtension_DeflateFrame() = default;

void TkyrWSExtension_DeflateFrame::SetWindowBits(int aValue) {
  CheckWindowBits(aValue);
  FWindowBits = aValue;
}

std::string TkyrWSExtension_DeflateFrame::GetName() const {
  return "x-webkit-deflate-frame";
}

bool TkyrWSExtension_DeflateFrame::DecodeExtension(std::string_view aEntry) {
  return ContainsText(aEntry, "x-webkit-deflate-frame");
}

void TkyrWSExtension_DeflateFrame::DecodeHeader(std::uint8_t aFirstByte) {
  // 0x40 is the RSV1 bit: a first byte of 0xC1 is a compressed text message, 0x81 a plain one.
  FMessageCompressed = (aFirstByte & 0x40) != 0;
}

void TkyrWSExtension_DeflateFrame::EncodeHeader(std::uint8_t& aFirstByte) const {
  if (Active) aFirstByte |= 0x40;
}

void TkyrWSExtension_DeflateFrame::Assign(const TkyrWSExtension_Base& aSource) {
  TkyrWSExtension_Base::Assign(aSource);
  // The base copy leaves Mode out. The window size follows only when the source is of this same
  // type.
  Mode = aSource.Mode;
  if (const auto* source = dynamic_cast<const TkyrWSExtension_DeflateFrame*>(&aSource))
    FWindowBits = source->FWindowBits;
}

bool TkyrWSExtension_DeflateFrame::InflateFrame(TBytes& aStream) {
  try {
    FDeflater.Compress(aStream, cDeflateFrameLevel, FWindowBits, cDeflateFrameMemLevel, false);
    return true;
  } catch (const std::exception&) {
    FDeflater.Clear();
    return false;
  }
}

bool TkyrWSExtension_DeflateFrame::DeflateFrame(TBytes& aStream) {
  FOutputLimitPassed = false;
  try {
    // Decompress returns false when the output passes MaxOutput. On an exception the flag keeps
    // the false set above, which lets the caller tell bad data from an oversized payload.
    FOutputLimitPassed = !FInflater.Decompress(aStream, FWindowBits, false, MaxOutput);
    return !FOutputLimitPassed;
  } catch (const std::exception&) {
    FInflater.Clear();
    return false;
  }
}

}  // namespace kyr
