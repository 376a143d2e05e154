// The latency of an order on each route: a signed limit order placed and its answer read, REST on a
// warm connection against a kept WebSocket API session, to the exchange simulator over TLS on loopback,
// with each of the two key kinds a trader would use: an HMAC key (REST and the WebSocket API both sign
// every order) and an Ed25519 key (REST signs every order; the WebSocket API session logs on once and
// its orders carry no key or signature). The four routes take turns order by order in one run, so that
// all see the same machine; each reports the median and 99th percentile of its orders and the process
// CPU time spent during them. Every answer gets the same check: a success that carries an order id.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "binance/kyrBinance_Signer.h"
#include "binance/kyrBinance_WSAPI.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "sim_process.h"

namespace {

constexpr const char* kEdApiKey = "benchEd25519Key";

// A throwaway Ed25519 pair made for this run: the private half stays in memory, the public half goes
// to the simulator as the key's registration.
struct TKeyPair {
  std::string PrivatePEM;
  std::string PublicFile;
};

std::string BioText(BIO* aBio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(aBio, &data);
  return {data, static_cast<std::size_t>(size)};
}

const TKeyPair& EdKey() {
  static const TKeyPair pair = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) throw std::runtime_error("no Ed25519 key");
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub, key);
    TKeyPair out{BioText(priv), kyrtest::TempPath("bench-ed25519-public.pem")};
    std::ofstream(out.PublicFile) << BioText(pub);
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(key);
    return out;
  }();
  return pair;
}

kyrtest::SimProcess& Sim() {
  static kyrtest::SimProcess sim(
      {"--weight-limit", "0", "--ed25519-key", std::string(kEdApiKey) + "=" + EdKey().PublicFile});
  return sim;
}

constexpr int kRounds = 2000;       // orders per route
constexpr int kCancelEvery = 50;    // rounds: the symbol's open orders are capped, cancelled between orders
constexpr int kAloneOrders = 1000;  // orders of each route alone, for its CPU time

double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The run time of every thread of this process's child exchange-sim, in us, from the scheduler's
// per-thread figures (ns): what the simulator spends on the orders of a route run alone.
double SimulatorCpuMicros() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(exchange-sim)") == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent != getpid()) continue;
    double nanos = 0;
    for (const auto& task : std::filesystem::directory_iterator(entry.path() / "task")) {
      std::ifstream schedstat(task.path() / "schedstat");
      double running = 0;
      if (schedstat >> running) nanos += running;
    }
    return nanos / 1000.0;
  }
  return 0;
}

struct TRoute {
  const char* Name;
  std::function<std::string()> Order;  // the answer's text on success, "" otherwise
  std::vector<double> Micros;
  double CpuPerOrder = 0;     // this process, all threads, in a run of this route alone
  double SimCpuPerOrder = 0;  // the simulator's, in the same run

  bool Placed() { return Order().find("\"orderId\"") != std::string::npos; }
  bool Time() {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Placed();
    Micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return ok;
  }
  double Percentile(int aPercent) { return kyr::bench::Percentile(Micros, aPercent); }
};

void SetUpRest(kyr::TkyrHTTP_API_Binance_Rest& aRest) {
  aRest.Endpoints.SpotLive = Sim().HttpBase;
  aRest.TLSOptions.RootCertFile = Sim().CaFile;
}

bool SetUpSession(kyr::TkyrBinanceWSAPI& aSession) {
  aSession.UserData = false;
  aSession.Endpoints.SpotWSAPILive = Sim().WsBase + "/ws-api/v3";
  aSession.Client().TLSOptions.RootCertFile = Sim().CaFile;
  if (!aSession.Connect(10000)) return false;
  // An Ed25519 session logs on by itself after the handshake.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!aSession.Ready() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return aSession.Ready();
}

std::string SessionOrder(kyr::TkyrBinanceWSAPI& aSession) {
  const auto answer = aSession.Call("order.place",
                                    {{"symbol", "BTCUSDT"},
                                     {"side", "BUY"},
                                     {"type", "LIMIT"},
                                     {"timeInForce", "GTC"},
                                     {"quantity", "0.00020000"},
                                     {"price", "40000.00000000"}},
                                    true);
  return answer.Ok() ? answer.Result : std::string();
}

