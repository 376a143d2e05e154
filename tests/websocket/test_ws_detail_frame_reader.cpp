// The frame reader on its own: wire bytes in, headers, payload pieces and refusals out; and the writer's
// frames read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_ws_frame_support.h"
#include "websocket/detail/FrameReader.h"
#include "websocket/detail/FrameWriter.h"

using namespace kyr::detail;
using kyr::TBytes;
using kyrtest::Bytes;
using kyrtest::Show;

namespace {

// Feeds aWire in pieces of aPiece bytes (0: at once) and writes the events: "H<opcode>[f][m]/<length>" per
// header, "P:<payload>" per frame's payload (its pieces joined and unmasked), "X<code>:<text>" for a
// refusal, after which reading stops.
std::string Trace(const TBytes& aWire, const TFrameRules& aRules = {}, std::size_t aPiece = 0) {
  // One reader serves the whole wire, so what it remembers between frames, such as a fragmented
  // message still open, carries over as it would on a connection.
  TFrameReader reader;
  reader.Rules = aRules;
  std::string out;
  TBytes payload;
  std::size_t pos = 0;
  while (pos < aWire.size()) {
    // With pieces of 3 an 8-byte wire is offered up to 3, 6 and 8; the minimum clips the last
    // piece. With 0 the outer loop runs once.
    const std::size_t end = aPiece == 0 ? aWire.size() : std::min(aWire.size(), pos + aPiece);
    // Feed can stop after a header or a payload piece with bytes left over, so the rest is offered
    // again. The loop ends only when the piece is used up or the reader refuses.
    while (pos < end) {
      std::size_t used = 0;
      const TFrameReader::TStatus status = reader.Feed(aWire.data() + pos, end - pos, used);
      EXPECT_LE(used, end - pos);
      pos += used;
      const TFrameHeader& h = reader.Header();
      switch (status) {
        case TFrameReader::TStatus::NeedMore:
          // Asking for more is right only when everything offered was taken; bytes left here would
          // just be offered again.
          EXPECT_EQ(pos, end);
          break;
        case TFrameReader::TStatus::Header:
          out += (out.empty() ? "H" : "|H") + std::to_string(h.OpCode) + (h.Fin ? "f" : "") +
                 (h.Masked ? "m" : "") + "/" + std::to_string(h.Length);
          // A frame without payload is expected to bring no Payload status, so its empty payload
          // is written here: 88 00 gives "H8f/0|P:".
          if (h.Length == 0) out += "|P:";
          break;
        case TFrameReader::TStatus::Payload: {
          // The offset counts from the start of the frame. It matches the gathered size because
          // payload is emptied at each frame's end.
          EXPECT_EQ(reader.PayloadOffset(), payload.size());
          const std::size_t at = payload.size();
          // The piece is copied before it is unmasked, since it may lie inside aWire, which is
          // const.
          payload.insert(payload.end(), reader.PayloadData(), reader.PayloadData() + reader.PayloadSize());
          if (h.Masked) {
            // The key is taken afresh for each piece, and the offset picks the key byte. In the
            // "masked" row read bytewise, 49 xor 01 gives 'H' at offset 0 and 6B xor 02 gives 'i'
            // at offset 1.
            TMaskingKey key{h.Key[0], h.Key[1], h.Key[2], h.Key[3]};
            MaskBytes(payload.data() + at, payload.data() + at, reader.PayloadSize(), key, at);
          }
          // Writing only at the frame's end keeps the trace independent of how the payload was
          // split. An unfinished payload leaves just its header in the output.
          if (reader.FrameEnd()) {
            out += "|P:" + Show(payload);
            payload.clear();
          }
          break;
        }
        case TFrameReader::TStatus::Fail:
          return out + (out.empty() ? "X" : "|X") + std::to_string(reader.FailCode()) + ":" +
                 reader.FailText();
      }
    }
  }
  return out;
}

TEST(WSDetailFrameReader, EventsAndRefusalsTheSameInAnyPieces) {
  // Each named rule set changes one setting. Rows with {} use the defaults, under which unmasked
  // frames pass.
  TFrameRules server;
  server.MustBeMasked = true;
  TFrameRules extension;
  extension.ExtensionNegotiated = true;
  TFrameRules small;
  small.MaxFrameLength = 1000;
  const TBytes big(300, 'b');
  // Wire is written as hex bytes and quoted text. In "masked", 82 is the final flag plus opcode 2,
  // the next 82 is the mask bit plus length 2, then come four key bytes and two payload bytes.
  struct {
    const char* Name;
    TBytes Wire;
    TFrameRules Rules;
    std::string Expected;
  } const cases[] = {
      {"text", Bytes("81 02 'Hi'"), {}, "H1f/2|P:Hi"},
      {"masked", Bytes("82 82 01 02 03 04 49 6B"), server, "H2fm/2|P:Hi"},
      {"empty close then ping", Bytes("88 00 89 01 'p'"), {}, "H8f/0|P:|H9f/1|P:p"},
      {"16-bit length",
       [&] {
         // 7E says that a 16-bit length follows, high byte first: 01 2C is 256 + 44 = 300, the
         // size of big.
         TBytes w = Bytes("82 7E 01 2C");
         w.insert(w.end(), big.begin(), big.end());
         return w;
       }(),
       {},
       "H2f/300|P:" + Show(big)},
      {"64-bit length, no payload yet", Bytes("82 7F 00 00 00 00 00 01 00 00"), {}, "H2f/65536"},
      {"non-minimal length accepted", Bytes("81 7E 00 02 'ok'"), {}, "H1f/2|P:ok"},
      {"fragments with a ping between",
       Bytes("01 01 'a' 89 00 00 01 'b' 80 01 'c'"),
       {},
       "H1/1|P:a|H9f/0|P:|H0/1|P:b|H0f/1|P:c"},
      {"reserved data opcode", Bytes("83 00"), {}, "X1002:Invalid Control OptCode"},
      {"reserved control opcode", Bytes("8B 00"), {}, "X1002:Invalid Control OptCode"},
      {"continuation without start",
       Bytes("80 01 'x'"),
       {},
       "X1002:Unfragmented message after continuation frame with FIN"},
      {"continuation after the final frame",
       Bytes("01 01 'a' 80 01 'b' 80 00"),
       {},
       "H1/1|P:a|H0f/1|P:b|X1002:Unfragmented message after continuation frame with FIN"},
      {"text inside a message",
       Bytes("01 01 'a' 81 00"),
       {},
       "H1/1|P:a|X1002:OpCode error, received opText after Continuation not finished"},
      {"binary inside a message",
       Bytes("02 01 'a' 82 00"),
       {},
       "H2/1|P:a|X1002:OpCode error, received opBinary after Continuation not finished"},
      {"RSV1 without an extension",
       Bytes("C1 00"),
       {},
       "X1002:Invalid value of RSV while no Extension Negotiated"},
      {"RSV on a continuation without an extension", Bytes("01 00 F0 00"), {}, "H1/0|P:|H0f/0|P:"},
      {"RSV1 with an extension", Bytes("C1 01 'z'"), extension, "H1f/1|P:z"},
      {"RSV2 with an extension", Bytes("A1 00"), extension,
       "X1002:Invalid value of RSV for the negotiated Extension"},
      {"RSV1 on a ping with an extension", Bytes("C9 00"), extension,
       "X1002:Invalid value of RSV for the negotiated Extension"},
      {"fragmented ping", Bytes("09 00"), {}, "X1002:Control Message must not be fragmented"},
      {"long pong",
       Bytes("8A 7E 00 10"),
       {},
       "X1002:Control frames are only allowed to have payload up to and including 125 octets"},
      {"unmasked to the server", Bytes("81 00"), server, "X1002:Message is not masked"},
      // Refused on the length bytes that have come, before the rest of the header.
      {"length past the limit", Bytes("82 7F 80 00 00 00"), {}, "X1009:Message too big"},
      {"length past a small limit", Bytes("82 7E 03 E9 00 00"), small, "X1009:Message too big"},
      {"length at a small limit", Bytes("82 7E 03 E8"), small, "H2f/1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Trace(c.Wire, c.Rules), c.Expected);
    EXPECT_EQ(Trace(c.Wire, c.Rules, 1), c.Expected);
    // Pieces of 3 also put the end of one frame and the start of the next into one call: 88 00 89
    // comes first in "empty close then ping", then 01 'p'.
    EXPECT_EQ(Trace(c.Wire, c.Rules, 3), c.Expected);
  }
}

TEST(WSDetailFrameReader, PayloadPiecesAreBoundedAndPointIntoTheOfferedBytes) {
  TFrameReader reader;
  // The ten payload bytes (0A) must therefore come as 4, 4 and 2.
  reader.Rules.MaxPayloadPiece = 4;
  const TBytes wire = Bytes("82 0A '0123456789' 81 01 'x'");
  std::size_t used = 0;
  ASSERT_EQ(reader.Feed(wire.data(), wire.size(), used), TFrameReader::TStatus::Header);
  EXPECT_EQ(used, 2U);  // decoded where it lies
  std::size_t pos = used;
  std::vector<std::size_t> pieces;
  while (reader.Feed(wire.data() + pos, wire.size() - pos, used) == TFrameReader::TStatus::Payload) {
    // Equal pointers prove that the payload is handed on without a copy, so the offered buffer
    // must outlive the use of the piece.
    EXPECT_EQ(reader.PayloadData(), wire.data() + pos);
    pieces.push_back(reader.PayloadSize());
    pos += used;
    // The loop has to be left here: its condition calls Feed, which would already take the next
    // frame's header, and the check below would offer those bytes a second time.
    if (reader.FrameEnd()) break;
  }
  EXPECT_EQ(pieces, (std::vector<std::size_t>{4, 4, 2}));
  EXPECT_EQ(reader.Remaining(), 0U);
  // The next frame starts right after the payload, nothing of it taken yet.
  EXPECT_EQ(reader.Feed(wire.data() + pos, wire.size() - pos, used), TFrameReader::TStatus::Header);
  EXPECT_EQ(reader.Header().OpCode, cWireText);
}

TEST(WSDetailFrameReader, ReadsBackWhatTheWriterWrites) {
  const TMaskingKey key{0x11, 0x22, 0x33, 0x44};
  // The sizes sit on both sides of each change of length form: up to 125 in the second byte
  // itself, up to 65535 in two further bytes, above that in eight.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
    for (const bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (masked ? " masked" : ""));
      TBytes payload(size);
      // The pattern repeats only after 256 bytes, so lost, shifted or wrongly masked bytes show up
      // in the comparison.
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      TBytes frame{9, 9, 9};  // replaced, not appended to
      // The frame is written as not final, which is why the expected trace has no "f". A null key
      // leaves it unmasked.
      WriteFrame(frame, cWireBinary, false, cRSV1, payload.data(), size, masked ? &key : nullptr);
      TFrameRules rules;
      // The frame carries RSV1, which the reader refuses with 1002 unless an extension is
      // negotiated.
      rules.ExtensionNegotiated = true;
      const std::string expected =
          "H2" + std::string(masked ? "m" : "") + "/" + std::to_string(size) + "|P:" + Show(payload);
      EXPECT_EQ(Trace(frame, rules), expected);
      // Trace does not show the RSV bits, so a second reader looks at the header itself.
      TFrameReader reader;
      reader.Rules = rules;
      std::size_t used = 0;
      ASSERT_EQ(reader.Feed(frame.data(), frame.size(), used), TFrameReader::TStatus::Header);
      EXPECT_EQ(reader.Header().RSV, cRSV1);
      // Nothing may follow the payload. For 126 masked bytes the header takes 2 + 2 + 4 = 8 bytes
      // and the frame 134.
      EXPECT_EQ(used + size, frame.size());
    }
  }
}

}  // namespace
