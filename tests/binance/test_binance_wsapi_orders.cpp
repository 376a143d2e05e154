// Orders over the WebSocket APIs of all three markets against the exchange simulator over TLS: each order
// kind, cancels, an order whose answer never comes (resolved by asking for it), maintenance and the
// planned replacement of a session before its age limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "binance/kyrBinance_WSAPI.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// One simulator serves every test here, so prices, faults and the session age limit set by one
// test are still in force for the next unless they are put back.
SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

// What differs between the markets. Path is both the end of the connection's address and the
// target under which the simulator logs its requests.
struct Market {
  const char* Name;
  kyr::TkyrBinanceWSAPIMarket Kind;
  const char* Venue;  // the simulator's control name
  const char* Path;
  const char* Symbol;
  const char* Quantity;
};

// The names become the test suffixes, and the age limit test takes the USDT row by its index 1, so
// the order matters.
const Market kMarkets[] = {
    {"Spot", kyr::bwmSpot, "spot", "/ws-api/v3", "BTCUSDT", "0.00100"},
    {"USDT", kyr::bwmUSDT, "usdm", "/ws-fapi/v1", "BTCUSDT", "0.010"},
    {"COIN", kyr::bwmCOIN, "coinm", "/ws-dapi/v1", "BTCUSD_PERP", "1"},
};

