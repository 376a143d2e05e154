// permessage-deflate through the frame codec: the RFC 7692 bytes on the wire, compressed messages
// (whole and fragmented) read back, control frames left alone, and the message size limit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "test_ws_frame_support.h"
#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

using namespace kyr;
using namespace kyrtest;

namespace {

void Activate(TkyrWSConnection_Memory& aConn, TwsApplicationMode aMode,
              std::string_view aAnswer = "permessage-deflate") {
  aConn.Extensions.SetMode(aMode);
  aConn.Extensions.PerMessage_Deflate().Enabled = true;
  aConn.Extensions.DeflateFrame().Enabled = true;
  aConn.Extensions.DecodeExtensions(aAnswer);
  ASSERT_TRUE(aConn.Extensions.Compression());
}

std::vector<TSentFrame> Sent(TkyrWSConnection_Memory& aConn) {
  const TFrameParse lParse = ParseFrames(aConn.TakeOutput());
  EXPECT_TRUE(lParse.Complete);
  return lParse.Frames;
}

std::string Hex(const TBytes& aBytes) {
  std::string lText;
  char lBuf[4];
  for (std::uint8_t b : aBytes) {
    std::snprintf(lBuf, sizeof lBuf, "%02X ", b);
    lText += lBuf;
  }
  if (!lText.empty()) lText.pop_back();
  return lText;
}

TEST(CompressionFrames, HelloOnTheWire) {
  struct TCase {
    const char* Answer;
    const char* Second;
  };
  for (const TCase& lCase :
       {TCase{"permessage-deflate", "F2 00 11 00 00"},
        TCase{"permessage-deflate; client_no_context_takeover", "F2 48 CD C9 C9 07 00"}}) {
    TkyrWSConnection_Memory c;
    Activate(c, appClient, lCase.Answer);
    c.WriteData(std::string("Hello"));
    c.WriteData(std::string("Hello"));
    c.WriteData(std::string());
    const std::vector<TSentFrame> f = Sent(c);
    ASSERT_EQ(f.size(), 3U) << lCase.Answer;
    for (const TSentFrame& lFrame : f) {
      EXPECT_TRUE(lFrame.Masked);
      EXPECT_EQ(lFrame.Fin, true);
      EXPECT_EQ(lFrame.RSV, 0x40);
      EXPECT_EQ(lFrame.OpCode, 1);
    }
    EXPECT_EQ(Hex(f[0].Payload), "F2 48 CD C9 C9 07 00") << lCase.Answer;
    EXPECT_EQ(Hex(f[1].Payload), lCase.Second) << lCase.Answer;
    EXPECT_EQ(Hex(f[2].Payload), "00") << lCase.Answer;
  }
}

TEST(CompressionFrames, FirstByteOfACompressedTextFrame) {
  TkyrWSConnection_Memory c;
  Activate(c, appClient);
  c.WriteData(std::string("Hello"));
  const TBytes lOut = c.TakeOutput();
  ASSERT_FALSE(lOut.empty());
  EXPECT_EQ(lOut[0], 0xC1);
}

TEST(CompressionFrames, ReceivedMessages) {
  TkyrWSConnection_Memory c;
  Activate(c, appClient);
  std::vector<std::string> lEvents;
  c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lEvents.push_back("M:" + aText); };
  c.OnBinary = [&](TkyrWSConnection*, const TBytes& aData) { lEvents.push_back("B:" + Show(aData)); };
  c.Feed(Frame(0xC1, Bytes("F2 48 CD C9 C9 07 00")));
  c.Feed(Frame(0x89, Text("ping")));  // between messages; never inflated
  c.Feed(Frame(0xC1, Bytes("F2 00 11 00 00")));
  c.Feed(Frame(0x81, Bytes("F2 48 CD C9 C9 07 00")));  // RSV1 clear: delivered as it is
  c.Feed(Frame(0xC2, Bytes("00")));
  c.ReadAvailable();
  EXPECT_EQ(lEvents, (std::vector<std::string>{"M:Hello", "M:Hello",
                                               "M:" + std::string("\xF2\x48\xCD\xC9\xC9\x07\x00", 7), "B:"}));
  // The ping is answered plainly.
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 1U);
  EXPECT_EQ(f[0].OpCode, 10);
  EXPECT_EQ(f[0].RSV, 0);
  EXPECT_EQ(Show(f[0].Payload), "ping");
}

