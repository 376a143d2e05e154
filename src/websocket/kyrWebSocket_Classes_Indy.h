#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "base/kyrWebSocket_Helpers.h"
#include "websocket/detail/FrameReader.h"
#include "websocket/detail/MessageBuffer.h"
#include "websocket/kyrWebSocket_Classes.h"
#include "websocket/kyrWebSocket_Classes_SyncObjs.h"

namespace kyr {

// Assembly record of the frame being read and of the message it belongs to.
class TkyrWSMsg {
 public:
  TkyrWSMsg() = default;

  bool Continuation = false;
  // The last header read for this record had FIN clear: more frames of the message follow.
  bool Fragmented = false;
  int MaskIndex = 0;
  TOpcode OpCode = opNone;
  TPayload PayLoad = pa7bits;
  // While the extended length is read: the value so far; while the payload is read: bytes still expected.
  std::int64_t PayLoadLength = 0;
  int PLState = 0;
  // Payload bytes of the current frame received in earlier steps.
  TBytes ReadBuffer;
  bool ReadMasked = false;
  int State = 0;
  std::array<std::uint8_t, 4> Mask{};
  // The data message carries RSV1 while per-message compression is active (restored once, on its final
  // frame).
  bool Compressed = false;
  // The current data frame carries RSV1 while per-frame compression is active (restored on its own).
  bool FrameCompressed = false;
  // Size of Stream before the current frame's payload was added.
  std::size_t FrameStart = 0;
  // Payload bytes of the message announced so far, delivered fragments included.
  std::int64_t MessageLength = 0;

  // Payload of the message gathered so far.
  TBytes& Stream() { return FStream.Bytes(); }
  const TBytes& Stream() const { return FStream.Bytes(); }
  // Adds the frame payload held in ReadBuffer to Stream (ReadBuffer is left empty).
  void AppendReadBuffer() { FStream.Append(ReadBuffer); }

  void Clear();
  // Empties Stream; a very large buffer is given back rather than kept for the next message.
  void ClearStream();
  void ClearReadBuffer();
  // Ready for the next frame of the same message.
  void Rearm() {
    State = 0;
    PLState = 0;
  }

 private:
  detail::TMessageBuffer FStream;
};

// One outstanding ping.
class TkyrPing {
 public:
  std::string Text;
  TkyrDateTime Date;
};

// The outstanding pings, oldest first. The list owns its entries.
class TkyrThreadListQueuePings : public TkyrThreadList<TkyrPing*> {
 public:
  TkyrThreadListQueuePings() = default;
  TkyrThreadListQueuePings(const TkyrThreadListQueuePings&) = delete;
  TkyrThreadListQueuePings& operator=(const TkyrThreadListQueuePings&) = delete;
  ~TkyrThreadListQueuePings() override { ClearPings(); }
  // Frees every entry, last to first, under the list's lock.
  void ClearPings();
};

// True when aData is well-formed UTF-8 (RFC 3629): no truncated sequences, overlong forms,
// surrogates or code points above U+10FFFF.
bool IsValidUTF8Bytes(const std::uint8_t* aData, std::size_t aSize);

// The message of the refusal of a data frame or ping after the close frame was sent.
inline constexpr const char* cCloseFrameSent = "Close frame already sent: nothing more is written.";

// The RFC 6455 frame layer of a connection: a non-blocking reader over the bytes the transport already
// holds (a detail::TFrameReader driven on them in place), message assembly, and a frame writer that masks
// with fresh random keys under the connection lock. A transport subclass supplies the primitives
// (ReadBuffered, WriteRaw, write buffering, ...).
class TkyrWSConnection_Base_Indy : public TkyrWSConnection {
 public:
  // Largest payload chunk taken from the received data in one step.
  static constexpr std::size_t ReadBufferSize = 16384;
  // Largest frame length accepted: the length must fit in 31 bits.
  static constexpr std::int64_t MaxFrameLength = 0x7FFFFFFF;

  TkyrWSConnection_Base_Indy();
  ~TkyrWSConnection_Base_Indy() override;

  // One step of the frame reader: consumes header bytes and at most one payload chunk of the bytes
  // already received, never waits. A frame whose bytes arrive in pieces is finished by later steps.
  void ReadFrame(bool aMustBeMasked);
  // The read entry of the transport: handshake while not Enabled, then frames while bytes are waiting.
  virtual void ReadData(bool aMustBeMasked) = 0;

  // Bytes of the current frame's payload still expected (or the extended length read so far).
  virtual std::int64_t GetPayLoadLength();
  // The payload as text; refuses (1007) what fails the UTF-8 checks.
  virtual std::string GetTextFromStream(const TBytes& aStream);
  bool IsValidUTF8(const TBytes& aStream) const;

