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
  std::string text;
  for (std::uint8_t b : aBytes) {
    // Two hex digits, a space and the terminating zero fill the four bytes exactly.
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", b);
    text += buf;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// A client set that negotiated permessage-deflate with the given answer.
void Negotiate(TkyrWSExtensions& aSet, std::string_view aAnswer = "permessage-deflate",
               void (*aSetup)(TkyrWSExtension_PerMessage_Deflate&) = nullptr) {
  // The mode comes first, because it decides which side's window and takeover settings apply to
  // each direction. Enabled must be set before the answer is decoded, as a disabled extension
  // ignores it.
  aSet.SetMode(appClient);
  aSet.PerMessage_Deflate().Enabled = true;
  if (aSetup != nullptr) aSetup(aSet.PerMessage_Deflate());
  aSet.DecodeExtensions(aAnswer);
  // A failed ASSERT leaves only this helper, so the calling test goes on and may report follow-up
  // failures.
  ASSERT_TRUE(aSet.PerMessage_Deflate().Active);
}

TBytes Send(TkyrWSExtensions& aSet, std::string_view aText, std::uint8_t* aFirstByte = nullptr) {
  TBytes payload = Bytes(aText);
  // 0x81 is a final text frame. When the extension is active, EncodeHeader adds RSV1 (0x40) and
  // turns it into 0xC1.
  std::uint8_t byte = 0x81;
  aSet.EncodeHeader(byte);
  if (aFirstByte != nullptr) *aFirstByte = byte;
  aSet.WriteStream(payload);
  return payload;
}

TBytes Receive(TkyrWSExtensions& aSet, TBytes aPayload, std::uint8_t aFirstByte = 0xC1) {
  // The header has to be decoded before the payload, because its RSV1 bit tells ReadStream whether
  // to decompress. The default 0xC1 marks the message as compressed; 0x81 passes it through.
  aSet.DecodeHeader(aFirstByte);
  aSet.ReadStream(aPayload);
  return aPayload;
}

TEST(WSDeflate, HelloBytesOfTheRfc) {
  {
    TkyrWSExtensions set;
    Negotiate(set);
    std::uint8_t first = 0;
    EXPECT_EQ(Hex(Send(set, "Hello", &first)), "F2 48 CD C9 C9 07 00");
    EXPECT_EQ(first, 0xC1);
    // The repeated text becomes a reference five bytes back, so the payload drops from seven bytes
    // to five.
    EXPECT_EQ(Hex(Send(set, "Hello")), "F2 00 11 00 00");  // the history is used
    EXPECT_EQ(Hex(Send(set, "")), "00");
    EXPECT_EQ(Hex(Send(set, "")), "00");
  }
  {
    TkyrWSExtensions set;
    // Here the compressor must forget each message, so the same text gives the same seven bytes
    // twice.
    Negotiate(set, "permessage-deflate; client_no_context_takeover");
    EXPECT_EQ(Hex(Send(set, "Hello")), "F2 48 CD C9 C9 07 00");
    EXPECT_EQ(Hex(Send(set, "Hello")), "F2 48 CD C9 C9 07 00");
  }
  {
    TkyrWSExtensions set;
    // An empty message must also work as the very first one, before the compressor has seen input.
    Negotiate(set);
    EXPECT_EQ(Hex(Send(set, "")), "00");
  }
  {
    TkyrWSExtensions set;
    set.SetMode(appClient);
    // Negotiate would enable the other extension, so the setup is written out. The bytes are the
    // same because both use raw deflate with a kept history.
    set.DeflateFrame().Enabled = true;
    set.DecodeExtensions("x-webkit-deflate-frame");
    EXPECT_EQ(Hex(Send(set, "Hello")), "F2 48 CD C9 C9 07 00");
    EXPECT_EQ(Hex(Send(set, "Hello")), "F2 00 11 00 00");
  }
}

TEST(WSDeflate, ReceivesTheRfcMessages) {
  TkyrWSExtensions set;
  Negotiate(set);
  const TBytes hello = {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00};
  // The order of these messages matters: the next one is only a reference to the "Hello" restored
  // here.
  EXPECT_EQ(Receive(set, hello), Bytes("Hello"));
  EXPECT_EQ(Receive(set, {0xF2, 0x00, 0x11, 0x00, 0x00}), Bytes("Hello"));  // uses the history
  EXPECT_EQ(Receive(set, {0x00}), TBytes{});
  EXPECT_EQ(Receive(set, {}), TBytes{});
  // Without RSV1 the payload is delivered as it is, even though it looks compressed.
  EXPECT_EQ(Receive(set, hello, 0x81), hello);
  EXPECT_FALSE(set.PerMessage_Deflate().MessageCompressed());
  // A final block (BFINAL set, RFC 7692 7.2.3.3) followed by more messages that use the history.
  EXPECT_EQ(Receive(set, {0xF3, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00, 0x00}), Bytes("Hello"));
  // The reference still finds "Hello", so reaching a final block must restart the decoder without
  // dropping its window.
  EXPECT_EQ(Receive(set, {0xF2, 0x00, 0x11, 0x00, 0x00}), Bytes("Hello"));
}

TEST(WSDeflate, ServerNoContextTakeOverDropsTheHistory) {
  TkyrWSExtensions set;
  Negotiate(set, "permessage-deflate; server_no_context_takeover");
  // Each of these two messages is complete in itself, so both can be read although nothing is kept
  // between them.
  EXPECT_EQ(Receive(set, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), Bytes("Hello"));
  EXPECT_EQ(Receive(set, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), Bytes("Hello"));
  // A message that needs the history cannot be restored.
  EXPECT_THROW(Receive(set, {0xF2, 0x00, 0x11, 0x00, 0x00}), TkyrWSException);
}

TEST(WSDeflate, FailuresCarryTheMessages) {
  struct TCase {
    const char* Name;
    TBytes Payload;
  };
  // The last row announces a stored block of 0x0010 = 16 bytes, with FFEF as the matching
  // complement, but supplies only one. Its block header is therefore valid and the failure comes
  // from the missing data.
  const std::vector<TCase> cases = {
      {"invalid block type", {0xFF, 0xFF, 0xFF}},
      {"distance beyond the history", {0xF2, 0x00, 0x11, 0x00, 0x00}},
      {"cut off inside a block", {0xF2, 0x48, 0xCD}},
      {"stored block longer than the message", {0x00, 0x10, 0x00, 0xEF, 0xFF, 'a'}},
  };
  for (const TCase& row : cases) {
    // Each row starts without history. After a successful "Hello" the second payload would be
    // valid and the row would prove nothing.
    TkyrWSExtensions set;
    Negotiate(set);
    try {
      Receive(set, row.Payload);
      ADD_FAILURE() << row.Name << " was accepted";
    } catch (const TkyrWSException& e) {
      EXPECT_STREQ(e.what(), "Error Deflating Frame.") << row.Name;
    }
    // The connection may go on: a message without history works again.
    EXPECT_EQ(Receive(set, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), Bytes("Hello")) << row.Name;
  }

  // Without a side to work for there is no window to choose: both directions fail.
  TkyrWSExtensions none;
  none.PerMessage_Deflate().Enabled = true;
  // SetMode has not been called, so enabling the extension and decoding an answer cannot settle
  // which side's window belongs to which direction.
  none.DecodeExtensions("permessage-deflate");
  TBytes payload = Bytes("Hello");
  try {
    none.WriteStream(payload);
    ADD_FAILURE() << "compressed without a mode";
  } catch (const TkyrWSException& e) {
    EXPECT_STREQ(e.what(), "Error Inflating Frame.");
  }
  EXPECT_THROW(Receive(none, {0xF2, 0x48, 0xCD, 0xC9, 0xC9, 0x07, 0x00}), TkyrWSException);

  EXPECT_STREQ(TkyrZLibException(Z_DATA_ERROR).what(), "ZLib Error (-3)");
}

TEST(WSDeflate, MaxOutputRefusesABomb) {
  // 1 MiB of zeros compresses to a few kilobytes.
  TBytes bomb(1 << 20, 0);
  {
    TkyrWSExtensions server;
    server.SetMode(appServer);
    server.PerMessage_Deflate().Enabled = true;
    // Set by hand, since no handshake takes place here; the server only serves to produce the
    // compressed payload, which replaces bomb in place.
    server.PerMessage_Deflate().Active = true;
    server.WriteStream(bomb);
  }
  ASSERT_LT(bomb.size(), 8192U);
  for (std::size_t limit :
       {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) - 1, std::size_t{1000}}) {
    // A new set for each limit keeps a refused message from influencing the next round. The
    // payload can be read by each of them because it was the first one of its compressor and
    // refers to nothing earlier.
    TkyrWSExtensions set;
    Negotiate(set);
    set.SetMaxOutput(limit);
    // The limit is inclusive: 1048576 accepts the message, 1048575 does not, and 0 switches the
    // check off.
    const bool fits = limit == 0 || limit >= (std::size_t{1} << 20);
    if (fits) {
      EXPECT_EQ(Receive(set, bomb).size(), std::size_t{1} << 20) << limit;
    } else {
      EXPECT_THROW(Receive(set, bomb), TkyrWSException) << limit;
    }
  }
}