void BM_LimitOrder_REST_vs_WSAPI_HMAC_and_Ed25519(benchmark::State& aState) {
  Sim().Control("/sim/price?symbol=BTCUSDT&price=50000");
  const auto edSigner = kyr::TkyrBinanceSigner::FromPrivateKeyPEM(EdKey().PrivatePEM);

  kyr::TkyrHTTP_API_Binance_Rest restHmac;
  SetUpRest(restHmac);
  restHmac.BinanceOptions().ApiKey = Sim().ApiKey;
  restHmac.BinanceOptions().ApiSecret = Sim().ApiSecret;
  kyr::TkyrHTTP_API_Binance_Rest restEd;
  SetUpRest(restEd);
  restEd.BinanceOptions().ApiKey = kEdApiKey;
  restEd.BinanceOptions().Signer = edSigner;

  kyr::TkyrBinanceWSAPI sessionHmac;
  sessionHmac.ApiKey = Sim().ApiKey;
  sessionHmac.ApiSecret = Sim().ApiSecret;
  kyr::TkyrBinanceWSAPI sessionEd;
  sessionEd.ApiKey = kEdApiKey;
  sessionEd.Signer = edSigner;
  if (!SetUpSession(sessionHmac) || !SetUpSession(sessionEd) || !sessionEd.LoggedOn()) {
    aState.SkipWithError("no WebSocket API session");
    return;
  }
  const auto viaREST = [](kyr::TkyrHTTP_API_Binance_Rest& aRest) {
    return [&aRest] { return aRest.PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.0002, 40000); };
  };
  std::array<TRoute, 4> routes{TRoute{"rest_hmac", viaREST(restHmac), {}, 0},
                               TRoute{"wsapi_hmac", [&] { return SessionOrder(sessionHmac); }, {}, 0},
                               TRoute{"rest_ed25519", viaREST(restEd), {}, 0},
                               TRoute{"wsapi_ed25519", [&] { return SessionOrder(sessionEd); }, {}, 0}};
  // All warm before the clock starts: connections, the clock offset, the signers.
  for (auto& route : routes) {
    if (!route.Placed()) {
      aState.SkipWithError((std::string("no order on ") + route.Name).c_str());
      return;
    }
  }
  // KYR_ORDER_ONLY=NAME times that route alone, for a profile.
  const char* only = std::getenv("KYR_ORDER_ONLY");
  const auto cancelAll = [&] { restHmac.CancelAllOpenOrders("BTCUSDT"); };
  for (auto _ : aState) {
    for (int i = 0; i < kRounds; ++i) {
      if (i % kCancelEvery == 0) cancelAll();
      // Which goes first turns too: none always follows the same one's traffic.
      bool ok = true;
      for (std::size_t k = 0; k < routes.size(); ++k) {
        TRoute& route = routes[(k + i) % routes.size()];
        if (only == nullptr || route.Name == std::string_view(only)) ok = route.Time() && ok;
      }
      if (!ok) {
        aState.SkipWithError("an order was refused");
        break;
      }
    }
  }
  // CPU time: each route alone, so that the work its orders leave behind (a read thread finishing its
  // pass after the caller has its answer) is counted with them and not with the next route's order.
  // The cancels between are taken out.
  for (auto& route : routes) {
    if (only != nullptr && route.Name != std::string_view(only)) continue;
    cancelAll();
    double cancels = 0;
    const double cpu = ProcessCpuMicros();
    const double simCpu = SimulatorCpuMicros();
    for (int i = 0; i < kAloneOrders; ++i) {
      if (i % (kCancelEvery * 4) == kCancelEvery * 4 - 1) {
        const double before = ProcessCpuMicros();
        cancelAll();
        cancels += ProcessCpuMicros() - before;
      }
      if (!route.Placed()) {
        aState.SkipWithError("an order was refused");
        break;
      }
    }
    route.CpuPerOrder = (ProcessCpuMicros() - cpu - cancels) / kAloneOrders;
    route.SimCpuPerOrder = (SimulatorCpuMicros() - simCpu) / kAloneOrders;
    std::printf("figure %s cpu_us %.1f\nfigure %s sim_cpu_us %.1f\n", route.Name, route.CpuPerOrder,
                route.Name, route.SimCpuPerOrder);
  }
  restHmac.CancelAllOpenOrders("BTCUSDT");
  sessionHmac.Disconnect(5000);
  sessionEd.Disconnect(5000);
  for (auto& route : routes) {
    if (route.Micros.size() < kRounds) return;
  }
  for (auto& route : routes) {
    kyr::bench::ReportLatency(aState, route.Name, route.Name, route.Micros);
    aState.counters[std::string(route.Name) + "_cpu_us"] = route.CpuPerOrder;
  }
  for (std::size_t k = 0; k < 2; ++k) {
    TRoute& rest = routes[2 * k];
    TRoute& ws = routes[2 * k + 1];
    const char* kind = k == 0 ? "hmac" : "ed25519";
    std::printf(
        "figure ratio_%s p50 %.3f\nfigure ratio_%s p99 %.3f\nfigure ratio_%s cpu %.3f\nfigure ratio_%s "
        "sim_cpu "
        "%.3f\n",
        kind, ws.Percentile(50) / rest.Percentile(50), kind, ws.Percentile(99) / rest.Percentile(99), kind,
        ws.CpuPerOrder / rest.CpuPerOrder, kind, ws.SimCpuPerOrder / rest.SimCpuPerOrder);
    std::printf("%s: p50 WebSocket API : REST warm = %.3f (target <= 0.7)\n", kind,
                ws.Percentile(50) / rest.Percentile(50));
  }
}
BENCHMARK(BM_LimitOrder_REST_vs_WSAPI_HMAC_and_Ed25519)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
