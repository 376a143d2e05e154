/*
 * Declares the per-frame compression extension, which keeps one compressor and one decompressor so
 * that history runs on from frame to frame. Each connection therefore needs its own object, and
 * frames must pass through it in wire order.
 */
#pragma once

#include <string>
#include <string_view>

#include "websocket/kyrWebSocket_Extension_Base.h"

namespace kyr {

// "x-webkit-deflate-frame": the older extension; the history is always used.
class TkyrWSExtension_DeflateFrame : public TkyrWSExtension_Base {
 public:
  TkyrWSExtension_DeflateFrame();
  ~TkyrWSExtension_DeflateFrame() override;

  int GetWindowBits() const { return FWindowBits; }
  void SetWindowBits(int aValue);

  bool DecodeExtension(std::string_view aEntry) override;
  void DecodeHeader(std::uint8_t aFirstByte) override;
  void EncodeHeader(std::uint8_t& aFirstByte) const override;
  std::string GetName() const override;
  void Assign(const TkyrWSExtension_Base& aSource) override;

  bool InflateFrame(TBytes& aStream) override;
  bool DeflateFrame(TBytes& aStream) override;

 private:
  // Used for compressing and decompressing alike; SetWindowBits keeps it within 8 to 15.
  int FWindowBits = 15;
  detail::TDeflateStream FDeflater;
  detail::TInflateStream FInflater;
};

}  // namespace kyr