TEST(CompressionFrames, ControlFramesAreNeverCompressed) {
  TkyrWSConnection_Memory c;
  Activate(c, appClient);
  c.Ping("are you there");
  c.Close(1000);
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 2U);
  EXPECT_EQ(f[0].OpCode, 9);
  EXPECT_EQ(f[0].RSV, 0);
  EXPECT_EQ(Show(f[0].Payload), "are you there");
  EXPECT_EQ(f[1].OpCode, 8);
  EXPECT_EQ(f[1].RSV, 0);
  EXPECT_EQ(Show(f[1].Payload), "#03e8");
}

// What one side writes, the other side reads back: whole and fragmented messages sharing one history.
TEST(CompressionFrames, RoundTripBetweenTwoConnections) {
  for (const char* lAnswer : {"permessage-deflate", "permessage-deflate; client_max_window_bits=9",
                              "permessage-deflate; client_no_context_takeover", "x-webkit-deflate-frame"}) {
    const bool lPerFrame = std::string_view(lAnswer) == "x-webkit-deflate-frame";
    TkyrWSConnection_Memory lClient;
    TkyrWSConnection_Memory lServer;
    Activate(lClient, appClient, lAnswer);
    Activate(lServer, appServer, lAnswer);
    std::vector<std::string> lReceived;
    lServer.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lReceived.push_back(aText); };
    std::vector<std::string> lSent;
    for (int i = 0; i < 60; ++i) {
      std::string lText;
      for (int k = 0; k < (i % 7) * 40; ++k)
        lText += R"({"s":"BTCUSDT","c":")" + std::to_string(i * 31 + k) + "\"}";
      lSent.push_back(lText);
      lClient.WriteData(lText, i % 3 == 0 ? 0 : 16 + i);  // some in fragments
      const TBytes lWire = lClient.TakeOutput();
      const TFrameParse lFrames = ParseFrames(lWire);
      ASSERT_FALSE(lFrames.Frames.empty());
      for (std::size_t k = 0; k < lFrames.Frames.size(); ++k)
        EXPECT_EQ(lFrames.Frames[k].RSV, k == 0 || lPerFrame ? 0x40 : 0) << lAnswer << " message " << i;
      lServer.Feed(lWire);
      lServer.ReadAvailable();
    }
    EXPECT_EQ(lReceived, lSent) << lAnswer;
  }
}

// The sender compresses while the read thread restores: each direction keeps its own stream.
TEST(CompressionFrames, SendingWhileReading) {
  constexpr int cCount = 300;
  auto Message = [](int i) {
    return R"({"e":"24hrTicker","s":"BNBUSDT","c":")" + std::to_string(25000 + i * 7) + "\"}";
  };
  TkyrWSConnection_Memory lServer;
  Activate(lServer, appServer);
  lServer.Masked = false;
  for (int i = 0; i < cCount; ++i) lServer.WriteData(Message(i));
  const TBytes lFromServer = lServer.TakeOutput();

  TkyrWSConnection_Memory c;
  Activate(c, appClient);
  std::vector<std::string> lReceived;
  c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lReceived.push_back(aText); };
  std::thread lReader([&] {
    for (std::size_t lPos = 0; lPos < lFromServer.size(); lPos += 100) {
      c.Feed(lFromServer.data() + lPos, std::min<std::size_t>(100, lFromServer.size() - lPos));
      c.ReadAvailable();
    }
  });
  for (int i = 0; i < cCount; ++i) c.WriteData(Message(cCount - i));
  lReader.join();
  ASSERT_EQ(lReceived.size(), static_cast<std::size_t>(cCount));
  for (int i = 0; i < cCount; ++i) EXPECT_EQ(lReceived[static_cast<std::size_t>(i)], Message(i));

  std::vector<std::string> lBack;
  lServer.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lBack.push_back(aText); };
  lServer.Feed(c.TakeOutput());
  lServer.ReadAvailable();
  ASSERT_EQ(lBack.size(), static_cast<std::size_t>(cCount));
  for (int i = 0; i < cCount; ++i) EXPECT_EQ(lBack[static_cast<std::size_t>(i)], Message(cCount - i));
}

