// The spot WebSocket API component against the exchange simulator over TLS, in its today's and legacy
// modes: user data by subscription, orders and their events, time-outs, reconnection and re-subscription.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"
#include "binance/kyrBinance_WSAPI.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;
using namespace std::chrono_literals;

SimProcess& Sim(bool aLegacy) {
  static SimProcess today({"--weight-limit", "0", "--tick-ms", "200"});
  static SimProcess legacy({"--weight-limit", "0", "--tick-ms", "200", "--legacy-api"});
  return aLegacy ? legacy : today;
}

// The component with what it reports, on the simulator's spot WebSocket API.
class Account {
 public:
  explicit Account(const SimProcess& aSim) : FSim(aSim) {
    Api.ApiKey = aSim.ApiKey;
    Api.ApiSecret = aSim.ApiSecret;
    Api.Endpoints.SpotWSAPILive = aSim.WsBase + "/ws-api/v3";
    Api.Client().TLSOptions.RootCertFile = aSim.CaFile;
    Api.Client().WatchDog.Interval = 1;
    Api.OnUserEvent = [this](const kyr::TkyrBinanceUserEvent& aEvent) {
      std::lock_guard guard(FLock);
      FEvents.push_back(aEvent);
      FChanged.notify_all();
    };
    Api.OnSubscribed = [this](std::int64_t) {
      std::lock_guard guard(FLock);
      ++FSubscribed;
      FChanged.notify_all();
    };
    Api.OnError = [this](const std::string& aError) {
      std::lock_guard guard(FLock);
      FErrors.push_back(aError);
    };
  }

