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
  // Both extensions are enabled, so one helper serves answers naming either of them; the answer
  // decides which is used.
  aConn.Extensions.PerMessage_Deflate().Enabled = true;
  aConn.Extensions.DeflateFrame().Enabled = true;
  aConn.Extensions.DecodeExtensions(aAnswer);
  // A fatal assertion leaves only this helper, so the calling test would still run on after a
  // failure here.
  ASSERT_TRUE(aConn.Extensions.Compression());
}

std::vector<TSentFrame> Sent(TkyrWSConnection_Memory& aConn) {
  const TFrameParse parse = ParseFrames(aConn.TakeOutput());
  EXPECT_TRUE(parse.Complete);
  return parse.Frames;
}

std::string Hex(const TBytes& aBytes) {
  std::string text;
  char buf[4];
  for (std::uint8_t b : aBytes) {
    // Four bytes hold two digits, the space and the terminating zero; the space after the last
    // byte is removed below.
    std::snprintf(buf, sizeof buf, "%02X ", b);
    text += buf;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// Sends "Hello" twice to show the history at work. With the context kept, the second message is a
// back-reference to the first and shrinks from seven bytes to five; with
// client_no_context_takeover the compressor starts afresh and the same seven bytes appear again.
TEST(CompressionFrames, HelloOnTheWire) {
  struct TCase {
    const char* Answer;
    const char* Second;
  };
  for (const TCase& row : {TCase{"permessage-deflate", "F2 00 11 00 00"},
                           TCase{"permessage-deflate; client_no_context_takeover", "F2 48 CD C9 C9 07 00"}}) {
    TkyrWSConnection_Memory c;
    Activate(c, appClient, row.Answer);
    c.WriteData(std::string("Hello"));
    c.WriteData(std::string("Hello"));
    // An empty message still needs a payload: an empty stored block is 00 00 00 FF FF, and without
    // the 00 00 FF FF tail a single 00 is left.
    c.WriteData(std::string());
    const std::vector<TSentFrame> f = Sent(c);
    ASSERT_EQ(f.size(), 3U) << row.Answer;
    for (const TSentFrame& frame : f) {
      EXPECT_TRUE(frame.Masked);
      EXPECT_EQ(frame.Fin, true);
      // 0x40 is RSV1 at its place in the first header byte, the mark of a compressed message.
      EXPECT_EQ(frame.RSV, 0x40);
      EXPECT_EQ(frame.OpCode, 1);
    }
    EXPECT_EQ(Hex(f[0].Payload), "F2 48 CD C9 C9 07 00") << row.Answer;
    EXPECT_EQ(Hex(f[1].Payload), row.Second) << row.Answer;
    EXPECT_EQ(Hex(f[2].Payload), "00") << row.Answer;
  }
}

TEST(CompressionFrames, FirstByteOfACompressedTextFrame) {
  TkyrWSConnection_Memory c;
  Activate(c, appClient);
  c.WriteData(std::string("Hello"));
  const TBytes out = c.TakeOutput();
  ASSERT_FALSE(out.empty());
  // 0xC1 is FIN (0x80), RSV1 (0x40) and the text opcode (0x01) together.
  EXPECT_EQ(out[0], 0xC1);
}

// One connection receives compressed, plain and control frames in turn, so a frame that wrongly
// touched the inflater would spoil what follows it.
TEST(CompressionFrames, ReceivedMessages) {
  TkyrWSConnection_Memory c;
  Activate(c, appClient);
  std::vector<std::string> events;
  c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { events.push_back("M:" + aText); };
  c.OnBinary = [&](TkyrWSConnection*, const TBytes& aData) { events.push_back("B:" + Show(aData)); };
  c.Feed(Frame(0xC1, Bytes("F2 48 CD C9 C9 07 00")));
  c.Feed(Frame(0x89, Text("ping")));  // between messages; never inflated
  // These five bytes only point back at the earlier "Hello", so they decode only if the window
  // outlived both the message end and the ping.
  c.Feed(Frame(0xC1, Bytes("F2 00 11 00 00")));
  c.Feed(Frame(0x81, Bytes("F2 48 CD C9 C9 07 00")));  // RSV1 clear: delivered as it is
  // 0xC2 is a final, compressed binary frame; its lone 00 restores to nothing, and the empty
  // message must still reach OnBinary.
  c.Feed(Frame(0xC2, Bytes("00")));
  c.ReadAvailable();
  // The explicit length 7 keeps the trailing zero byte, which a plain C string would lose.
  EXPECT_EQ(events, (std::vector<std::string>{"M:Hello", "M:Hello",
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
  // The status code travels big-endian: 1000 is 0x03E8.
  EXPECT_EQ(Show(f[1].Payload), "#03e8");
}

// What one side writes, the other side reads back: whole and fragmented messages sharing one history.
TEST(CompressionFrames, RoundTripBetweenTwoConnections) {
  for (const char* answer : {"permessage-deflate", "permessage-deflate; client_max_window_bits=9",
                             "permessage-deflate; client_no_context_takeover", "x-webkit-deflate-frame"}) {
    // Tells the two RSV1 rules apart: permessage-deflate marks only the first frame of a message,
    // x-webkit-deflate-frame marks every one.
    const bool perFrame = std::string_view(answer) == "x-webkit-deflate-frame";
    TkyrWSConnection_Memory client;
    TkyrWSConnection_Memory server;
    Activate(client, appClient, answer);
    Activate(server, appServer, answer);
    std::vector<std::string> received;
    server.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { received.push_back(aText); };
    std::vector<std::string> sent;
    for (int i = 0; i < 60; ++i) {
      std::string text;
      // The size cycles with i % 7. Messages 0, 7, 14 and so on are empty, while message 6 has 240
      // entries of 25 characters, 6000 in all, so the history covers both extremes.
      for (int k = 0; k < (i % 7) * 40; ++k)
        text += R"({"s":"BTCUSDT","c":")" + std::to_string(i * 31 + k) + "\"}";
      sent.push_back(text);
      // Every third message goes out whole (0); the others use fragment sizes from 17 (i = 1) to
      // 75 (i = 59).
      client.WriteData(text, i % 3 == 0 ? 0 : 16 + i);  // some in fragments
      // The same bytes are parsed for their RSV bits and then fed to the server, so the output is
      // taken once and kept.
      const TBytes wire = client.TakeOutput();
      const TFrameParse frames = ParseFrames(wire);
      ASSERT_FALSE(frames.Frames.empty());
      for (std::size_t k = 0; k < frames.Frames.size(); ++k)
        EXPECT_EQ(frames.Frames[k].RSV, k == 0 || perFrame ? 0x40 : 0) << answer << " message " << i;
      server.Feed(wire);
      server.ReadAvailable();
    }
    // Comparing the whole lists also catches lost, extra or reordered messages, the empty ones
    // included.
    EXPECT_EQ(received, sent) << answer;
  }
}

// The sender compresses while the read thread restores: each direction keeps its own stream.
TEST(CompressionFrames, SendingWhileReading) {
  constexpr int cCount = 300;
  auto Message = [](int i) {
    return R"({"e":"24hrTicker","s":"BNBUSDT","c":")" + std::to_string(25000 + i * 7) + "\"}";
  };
  TkyrWSConnection_Memory server;
  Activate(server, appServer);
  // Frames from a server go unmasked, while this connection masks by default, as HelloOnTheWire
  // shows.
  server.Masked = false;
  for (int i = 0; i < cCount; ++i) server.WriteData(Message(i));
  // All incoming traffic is built before the reader thread starts, so from then on only the client
  // connection is used by two threads at once.
  const TBytes fromServer = server.TakeOutput();

  TkyrWSConnection_Memory c;
  Activate(c, appClient);
  std::vector<std::string> received;
  c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { received.push_back(aText); };
  std::thread reader([&] {
    // Pieces of 100 bytes ignore frame borders, so the reader must carry partial frames over from
    // one call to the next.
    for (std::size_t pos = 0; pos < fromServer.size(); pos += 100) {
      c.Feed(fromServer.data() + pos, std::min<std::size_t>(100, fromServer.size() - pos));
      c.ReadAvailable();
    }
  });
  // The outgoing messages count down while the incoming ones count up: the first one out carries
  // 27100, the first one in 25000. Histories mixed between the directions would therefore show up
  // as wrong text.
  for (int i = 0; i < cCount; ++i) c.WriteData(Message(cCount - i));
  // received is written by the reader thread alone, so it may be looked at only after this join.
  reader.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(cCount));
  for (int i = 0; i < cCount; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], Message(i));

  std::vector<std::string> back;
  server.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { back.push_back(aText); };
  // The server has only sent so far; reading now checks that everything the client wrote during
  // the overlap still forms one intact stream.
  server.Feed(c.TakeOutput());
  server.ReadAvailable();
  ASSERT_EQ(back.size(), static_cast<std::size_t>(cCount));
  for (int i = 0; i < cCount; ++i) EXPECT_EQ(back[static_cast<std::size_t>(i)], Message(cCount - i));
}

TEST(CompressionFrames, InflatedSizeIsBoundByTheMessageLimit) {
  // 1 MiB of "a" from a few kilobytes on the wire.
  TkyrWSConnection_Memory server;
  Activate(server, appServer);
  server.Masked = false;
  server.WriteData(std::string(std::size_t{1} << 20, 'a'));
  const TBytes wire = server.TakeOutput();
  // This keeps the wire size below the smallest nonzero limit used here, 64 KiB, so a refusal can
  // come only from the restored size.
  ASSERT_LT(wire.size(), 16384U);

  // In turn: no limit (0), exactly the message size, and 65536, which the message exceeds sixteen
  // times over.
  for (std::int64_t limit : {std::int64_t{0}, std::int64_t{1} << 20, std::int64_t{64} << 10}) {
    TkyrWSConnection_Memory c;
    Activate(c, appClient);
    c.MaxMessageSize = limit;
    std::size_t delivered = 0;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { delivered = aText.size(); };
    std::string error;
    try {
      c.Feed(wire);
      c.ReadAvailable();
    } catch (const TkyrWSException& e) {
      error = e.what();
    }
    // Taken after the exception is caught, because a refusal also leaves a close frame in the
    // output.
    const std::vector<TSentFrame> out = Sent(c);
    if (limit == 0 || limit >= (std::int64_t{1} << 20)) {
      EXPECT_EQ(delivered, std::size_t{1} << 20) << limit;
      EXPECT_EQ(error, "") << limit;
      EXPECT_TRUE(out.empty()) << limit;
    } else {
      // Refused like any message over the limit, and nothing is delivered.
      EXPECT_EQ(delivered, 0U) << limit;
      EXPECT_EQ(error, "Message too big") << limit;
      ASSERT_EQ(out.size(), 1U) << limit;
      // 0x03F1 is 1009, the close status for a message that is too big.
      EXPECT_EQ(Hex(out[0].Payload), "03 F1") << limit;
      EXPECT_TRUE(c.GetDisconnected());
    }
  }
}

TEST(CompressionFrames, AnIncompressibleMessageAtTheLimitIsDelivered) {
  // Deflate makes random bytes a little longer: the limit is on the message, not on its compressed form.
  std::string text(4096, ' ');
  // The fixed seed yields the same text on every run; the unsigned arithmetic wraps by definition.
  std::uint32_t seed = 12345;
  for (char& ch : text) {
    seed = seed * 1103515245U + 12345U;
    // The remainder is 0 to 89, so characters run from '!' (33) to 'z' (122): plain ASCII, which
    // is valid in a text message.
    ch = static_cast<char>('!' + (seed >> 16) % 90);
  }
  for (const std::size_t size : {std::size_t{15}, text.size()}) {
    TkyrWSConnection_Memory server;
    Activate(server, appServer);
    server.Masked = false;
    server.WriteData(text.substr(0, size));
    TkyrWSConnection_Memory c;
    Activate(c, appClient);
    // The limit equals the plain size exactly, so counting compressed bytes, or an off-by-one in
    // the check, would refuse the message.
    c.MaxMessageSize = static_cast<std::int64_t>(size);
    std::string delivered;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { delivered = aText; };
    c.Feed(server.TakeOutput());
    c.ReadAvailable();
    EXPECT_EQ(delivered, text.substr(0, size)) << size;
    EXPECT_FALSE(c.GetDisconnected()) << size;
  }
}

// x-webkit-deflate-frame compresses every frame on its own, each with a sync flush, sharing one stream.
class TDeflateFramePeer {
 public:
  TDeflateFramePeer() {
    // Negative window bits select raw deflate without the zlib header and checksum, here with a 32
    // KiB window.
    EXPECT_EQ(deflateInit2(&FDef, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(inflateInit2(&FInf, -15), Z_OK);
  }
  // zlib's internal state points back at its z_stream, so a copied peer would not work.
  TDeflateFramePeer(const TDeflateFramePeer&) = delete;
  TDeflateFramePeer& operator=(const TDeflateFramePeer&) = delete;
  ~TDeflateFramePeer() {
    deflateEnd(&FDef);
    inflateEnd(&FInf);
  }

  // Each call continues the same stream, so results must reach the receiver in the order they were
  // made.
  TBytes Compress(std::string_view aPlain) {
    // The 64 spare bytes leave room for block headers and the flush marker, which for short input
    // outweigh the text.
    TBytes out(aPlain.size() + 64);
    FDef.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aPlain.data()));
    FDef.avail_in = static_cast<uInt>(aPlain.size());
    FDef.next_out = out.data();
    FDef.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&FDef, Z_SYNC_FLUSH), Z_OK);
    // For a first "Hello" the buffer is 69 bytes and zlib fills 11, leaving 58: 69 - 58 - 4 = 7
    // bytes, the same seven as in HelloOnTheWire.
    out.resize(out.size() - FDef.avail_out - 4);  // without 00 00 FF FF
    return out;
  }

  std::string Decompress(TBytes aData) {
    // Puts back the flush marker that the sender dropped, so inflate reaches a byte boundary and
    // hands out all the text. aData is a copy, so the caller's frame stays unchanged.
    aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
    // Restored frames must fit in 64 KiB; the check that no input is left over guards this.
    std::string out(1 << 16, '\0');
    FInf.next_in = aData.data();
    FInf.avail_in = static_cast<uInt>(aData.size());
    FInf.next_out = reinterpret_cast<Bytef*>(out.data());
    FInf.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&FInf, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(FInf.avail_in, 0U);
    out.resize(out.size() - FInf.avail_out);
    return out;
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

// Runs the same frames through both delivery modes: frgOnlyBuffer must yield one joined text per
// message, frgOnlyFragmented one restored piece per frame.
TEST(CompressionFrames, DeflateFrameReadsEveryFrameOnItsOwn) {
  const std::vector<std::vector<std::string>> messages = {
      {"{\"e\":\"trade\",", "\"p\":\"1.5\"}"},
      {"{\"e\":\"trade\",", "\"p\":\"1.5\",", "\"q\":\"2\"}"},
  };
  for (TwsFragmentedMessages mode : {frgOnlyBuffer, frgOnlyFragmented}) {
    TkyrWSConnection_Memory c;
    c.FragmentedMessages = mode;
    ActivateDeflateFrame(c);
    std::vector<std::string> events;
    c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { events.push_back("M:" + aText); };
    c.OnFragmented = [&](TkyrWSConnection*, const TBytes& aData, TOpcode, bool) {
      events.push_back("F:" + Show(aData));
    };
    // Created anew for each mode, because its history must start empty together with that of the
    // new connection.
    TDeflateFramePeer peer;
    std::vector<std::string> expected;
    for (const std::vector<std::string>& parts : messages) {
      std::string whole;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // For three parts the header bytes are 0x41, 0x40 and 0xC0: the opcode only on the first,
        // FIN only on the last, RSV1 on all.
        const std::uint8_t first =
            static_cast<std::uint8_t>((last ? 0x80 : 0x00) | 0x40 | (i == 0 ? 0x01 : 0x00));
        c.Feed(Frame(first, peer.Compress(parts[i])));
        // An uncompressed ping inside a fragmented message must neither disturb the shared inflate
        // stream nor end the message.
        if (i == 0) c.Feed(Frame(0x89, Text("p")));  // a control frame in between
        whole += parts[i];
        if (mode == frgOnlyFragmented) expected.push_back("F:" + parts[i]);
      }
      if (mode == frgOnlyBuffer) expected.push_back("M:" + whole);
    }
    c.ReadAvailable();
    EXPECT_EQ(events, expected) << mode;
  }
}