TEST(CompressionFrames, InflatedSizeIsBoundByTheMessageLimit) {
  // 1 MiB of "a" from a few kilobytes on the wire.
  TkyrWSConnection_Memory lServer;
  Activate(lServer, appServer);
  lServer.Masked = false;
  lServer.WriteData(std::string(std::size_t{1} << 20, 'a'));
  const TBytes lWire = lServer.TakeOutput();
  ASSERT_LT(lWire.size(), 16384U);

  for (std::int64_t lLimit : {std::int64_t{0}, std::int64_t{1} << 20, std::int64_t{64} << 10}) {
    TkyrWSConnection_Memory c;
    Activate(c, appClient);
    c.MaxMessageSize = lLimit;
    std::size_t lDelivered = 0;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lDelivered = aText.size(); };
    std::string lError;
    try {
      c.Feed(lWire);
      c.ReadAvailable();
    } catch (const TkyrWSException& e) {
      lError = e.what();
    }
    const std::vector<TSentFrame> lOut = Sent(c);
    if (lLimit == 0 || lLimit >= (std::int64_t{1} << 20)) {
      EXPECT_EQ(lDelivered, std::size_t{1} << 20) << lLimit;
      EXPECT_EQ(lError, "") << lLimit;
      EXPECT_TRUE(lOut.empty()) << lLimit;
    } else {
      // Refused like any message over the limit, and nothing is delivered.
      EXPECT_EQ(lDelivered, 0U) << lLimit;
      EXPECT_EQ(lError, "Message too big") << lLimit;
      ASSERT_EQ(lOut.size(), 1U) << lLimit;
      EXPECT_EQ(Hex(lOut[0].Payload), "03 F1") << lLimit;
      EXPECT_TRUE(c.GetDisconnected());
    }
  }
}

TEST(CompressionFrames, AnIncompressibleMessageAtTheLimitIsDelivered) {
  // Deflate makes random bytes a little longer: the limit is on the message, not on its compressed form.
  std::string lText(4096, ' ');
  std::uint32_t lSeed = 12345;
  for (char& ch : lText) {
    lSeed = lSeed * 1103515245U + 12345U;
    ch = static_cast<char>('!' + (lSeed >> 16) % 90);
  }
  for (const std::size_t lSize : {std::size_t{15}, lText.size()}) {
    TkyrWSConnection_Memory lServer;
    Activate(lServer, appServer);
    lServer.Masked = false;
    lServer.WriteData(lText.substr(0, lSize));
    TkyrWSConnection_Memory c;
    Activate(c, appClient);
    c.MaxMessageSize = static_cast<std::int64_t>(lSize);
    std::string lDelivered;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lDelivered = aText; };
    c.Feed(lServer.TakeOutput());
    c.ReadAvailable();
    EXPECT_EQ(lDelivered, lText.substr(0, lSize)) << lSize;
    EXPECT_FALSE(c.GetDisconnected()) << lSize;
  }
}

// x-webkit-deflate-frame compresses every frame on its own, each with a sync flush, sharing one stream.
class TDeflateFramePeer {
 public:
  TDeflateFramePeer() {
    EXPECT_EQ(deflateInit2(&FDef, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(inflateInit2(&FInf, -15), Z_OK);
  }
  TDeflateFramePeer(const TDeflateFramePeer&) = delete;
  TDeflateFramePeer& operator=(const TDeflateFramePeer&) = delete;
  ~TDeflateFramePeer() {
    deflateEnd(&FDef);
    inflateEnd(&FInf);
  }

  TBytes Compress(std::string_view aPlain) {
    TBytes lOut(aPlain.size() + 64);
    FDef.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aPlain.data()));
    FDef.avail_in = static_cast<uInt>(aPlain.size());
    FDef.next_out = lOut.data();
    FDef.avail_out = static_cast<uInt>(lOut.size());
    EXPECT_EQ(deflate(&FDef, Z_SYNC_FLUSH), Z_OK);
    lOut.resize(lOut.size() - FDef.avail_out - 4);  // without 00 00 FF FF
    return lOut;
  }

