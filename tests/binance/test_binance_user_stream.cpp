// The futures user data stream on its private route, against the simulator over TLS in both modes: order
// and account events, a new key after expiry, reconnection on a lost connection and on the maintenance
// notice, the key closed on the way out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "binance/kyrBinance_UserStream.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;
using namespace std::chrono_literals;

// Both simulators start on the first call, whichever mode is asked for, and live until the process
// ends. Tests of one mode share one instance, so its request log and state carry over between
// them.
SimProcess& Sim(bool aLegacy) {
  static SimProcess today({"--weight-limit", "0", "--tick-ms", "200"});
  static SimProcess legacy({"--weight-limit", "0", "--tick-ms", "200", "--legacy-api"});
  return aLegacy ? legacy : today;
}

// Runs a user stream and records what it reports. The callbacks add to the events or the
// connection count under FLock and notify FChanged; the test thread waits on the same pair.
class Stream {
 public:
  Stream(const SimProcess& aSim, kyr::TkyrBinanceUserStreamMarket aMarket) {
    User.ApiKey = aSim.ApiKey;
    // Starts from the real endpoint and replaces only the hosts, so the route, the event list and
    // the key's path under test stay the component's own.
    User.Endpoint = kyr::BinanceUserStreamEndpoint(aMarket, false);
    User.Endpoint.RESTURL = aSim.HttpBase;
    User.Endpoint.StreamURL = aSim.WsBase + (aMarket == kyr::busCOIN ? "/dstream" : "/fstream");
    // The stream object and its WebSocket client have separate TLS options, and each needs the
    // simulator's CA file.
    User.TLSOptions.RootCertFile = aSim.CaFile;
    User.Client().TLSOptions.RootCertFile = aSim.CaFile;
    User.Client().WatchDog.Interval = 1;
    User.OnUserEvent = [this](const kyr::TkyrBinanceUserEvent& aEvent) {
      std::lock_guard guard(FLock);
      FEvents.push_back(aEvent);
      FChanged.notify_all();
    };
    User.OnConnected = [this] {
      std::lock_guard guard(FLock);
      ++FConnected;
      FChanged.notify_all();
    };
  }
  // FLock, FChanged and FEvents are declared after User and so are destroyed before it.
  // Disconnecting here, while they still exist, keeps a late callback from touching dead members.
  ~Stream() { User.Disconnect(5000); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The count is cumulative and never reset, so a reconnection that finished before this call
  // still counts and the wait returns at once.
  bool WaitConnected(int aCount, std::chrono::milliseconds aTimeout = 15s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, aTimeout, [&] { return FConnected >= aCount; });
  }
  // Searches the events kept so far as well as new ones: an old match satisfies it unless Clear()
  // has run in between.
  bool WaitEvent(const std::function<bool(const kyr::TkyrBinanceUserEvent&)>& aWanted,
                 std::chrono::milliseconds aTimeout = 10s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, aTimeout, [&] {
      return std::any_of(FEvents.begin(), FEvents.end(), [&](const auto& e) { return aWanted(e); });
    });
  }
  void Clear() {
    std::lock_guard guard(FLock);
    FEvents.clear();
  }

  kyr::TkyrBinanceUserStream User;

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<kyr::TkyrBinanceUserEvent> FEvents;
  int FConnected = 0;
};

class BinanceUserStream : public ::testing::TestWithParam<bool> {};

