// Fills to their typed event: market orders against the exchange simulator over TLS on loopback, the
// time from the exchange's event time ("E", whole milliseconds of the same machine's clock) to the
// order-update callback on the read thread, and from sending the order to that callback. Spot through the
// WebSocket API (order.place and user data on one connection), USDT-margined futures through REST and the
// private user data route; and the trade bar's exchange client on each market, to its account feed (the
// status the bar shows follows that call). Each reports the median and the 99th percentile over its
// fills, in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/uTradeBarAccountFeed.h"
#include "app/uTradeBarBinance.h"
#include "binance/kyrBinance_UserStream.h"
#include "binance/kyrBinance_WSAPI.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::system_clock;

kyrtest::SimProcess& Sim() {
  static kyrtest::SimProcess sim({"--weight-limit", "0"});
  return sim;
}

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Waits for one FILLED update at a time and keeps the two times of each.
class Fills {
 public:
  void OnEvent(const kyr::TkyrBinanceUserEvent& aEvent) {
    if (aEvent.Kind != kyr::bueOrder || aEvent.Order.Status != "FILLED") return;
    const std::int64_t now = NowMicros();
    std::lock_guard guard(FLock);
    FFromEvent.push_back(static_cast<double>(now - aEvent.EventTime * 1000));
    FFromSend.push_back(static_cast<double>(now - FSentAt));
    FDone = true;
    FChanged.notify_all();
  }
  void Sent() {
    std::lock_guard guard(FLock);
    FSentAt = NowMicros();
    FDone = false;
  }
  bool Wait() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FDone; });
  }
  void Report(benchmark::State& aState) {
    std::lock_guard guard(FLock);
    const auto percentile = [](std::vector<double> aValues, double aP) {
      if (aValues.empty()) return 0.0;
      std::sort(aValues.begin(), aValues.end());
      return aValues[static_cast<std::size_t>(aP * static_cast<double>(aValues.size() - 1))];
    };
    aState.counters["event_to_callback_p50_us"] = percentile(FFromEvent, 0.5);
    aState.counters["event_to_callback_p99_us"] = percentile(FFromEvent, 0.99);
    aState.counters["send_to_callback_p50_us"] = percentile(FFromSend, 0.5);
    aState.counters["send_to_callback_p99_us"] = percentile(FFromSend, 0.99);
    aState.counters["fills"] = static_cast<double>(FFromEvent.size());
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<double> FFromEvent;
  std::vector<double> FFromSend;
  std::int64_t FSentAt = 0;
  bool FDone = false;
};

