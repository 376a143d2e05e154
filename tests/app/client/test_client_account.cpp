// The exchange client's account feed against the simulator over TLS, today's exchange and the legacy one:
// a snapshot at login, each order's updates once, cancels of one order, and the stream's drops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/uTradeBarAccountFeed.h"
#include "app/uTradeBarBinance.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;
using tradebar::TkyrBinance;
using namespace std::chrono_literals;

SimProcess& TodaySim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

SimProcess& LegacySim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200", "--legacy-api"});
  return sim;
}

struct TMarket {
  const char* Name;
  tradebar::TkyrBinanceMarket Market;
  const char* Symbol;
  const char* Venue;   // the simulator's
  const char* Stream;  // the venue's base on the simulator
  double Qty;
};

const TMarket kMarkets[] = {
    {"spot", tradebar::bmSpot, "BTCUSDT", "spot", "", 0.001},
    {"usdm", tradebar::bmUSDT, "BTCUSDT", "usdm", "/fstream", 0.01},
    {"coinm", tradebar::bmCOIN, "BTCUSD_PERP", "coinm", "/dstream", 1},
};

// Records every call as it comes and checks that no two overlap.
class TRecordingFeed : public tradebar::TkyrTradeBarAccountFeed {
 public:
  void AccountSnapshot(const kyr::TkyrBinanceAccountSnapshot& aSnapshot) override {
    Enter();
    Add({"SNAPSHOT", {}, aSnapshot.Balances.size()});
    Leave();
  }
  void AccountEvent(const kyr::TkyrBinanceUserEvent& aEvent) override {
    Enter();
    if (aEvent.Kind == kyr::bueOrder) {
      Add({"ORDER", aEvent.Order, 0});
    } else if (aEvent.Kind == kyr::buePosition) {
      for (const auto& position : aEvent.Positions) FPositionSymbols.push_back(position.Symbol);
    }
    Leave();
  }
  void AccountStreamState(bool aUp) override {
    Enter();
    Add({aUp ? "UP" : "DOWN", {}, 0});
    Leave();
  }