// One WebSocket API connection set up for the simulator. It registers no callbacks; the waits poll
// the component's state instead.
class Session {
 public:
  // All three addresses are set and Market selects among them. User data is off, so the only calls
  // on the connection are the test's own.
  Session(const SimProcess& aSim, const Market& aMarket) {
    Api.ApiKey = aSim.ApiKey;
    Api.ApiSecret = aSim.ApiSecret;
    Api.Market = aMarket.Kind;
    Api.UserData = false;
    Api.Endpoints.SpotWSAPILive = aSim.WsBase + "/ws-api/v3";
    Api.Endpoints.USDTWSAPILive = aSim.WsBase + "/ws-fapi/v1";
    Api.Endpoints.COINWSAPILive = aSim.WsBase + "/ws-dapi/v1";
    Api.Client().TLSOptions.RootCertFile = aSim.CaFile;
    Api.Client().WatchDog.Interval = 1;
  }
  ~Session() { Api.Disconnect(5000); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // For calls that must succeed; a refusal is reported but does not stop the test. An empty result
  // is parsed as null and a broken one gives a discarded value without throwing. Callers that go
  // on to use value() need an object, as it throws on anything else.
  Json Ok(const std::string& aMethod, const kyr::TkyrBinanceWSAPIParams& aParams) {
    const auto answer = Api.Call(aMethod, aParams, true);
    EXPECT_TRUE(answer.Ok()) << aMethod << ": " << answer.Text << answer.ErrorMessage;
    return Json::parse(answer.Result.empty() ? "null" : answer.Result, nullptr, false);
  }
  bool WaitReady(std::chrono::milliseconds aTimeout = 15s) const {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    while (!Api.Ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Asks for the count and for Ready() together, so that the caller can send its next request as
  // soon as this returns true. More connections than aCount also pass.
  bool WaitConnects(int aCount, std::chrono::milliseconds aTimeout = 15s) const {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    while (Api.ConnectCount() < aCount || !Api.Ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  kyr::TkyrBinanceWSAPI Api;
};

class BinanceWSAPIOrders : public ::testing::TestWithParam<Market> {
 protected:
  // A price of 50000 is what the tests' other prices rest on: limit buys at 40000 stay open below
  // it and buy stops at 60000 stay untriggered above it. Reading the requests afterwards clears
  // the log for the test's own count.
  void SetUp() override {
    Sim().Control(std::string("/sim/price?symbol=") + GetParam().Symbol +
                  "&price=50000&venue=" + GetParam().Venue);
    Sim().Requests();
  }
  // At 40000 against a market of 50000 the buy rests as NEW, so it can still be queried and
  // cancelled. The caller picks the client id in order to find the order again without its
  // exchange id.
  kyr::TkyrBinanceWSAPIParams Limit(const std::string& aClientId) const {
    return {{"symbol", GetParam().Symbol},  {"side", "BUY"},    {"type", "LIMIT"},
            {"timeInForce", "GTC"},         {"price", "40000"}, {"quantity", GetParam().Quantity},
            {"newClientOrderId", aClientId}};
  }
};

// The member's JSON text, so the number 123 becomes "123" and can be passed on as a parameter. A
// missing member, or an answer that is not an object, gives an empty string.
std::string Id(const Json& aOrder, const char* aName = "orderId") {
  return aOrder.is_object() && aOrder.contains(aName) ? aOrder[aName].dump() : std::string();
}

// Takes one order through its whole life by the calls the markets share, then branches to what
// each market does with conditional orders, and last checks the simulator's log.
TEST_P(BinanceWSAPIOrders, EachKindPlacedAskedForAndCancelled) {
  const Market& m = GetParam();
  Session s(Sim(), m);
  ASSERT_TRUE(s.Api.Connect(10000));

  // The response type is chosen so that the answer itself carries the final status; futures name
  // it RESULT where spot uses FULL.
  const Json market = s.Ok("order.place", {{"symbol", m.Symbol},
                                           {"side", "BUY"},
                                           {"type", "MARKET"},
                                           {"quantity", m.Quantity},
                                           {"newOrderRespType", m.Kind == kyr::bwmSpot ? "FULL" : "RESULT"}});
  EXPECT_EQ(market.value("status", ""), "FILLED") << market;

  const std::string clientId = std::string("wsapi-limit-") + m.Venue;
  const Json limit = s.Ok("order.place", Limit(clientId));
  EXPECT_EQ(limit.value("status", ""), "NEW") << limit;
  EXPECT_EQ(limit.value("clientOrderId", ""), clientId);
  // Asked for by client id alone; the same exchange id has to come back as when it was placed.
  const Json asked = s.Ok("order.status", {{"symbol", m.Symbol}, {"origClientOrderId", clientId}});
  EXPECT_EQ(Id(asked), Id(limit));
  EXPECT_EQ(asked.value("status", ""), "NEW");
  const Json cancelled = s.Ok("order.cancel", {{"symbol", m.Symbol}, {"orderId", Id(limit), true}});
  EXPECT_EQ(cancelled.value("status", ""), "CANCELED") << cancelled;
  // Call and not Ok, because the second cancel of the same order has to fail.
  const auto again = s.Api.Call("order.cancel", {{"symbol", m.Symbol}, {"orderId", Id(limit), true}}, true);
  EXPECT_EQ(again.ErrorCode, -2011) << again.Text;

  // Conditional orders: spot takes them as orders, USDT-M by the conditional-order methods, COIN-M
  // only on REST.
  if (m.Kind == kyr::bwmSpot) {
    // A buy stop at 60000 is above the 50000 market, so it stays open and is there for the
    // cancel-all below.
    const Json stop = s.Ok("order.place", {{"symbol", m.Symbol},
                                           {"side", "BUY"},
                                           {"type", "STOP_LOSS_LIMIT"},
                                           {"timeInForce", "GTC"},
                                           {"quantity", m.Quantity},
                                           {"price", "60100"},
                                           {"stopPrice", "60000"}});
    EXPECT_FALSE(Id(stop).empty()) << stop;
    s.Ok("order.place", Limit("wsapi-rest-a"));
    const Json all = s.Ok("openOrders.cancelAll", {{"symbol", m.Symbol}});
    ASSERT_TRUE(all.is_array()) << all;
    // The stop and the limit order just placed. The first limit order was cancelled above, so it
    // must not be counted again.
    EXPECT_EQ(all.size(), 2U) << all;
    // With nothing left to cancel, the answer is an error and not an empty list.
    const auto none = s.Api.Call("openOrders.cancelAll", {{"symbol", m.Symbol}}, true);
    EXPECT_FALSE(none.Ok()) << none.Text;
  } else if (m.Kind == kyr::bwmUSDT) {
    // The answer identifies the order by algoId instead of orderId, hence the second argument to
    // Id(), and the cancel goes by that same id.
    const Json algo = s.Ok("algoOrder.place", {{"symbol", m.Symbol},
                                               {"side", "BUY"},
                                               {"algoType", "CONDITIONAL"},
                                               {"type", "STOP_MARKET"},
                                               {"quantity", m.Quantity},
                                               {"triggerPrice", "60000"},
                                               {"clientAlgoId", "wsapi-algo"}});
    ASSERT_FALSE(Id(algo, "algoId").empty()) << algo;
    const Json gone = s.Ok("algoOrder.cancel", {{"algoId", Id(algo, "algoId"), true}});
    EXPECT_EQ(Id(gone, "algoId"), Id(algo, "algoId")) << gone;
  } else {
    // COIN-M refuses the stop as an order type (-4120), and the conditional-order method itself is
    // not available there (-1020).
    const auto stop = s.Api.Call("order.place",
                                 {{"symbol", m.Symbol},
                                  {"side", "BUY"},
                                  {"type", "STOP_MARKET"},
                                  {"quantity", m.Quantity},
                                  {"stopPrice", "60000"}},
                                 true);
    EXPECT_EQ(stop.ErrorCode, -4120) << stop.Text;
    EXPECT_EQ(s.Api.Call("algoOrder.place", {{"symbol", m.Symbol}}, true).ErrorCode, -1020);
  }
  // The futures WebSocket APIs have no cancel-all.
  if (m.Kind != kyr::bwmSpot) {
    EXPECT_EQ(s.Api.Call("openOrders.cancelAll", {{"symbol", m.Symbol}}, true).ErrorCode, -1020);
  }

  // Every request is recorded under the path it came on, with its method.
  int recorded = 0;
  for (const auto& r : Sim().Requests()) {
    if (r["target"] == m.Path && r["method"] == "order.place") ++recorded;
  }
  // The market and limit orders make two on every market; the spot and COIN-M branches send
  // further order.place calls, so this is a lower bound.
  EXPECT_GE(recorded, 2);
}

TEST_P(BinanceWSAPIOrders, AWrongSignatureIsRefused) {
  const Market& m = GetParam();
  Session s(Sim(), m);
  // Same length, wrong content. Connecting still works, as nothing is signed until the order is
  // sent, so the refusal has to show up in the order's own answer.
  s.Api.ApiSecret = std::string(s.Api.ApiSecret.size(), 'x');
  ASSERT_TRUE(s.Api.Connect(10000));
  const auto answer = s.Api.Call("order.place", Limit("wsapi-wrong-key"), true);
  EXPECT_EQ(answer.Status, 400);
  EXPECT_EQ(answer.ErrorCode, -1022) << answer.Text;
}

// Whether an order without an answer was carried out is learnt by asking for it by its client id, on the
// connection that replaced the lost one or on the same one after a time-out.
TEST_P(BinanceWSAPIOrders, AnOrderWithoutAnswerIsResolvedByAskingForIt) {
  const Market& m = GetParam();
  // Lost says which of two outcomes is expected: true for a connection that breaks before the
  // answer, false for one that stays open and silent until the time-out. The answer must set
  // exactly one of Lost and TimedOut.
  struct Case {
    const char* Fault;
    bool Lost;
  };
  for (const Case& c : {Case{"/sim/fault/ws-api-drop-order", true}, Case{"/sim/fault/stall", false}}) {
    SCOPED_TRACE(c.Fault);
    Session s(Sim(), m);
    s.Api.RequestTimeout = 1500;
    ASSERT_TRUE(s.Api.Connect(10000));
    // Taken before the fault, so that the later wait asks for a connection newer than the one the
    // order went out on.
    const int connects = s.Api.ConnectCount();
    Sim().Control(c.Fault);
    // Different for each market and case, so the lookup cannot find the order of the other case.
    const std::string clientId = std::string("wsapi-unanswered-") + m.Venue + (c.Lost ? "-lost" : "-stalled");
    const auto answer = s.Api.Call("order.place", Limit(clientId), true);
    EXPECT_FALSE(answer.Ok());
    EXPECT_EQ(answer.Lost, c.Lost) << answer.ErrorMessage;
    EXPECT_EQ(answer.TimedOut, !c.Lost) << answer.ErrorMessage;
    Sim().Control("/sim/reset-faults");  // ends the stall: its connection is closed
    // The stalled case has not been given a new connection by a break of its own; dropping the
    // streams forces one, and both cases then continue on a replacement.
    if (!c.Lost) Sim().Control("/sim/fault/drop-streams");
    ASSERT_TRUE(s.WaitConnects(connects + 1));
    // Asking is safe to repeat: a question lost with a connection that the drop above reached only after
    // the client had connected again is asked again on the next one.
    auto asked = s.Api.Call("order.status", {{"symbol", m.Symbol}, {"origClientOrderId", clientId}}, true);
    // Only a lost question is repeated, at most three times. Any other answer is final, including
    // the error that the order does not exist, which is the expected result of the stalled case.
    for (int again = 0; again < 3 && asked.Lost; ++again) {
      ASSERT_TRUE(s.WaitConnects(s.Api.ConnectCount()));
      asked = s.Api.Call("order.status", {{"symbol", m.Symbol}, {"origClientOrderId", clientId}}, true);
    }
    // The dropped order was carried out; the stalled one never reached the exchange.
    if (c.Lost) {
      EXPECT_TRUE(asked.Ok()) << asked.Text;
      EXPECT_EQ(Json::parse(asked.Result).value("status", ""), "NEW") << asked.Text;
      // Takes the resting order off the shared simulator.
      s.Ok("order.cancel", {{"symbol", m.Symbol}, {"origClientOrderId", clientId}});
    } else {
      // The exchange knows no such order, which tells the caller that the request was never
      // carried out.
      EXPECT_EQ(asked.ErrorCode, -2013) << asked.Text;
    }
  }
}

// The connection count tells the steps apart: 1 after connecting, 2 after the maintenance notice,
// 3 once the session passes its own age limit.
TEST_P(BinanceWSAPIOrders, MaintenanceAndTheAgeLimitReplaceTheSession) {
  const Market& m = GetParam();
  Session s(Sim(), m);
  ASSERT_TRUE(s.Api.Connect(10000));
  Sim().Control(std::string("/sim/server-shutdown?venue=") + m.Venue);
  ASSERT_TRUE(s.WaitConnects(2));
  EXPECT_EQ(s.Ok("order.place", Limit(std::string("wsapi-after-shutdown-") + m.Venue)).value("status", ""),
            "NEW");

  // Our own lifetime, shorter than the exchange's: replaced between requests.
  s.Api.SessionLifetime = 1;
  ASSERT_TRUE(s.WaitConnects(3));
  // Back to 0 before the next request, or the session could be replaced again while the order is
  // being asked for.
  s.Api.SessionLifetime = 0;
  // The order was placed on the second connection and is found from the third: orders outlive the
  // session that sent them.
  EXPECT_TRUE(s.Ok("order.status", {{"symbol", m.Symbol},
                                    {"origClientOrderId", std::string("wsapi-after-shutdown-") + m.Venue}})
                  .is_object());
}

TEST(BinanceWSAPIOrdersSession, TheExchangesAgeLimitEndsASessionAndTheWatchdogReplacesIt) {
  Sim().Control("/sim/ws-api-lifetime?seconds=1");
  Session s(Sim(), kMarkets[1]);
  // Turns off the client's own replacement, so that the second connection can only follow from the
  // simulator ending the first.
  s.Api.SessionLifetime = 0;
  ASSERT_TRUE(s.Api.Connect(10000));
  // EXPECT, so that a failed wait still reaches the line below and lifts the limit from the shared
  // simulator.
  EXPECT_TRUE(s.WaitConnects(2));
  Sim().Control("/sim/ws-api-lifetime?seconds=0");
}

INSTANTIATE_TEST_SUITE_P(Markets, BinanceWSAPIOrders, ::testing::ValuesIn(kMarkets),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

}  // namespace
