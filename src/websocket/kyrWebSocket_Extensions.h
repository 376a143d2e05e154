#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "base/kyrWebSocket_Helpers.h"
#include "websocket/kyrWebSocket_Extension_DeflateFrame.h"
#include "websocket/kyrWebSocket_Extension_PerMessage_Deflate.h"

namespace kyr {

// A received payload whose restored form would pass the message size limit.
class TkyrWSMessageTooBig : public TkyrWSException {
 public:
  TkyrWSMessageTooBig() : TkyrWSException("Message too big") {}
};

// The extension set of a component, copied into each connection (Assign), so that
// Active, MessageCompressed and the compression histories belong to one connection.
class TkyrWSExtensions {
 public:
  // Makes both extensions, disabled.
  TkyrWSExtensions();
  TkyrWSExtensions(const TkyrWSExtensions&) = delete;
  TkyrWSExtensions& operator=(const TkyrWSExtensions&) = delete;

  // Copies Mode and both extensions' settings (not Active nor the histories).
  void Assign(const TkyrWSExtensions& aSource);

  // Some extension is active (set after DecodeExtensions).
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // Either extension is Active.
  bool Compression() const;
  // The active extension compresses each frame on its own (x-webkit-deflate-frame): the frame layer then
  // calls DecodeHeader, ReadStream and WriteStream per frame, continuation frames included.
  bool PerFrame() const;

  TwsApplicationMode GetMode() const { return FMode; }
  // Sets both extensions' Mode as well.
  void SetMode(TwsApplicationMode aMode);

  TkyrWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return FPerMessage_Deflate; }
  const TkyrWSExtension_PerMessage_Deflate& PerMessage_Deflate() const { return FPerMessage_Deflate; }
  TkyrWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
  const TkyrWSExtension_DeflateFrame& DeflateFrame() const { return FDeflateFrame; }

  // Names of the active extensions, permessage-deflate first.
  std::vector<std::string> List() const;

  // Largest plain size of one received payload for both extensions (0 = no limit).
  void SetMaxOutput(std::size_t aMaxOutput);

  // First byte of a received data message (of each data frame when PerFrame): RSV1 -> MessageCompressed.
  void DecodeHeader(std::uint8_t aFirstByte);
  // First byte of an outgoing compressed data frame: sets RSV1 when an extension is active.
  void EncodeHeader(std::uint8_t& aFirstByte) const;
  // A received whole message (a frame when PerFrame): restored when it was compressed.
  // Throws TkyrWSMessageTooBig when the restored form passes SetMaxOutput's limit, otherwise
  // TkyrWSException("Error Deflating Frame.").
  void ReadStream(TBytes& aPayload);
  // An outgoing whole message payload (a frame's when PerFrame): compressed when an extension is active.
  // Throws TkyrWSException("Error Inflating Frame.").
  void WriteStream(TBytes& aPayload);
  // The value of the server's Sec-WebSocket-Extensions answer (empty when absent).
  void DecodeExtensions(std::string_view aHeaderValue);
  // Adds the offer lines "Sec-WebSocket-Extensions: ...".
  void WriteHeader(std::vector<std::string>& aLines) const;

 private:
  TwsApplicationMode FMode = appNone;
  std::atomic<bool> FExtensionNegotiated{false};
  TkyrWSExtension_PerMessage_Deflate FPerMessage_Deflate;
  TkyrWSExtension_DeflateFrame FDeflateFrame;
};

}  // namespace kyr