  struct TEntry {
    std::string What;
    kyr::TkyrBinanceOrderUpdate Order;
    std::size_t Balances = 0;
  };
  // Waits for an entry from index aFrom on that aMatch accepts; returns it (What empty after the time-out).
  TEntry Wait(const std::function<bool(const TEntry&)>& aMatch, std::size_t aFrom = 0,
              std::chrono::milliseconds aTimeout = 20s) {
    std::unique_lock lock(FLock);
    TEntry found;
    FChanged.wait_for(lock, aTimeout, [&] {
      for (std::size_t i = aFrom; i < FEntries.size(); ++i) {
        if (aMatch(FEntries[i])) {
          found = FEntries[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  TEntry WaitOrder(std::int64_t aId, const std::string& aStatus) {
    return Wait([&](const TEntry& e) {
      return e.What == "ORDER" && e.Order.OrderId == aId && e.Order.Status == aStatus;
    });
  }
  TEntry WaitOrderOfType(const std::string& aType, const std::string& aStatus, std::size_t aFrom) {
    return Wait(
        [&](const TEntry& e) {
          return e.What == "ORDER" && (e.Order.Type == aType || e.Order.OriginalType == aType) &&
                 e.Order.Status == aStatus;
        },
        aFrom);
  }
  std::size_t Count(const std::string& aWhat) {
    std::lock_guard guard(FLock);
    std::size_t n = 0;
    for (const TEntry& entry : FEntries) n += entry.What == aWhat ? 1 : 0;
    return n;
  }
  std::size_t Size() {
    std::lock_guard guard(FLock);
    return FEntries.size();
  }
  std::vector<std::string> States() {
    std::lock_guard guard(FLock);
    std::vector<std::string> states;
    for (const TEntry& entry : FEntries) {
      if (entry.What == "UP" || entry.What == "DOWN" || entry.What == "SNAPSHOT")
        states.push_back(entry.What);
    }
    return states;
  }
  // How often each (order, status, executed quantity) came.
  std::map<std::string, int> OrderUpdates() {
    std::lock_guard guard(FLock);
    std::map<std::string, int> counts;
    for (const TEntry& entry : FEntries) {
      if (entry.What == "ORDER")
        ++counts[std::to_string(entry.Order.OrderId) + " " + entry.Order.Status + " " +
                 entry.Order.ExecutedQty];
    }
    return counts;
  }
  std::vector<std::string> PositionSymbols() {
    std::lock_guard guard(FLock);
    return FPositionSymbols;
  }
  bool Overlapped() const { return FOverlap.load(); }

 private:
  void Enter() {
    if (FInside.fetch_add(1) != 0) FOverlap = true;
  }
  void Leave() { FInside.fetch_sub(1); }
  void Add(TEntry aEntry) {
    std::lock_guard guard(FLock);
    FEntries.push_back(std::move(aEntry));
    FChanged.notify_all();
  }

  std::atomic<int> FInside{0};
  std::atomic<bool> FOverlap{false};
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TEntry> FEntries;
  std::vector<std::string> FPositionSymbols;
};

void PointAt(TkyrBinance& aClient, const SimProcess& aSim, const TMarket& aMarket) {
  aClient.RESTURL = aSim.HttpBase;
  aClient.StreamURL = aSim.WsBase + aMarket.Stream;
  aClient.WSAPIURL = aSim.WsBase + "/ws-api/v3";
  aClient.RootCertFile = aSim.CaFile;
}

bool Login(TkyrBinance& aClient, const SimProcess& aSim, const TMarket& aMarket) {
  return aClient.Initialize(aMarket.Symbol, aSim.ApiKey, aSim.ApiSecret, aMarket.Market != tradebar::bmSpot,
                            aMarket.Market == tradebar::bmCOIN ? 1 : 0, false);
}

std::string Price(const TMarket& aMarket, const char* aPrice) {
  return std::string("/sim/price?symbol=") + aMarket.Symbol + "&venue=" + aMarket.Venue + "&price=" + aPrice;
}

struct TMode {
  const char* Name;
  SimProcess& (*Sim)();
};
const TMode kModes[] = {{"today", TodaySim}, {"legacy", LegacySim}};

// A market order fills with its quantity and price; a resting order reports NEW, then FILLED once the price
// goes through it; a cancel of one order (plain and, on futures, conditional) reports CANCELED. Nothing
// comes twice, and the feed's calls never overlap.
TEST(ExchangeClientAccount, OrdersReachTheFeedOnEveryMarket) {
  for (const TMode& mode : kModes) {
    SimProcess& sim = mode.Sim();
    for (const TMarket& market : kMarkets) {
      SCOPED_TRACE(std::string(mode.Name) + " " + market.Name);
      sim.Control(Price(market, "50000"));
      TRecordingFeed feed;
      {
        TkyrBinance client;
        PointAt(client, sim, market);
        client.SetAccountFeed(&feed);
        ASSERT_TRUE(Login(client, sim, market));
        ASSERT_EQ(feed.Wait([](const auto& e) { return e.What == "SNAPSHOT"; }).What, "SNAPSHOT");
        EXPECT_EQ(feed.States().front(), "UP");

        client.PlaceMarketOrder(kyr::bosBuy, market.Symbol, market.Qty);
        const auto filled = feed.WaitOrderOfType("MARKET", "FILLED", 0);
        ASSERT_EQ(filled.What, "ORDER");
        EXPECT_DOUBLE_EQ(std::stod(filled.Order.ExecutedQty), market.Qty);
        EXPECT_NEAR(std::stod(filled.Order.AveragePrice), 50000, 1000);

        std::size_t from = feed.Size();
        client.PlaceLimitOrder(kyr::bosBuy, market.Symbol, market.Qty, 48500);
        const auto resting = feed.WaitOrderOfType("LIMIT", "NEW", from);
        ASSERT_EQ(resting.What, "ORDER");
        sim.Control(Price(market, "48000"));
        const auto limitFilled = feed.WaitOrder(resting.Order.OrderId, "FILLED");
        ASSERT_EQ(limitFilled.What, "ORDER");
        EXPECT_DOUBLE_EQ(std::stod(limitFilled.Order.AveragePrice), 48500);

        from = feed.Size();
        client.PlaceLimitOrder(kyr::bosBuy, market.Symbol, market.Qty, 40000);
        const auto toCancel = feed.WaitOrderOfType("LIMIT", "NEW", from);
        ASSERT_EQ(toCancel.What, "ORDER");
        client.CancelOrder(toCancel.Order);
        EXPECT_EQ(feed.WaitOrder(toCancel.Order.OrderId, "CANCELED").What, "ORDER");
        // Conditional orders go to the conditional-order service, which the legacy coin-margined exchange
        // lacks.
        const bool legacy = std::string(mode.Name) == "legacy";
        if (market.Market != tradebar::bmSpot && !(legacy && market.Market == tradebar::bmCOIN)) {
          from = feed.Size();
          client.PlaceStopOrder(kyr::bosSell, market.Symbol, market.Qty, 40000, 0);
          const auto stop = feed.WaitOrderOfType("STOP_MARKET", "NEW", from);
          ASSERT_EQ(stop.What, "ORDER");
          EXPECT_TRUE(stop.Order.Algo);
          client.CancelOrder(stop.Order);
          EXPECT_EQ(feed.WaitOrder(stop.Order.OrderId, "CANCELED").What, "ORDER");
        }
        if (market.Market != tradebar::bmSpot) {
          // The fills moved the position: only the logged-in symbol's reaches the feed.
          for (const std::string& symbol : feed.PositionSymbols()) EXPECT_EQ(symbol, market.Symbol);
          EXPECT_FALSE(feed.PositionSymbols().empty());
        }
        // A refused cancel (the order is gone) raises as the other requests do.
        EXPECT_THROW(client.CancelOrder(toCancel.Order), tradebar::TkyrTradeBarException);
      }
      for (const auto& [update, count] : feed.OrderUpdates()) EXPECT_EQ(count, 1) << update;
      EXPECT_FALSE(feed.Overlapped());
    }
  }
}

// A dropped stream and the exchange's maintenance notice each give DOWN, UP and a new snapshot; an order
// filled after each is reported once.
TEST(ExchangeClientAccount, ReconnectionsGiveAStatePairAndASnapshot) {
  for (const TMode& mode : kModes) {
    SimProcess& sim = mode.Sim();
    for (const TMarket& market : kMarkets) {
      SCOPED_TRACE(std::string(mode.Name) + " " + market.Name);
      sim.Control(Price(market, "50000"));
      TRecordingFeed feed;
      {
        TkyrBinance client;
        PointAt(client, sim, market);
        client.SetAccountFeed(&feed);
        ASSERT_TRUE(Login(client, sim, market));
        ASSERT_EQ(feed.Wait([](const auto& e) { return e.What == "SNAPSHOT"; }).What, "SNAPSHOT");
        for (const std::string fault : {std::string("/sim/fault/drop-streams"),
                                        std::string("/sim/server-shutdown?venue=") + market.Venue}) {
          SCOPED_TRACE(fault);
          const std::size_t before = feed.Size();
          sim.Control(fault);
          const auto snapshot = feed.Wait([](const auto& e) { return e.What == "SNAPSHOT"; }, before, 30s);
          ASSERT_EQ(snapshot.What, "SNAPSHOT");
          const std::size_t from = feed.Size();
          client.PlaceMarketOrder(kyr::bosBuy, market.Symbol, market.Qty);
          EXPECT_EQ(feed.WaitOrderOfType("MARKET", "FILLED", from).What, "ORDER");
        }
        std::vector<std::string> expected{"UP",       "SNAPSHOT", "DOWN", "UP",
                                          "SNAPSHOT", "DOWN",     "UP",   "SNAPSHOT"};
        EXPECT_EQ(feed.States(), expected);
        // A cleared receiver hears nothing more.
        client.SetAccountFeed(nullptr);
        const std::size_t last = feed.Size();
        client.PlaceMarketOrder(kyr::bosBuy, market.Symbol, market.Qty);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(feed.Size(), last);
      }
      for (const auto& [update, count] : feed.OrderUpdates()) EXPECT_EQ(count, 1) << update;
      EXPECT_FALSE(feed.Overlapped());
    }
  }
}

}  // namespace

namespace {

// The test networks' futures carry the user data on the market connection's listen key: up is said once per
// connection, so one snapshot follows each.
TEST(ExchangeClientAccount, TheSharedListenKeyIsUpOncePerConnection) {
  SimProcess& sim = LegacySim();
  const TMarket& market = kMarkets[1];
  TRecordingFeed feed;
  {
    TkyrBinance client;
    PointAt(client, sim, market);
    client.SetAccountFeed(&feed);
    ASSERT_TRUE(client.Initialize(market.Symbol, sim.ApiKey, sim.ApiSecret, true, 0, true));
    ASSERT_EQ(feed.Wait([](const auto& e) { return e.What == "SNAPSHOT"; }).What, "SNAPSHOT");
    const std::size_t before = feed.Size();
    sim.Control("/sim/fault/drop-streams");
    ASSERT_EQ(feed.Wait([](const auto& e) { return e.What == "SNAPSHOT"; }, before, 30s).What, "SNAPSHOT");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(feed.States(), (std::vector<std::string>{"UP", "SNAPSHOT", "DOWN", "UP", "SNAPSHOT"}));
    client.SetAccountFeed(nullptr);
  }
  EXPECT_FALSE(feed.Overlapped());
}

}  // namespace
