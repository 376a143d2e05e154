#include "websocket/detail/InflateStream.h"

// next_in of zlib's stream is then a pointer to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace kyr::detail {

namespace {

// The tail of a sync flush that the sender dropped from the payload.
constexpr std::array<std::uint8_t, 4> cSyncTail = {0x00, 0x00, 0xFF, 0xFF};

// zlib counts in uInt; longer inputs are fed in slices.
constexpr std::size_t cMaxSlice = std::size_t{1} << 30;

// The kept output buffer: payloads that fit are copied out of it; a larger one grows a buffer of its own
// that is handed over whole, and the kept one is not made bigger.
constexpr std::size_t cKeptBuffer = 32768;

uInt SliceOf(std::size_t aRemaining) {
  return static_cast<uInt>(std::min(aRemaining, cMaxSlice));
}

}  // namespace

struct TInflateStream::TImpl {
  z_stream Strm{};
  bool Initialized = false;
  bool Used = false;
  int WindowBits = 0;
  std::vector<std::uint8_t> Buffer;

  TImpl() = default;
  TImpl(const TImpl&) = delete;
  TImpl& operator=(const TImpl&) = delete;
  ~TImpl() { End(); }

  void End() {
    if (Initialized) {
      inflateEnd(&Strm);
      Initialized = false;
    }
  }

  void Start(int aWindowBits) {
    if (Initialized && aWindowBits != WindowBits) End();
    if (Initialized) return;
    Strm = z_stream{};
    const int lRes = inflateInit2(&Strm, -aWindowBits);
    if (lRes != Z_OK) throw TkyrZLibException(lRes);
    Initialized = true;
    Used = false;
    WindowBits = aWindowBits;
  }

  // The peer closed its deflate stream with a final block. Go on with a new stream that still sees the
  // history, unless the history is not to be used anyway.
  void Restart(bool aKeepHistory) {
    std::array<Bytef, 32768> lDict{};
    uInt lDictLen = 0;
    if (aKeepHistory) {
      const int lRes = inflateGetDictionary(&Strm, lDict.data(), &lDictLen);
      if (lRes != Z_OK) throw TkyrZLibException(lRes);
    }
    int lRes = inflateReset(&Strm);
    if (lRes != Z_OK) throw TkyrZLibException(lRes);
    if (lDictLen > 0) {
      lRes = inflateSetDictionary(&Strm, lDict.data(), lDictLen);
      if (lRes != Z_OK) throw TkyrZLibException(lRes);
    }
  }
};

TInflateStream::TInflateStream() = default;
TInflateStream::~TInflateStream() = default;

void TInflateStream::Clear() {
  FImpl.reset();
}

bool TInflateStream::Decompress(std::vector<std::uint8_t>& aData, int aWindowBits, bool aNoContextTakeOver,
                                std::size_t aMaxOutput) {
  // Nothing compressed is nothing at all; it does not touch the stream.
  if (aData.empty()) return true;
  if (!FImpl) FImpl = std::make_unique<TImpl>();
  TImpl& lImpl = *FImpl;
  lImpl.Start(aWindowBits);
  if (aNoContextTakeOver && lImpl.Used) {
    const int lRes = inflateReset(&lImpl.Strm);
    if (lRes != Z_OK) throw TkyrZLibException(lRes);
  }
  lImpl.Used = true;

  z_stream& lStrm = lImpl.Strm;
  // One byte more than allowed is enough to see that a payload is too big: the output never grows further.
  const std::size_t lCap = aMaxOutput > 0 && aMaxOutput < SIZE_MAX ? aMaxOutput + 1 : SIZE_MAX;
  if (lImpl.Buffer.size() < cKeptBuffer) lImpl.Buffer.resize(cKeptBuffer);
  std::vector<std::uint8_t> lGrown;  // the output once it no longer fits the kept buffer
  std::vector<std::uint8_t>* lOut = &lImpl.Buffer;
  std::size_t lRoom = std::min(lOut->size(), lCap);
  std::size_t lProduced = 0;
  bool lEnded = false;
  bool lTooBig = false;

  // Makes room for more output; false when the output has reached the cap.
  auto Grow = [&]() {
    if (lRoom >= lCap) return false;
    const std::size_t lNew = std::min(lRoom * 2, lCap);
    if (lOut == &lImpl.Buffer) {
      lGrown.reserve(lNew);
      lGrown.assign(lImpl.Buffer.begin(), lImpl.Buffer.begin() + static_cast<std::ptrdiff_t>(lProduced));
      lOut = &lGrown;
    }
    lOut->resize(lNew);
    lRoom = lNew;
    return true;
  };
  auto Run = [&](const std::uint8_t* aIn, std::size_t aInSize, std::size_t& aConsumed) {
    lStrm.next_in = aIn;
    lStrm.avail_in = SliceOf(aInSize);
    const uInt lSliceIn = lStrm.avail_in;
    lStrm.next_out = lOut->data() + lProduced;
    lStrm.avail_out = SliceOf(lRoom - lProduced);
    const uInt lSliceOut = lStrm.avail_out;
    const int lRes = inflate(&lStrm, Z_SYNC_FLUSH);
    aConsumed += lSliceIn - lStrm.avail_in;
    lProduced += lSliceOut - lStrm.avail_out;
    return lRes;
  };

  // The payload, then the sync-flush tail that the sender dropped.
  const std::array<std::pair<const std::uint8_t*, std::size_t>, 2> lParts = {
      std::pair{aData.data(), aData.size()}, std::pair{cSyncTail.data(), cSyncTail.size()}};
  for (const auto& [lData, lSize] : lParts) {
    std::size_t lConsumed = 0;
    while (!lEnded && !lTooBig && lConsumed < lSize) {
      if (lProduced == lRoom && !Grow()) {
        lTooBig = true;
        break;
      }
      const int lRes = Run(lData + lConsumed, lSize - lConsumed, lConsumed);
      if (lRes == Z_STREAM_END) {
        lEnded = true;
      } else if (lRes != Z_OK && !(lRes == Z_BUF_ERROR && lStrm.avail_out == 0)) {
        throw TkyrZLibException(lRes);
      }
    }
  }
  // All input is in; drain what the decompressor still holds.
  while (!lEnded && !lTooBig && lProduced == lRoom) {
    if (!Grow()) {
      lTooBig = true;
      break;
    }
    std::size_t lNone = 0;
    const int lRes = Run(nullptr, 0, lNone);
    if (lRes == Z_STREAM_END) {
      lEnded = true;
    } else if (lRes != Z_OK && lRes != Z_BUF_ERROR) {
      throw TkyrZLibException(lRes);
    }
  }
  if (lTooBig || (aMaxOutput > 0 && lProduced > aMaxOutput)) {
    Clear();
    return false;
  }
  if (lEnded) {
    lImpl.Restart(!aNoContextTakeOver);
  } else if ((lStrm.data_type & 128) == 0) {
    // A whole payload ends on a block boundary; anything else is cut off or corrupt.
    throw TkyrZLibException(Z_DATA_ERROR);
  }
  if (lOut == &lImpl.Buffer) {
    aData.assign(lImpl.Buffer.begin(), lImpl.Buffer.begin() + static_cast<std::ptrdiff_t>(lProduced));
  } else {
    lGrown.resize(lProduced);
    aData.swap(lGrown);
  }
  return true;
}

}  // namespace kyr::detail