TEST(CompressionFrames, DeflateFrameWritesEveryFrameOnItsOwn) {
  TkyrWSConnection_Memory c;
  ActivateDeflateFrame(c);
  TDeflateFramePeer peer;
  const std::string two = "0123456789abcdefghij";
  const std::string three = two + "klmnopqrst";
  c.WriteData(two, 10);                              // two frames
  c.WriteData(three, 10);                            // three frames
  // Each streamed piece is one frame, and only stmLast sets FIN. With 2 and 3 fragments before it,
  // that makes the 7 frames expected below.
  c.WriteData(std::string("stream "), 0, stmFirst);  // a message streamed in pieces
  c.WriteData(std::string("pieces"), 0, stmLast);
  const std::vector<TSentFrame> f = Sent(c);
  ASSERT_EQ(f.size(), 7U);
  // Starts with one open message; each FIN opens the next, so a spare empty entry is left at the
  // end and popped after the loop.
  std::vector<std::string> messages(1);
  for (const TSentFrame& frame : f) {
    EXPECT_EQ(frame.RSV, 0x40);
    // A single peer restores all seven frames in order, which works only if each ends in its own
    // flush and all share one history.
    messages.back() += peer.Decompress(frame.Payload);
    if (frame.Fin) messages.emplace_back();
  }
  messages.pop_back();
  EXPECT_EQ(messages, (std::vector<std::string>{two, three, "stream pieces"}));
  EXPECT_EQ(f[0].OpCode, 1);
  // Frames after the first carry opcode 0, continuation, even when they are compressed.
  EXPECT_EQ(f[1].OpCode, 0);
}

