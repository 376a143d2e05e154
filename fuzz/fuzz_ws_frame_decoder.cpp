// The frame reader on its own, fed arbitrary bytes as the peer would send them.
//
// Input: byte 0 the rules: bit 0 frames must be masked, bit 1 an extension is negotiated, bit 2 a small
// frame limit (byte 1 * 16), bits 4-7 the largest payload piece (0: none); byte 1 the frame limit when
// small; byte 2 the cut period for the second pass (0 becomes 1). Then the wire bytes.
//
// The wire goes through two readers with the same rules, once at once and once in pieces; both must give
// the same headers, the same payload bytes and the same refusal. Every event must keep to the reader's
// contract (what it takes, where a payload piece lies, how much payload a frame has), every header must
// obey the rules it passed, and writing a passed header again must read back to the same fields.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "websocket/detail/FrameReader.h"
#include "websocket/detail/FrameWriter.h"

namespace {

using kyr::detail::TFrameHeader;
using kyr::detail::TFrameReader;
using kyr::detail::TFrameRules;

[[noreturn]] void Fault(const char* aWhat) {
  std::fprintf(stderr, "\n*** frame decoder fault: %s\n", aWhat);
  std::fflush(stderr);
  __builtin_trap();
}

void Check(bool aCondition, const char* aWhat) {
  if (!aCondition) Fault(aWhat);
}

// What a pass saw, in a form two passes can be compared by.
struct TTrace {
  std::vector<std::uint8_t> Events;  // headers and payload bytes, serialised
  int FailCode = 0;
  std::string FailText;
};

void AddHeader(TTrace& aTrace, const TFrameHeader& aHeader) {
  aTrace.Events.push_back(0xFF);
  aTrace.Events.push_back(static_cast<std::uint8_t>((aHeader.Fin ? 0x80 : 0) | aHeader.RSV | aHeader.OpCode));
  aTrace.Events.push_back(aHeader.Masked ? 1 : 0);
  for (int i = 0; i < 8; ++i) aTrace.Events.push_back(static_cast<std::uint8_t>(aHeader.Length >> (8 * i)));
  aTrace.Events.insert(aTrace.Events.end(), aHeader.Key, aHeader.Key + 4);
}

void CheckHeader(const TFrameRules& aRules, const TFrameHeader& aHeader) {
  using namespace kyr::detail;
  const bool control = IsControlWireOpcode(aHeader.OpCode);
  Check(aHeader.OpCode <= cWireBinary || (aHeader.OpCode >= cWireClose && aHeader.OpCode <= cWirePong),
        "a reserved opcode passed");
  Check(!aRules.MustBeMasked || aHeader.Masked, "an unmasked frame passed where masking is required");
  Check(aHeader.Length <= aRules.MaxFrameLength, "a frame over the limit passed");
  if (control) {
    Check(aHeader.Fin, "a fragmented control frame passed");
    Check(aHeader.Length <= 125, "a long control frame passed");
    Check(aHeader.RSV == 0, "RSV bits on a control frame passed");
  }
  if (aHeader.RSV != 0 && aHeader.OpCode != cWireContinuation) {
    Check(aRules.ExtensionNegotiated && aHeader.RSV == cRSV1, "RSV bits passed that no extension allows");
  }
  // Written again (shortest length form), the header reads back to the same fields.
  const TMaskingKey key{aHeader.Key[0], aHeader.Key[1], aHeader.Key[2], aHeader.Key[3]};
  std::uint8_t out[cMaxFrameHeaderSize];
  const std::size_t size = WriteFrameHeader(out, aHeader.OpCode, aHeader.Fin, aHeader.RSV, aHeader.Length,
                                            aHeader.Masked ? &key : nullptr);
  TFrameHeader back;
  Check(DecodeFrameHeader(out, size, back) == size, "a written header does not decode whole");
  Check(back.Fin == aHeader.Fin && back.RSV == aHeader.RSV && back.OpCode == aHeader.OpCode &&
            back.Masked == aHeader.Masked && back.Length == aHeader.Length &&
            std::equal(back.Key, back.Key + 4, aHeader.Key),
        "a written header reads back different");
}

TTrace Pass(const TFrameRules& aRules, const std::uint8_t* aData, std::size_t aSize, std::size_t aPiece) {
  TFrameReader reader;
  reader.Rules = aRules;
  TTrace trace;
  std::uint64_t payloadSeen = 0;
  bool inPayload = false;
  std::size_t pos = 0;
  while (pos < aSize) {
    const std::size_t end = std::min(aSize, pos + aPiece);
    while (pos < end) {
      std::size_t used = 0;
      const TFrameReader::TStatus status = reader.Feed(aData + pos, end - pos, used);
      Check(used <= end - pos, "took more than it was offered");
      switch (status) {
        case TFrameReader::TStatus::NeedMore:
          Check(used == end - pos, "asked for more without taking everything");
          break;
        case TFrameReader::TStatus::Header:
          Check(!inPayload, "a header inside a payload");
          CheckHeader(aRules, reader.Header());
          AddHeader(trace, reader.Header());
          inPayload = reader.Header().Length > 0;
          payloadSeen = 0;
          break;
        case TFrameReader::TStatus::Payload:
          Check(inPayload, "a payload piece outside a frame");
          Check(used == reader.PayloadSize() && used > 0, "a payload piece that is not what was taken");
          Check(reader.PayloadData() == aData + pos, "a payload piece not where it lies");
          Check(reader.PayloadSize() <= aRules.MaxPayloadPiece, "a payload piece over its bound");
          Check(reader.PayloadOffset() == payloadSeen, "a payload piece out of place");
          payloadSeen += used;
          Check(payloadSeen + reader.Remaining() == reader.Header().Length, "payload does not add up");
          trace.Events.insert(trace.Events.end(), aData + pos, aData + pos + used);
          inPayload = !reader.FrameEnd();
          break;
        case TFrameReader::TStatus::Fail:
          Check(reader.FailCode() == 1002 || reader.FailCode() == 1009, "a refusal with an unexpected code");
          Check(reader.FailText() != nullptr && reader.FailText()[0] != 0, "a refusal without a text");
          trace.FailCode = reader.FailCode();
          trace.FailText = reader.FailText();
          return trace;
      }
      pos += used;
    }
  }
  return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 3) return 0;
  TFrameRules rules;
  rules.MustBeMasked = (aData[0] & 1) != 0;
  rules.ExtensionNegotiated = (aData[0] & 2) != 0;
  if ((aData[0] & 4) != 0) rules.MaxFrameLength = std::uint64_t{aData[1]} * 16;
  if ((aData[0] >> 4) != 0) rules.MaxPayloadPiece = aData[0] >> 4;
  const std::size_t period = std::max<std::size_t>(aData[2], 1);
  const std::uint8_t* wire = aData + 3;
  const std::size_t wireSize = aSize - 3;

  const TTrace whole = Pass(rules, wire, wireSize, std::max<std::size_t>(wireSize, 1));
  const TTrace pieces = Pass(rules, wire, wireSize, period);
  Check(whole.Events == pieces.Events, "pieces give other events than the whole");
  Check(whole.FailCode == pieces.FailCode && whole.FailText == pieces.FailText,
        "pieces give another refusal than the whole");
  return 0;
}
