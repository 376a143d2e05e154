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

namespace kyr {

// A zlib call that returned an error code; the extensions turn it into a failed result.
class TkyrZLibException : public Exception {
 public:
  explicit TkyrZLibException(int aCode);
  int Code() const { return FCode; }

 private:
  int FCode;
};

// Kept raw-deflate compressor of one direction. Its own window is the history that
// consecutive messages share (context takeover); it is reset per message when the
// history must not be used.
class TkyrWSDeflater {
 public:
  TkyrWSDeflater();
  ~TkyrWSDeflater();
  TkyrWSDeflater(const TkyrWSDeflater&) = delete;
  TkyrWSDeflater& operator=(const TkyrWSDeflater&) = delete;

  // Replaces aData by its compressed form, ending on a byte boundary without the
  // 00 00 FF FF of the sync flush; an empty result becomes the single byte 00.
  // Throws TkyrZLibException.
  void Compress(TBytes& aData, int aLevel, int aWindowBits, int aMemLevel, bool aNoContextTakeOver);
  // Forgets the stream and its history.
  void Clear();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Kept raw-deflate decompressor of one direction, the counterpart of TkyrWSDeflater.
class TkyrWSInflater {
 public:
  TkyrWSInflater();
  ~TkyrWSInflater();
  TkyrWSInflater(const TkyrWSInflater&) = delete;
  TkyrWSInflater& operator=(const TkyrWSInflater&) = delete;

  // Replaces aData (one whole compressed message, without the sync-flush tail) by the
  // plain data. aMaxOutput > 0 refuses a message that would grow beyond it.
  // Throws TkyrZLibException.
  void Decompress(TBytes& aData, int aWindowBits, bool aNoContextTakeOver, std::size_t aMaxOutput);
  void Clear();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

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
  // Largest plain size of one received message (0 = no limit); beyond it the message
  // is refused like corrupt data. The connection sets it from its message size limit.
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

 protected:
  std::string FHeaderExtension;
  bool FMessageCompressed = false;
};

}  // namespace kyr
