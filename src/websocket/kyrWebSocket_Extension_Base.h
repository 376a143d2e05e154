#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Helpers.h"
#include "base/kyrWebSocket_Helpers.h"
#include "websocket/detail/DeflateStream.h"
#include "websocket/detail/InflateStream.h"
#include "websocket/detail/ZLibError.h"

namespace kyr {

// Checks a window-bits value (8 to 15); throws Exception "Invalid Value for WindowBits %d".
void CheckWindowBits(int aValue);
// Decimal integer of an extension parameter; throws Exception for anything else.
int ExtensionParamToInt(std::string_view aText);

class TkyrWSExtension_Base {
 public:
  // The server accepted this extension for the current connection. Set while the
  // handshake answer is read, read by the connection's senders.
  std::atomic<bool> Active{false};
  // The extension is offered.
  bool Enabled = false;
  TwsApplicationMode Mode = appNone;
  // Largest plain size of one received payload (0 = no limit); decompression stops as
  // soon as the output passes it. The connection sets it from its message size limit.
  std::size_t MaxOutput = 0;

  TkyrWSExtension_Base() = default;
  virtual ~TkyrWSExtension_Base();
  TkyrWSExtension_Base(const TkyrWSExtension_Base&) = delete;
  TkyrWSExtension_Base& operator=(const TkyrWSExtension_Base&) = delete;

  // "Sec-WebSocket-Extensions: " followed by the extension's header text.
  virtual std::string GetHeaderExtension() const;
  // One entry of the server's answer; true when it names this extension.
  virtual bool DecodeExtension(std::string_view aEntry);
  // First byte of a received data message.
  virtual void DecodeHeader(std::uint8_t aFirstByte) = 0;
  // First byte of an outgoing data frame, changed in place.
  virtual void EncodeHeader(std::uint8_t& aFirstByte) const = 0;
  virtual std::string GetName() const = 0;
  // Copies the settings (not Active, nor any per-connection state).
  virtual void Assign(const TkyrWSExtension_Base& aSource);

  // Compresses an outgoing payload in place; false on failure.
  virtual bool InflateFrame(TBytes& aStream) = 0;
  // Decompresses a received message in place; false on failure.
  virtual bool DeflateFrame(TBytes& aStream) = 0;

  bool MessageCompressed() const { return FMessageCompressed; }
  // The last DeflateFrame failed because its output passed MaxOutput (not because of the data).
  bool OutputLimitPassed() const { return FOutputLimitPassed; }

 protected:
  std::string FHeaderExtension;
  bool FMessageCompressed = false;
  bool FOutputLimitPassed = false;
};

}  // namespace kyr
