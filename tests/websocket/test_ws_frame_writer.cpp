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

// Draining the connection here means the next call sees only frames written after this one. The
// check is EXPECT because the fatal ASSERT form needs a function that returns void, so callers
// still check the frame count before they index.
std::vector<TSentFrame> Sent(TkyrWSConnection_Memory& aConn) {
  TFrameParse parse = ParseFrames(aConn.TakeOutput());
  EXPECT_TRUE(parse.Complete);
  return parse.Frames;
}

// One message for each length form of a frame header: 7-bit, 16-bit and 64-bit.
TEST(FrameWrite, ExactHeaders) {
  TkyrWSConnection_Memory c;
  c.WriteData(std::string());
  TBytes out = c.TakeOutput();
  // An empty payload leaves the 2 header bytes and the 4-byte masking key. 0x81 is FIN plus the
  // text opcode, 0x80 the mask bit with length 0.
  ASSERT_EQ(out.size(), 6U);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[1], 0x80);

  // 126 is the smallest size that no longer fits the 7-bit form. The second byte becomes 0x80 |
  // 126 = 0xFE and the length follows as 00 7E, so the payload starts after 4 header and 4 key
  // bytes.
  c.WriteData(std::string(126, 'x'));
  out = c.TakeOutput();
  ASSERT_EQ(out.size(), 4U + 4U + 126U);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 4), Bytes("81 FE 00 7E"));

  // Above 65535 the length takes eight bytes, marked by 127 (0x80 | 127 = 0xFF); 70000 is 0x11170.
  // The opcode is 2 because the data is a byte vector and not a string.
  TBytes binary(70000);
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
  c.WriteData(binary);
  out = c.TakeOutput();
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 10), Bytes("82 FF 00 00 00 00 00 01 11 70"));
  const TFrameParse parse = ParseFrames(out);
  ASSERT_EQ(parse.Frames.size(), 1U);
  EXPECT_EQ(parse.Frames[0].Payload, binary);

  // A single NUL character is one byte on the wire.
  c.WriteData(std::string(1, '\0'));
  const std::vector<TSentFrame> nul = Sent(c);
  ASSERT_EQ(nul.size(), 1U);
  EXPECT_EQ(nul[0].Payload, Bytes("00"));
}

// Without masking both the mask bit and the key are gone, so the whole output is predictable and
// can be compared byte for byte.
TEST(FrameWrite, UnmaskedWhenNotMasked) {
  TkyrWSConnection_Memory c;
  c.Masked = false;
  c.WriteData(std::string("Hi"));
  EXPECT_EQ(c.TakeOutput(), Bytes("81 02 'Hi'"));
}

TEST(FrameWrite, FragmentsOfATextMessage) {
  TkyrWSConnection_Memory c;
  std::string text(200, ' ');
  // The letters repeat every 26 characters, so the 64-byte fragments start at different letters
  // (a, m, y) and a swapped or repeated fragment would show in the joined text.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  c.WriteData(text, 64);
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 4U);
  // Each row is opcode, FIN and payload size: 200 = 3 * 64 + 8. Only the first frame carries the
  // text opcode, the others are continuations (0), and only the last has FIN.
  const int expected[4][3] = {{1, 0, 64}, {0, 0, 64}, {0, 0, 64}, {0, 1, 8}};
  std::string joined;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(f[i].OpCode, expected[i][0]) << i;
    EXPECT_EQ(f[i].Fin, expected[i][1] == 1) << i;
    EXPECT_EQ(f[i].Payload.size(), static_cast<std::size_t>(expected[i][2])) << i;
    joined += Show(f[i].Payload);
  }
  EXPECT_EQ(joined, text);

  // Not longer than one fragment: a single frame.
  c.WriteData(std::string(64, 'x'), 64);
  EXPECT_EQ(Sent(c).size(), 1U);
}

