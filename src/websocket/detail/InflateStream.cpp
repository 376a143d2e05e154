#include "websocket/detail/InflateStream.h"

#include "websocket/detail/ZLibSupport.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kyr::detail {

namespace {

// The kept output buffer: payloads that fit are copied out of it; a larger one grows a buffer of its own
// that is handed over whole, and the kept one is not made bigger.
constexpr std::size_t cKeptBuffer = 32768;

}  // namespace

struct TInflateStream::TImpl {
  z_stream Strm{};
  bool Initialized = false;
  bool Used = false;
  int WindowBits = 0;
  std::vector<std::uint8_t> Buffer;
  // The size of the last payload restored: a stream of large messages is sized from it at once rather
  // than grown from the kept buffer by doublings (a count, not memory kept).
  std::size_t LastOutput = 0;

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
    const int res = inflateInit2(&Strm, -aWindowBits);
    if (res != Z_OK) throw TkyrZLibException(res);
    Initialized = true;
    Used = false;
    WindowBits = aWindowBits;
  }

  // The peer closed its deflate stream with a final block. Go on with a new stream that still sees the
  // history, unless the history is not to be used anyway.
  void Restart(bool aKeepHistory) {
    std::array<Bytef, 32768> dict{};
    uInt dictLen = 0;
    if (aKeepHistory) {
      const int res = inflateGetDictionary(&Strm, dict.data(), &dictLen);
      if (res != Z_OK) throw TkyrZLibException(res);
    }
    int res = inflateReset(&Strm);
    if (res != Z_OK) throw TkyrZLibException(res);
    if (dictLen > 0) {
      res = inflateSetDictionary(&Strm, dict.data(), dictLen);
      if (res != Z_OK) throw TkyrZLibException(res);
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
  TImpl& impl = *FImpl;
  impl.Start(aWindowBits);
  if (aNoContextTakeOver && impl.Used) {
    const int res = inflateReset(&impl.Strm);
    if (res != Z_OK) throw TkyrZLibException(res);
  }
  impl.Used = true;

  z_stream& strm = impl.Strm;
  // One byte more than allowed is enough to see that a payload is too big: the output never grows further.
  const std::size_t cap = aMaxOutput > 0 && aMaxOutput < SIZE_MAX ? aMaxOutput + 1 : SIZE_MAX;
  if (impl.Buffer.size() < cKeptBuffer) impl.Buffer.resize(cKeptBuffer);
  std::vector<std::uint8_t> grown;  // the output once it no longer fits the kept buffer
  std::vector<std::uint8_t>* out = &impl.Buffer;
  std::size_t room = std::min(out->size(), cap);
  std::size_t produced = 0;
  // Like the last one, with some room to spare, but never more than a generous ratio of this payload, so
  // that a small message after a large one stays in the kept buffer.
  const std::size_t expected =
      std::min({impl.LastOutput + impl.LastOutput / 8 + 64, aData.size() * 16 + 64, cap});
  if (expected > room) {
    grown.resize(expected);
    out = &grown;
    room = expected;
  }
  bool ended = false;
  bool tooBig = false;

  // Makes room for more output; false when the output has reached the cap.
  auto grow = [&]() {
    if (room >= cap) return false;
    const std::size_t newRoom = std::min(room * 2, cap);
    if (out == &impl.Buffer) {
      grown.reserve(newRoom);
      grown.assign(impl.Buffer.begin(), impl.Buffer.begin() + static_cast<std::ptrdiff_t>(produced));
      out = &grown;
    }
    out->resize(newRoom);
    room = newRoom;
    return true;
  };
  auto run = [&](const std::uint8_t* aIn, std::size_t aInSize, std::size_t& aConsumed) {
    strm.next_in = aIn;
    strm.avail_in = SliceOf(aInSize);
    const uInt sliceIn = strm.avail_in;
    strm.next_out = out->data() + produced;
    strm.avail_out = SliceOf(room - produced);
    const uInt sliceOut = strm.avail_out;
    const int res = inflate(&strm, Z_SYNC_FLUSH);
    aConsumed += sliceIn - strm.avail_in;
    produced += sliceOut - strm.avail_out;
    return res;
  };

  // The payload, then the sync-flush tail that the sender dropped.
  const std::array<std::pair<const std::uint8_t*, std::size_t>, 2> parts = {
      std::pair{aData.data(), aData.size()}, std::pair{cSyncTail.data(), cSyncTail.size()}};
  for (const auto& [data, size] : parts) {
    std::size_t consumed = 0;
    while (!ended && !tooBig && consumed < size) {
      if (produced == room && !grow()) {
        tooBig = true;
        break;
      }
      const int res = run(data + consumed, size - consumed, consumed);
      if (res == Z_STREAM_END) {
        ended = true;
      } else if (res != Z_OK && !(res == Z_BUF_ERROR && strm.avail_out == 0)) {
        throw TkyrZLibException(res);
      }
    }
  }
  // All input is in; drain what the decompressor still holds.
  while (!ended && !tooBig && produced == room) {
    if (!grow()) {
      tooBig = true;
      break;
    }
    std::size_t none = 0;
    const int res = run(nullptr, 0, none);
    if (res == Z_STREAM_END) {
      ended = true;
    } else if (res != Z_OK && res != Z_BUF_ERROR) {
      throw TkyrZLibException(res);
    }
  }
  if (tooBig || (aMaxOutput > 0 && produced > aMaxOutput)) {
    Clear();
    return false;
  }
  if (ended) {
    impl.Restart(!aNoContextTakeOver);
  } else if ((strm.data_type & 128) == 0) {
    // A whole payload ends on a block boundary; anything else is cut off or corrupt.
    throw TkyrZLibException(Z_DATA_ERROR);
  }
  impl.LastOutput = produced;
  if (out == &impl.Buffer) {
    aData.assign(impl.Buffer.begin(), impl.Buffer.begin() + static_cast<std::ptrdiff_t>(produced));
  } else {
    grown.resize(produced);
    aData.swap(grown);
  }
  return true;
}

}  // namespace kyr::detail
