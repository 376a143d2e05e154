// The frame writer: exact bytes, fragmentation, masking keys, the lock between concurrent senders,
// the streaming modes and the compressed forms.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_ws_frame_support.h"
#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

using namespace kyr;
using namespace kyrtest;

namespace {

std::vector<TSentFrame> Sent(TkyrWSConnection_Memory& aConn) {
  TFrameParse lParse = ParseFrames(aConn.TakeOutput());
  EXPECT_TRUE(lParse.Complete);
  return lParse.Frames;
}

TEST(FrameWrite, ExactHeaders) {
  TkyrWSConnection_Memory c;
  c.WriteData(std::string());
  TBytes lOut = c.TakeOutput();
  ASSERT_EQ(lOut.size(), 6U);
  EXPECT_EQ(lOut[0], 0x81);
  EXPECT_EQ(lOut[1], 0x80);

  c.WriteData(std::string(126, 'x'));
  lOut = c.TakeOutput();
  ASSERT_EQ(lOut.size(), 4U + 4U + 126U);
  EXPECT_EQ(TBytes(lOut.begin(), lOut.begin() + 4), Bytes("81 FE 00 7E"));

  TBytes lBinary(70000);
  for (std::size_t i = 0; i < lBinary.size(); ++i) lBinary[i] = static_cast<std::uint8_t>(i);
  c.WriteData(lBinary);
  lOut = c.TakeOutput();
  EXPECT_EQ(TBytes(lOut.begin(), lOut.begin() + 10), Bytes("82 FF 00 00 00 00 00 01 11 70"));
  const TFrameParse lParse = ParseFrames(lOut);
  ASSERT_EQ(lParse.Frames.size(), 1U);
  EXPECT_EQ(lParse.Frames[0].Payload, lBinary);

  // A single NUL character is one byte on the wire.
  c.WriteData(std::string(1, '\0'));
  const std::vector<TSentFrame> lNul = Sent(c);
  ASSERT_EQ(lNul.size(), 1U);
  EXPECT_EQ(lNul[0].Payload, Bytes("00"));
}

TEST(FrameWrite, UnmaskedWhenNotMasked) {
  TkyrWSConnection_Memory c;
  c.Masked = false;
  c.WriteData(std::string("Hi"));
  EXPECT_EQ(c.TakeOutput(), Bytes("81 02 'Hi'"));
}

TEST(FrameWrite, FragmentsOfATextMessage) {
  TkyrWSConnection_Memory c;
  std::string lText(200, ' ');
  for (std::size_t i = 0; i < lText.size(); ++i) lText[i] = static_cast<char>('a' + i % 26);
  c.WriteData(lText, 64);
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 4U);
  const int lExpected[4][3] = {{1, 0, 64}, {0, 0, 64}, {0, 0, 64}, {0, 1, 8}};
  std::string lJoined;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f[i].OpCode, lExpected[i][0]) << i;
    EXPECT_EQ(f[i].Fin, lExpected[i][1] == 1) << i;
    EXPECT_EQ(f[i].Payload.size(), static_cast<std::size_t>(lExpected[i][2])) << i;
    lJoined += Show(f[i].Payload);
  }
  EXPECT_EQ(lJoined, lText);

  // Not longer than one fragment: a single frame.
  c.WriteData(std::string(64, 'x'), 64);
  EXPECT_EQ(Sent(c).size(), 1U);
}

TEST(FrameWrite, StreamingModes) {
  struct {
    TwsStreaming Mode;
    int Size;
    const char* Expected;  // opcode and FIN per frame
  } const lCases[] = {
      {stmNone, 0, "1F"},     {stmFirst, 0, "1-"},           {stmContinue, 0, "0-"},
      {stmLast, 0, "0F"},     {stmContinueAndLast, 0, "0F"}, {stmContinueAndLast, 4, "0-0-0F"},
      {stmNone, 4, "1-0-0F"},
  };
  for (const auto& lCase : lCases) {
    SCOPED_TRACE(lCase.Expected);
    for (bool lBinary : {false, true}) {
      TkyrWSConnection_Memory c;
      if (lBinary) {
        c.WriteData(Text("0123456789"), lCase.Size, lCase.Mode);
      } else {
        c.WriteData(std::string("0123456789"), lCase.Size, lCase.Mode);
      }
      std::string lGot;
      for (const TSentFrame& f : Sent(c)) {
        const int lOp = lBinary && f.OpCode == 2 ? 1 : f.OpCode;  // binary expected where text is
        lGot += std::to_string(lOp) + (f.Fin ? "F" : "-");
      }
      EXPECT_EQ(lGot, lCase.Expected);
    }
  }
}

