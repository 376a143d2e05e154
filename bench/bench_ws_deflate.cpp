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

constexpr std::size_t cMessages = 20000;
constexpr int cLevel = 1;
constexpr int cBits = 15;
constexpr int cMemLevel = 9;
constexpr std::size_t cHistory = 32768;

// Consecutive tickers of one symbol: the prices and quantities wander a little.
const std::vector<TBytes>& Tickers() {
  static const std::vector<TBytes> cTickers = [] {
    std::mt19937 lRandom(42);
    std::vector<TBytes> lList;
    double lLast = 25.3519;
    long long lTime = 1672515782136;
    long long lTrades = 18151;
    char lBuf[640];
    for (std::size_t i = 0; i < cMessages; ++i) {
      lLast += (static_cast<int>(lRandom() % 21) - 10) * 0.0001;
      lTime += 1000 + lRandom() % 7;
      lTrades += lRandom() % 40;
      const double lVolume = 1234567.0 + static_cast<double>(lTrades) * 1.7;
      const int lLen = std::snprintf(
          lBuf, sizeof lBuf,
          R"({"e":"24hrTicker","E":%lld,"s":"BNBUSDT","p":"%.4f","P":"%.3f","w":"%.8f","x":"%.8f",)"
          R"("c":"%.8f","Q":"%.2f","b":"%.8f","B":"%.2f","a":"%.8f","A":"%.2f","o":"25.10000000",)"
          R"("h":"%.8f","l":"24.98000000","v":"%.2f","q":"%.2f","O":%lld,"C":%lld,"F":31200000,"L":%lld,"n":%lld})",
          lTime, lLast - 25.1, (lLast - 25.1) / 25.1 * 100, lLast - 0.0421, lLast - 0.0003, lLast,
          static_cast<double>(lRandom() % 5000) / 100, lLast - 0.0001,
          static_cast<double>(lRandom() % 90000) / 100, lLast + 0.0001,
          static_cast<double>(lRandom() % 90000) / 100, lLast + 0.02, lVolume, lVolume * lLast,
          lTime - 86400000, lTime, 31200000 + lTrades, lTrades);
      lList.emplace_back(lBuf, lBuf + lLen);
    }
    return lList;
  }();
  return cTickers;
}

// --- the extension set -----------------------------------------------------------------------

void ClientSet(kyr::TkyrWSExtensions& aSet, kyr::TwsApplicationMode aMode) {
  aSet.SetMode(aMode);
  aSet.PerMessage_Deflate().Enabled = true;
  aSet.PerMessage_Deflate().Active = true;
}

// The server's messages, compressed once with the history in use.
const std::vector<TBytes>& CompressedTickers() {
  static const std::vector<TBytes> cCompressed = [] {
    kyr::TkyrWSExtensions lServer;
    ClientSet(lServer, kyr::appServer);
    std::vector<TBytes> lList;
    for (const TBytes& lMessage : Tickers()) {
      TBytes lPayload = lMessage;
      lServer.WriteStream(lPayload);
      lList.push_back(std::move(lPayload));
    }
    return lList;
  }();
  return cCompressed;
}

void BM_Extension_Compress(benchmark::State& aState) {
  const auto& lTickers = Tickers();
  kyr::TkyrWSExtensions lSet;
  ClientSet(lSet, kyr::appClient);
  TBytes lPayload;
  std::size_t i = 0;
  std::size_t lIn = 0;
  std::size_t lOut = 0;
  for (auto _ : aState) {
    const TBytes& lMessage = lTickers[i++ % lTickers.size()];
    lPayload.assign(lMessage.begin(), lMessage.end());
    lSet.WriteStream(lPayload);
    lIn += lMessage.size();
    lOut += lPayload.size();
    benchmark::DoNotOptimize(lPayload.data());
  }
  aState.counters["ratio"] = static_cast<double>(lOut) / static_cast<double>(lIn);
}
BENCHMARK(BM_Extension_Compress);

void BM_Extension_Decompress(benchmark::State& aState) {
  const auto& lCompressed = CompressedTickers();
  auto lSet = std::make_unique<kyr::TkyrWSExtensions>();
  ClientSet(*lSet, kyr::appClient);
  TBytes lPayload;
  std::size_t i = 0;
  for (auto _ : aState) {
    if (i == lCompressed.size()) {
      // The history belongs to the sequence: start a new connection for the next round.
      aState.PauseTiming();
      lSet = std::make_unique<kyr::TkyrWSExtensions>();
      ClientSet(*lSet, kyr::appClient);
      i = 0;
      aState.ResumeTiming();
    }
    const TBytes& lMessage = lCompressed[i++];
    lPayload.assign(lMessage.begin(), lMessage.end());
    lSet->DecodeHeader(0xC1);
    lSet->ReadStream(lPayload);
    benchmark::DoNotOptimize(lPayload.data());
  }
}
BENCHMARK(BM_Extension_Decompress);

// --- zlib used directly: a kept stream with sync flush ---------------------------------------

class TRawDeflate {
 public:
  TRawDeflate() { deflateInit2(&FStrm, cLevel, Z_DEFLATED, -cBits, cMemLevel, Z_DEFAULT_STRATEGY); }
  TRawDeflate(const TRawDeflate&) = delete;
  TRawDeflate& operator=(const TRawDeflate&) = delete;
  ~TRawDeflate() { deflateEnd(&FStrm); }

