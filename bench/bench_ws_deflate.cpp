// permessage-deflate per message with context takeover, on a stream of 24-hour ticker messages:
// the extension set against a kept zlib stream with sync flush used directly, and, for the record,
// a fresh compressor primed with the last 32 KiB of plain data as its dictionary for every message.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "websocket/kyrWebSocket_Extensions.h"

namespace {

using kyr::TBytes;

// One pass over the list; a benchmark that runs for more iterations starts again at message 0.
constexpr std::size_t cMessages = 20000;
constexpr int cLevel = 1;
// Passed to zlib as -15: the minus sign selects raw deflate, without zlib header or checksum,
// which is what a WebSocket payload carries.
constexpr int cBits = 15;
constexpr int cMemLevel = 9;
// Equals 2^15, the window that cBits gives, so the two must change together. The inflating code
// also uses it as the size of its output buffer.
constexpr std::size_t cHistory = 32768;

// Consecutive tickers of one symbol: the prices and quantities wander a little.
const std::vector<TBytes>& Tickers() {
  // Built on the first call and shared afterwards; callers fetch it before their timed loop, so
  // building it costs them nothing. The fixed seed repeats the same messages from run to run.
  static const std::vector<TBytes> cTickers = [] {
    std::mt19937 rng(42);
    std::vector<TBytes> list;
    double last = 25.3519;
    long long time = 1672515782136;
    long long trades = 18151;
    char buf[640];
    for (std::size_t i = 0; i < cMessages; ++i) {
      // A step of -0.0010 to +0.0010: a draw of 13 gives (13 - 10) * 0.0001 = +0.0003.
      last += (static_cast<int>(rng() % 21) - 10) * 0.0001;
      time += 1000 + rng() % 7;
      trades += rng() % 40;
      const double volume = 1234567.0 + static_cast<double>(trades) * 1.7;
      // The fields agree with each other: "O" lies 86400000 ms (24 hours) before "C", and "L"
      // minus "F" equals the trade count in "n".
      const int len = std::snprintf(
          buf, sizeof buf,
          R"({"e":"24hrTicker","E":%lld,"s":"BNBUSDT","p":"%.4f","P":"%.3f","w":"%.8f","x":"%.8f",)"
          R"("c":"%.8f","Q":"%.2f","b":"%.8f","B":"%.2f","a":"%.8f","A":"%.2f","o":"25.10000000",)"
          R"("h":"%.8f","l":"24.98000000","v":"%.2f","q":"%.2f","O":%lld,"C":%lld,"F":31200000,"L":%lld,"n":%lld})",
          time, last - 25.1, (last - 25.1) / 25.1 * 100, last - 0.0421, last - 0.0003, last,
          static_cast<double>(rng() % 5000) / 100, last - 0.0001, static_cast<double>(rng() % 90000) / 100,
          last + 0.0001, static_cast<double>(rng() % 90000) / 100, last + 0.02, volume, volume * last,
          time - 86400000, time, 31200000 + trades, trades);
      list.emplace_back(buf, buf + len);
    }
    return list;
  }();
  return cTickers;
}

// --- the extension set -----------------------------------------------------------------------

void ClientSet(kyr::TkyrWSExtensions& aSet, kyr::TwsApplicationMode aMode) {
  // Serves both ends, as CompressedTickers passes appServer. No opening handshake runs here, so
  // both flags are set by hand.
  aSet.SetMode(aMode);
  aSet.PerMessage_Deflate().Enabled = true;
  aSet.PerMessage_Deflate().Active = true;
}

// The server's messages, compressed once with the history in use.
const std::vector<TBytes>& CompressedTickers() {
  // One object compresses the whole list, so a message may refer back to text of earlier ones.
  // Readers must therefore start at the first message with an empty history and take them in
  // order.
  static const std::vector<TBytes> cCompressed = [] {
    kyr::TkyrWSExtensions server;
    ClientSet(server, kyr::appServer);
    std::vector<TBytes> list;
    for (const TBytes& message : Tickers()) {
      TBytes payload = message;
      server.WriteStream(payload);
      list.push_back(std::move(payload));
    }
    return list;
  }();
  return cCompressed;
}

void BM_Extension_Compress(benchmark::State& aState) {
  const auto& tickers = Tickers();
  kyr::TkyrWSExtensions set;
  ClientSet(set, kyr::appClient);
  TBytes payload;
  std::size_t i = 0;
  std::size_t in = 0;
  std::size_t out = 0;
  for (auto _ : aState) {
    // Wrapping round needs no reset here: the compressor just goes on with the history it has.
    const TBytes& message = tickers[i++ % tickers.size()];
    // WriteStream replaces its argument, so each pass works on a copy, and the copy is part of the
    // measured time.
    payload.assign(message.begin(), message.end());
    set.WriteStream(payload);
    in += message.size();
    out += payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  // Compressed size over plain size, so lower is better: 90 bytes out for 450 in gives 0.2.
  aState.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in);
}
BENCHMARK(BM_Extension_Compress);

void BM_Extension_Decompress(benchmark::State& aState) {
  const auto& compressed = CompressedTickers();
  // Held by pointer so that the whole object, history included, can be replaced when the list runs
  // out.
  auto set = std::make_unique<kyr::TkyrWSExtensions>();
  ClientSet(*set, kyr::appClient);
  TBytes payload;
  std::size_t i = 0;
  for (auto _ : aState) {
    if (i == compressed.size()) {
      // The history belongs to the sequence: start a new connection for the next round.
      aState.PauseTiming();
      set = std::make_unique<kyr::TkyrWSExtensions>();
      ClientSet(*set, kyr::appClient);
      i = 0;
      aState.ResumeTiming();
    }
    const TBytes& message = compressed[i++];
    payload.assign(message.begin(), message.end());
    // 0xC1 is FIN, RSV1 and the text opcode; RSV1 marks a compressed message. It has to come
    // before ReadStream, which is given only the payload.
    set->DecodeHeader(0xC1);
    set->ReadStream(payload);
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_Extension_Decompress);

// --- zlib used directly: a kept stream with sync flush ---------------------------------------

class TRawDeflate {
 public:
  // FStrm is zeroed by its initializer first, because deflateInit2 reads the allocator fields, and
  // null there selects zlib's own allocator.
  TRawDeflate() { deflateInit2(&FStrm, cLevel, Z_DEFLATED, -cBits, cMemLevel, Z_DEFAULT_STRATEGY); }
  // zlib's internal state belongs to this one z_stream; a copy would share it and free it twice.
  TRawDeflate(const TRawDeflate&) = delete;
  TRawDeflate& operator=(const TRawDeflate&) = delete;
  ~TRawDeflate() { deflateEnd(&FStrm); }

  void Compress(const TBytes& aIn, TBytes& aOut) {
    // Resized before next_out is taken, since growing may move the buffer. The 16 extra bytes
    // leave room for the flush, as deflateBound is meant for a single finishing call.
    FBuf.resize(deflateBound(&FStrm, aIn.size()) + 16);
    FStrm.next_in = const_cast<Bytef*>(aIn.data());
    FStrm.avail_in = static_cast<uInt>(aIn.size());
    FStrm.next_out = FBuf.data();
    FStrm.avail_out = static_cast<uInt>(FBuf.size());
    // The sync flush brings out the whole message up to a byte boundary but keeps the window, so
    // the next message can refer to this one.
    deflate(&FStrm, Z_SYNC_FLUSH);
    const std::size_t len = FBuf.size() - FStrm.avail_out;
    // Drops the 00 00 FF FF that a sync flush ends with, as permessage-deflate requires: 120 bytes
    // written become a payload of 116. The test keeps the unsigned subtraction from wrapping.
    aOut.assign(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(len > 4 ? len - 4 : len));
  }

 private:
  z_stream FStrm{};
  TBytes FBuf;
};

class TRawInflate {
 public:
  // The output buffer never grows, so a message may inflate to at most 32768 bytes; tickers are
  // formatted in a 640-byte buffer and stay far below that.
  TRawInflate() : FBuf(cHistory) { inflateInit2(&FStrm, -cBits); }
  TRawInflate(const TRawInflate&) = delete;
  TRawInflate& operator=(const TRawInflate&) = delete;
  ~TRawInflate() { inflateEnd(&FStrm); }

  void Decompress(TBytes& aData) {
    // Puts back the tail the sender removed, so that inflate can bring out the whole message. This
    // may move the data, so next_in is set afterwards.
    aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
    FStrm.next_in = aData.data();
    FStrm.avail_in = static_cast<uInt>(aData.size());
    FStrm.next_out = FBuf.data();
    FStrm.avail_out = static_cast<uInt>(FBuf.size());
    inflate(&FStrm, Z_SYNC_FLUSH);
    // The input is used up by now and can be overwritten. With 32318 bytes still free, 32768 -
    // 32318 = 450 bytes are the message.
    aData.assign(FBuf.begin(), FBuf.end() - FStrm.avail_out);
  }

 private:
  z_stream FStrm{};
  TBytes FBuf;
};

void BM_ZLibKept_Compress(benchmark::State& aState) {
  const auto& tickers = Tickers();
  // Hides zlib's function of the same name within this benchmark. Unlike the extension's row, no
  // input copy is needed, as Compress leaves its input alone.
  TRawDeflate deflate;
  TBytes payload;
  std::size_t i = 0;
  for (auto _ : aState) {
    deflate.Compress(tickers[i++ % tickers.size()], payload);
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_ZLibKept_Compress);

void BM_ZLibKept_Decompress(benchmark::State& aState) {
  // The same bytes the extension decompresses, so the two rows differ only in the decoder.
  const auto& compressed = CompressedTickers();
  auto inflate = std::make_unique<TRawInflate>();
  TBytes payload;
  std::size_t i = 0;
  for (auto _ : aState) {
    if (i == compressed.size()) {
      aState.PauseTiming();
      // The first message was compressed without history, so the next round needs an empty window.
      inflate = std::make_unique<TRawInflate>();
      i = 0;
      aState.ResumeTiming();
    }
    const TBytes& message = compressed[i++];
    payload.assign(message.begin(), message.end());
    inflate->Decompress(payload);
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_ZLibKept_Decompress);

// --- a fresh compressor per message, primed with the last 32 KiB of plain data ----------------

void KeepTail(TBytes& aHistory) {
  // Deflate cannot refer back further than the window: of 33218 bytes the first 450 go and the
  // newest 32768 stay.
  if (aHistory.size() > cHistory) aHistory.erase(aHistory.begin(), aHistory.end() - cHistory);
}

void BM_FreshWithDictionary_Compress(benchmark::State& aState) {
  const auto& tickers = Tickers();
  TBytes history;
  TBytes out(1 << 16);
  std::size_t i = 0;
  for (auto _ : aState) {
    const TBytes& message = tickers[i++ % tickers.size()];
    z_stream strm{};
    // Setting up and freeing the compressor for each message is part of the cost being measured.
    deflateInit2(&strm, cLevel, Z_DEFLATED, -cBits, cMemLevel, Z_DEFAULT_STRATEGY);
    KeepTail(history);
    // Must come after deflateInit2 and before the first deflate call. The first message has no
    // history to offer.
    if (!history.empty()) deflateSetDictionary(&strm, history.data(), static_cast<uInt>(history.size()));
    // Added only after the dictionary is set, so that a message is never part of its own
    // dictionary.
    history.insert(history.end(), message.begin(), message.end());
    strm.next_in = const_cast<Bytef*>(message.data());
    strm.avail_in = static_cast<uInt>(message.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    deflate(&strm, Z_SYNC_FLUSH);
    // Ends the stream with an empty final block, 03 00, behind the flush's 00 00 FF FF; the next
    // line cuts off these six bytes together.
    deflate(&strm, Z_FINISH);
    TBytes payload(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - strm.avail_out - 6));
    deflateEnd(&strm);
    benchmark::DoNotOptimize(payload.data());
  }
}
BENCHMARK(BM_FreshWithDictionary_Compress);

void BM_FreshWithDictionary_Decompress(benchmark::State& aState) {
  const auto& compressed = CompressedTickers();
  TBytes history;
  TBytes out(cHistory);
  std::size_t i = 0;
  for (auto _ : aState) {
    if (i == compressed.size()) {
      aState.PauseTiming();
      // Matches the empty history with which the list's first message was compressed.
      history.clear();
      i = 0;
      aState.ResumeTiming();
    }
    TBytes payload = compressed[i++];
    // The first four bytes restore the flush tail; 03 00 is an empty final block, which lets
    // inflate reach a proper end of stream.
    payload.insert(payload.end(), {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00});
    z_stream strm{};
    inflateInit2(&strm, -cBits);
    KeepTail(history);
    // The messages came from a kept stream and refer back to earlier plain text, so the dictionary
    // must hold exactly that text.
    if (!history.empty()) inflateSetDictionary(&strm, history.data(), static_cast<uInt>(history.size()));
    strm.next_in = payload.data();
    strm.avail_in = static_cast<uInt>(payload.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    inflate(&strm, Z_NO_FLUSH);
    inflateEnd(&strm);
    // The decoded text becomes history for the next message; KeepTail trims it on the next pass.
    history.insert(history.end(), out.begin(), out.end() - strm.avail_out);
    benchmark::DoNotOptimize(history.data());
  }
}
BENCHMARK(BM_FreshWithDictionary_Decompress);

}  // namespace

BENCHMARK_MAIN();