TEST(FrameWrite, NothingBeforeTheHandshake) {
  TkyrWSConnection_Memory c;
  c.SetEnabled(false);
  c.WriteData(std::string("Hi"));
  c.WriteData(Text("Hi"), 1);
  EXPECT_TRUE(c.TakeOutput().empty());
  // A ping goes out whether or not the handshake is done.
  c.Ping("p");
  EXPECT_EQ(Sent(c).size(), 1U);
}

TEST(FrameWrite, FreshMaskingKeys) {
  TkyrWSConnection_Memory c;
  for (int i = 0; i < 200; ++i) c.WriteData(std::string("same text"));
  std::set<std::uint32_t> lKeys;
  for (const TSentFrame& f : Sent(c)) {
    ASSERT_TRUE(f.Masked);
    EXPECT_EQ(Show(f.Payload), "same text");
    lKeys.insert(static_cast<std::uint32_t>(f.Key[0]) << 24 | f.Key[1] << 16 | f.Key[2] << 8 | f.Key[3]);
  }
  // 200 random 32-bit keys collide with a probability of about 5e-6.
  EXPECT_GE(lKeys.size(), 199U);
  EXPECT_EQ(c.GetWritesOutsideBuffer(), 0);
  EXPECT_EQ(c.GetWriteCount(), 200);
}

TEST(FrameWrite, ErrorsAreWrappedAndReleaseTheLock) {
  TkyrWSConnection_Memory c;
  c.SetWriteError("broken pipe");
  try {
    c.WriteData(std::string("Hi"));
    FAIL() << "no exception";
  } catch (const TkyrWSException& e) {
    EXPECT_STREQ(e.what(), "Error writing message broken pipe.");
  }
  c.SetWriteError("");
  std::thread lOther([&] { c.WriteData(std::string("after")); });
  lOther.join();
  ASSERT_EQ(Sent(c).size(), 1U);
}

TEST(FrameWrite, CloseSendsCodeAndStopsReading) {
  TkyrWSConnection_Memory c;
  c.Feed(Bytes("81 02 'Hi'"));
  c.Close(3001);
  EXPECT_TRUE(c.GetDisconnected());
  EXPECT_EQ(c.GetInputBufferSize(), 0U);
  std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 1U);
  EXPECT_EQ(f[0].OpCode, 8);
  EXPECT_EQ(f[0].Payload, Bytes("0B B9"));
  EXPECT_EQ(c.GetDisconnectPeerCount(), 0);  // Close only sends

  TkyrWSConnection_Memory d;
  d.CleanDisconnect = false;
  d.Disconnect();
  EXPECT_TRUE(d.TakeOutput().empty());
  EXPECT_EQ(d.GetDisconnectPeerCount(), 1);
}

// RFC 6455 5.5.1: once the close frame is out, no data frame and no ping follows it.
TEST(FrameWrite, NothingButPongsAfterTheCloseFrame) {
  TkyrWSConnection_Memory c;
  c.WriteData(std::string("before"));
  c.Close(1001);
  const std::string lRefused = "Close frame already sent: nothing more is written.";
  auto ExpectRefused = [&](const char* aWhat, auto aWrite) {
    try {
      aWrite();
      ADD_FAILURE() << aWhat << " was not refused";
    } catch (const TkyrWSException& e) {
      EXPECT_EQ(e.what(), lRefused) << aWhat;
    }
  };
  ExpectRefused("text", [&] { c.WriteData(std::string("after")); });
  ExpectRefused("fragmented text", [&] { c.WriteData(std::string("after after"), 4); });
  ExpectRefused("binary", [&] { c.WriteData(Text("after")); });
  ExpectRefused("last piece of a stream", [&] { c.WriteData(std::string("after"), 0, stmLast); });
  ExpectRefused("ping", [&] { c.Ping("after"); });
  // A ping the read thread took in before the close is still answered.
  c.WriteFrameText("p", opPong, false);
  // The closing handshake goes on: no second close frame, and the transport is closed.
  c.Disconnect();
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 3U);
  EXPECT_EQ(Show(f[0].Payload), "before");
  EXPECT_EQ(f[1].OpCode, 8);
  EXPECT_EQ(f[1].Payload, Bytes("03 E9"));
  EXPECT_EQ(f[2].OpCode, 10);
  EXPECT_EQ(Show(f[2].Payload), "p");
  EXPECT_EQ(c.GetDisconnectPeerCount(), 1);
}

