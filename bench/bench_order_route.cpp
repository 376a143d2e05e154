// The latency of an order on each route: a signed limit order placed and its answer read, REST on a
// warm connection against a kept WebSocket API session, to the exchange simulator over TLS on loopback.
// The two routes take turns order by order in one run, so that both see the same machine; each reports
// the median and 99th percentile of its orders and the process CPU time spent during them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "binance/kyrBinance_WSAPI.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "sim_process.h"

namespace {

kyrtest::SimProcess& Sim() {
  static kyrtest::SimProcess sim({"--weight-limit", "0"});
  return sim;
}

constexpr int kOrdersPerRoute = 2000;
constexpr int kCancelEvery = 100;  // the symbol's open orders are capped: cancelled between timed orders

double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

struct TRoute {
  std::vector<double> Micros;
  double CpuMicros = 0;

  template <class F>
  bool Time(F&& aOrder) {
    const double cpu = ProcessCpuMicros();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = aOrder();
    Micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    CpuMicros += ProcessCpuMicros() - cpu;
    return ok;
  }
  double Percentile(int aPercent) {
    std::sort(Micros.begin(), Micros.end());
    return Micros[Micros.size() * static_cast<std::size_t>(aPercent) / 100];
  }
};

void BM_LimitOrder_RESTWarm_vs_WSAPISession(benchmark::State& aState) {
  Sim().Control("/sim/price?symbol=BTCUSDT&price=50000");
  kyr::TkyrHTTP_API_Binance_Rest rest;
  rest.Endpoints.SpotLive = Sim().HttpBase;
  rest.TLSOptions.RootCertFile = Sim().CaFile;
  rest.BinanceOptions().ApiKey = Sim().ApiKey;
  rest.BinanceOptions().ApiSecret = Sim().ApiSecret;
  kyr::TkyrBinanceWSAPI session;
  session.ApiKey = Sim().ApiKey;
  session.ApiSecret = Sim().ApiSecret;
  session.UserData = false;
  session.Endpoints.SpotWSAPILive = Sim().WsBase + "/ws-api/v3";
  session.Client().TLSOptions.RootCertFile = Sim().CaFile;
  if (!session.Connect(10000)) {
    aState.SkipWithError("no WebSocket API session");
    return;
  }
  const auto viaREST = [&] {
    return rest.PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.0002, 40000).find("orderId") != std::string::npos;
  };
  const auto viaSession = [&] {
    return session
        .Call("order.place",
              {{"symbol", "BTCUSDT"},
               {"side", "BUY"},
               {"type", "LIMIT"},
               {"timeInForce", "GTC"},
               {"quantity", "0.00020000"},
               {"price", "40000.00000000"}},
              true)
        .Ok();
  };
  // Both warm before the clock starts.
  viaREST();
  viaSession();
  TRoute restRoute;
  TRoute sessionRoute;
  for (auto _ : aState) {
    for (int i = 0; i < kOrdersPerRoute; ++i) {
      if (i % kCancelEvery == 0) rest.CancelAllOpenOrders("BTCUSDT");
      // Which goes first alternates too: neither always follows the other's traffic.
      const bool restFirst = i % 2 == 0;
      bool ok = true;
      if (restFirst) ok = restRoute.Time(viaREST) && ok;
      ok = sessionRoute.Time(viaSession) && ok;
      if (!restFirst) ok = restRoute.Time(viaREST) && ok;
      if (!ok) {
        aState.SkipWithError("an order was refused");
        break;
      }
    }
  }
  rest.CancelAllOpenOrders("BTCUSDT");
  session.Disconnect(5000);
  if (restRoute.Micros.empty() || sessionRoute.Micros.empty()) return;
  const double restP50 = restRoute.Percentile(50);
  const double sessionP50 = sessionRoute.Percentile(50);
  aState.counters["rest_p50_us"] = restP50;
  aState.counters["rest_p99_us"] = restRoute.Percentile(99);
  aState.counters["wsapi_p50_us"] = sessionP50;
  aState.counters["wsapi_p99_us"] = sessionRoute.Percentile(99);
  aState.counters["rest_cpu_us"] = restRoute.CpuMicros / static_cast<double>(restRoute.Micros.size());
  aState.counters["wsapi_cpu_us"] = sessionRoute.CpuMicros / static_cast<double>(sessionRoute.Micros.size());
  std::printf("ratio p50 WebSocket API : REST warm = %.3f (target <= 0.7); p99 %.3f; CPU per order %.3f\n",
              sessionP50 / restP50, sessionRoute.Percentile(99) / restRoute.Percentile(99),
              sessionRoute.CpuMicros / restRoute.CpuMicros);
}
BENCHMARK(BM_LimitOrder_RESTWarm_vs_WSAPISession)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
