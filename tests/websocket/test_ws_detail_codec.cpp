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

TEST(WSDetailFrameHeader, EncodeDecodeEveryLengthForm) {
  struct {
    std::uint64_t Length;
    bool Masked;
    const char* Header;  // without the key
  } const lCases[] = {
      {0, true, "81 80"},
      {125, false, "81 7D"},
      {126, true, "81 FE 00 7E"},
      {65535, false, "81 7E FF FF"},
      {65536, false, "81 7F 00 00 00 00 00 01 00 00"},
      {70000, true, "81 FF 00 00 00 00 00 01 11 70"},
      {std::uint64_t{1} << 40, false, "81 7F 00 00 01 00 00 00 00 00"},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.Header);
    std::uint8_t lOut[cMaxFrameHeaderSize];
    const std::size_t lSize =
        EncodeFrameHeader(lOut, EncodeFirstByte(cWireText, true, 0), c.Length, c.Masked);
    EXPECT_EQ(TBytes(lOut, lOut + lSize), Bytes(c.Header));

    TBytes lWire(lOut, lOut + lSize);
    if (c.Masked) lWire.insert(lWire.end(), {1, 2, 3, 4});
    // Every prefix is incomplete; the whole header decodes back.
    TFrameHeader h;
    for (std::size_t n = 0; n < lWire.size(); ++n) EXPECT_EQ(DecodeFrameHeader(lWire.data(), n, h), 0U) << n;
    ASSERT_EQ(DecodeFrameHeader(lWire.data(), lWire.size(), h), lWire.size());
    EXPECT_TRUE(h.Fin);
    EXPECT_EQ(h.OpCode, cWireText);
    EXPECT_EQ(h.Masked, c.Masked);
    EXPECT_EQ(h.Length, c.Length);
    if (c.Masked) {
      EXPECT_EQ(h.Key[3], 4);
    }
  }
  EXPECT_EQ(EncodeFirstByte(cWireContinuation, false, cRSV1 | 0x0F), 0x40);
  EXPECT_EQ(EncodeFirstByte(cWirePong, true, 0), 0x8A);
  EXPECT_TRUE(IsControlWireOpcode(cWirePing));
  EXPECT_FALSE(IsControlWireOpcode(cWireBinary));
}

TEST(WSDetailFrameHeader, CloseCodes) {
  const std::vector<int> lValid = {1000, 1003, 1007, 1011, 1012, 1013, 1014, 3000, 4999};
  const std::vector<int> lInvalid = {0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535};
  for (int c : lValid) EXPECT_TRUE(IsValidCloseCode(c)) << c;
  for (int c : lInvalid) EXPECT_FALSE(IsValidCloseCode(c)) << c;
}

TEST(WSDetailMasking, MatchesTheDefinitionAtEveryOffsetAndSize) {
  const TMaskingKey lKey = {0x12, 0x34, 0x56, 0x78};
  TBytes lPlain(67);
  for (std::size_t i = 0; i < lPlain.size(); ++i) lPlain[i] = static_cast<std::uint8_t>(i * 13);
  for (std::size_t lSize = 0; lSize <= lPlain.size(); ++lSize) {
    for (std::size_t lOffset = 0; lOffset < 4; ++lOffset) {
      TBytes lOut(lSize);
      MaskBytes(lOut.data(), lPlain.data(), lSize, lKey, lOffset);
      for (std::size_t i = 0; i < lSize; ++i)
        ASSERT_EQ(lOut[i], lPlain[i] ^ lKey[(i + lOffset) % 4]) << lSize << " " << lOffset << " " << i;
    }
  }
  // In place and in pieces, as a payload that arrives in parts would be.
  TBytes lWhole = lPlain;
  MaskBytes(lWhole.data(), lWhole.data(), lWhole.size(), lKey);
  TBytes lPieces = lPlain;
  MaskBytes(lPieces.data(), lPieces.data(), 21, lKey);
  MaskBytes(lPieces.data() + 21, lPieces.data() + 21, lPieces.size() - 21, lKey, 21);
  EXPECT_EQ(lPieces, lWhole);
}

TEST(WSDetailMessageBuffer, TakesTheFirstFrameOverAndGivesHugeBuffersBack) {
  TMessageBuffer b;
  TBytes lFrame = Bytes("'abc'");
  const std::uint8_t* lData = lFrame.data();
  b.Append(lFrame);
  EXPECT_EQ(b.Bytes().data(), lData);  // no copy
  EXPECT_TRUE(lFrame.empty());
  lFrame = Bytes("'def'");
  b.Append(lFrame);
  EXPECT_EQ(b.Bytes(), Bytes("'abcdef'"));
  b.Clear();
  EXPECT_TRUE(b.Empty());
  EXPECT_GT(b.Bytes().capacity(), 0U);  // an ordinary buffer is kept

  TBytes lHuge(cKeptMessageCapacity + 1);
  b.Append(lHuge);
  b.Clear();
  EXPECT_EQ(b.Bytes().capacity(), 0U);
}

}  // namespace
