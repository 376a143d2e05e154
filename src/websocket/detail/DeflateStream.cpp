#include "websocket/detail/DeflateStream.h"

#include "websocket/detail/ZLibSupport.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace kyr::detail {

namespace {

// An output buffer that grew beyond this for one big payload is given back afterwards.
constexpr std::size_t cKeptBufferLimit = std::size_t{4} << 20;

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
    const int bits = aWindowBits == 8 ? 9 : aWindowBits;
    const int res = deflateInit2(&Strm, aLevel, Z_DEFLATED, -bits, aMemLevel, Z_DEFAULT_STRATEGY);
    if (res != Z_OK) throw TkyrZLibException(res);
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
  TImpl& impl = *FImpl;
  impl.Start(aLevel, aWindowBits, aMemLevel);
  if (aNoContextTakeOver && impl.Used) {
    const int res = deflateReset(&impl.Strm);
    if (res != Z_OK) throw TkyrZLibException(res);
  }
  impl.Used = true;

  z_stream& strm = impl.Strm;
  std::vector<std::uint8_t>& out = impl.Buffer;
  // The bound of one deflate call covers this payload unless it is huge; the loop grows the buffer when
  // it is not enough.
  const std::size_t wanted = deflateBound(&strm, static_cast<uLong>(std::min(aData.size(), cMaxSlice))) + 64;
  if (out.size() < wanted) out.resize(wanted);

  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    strm.next_in = aData.data() + consumed;
    strm.avail_in = SliceOf(aData.size() - consumed);
    const uInt sliceIn = strm.avail_in;
    if (out.size() - produced < 64) out.resize(out.size() * 2);
    strm.next_out = out.data() + produced;
    strm.avail_out = SliceOf(out.size() - produced);
    const uInt sliceOut = strm.avail_out;
    const int res = deflate(&strm, Z_SYNC_FLUSH);
    consumed += sliceIn - strm.avail_in;
    produced += sliceOut - strm.avail_out;
    // Z_BUF_ERROR: nothing to do, e.g. an empty payload right after a flush.
    if (res != Z_OK && res != Z_BUF_ERROR) throw TkyrZLibException(res);
    if (consumed == aData.size() && strm.avail_out != 0) break;
    if (res == Z_BUF_ERROR && strm.avail_out != 0) throw TkyrZLibException(res);
  }

  if (produced >= cSyncTail.size() &&
      std::equal(cSyncTail.begin(), cSyncTail.end(),
                 out.begin() + static_cast<std::ptrdiff_t>(produced - cSyncTail.size())))
    produced -= cSyncTail.size();
  if (produced == 0) {
    // An empty stored block: the receiver's appended tail completes it.
    out[0] = 0x00;
    produced = 1;
  }
  aData.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
  if (out.size() > cKeptBufferLimit) std::vector<std::uint8_t>().swap(out);
}

}  // namespace kyr::detail