void BM_SpotFillThroughTheWebSocketAPI(benchmark::State& aState) {
  kyr::TkyrBinanceWSAPI api;
  api.ApiKey = Sim().ApiKey;
  api.ApiSecret = Sim().ApiSecret;
  api.Endpoints.SpotWSAPILive = Sim().WsBase + "/ws-api/v3";
  api.Client().TLSOptions.RootCertFile = Sim().CaFile;
  Fills fills;
  std::mutex lock;
  std::condition_variable subscribed;
  bool ready = false;
  api.OnUserEvent = [&](const kyr::TkyrBinanceUserEvent& aEvent) { fills.OnEvent(aEvent); };
  api.OnSubscribed = [&](std::int64_t) {
    std::lock_guard guard(lock);
    ready = true;
    subscribed.notify_all();
  };
  if (!api.Connect(10000)) {
    aState.SkipWithError("no connection");
    return;
  }
  {
    std::unique_lock guard(lock);
    subscribed.wait_for(guard, std::chrono::seconds(10), [&] { return ready; });
  }
  bool buy = true;
  for (auto _ : aState) {
    fills.Sent();
    api.Request(
        "order.place",
        {{"symbol", "BTCUSDT"}, {"side", buy ? "BUY" : "SELL"}, {"type", "MARKET"}, {"quantity", "0.00010"}},
        true, nullptr);
    buy = !buy;
    if (!fills.Wait()) {
      aState.SkipWithError("no fill");
      return;
    }
  }
  fills.Report(aState);
  api.Disconnect(5000);
}
BENCHMARK(BM_SpotFillThroughTheWebSocketAPI)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_UsdtFillThroughThePrivateRoute(benchmark::State& aState) {
  kyr::TkyrBinanceUserStream user;
  user.ApiKey = Sim().ApiKey;
  user.Endpoint.RESTURL = Sim().HttpBase;
  user.Endpoint.StreamURL = Sim().WsBase + "/fstream";
  user.TLSOptions.RootCertFile = Sim().CaFile;
  user.Client().TLSOptions.RootCertFile = Sim().CaFile;
  Fills fills;
  user.OnUserEvent = [&](const kyr::TkyrBinanceUserEvent& aEvent) { fills.OnEvent(aEvent); };
  kyr::TkyrHTTP_API_Binance_Futures_Rest rest;
  rest.Endpoints.USDTLive = Sim().HttpBase;
  rest.TLSOptions.RootCertFile = Sim().CaFile;
  rest.BinanceOptions().ApiKey = Sim().ApiKey;
  rest.BinanceOptions().ApiSecret = Sim().ApiSecret;
  if (!user.Connect(10000)) {
    aState.SkipWithError("no connection");
    return;
  }
  rest.GetCurrentPositionMode();  // a warm connection and a measured clock offset
  bool buy = true;
  for (auto _ : aState) {
    fills.Sent();
    rest.PlaceMarketOrder(buy ? kyr::bosBuy : kyr::bosSell, "BTCUSDT", 0.002);  // the minimum notional
    buy = !buy;
    if (!fills.Wait()) {
      aState.SkipWithError("no fill");
      return;
    }
  }
  fills.Report(aState);
  user.Disconnect(5000);
}
BENCHMARK(BM_UsdtFillThroughThePrivateRoute)->Iterations(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Hands the trade bar's feed calls to the fill recorder.
class FeedToFills : public tradebar::TkyrTradeBarAccountFeed {
 public:
  explicit FeedToFills(Fills& aFills) : FFills(aFills) {}
  void AccountSnapshot(const kyr::TkyrBinanceAccountSnapshot& /*aSnapshot*/) override {
    std::lock_guard guard(FLock);
    FSnapshot = true;
    FChanged.notify_all();
  }
  void AccountEvent(const kyr::TkyrBinanceUserEvent& aEvent) override { FFills.OnEvent(aEvent); }
  void AccountStreamState(bool /*aUp*/) override {}
  bool WaitSnapshot() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::seconds(10), [&] { return FSnapshot; });
  }

 private:
  Fills& FFills;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSnapshot = false;
};

// aState.range(0): 0 spot, 1 USDT-margined, 2 coin-margined.
void BM_FillToTheTradeBarsAccountFeed(benchmark::State& aState) {
  const int market = static_cast<int>(aState.range(0));
  const char* symbol = market == 2 ? "BTCUSD_PERP" : "BTCUSDT";
  const long double qty = market == 0 ? 0.0001L : market == 1 ? 0.002L : 1.0L;
  Fills fills;
  FeedToFills feed(fills);
  {
    tradebar::TkyrBinance client;
    client.RESTURL = Sim().HttpBase;
    client.StreamURL = Sim().WsBase + (market == 0 ? "" : market == 1 ? "/fstream" : "/dstream");
    client.WSAPIURL = Sim().WsBase + "/ws-api/v3";
    client.RootCertFile = Sim().CaFile;
    client.SetAccountFeed(&feed);
    if (!client.Initialize(symbol, Sim().ApiKey, Sim().ApiSecret, market != 0, market == 2 ? 1 : 0, false) ||
        !feed.WaitSnapshot()) {
      aState.SkipWithError("no login");
      return;
    }
    bool buy = true;
    for (auto _ : aState) {
      fills.Sent();
      client.PlaceMarketOrder(buy ? kyr::bosBuy : kyr::bosSell, symbol, qty);
      buy = !buy;
      if (!fills.Wait()) {
        aState.SkipWithError("no fill");
        return;
      }
    }
    fills.Report(aState);
  }
}
BENCHMARK(BM_FillToTheTradeBarsAccountFeed)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
