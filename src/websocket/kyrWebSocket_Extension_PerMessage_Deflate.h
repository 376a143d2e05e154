/*
 * Declares the per-message compression extension, with separate window sizes and history flags for
 * what the server and the client compress. Both endpoints hold the full set, and Mode decides
 * which half applies to sending and which to receiving. The two streams can carry history between
 * messages, so an object must serve one connection only.
 */
#pragma once

#include <string>
#include <string_view>

#include "websocket/kyrWebSocket_Extension_Base.h"

namespace kyr {

// "permessage-deflate" (RFC 7692).
class TkyrWSExtension_PerMessage_Deflate : public TkyrWSExtension_Base {
 public:
  // The server starts every message without history.
  bool ServerNoContextTakeOver = false;
  // The client starts every message without history.
  bool ClientNoContextTakeOver = false;
  // zlib memory level of compression.
  int MemLevel = 9;

  TkyrWSExtension_PerMessage_Deflate();
  ~TkyrWSExtension_PerMessage_Deflate() override;

  int GetServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int aValue);
  int GetClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int aValue);

  std::string GetHeaderExtension() const override;
  bool DecodeExtension(std::string_view aEntry) override;
  void DecodeHeader(std::uint8_t aFirstByte) override;
  void EncodeHeader(std::uint8_t& aFirstByte) const override;
  std::string GetName() const override;
  void Assign(const TkyrWSExtension_Base& aSource) override;

  bool InflateFrame(TBytes& aStream) override;
  bool DeflateFrame(TBytes& aStream) override;

 private:
  // Both sizes start at 15, the largest window, and the setters accept only 8 to 15.
  int FServerMaxWindowBits = 15;
  int FClientMaxWindowBits = 15;
  detail::TDeflateStream FDeflater;
  detail::TInflateStream FInflater;
};

}  // namespace kyr
