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
  TPeerDeflate() { EXPECT_EQ(deflateInit2(&FStrm, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK); }
  TPeerDeflate(const TPeerDeflate&) = delete;
  TPeerDeflate& operator=(const TPeerDeflate&) = delete;
  ~TPeerDeflate() { deflateEnd(&FStrm); }
  TBytes Compress(const TBytes& aPlain) {
    TBytes lOut(deflateBound(&FStrm, aPlain.size()) + 64);
    FStrm.next_in = const_cast<Bytef*>(aPlain.data());
    FStrm.avail_in = static_cast<uInt>(aPlain.size());
    FStrm.next_out = lOut.data();
    FStrm.avail_out = static_cast<uInt>(lOut.size());
    EXPECT_EQ(deflate(&FStrm, Z_SYNC_FLUSH), Z_OK);
    lOut.resize(lOut.size() - FStrm.avail_out - 4);
    return lOut;
  }

 private:
  z_stream FStrm{};
};

TEST(WSDetailZLib, RoundTripWithTheHistory) {
  TDeflateStream lDeflate;
  TInflateStream lInflate;      // reads what lDeflate wrote
  TInflateStream lInflatePeer;  // reads what zlib wrote
  TPeerDeflate lPeer;
  std::size_t lWire = 0;
  std::size_t lPlain = 0;
  for (int i = 0; i < 50; ++i) {
    const TBytes lMessage = Of(R"({"e":"trade","s":"BTCUSDT","p":")" + std::to_string(20000 + i) + "\"}");
    TBytes lPayload = lMessage;
    lDeflate.Compress(lPayload, 1, 15, 8, false);
    lWire += lPayload.size();
    lPlain += lMessage.size();
    ASSERT_TRUE(lInflate.Decompress(lPayload, 15, false, 0));
    ASSERT_EQ(lPayload, lMessage) << i;
    TBytes lFromPeer = lPeer.Compress(lMessage);
    ASSERT_TRUE(lInflatePeer.Decompress(lFromPeer, 15, false, 0));
    ASSERT_EQ(lFromPeer, lMessage) << i;
  }
  EXPECT_LT(lWire, lPlain / 2);
  TBytes lEmpty;
  lDeflate.Compress(lEmpty, 1, 15, 8, false);
  EXPECT_EQ(lEmpty, TBytes{0x00});
}

TEST(WSDetailZLib, OutputLimitStopsInflation) {
  const TBytes lPlain(std::size_t{4} << 20, 'a');
  TPeerDeflate lPeer;
  const TBytes lBomb = lPeer.Compress(lPlain);
  ASSERT_LT(lBomb.size(), 16384U);
  for (std::size_t lLimit : {std::size_t{0}, lPlain.size(), lPlain.size() - 1, std::size_t{100000}}) {
    TInflateStream lInflate;
    TBytes lData = lBomb;
    const bool lFits = lLimit == 0 || lLimit >= lPlain.size();
    EXPECT_EQ(lInflate.Decompress(lData, 15, false, lLimit), lFits) << lLimit;
    if (lFits) {
      EXPECT_EQ(lData, lPlain) << lLimit;
    }
  }
}

TEST(WSDetailZLib, CorruptDataThrows) {
  for (const TBytes& lData :
       {TBytes{0xFF, 0xFF, 0xFF}, TBytes{0xF2, 0x48, 0xCD}, TBytes{0xF2, 0x00, 0x11, 0x00, 0x00}}) {
    TInflateStream lInflate;
    TBytes lCopy = lData;
    EXPECT_THROW(lInflate.Decompress(lCopy, 15, false, 0), TkyrZLibException);
  }
}

}  // namespace
