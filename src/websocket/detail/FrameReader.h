#pragma once

#include <cstddef>
#include <cstdint>

#include "websocket/detail/FrameHeader.h"

// The RFC 6455 frame layer of the receiving side as a pure byte exchange: received bytes in, one event
// out per call. It never touches a socket, takes no lock and raises nothing, so it is tested and fuzzed
// on its own; the connection does the I/O, assembles messages and raises the events.
namespace kyr::detail {

// What the reader enforces on every header.
struct TFrameRules {
  // Frames must carry a masking key (the server side reading a client).
  bool MustBeMasked = false;
  // An extension is in force: RSV1 may be set on data frames.
  bool ExtensionNegotiated = false;
  // Largest frame length accepted.
  std::uint64_t MaxFrameLength = 0x7FFFFFFF;
  // Largest payload piece handed out by one event.
  std::size_t MaxPayloadPiece = static_cast<std::size_t>(-1);
};

class TFrameReader {
 public:
  enum class TStatus {
    // Every offered byte was taken and more are needed for the next event.
    NeedMore,
    // A frame's header is complete and passed the rules: Header(). Its payload follows as Payload events
    // (none when its length is 0).
    Header,
    // A piece of the current frame's payload: PayloadData() .. PayloadData() + PayloadSize(), pointing
    // into the offered bytes, still masked when the header is.
    Payload,
    // A protocol failure: FailCode() and FailText() say how to close. The offending header was taken;
    // reading may go on with the next frame.
    Fail
  };

  TFrameRules Rules;

  // Offers aSize received bytes; aConsumed says how many were taken. Bytes not taken are to be offered
  // again after the event is handled. A header that arrives in pieces is kept here until whole; otherwise
  // the header is decoded where it lies.
  TStatus Feed(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed);

  // The header of the current (or last) frame.
  const TFrameHeader& Header() const { return FHeader; }
  // Its length was written in the 16- or 64-bit form.
  bool ExtendedLength() const { return FExtendedLength; }
  // Payload bytes of the current frame not handed out yet.
  std::uint64_t Remaining() const { return FRemaining; }
  // A data message's frames are under way (its last frame has not come).
  bool InMessage() const { return FInMessage; }

  // The last Payload event.
  const std::uint8_t* PayloadData() const { return FPayload; }
  std::size_t PayloadSize() const { return FPayloadSize; }
  // Where the piece starts in its frame's payload (for unmasking in pieces).
  std::uint64_t PayloadOffset() const { return FPayloadOffset; }
  // The piece ends its frame's payload.
  bool FrameEnd() const { return FRemaining == 0; }

  // The last Fail event.
  int FailCode() const { return FFailCode; }
  const char* FailText() const { return FFailText; }

  // Forgets any frame under way and any message state.
  void Reset();

 private:
  TStatus ReadHeader(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed);
  TStatus ReadPayload(const std::uint8_t* aData, std::size_t aSize, std::size_t& aConsumed);
  // Checks what aSize bytes of a header already say; false (with the failure set) when they break a rule.
  bool CheckHeader(const std::uint8_t* aData, std::size_t aSize);
  TStatus Fail(int aCode, const char* aText);

  TFrameHeader FHeader;
  bool FExtendedLength = false;
  bool FInPayload = false;
  bool FInMessage = false;
  std::uint64_t FRemaining = 0;
  // A header that arrived in pieces.
  std::uint8_t FPartial[cMaxFrameHeaderSize] = {};
  std::size_t FPartialSize = 0;
  const std::uint8_t* FPayload = nullptr;
  std::size_t FPayloadSize = 0;
  std::uint64_t FPayloadOffset = 0;
  int FFailCode = 0;
  const char* FFailText = "";
};

}  // namespace kyr::detail
