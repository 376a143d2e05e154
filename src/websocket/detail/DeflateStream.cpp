#include "websocket/detail/DeflateStream.h"

// next_in of zlib's stream is then a pointer to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace kyr::detail {

namespace {

// The tail that a sync flush writes (an empty stored block's LEN and NLEN); the receiver puts it back.
constexpr std::array<std::uint8_t, 4> cSyncTail = {0x00, 0x00, 0xFF, 0xFF};

// zlib counts in uInt; longer inputs are fed in slices.
constexpr std::size_t cMaxSlice = std::size_t{1} << 30;

// An output buffer that grew beyond this for one big payload is given back afterwards.
constexpr std::size_t cKeptBufferLimit = std::size_t{4} << 20;

uInt SliceOf(std::size_t aRemaining) {
  return static_cast<uInt>(std::min(aRemaining, cMaxSlice));
}

}  // namespace

struct TDeflateStream::TImpl {
  z_stream Strm{};
  bool Initialized = false;
  bool Used = false;  // something was compressed since the last (re)start
  int Level = 0;
  int WindowBits = 0;
  int MemLevel = 0;
  std::vector<std::uint8_t> Buffer;

  TImpl() = default;
  TImpl(const TImpl&) = delete;
  TImpl& operator=(const TImpl&) = delete;
  ~TImpl() { End(); }

  void End() {
    if (Initialized) {
      deflateEnd(&Strm);
      Initialized = false;
    }
  }

  void Start(int aLevel, int aWindowBits, int aMemLevel) {
    if (Initialized && (aLevel != Level || aWindowBits != WindowBits || aMemLevel != MemLevel)) End();
    if (Initialized) return;
    Strm = z_stream{};
    // zlib's raw deflate refuses a 256-byte window. With 512 it still never reaches back further than
    // 512 - 262 bytes, so its output fits a peer's 256-byte window.
    const int lBits = aWindowBits == 8 ? 9 : aWindowBits;
    const int lRes = deflateInit2(&Strm, aLevel, Z_DEFLATED, -lBits, aMemLevel, Z_DEFAULT_STRATEGY);
    if (lRes != Z_OK) throw TkyrZLibException(lRes);
    Initialized = true;
    Used = false;
    Level = aLevel;
    WindowBits = aWindowBits;
    MemLevel = aMemLevel;
  }
};

TDeflateStream::TDeflateStream() = default;
TDeflateStream::~TDeflateStream() = default;

void TDeflateStream::Clear() {
  FImpl.reset();
}

void TDeflateStream::Compress(std::vector<std::uint8_t>& aData, int aLevel, int aWindowBits, int aMemLevel,
                              bool aNoContextTakeOver) {
  if (!FImpl) FImpl = std::make_unique<TImpl>();
  TImpl& lImpl = *FImpl;
  lImpl.Start(aLevel, aWindowBits, aMemLevel);
  if (aNoContextTakeOver && lImpl.Used) {
    const int lRes = deflateReset(&lImpl.Strm);
    if (lRes != Z_OK) throw TkyrZLibException(lRes);
  }
  lImpl.Used = true;

  z_stream& lStrm = lImpl.Strm;
  std::vector<std::uint8_t>& lOut = lImpl.Buffer;
  // The bound of one deflate call covers this payload unless it is huge; the loop grows the buffer when
  // it is not enough.
  const std::size_t lWanted =
      deflateBound(&lStrm, static_cast<uLong>(std::min(aData.size(), cMaxSlice))) + 64;
  if (lOut.size() < lWanted) lOut.resize(lWanted);

  std::size_t lConsumed = 0;
  std::size_t lProduced = 0;
  for (;;) {
    lStrm.next_in = aData.data() + lConsumed;
    lStrm.avail_in = SliceOf(aData.size() - lConsumed);
    const uInt lSliceIn = lStrm.avail_in;
    if (lOut.size() - lProduced < 64) lOut.resize(lOut.size() * 2);
    lStrm.next_out = lOut.data() + lProduced;
    lStrm.avail_out = SliceOf(lOut.size() - lProduced);
    const uInt lSliceOut = lStrm.avail_out;
    const int lRes = deflate(&lStrm, Z_SYNC_FLUSH);
    lConsumed += lSliceIn - lStrm.avail_in;
    lProduced += lSliceOut - lStrm.avail_out;
    // Z_BUF_ERROR: nothing to do, e.g. an empty payload right after a flush.
    if (lRes != Z_OK && lRes != Z_BUF_ERROR) throw TkyrZLibException(lRes);
    if (lConsumed == aData.size() && lStrm.avail_out != 0) break;
    if (lRes == Z_BUF_ERROR && lStrm.avail_out != 0) throw TkyrZLibException(lRes);
  }

  if (lProduced >= cSyncTail.size() &&
      std::equal(cSyncTail.begin(), cSyncTail.end(),
                 lOut.begin() + static_cast<std::ptrdiff_t>(lProduced - cSyncTail.size())))
    lProduced -= cSyncTail.size();
  if (lProduced == 0) {
    // An empty stored block: the receiver's appended tail completes it.
    lOut[0] = 0x00;
    lProduced = 1;
  }
  aData.assign(lOut.begin(), lOut.begin() + static_cast<std::ptrdiff_t>(lProduced));
  if (lOut.size() > cKeptBufferLimit) std::vector<std::uint8_t>().swap(lOut);
}

}  // namespace kyr::detail