// The mode decides how the message starts and ends: it opens with its own opcode or with a
// continuation, and its last frame sets FIN or leaves it open. A size of 0 means one frame; a size
// of 4 cuts the ten bytes into 4, 4 and 2.
TEST(FrameWrite, StreamingModes) {
  struct {
    TwsStreaming Mode;
    int Size;
    const char* Expected;  // opcode and FIN per frame
  } const cases[] = {
      {stmNone, 0, "1F"},     {stmFirst, 0, "1-"},           {stmContinue, 0, "0-"},
      {stmLast, 0, "0F"},     {stmContinueAndLast, 0, "0F"}, {stmContinueAndLast, 4, "0-0-0F"},
      {stmNone, 4, "1-0-0F"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.Expected);
    for (bool binary : {false, true}) {
      TkyrWSConnection_Memory c;
      if (binary) {
        c.WriteData(Text("0123456789"), row.Size, row.Mode);
      } else {
        c.WriteData(std::string("0123456789"), row.Size, row.Mode);
      }
      std::string got;
      for (const TSentFrame& f : Sent(c)) {
        const int op = binary && f.OpCode == 2 ? 1 : f.OpCode;  // binary expected where text is
        got += std::to_string(op) + (f.Fin ? "F" : "-");
      }
      EXPECT_EQ(got, row.Expected);
    }
  }
}

// Data written while the connection is not enabled is dropped silently, whole or fragmented, text
// or binary: no bytes and no exception, which would fail the test.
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
  std::set<std::uint32_t> keys;
  for (const TSentFrame& f : Sent(c)) {
    ASSERT_TRUE(f.Masked);
    EXPECT_EQ(Show(f.Payload), "same text");
    // The first byte is widened to unsigned before the shift by 24; as a promoted int, a value of
    // 0x80 or more would run into the sign bit.
    keys.insert(static_cast<std::uint32_t>(f.Key[0]) << 24 | f.Key[1] << 16 | f.Key[2] << 8 | f.Key[3]);
  }
  // 200 random 32-bit keys collide with a probability of about 5e-6.
  EXPECT_GE(keys.size(), 199U);
  // 200 messages make a write count of 200, so a frame's header and payload leave together in one
  // write.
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
  // The second write comes from another thread because a lock left held by the failed write would
  // block it there. In that case join would not return, so the test would hang instead of
  // reporting a failure.
  std::thread other([&] { c.WriteData(std::string("after")); });
  other.join();
  // The one frame is the second message; the failed one left nothing in the output.
  ASSERT_EQ(Sent(c).size(), 1U);
}

TEST(FrameWrite, CloseSendsCodeAndStopsReading) {
  TkyrWSConnection_Memory c;
  // This frame is fed but never read, so the empty input buffer below shows that Close discarded
  // it.
  c.Feed(Bytes("81 02 'Hi'"));
  c.Close(3001);
  EXPECT_TRUE(c.GetDisconnected());
  EXPECT_EQ(c.GetInputBufferSize(), 0U);
  std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 1U);
  EXPECT_EQ(f[0].OpCode, 8);
  // The status code travels in network byte order: 3001 = 0x0BB9.
  EXPECT_EQ(f[0].Payload, Bytes("0B B9"));
  EXPECT_EQ(c.GetDisconnectPeerCount(), 0);  // Close only sends

  TkyrWSConnection_Memory d;
  // With CleanDisconnect off, Disconnect skips the close frame but still drops the transport.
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
  const std::string refused = "Close frame already sent: nothing more is written.";
  // Runs one write and requires the exact refusal text. ADD_FAILURE does not end the test, so the
  // remaining kinds of write are still tried.
  auto ExpectRefused = [&](const char* aWhat, auto aWrite) {
    try {
      aWrite();
      ADD_FAILURE() << aWhat << " was not refused";
    } catch (const TkyrWSException& e) {
      EXPECT_EQ(e.what(), refused) << aWhat;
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
  // The text, the close frame and the pong, in that order. The five refused writes left no bytes,
  // not even a first fragment, and Disconnect closed the transport without a second close frame.
  // 1001 is 0x03E9.
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 3U);
  EXPECT_EQ(Show(f[0].Payload), "before");
  EXPECT_EQ(f[1].OpCode, 8);
  EXPECT_EQ(f[1].Payload, Bytes("03 E9"));
  EXPECT_EQ(f[2].OpCode, 10);
  EXPECT_EQ(Show(f[2].Payload), "p");
  EXPECT_EQ(c.GetDisconnectPeerCount(), 1);
}