  std::string Decompress(TBytes aData) {
    aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
    std::string lOut(1 << 16, '\0');
    FInf.next_in = aData.data();
    FInf.avail_in = static_cast<uInt>(aData.size());
    FInf.next_out = reinterpret_cast<Bytef*>(lOut.data());
    FInf.avail_out = static_cast<uInt>(lOut.size());
    EXPECT_EQ(inflate(&FInf, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(FInf.avail_in, 0U);
    lOut.resize(lOut.size() - FInf.avail_out);
    return lOut;
  }

 private:
  z_stream FDef{};
  z_stream FInf{};
};

void ActivateDeflateFrame(TkyrWSConnection_Memory& aConn) {
  aConn.Extensions.SetMode(appClient);
  aConn.Extensions.DeflateFrame().Enabled = true;
  aConn.Extensions.DecodeExtensions("x-webkit-deflate-frame");
  ASSERT_TRUE(aConn.Extensions.DeflateFrame().Active);
}

TEST(CompressionFrames, DeflateFrameReadsEveryFrameOnItsOwn) {
  const std::vector<std::vector<std::string>> lMessages = {
      {"{\"e\":\"trade\",", "\"p\":\"1.5\"}"},
      {"{\"e\":\"trade\",", "\"p\":\"1.5\",", "\"q\":\"2\"}"},
  };
  for (TwsFragmentedMessages lMode : {frgOnlyBuffer, frgOnlyFragmented}) {
    TkyrWSConnection_Memory c;
    c.FragmentedMessages = lMode;
    ActivateDeflateFrame(c);
    std::vector<std::string> lEvents;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lEvents.push_back("M:" + aText); };
    c.OnFragmented = [&](TkyrWSConnection*, const TBytes& aData, TOpcode, bool) {
      lEvents.push_back("F:" + Show(aData));
    };
    TDeflateFramePeer lPeer;
    std::vector<std::string> lExpected;
    for (const std::vector<std::string>& lParts : lMessages) {
      std::string lWhole;
      for (std::size_t i = 0; i < lParts.size(); ++i) {
        const bool lLast = i + 1 == lParts.size();
        const std::uint8_t lFirst =
            static_cast<std::uint8_t>((lLast ? 0x80 : 0x00) | 0x40 | (i == 0 ? 0x01 : 0x00));
        c.Feed(Frame(lFirst, lPeer.Compress(lParts[i])));
        if (i == 0) c.Feed(Frame(0x89, Text("p")));  // a control frame in between
        lWhole += lParts[i];
        if (lMode == frgOnlyFragmented) lExpected.push_back("F:" + lParts[i]);
      }
      if (lMode == frgOnlyBuffer) lExpected.push_back("M:" + lWhole);
    }
    c.ReadAvailable();
    EXPECT_EQ(lEvents, lExpected) << lMode;
  }
}

TEST(CompressionFrames, DeflateFrameWritesEveryFrameOnItsOwn) {
  TkyrWSConnection_Memory c;
  ActivateDeflateFrame(c);
  TDeflateFramePeer lPeer;
  const std::string lTwo = "0123456789abcdefghij";
  const std::string lThree = lTwo + "klmnopqrst";
  c.WriteData(lTwo, 10);                             // two frames
  c.WriteData(lThree, 10);                           // three frames
  c.WriteData(std::string("stream "), 0, stmFirst);  // a message streamed in pieces
  c.WriteData(std::string("pieces"), 0, stmLast);
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 7U);
  std::vector<std::string> lMessages(1);
  for (const TSentFrame& lFrame : f) {
    EXPECT_EQ(lFrame.RSV, 0x40);
    lMessages.back() += lPeer.Decompress(lFrame.Payload);
    if (lFrame.Fin) lMessages.emplace_back();
  }
  lMessages.pop_back();
  EXPECT_EQ(lMessages, (std::vector<std::string>{lTwo, lThree, "stream pieces"}));
  EXPECT_EQ(f[0].OpCode, 1);
  EXPECT_EQ(f[1].OpCode, 0);
}

}  // namespace