  virtual bool HasTCPConnection() = 0;
  virtual void DisconnectPeer() = 0;
  virtual void ClearInputBuffer() = 0;

  // Ends the connection after an error or a received close; runs its body once.
  virtual void DoDisconnect(const std::string& aMessage, int aCloseCode);
  void DropConnection() override;
  void Disconnect() override;
  void Disconnect(int aCloseCode) override;
  void DoClose(int aCloseCode) override;
  void Close() override;
  void Close(int aCloseCode) override;

  // One frame each; aMore leaves FIN clear. Once a close frame is out, data frames and pings are refused
  // with TkyrWSException(cCloseFrameSent) and a second close frame is not sent; pongs still go out.
  virtual void WriteFrameText(const std::string& aText, TOpcode aOpCode, bool aMore);
  virtual void WriteFrameStream(const TBytes& aStream, TOpcode aOpCode, bool aMore);
  // One message cut into frames of aSize bytes; aContinuing: its first frame went out earlier.
  virtual void WriteFragmentsText(const std::string& aText, TOpcode aOpCode, bool aContinuing, int aSize);
  virtual void WriteFragmentsStream(const TBytes& aStream, TOpcode aOpCode, bool aContinuing, int aSize);

  static std::uint8_t EncodeFirstByte(TOpcode aOpCode, bool aMore);
  void EncodePayloadLength(TBytes& aHeader, std::uint64_t aLength) const;
  // Four fresh bytes of a cryptographically strong source.
  std::array<std::uint8_t, 4> GetMaskingKey();
  // The payload xor-ed with the key held in the last four bytes of aHeader.
  TBytes MaskPayload(const TBytes& aHeader, const TBytes& aPayload) const;
  static bool IsControlOpcode(TOpcode aOpCode) {
    return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
  }
  static std::uint8_t OpcodeToWire(TOpcode aOpCode);

  // Headers of the server's handshake answer.
  std::vector<std::string>& HeadersRequest() { return FHeadersRequest; }

  // Whether a close frame went out on this connection (whichever way: our close, or the answer to the
  // peer's).
  bool GetCloseFrameSent() const { return FCloseSent.load(); }

  // Outstanding pings, oldest first.
  TkyrThreadListQueuePings& QueuePingList() { return FQueuePingList; }
  void ClearPings() { FQueuePingList.ClearPings(); }

  // Set by the client component to stop the read loop.
  std::atomic<bool> FMustDisconnect{false};

 protected:
  void DoPing(const std::string& aText) override;
  void DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) override;
  void DoWriteData(const TBytes& aStream, int aSize, TwsStreaming aStreaming) override;

  // What to do with a frame whose payload is complete.
  virtual void DoFrameRead();
  virtual void DoReadMessage();
  virtual void DoReadFragment();

  // Reads the opening handshake answer while the connection is not Enabled.
  virtual void ReadHandshake() = 0;

  // Transport primitives. ReadBuffered appends at most aCount already-received bytes to aBuffer and
  // returns at once with the number appended (possibly 0). PeekBuffered shows the received bytes where
  // they lie (their count, 0 for none); they stay valid until this thread reads the transport again
  // (PeekBuffered, ReadBuffered or a read from the socket), SkipBuffered included. SkipBuffered takes
  // aCount of them, at most as many as the last PeekBuffered showed.
  virtual std::size_t ReadBuffered(TBytes& aBuffer, std::size_t aCount) = 0;
  virtual std::size_t PeekBuffered(const std::uint8_t*& aData) = 0;
  virtual void SkipBuffered(std::size_t aCount) = 0;
  virtual void WriteRaw(const TBytes& aBuffer) = 0;
  virtual void OpenWriteBuffer() = 0;
  virtual void FlushWriteBuffer() = 0;
  virtual void CloseWriteBuffer() = 0;

  // Frame log hooks, empty here: a complete received message or control frame, and a frame sent.
  virtual void DoLogFrameRead(TOpcode /*aOpCode*/, const std::uint8_t* /*aPayload*/, std::size_t /*aSize*/) {}
  virtual void DoLogFrameSent(TOpcode /*aOpCode*/, const std::uint8_t* /*aPayload*/, std::size_t /*aSize*/,
                              bool /*aFragment*/) {}

  // The record of the frame being read.
  TkyrWSMsg* GetWSMSG();

