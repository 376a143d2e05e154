// The bar's WebSocket API order route against the simulator over TLS, through the exchange client and the
// order controller: each kind goes over the session with the REST route's ids and answers, what the
// futures WebSocket APIs lack goes by REST, a lost answer is resolved, and a session that is down sends
// nothing unless the fallback was chosen, and then by REST alone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/uTradeBarBinance.h"
#include "app/uTradeBarController.h"
#include "order_buttons.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;
using tradebar::TkyrBinance;
using tradebar::TkyrBinanceMarket;
using Json = nlohmann::json;

// Runs the same three tests once per market, each with a new client and controller but all against
// one simulator process, started on first use and shared through this function. The fixture logs
// in, waits for the order session and empties the simulator's request log; a test then plans and
// executes orders and compares the outcomes and the log with what should have gone over each
// route. Because orders and prices outlive a test in the shared simulator, each test cancels what
// it left open.
SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

// Polls every 10 ms on the calling thread and returns false on timeout, leaving the caller to fail
// the test. The condition is tested before the deadline, so it runs at least once, and the steady
// clock keeps changes of the system time out of the wait.
bool WaitFor(const std::function<bool()>& aCondition, int aMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct TRouteCase {
  const char* Name;
  TkyrBinanceMarket Market;
  const char* Symbol;
  const char* Size;
  const char* Stream;  // the stream base's path
  const char* Venue;
  const char* WsPath;
  // The spot prefix already holds the version (/api/v3), the futures ones don't (/fapi), so the
  // tests add /v1 to those.
  const char* RestPrefix;
};

// What the simulator recorded: WebSocket API methods by path, REST requests as "METHOD TARGET-PATH".
struct TRecorded {
  std::vector<std::string> Methods;
  std::vector<std::string> Rest;
  static TRecorded Read(const char* aWsPath) {
    TRecorded out;
    // Reading the requests also empties the simulator's log, so each call returns what arrived
    // since the last one.
    for (const auto& r : Sim().Requests()) {
      const std::string target = r["target"];
      if (target == aWsPath) {
        out.Methods.push_back(r["method"]);
      } else if (target.find("rder") != std::string::npos && r["method"] != "GET") {
        // The search for "rder" catches both /order and names such as allOpenOrders. GETs are left
        // out, so looking up an order doesn't count as sending one. The query is cut off because
        // it differs on each request; without a '?' the whole target is kept.
        out.Rest.push_back(std::string(r["method"]) + " " + target.substr(0, target.find('?')));
      }
    }
    return out;
  }
};

using tradebar_test::Button;

class OrderRoute : public ::testing::TestWithParam<TRouteCase> {
 protected:
  void SetUp() override {
    const TRouteCase& c = GetParam();
    // The price matches the 50000 that Plan passes as the last price, so planned prices relate to
    // the simulator's market.
    Sim().Control(std::string("/sim/price?symbol=") + c.Symbol + "&price=50000&venue=" + c.Venue);
    Client.RESTURL = Sim().HttpBase;
    Client.StreamURL = Sim().WsBase + c.Stream;
    Client.WSAPIURL = Sim().WsBase + "/ws-api/v3";  // the futures paths follow it
    Client.RootCertFile = Sim().CaFile;
    Client.OrderRouteWebSocketAPI = true;
    // Short waits let a lost answer be resolved within a fraction of a second.
    Controller.ResolveSchedule = {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                  std::chrono::milliseconds(200)};
    ASSERT_TRUE(Client.Initialize(c.Symbol, Sim().ApiKey, Sim().ApiSecret, c.Market != tradebar::bmSpot,
                                  c.Market == tradebar::bmCOIN ? 1 : 0, false));
    // A fatal check, since the next line dereferences the session; a failure here also keeps the
    // test body from running.
    ASSERT_NE(Client.OrderSession(), nullptr);
    ASSERT_TRUE(WaitFor([&] { return Client.OrderSession()->Ready(); }));
    // Discards the requests made by the login and the session's start, which would otherwise show
    // up in the first Read. It must follow the wait for Ready.
    Sim().Requests();
  }
  tradebar::TkyrOrderPlan Plan(const tradebar::TkyrTradeBarOrder& aButton, const char* aName) {
    const tradebar::TkyrOrderPlanning planning = Controller.Plan(&aButton, aName, GetParam().Size, "50000");
    // A fatal assertion can't be used in a function that returns a value, so a refusal is recorded
    // as a failure and an empty plan returned instead of dereferencing a missing one.
    EXPECT_TRUE(planning) << planning.Refusal;
    return planning ? *planning.Plan : tradebar::TkyrOrderPlan{};
  }

  TkyrBinance Client;
  // Declared after Client because it is built from it; members are destroyed in reverse, so the
  // client outlives the controller.
  tradebar::TkyrTradeBarController Controller{Client};
};

TEST_P(OrderRoute, EachKindGoesOverTheSessionWithItsIds) {
  const TRouteCase& c = GetParam();
  const bool futures = c.Market != tradebar::bmSpot;
  const tradebar::TkyrOrderPlan market = Plan(Button(tradebar::tbotMarket, tradebar::tbosBuy), "Order1");
  const tradebar::TkyrOrderOutcome filled = Controller.Execute(market);
  EXPECT_EQ(filled.Kind, tradebar::okSent) << filled.Text;
  EXPECT_EQ(filled.Status, "FILLED") << filled.Text;
  EXPECT_EQ(filled.ClientOrderId, market.ClientOrderId);
  EXPECT_FALSE(filled.AveragePrice.empty()) << filled.Text;
  EXPECT_TRUE(Client.Health().Figures().OrderRoundTripMs.has_value()) << "the session's round trip is shown";

  const tradebar::TkyrOrderPlan limit = Plan(Button(tradebar::tbotLimit, tradebar::tbosBuy), "Order2");
  const tradebar::TkyrOrderOutcome open = Controller.Execute(limit);
  EXPECT_EQ(open.Status, "NEW") << open.Text;
  // The order is found by the plan's own id, which shows that the id chosen before sending reached
  // the exchange.
  EXPECT_EQ(Json::parse(Client.QueryOrder(limit)).value("clientOrderId", ""), limit.ClientOrderId);
  kyr::TkyrBinanceOrderUpdate order;
  order.Symbol = c.Symbol;
  order.OrderId = std::stoll(open.OrderID);
  EXPECT_EQ(Controller.CancelOne(order).Kind, tradebar::okSent);
  // The second cancel still goes out and is answered with nothing to cancel, hence two
  // order.cancel entries in the expected list.
  EXPECT_EQ(Controller.CancelOne(order).Kind, tradebar::okNothing) << "no longer open";

  std::vector<std::string> methods{"order.place", "order.place", "order.status", "order.cancel",
                                   "order.cancel"};
  std::vector<std::string> rest;
  if (futures) {
    const tradebar::TkyrOrderPlan stop = Plan(Button(tradebar::tbotStop, tradebar::tbosSell, 5000), "Order3");
    const tradebar::TkyrOrderOutcome placed = Controller.Execute(stop);
    EXPECT_EQ(placed.Status, "NEW") << placed.Text;
    // This lookup adds to neither expected list: it doesn't use the session, and Read skips GETs.
    EXPECT_EQ(Json::parse(Client.QueryOrder(stop)).value("clientAlgoId", ""), stop.ClientOrderId);
    // USDT-M has the conditional-order methods; COIN-M keeps them on REST.
    if (c.Market == tradebar::bmUSDT) {
      methods.emplace_back("algoOrder.place");
    } else {
      rest.push_back(std::string("POST ") + c.RestPrefix + "/v1/algoOrder");
    }
  } else {
    // The earlier limit order is already cancelled, so spot needs another open one for Cancel
    // Orders to act on.
    EXPECT_EQ(Controller.Execute(Plan(Button(tradebar::tbotLimit, tradebar::tbosBuy), "Order3")).Status,
              "NEW");
    methods.emplace_back("order.place");
  }
  // Cancel Orders: one request over the spot session, the futures' two services by REST.
  EXPECT_EQ(Controller.CancelAll(c.Symbol).Kind, tradebar::okSent);
  if (futures) {
    rest.push_back(std::string("DELETE ") + c.RestPrefix + "/v1/allOpenOrders");
    rest.push_back(std::string("DELETE ") + c.RestPrefix + "/v1/algoOpenOrders");
  } else {
    methods.emplace_back("openOrders.cancelAll");
    EXPECT_EQ(Controller.CancelAll(c.Symbol).Text, "No open orders for BTCUSDT.");
    methods.emplace_back("openOrders.cancelAll");
  }
  const TRecorded recorded = TRecorded::Read(c.WsPath);
  // Whole lists are compared, so an extra, missing or reordered request fails, as does one that
  // took the other route.
  EXPECT_EQ(recorded.Methods, methods);
  EXPECT_EQ(recorded.Rest, rest);
}

TEST_P(OrderRoute, ALostAnswerIsResolvedAndNeverSentTwice) {
  const TRouteCase& c = GetParam();
  const tradebar::TkyrOrderPlan limit = Plan(Button(tradebar::tbotLimit, tradebar::tbosBuy), "Order2");
  Sim().Control("/sim/fault/ws-api-drop-order");
  const tradebar::TkyrOrderOutcome outcome = Controller.Execute(limit);
  EXPECT_TRUE(outcome.Resolved);
  EXPECT_EQ(outcome.Kind, tradebar::okSent) << outcome.Text;
  EXPECT_NE(outcome.Text.find(": open"), std::string::npos) << outcome.Text;
  const TRecorded recorded = TRecorded::Read(c.WsPath);
  // One placement in the log shows that the controller asked about the order instead of sending it
  // again.
  EXPECT_EQ(std::count(recorded.Methods.begin(), recorded.Methods.end(), "order.place"), 1);
  EXPECT_TRUE(recorded.Rest.empty()) << ::testing::PrintToString(recorded.Rest);
  // The session comes back on its own.
  EXPECT_TRUE(WaitFor([&] { return Client.OrderSession()->Ready(); }, 15000));
  // Sent after the session is ready again, because with no fallback chosen the spot cancel depends
  // on it.
  EXPECT_EQ(Controller.CancelAll(c.Symbol).Kind, tradebar::okSent);
}

TEST_P(OrderRoute, ASessionThatIsDownSendsNothingUnlessTheFallbackWasChosen) {
  const TRouteCase& c = GetParam();
  Client.OrderSession()->Disconnect(5000);
  const tradebar::TkyrOrderPlan limit = Plan(Button(tradebar::tbotLimit, tradebar::tbosBuy), "Order2");
  const tradebar::TkyrOrderOutcome refused = Controller.Execute(limit);
  EXPECT_EQ(refused.Kind, tradebar::okFailed);
  EXPECT_NE(refused.Text.find("not sent: the WebSocket API session is down"), std::string::npos)
      << refused.Text;
  TRecorded recorded = TRecorded::Read(c.WsPath);
  EXPECT_TRUE(recorded.Methods.empty() && recorded.Rest.empty());

  Client.OrderRouteFallback = true;
  // The same plan is executed again: the refusal left it usable, and its id stays the same on the
  // other route.
  const tradebar::TkyrOrderOutcome sent = Controller.Execute(limit);
  EXPECT_EQ(sent.Kind, tradebar::okSent) << sent.Text;
  EXPECT_EQ(sent.ClientOrderId, limit.ClientOrderId);
  recorded = TRecorded::Read(c.WsPath);
  EXPECT_TRUE(recorded.Methods.empty());
  EXPECT_EQ(recorded.Rest, std::vector<std::string>{std::string("POST ") + c.RestPrefix +
                                                    (c.Market == tradebar::bmSpot ? "/order" : "/v1/order")});
  // The fallback is still on, so the cleanup works although the session was disconnected.
  EXPECT_EQ(Controller.CancelAll(c.Symbol).Kind, tradebar::okSent);
}

INSTANTIATE_TEST_SUITE_P(Markets, OrderRoute,
                         ::testing::Values(TRouteCase{"Spot", tradebar::bmSpot, "BTCUSDT", "0.001", "",
                                                      "spot", "/ws-api/v3", "/api/v3"},
                                           TRouteCase{"USDT", tradebar::bmUSDT, "BTCUSDT", "0.003",
                                                      "/fstream/market", "usdm", "/ws-fapi/v1", "/fapi"},
                                           TRouteCase{"COIN", tradebar::bmCOIN, "BTCUSD_PERP", "1",
                                                      "/dstream/market", "coinm", "/ws-dapi/v1", "/dapi"}),
                         [](const ::testing::TestParamInfo<TRouteCase>& aInfo) {
                           // The name becomes part of the test's name, where googletest accepts
                           // letters, digits and underscores and requires it to be unique.
                           return std::string(aInfo.param.Name);
                         });

}  // namespace