TEST(CompressionFrames, MessageLimitHoldsHoweverTheBytesArrive) {
  // Each row's frames, read whole, cut once at every offset and fed a byte at a time, with a limit of 2.
  // A frame is "+text" when compressed on its own (x-webkit-deflate-frame), "~text" when the message
  // "text" is compressed whole and the frames that follow as "~" carry shares of it (permessage-deflate),
  // otherwise plain.
  struct TRow {
    const char* Name;
    const char* Answer;  // nullptr: no extension
    TwsFragmentedMessages Mode;
    std::vector<std::string> Frames;
    std::string Expected;
  };
  const char* const cFrame = "x-webkit-deflate-frame";
  const char* const cMessage = "permessage-deflate";
  // A refusal reads as the exception first, then the close frame with status 1009 (0x03F1).
  const char* const cTooBig = "X:Message too big|O8:#03f1";
  const std::vector<TRow> rows = {
      {"plain, at the limit", nullptr, frgOnlyBuffer, {"a", "b"}, "M:ab"},
      {"plain, one past", nullptr, frgOnlyBuffer, {"ab", "c"}, cTooBig},
      {"frame, at the limit", cFrame, frgOnlyBuffer, {"a", "+b"}, "M:ab"},
      {"frame, limit spent by a plain frame", cFrame, frgOnlyBuffer, {"ab", "+c"}, cTooBig},
      {"frame, limit spent by a compressed frame", cFrame, frgOnlyBuffer, {"+ab", "+c"}, cTooBig},
      {"frame, nothing more after a spent limit", cFrame, frgOnlyBuffer, {"+ab", "+"}, "M:ab"},
      {"frame, one past in fragments",
       cFrame,
       frgOnlyFragmented,
       {"+ab", "+c"},
       std::string("F:ab|") + cTooBig},
      {"message, at the limit", cMessage, frgOnlyBuffer, {"~ab", "~"}, "M:ab"},
      {"message, one past", cMessage, frgOnlyBuffer, {"~abc", "~"}, cTooBig},
  };
  for (const TRow& row : rows) {
    // A new peer for each row, but one for all its frames, since they share one compression
    // history.
    TDeflateFramePeer peer;
    TBytes wire;
    TBytes shared;
    // How much of the shared payload earlier frames have already carried.
    std::size_t sharedAt = 0;
    for (std::size_t i = 0; i < row.Frames.size(); ++i) {
      const std::string& spec = row.Frames[i];
      const bool last = i + 1 == row.Frames.size();
      std::uint8_t first = static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (i == 0 ? 0x01 : 0x00));
      TBytes payload;
      if (!spec.empty() && spec[0] == '~') {
        if (i == 0) shared = peer.Compress(spec.substr(1));
        // Halves the compressed message, the last frame taking the rest: "abc" becomes 5 bytes,
        // split into 2 and 3. Neither share is a complete deflate stream by itself.
        const std::size_t share = last ? shared.size() - sharedAt : shared.size() / 2;
        payload.assign(shared.begin() + static_cast<std::ptrdiff_t>(sharedAt),
                       shared.begin() + static_cast<std::ptrdiff_t>(sharedAt + share));
        sharedAt += share;
        // In permessage-deflate only the first frame carries RSV1, although its continuation holds
        // compressed bytes too.
        if (i == 0) first |= 0x40;
      } else if (spec == "+") {
        // Compress would fail its Z_OK check here, since zlib reports Z_BUF_ERROR for a repeated
        // sync flush without new input.
        payload = {0x00};  // an empty stored block: restores to nothing
        first |= 0x40;
      } else if (!spec.empty() && spec[0] == '+') {
        payload = peer.Compress(spec.substr(1));
        first |= 0x40;
      } else {
        payload = Text(spec);
      }
      const TBytes frame = Frame(first, payload);
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    // Read with the pieces ending at these offsets (and at the end).
    auto Read = [&](std::vector<std::size_t> aCuts) {
      // Every call starts from a new connection, so no cut inherits state from the one before.
      TkyrWSConnection_Memory c;
      if (row.Answer != nullptr) Activate(c, appClient, row.Answer);
      c.MaxMessageSize = 2;
      c.FragmentedMessages = row.Mode;
      c.CleanDisconnect = true;
      std::string events;
      auto Add = [&](const std::string& aEvent) { events += (events.empty() ? "" : "|") + aEvent; };
      c.OnMessage = [&](TkyrWSConnection*, const std::string& aText) { Add("M:" + aText); };
      c.OnFragmented = [&](TkyrWSConnection*, const TBytes& aData, TOpcode, bool) {
        Add("F:" + Show(aData));
      };
      // Adding the end makes the last piece reach it: with 10 bytes on the wire, a cut at 3 feeds
      // bytes 0 to 2 and then 3 to 9. No cuts at all means one piece.
      aCuts.push_back(wire.size());
      std::size_t pos = 0;
      for (const std::size_t cut : aCuts) {
        c.Feed(wire.data() + pos, cut - pos);
        pos = cut;
        // The try sits inside the loop, so pieces left after a refusal are still fed. The expected
        // text holds a single exception and a single close frame, so those late bytes must cause
        // neither another error nor a delivery.
        try {
          c.ReadAvailable();
        } catch (const TkyrWSException& e) {
          Add(std::string("X:") + e.what());
        }
      }
      // Output is listed once all input has been read, which is why the close frame comes last in
      // the expected text.
      for (const TSentFrame& f : ParseFrames(c.TakeOutput()).Frames)
        Add("O" + std::to_string(f.OpCode) + ":" + Show(f.Payload));
      return events;
    };
    EXPECT_EQ(Read({}), row.Expected) << row.Name;
    std::vector<std::size_t> bytewise;
    // Runs from 1 to size - 1, so both pieces hold at least one byte. The collected offsets then
    // cut after every byte for the final read.
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
      EXPECT_EQ(Read({cut}), row.Expected) << row.Name << ", cut at " << cut;
      bytewise.push_back(cut);
    }
    EXPECT_EQ(Read(bytewise), row.Expected) << row.Name << ", a byte at a time";
  }
}

}  // namespace