  void Compress(const TBytes& aIn, TBytes& aOut) {
    FBuf.resize(deflateBound(&FStrm, aIn.size()) + 16);
    FStrm.next_in = const_cast<Bytef*>(aIn.data());
    FStrm.avail_in = static_cast<uInt>(aIn.size());
    FStrm.next_out = FBuf.data();
    FStrm.avail_out = static_cast<uInt>(FBuf.size());
    deflate(&FStrm, Z_SYNC_FLUSH);
    const std::size_t lLen = FBuf.size() - FStrm.avail_out;
    aOut.assign(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(lLen > 4 ? lLen - 4 : lLen));
  }

 private:
  z_stream FStrm{};
  TBytes FBuf;
};

class TRawInflate {
 public:
  TRawInflate() : FBuf(cHistory) { inflateInit2(&FStrm, -cBits); }
  TRawInflate(const TRawInflate&) = delete;
  TRawInflate& operator=(const TRawInflate&) = delete;
  ~TRawInflate() { inflateEnd(&FStrm); }

  void Decompress(TBytes& aData) {
    aData.insert(aData.end(), {0x00, 0x00, 0xFF, 0xFF});
    FStrm.next_in = aData.data();
    FStrm.avail_in = static_cast<uInt>(aData.size());
    FStrm.next_out = FBuf.data();
    FStrm.avail_out = static_cast<uInt>(FBuf.size());
    inflate(&FStrm, Z_SYNC_FLUSH);
    aData.assign(FBuf.begin(), FBuf.end() - FStrm.avail_out);
  }

 private:
  z_stream FStrm{};
  TBytes FBuf;
};

void BM_ZLibKept_Compress(benchmark::State& aState) {
  const auto& lTickers = Tickers();
  TRawDeflate lDeflate;
  TBytes lPayload;
  std::size_t i = 0;
  for (auto _ : aState) {
    lDeflate.Compress(lTickers[i++ % lTickers.size()], lPayload);
    benchmark::DoNotOptimize(lPayload.data());
  }
}
BENCHMARK(BM_ZLibKept_Compress);

void BM_ZLibKept_Decompress(benchmark::State& aState) {
  const auto& lCompressed = CompressedTickers();
  auto lInflate = std::make_unique<TRawInflate>();
  TBytes lPayload;
  std::size_t i = 0;
  for (auto _ : aState) {
    if (i == lCompressed.size()) {
      aState.PauseTiming();
      lInflate = std::make_unique<TRawInflate>();
      i = 0;
      aState.ResumeTiming();
    }
    const TBytes& lMessage = lCompressed[i++];
    lPayload.assign(lMessage.begin(), lMessage.end());
    lInflate->Decompress(lPayload);
    benchmark::DoNotOptimize(lPayload.data());
  }
}
BENCHMARK(BM_ZLibKept_Decompress);

// --- a fresh compressor per message, primed with the last 32 KiB of plain data ----------------

void KeepTail(TBytes& aHistory) {
  if (aHistory.size() > cHistory) aHistory.erase(aHistory.begin(), aHistory.end() - cHistory);
}

void BM_FreshWithDictionary_Compress(benchmark::State& aState) {
  const auto& lTickers = Tickers();
  TBytes lHistory;
  TBytes lOut(1 << 16);
  std::size_t i = 0;
  for (auto _ : aState) {
    const TBytes& lMessage = lTickers[i++ % lTickers.size()];
    z_stream lStrm{};
    deflateInit2(&lStrm, cLevel, Z_DEFLATED, -cBits, cMemLevel, Z_DEFAULT_STRATEGY);
    KeepTail(lHistory);
    if (!lHistory.empty()) deflateSetDictionary(&lStrm, lHistory.data(), static_cast<uInt>(lHistory.size()));
    lHistory.insert(lHistory.end(), lMessage.begin(), lMessage.end());
    lStrm.next_in = const_cast<Bytef*>(lMessage.data());
    lStrm.avail_in = static_cast<uInt>(lMessage.size());
    lStrm.next_out = lOut.data();
    lStrm.avail_out = static_cast<uInt>(lOut.size());
    deflate(&lStrm, Z_SYNC_FLUSH);
    deflate(&lStrm, Z_FINISH);
    TBytes lPayload(lOut.begin(),
                    lOut.begin() + static_cast<std::ptrdiff_t>(lOut.size() - lStrm.avail_out - 6));
    deflateEnd(&lStrm);
    benchmark::DoNotOptimize(lPayload.data());
  }
}
BENCHMARK(BM_FreshWithDictionary_Compress);

void BM_FreshWithDictionary_Decompress(benchmark::State& aState) {
  const auto& lCompressed = CompressedTickers();
  TBytes lHistory;
  TBytes lOut(cHistory);
  std::size_t i = 0;
  for (auto _ : aState) {
    if (i == lCompressed.size()) {
      aState.PauseTiming();
      lHistory.clear();
      i = 0;
      aState.ResumeTiming();
    }
    TBytes lPayload = lCompressed[i++];
    lPayload.insert(lPayload.end(), {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00});
    z_stream lStrm{};
    inflateInit2(&lStrm, -cBits);
    KeepTail(lHistory);
    if (!lHistory.empty()) inflateSetDictionary(&lStrm, lHistory.data(), static_cast<uInt>(lHistory.size()));
    lStrm.next_in = lPayload.data();
    lStrm.avail_in = static_cast<uInt>(lPayload.size());
    lStrm.next_out = lOut.data();
    lStrm.avail_out = static_cast<uInt>(lOut.size());
    inflate(&lStrm, Z_NO_FLUSH);
    inflateEnd(&lStrm);
    lHistory.insert(lHistory.end(), lOut.begin(), lOut.end() - lStrm.avail_out);
    benchmark::DoNotOptimize(lHistory.data());
  }
}
BENCHMARK(BM_FreshWithDictionary_Decompress);

}  // namespace

BENCHMARK_MAIN();