// zlib used directly, as any other peer would: a kept stream per direction.
class TRawPeer {
 public:
  explicit TRawPeer(int aBits) {
    // zlib's raw compressor does not accept 8 window bits, so 9 stands in. Its matches reach back
    // at most 512 - 262 = 250 bytes, which still fits the 256-byte window that was agreed. The
    // decompressor takes 8 as it is.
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
    TBytes out(deflateBound(&FDef, aPlain.size()) + 64);
    FDef.next_in = const_cast<Bytef*>(aPlain.data());
    FDef.avail_in = static_cast<uInt>(aPlain.size());
    FDef.next_out = out.data();
    FDef.avail_out = static_cast<uInt>(out.size());
    const int res = deflate(&FDef, Z_SYNC_FLUSH);
    // Z_BUF_ERROR is not a failure here: zlib returns it when a second flush follows with no new
    // input, as happens for an empty message after another one.
    EXPECT_TRUE(res == Z_OK || res == Z_BUF_ERROR);
    out.resize(out.size() - FDef.avail_out);
    if (out.size() >= 4) out.resize(out.size() - 4);
    // In that case there is no output and no tail to cut, so the single byte that stands for an
    // empty message is added by hand.
    if (out.empty()) out.push_back(0);
    return out;
  }

  TBytes Decompress(TBytes aData) {
    // Puts the sync flush tail back that the sender removed; without it the last bytes of the
    // message could stay inside the decoder.
    aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
    TBytes out;
    FInf.next_in = aData.data();
    FInf.avail_in = static_cast<uInt>(aData.size());
    do {
      std::uint8_t buf[16384];
      FInf.next_out = buf;
      FInf.avail_out = sizeof buf;
      const int res = inflate(&FInf, Z_SYNC_FLUSH);
      EXPECT_TRUE(res == Z_OK || res == Z_BUF_ERROR) << res;
      // EXPECT only records the error, so the loop has to be left explicitly or it could spin on
      // input that never shrinks.
      if (res != Z_OK && res != Z_BUF_ERROR) break;
      // A completely filled buffer may hide more pending output even when the input is used up,
      // which is why the loop condition also looks at avail_out.
      out.insert(out.end(), buf, buf + (sizeof buf - FInf.avail_out));
    } while (FInf.avail_in > 0 || FInf.avail_out == 0);
    return out;
  }

