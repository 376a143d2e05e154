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

// Each message is classified by its event type alone: the kinds of today's exchange in each of their
// wrappings, and market data whose string values merely name an account event.
TEST(BinanceStreamNotices, StreamMessagesAreClassifiedByTheirEventType) {
  const struct {
    const char* Text;
    bool Shutdown;
    bool UserData;
    bool Expiry;
  } cases[] = {
      // market data
      {R"({"e":"24hrTicker","E":1,"s":"BTCUSDT","c":"1"})", false, false, false},
      {R"({"e":"24hrTicker","s":"ACCOUNT_UPDATE","x":"executionReport balanceUpdate"})", false, false, false},
      {R"({"stream":"btcusdt@ticker","data":{"s":"ORDER_TRADE_UPDATE","e":"24hrTicker"}})", false, false,
       false},
      {R"({"E":1,"k":{"e":"executionReport","x":[1,{"e":"x"}]},"e":"kline"})", false, false, false},
      {R"({"s":"a\"e\":\"serverShutdown","e":"24hrTicker"})", false, false, false},
      {R"({"e":"ACCOUNT_CONFIG_UPDATE","E":1})", false, false, false},
      {R"({"result":null,"id":"listenKeyExpired"})", false, false, false},
      // account events, bare, on a combined stream and on the WebSocket API
      {R"({"e":"executionReport","E":1,"s":"BTCUSDT","i":7,"X":"NEW"})", false, true, false},
      {R"({"stream":"key","data":{"e":"ORDER_TRADE_UPDATE","E":1,"o":{"s":"BTCUSDT","X":"NEW"}}})", false,
       true, false},
      {R"({"subscriptionId":0,"event":{"e":"outboundAccountPosition","B":[{"a":"BTC","f":"1","l":"0"}]}})",
       false, true, false},
      {R"({"e":"ACCOUNT_UPDATE","a":{"m":"ORDER","B":[{"a":"USDT","wb":"1","cw":"1","bc":"0"}]}})", false,
       true, false},
      {R"({"e":"ALGO_UPDATE","o":{"s":"BTCUSDT","aid":3,"X":"NEW"}})", false, true, false},
      {R"( { "e" : "balanceUpdate" , "a":"BTC","d":"1"})", false, true, false},
      // the key's end: only a bare one makes a new key
      {R"({"e":"listenKeyExpired","E":1,"listenKey":"k"})", false, true, true},
      {R"({"stream":"k","data":{"e":"listenKeyExpired","listenKey":"k"}})", false, true, false},
      // the maintenance notice
      {R"({"e":"serverShutdown","E":1700000000000})", true, false, false},
      {R"({"stream":"!serverShutdown","data":{"e":"serverShutdown","E":1}})", true, false, false},
      {R"({"event":{"e":"serverShutdown","E":1}})", true, false, false},
      {R"({"data":{"x":1},"e":"serverShutdown"})", true, false, false},
      {R"({"e":5,"data":{"e":"serverShutdown"}})", true, false, false},
      // what plain JSON does not cover is read whole, as the document reader reads it
      {"{\"e\":\"serverShutdown\" # planned\n}", true, false, false},
      {"{\"x\":1 \"e\":\"executionReport\"}", false, true, false},
      {R"({"e":"serverShutd)", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    const auto kind = kyr::TkyrWS_API_Binance_Base::ClassifyStreamMessage(c.Text);
    EXPECT_EQ(kind.Shutdown, c.Shutdown) << c.Text;
    EXPECT_EQ(kind.UserData, c.UserData) << c.Text;
    EXPECT_EQ(kind.Expiry, c.Expiry) << c.Text;
    // No account event that the document reader finds is passed over.
    if (!kyr::ParseBinanceUserEvents(c.Text).empty()) EXPECT_TRUE(kind.UserData) << c.Text;
    EXPECT_EQ(kind.Shutdown, kyr::TkyrWS_API_Binance_Base::IsServerShutdown(c.Text)) << c.Text;
  }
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