TEST(FrameWrite, DisconnectRunsOnceAcrossThreads) {
  for (int lRound = 0; lRound < 20; ++lRound) {
    TkyrWSConnection_Memory c;
    std::atomic<int> lGo{0};
    std::vector<std::thread> lThreads;
    for (int t = 0; t < 4; ++t) {
      lThreads.emplace_back([&] {
        lGo.fetch_add(1);
        while (lGo.load() < 4) std::this_thread::yield();
        c.Disconnect(1001);
      });
    }
    for (std::thread& t : lThreads) t.join();
    EXPECT_EQ(c.GetDisconnectPeerCount(), 1);
    EXPECT_EQ(Sent(c).size(), 1U);  // one close frame
  }
}

// Several threads send while the read thread answers pings: every frame on the wire is whole.
TEST(FrameWrite, ConcurrentSendersNeverInterleave) {
  TkyrWSConnection_Memory c;
  constexpr int Senders = 3;
  constexpr int PerSender = 300;
  std::atomic<bool> lDone{false};
  std::thread lReader([&] {
    int lPings = 0;
    while (!lDone.load()) {
      if (lPings < 500) {
        c.Feed(Frame(0x89, Text("ping" + std::to_string(lPings++))));
      }
      c.ReadAvailable();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> lSenders;
  for (int s = 0; s < Senders; ++s) {
    lSenders.emplace_back([&c, s] {
      for (int i = 0; i < PerSender; ++i) {
        // Sizes cross the 7-bit and 16-bit length forms; the content says who sent it.
        const std::size_t lSize = static_cast<std::size_t>((i * 37 + s * 11) % 700);
        std::string lText(lSize, static_cast<char>('A' + s));
        if (i % 5 == 0) {
          c.WriteData(lText, 100);
        } else {
          c.WriteData(lText);
        }
        if (i % 50 == 0) c.Ping("s" + std::to_string(s));
      }
    });
  }
  for (std::thread& t : lSenders) t.join();
  lDone.store(true);
  lReader.join();

  const TFrameParse lParse = ParseFrames(c.TakeOutput());
  ASSERT_TRUE(lParse.Complete);
  int lData = 0;
  int lPongs = 0;
  for (const TSentFrame& f : lParse.Frames) {
    ASSERT_TRUE(f.Masked);
    if (f.OpCode == 10) {
      ++lPongs;
      EXPECT_EQ(Show(f.Payload).rfind("ping", 0), 0U);
      continue;
    }
    if (f.OpCode == 9) continue;
    ASSERT_LE(f.OpCode, 1);
    // Every byte of a data frame comes from one sender.
    for (std::uint8_t b : f.Payload) ASSERT_EQ(b, f.Payload[0]);
    if (f.Fin) ++lData;
  }
  EXPECT_EQ(lData, Senders * PerSender);
  EXPECT_GT(lPongs, 0);
  EXPECT_EQ(c.GetWritesOutsideBuffer(), 0);
}

// Raw deflate of a whole message as a permessage-deflate peer sends it (sync flush, tail removed).
TBytes Deflate(const std::string& aText) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  TBytes lOut(aText.size() + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
  z.avail_in = static_cast<uInt>(aText.size());
  z.next_out = lOut.data();
  z.avail_out = static_cast<uInt>(lOut.size());
  deflate(&z, Z_SYNC_FLUSH);
  lOut.resize(lOut.size() - z.avail_out - 4);
  deflateEnd(&z);
  return lOut;
}

std::string Inflate(TBytes aData) {
  aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
  z_stream z{};
  inflateInit2(&z, -15);
  std::string lOut(1 << 16, '\0');
  z.next_in = aData.data();
  z.avail_in = static_cast<uInt>(aData.size());
  z.next_out = reinterpret_cast<Bytef*>(lOut.data());
  z.avail_out = static_cast<uInt>(lOut.size());
  inflate(&z, Z_SYNC_FLUSH);
  lOut.resize(lOut.size() - z.avail_out);
  inflateEnd(&z);
  return lOut;
}

void ActivateDeflate(TkyrWSConnection_Memory& aConn) {
  aConn.Extensions.PerMessage_Deflate().Enabled = true;
  aConn.Extensions.SetMode(appClient);
  aConn.Extensions.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(aConn.Extensions.Compression());
}

TEST(FrameCompressed, FragmentedMessageIsCompressedOnce) {
  TkyrWSConnection_Memory c;
  ActivateDeflate(c);
  std::string lText;
  for (int i = 0; i < 40; ++i) lText += "{\"e\":\"trade\",\"p\":\"" + std::to_string(i * 7919) + "\"}";
  c.WriteData(lText, 16);
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_GT(f.size(), 1U);
  TBytes lPayload;
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].OpCode, i == 0 ? 1 : 0);
    EXPECT_EQ(f[i].RSV, i == 0 ? 0x40 : 0x00);
    EXPECT_EQ(f[i].Fin, i + 1 == f.size());
    lPayload.insert(lPayload.end(), f[i].Payload.begin(), f[i].Payload.end());
  }
  EXPECT_EQ(Inflate(lPayload), lText);

  // A message streamed in pieces goes out uncompressed.
  c.WriteData(std::string("abc"), 0, stmFirst);
  c.WriteData(std::string("def"), 0, stmLast);
  const std::vector<TSentFrame> g = Sent(c);
  ASSERT_EQ(g.size(), 2U);
  EXPECT_EQ(g[0].RSV, 0);
  EXPECT_EQ(Show(g[0].Payload) + Show(g[1].Payload), "abcdef");
}

