// Compression and decompression of message payloads, checked against the bytes of RFC 7692 and
// against zlib used directly as the peer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {
namespace {

TBytes Bytes(std::string_view aText) {
  return {aText.begin(), aText.end()};
}

std::string Hex(const TBytes& aBytes) {
  std::string lText;
  for (std::uint8_t b : aBytes) {
    char lBuf[4];
    std::snprintf(lBuf, sizeof lBuf, "%02X ", b);
    lText += lBuf;
  }
  if (!lText.empty()) lText.pop_back();
  return lText;
}

// A client set that negotiated permessage-deflate with the given answer.
void Negotiate(TkyrWSExtensions& aSet, std::string_view aAnswer = "permessage-deflate",
               void (*aSetup)(TkyrWSExtension_PerMessage_Deflate&) = nullptr) {
  aSet.SetMode(appClient);
  aSet.PerMessage_Deflate().Enabled = true;
  if (aSetup != nullptr) aSetup(aSet.PerMessage_Deflate());
  aSet.DecodeExtensions(aAnswer);
  ASSERT_TRUE(aSet.PerMessage_Deflate().Active);
}

TBytes Send(TkyrWSExtensions& aSet, std::string_view aText, std::uint8_t* aFirstByte = nullptr) {
  TBytes lPayload = Bytes(aText);
  std::uint8_t lByte = 0x81;
  aSet.EncodeHeader(lByte);
  if (aFirstByte != nullptr) *aFirstByte = lByte;
  aSet.WriteStream(lPayload);
  return lPayload;
}

TBytes Receive(TkyrWSExtensions& aSet, TBytes aPayload, std::uint8_t aFirstByte = 0xC1) {
  aSet.DecodeHeader(aFirstByte);
  aSet.ReadStream(aPayload);
  return aPayload;
}

TEST(WSDeflate, HelloBytesOfTheRfc) {
  {
    TkyrWSExtensions lSet;
    Negotiate(lSet);
    std::uint8_t lFirst = 0;
    EXPECT_EQ(Hex(Send(lSet, "Hello", &lFirst)), "F2 48 CD C9 C9 07 00");
    EXPECT_EQ(lFirst, 0xC1);
    EXPECT_EQ(Hex(Send(lSet, "Hello")), "F2 00 11 00 00");  // the history is used
    EXPECT_EQ(Hex(Send(lSet, "")), "00");
    EXPECT_EQ(Hex(Send(lSet, "")), "00");
  }
  {
    TkyrWSExtensions lSet;
    Negotiate(lSet, "permessage-deflate; client_no_context_takeover");
    EXPECT_EQ(Hex(Send(lSet, "Hello")), "F2 48 CD C9 C9 07 00");
    EXPECT_EQ(Hex(Send(lSet, "Hello")), "F2 48 CD C9 C9 07 00");
  }
  {
    TkyrWSExtensions lSet;
    Negotiate(lSet);
    EXPECT_EQ(Hex(Send(lSet, "")), "00");
  }
  {
    TkyrWSExtensions lSet;
    lSet.SetMode(appClient);
    lSet.DeflateFrame().Enabled = true;
    lSet.DecodeExtensions("x-webkit-deflate-frame");
    EXPECT_EQ(Hex(Send(lSet, "Hello")), "F2 48 CD C9 C9 07 00");
    EXPECT_EQ(Hex(Send(lSet, "Hello")), "F2 00 11 00 00");
  }
}

TEST(WSDeflate, ReceivesTheRfcMessages) {
  TkyrWSExtensions lSet;
  Negotiate(lSet);
  const TBytes lHello = {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00};
  EXPECT_EQ(Receive(lSet, lHello), Bytes("Hello"));
  EXPECT_EQ(Receive(lSet, {0xF2, 0x00, 0x11, 0x00, 0x00}), Bytes("Hello"));  // uses the history
  EXPECT_EQ(Receive(lSet, {0x00}), TBytes{});
  EXPECT_EQ(Receive(lSet, {}), TBytes{});
  // Without RSV1 the payload is delivered as it is, even though it looks compressed.
  EXPECT_EQ(Receive(lSet, lHello, 0x81), lHello);
  EXPECT_FALSE(lSet.PerMessage_Deflate().MessageCompressed());
  // A final block (BFINAL set, RFC 7692 7.2.3.3) followed by more messages that use the history.
  EXPECT_EQ(Receive(lSet, {0xF3, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00, 0x00}), Bytes("Hello"));
  EXPECT_EQ(Receive(lSet, {0xF2, 0x00, 0x11, 0x00, 0x00}), Bytes("Hello"));
}

TEST(WSDeflate, ServerNoContextTakeOverDropsTheHistory) {
  TkyrWSExtensions lSet;
  Negotiate(lSet, "permessage-deflate; server_no_context_takeover");
  EXPECT_EQ(Receive(lSet, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), Bytes("Hello"));
  EXPECT_EQ(Receive(lSet, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), Bytes("Hello"));
  // A message that needs the history cannot be restored.
  EXPECT_THROW(Receive(lSet, {0xF2, 0x00, 0x11, 0x00, 0x00}), TkyrWSException);
}

TEST(WSDeflate, FailuresCarryTheMessages) {
  struct TCase {
    const char* Name;
    TBytes Payload;
  };
  const std::vector<TCase> lCases = {
      {"invalid block type", {0xFF, 0xFF, 0xFF}},
      {"distance beyond the history", {0xF2, 0x00, 0x11, 0x00, 0x00}},
      {"cut off inside a block", {0xF2, 0x48, 0xCD}},
      {"stored block longer than the message", {0x00, 0x10, 0x00, 0xEF, 0xFF, 'a'}},
  };
  for (const TCase& lCase : lCases) {
    TkyrWSExtensions lSet;
    Negotiate(lSet);
    try {
      Receive(lSet, lCase.Payload);
      ADD_FAILURE() << lCase.Name << " was accepted";
    } catch (const TkyrWSException& e) {
      EXPECT_STREQ(e.what(), "Error Deflating Frame.") << lCase.Name;
    }
    // The connection may go on: a message without history works again.
    EXPECT_EQ(Receive(lSet, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), Bytes("Hello")) << lCase.Name;
  }

  // Without a side to work for there is no window to choose: both directions fail.
  TkyrWSExtensions lNone;
  lNone.PerMessage_Deflate().Enabled = true;
  lNone.DecodeExtensions("permessage-deflate");
  TBytes lPayload = Bytes("Hello");
  try {
    lNone.WriteStream(lPayload);
    ADD_FAILURE() << "compressed without a mode";
  } catch (const TkyrWSException& e) {
    EXPECT_STREQ(e.what(), "Error Inflating Frame.");
  }
  EXPECT_THROW(Receive(lNone, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), TkyrWSException);

  EXPECT_STREQ(TkyrZLibException(Z_DATA_ERROR).what(), "ZLib Error (-3)");
}

TEST(WSDeflate, MaxOutputRefusesABomb) {
  // 1 MiB of zeros compresses to a few kilobytes.
  TBytes lBomb(1 << 20, 0);
  {
    TkyrWSExtensions lServer;
    lServer.SetMode(appServer);
    lServer.PerMessage_Deflate().Enabled = true;
    lServer.PerMessage_Deflate().Active = true;
    lServer.WriteStream(lBomb);
  }
  ASSERT_LT(lBomb.size(), 8192U);
  for (std::size_t lLimit :
       {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) - 1, std::size_t{1000}}) {
    TkyrWSExtensions lSet;
    Negotiate(lSet);
    lSet.SetMaxOutput(lLimit);
    const bool lFits = lLimit == 0 || lLimit >= (std::size_t{1} << 20);
    if (lFits) {
      EXPECT_EQ(Receive(lSet, lBomb).size(), std::size_t{1} << 20) << lLimit;
    } else {
      EXPECT_THROW(Receive(lSet, lBomb), TkyrWSException) << lLimit;
    }
  }
}

