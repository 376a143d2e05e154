// The kept raw-deflate streams, with zlib used directly as the other side.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "websocket/detail/DeflateStream.h"
#include "websocket/detail/InflateStream.h"

using kyr::TkyrZLibException;
using kyr::detail::TDeflateStream;
using kyr::detail::TInflateStream;
using TBytes = std::vector<std::uint8_t>;

namespace {

TBytes Of(const std::string& aText) {
  return {aText.begin(), aText.end()};
}

// zlib as the peer: a kept compressor with sync flush and the tail removed.
class TPeerDeflate {
 public:
  // Negative window bits select raw deflate, without the zlib header and checksum, and 15 gives a
  // 32 KiB window.
  TPeerDeflate() { EXPECT_EQ(deflateInit2(&FStrm, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK); }
  // A copy would share the zlib state behind FStrm, and both destructors would end it.
  TPeerDeflate(const TPeerDeflate&) = delete;
  TPeerDeflate& operator=(const TPeerDeflate&) = delete;
  ~TPeerDeflate() { deflateEnd(&FStrm); }
  // The stream is not reset between calls, so a payload may refer to earlier ones and must be
  // inflated in the order it was made.
  TBytes Compress(const TBytes& aPlain) {
    // The extra bytes leave room for the flush marker, so that one deflate call is enough.
    TBytes out(deflateBound(&FStrm, aPlain.size()) + 64);
    FStrm.next_in = const_cast<Bytef*>(aPlain.data());
    FStrm.avail_in = static_cast<uInt>(aPlain.size());
    FStrm.next_out = out.data();
    FStrm.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&FStrm, Z_SYNC_FLUSH), Z_OK);
    // A sync flush ends with 00 00 FF FF, which permessage-deflate leaves off the wire. The resize
    // drops the unused space and those four bytes.
    out.resize(out.size() - FStrm.avail_out - 4);
    return out;
  }

 private:
  z_stream FStrm{};
};

TEST(WSDetailZLib, RoundTripWithTheHistory) {
  TDeflateStream deflate;
  TInflateStream inflate;      // reads what deflate wrote
  TInflateStream inflatePeer;  // reads what zlib wrote
  TPeerDeflate peer;
  std::size_t wire = 0;
  std::size_t plain = 0;
  for (int i = 0; i < 50; ++i) {
    const TBytes message = Of(R"({"e":"trade","s":"BTCUSDT","p":")" + std::to_string(20000 + i) + "\"}");
    // Both streams work in place, so message stays apart for the comparison.
    TBytes payload = message;
    deflate.Compress(payload, 1, 15, 8, false);
    wire += payload.size();
    plain += message.size();
    ASSERT_TRUE(inflate.Decompress(payload, 15, false, 0));
    ASSERT_EQ(payload, message) << i;
    TBytes fromPeer = peer.Compress(message);
    ASSERT_TRUE(inflatePeer.Decompress(fromPeer, 15, false, 0));
    ASSERT_EQ(fromPeer, message) << i;
  }
  // The 50 messages have 39 bytes each, 1950 in all, so the payloads must total less than 975.
  EXPECT_LT(wire, plain / 2);
  TBytes empty;
  deflate.Compress(empty, 1, 15, 8, false);
  // An empty message is the first byte of an empty stored block, whose other four bytes are the
  // removed tail.
  EXPECT_EQ(empty, TBytes{0x00});
}

TEST(WSDetailZLib, OutputLimitStopsInflation) {
  const TBytes plain(std::size_t{4} << 20, 'a');
  TPeerDeflate peer;
  const TBytes bomb = peer.Compress(plain);
  // 4 MiB from less than 16 KiB is an expansion of more than 256 times.
  ASSERT_LT(bomb.size(), 16384U);
  for (std::size_t limit : {std::size_t{0}, plain.size(), plain.size() - 1, std::size_t{100000}}) {
    // A new stream can read bomb each time because it is the peer's first payload and refers to
    // nothing earlier.
    TInflateStream inflate;
    TBytes data = bomb;
    // The limit is inclusive: the exact size passes, one byte less does not, and 0 means no limit.
    const bool fits = limit == 0 || limit >= plain.size();
    EXPECT_EQ(inflate.Decompress(data, 15, false, limit), fits) << limit;
    if (fits) {
      EXPECT_EQ(data, plain) << limit;
    }
  }
}

// The output is sized from the last payload: smaller, equal and larger ones after it come out whole,
// and the size carried over never lets a payload past its limit.
TEST(WSDetailZLib, SizedFromTheLastPayload) {
  const auto text = [](std::size_t aSize, char aSeed) {
    TBytes bytes(aSize);
    for (std::size_t i = 0; i < aSize; ++i) bytes[i] = static_cast<std::uint8_t>('a' + (i * 7 + aSeed) % 23);
    return bytes;
  };
  TPeerDeflate peer;
  TInflateStream inflate;
  // One peer and one inflater serve the whole list, so both the history and the last size carry
  // over.
  for (const auto& [size, seed] : std::vector<std::pair<std::size_t, char>>{
           {300000, 1}, {300000, 2}, {12, 3}, {40000, 4}, {300000, 5}, {900000, 6}, {1, 7}, {5, 8}}) {
    const TBytes message = text(size, seed);
    TBytes payload = peer.Compress(message);
    ASSERT_TRUE(inflate.Decompress(payload, 15, false, 0)) << size;
    ASSERT_EQ(payload, message) << size;
  }
  // This brings the last size back to 300000, one more than the limit that the next payload must
  // still respect.
  TBytes big = peer.Compress(text(300000, 9));
  ASSERT_TRUE(inflate.Decompress(big, 15, false, 0));
  TBytes over = peer.Compress(text(300000, 10));
  EXPECT_FALSE(inflate.Decompress(over, 15, false, 299999));
}

TEST(WSDetailZLib, CorruptDataThrows) {
  for (const TBytes& data :
       {TBytes{0xFF, 0xFF, 0xFF}, TBytes{0xF2, 0x48, 0xCD}, TBytes{0xF2, 0x00, 0x11, 0x00, 0x00}}) {
    TInflateStream inflate;
    TBytes copy = data;
    // Corrupt data throws, whereas passing the limit only returns false.
    EXPECT_THROW(inflate.Decompress(copy, 15, false, 0), TkyrZLibException);
  }
}

}  // namespace
