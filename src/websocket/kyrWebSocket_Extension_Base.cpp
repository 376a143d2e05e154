#include "websocket/kyrWebSocket_Extension_Base.h"

// next_in of zlib's stream is then a pointer to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>

namespace kyr {

namespace {

// The tail that a sync flush writes (an empty stored block's LEN and NLEN). The sender
// drops it from every message and the receiver puts it back.
constexpr std::array<std::uint8_t, 4> cSyncTail = {0x00, 0x00, 0xFF, 0xFF};

// zlib counts in uInt; longer inputs are fed in slices.
constexpr std::size_t cMaxSlice = std::size_t{1} << 30;

// Output buffers that grew beyond this for one big message are given back afterwards.
constexpr std::size_t cKeptBufferLimit = std::size_t{4} << 20;
constexpr std::size_t cInitialInflateBuffer = 32768;

uInt SliceOf(std::size_t aRemaining) {
  return static_cast<uInt>(std::min(aRemaining, cMaxSlice));
}

std::size_t Grown(std::size_t aSize) {
  return aSize < 4096 ? 4096 : aSize * 2;
}

}  // namespace

TkyrZLibException::TkyrZLibException(int aCode)
    : Exception("ZLib Error (" + std::to_string(aCode) + ")"), FCode(aCode) {}

// ---------------------------------------------------------------------------------------------

struct TkyrWSDeflater::TImpl {
  z_stream Strm{};
  bool Initialized = false;
  bool Used = false;  // something was compressed since the last (re)start
  int Level = 0;
  int WindowBits = 0;
  int MemLevel = 0;
  TBytes Buffer;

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
    // zlib's raw deflate refuses a 256-byte window. With 512 it still never reaches back
    // further than 512 - 262 bytes, so its output fits a peer's 256-byte window.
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

TkyrWSDeflater::TkyrWSDeflater() = default;
TkyrWSDeflater::~TkyrWSDeflater() = default;

void TkyrWSDeflater::Clear() {
  FImpl.reset();
}

void TkyrWSDeflater::Compress(TBytes& aData, int aLevel, int aWindowBits, int aMemLevel,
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
  TBytes& lOut = lImpl.Buffer;
  // The bound of one deflate call covers this message unless it is huge; the loop below grows
  // the buffer when it is not enough.
  const std::size_t lWanted =
      deflateBound(&lStrm, static_cast<uLong>(std::min(aData.size(), cMaxSlice))) + 64;
  if (lOut.size() < lWanted) lOut.resize(lWanted);

  std::size_t lConsumed = 0;
  std::size_t lProduced = 0;
  for (;;) {
    lStrm.next_in = aData.data() + lConsumed;
    lStrm.avail_in = SliceOf(aData.size() - lConsumed);
    const uInt lSliceIn = lStrm.avail_in;
    if (lOut.size() - lProduced < 64) lOut.resize(Grown(lOut.size()));
    lStrm.next_out = lOut.data() + lProduced;
    lStrm.avail_out = SliceOf(lOut.size() - lProduced);
    const uInt lSliceOut = lStrm.avail_out;
    const int lRes = deflate(&lStrm, Z_SYNC_FLUSH);
    lConsumed += lSliceIn - lStrm.avail_in;
    lProduced += lSliceOut - lStrm.avail_out;
    // Z_BUF_ERROR: nothing to do, e.g. an empty message right after a flush.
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
  if (lOut.size() > cKeptBufferLimit) TBytes().swap(lOut);
}

// ---------------------------------------------------------------------------------------------

struct TkyrWSInflater::TImpl {
  z_stream Strm{};
  bool Initialized = false;
  bool Used = false;
  int WindowBits = 0;
  TBytes Buffer;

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

  // The peer closed its deflate stream with a final block. Go on with a new stream that
  // still sees the history, unless the history is not to be used anyway.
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

TkyrWSInflater::TkyrWSInflater() = default;
TkyrWSInflater::~TkyrWSInflater() = default;

void TkyrWSInflater::Clear() {
  FImpl.reset();
}

void TkyrWSInflater::Decompress(TBytes& aData, int aWindowBits, bool aNoContextTakeOver,
                                std::size_t aMaxOutput) {
  // Nothing compressed is nothing at all; it does not touch the stream.
  if (aData.empty()) return;
  if (!FImpl) FImpl = std::make_unique<TImpl>();
  TImpl& lImpl = *FImpl;
  lImpl.Start(aWindowBits);
  if (aNoContextTakeOver && lImpl.Used) {
    const int lRes = inflateReset(&lImpl.Strm);
    if (lRes != Z_OK) throw TkyrZLibException(lRes);
  }
  lImpl.Used = true;

  z_stream& lStrm = lImpl.Strm;
  TBytes& lOut = lImpl.Buffer;
  // One more byte than allowed is enough to see that a message is too big.
  const std::size_t lCap = aMaxOutput > 0 && aMaxOutput < SIZE_MAX ? aMaxOutput + 1 : SIZE_MAX;
  if (lOut.empty()) lOut.resize(std::min(cInitialInflateBuffer, lCap));

  // The message, then the sync-flush tail that the sender dropped.
  const std::array<std::pair<const std::uint8_t*, std::size_t>, 2> lParts = {
      std::pair{aData.data(), aData.size()}, std::pair{cSyncTail.data(), cSyncTail.size()}};
  std::size_t lProduced = 0;
  bool lEnded = false;
  for (const auto& [lData, lSize] : lParts) {
    std::size_t lConsumed = 0;
    while (!lEnded && lConsumed < lSize) {
      if (lProduced == lOut.size()) {
        if (lOut.size() >= lCap) throw TkyrZLibException(Z_BUF_ERROR);
        lOut.resize(std::min(Grown(lOut.size()), lCap));
      }
      lStrm.next_in = lData + lConsumed;
      lStrm.avail_in = SliceOf(lSize - lConsumed);
      const uInt lSliceIn = lStrm.avail_in;
      lStrm.next_out = lOut.data() + lProduced;
      lStrm.avail_out = SliceOf(lOut.size() - lProduced);
      const uInt lSliceOut = lStrm.avail_out;
      const int lRes = inflate(&lStrm, Z_SYNC_FLUSH);
      lConsumed += lSliceIn - lStrm.avail_in;
      lProduced += lSliceOut - lStrm.avail_out;
      if (lRes == Z_STREAM_END) {
        lEnded = true;
      } else if (lRes != Z_OK && !(lRes == Z_BUF_ERROR && lStrm.avail_out == 0)) {
        throw TkyrZLibException(lRes);
      }
    }
  }
  // All input is in; drain what the decompressor still holds.
  while (!lEnded && lProduced == lOut.size()) {
    if (lOut.size() >= lCap) throw TkyrZLibException(Z_BUF_ERROR);
    lOut.resize(std::min(Grown(lOut.size()), lCap));
    lStrm.next_in = nullptr;
    lStrm.avail_in = 0;
    lStrm.next_out = lOut.data() + lProduced;
    lStrm.avail_out = SliceOf(lOut.size() - lProduced);
    const uInt lSliceOut = lStrm.avail_out;
    const int lRes = inflate(&lStrm, Z_SYNC_FLUSH);
    lProduced += lSliceOut - lStrm.avail_out;
    if (lRes == Z_STREAM_END)
      lEnded = true;
    else if (lRes != Z_OK && lRes != Z_BUF_ERROR)
      throw TkyrZLibException(lRes);
  }
  if (aMaxOutput > 0 && lProduced > aMaxOutput) throw TkyrZLibException(Z_BUF_ERROR);
  if (lEnded) {
    lImpl.Restart(!aNoContextTakeOver);
  } else if ((lStrm.data_type & 128) == 0) {
    // A whole message ends on a block boundary; anything else is cut off or corrupt.
    throw TkyrZLibException(Z_DATA_ERROR);
  }
  aData.assign(lOut.begin(), lOut.begin() + static_cast<std::ptrdiff_t>(lProduced));
  if (lOut.size() > cKeptBufferLimit) TBytes().swap(lOut);
}

// ---------------------------------------------------------------------------------------------

void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw Exception("Invalid Value for WindowBits " + std::to_string(aValue));
}

int ExtensionParamToInt(std::string_view aText) {
  int lValue = 0;
  const char* lEnd = aText.data() + aText.size();
  const char* lBegin = aText.data();
  if (lBegin != lEnd && *lBegin == '+' && lBegin + 1 != lEnd && lBegin[1] != '-') ++lBegin;
  const auto [lPtr, lErr] = std::from_chars(lBegin, lEnd, lValue);
  if (aText.empty() || lErr != std::errc() || lPtr != lEnd)
    throw Exception("'" + std::string(aText) + "' is not a valid integer value");
  return lValue;
}

// ---------------------------------------------------------------------------------------------

TkyrWSExtension_Base::~TkyrWSExtension_Base() = default;

std::string TkyrWSExtension_Base::GetHeaderExtension() const {
  return "Sec-WebSocket-Extensions: " + FHeaderExtension;
}

bool TkyrWSExtension_Base::DecodeExtension(std::string_view /*aEntry*/) {
  return false;
}

void TkyrWSExtension_Base::Assign(const TkyrWSExtension_Base& aSource) {
  Enabled = aSource.Enabled;
  MaxOutput = aSource.MaxOutput;
}

}  // namespace kyr
