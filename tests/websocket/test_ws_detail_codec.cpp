// The frame layer's pure pieces: header codec, close codes, masking and the message buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_ws_frame_support.h"
#include "websocket/detail/FrameHeader.h"
#include "websocket/detail/Masking.h"
#include "websocket/detail/MessageBuffer.h"

using namespace kyr::detail;
using kyr::TBytes;
using kyrtest::Bytes;

namespace {

// Each length form is tested at its limits. Up to 125 the length sits in the second byte; from 126
// to 65535 that byte holds 7E and two big-endian bytes follow; above that it holds 7F and eight
// bytes follow. Masking sets the top bit of the second byte, so 126 masked gives 7E | 80 = FE,
// then 00 7E.
TEST(WSDetailFrameHeader, EncodeDecodeEveryLengthForm) {
  struct {
    std::uint64_t Length;
    bool Masked;
    const char* Header;  // without the key
  } const cases[] = {
      {0, true, "81 80"},
      {125, false, "81 7D"},
      {126, true, "81 FE 00 7E"},
      {65535, false, "81 7E FF FF"},
      {65536, false, "81 7F 00 00 00 00 00 01 00 00"},
      {70000, true, "81 FF 00 00 00 00 00 01 11 70"},
      {std::uint64_t{1} << 40, false, "81 7F 00 00 01 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Header);
    std::uint8_t out[cMaxFrameHeaderSize];
    const std::size_t size = EncodeFrameHeader(out, EncodeFirstByte(cWireText, true, 0), c.Length, c.Masked);
    EXPECT_EQ(TBytes(out, out + size), Bytes(c.Header));

    TBytes wire(out, out + size);
    // The encoder leaves the key out, but the decoder counts it as part of the header, so a masked
    // empty frame is complete only at 2 + 4 = 6 bytes.
    if (c.Masked) wire.insert(wire.end(), {1, 2, 3, 4});
    // Every prefix is incomplete; the whole header decodes back.
    TFrameHeader h;
    // A return of 0 means that more bytes are needed; otherwise the result is the size of the
    // header.
    for (std::size_t n = 0; n < wire.size(); ++n) EXPECT_EQ(DecodeFrameHeader(wire.data(), n, h), 0U) << n;
    ASSERT_EQ(DecodeFrameHeader(wire.data(), wire.size(), h), wire.size());
    EXPECT_TRUE(h.Fin);
    EXPECT_EQ(h.OpCode, cWireText);
    EXPECT_EQ(h.Masked, c.Masked);
    EXPECT_EQ(h.Length, c.Length);
    if (c.Masked) {
      EXPECT_EQ(h.Key[3], 4);
    }
  }
  // Only the reserved bits of the last argument may get through: the stray 0x0F must not spill
  // into the opcode, which leaves just 0x40 here.
  EXPECT_EQ(EncodeFirstByte(cWireContinuation, false, cRSV1 | 0x0F), 0x40);
  EXPECT_EQ(EncodeFirstByte(cWirePong, true, 0), 0x8A);
  EXPECT_TRUE(IsControlWireOpcode(cWirePing));
  EXPECT_FALSE(IsControlWireOpcode(cWireBinary));
}

TEST(WSDetailFrameHeader, CloseCodes) {
  const std::vector<int> valid = {1000, 1003, 1007, 1011, 1012, 1013, 1014, 3000, 4999};
  // 1005, 1006 and 1015 are reserved for local reporting and may not travel in a close frame; 999,
  // 2999 and 5000 sit just outside the accepted ranges.
  const std::vector<int> invalid = {0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535};
  for (int c : valid) EXPECT_TRUE(IsValidCloseCode(c)) << c;
  for (int c : invalid) EXPECT_FALSE(IsValidCloseCode(c)) << c;
}

TEST(WSDetailMasking, MatchesTheDefinitionAtEveryOffsetAndSize) {
  const TMaskingKey key = {0x12, 0x34, 0x56, 0x78};
  TBytes plain(67);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  // Sizes 0 to 67 combined with all four key offsets reach each possible leftover after whole
  // words, which is where a word-wise loop and its byte-wise tail could disagree.
  for (std::size_t size = 0; size <= plain.size(); ++size) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      TBytes out(size);
      MaskBytes(out.data(), plain.data(), size, key, offset);
      for (std::size_t i = 0; i < size; ++i)
        ASSERT_EQ(out[i], plain[i] ^ key[(i + offset) % 4]) << size << " " << offset << " " << i;
    }
  }
  // In place and in pieces, as a payload that arrives in parts would be.
  TBytes whole = plain;
  MaskBytes(whole.data(), whole.data(), whole.size(), key);
  TBytes pieces = plain;
  MaskBytes(pieces.data(), pieces.data(), 21, key);
  // The second piece starts at payload byte 21, and 21 % 4 = 1, so it has to continue with key[1].
  // With the default offset it would restart at key[0] and garble the rest.
  MaskBytes(pieces.data() + 21, pieces.data() + 21, pieces.size() - 21, key, 21);
  EXPECT_EQ(pieces, whole);
}

TEST(WSDetailMessageBuffer, TakesTheFirstFrameOverAndGivesHugeBuffersBack) {
  TMessageBuffer b;
  TBytes frame = Bytes("'abc'");
  // Remembered before the call, because Append takes the storage of the first frame over and
  // leaves the caller's vector empty.
  const std::uint8_t* data = frame.data();
  b.Append(frame);
  EXPECT_EQ(b.Bytes().data(), data);  // no copy
  EXPECT_TRUE(frame.empty());
  frame = Bytes("'def'");
  b.Append(frame);
  EXPECT_EQ(b.Bytes(), Bytes("'abcdef'"));
  b.Clear();
  EXPECT_TRUE(b.Empty());
  EXPECT_GT(b.Bytes().capacity(), 0U);  // an ordinary buffer is kept

  // One byte above the kept capacity is enough to make Clear release the storage instead of only
  // resetting the size, so a single large message does not hold its memory afterwards.
  TBytes huge(cKeptMessageCapacity + 1);
  b.Append(huge);
  b.Clear();
  EXPECT_EQ(b.Bytes().capacity(), 0U);
}

}  // namespace