 private:
  z_stream FDef{};
  z_stream FInf{};
};

// Messages that use the history, some empty, some of random bytes, some larger than the window.
std::vector<TBytes> Messages(std::size_t aCount) {
  // The fixed seed gives each test the same messages, so a failing index can be reproduced.
  std::mt19937 rng(7);
  std::vector<TBytes> messages;
  for (std::size_t i = 0; i < aCount; ++i) {
    TBytes msg;
    switch (i % 5) {
      case 0:
        msg = Bytes(R"({"e":"24hrTicker","s":"BTCUSDT","c":")" + std::to_string(rng() % 100000) + "\"}");
        break;
      case 1:
        break;
      case 2:
        // Random bytes do not compress and force the payload to be at least about as large as the
        // message.
        msg.resize(rng() % 3000);
        for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
        break;
      case 3:
        for (std::size_t j = 0; j < 5000; ++j) msg.push_back(static_cast<std::uint8_t>('a' + rng() % 4));
        break;
      default:
        // Reached when i % 5 is 4, so i - 4 is never negative. The message joins the JSON text and
        // the letters of the same group, for i = 4 messages 0 and 3, and so refers to data already
        // sent.
        msg = messages[i - 4];
        msg.insert(msg.end(), messages[i - 1].begin(), messages[i - 1].end());
        // Messages 4, 54, 104 and so on grow to 100000 bytes, about three times the largest window
        // of 32768.
        if (i % 50 == 4) msg.resize(100000, 'x');
    }
    messages.push_back(std::move(msg));
  }
  return messages;
}