// The threads wait until all four have started, so that their Disconnect calls really overlap. The
// outcome of a race depends on timing, hence the 20 rounds.
TEST(FrameWrite, DisconnectRunsOnceAcrossThreads) {
  for (int round = 0; round < 20; ++round) {
    TkyrWSConnection_Memory c;
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        go.fetch_add(1);
        while (go.load() < 4) std::this_thread::yield();
        c.Disconnect(1001);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(c.GetDisconnectPeerCount(), 1);
    EXPECT_EQ(Sent(c).size(), 1U);  // one close frame
  }
}

// Several threads send while the read thread answers pings: every frame on the wire is whole.
TEST(FrameWrite, ConcurrentSendersNeverInterleave) {
  TkyrWSConnection_Memory c;
  constexpr int Senders = 3;
  constexpr int PerSender = 300;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int pings = 0;
    // At least one ping is fed and answered even when the senders finish before this thread runs.
    while (!done.load() || pings == 0) {
      // The cap keeps the input bounded when the senders take long; after 500 pings the thread
      // only goes on reading.
      if (pings < 500) {
        c.Feed(Frame(0x89, Text("ping" + std::to_string(pings++))));
      }
      c.ReadAvailable();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < Senders; ++s) {
    senders.emplace_back([&c, s] {
      for (int i = 0; i < PerSender; ++i) {
        // Sizes cross the 7-bit and 16-bit length forms; the content says who sent it.
        const std::size_t size = static_cast<std::size_t>((i * 37 + s * 11) % 700);
        // Sizes run from 0 to 699. For s = 1 and i = 10 the size is 381, which at 100 per fragment
        // makes frames of 100, 100, 100 and 81 bytes.
        std::string text(size, static_cast<char>('A' + s));
        if (i % 5 == 0) {
          c.WriteData(text, 100);
        } else {
          c.WriteData(text);
        }
        if (i % 50 == 0) c.Ping("s" + std::to_string(s));
      }
    });
  }
  for (std::thread& t : senders) t.join();
  // The flag is set only after the senders have ended, so pings are answered during the whole run.
  // The reader is joined before the output is taken, so no pong can be written behind the parse.
  done.store(true);
  reader.join();

  const TFrameParse parse = ParseFrames(c.TakeOutput());
  ASSERT_TRUE(parse.Complete);
  int data = 0;
  int pongs = 0;
  for (const TSentFrame& f : parse.Frames) {
    ASSERT_TRUE(f.Masked);
    if (f.OpCode == 10) {
      ++pongs;
      // Searching backwards from position 0 is a prefix test: a pong must return the payload of a
      // ping that was fed.
      EXPECT_EQ(Show(f.Payload).rfind("ping", 0), 0U);
      continue;
    }
    if (f.OpCode == 9) continue;
    ASSERT_LE(f.OpCode, 1);
    // Every byte of a data frame comes from one sender.
    for (std::uint8_t b : f.Payload) ASSERT_EQ(b, f.Payload[0]);
    // A fragmented message has FIN on its last frame only, so counting FIN counts messages: 3 *
    // 300 = 900.
    if (f.Fin) ++data;
  }
  EXPECT_EQ(data, Senders * PerSender);
  EXPECT_GT(pongs, 0);
  EXPECT_EQ(c.GetWritesOutsideBuffer(), 0);
}

// Raw deflate of a whole message as a permessage-deflate peer sends it (sync flush, tail removed).
TBytes Deflate(const std::string& aText) {
  z_stream z{};
  // Negative window bits select raw deflate, without the zlib header and checksum.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The extra 64 bytes leave room for block overhead, since a very short text can grow when
  // deflated.
  TBytes out(aText.size() + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aText.data()));
  z.avail_in = static_cast<uInt>(aText.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  // What was produced is the capacity minus what is left. The sync flush ends in 00 00 FF FF, and
  // those four bytes are not sent.
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}