TEST(FrameCompressed, ReceivedMessageRestoredOnceOnItsFinalFrame) {
  const std::string lText = "hello hello hello hello compressed world";
  const TBytes lDeflated = Deflate(lText);
  const std::size_t lHalf = lDeflated.size() / 2;
  const TBytes lFirst(lDeflated.begin(), lDeflated.begin() + static_cast<std::ptrdiff_t>(lHalf));
  const TBytes lSecond(lDeflated.begin() + static_cast<std::ptrdiff_t>(lHalf), lDeflated.end());

  for (TwsFragmentedMessages lMode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    SCOPED_TRACE(static_cast<int>(lMode));
    TkyrWSConnection_Memory c;
    c.FragmentedMessages = lMode;
    ActivateDeflate(c);
    std::vector<std::string> lEvents;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { lEvents.push_back("M:" + aText); };
    c.OnFragmented = [&](TkyrWSConnection*, const TBytes& aData, TOpcode, bool aContinuation) {
      lEvents.push_back(std::string(aContinuation ? "F+:" : "F-:") + Show(aData));
    };
    c.Feed(Frame(0x41, lFirst));
    c.Feed(Frame(0x89, Text("p")));  // a ping in between is not inflated
    c.Feed(Frame(0x80, lSecond));
    c.ReadAvailable();
    std::vector<std::string> lExpected;
    if (lMode == frgOnlyBuffer) lExpected = {"M:" + lText};
    if (lMode == frgOnlyFragmented) lExpected = {"F+:" + Show(lFirst), "F-:" + lText};
    if (lMode == frgAll) lExpected = {"F+:" + Show(lFirst), "F-:" + lText, "M:" + lText};
    EXPECT_EQ(lEvents, lExpected);
    const std::vector<TSentFrame> lOut = Sent(c);
    ASSERT_EQ(lOut.size(), 1U);
    EXPECT_EQ(lOut[0].OpCode, 10);
    EXPECT_EQ(Show(lOut[0].Payload), "p");
  }
}

}  // namespace