TEST(WSDeflate, RoundTripsWithZLibAsThePeer) {
  const std::vector<TBytes> messages = Messages(300);
  // 15 is the full window, 10 a reduced one, and 8 the smallest, where the raw compressor needs
  // special care.
  for (int bits : {15, 10, 8}) {
    TkyrWSExtensions set;
    set.SetMode(appClient);
    set.PerMessage_Deflate().Enabled = true;
    const std::string answer = "permessage-deflate; client_max_window_bits=" + std::to_string(bits) +
                               "; serv_max_window_bits=" + std::to_string(bits);
    set.DecodeExtensions(answer);
    // One peer serves all messages for this window size. Both sides must therefore stay in step: a
    // single lost or altered message would also damage the later ones that refer to it.
    TRawPeer peer(bits);
    std::size_t sent = 0;
    std::size_t wire = 0;
    for (const TBytes& message : messages) {
      // WriteStream replaces its argument, so the original is kept for the comparison. The loop
      // variable is a reference into messages, which lets the failure text work out the index by
      // pointer subtraction.
      TBytes payload = message;
      set.WriteStream(payload);
      sent += message.size();
      wire += payload.size();
      ASSERT_EQ(peer.Decompress(payload), message)
          << "bits " << bits << " message " << &message - messages.data();
      ASSERT_EQ(Receive(set, peer.Compress(message)), message) << "bits " << bits;
    }
    // The random messages do not shrink, but letters from an alphabet of four need only about two
    // bits each, and repeats cost still less, so the total stays below half.
    EXPECT_LT(wire, sent / 2) << "bits " << bits;
  }
}

TEST(WSDeflate, SmallestWindowStaysWithinItsLimit) {
  // Repeats 300 bytes apart must not be matched by a compressor limited to a 256-byte window.
  TBytes block(300);
  std::mt19937 rng(3);
  for (auto& b : block) b = static_cast<std::uint8_t>(rng());
  TBytes message;
  // Random bytes offer practically no matches inside a block, so the only useful ones lie exactly
  // 300 bytes back, beyond the 256 bytes allowed. Twenty copies make 6000 bytes.
  for (int i = 0; i < 20; ++i) message.insert(message.end(), block.begin(), block.end());
  TkyrWSExtensions set;
  Negotiate(set, "permessage-deflate; client_max_window_bits=8");
  TBytes payload = message;
  set.WriteStream(payload);
  TRawPeer peer(8);
  EXPECT_EQ(peer.Decompress(payload), message);
}

TEST(WSDeflate, DeflateFrameRoundTrip) {
  const std::vector<TBytes> messages = Messages(60);
  TkyrWSExtensions set;
  set.SetMode(appClient);
  set.DeflateFrame().Enabled = true;
  // The answer carries no parameters here, so the window comes from this local setting and has to
  // agree with the 12 bits given to the peer.
  set.DeflateFrame().SetWindowBits(12);
  set.DecodeExtensions("x-webkit-deflate-frame");
  TRawPeer peer(12);
  for (const TBytes& message : messages) {
    TBytes payload = message;
    set.WriteStream(payload);
    // The two directions use separate streams, and alternating them shows that sending does not
    // disturb the history needed for receiving.
    ASSERT_EQ(peer.Decompress(payload), message);
    ASSERT_EQ(Receive(set, peer.Compress(message)), message);
  }
}

}  // namespace
}  // namespace kyr