// Counterpart of Deflate: puts the removed tail back on its own copy of the data before inflating.
// The result can hold at most 64 KiB, more than the messages of these tests need.
std::string Inflate(TBytes aData) {
  aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(1 << 16, '\0');
  z.next_in = aData.data();
  z.avail_in = static_cast<uInt>(aData.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Offers the extension, takes the client role and then decodes the server's answer, after which
// compression must be on. A failed ASSERT leaves only this helper, not the test that called it.
void ActivateDeflate(TkyrWSConnection_Memory& aConn) {
  aConn.Extensions.PerMessage_Deflate().Enabled = true;
  aConn.Extensions.SetMode(appClient);
  aConn.Extensions.DecodeExtensions("permessage-deflate");
  ASSERT_TRUE(aConn.Extensions.Compression());
}

TEST(FrameCompressed, FragmentedMessageIsCompressedOnce) {
  TkyrWSConnection_Memory c;
  ActivateDeflate(c);
  std::string text;
  // The repeated JSON keys compress well, yet the result stays longer than 16 bytes and so needs
  // several frames.
  for (int i = 0; i < 40; ++i) text += "{\"e\":\"trade\",\"p\":\"" + std::to_string(i * 7919) + "\"}";
  c.WriteData(text, 16);
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_GT(f.size(), 1U);
  TBytes payload;
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].OpCode, i == 0 ? 1 : 0);
    // 0x40 is RSV1, the mark of a compressed message, and belongs on the first frame only.
    EXPECT_EQ(f[i].RSV, i == 0 ? 0x40 : 0x00);
    EXPECT_EQ(f[i].Fin, i + 1 == f.size());
    payload.insert(payload.end(), f[i].Payload.begin(), f[i].Payload.end());
  }
  // The joined payloads inflate as one stream, so the message was compressed as a whole and then
  // cut, not fragment by fragment.
  EXPECT_EQ(Inflate(payload), text);

  // A message streamed in pieces goes out uncompressed.
  c.WriteData(std::string("abc"), 0, stmFirst);
  c.WriteData(std::string("def"), 0, stmLast);
  const std::vector<TSentFrame> g = Sent(c);
  ASSERT_EQ(g.size(), 2U);
  EXPECT_EQ(g[0].RSV, 0);
  EXPECT_EQ(Show(g[0].Payload) + Show(g[1].Payload), "abcdef");
}

TEST(FrameCompressed, ReceivedMessageRestoredOnceOnItsFinalFrame) {
  const std::string text = "hello hello hello hello compressed world";
  const TBytes deflated = Deflate(text);
  // The cut falls inside the deflate stream, so neither half is a complete compressed message.
  const std::size_t half = deflated.size() / 2;
  const TBytes first(deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(half));
  const TBytes second(deflated.begin() + static_cast<std::ptrdiff_t>(half), deflated.end());

  for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TkyrWSConnection_Memory c;
    c.FragmentedMessages = mode;
    ActivateDeflate(c);
    std::vector<std::string> events;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { events.push_back("M:" + aText); };
    c.OnFragmented = [&](TkyrWSConnection*, const TBytes& aData, TOpcode, bool aContinuation) {
      events.push_back(std::string(aContinuation ? "F+:" : "F-:") + Show(aData));
    };
    // 0x41 is a text frame with RSV1 and without FIN; 0x80 below is the continuation that ends the
    // message.
    c.Feed(Frame(0x41, first));
    c.Feed(Frame(0x89, Text("p")));  // a ping in between is not inflated
    c.Feed(Frame(0x80, second));
    c.ReadAvailable();
    std::vector<std::string> expected;
    if (mode == frgOnlyBuffer) expected = {"M:" + text};
    // The first fragment is reported with its bytes still compressed. The final event carries the
    // whole restored text, not just the part from its own frame.
    if (mode == frgOnlyFragmented) expected = {"F+:" + Show(first), "F-:" + text};
    if (mode == frgAll) expected = {"F+:" + Show(first), "F-:" + text, "M:" + text};
    EXPECT_EQ(events, expected);
    const std::vector<TSentFrame> out = Sent(c);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].OpCode, 10);
    EXPECT_EQ(Show(out[0].Payload), "p");
  }
}

}  // namespace
