// From a button's click to the order's last byte on the exchange's socket: the real Binance bar on Qt's
// offscreen platform, logged in to the simulator over TLS, an order button without confirmation
// clicked by code. The clock is read (CLOCK_MONOTONIC) just before the click; the simulator records,
// per request, the CLOCK_MONOTONIC time its last byte had been read. The two routes take turns click
// by click in one run: REST on the bar's warm connection, and the bar's kept WebSocket API session
// (the bar logged in with its order route on the session; the route is switched between clicks).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/FBinanceLogin.h"
#include "app/FBinanceTradeBar.h"
#include "app/uTradeBarBinance.h"
#include "app/uTradeBarINIFiles.h"
#include "bench_ratio.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "sim_process.h"

namespace {

kyrtest::SimProcess& Sim() {
  static kyrtest::SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

constexpr int kClicksPerRoute = 500;
constexpr int kCancelEvery = 50;  // rounds: the symbol's open orders are capped

std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Runs the event loop until aDone (what the bar's threads post lands) or aSeconds have passed. The
// thread sleeps in the event loop between events, as an idle bar's does.
bool Pump(const std::function<bool()>& aDone, int aSeconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
  QTimer tick;  // for the conditions that no event announces
  tick.start(20);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

void Settle(int aMillis) {
  QEventLoop loop;
  QTimer::singleShot(aMillis, &loop, &QEventLoop::quit);
  loop.exec();
}

// The login as the dialog's OK does it, without the modal dialog.
class TBenchBar : public tradebar::TFRMCoinbaseTradeBar {
 public:
  TBenchBar() : TFRMCoinbaseTradeBar(nullptr, false) { Login(); }
  QStringList Errors;

 protected:
  int ShowLogin() override {
    const tradebar::TTradeBarLoginRequest request{"BTCUSDT", Sim().ApiKey, Sim().ApiSecret, false,
                                                  0,         false,        nullptr};
    tradebar::TkyrBinance& client = tradebar::GetBinanceClient();
    ApplyEndpoints(client, request);
    client.RootCertFile = Sim().CaFile;
    return client.Initialize(request.Symbol, request.ApiKey, request.ApiSecret, request.Futures,
                             request.FuturesContracts, request.TestNet)
               ? 1
               : 0;
  }
  void ShowErrorMessage(const QString& aText) override { Errors << aText; }
};

struct TRoute {
  const char* Name;
  bool WebSocketAPI;
  std::vector<double> Micros;
  std::vector<std::int64_t> Clicked;  // the clicks of the current batch, in order
  double Percentile(int aPercent) { return kyr::bench::Percentile(Micros, aPercent); }
};

// The orders the simulator has read since the last batch, each with when its last byte came, given to
// the route that sent it; false when the count does not match the clicks.
bool Collect(std::array<TRoute, 2>& aRoutes) {
  std::array<std::vector<std::int64_t>, 2> received;
  for (const auto& request : Sim().Requests()) {
    const std::string target = request["target"];
    if (request["method"] == "POST" && target.substr(0, target.find('?')) == "/api/v3/order")
      received[0].push_back(request["receivedMonoNs"]);
    if (request["method"] == "order.place" && target == "/ws-api/v3")
      received[1].push_back(request["receivedMonoNs"]);
  }
  for (std::size_t r = 0; r < aRoutes.size(); ++r) {
    TRoute& route = aRoutes[r];
    if (received[r].size() != route.Clicked.size()) {
      std::fprintf(stderr, "%s: %zu orders for %zu clicks\n", route.Name, received[r].size(),
                   route.Clicked.size());
      return false;
    }
    for (std::size_t i = 0; i < route.Clicked.size(); ++i) {
      // Each click's order follows it; one read before its click was matched to the wrong one.
      if (received[r][i] <= route.Clicked[i] ||
          (i + 1 < route.Clicked.size() && received[r][i] >= route.Clicked[i + 1])) {
        std::fprintf(stderr, "%s: order %zu does not fall between its click and the next\n", route.Name, i);
        return false;
      }
      route.Micros.push_back(static_cast<double>(received[r][i] - route.Clicked[i]) / 1000.0);
    }
    route.Clicked.clear();
  }
  return true;
}

void BM_ClickToLastByte_REST_vs_WSAPI(benchmark::State& aState) {
  const std::filesystem::path folder = kyrtest::TempPath("click-to-wire");
  std::filesystem::create_directories(folder);
  const std::filesystem::path settings = folder / "tradebar.ini";
  std::ofstream(settings) << "[SETTINGS]\nOrderRoute=1\n"
                          << "[ENDPOINTS]\nSpotLive=" << Sim().HttpBase << "\nSpotStreamLive=" << Sim().WsBase
                          << "\nSpotWSAPILive=" << Sim().WsBase << "/ws-api/v3\n"
                          << "[Order1]\nDescription=Buy 100 below\nOrderType=2\nSide=0\nConfirmation=0\n"
                             "LimitPrice=1\nLimitPriceOperator=1\nLimitPriceMargin=100.00\n"
                             "[FRMCoinbaseTradeBar]\nSize=0.0002\n";
  tradebar::SetTradeBarINIFilePath(settings);
  kyr::TkyrHTTP_API_Binance_Rest canceller;
  canceller.Endpoints.SpotLive = Sim().HttpBase;
  canceller.TLSOptions.RootCertFile = Sim().CaFile;
  canceller.BinanceOptions().ApiKey = Sim().ApiKey;
  canceller.BinanceOptions().ApiSecret = Sim().ApiSecret;
  // The exchange refuses a cancel-all with nothing open (-2011): that is fine here.
  const auto cancelAll = [&canceller] {
    try {
      canceller.CancelAllOpenOrders("BTCUSDT");
    } catch (const std::exception&) {
    }
  };
  cancelAll();

  TBenchBar bar;
  if (!bar.LoggedIn()) {
    aState.SkipWithError("the bar did not log in");
    return;
  }
  bar.show();
  tradebar::TkyrBinance& client = tradebar::GetBinanceClient();
  const QRegularExpression live(R"(^\$[0-9]+\.[0-9]+ - BTCUSDT$)");
  if (!Pump([&] { return live.match(bar.windowTitle()).hasMatch(); }, 30) ||
      !Pump([&] { return client.OrderSession() != nullptr && client.OrderSession()->Ready(); }, 30)) {
    aState.SkipWithError("no live price or no WebSocket API session");
    return;
  }
  std::array<TRoute, 2> routes{TRoute{"rest", false, {}, {}}, TRoute{"wsapi", true, {}, {}}};
  const auto click = [&](TRoute& aRoute, bool aTimed) {
    client.OrderRouteWebSocketAPI = aRoute.WebSocketAPI;
    // Whatever the last order set going (its events, the open orders' refresh) is done before the click.
    Settle(3);
    const std::int64_t start = MonotonicNanos();
    bar.Order1->click();
    if (aTimed) aRoute.Clicked.push_back(start);
    return Pump([&] { return !bar.OrderRequestsRunning(); });
  };
  // Both warm before the clock starts.
  for (auto& route : routes) click(route, false);
  Sim().Requests();
  for (auto _ : aState) {
    for (int i = 0; i < kClicksPerRoute; ++i) {
      if (i % kCancelEvery == 0) {
        if (!Collect(routes)) {
          aState.SkipWithError("the orders recorded do not match the clicks");
          break;
        }
        cancelAll();
        Settle(20);
        Sim().Requests();
      }
      // Which goes first alternates: neither always follows the other's traffic.
      bool ok = true;
      for (std::size_t k = 0; k < routes.size(); ++k) ok = click(routes[(k + i) % routes.size()], true) && ok;
      if (!ok || !bar.Errors.isEmpty()) {
        aState.SkipWithError(("an order failed: " + bar.Errors.join("|").toStdString()).c_str());
        break;
      }
    }
    if (!Collect(routes)) aState.SkipWithError("the orders recorded do not match the clicks");
  }
  cancelAll();
  for (auto& route : routes) {
    if (route.Micros.size() < kClicksPerRoute) return;
  }
  for (auto& route : routes)
    kyr::bench::ReportLatency(aState, route.Name, std::string("click_") + route.Name, route.Micros);
  std::printf("click to last byte p50: REST warm %.1f us (target < 1000), WebSocket API %.1f us\n",
              routes[0].Percentile(50), routes[1].Percentile(50));
}
BENCHMARK(BM_ClickToLastByte_REST_vs_WSAPI)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
