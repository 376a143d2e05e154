// The exchange's maintenance notice on the stream components: every form of it, and a reconnection at
// once against the simulator over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "binance/kyrWebSocket_APIs.h"
#include "sim_process.h"
#include "websocket/kyrWebSocket.h"

namespace {

using namespace std::chrono_literals;

TEST(BinanceStreamNotices, EveryFormOfTheMaintenanceNotice) {
  const struct {
    const char* Text;
    bool Shutdown;
  } cases[] = {
      {R"({"e":"serverShutdown","E":1700000000000})", true},
      {R"({"stream":"!serverShutdown","data":{"e":"serverShutdown","E":1700000000000}})", true},
      {R"({"event":{"e":"serverShutdown","E":1700000000000}})", true},
      {R"({ "e" : "serverShutdown" })", true},
      {R"({"e":"24hrTicker","s":"BTCUSDT","c":"1"})", false},
      {R"({"stream":"serverShutdown@ticker","data":{"e":"24hrTicker"}})", false},
      {R"({"result":null,"id":"serverShutdown"})", false},
      {R"({"e":"serverShutd)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kyr::TkyrWS_API_Binance_Base::IsServerShutdown(c.Text), c.Shutdown) << c.Text;
}

template <class F>
bool WaitUntil(F aCondition, std::chrono::milliseconds aTimeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(BinanceStreamNotices, ReconnectsAtOnceOnTheNotice) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "today");
    std::vector<std::string> args{"--weight-limit", "0", "--tick-ms", "200"};
    if (legacy) args.emplace_back("--legacy-api");
    kyrtest::SimProcess sim(args);
    kyr::TkyrWSAPI_Binance api;
    api.Endpoints.SpotLive.RESTURL = sim.HttpBase;
    api.Endpoints.SpotLive.StreamURL = sim.WsBase;
    api.TLSOptions.RootCertFile = sim.CaFile;
    kyr::TkyrWebSocketClient client;
    client.SetNotifyEvents(kyr::neNoSync);
    client.TLSOptions.RootCertFile = sim.CaFile;
    client.WatchDog.Enabled = true;
    client.WatchDog.Interval = 60;  // far beyond the wait below: the notice itself must reconnect
    std::atomic<int> connects{0};
    std::atomic<int> tickers{0};
    // Applications subscribe on every connect (the streams of a connection end with it).
    client.OnConnect = [&](kyr::TkyrWSConnection*) {
      ++connects;
      api.SubscribeTicker("btcusdt");
    };
    client.OnMessage = [&](kyr::TkyrWSConnection*, const std::string& aText) {
      if (aText.find("24hrTicker") != std::string::npos) ++tickers;
    };
    client.RegisterAPI(&api);
    ASSERT_TRUE(client.Connect(10000));
    ASSERT_TRUE(WaitUntil([&] { return tickers.load() > 0; }));

    sim.Control("/sim/server-shutdown?venue=spot");
    ASSERT_TRUE(WaitUntil([&] { return connects.load() == 2; }, 5s));
    tickers = 0;
    EXPECT_TRUE(WaitUntil([&] { return tickers.load() > 0; }));
    client.Disconnect(5000);
  }
}

}  // namespace