// zlib used directly, as any other peer would: a kept stream per direction.
class TRawPeer {
 public:
  explicit TRawPeer(int aBits) {
    EXPECT_EQ(deflateInit2(&FDef, 6, Z_DEFLATED, -(aBits == 8 ? 9 : aBits), 8, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(inflateInit2(&FInf, -aBits), Z_OK);
  }
  TRawPeer(const TRawPeer&) = delete;
  TRawPeer& operator=(const TRawPeer&) = delete;
  ~TRawPeer() {
    deflateEnd(&FDef);
    inflateEnd(&FInf);
  }

  TBytes Compress(const TBytes& aPlain) {
    TBytes lOut(deflateBound(&FDef, aPlain.size()) + 64);
    FDef.next_in = const_cast<Bytef*>(aPlain.data());
    FDef.avail_in = static_cast<uInt>(aPlain.size());
    FDef.next_out = lOut.data();
    FDef.avail_out = static_cast<uInt>(lOut.size());
    const int lRes = deflate(&FDef, Z_SYNC_FLUSH);
    EXPECT_TRUE(lRes == Z_OK || lRes == Z_BUF_ERROR);
    lOut.resize(lOut.size() - FDef.avail_out);
    if (lOut.size() >= 4) lOut.resize(lOut.size() - 4);
    if (lOut.empty()) lOut.push_back(0);
    return lOut;
  }

  TBytes Decompress(TBytes aData) {
    aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
    TBytes lOut;
    FInf.next_in = aData.data();
    FInf.avail_in = static_cast<uInt>(aData.size());
    do {
      std::uint8_t lBuf[16384];
      FInf.next_out = lBuf;
      FInf.avail_out = sizeof lBuf;
      const int lRes = inflate(&FInf, Z_SYNC_FLUSH);
      EXPECT_TRUE(lRes == Z_OK || lRes == Z_BUF_ERROR) << lRes;
      if (lRes != Z_OK && lRes != Z_BUF_ERROR) break;
      lOut.insert(lOut.end(), lBuf, lBuf + (sizeof lBuf - FInf.avail_out));
    } while (FInf.avail_in > 0 || FInf.avail_out == 0);
    return lOut;
  }

 private:
  z_stream FDef{};
  z_stream FInf{};
};

// Messages that use the history, some empty, some of random bytes, some larger than the window.
std::vector<TBytes> Messages(std::size_t aCount) {
  std::mt19937 lRandom(7);
  std::vector<TBytes> lMessages;
  for (std::size_t i = 0; i < aCount; ++i) {
    TBytes lMsg;
    switch (i % 5) {
      case 0:
        lMsg = Bytes(R"({"e":"24hrTicker","s":"BTCUSDT","c":")" + std::to_string(lRandom() % 100000) + "\"}");
        break;
      case 1:
        break;
      case 2:
        lMsg.resize(lRandom() % 3000);
        for (auto& b : lMsg) b = static_cast<std::uint8_t>(lRandom());
        break;
      case 3:
        for (std::size_t j = 0; j < 5000; ++j) lMsg.push_back(static_cast<std::uint8_t>('a' + lRandom() % 4));
        break;
      default:
        lMsg = lMessages[i - 4];
        lMsg.insert(lMsg.end(), lMessages[i - 1].begin(), lMessages[i - 1].end());
        if (i % 50 == 4) lMsg.resize(100000, 'x');
    }
    lMessages.push_back(std::move(lMsg));
  }
  return lMessages;
}

TEST(WSDeflate, RoundTripsWithZLibAsThePeer) {
  const std::vector<TBytes> lMessages = Messages(300);
  for (int lBits : {15, 10, 8}) {
    TkyrWSExtensions lSet;
    lSet.SetMode(appClient);
    lSet.PerMessage_Deflate().Enabled = true;
    const std::string lAnswer = "permessage-deflate; client_max_window_bits=" + std::to_string(lBits) +
                                "; serv_max_window_bits=" + std::to_string(lBits);
    lSet.DecodeExtensions(lAnswer);
    TRawPeer lPeer(lBits);
    std::size_t lSent = 0;
    std::size_t lWire = 0;
    for (const TBytes& lMessage : lMessages) {
      TBytes lPayload = lMessage;
      lSet.WriteStream(lPayload);
      lSent += lMessage.size();
      lWire += lPayload.size();
      ASSERT_EQ(lPeer.Decompress(lPayload), lMessage)
          << "bits " << lBits << " message " << &lMessage - lMessages.data();
      ASSERT_EQ(Receive(lSet, lPeer.Compress(lMessage)), lMessage) << "bits " << lBits;
    }
    EXPECT_LT(lWire, lSent / 2) << "bits " << lBits;
  }
}

TEST(WSDeflate, SmallestWindowStaysWithinItsLimit) {
  // Repeats 300 bytes apart must not be matched by a compressor limited to a 256-byte window.
  TBytes lBlock(300);
  std::mt19937 lRandom(3);
  for (auto& b : lBlock) b = static_cast<std::uint8_t>(lRandom());
  TBytes lMessage;
  for (int i = 0; i < 20; ++i) lMessage.insert(lMessage.end(), lBlock.begin(), lBlock.end());
  TkyrWSExtensions lSet;
  Negotiate(lSet, "permessage-deflate; client_max_window_bits=8");
  TBytes lPayload = lMessage;
  lSet.WriteStream(lPayload);
  TRawPeer lPeer(8);
  EXPECT_EQ(lPeer.Decompress(lPayload), lMessage);
}

TEST(WSDeflate, DeflateFrameRoundTrip) {
  const std::vector<TBytes> lMessages = Messages(60);
  TkyrWSExtensions lSet;
  lSet.SetMode(appClient);
  lSet.DeflateFrame().Enabled = true;
  lSet.DeflateFrame().SetWindowBits(12);
  lSet.DecodeExtensions("x-webkit-deflate-frame");
  TRawPeer lPeer(12);
  for (const TBytes& lMessage : lMessages) {
    TBytes lPayload = lMessage;
    lSet.WriteStream(lPayload);
    ASSERT_EQ(lPeer.Decompress(lPayload), lMessage);
    ASSERT_EQ(Receive(lSet, lPeer.Compress(lMessage)), lMessage);
  }
}

}  // namespace
}  // namespace kyr