  // Ends the connection while what its events write to is still there.
  ~Account() { Api.Disconnect(5000); }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  bool WaitSubscribed(int aCount, std::chrono::milliseconds aTimeout = 15s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, aTimeout, [&] { return FSubscribed >= aCount; });
  }
  // The first order update of the order with this status, or one with OrderId 0 after the time-out.
  kyr::TkyrBinanceOrderUpdate WaitOrder(std::int64_t aOrderId, const std::string& aStatus,
                                        std::chrono::milliseconds aTimeout = 10s) {
    std::unique_lock lock(FLock);
    kyr::TkyrBinanceOrderUpdate found;
    FChanged.wait_for(lock, aTimeout, [&] {
      for (const auto& e : FEvents) {
        if (e.Kind == kyr::bueOrder && e.Order.OrderId == aOrderId && e.Order.Status == aStatus) {
          found = e.Order;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Statuses(std::int64_t aOrderId) {
    std::lock_guard guard(FLock);
    std::vector<std::string> out;
    for (const auto& e : FEvents) {
      if (e.Kind == kyr::bueOrder && e.Order.OrderId == aOrderId) out.push_back(e.Order.Status);
    }
    return out;
  }
  bool SawBalance(const std::string& aAsset) {
    std::lock_guard guard(FLock);
    for (const auto& e : FEvents) {
      for (const auto& b : e.Balances) {
        if (e.Kind == kyr::bueBalance && b.Asset == aAsset) return true;
      }
    }
    return false;
  }
  std::vector<std::string> Errors() {
    std::lock_guard guard(FLock);
    return FErrors;
  }

  // A signed order.place; returns the order id (0 on failure).
  std::int64_t Place(const kyr::TkyrBinanceWSAPIParams& aParams) {
    const auto answer = Api.Call("order.place", aParams, true);
    EXPECT_TRUE(answer.Ok()) << answer.Text << answer.ErrorMessage;
    const auto result = nlohmann::json::parse(answer.Result, nullptr, false);
    return result.is_object() ? result.value("orderId", std::int64_t{0}) : 0;
  }
  std::string Price() {
    const auto ticker = nlohmann::json::parse(FSim.Control("/api/v3/ticker/price?symbol=BTCUSDT"));
    return ticker["price"];
  }

  kyr::TkyrBinanceWSAPI Api;

 private:
  const SimProcess& FSim;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<kyr::TkyrBinanceUserEvent> FEvents;
  std::vector<std::string> FErrors;
  int FSubscribed = 0;
};

std::vector<std::string> WsApiMethods(const SimProcess& aSim) {
  std::vector<std::string> out;
  for (const auto& r : aSim.Requests()) {
    if (r["target"] == "/ws-api/v3") out.push_back(r["method"]);
  }
  return out;
}

bool WaitUntilBalance(Account& aAccount, const std::string& aAsset) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!aAccount.SawBalance(aAsset)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class BinanceWSAPI : public ::testing::TestWithParam<bool> {};

TEST_P(BinanceWSAPI, OrdersAndTheirUserDataEvents) {
  const SimProcess& sim = Sim(GetParam());
  sim.Requests();
  {
    Account account(sim);
    ASSERT_TRUE(account.Api.Connect(10000));
    ASSERT_TRUE(account.WaitSubscribed(1)) << ::testing::PrintToString(account.Errors());
    EXPECT_EQ(account.Api.SubscriptionId(), 0);

    // A market order: filled at once, with its quantity and average price.
    const auto market =
        account.Place({{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.00100"}});
    const auto filled = account.WaitOrder(market, "FILLED");
    EXPECT_EQ(filled.ExecutedQty, "0.00100000");
    EXPECT_NE(filled.AveragePrice, "0");
    EXPECT_EQ(filled.Side, "BUY");
    EXPECT_TRUE(WaitUntilBalance(account, "BTC"));

    // A resting limit order: NEW, then FILLED once the price comes down through it, then nothing more.
    const std::string price = account.Price();
    const double below = std::stod(price) * 0.9;
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.2f", below);
    const auto resting = account.Place({{"symbol", "BTCUSDT"},
                                        {"side", "BUY"},
                                        {"type", "LIMIT"},
                                        {"timeInForce", "GTC"},
                                        {"quantity", "0.00100"},
                                        {"price", limit}});
    EXPECT_EQ(account.WaitOrder(resting, "NEW").OrderId, resting);
    char lower[32];
    std::snprintf(lower, sizeof lower, "%.2f", below * 0.99);
    sim.Control(std::string("/sim/price?symbol=BTCUSDT&price=") + lower);
    const auto restingFill = account.WaitOrder(resting, "FILLED");
    EXPECT_EQ(restingFill.ExecutedQty, "0.00100000");
    sim.Control("/sim/price?symbol=BTCUSDT&price=" + price);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(account.Statuses(resting), (std::vector<std::string>{"NEW", "FILLED"}));

    // A cancel.
    const auto open = account.Place({{"symbol", "BTCUSDT"},
                                     {"side", "BUY"},
                                     {"type", "LIMIT"},
                                     {"timeInForce", "GTC"},
                                     {"quantity", "0.00100"},
                                     {"price", limit}});
    const auto cancel = account.Api.Call(
        "order.cancel", {{"symbol", "BTCUSDT"}, {"orderId", std::to_string(open), true}}, true);
    EXPECT_TRUE(cancel.Ok()) << cancel.Text;
    EXPECT_EQ(account.WaitOrder(open, "CANCELED").OrderId, open);

    // The exchange's error reaches the caller as it is.
    const auto refused =
        account.Api.Call("order.cancel", {{"symbol", "BTCUSDT"}, {"orderId", "1", true}}, true);
    EXPECT_EQ(refused.Status, 400);
    EXPECT_EQ(refused.ErrorCode, -2011);
    EXPECT_TRUE(account.Errors().empty()) << ::testing::PrintToString(account.Errors());
  }
  // The subscription is ended on the way out.
  const auto methods = WsApiMethods(sim);
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "userDataStream.subscribe.signature");
  EXPECT_EQ(methods.back(), "userDataStream.unsubscribe");
}

TEST_P(BinanceWSAPI, ReconnectsAndSubscribesAgain) {
  const SimProcess& sim = Sim(GetParam());
  Account account(sim);
  ASSERT_TRUE(account.Api.Connect(10000));
  ASSERT_TRUE(account.WaitSubscribed(1));

  // A lost connection: the watchdog reconnects and the subscription is made again.
  sim.Control("/sim/fault/drop-streams");
  ASSERT_TRUE(account.WaitSubscribed(2)) << ::testing::PrintToString(account.Errors());
  EXPECT_EQ(account.Api.ConnectCount(), 2);

  // The maintenance notice: a new connection at once, not after the watchdog's interval.
  account.Api.Client().WatchDog.Interval = 60;
  const auto before = std::chrono::steady_clock::now();
  sim.Control("/sim/server-shutdown?venue=spot");
  ASSERT_TRUE(account.WaitSubscribed(3, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(account.Api.ConnectCount(), 3);

  // The exchange ends the stream: it is subscribed again on the same connection.
  sim.Control("/sim/terminate-user-streams");
  ASSERT_TRUE(account.WaitSubscribed(4));
  EXPECT_EQ(account.Api.ConnectCount(), 3);

  // Events flow on the renewed subscription.
  const auto market =
      account.Place({{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "0.00100"}});
  EXPECT_EQ(account.WaitOrder(market, "FILLED").OrderId, market);
  EXPECT_EQ(account.Statuses(market), (std::vector<std::string>{"NEW", "FILLED"}));  // once each
}

TEST_P(BinanceWSAPI, ARequestWithoutAnAnswerTimesOut) {
  const SimProcess& sim = Sim(GetParam());
  Account account(sim);
  account.Api.UserData = false;
  account.Api.RequestTimeout = 500;
  ASSERT_TRUE(account.Api.Connect(10000));
  EXPECT_TRUE(account.Api.Call("ping", {}, false).Ok());

  // The connection stays open and says nothing.
  sim.Control("/sim/fault/stall");
  const auto before = std::chrono::steady_clock::now();
  const auto answer = account.Api.Call("ping", {}, false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_TRUE(answer.TimedOut);
  EXPECT_EQ(answer.Status, 0);
  EXPECT_EQ(answer.ErrorMessage, "no answer to ping (request 2) within 500 ms");
  sim.Control("/sim/reset-faults");

  // Not connected: nothing is sent and the caller is told.
  account.Api.Disconnect(5000);
  EXPECT_THROW(account.Api.Call("ping", {}, false), kyr::Exception);
}

// Callers on several threads at once, each many times in a row: every call gets the answer to its own
// request, never another thread's or its own previous one.
TEST_P(BinanceWSAPI, ConcurrentCallsEachGetTheirOwnAnswer) {
  const SimProcess& sim = Sim(GetParam());
  Account account(sim);
  account.Api.UserData = false;
  ASSERT_TRUE(account.Api.Connect(10000));
  // Resting buys below the market.
  char below[32];
  std::snprintf(below, sizeof below, "%.2f", std::stod(account.Price()) * 0.9);
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = "caller" + std::to_string(t) + "x" + std::to_string(i);
        const auto answer = account.Api.Call("order.place",
                                             {{"symbol", "BTCUSDT"},
                                              {"side", "BUY"},
                                              {"type", "LIMIT"},
                                              {"timeInForce", "GTC"},
                                              {"quantity", "0.00050"},
                                              {"price", below},
                                              {"newClientOrderId", id}},
                                             true);
        const auto result = nlohmann::json::parse(answer.Result, nullptr, false);
        if (!answer.Ok() || !result.is_object() || result.value("clientOrderId", "") != id)
          wrong[t].push_back(id + ": " + answer.Text + answer.ErrorMessage);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& list : wrong) EXPECT_TRUE(list.empty()) << list.front();
  EXPECT_TRUE(account.Api.Call("openOrders.cancelAll", {{"symbol", "BTCUSDT"}}, true).Ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, BinanceWSAPI, ::testing::Values(false, true),
                         [](const auto& aInfo) { return aInfo.param ? "Legacy" : "Today"; });

TEST(BinanceWSAPISigning, SortedRawParams) {
  // The documentation's worked example of order.place, signed with its published key pair.
  kyr::TkyrBinanceWSAPIParams params{
      {"symbol", "BTCUSDT"},
      {"side", "SELL"},
      {"type", "LIMIT"},
      {"timeInForce", "GTC"},
      {"quantity", "0.01000000"},
      {"price", "52000.00"},
      {"recvWindow", "100", true},
      {"timestamp", "1645423376532", true},
      {"apiKey", "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A"}};
  const std::string payload = kyr::TkyrBinanceWSAPI::SigningPayload(params);
  EXPECT_EQ(payload.substr(0, 20), "apiKey=vmPUZE6mv9SD5");
  EXPECT_EQ(kyr::GetHMACSHA256(payload, "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j"),
            "aa1b5712c094bc4e57c05a1a5c1fd8d88dcd628338ea863fec7b88e59fe2db24");
}

}  // namespace