// Each market gets a fresh stream whose connection count climbs from 1 to 4: first connect,
// expired key, dropped connection, maintenance notice. Orders go out over REST, and their events
// have to come back on the stream.
TEST_P(BinanceUserStream, EventsOnThePrivateRouteAndEveryWayBack) {
  const SimProcess& sim = Sim(GetParam());
  for (const auto market : {kyr::busUSDT, kyr::busCOIN}) {
    const bool coin = market == kyr::busCOIN;
    SCOPED_TRACE(coin ? "coin" : "usdt");
    kyr::TkyrHTTP_API_Binance_Futures_Rest rest;
    rest.Endpoints.USDTLive = rest.Endpoints.COINLive = sim.HttpBase;
    rest.TLSOptions.RootCertFile = sim.CaFile;
    rest.BinanceOptions().ApiKey = sim.ApiKey;
    rest.BinanceOptions().ApiSecret = sim.ApiSecret;
    if (coin) rest.FuturesContracts = kyr::bfchCOIN;
    const std::string symbol = coin ? "BTCUSD_PERP" : "BTCUSDT";
    // COIN-M orders are counted in whole contracts, USDT-M ones in the base asset.
    const double qty = coin ? 1 : 0.01;
    // Discards the requests logged so far, so the DELETE count at the end covers this market
    // alone.
    sim.Requests();

    Stream s(sim, market);
    ASSERT_TRUE(s.User.Connect(10000));
    ASSERT_TRUE(s.WaitConnected(1));
    // Matches a fill on the symbol whichever its side, so the buy's event would also pass for the
    // sell's.
    const auto filled = [&](const kyr::TkyrBinanceUserEvent& e) {
      return e.Kind == kyr::bueOrder && e.Order.Symbol == symbol && e.Order.Status == "FILLED";
    };
    rest.PlaceMarketOrder(kyr::bosBuy, symbol, qty);
    ASSERT_TRUE(s.WaitEvent(filled));
    EXPECT_TRUE(s.WaitEvent([&](const auto& e) {
      return e.Kind == kyr::buePosition && !e.Positions.empty() && e.Positions[0].Symbol == symbol;
    }));

    // The key expires: a new one, on a new connection, and the events come again.
    const std::string first = s.User.GetListenKey();
    sim.Control("/sim/expire-listen-keys");
    ASSERT_TRUE(s.WaitConnected(2));
    EXPECT_NE(s.User.GetListenKey(), first);
    // A lost connection, then the maintenance notice.
    sim.Control("/sim/fault/drop-streams");
    ASSERT_TRUE(s.WaitConnected(3));
    sim.Control(std::string("/sim/server-shutdown?venue=") + (coin ? "coinm" : "usdm"));
    ASSERT_TRUE(s.WaitConnected(4));
    // Without this the buy's FILLED event would satisfy the last wait before the sell had produced
    // anything.
    s.Clear();
    rest.PlaceMarketOrder(kyr::bosSell, symbol, qty);
    EXPECT_TRUE(s.WaitEvent(filled));

    // Disconnected here and not left to the destructor, since the DELETE has to be in the log
    // before it is read.
    s.User.Disconnect(5000);
    int closes = 0;
    for (const auto& r : sim.Requests()) {
      if (r["method"] == "DELETE" && std::string(r["target"]).find("listenKey=") != std::string::npos)
        ++closes;
    }
    // Exactly one: the key in use at the end is closed, while neither the expired key nor the
    // reconnections add a DELETE.
    EXPECT_EQ(closes, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BinanceUserStream, ::testing::Values(false, true),
                         [](const auto& aInfo) { return aInfo.param ? "Legacy" : "Today"; });

// Checks the built-in addresses without connecting; the stream test above overrides these hosts
// and so would not notice a wrong one.
TEST(BinanceUserStreamEndpoints, TheExchangesHosts) {
  const auto usdt = kyr::BinanceUserStreamEndpoint(kyr::busUSDT, false);
  EXPECT_EQ(usdt.StreamURL + usdt.Route, "wss://fstream.binance.com/private");
  EXPECT_EQ(usdt.Events, "ORDER_TRADE_UPDATE/ACCOUNT_UPDATE/ALGO_UPDATE");
  EXPECT_EQ(usdt.ListenKeyPath, "/fapi/v1/listenKey");
  const auto coin = kyr::BinanceUserStreamEndpoint(kyr::busCOIN, false);
  EXPECT_EQ(coin.StreamURL + coin.Route, "wss://dstream.binance.com/private");
  EXPECT_EQ(coin.RESTURL + coin.ListenKeyPath, "https://dapi.binance.com/dapi/v1/listenKey");
}

}  // namespace