  TkyrWSMsg FWSMessage;
  TkyrWSMsg FWSControlCode;
  TkyrWSMsg* FWSMSG = nullptr;
  std::size_t FReadBufferSize = ReadBufferSize;
  // Set to 0 by the read entry while the handshake is pending.
  int FState = 0;
  // An ending of the connection is under way.
  std::atomic<bool> FDoDisconnect{false};

 private:
  // A header the frame reader passed: picks the record, checks the size limits, and acts on a frame without
  // payload. False when the step must end (error, or the frame went to DoFrameRead).
  bool FrameHeaderRead();
  // After the whole length is known: refuses what is too big. False when refused.
  bool CheckLength(TkyrWSMsg& aMsg);
  // A payload piece of the current frame, lying in the transport's buffer (aSize bytes, not taken yet).
  void FramePayloadRead(const std::uint8_t* aData, std::size_t aSize);
  void FramePayloadComplete(TkyrWSMsg& aMsg);
  // Restores a compressed data message once (per-message compression). False when it cannot be restored
  // or passes the message size limit: the connection has then been failed (1007 or 1009, through
  // DoDisconnect, which may throw) and the record cleared.
  bool RestoreMessage(TkyrWSMsg& aMsg);
  // The same for the payload of one frame in ReadBuffer (per-frame compression).
  bool RestoreFrame(TkyrWSMsg& aMsg);
  // Restores aPayload with the extension set, its output bounded by aMaxOutput; on failure as above.
  bool RestorePayload(TkyrWSMsg& aMsg, TBytes& aPayload, std::size_t aMaxOutput);
  // Clears the record and fails the connection: a refused frame leaves no half-read frame behind.
  void FailRead(TkyrWSMsg& aMsg, const std::string& aMessage, int aCloseCode);
  // False (after DoDisconnect) when the bytes fail the UTF-8 checks.
  bool TextFromBytes(const std::uint8_t* aData, std::size_t aSize, std::string& aText);
  bool TextFromBytes(const TBytes& aBytes, std::string& aText);
  // Raises OnMessage with the text of aData (after MsgReceived is set); nothing when it fails the checks.
  void DeliverText(const std::uint8_t* aData, std::size_t aSize);
  // Delivers the text assembled in FAssembled (see FramePayloadRead).
  void DeliverAssembledText();
  // Lends aText as the last message and runs OnMessage with it.
  void NotifyText(const std::string& aText);
  void ReceivedPong(const TBytes& aPayload);

  // Throws TkyrWSException(cCloseFrameSent) for a data frame or ping once the close frame is out. Called
  // under the connection lock.
  void CheckNotClosed(TOpcode aOpCode) const;
  // Compresses a data payload when an extension is active (the whole message, or the frame with per-frame
  // compression), then writes it.
  void WriteMessageFrame(const std::uint8_t* aData, std::size_t aSize, TOpcode aOpCode, bool aMore);
  void WriteFragments(const std::uint8_t* aData, std::size_t aSize, TOpcode aOpCode, bool aContinuing,
                      std::size_t aChunk);
  // One frame: header, key and masked payload in one buffer, one WriteRaw, under the connection lock.
  void WriteFrame(const std::uint8_t* aData, std::size_t aSize, TOpcode aOpCode, bool aMore,
                  std::uint8_t aRSV);
  // GetMaskingKey with the connection lock already held.
  std::array<std::uint8_t, 4> NextMaskingKey();

  detail::TFrameReader FReader;  // the frame layer of the received bytes (read thread)
  std::string FText;             // text of the message being delivered (read thread)
  // A single-frame plain text message larger than one payload piece, gathered straight from the
  // received bytes, and whether the current frame is gathered so (read thread).
  std::string FAssembled;
  bool FAssembling = false;
  bool FDelivering = false;  // a text message's event runs (read thread)
  TBytes FDeliver;           // payload of the message being delivered (read thread)
  TBytes FFragment;          // one frame's bytes for a fragment event (read thread)
  TBytes FWriteBuffer;       // the frame being written (under the connection lock)
  TBytes FCompressBuffer;    // a data payload being compressed (under the connection lock)
  bool FLogOriginalPayload =
      false;  // compressed frames being written: log the payload before compression (lock)
  std::array<std::uint8_t, 256> FMaskPool{};  // random bytes for masking keys (under the connection lock)
  std::size_t FMaskPoolPos = 256;
  bool FHasCloseReason = false;         // CloseReason was set by a received close (read thread)
  std::atomic<bool> FCloseSent{false};  // a close frame went out (set under the connection lock)
  TkyrThreadListQueuePings FQueuePingList;
  std::vector<std::string> FHeadersRequest;
};

}  // namespace kyr
