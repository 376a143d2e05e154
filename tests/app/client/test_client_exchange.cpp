// The exchange client against the exchange simulator over TLS: login, ticker, orders, reconnection.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/uTradeBarBinance.h"
#include "app/uTradeBarController.h"
#include "order_buttons.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;
using tradebar::TkyrBinance;
using tradebar::TkyrBinanceMarket;

// The simulator starts at the first call and is shared by the tests that use it, because a
// function-local static is built once per process. Its request log, scripted faults and
// subscription counts therefore carry over from one test to the next: a test drains the log before
// it measures, compares counts with a baseline and undoes a lasting fault.
SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

// Polls on the calling thread with 10 ms pauses, for conditions that the stream's threads make
// true. The condition is tested before the clock, so one that already holds succeeds even with aMs
// of 0, and it gets a last try after the final pause. A condition that reads shared data must do
// its own locking, as the TSeen methods do.
bool WaitFor(const std::function<bool()>& aCondition, int aMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Picks the stream root for a market; spot falls to the default and uses the bare base address.
// The value has to match the market of the login that follows, since the client gets it before it
// logs in.
std::string StreamBase(TkyrBinanceMarket aMarket) {
  switch (aMarket) {
    case tradebar::bmUSDT:
      return Sim().WsBase + "/fstream";
    case tradebar::bmCOIN:
      return Sim().WsBase + "/dstream";
    default:
      return Sim().WsBase;
  }
}

// What the events of a client showed, written on the stream's threads.
struct TSeen {
  // Guards both vectors. The handlers set in Watch append under it while the test's thread reads
  // through the methods below, so a direct access to a vector would race with the stream.
  std::mutex Lock;
  std::vector<std::string> Tickers;  // "SYMBOL LAST"
  std::vector<std::string> States;

  std::size_t TickerCount() {
    std::lock_guard<std::mutex> guard(Lock);
    return Tickers.size();
  }
  // Returns a copy, which stays valid while the stream goes on appending. Before the first ticker
  // it is an empty string, so callers wait for a ticker count first.
  std::string LastTicker() {
    std::lock_guard<std::mutex> guard(Lock);
    return Tickers.empty() ? std::string() : Tickers.back();
  }
  // Hands out a snapshot, so a test can compare the whole sequence without holding the lock and
  // blocking the handlers.
  std::vector<std::string> StateList() {
    std::lock_guard<std::mutex> guard(Lock);
    return States;
  }
};

// Points the client at the shared simulator and records its events; call it before the login,
// which needs the addresses and the certificate file. The handlers keep a reference to aSeen, so
// the TSeen must be declared before the client and thus be destroyed after it. Tests with a
// simulator of their own overwrite the three connection fields afterwards.
void Watch(TkyrBinance& aClient, TSeen& aSeen, TkyrBinanceMarket aMarket) {
  aClient.RESTURL = Sim().HttpBase;
  aClient.StreamURL = StreamBase(aMarket);
  aClient.RootCertFile = Sim().CaFile;
  aClient.OnTicker = [&aSeen](tradebar::TkyrClient*, const std::string& aSymbol, const std::string& aLast) {
    std::lock_guard<std::mutex> guard(aSeen.Lock);
    aSeen.Tickers.push_back(aSymbol + " " + aLast);
  };
  aClient.OnConnectionState = [&aSeen](tradebar::TkyrClient*, tradebar::TkyrConnectionState aState) {
    std::lock_guard<std::mutex> guard(aSeen.Lock);
    aSeen.States.push_back(tradebar::GetConnectionStateText(aState));
  };
}

// Takes the number after the space: for "BTCUSDT 50000.10" the space is at index 7 and the text
// from index 8 is parsed. Needs a ticker to have arrived; on an empty string std::stod throws.
double LastPrice(TSeen& aSeen) {
  const std::string last = aSeen.LastTicker();
  return std::stod(last.substr(last.find(' ') + 1));
}

// Finds one parameter in a query or form body. The leading (^|&) makes the name match as a whole,
// so asking for "price" does not hit "stopPrice=1". The value comes back as sent, without
// percent-decoding, and "<absent>" keeps a missing parameter apart from one with an empty value.
std::string Param(const std::string& aQuery, const std::string& aName) {
  std::smatch match;
  if (!std::regex_search(aQuery, match, std::regex("(^|&)" + aName + "=([^&]*)"))) return "<absent>";
  return match[2];
}

// Tests whether the value is a whole number of grid units. The tolerance absorbs binary rounding:
// 0.00123 / 0.00001 comes out close enough to 123 to pass, while 0.0012345 / 0.00001 is about
// 123.45 and fails.
bool OnGrid(const std::string& aValue, double aGrid) {
  const double units = std::stod(aValue) / aGrid;
  return std::fabs(units - std::round(units)) < 1e-6;
}

TEST(ExchangeClient, SpotLoginDeliversTickersAndReportsConnected) {
  TSeen seen;  // outlives the client, whose end raises a last state event
  TkyrBinance client;
  Watch(client, seen, tradebar::bmSpot);
  // Reading the log also empties it, so this call drops what earlier tests sent and the read after
  // the login sees this client's requests.
  Sim().Requests();
  ASSERT_TRUE(client.Initialize("BTCUSDT", Sim().ApiKey, Sim().ApiSecret, false, 0, false));
  EXPECT_EQ(client.GetMarket(), tradebar::bmSpot);
  EXPECT_DOUBLE_EQ(client.GetFilters().TickSize, 0.01);
  EXPECT_DOUBLE_EQ(client.GetFilters().StepSize, 0.00001);
  ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= 2; }));
  EXPECT_TRUE(std::regex_match(seen.LastTicker(), std::regex(R"(BTCUSDT [0-9]+\.[0-9]+)")))
      << seen.LastTicker();
  // Comparing the whole list also proves that no second connect or reconnect was reported on the
  // way.
  EXPECT_EQ(seen.StateList(), std::vector<std::string>{"connected"});

  // The login is the signed account request and the symbol's own exchange information.
  std::vector<std::string> targets;
  for (const auto& request : Sim().Requests()) targets.push_back(request["target"]);
  ASSERT_GE(targets.size(), 2U);
  // The account request is matched by its prefix, because the signed parameters after the question
  // mark differ from run to run; the symbol's information request has no such part and is compared
  // in full below.
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                          [](const std::string& t) { return t.rfind("/api/v3/account?", 0) == 0; }));
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/v3/exchangeInfo?symbol=BTCUSDT"), targets.end());
}

// The health figures of a logged-in client: the ticker's delay from its event time, the weight and its
// limit from the answers, the clock offset of the signed login and an order's round trip.
TEST(ExchangeClient, HealthFiguresComeFromTheAnswersAndTheStream) {
  TSeen seen;
  TkyrBinance client;
  Watch(client, seen, tradebar::bmUSDT);
  ASSERT_TRUE(client.Initialize("BTCUSDT", Sim().ApiKey, Sim().ApiSecret, true, 2, false));
  // The delay has no value until a stream event has been measured, so the figures are taken after
  // it appears.
  ASSERT_TRUE(WaitFor([&] { return client.Health().Figures().StreamDelayMs.has_value(); }));
  tradebar::TkyrHealthFigures figures = client.Health().Figures();
  // On loopback, against the same clock: well under a second.
  EXPECT_LT(*figures.StreamDelayMs, 1000);
  EXPECT_GE(figures.UsedWeight, 1);
  EXPECT_EQ(figures.WeightLimit, 2400);  // the futures exchange information's
  ASSERT_TRUE(figures.ClockOffsetMs.has_value());
  EXPECT_LT(std::abs(*figures.ClockOffsetMs), 1000);
  EXPECT_EQ(figures.Links.at(tradebar::hkMarketData).State, tradebar::csConnected);
  // The requests of the login do not count as orders, so the round trip is still unset here and
  // the value found after the market order must come from that order.
  EXPECT_FALSE(figures.OrderRoundTripMs.has_value());
  // Kept as a plain number because figures is overwritten with a new snapshot after the order,
  // whose answer must raise the weight.
  const std::int64_t before = figures.UsedWeight;
  EXPECT_NE(client.PlaceMarketOrder(kyr::bosBuy, "BTCUSDT", 0.002), "");
  figures = client.Health().Figures();
  ASSERT_TRUE(figures.OrderRoundTripMs.has_value());
  EXPECT_GE(*figures.OrderRoundTripMs, 0);
  EXPECT_GT(figures.UsedWeight, before);
  EXPECT_EQ(tradebar::GetHealthLevel(figures), tradebar::hlGreen) << tradebar::GetHealthText(figures);
  // A refusal is an answer too: its round trip counts.
  client.Health().Reset();
  // Scripts the answer to the coming request: status 400 with an exchange error body, which the
  // client turns into an exception.
  Sim().Control("/sim/fault/next?status=400", "POST", R"({"code":-2019,"msg":"Margin is insufficient."})");
  EXPECT_THROW(client.PlaceMarketOrder(kyr::bosBuy, "BTCUSDT", 0.002), tradebar::TkyrTradeBarException);
  // The reset above cleared the round trip of the filled order, so a value here can come from the
  // refused one alone.
  EXPECT_TRUE(client.Health().Figures().OrderRoundTripMs.has_value());
}

TEST(ExchangeClient, RefusedLoginsRaiseTheExchangeText) {
  struct TCase {
    const char* Symbol;
    const char* Secret;  // null: the simulator's
    const char* Expected;
  };
  // The first two cases fail on the symbol with the right secret, the third on the signature with
  // a valid symbol. The middle one has a space in the symbol and must still get the exchange's own
  // answer.
  const TCase cases[] = {
      {"NOSUCHUSDT", nullptr, "Invalid symbol."},
      {"BTC USDT", nullptr, "Invalid symbol."},
      {"BTCUSDT", "not-the-secret", "Signature for this request is not valid."},
  };
  for (const TCase& c : cases) {
    TSeen seen;
    TkyrBinance client;
    Watch(client, seen, tradebar::bmSpot);
    // A failed expectation inside the loop is not fatal, so the remaining cases still run; the
    // client and its record are new for each case, which keeps one refusal from colouring the
    // next.
    try {
      client.Initialize(c.Symbol, Sim().ApiKey, c.Secret != nullptr ? c.Secret : Sim().ApiSecret, false, 0,
                        false);
      ADD_FAILURE() << c.Symbol << ": the login succeeded";
    } catch (const tradebar::TkyrTradeBarException& e) {
      // The exchange's text is searched for within the message, so the client may add words around
      // it.
      EXPECT_NE(std::string(e.what()).find(c.Expected), std::string::npos) << e.what();
    }
    // A refused login must leave no half-open state: no market chosen and no active stream.
    EXPECT_EQ(client.GetMarket(), tradebar::bmNone);
    EXPECT_FALSE(client.GetWSClient().GetActive()) << c.Symbol;
  }
}

// The refused login asks for spot and the accepted one for USDT futures. An order sent afterwards
// must go to the futures path, which shows that nothing of the refused attempt still steers the
// requests.
TEST(ExchangeClient, RequestsFollowTheLastSuccessfulLogin) {
  TSeen seen;
  TkyrBinance client;
  Watch(client, seen, tradebar::bmUSDT);
  EXPECT_THROW(client.Initialize("BTCUSDT", Sim().ApiKey, "not-the-secret", false, 0, false),
               tradebar::TkyrTradeBarException);
  ASSERT_TRUE(client.Initialize("BTCUSDT", Sim().ApiKey, Sim().ApiSecret, true, 2, false));
  EXPECT_EQ(client.GetMarket(), tradebar::bmUSDT);
  ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= 1; }));
  // Drops the requests of both logins, so that the order is the single entry checked below.
  Sim().Requests();
  EXPECT_NE(client.PlaceMarketOrder(kyr::bosSell, "BTCUSDT", 0.002), "");
  const auto requests = Sim().Requests();
  ASSERT_EQ(requests.size(), 1U);
  // rfind with position 0 is a starts-with test; the signed parameters follow the path.
  EXPECT_EQ(std::string(requests[0]["target"]).rfind("/fapi/v1/order", 0), 0U) << requests[0]["target"];
}

TEST(ExchangeClient, ALoginAfterARefusedOneConnectsOnceAndNeedsNoListenKeyForMarketData) {
  TSeen seen;
  // Filled after the inner block has destroyed the client, so requests made while it shuts down
  // are checked too, such as a late connection or a listen key call.
  std::vector<std::string> lines;
  {
    TkyrBinance client;
    Watch(client, seen, tradebar::bmCOIN);
    Sim().Requests();
    EXPECT_THROW(client.Initialize("BTCUSD_PERP", Sim().ApiKey, "not-the-secret", true, 1, false),
                 tradebar::TkyrTradeBarException);
    ASSERT_TRUE(client.Initialize("BTCUSD_PERP", Sim().ApiKey, Sim().ApiSecret, true, 1, false));
    ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= 1; }));
    EXPECT_TRUE(client.Client_Futures().GetListenKey().empty());
  }
  for (const auto& request : Sim().Requests()) {
    const std::string target = request["target"];
    // Keeps two kinds of request: whatever concerns a listen key, by any method, and the opening
    // of a stream connection. The ordinary REST calls of the two logins fall out.
    if (target.find("listenKey") != std::string::npos || target.rfind("/dstream/", 0) == 0)
      lines.push_back(std::string(request["method"]) + " " + target);
  }
  // One connection on the market route (the ticker) and one on the public route (the book ticker); user
  // data (and its key) only for an account feed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /dstream/market/ws", "GET /dstream/public/ws"}));
}

// One market's orders and the paths they must reach. Sizes are chosen off the grid to force
// rounding: 0.0025 with a step of 0.001 has to go out as 0.002.
struct TMarketCase {
  const char* Name;
  TkyrBinanceMarket Market;
  const char* Symbol;
  double Size;  // a size that is not a whole number of steps
  double Step;
  double Tick;
  const char* OrderPath;
  const char* StopPath;  // conditional orders
  // Compared in order of sending; the futures markets need two requests because conditional orders
  // are cancelled on a path of their own.
  std::vector<std::string> CancelPaths;
};

class ExchangeClientMarkets : public ::testing::TestWithParam<TMarketCase> {};

// Sends one order of each kind, then reads the simulator's log and checks the market's path, the
// side and type, and the rounding of sizes and prices.
TEST_P(ExchangeClientMarkets, OrdersAndCancelReachTheExchangeOnItsGrid) {
  const TMarketCase& c = GetParam();
  TSeen seen;  // outlives the client, whose end raises a last state event
  TkyrBinance client;
  Watch(client, seen, c.Market);
  // The flag and the number after it select the market: true with 0 must give bmUSDT and true with
  // 1 bmCOIN, as the next check confirms.
  ASSERT_TRUE(client.Initialize(c.Symbol, Sim().ApiKey, Sim().ApiSecret, c.Market != tradebar::bmSpot,
                                c.Market == tradebar::bmCOIN ? 1 : 0, false));
  EXPECT_EQ(client.GetMarket(), c.Market);
  ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= 1; }));
  const double last = LastPrice(seen);
  Sim().Requests();

  // Margins that fall between ticks: the exchange refuses those unless they are rounded.
  const double below = last * 0.98 + c.Tick * 0.37;
  // With a last price of 50000 and a tick of 0.1, below is 49000.037 and above is 51000.037. The
  // buy limit must go down to 49000.0 and the sell limit up to 51000.1; rounding to the nearest
  // tick would put the sell at 51000.0, under the price asked for.
  const double above = last * 1.02 + c.Tick * 0.37;
  EXPECT_NE(client.PlaceMarketOrder(kyr::bosBuy, c.Symbol, c.Size), "");
  EXPECT_NE(client.PlaceLimitOrder(kyr::bosBuy, c.Symbol, c.Size, below), "");
  EXPECT_NE(client.PlaceLimitOrder(kyr::bosSell, c.Symbol, c.Size, above), "");
  // The limit price lies 10.5 ticks under the trigger, so the two prices cannot both be on the
  // grid before rounding.
  EXPECT_NE(client.PlaceStopOrder(kyr::bosSell, c.Symbol, c.Size, below, below - c.Tick * 10.5), "");
  if (c.Market != tradebar::bmSpot) {
    // A limit price of 0 asks for a stop that executes at market, which the expected list below
    // shows as STOP_MARKET.
    EXPECT_NE(client.PlaceStopOrder(kyr::bosSell, c.Symbol, c.Size, below, 0), "");
  }
  EXPECT_NE(client.CancelAllOpenOrders(c.Symbol), "");

  std::vector<std::string> orders, cancels;
  for (const auto& request : Sim().Requests()) {
    const std::string target = request["target"];
    const std::string path = target.substr(0, target.find('?'));
    const std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    // Parameters may travel in the query or in the body; joining the two lets Param find them in
    // either place.
    const std::string all = query + "&" + std::string(request["body"]);
    if (request["method"] == "DELETE") {
      cancels.push_back(path);
      EXPECT_EQ(Param(all, "symbol"), c.Symbol);
      continue;
    }
    // Requests that are neither a cancel nor an order, such as reads, are passed over.
    if (request["method"] != "POST") continue;
    const std::string type = Param(all, "type");
    orders.push_back(path + " " + Param(all, "side") + " " + type);
    EXPECT_EQ(Param(all, "symbol"), c.Symbol);
    EXPECT_TRUE(OnGrid(Param(all, "quantity"), c.Step)) << all;
    EXPECT_LE(std::stod(Param(all, "quantity")), c.Size);
    // Together with the line above this demands rounding down by less than one step: a size of 1.7
    // with a step of 1 must become 1, since 2 would trade more than was asked and 0 would lose a
    // whole step.
    EXPECT_GT(std::stod(Param(all, "quantity")), c.Size - c.Step);
    // The trigger's name depends on the kind of order, so the names are tried in turn and absent
    // ones skipped.
    for (const char* name : {"price", "stopPrice", "triggerPrice"}) {
      const std::string value = Param(all, name);
      if (value != "<absent>") {
        EXPECT_TRUE(OnGrid(value, c.Tick)) << name << " in " << all;
      }
    }
    // A buy limit may not be rounded above the price asked for, nor a sell limit below it. Stop
    // orders have other types and are checked for the grid alone.
    if (type == "LIMIT" && Param(all, "side") == "BUY") {
      EXPECT_LE(std::stod(Param(all, "price")), below);
    }
    if (type == "LIMIT" && Param(all, "side") == "SELL") {
      EXPECT_GE(std::stod(Param(all, "price")), above);
    }
  }
  const std::string order = c.OrderPath;
  const std::string stop = c.StopPath;
  // The order of the entries is the order of the calls above, so a swapped, missing or doubled
  // request fails the comparison.
  std::vector<std::string> expected{order + " BUY MARKET", order + " BUY LIMIT", order + " SELL LIMIT"};
  if (c.Market == tradebar::bmSpot) {
    expected.push_back(stop + " SELL STOP_LOSS_LIMIT");
  } else {
    expected.push_back(stop + " SELL STOP");
    expected.push_back(stop + " SELL STOP_MARKET");
  }
  EXPECT_EQ(orders, expected);
  EXPECT_EQ(cancels, c.CancelPaths);
}

// The last argument names the instances after the case; GoogleTest requires such names to be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Markets, ExchangeClientMarkets,
    ::testing::Values(TMarketCase{"Spot",
                                  tradebar::bmSpot,
                                  "BTCUSDT",
                                  0.0012345,
                                  0.00001,
                                  0.01,
                                  "/api/v3/order",
                                  "/api/v3/order",
                                  {"/api/v3/openOrders"}},
                      TMarketCase{"USDT",
                                  tradebar::bmUSDT,
                                  "BTCUSDT",
                                  0.0025,
                                  0.001,
                                  0.1,
                                  "/fapi/v1/order",
                                  "/fapi/v1/algoOrder",
                                  {"/fapi/v1/allOpenOrders", "/fapi/v1/algoOpenOrders"}},
                      TMarketCase{"COIN",
                                  tradebar::bmCOIN,
                                  "BTCUSD_PERP",
                                  1.7,
                                  1,
                                  0.1,
                                  "/dapi/v1/order",
                                  "/dapi/v1/algoOrder",
                                  {"/dapi/v1/allOpenOrders", "/dapi/v1/algoOpenOrders"}}),
    [](const ::testing::TestParamInfo<TMarketCase>& aInfo) { return std::string(aInfo.param.Name); });

// The parameters of the signed order requests among the simulator's recorded ones, as "PATH?QUERY&BODY".
std::vector<std::string> OrderRequests(const std::vector<nlohmann::json>& aRequests) {
  std::vector<std::string> orders;
  for (const auto& request : aRequests) {
    const std::string target = request["target"];
    // "rder" without its first letter matches both "/order" and "/algoOrder". Lookups by id use
    // the same paths but are not POST requests, so they are not counted as orders.
    if (request["method"] == "POST" && target.find("rder") != std::string::npos)
      orders.push_back(target + "&" + std::string(request["body"]));
  }
  return orders;
}

using tradebar_test::Button;

// The size is text because the controller plans from text, as opposed to the numeric sizes of
// TMarketCase.
struct TOrderIdCase {
  const char* Name;
  TkyrBinanceMarket Market;
  const char* Symbol;
  const char* Size;
  const char* Info;  // the exchange information request of the login
  const char* Account;
  const char* RespType;  // what the market order asks for
};

class ExchangeClientOrderIds : public ::testing::TestWithParam<TOrderIdCase> {};

// What the login reads and what every order carries: its own id, the full answer, reduceOnly on futures; an
// order is found again by that id, and a lost answer is resolved by asking for it.
TEST_P(ExchangeClientOrderIds, LoginReadsTheWholeListAndOrdersCarryTheirIds) {
  const TOrderIdCase& c = GetParam();
  const bool futures = c.Market != tradebar::bmSpot;
  TSeen seen;
  TkyrBinance client;
  Watch(client, seen, c.Market);
  Sim().Requests();
  ASSERT_TRUE(client.Initialize(c.Symbol, Sim().ApiKey, Sim().ApiSecret, futures,
                                c.Market == tradebar::bmCOIN ? 1 : 0, false));
  std::vector<std::string> targets;
  for (const auto& request : Sim().Requests()) targets.push_back(request["target"]);
  EXPECT_NE(std::find(targets.begin(), targets.end(), c.Info), targets.end());
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                          [&](const std::string& t) { return t.rfind(c.Account, 0) == 0; }));
  // Checks both directions at once: a futures login must ask for the position mode and a spot
  // login must not.
  EXPECT_EQ(
      std::any_of(targets.begin(), targets.end(),
                  [](const std::string& t) { return t.find("/v1/positionSide/dual?") != std::string::npos; }),
      futures);
  EXPECT_EQ(client.GetFilters().Symbol, c.Symbol);
  EXPECT_FALSE(client.GetFilters().HedgeMode);
  ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= 1; }));
  // The two calls may return different tickers if one arrives in between; the cut still fits,
  // because the symbol before the space has the same length.
  const std::string last = seen.LastTicker().substr(seen.LastTicker().find(' ') + 1);

  tradebar::TkyrTradeBarController controller(client);
  // Short waits keep the lost-answer passes at the end of the test quick; they are set before any
  // order is executed.
  controller.ResolveSchedule = {std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                std::chrono::milliseconds(200)};
  const tradebar::TkyrTradeBarOrder market = Button(tradebar::tbotMarket, tradebar::tbosBuy);
  const tradebar::TkyrOrderPlanning marketPlan = controller.Plan(&market, "Order1", c.Size, last);
  // The plan is dereferenced below, so a refusal has to end the test here.
  ASSERT_TRUE(marketPlan) << marketPlan.Refusal;
  const tradebar::TkyrOrderOutcome filled = controller.Execute(*marketPlan.Plan);
  EXPECT_EQ(filled.Kind, tradebar::okSent) << filled.Text;
  EXPECT_EQ(filled.Status, "FILLED") << "the full answer shows the fill: " << filled.Text;
  // The id is already fixed in the plan, before anything is sent. That is what makes the order
  // findable when its answer is lost.
  EXPECT_EQ(filled.ClientOrderId, marketPlan.Plan->ClientOrderId);
  EXPECT_FALSE(filled.AveragePrice.empty()) << filled.Text;
  if (!futures) EXPECT_FALSE(filled.Fee.empty()) << filled.Text;

  // Planned on all three markets but executed on futures alone. Planning posts no order, so the
  // spot run still counts two orders below.
  const tradebar::TkyrTradeBarOrder stop = Button(tradebar::tbotStop, tradebar::tbosSell, 5000);
  const tradebar::TkyrOrderPlanning stopPlan = controller.Plan(&stop, "Order2", c.Size, last);
  const tradebar::TkyrTradeBarOrder limit = Button(tradebar::tbotLimit, tradebar::tbosBuy);
  const tradebar::TkyrOrderPlanning limitPlan = controller.Plan(&limit, "Order3", c.Size, last);
  ASSERT_TRUE(limitPlan) << limitPlan.Refusal;
  EXPECT_EQ(controller.Execute(*limitPlan.Plan).Status, "NEW");
  nlohmann::json found = nlohmann::json::parse(client.QueryOrder(*limitPlan.Plan));
  EXPECT_EQ(found["clientOrderId"], limitPlan.Plan->ClientOrderId);
  if (futures) {
    ASSERT_TRUE(stopPlan) << stopPlan.Refusal;
    EXPECT_EQ(controller.Execute(*stopPlan.Plan).Status, "NEW");
    found = nlohmann::json::parse(client.QueryOrder(*stopPlan.Plan));
    // A futures stop is a conditional order, whose answer carries the id in a field of its own.
    EXPECT_EQ(found["clientAlgoId"], stopPlan.Plan->ClientOrderId);
  }
  const std::vector<std::string> orders = OrderRequests(Sim().Requests());
  // The log was last emptied after the login, so it holds the market order, the limit order and,
  // on futures, the stop, in that sequence; the indexes below rely on it.
  ASSERT_EQ(orders.size(), futures ? 3U : 2U);
  EXPECT_EQ(Param(orders[0].substr(orders[0].find('?') + 1), "newOrderRespType"), c.RespType);
  EXPECT_EQ(Param(orders[0].substr(orders[0].find('?') + 1), "newClientOrderId"),
            marketPlan.Plan->ClientOrderId);
  EXPECT_EQ(Param(orders[1].substr(orders[1].find('?') + 1), "quantity"), limitPlan.Plan->QuantityText);
  // Spot orders must not carry the parameter at all, while futures orders state it either way:
  // false for this limit order and true for the stop.
  EXPECT_EQ(Param(orders[1].substr(orders[1].find('?') + 1), "reduceOnly"), futures ? "false" : "<absent>");
  if (futures) {
    EXPECT_EQ(Param(orders[2].substr(orders[2].find('?') + 1), "clientAlgoId"), stopPlan.Plan->ClientOrderId);
    EXPECT_EQ(Param(orders[2].substr(orders[2].find('?') + 1), "reduceOnly"), "true");
  }

  // An answer lost after the order was taken: found by its id; lost before: not placed. Never sent twice.
  const std::string path =
      futures ? std::string(c.Market == tradebar::bmUSDT ? "/fapi" : "/dapi") + "/v1/order" : "/api/v3/order";
  for (const bool executed : {true, false}) {
    SCOPED_TRACE(executed ? "executed" : "not executed");
    const tradebar::TkyrOrderPlanning plan = controller.Plan(&limit, "Order3", c.Size, last);
    ASSERT_TRUE(plan);
    // The fault is bound to the order path. With executed=1 the simulator takes the order and
    // still answers 503; without it the order is dropped, and the client sees the same status in
    // both passes.
    Sim().Control("/sim/fault/exchange-error?status=503&path=" + path + (executed ? "&executed=1" : ""));
    const tradebar::TkyrOrderOutcome outcome = controller.Execute(*plan.Plan);
    EXPECT_TRUE(outcome.Resolved);
    if (executed) {
      EXPECT_EQ(outcome.Kind, tradebar::okSent) << outcome.Text;
      EXPECT_NE(outcome.Text.find(": open"), std::string::npos) << outcome.Text;
    } else {
      EXPECT_EQ(outcome.Kind, tradebar::okFailed) << outcome.Text;
      EXPECT_NE(outcome.Text.find("not placed"), std::string::npos) << outcome.Text;
    }
    // One POST shows that the outcome was settled by asking and not by sending again. Reading the
    // log also empties it for the next pass.
    EXPECT_EQ(OrderRequests(Sim().Requests()).size(), 1U);
  }
  EXPECT_EQ(controller.CancelAll(c.Symbol).Kind, tradebar::okSent);
  // The cancel above removed the open limit orders, so a second one finds nothing and says so. The
  // symbol can be fixed in the text because the spot case uses BTCUSDT.
  if (!futures) EXPECT_EQ(controller.CancelAll(c.Symbol).Text, "No open orders for BTCUSDT.");
}

INSTANTIATE_TEST_SUITE_P(
    Markets, ExchangeClientOrderIds,
    ::testing::Values(TOrderIdCase{"Spot", tradebar::bmSpot, "BTCUSDT", "0.001",
                                   "/api/v3/exchangeInfo?symbol=BTCUSDT", "/api/v3/account?", "FULL"},
                      TOrderIdCase{"USDT", tradebar::bmUSDT, "BTCUSDT", "0.003", "/fapi/v1/exchangeInfo",
                                   "/fapi/v3/account?", "RESULT"},
                      TOrderIdCase{"COIN", tradebar::bmCOIN, "BTCUSD_PERP", "1", "/dapi/v1/exchangeInfo",
                                   "/dapi/v1/account?", "RESULT"}),
    [](const ::testing::TestParamInfo<TOrderIdCase>& aInfo) { return std::string(aInfo.param.Name); });

TEST(ExchangeClient, HedgeModeIsReadAtLoginAndRefusedInThePlan) {
  // An account of its own: the mode changes only without positions and open orders.
  SimProcess own({"--weight-limit", "0", "--tick-ms", "200"});
  TSeen seen;
  TkyrBinance client;
  Watch(client, seen, tradebar::bmUSDT);
  // Replaces the shared simulator's addresses set by Watch, which must happen before the login.
  client.RESTURL = own.HttpBase;
  client.StreamURL = own.WsBase + "/fstream/market";
  client.RootCertFile = own.CaFile;
  ASSERT_TRUE(client.Initialize("BTCUSDT", own.ApiKey, own.ApiSecret, true, 0, false));
  EXPECT_FALSE(client.GetFilters().HedgeMode);
  // Changes the mode at the exchange; the second login is there to read it into the filters.
  client.Client_Futures().REST_API().ChangePositionMode(true);
  ASSERT_TRUE(client.Initialize("BTCUSDT", own.ApiKey, own.ApiSecret, true, 0, false));
  EXPECT_TRUE(client.GetFilters().HedgeMode);
  tradebar::TkyrTradeBarController controller(client);
  const tradebar::TkyrTradeBarOrder market = Button(tradebar::tbotMarket, tradebar::tbosBuy);
  // The plan is refused before any order goes out, and the price is passed in as text, so no
  // ticker has to be awaited.
  EXPECT_NE(controller.Plan(&market, "Order1", "0.003", "50000").Refusal.find("one-way"), std::string::npos);
}

// Planning reads the login's rules on the user-interface thread: it must not wait for an order in flight.
TEST(ExchangeClient, TheRulesAreReadWhileAnOrderIsInFlight) {
  TSeen seen;
  TkyrBinance client;
  Watch(client, seen, tradebar::bmSpot);
  ASSERT_TRUE(client.Initialize("BTCUSDT", Sim().ApiKey, Sim().ApiSecret, false, 0, false));
  tradebar::TkyrTradeBarController controller(client);
  const tradebar::TkyrTradeBarOrder market = Button(tradebar::tbotMarket, tradebar::tbosBuy);
  const tradebar::TkyrOrderPlanning plan = controller.Plan(&market, "Order1", "0.001", "50000");
  ASSERT_TRUE(plan) << plan.Refusal;
  Sim().Control("/sim/fault/delay?ms=3000");
  // Written by the order's thread and read by the test's thread, hence atomic.
  std::atomic<bool> answered{false};
  // The lambda refers to locals of the test, so the thread must be joined before they go out of
  // scope. The checks up to the join are non-fatal for that reason: a fatal one would return with
  // the thread still joinable, and its destructor would end the program.
  std::thread order([&] {
    controller.Execute(*plan.Plan);
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the order is on its way
  EXPECT_EQ(client.GetFilters().Symbol, "BTCUSDT");
  EXPECT_FALSE(controller.Plan(&market, "Order1", "0.001", "50000").Plan->Symbol.empty());
  // About 500 ms of the 3000 ms delay have passed. Had one of the reads above waited for the
  // order, the answer would be in by now and the flag set.
  EXPECT_FALSE(answered) << "read before the answer came";
  order.join();
  // The delay stays in force until it is changed and the simulator is shared, so it must be lifted
  // for the tests that follow.
  Sim().Control("/sim/fault/delay?ms=0");
}

TEST(ExchangeClient, DroppedStreamIsReconnectedAndSubscribedAgain) {
  TSeen seen;  // outlives the client, whose end raises a last state event
  TkyrBinance client;
  Watch(client, seen, tradebar::bmSpot);
  ASSERT_TRUE(client.Initialize("ETHUSDT", Sim().ApiKey, Sim().ApiSecret, false, 0, false));
  ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= 1; }));
  // Asks the simulator how often this stream has been subscribed to. The count grows with each new
  // subscription and does not fall when a connection drops, which the last check of the test
  // builds on.
  const auto subscriptions = [] {
    return nlohmann::json::parse(Sim().Control("/sim/subscriptions?stream=ethusdt@ticker"))["count"]
        .get<int>();
  };
  // Taken as a baseline, since other tests on the shared simulator may have added to the count.
  const int subscribed = subscriptions();
  EXPECT_GE(subscribed, 1);

  Sim().Control("/sim/fault/drop-streams");
  // Waits for the third state, the return to connected; the longer limit leaves room for the
  // client's pause before it reconnects.
  ASSERT_TRUE(WaitFor([&] { return seen.StateList().size() >= 3; }, 30000));
  EXPECT_EQ(seen.StateList(), (std::vector<std::string>{"connected", "reconnecting", "connected"}));
  // A new connection carries no stream until it asks for one again.
  const std::size_t before = seen.TickerCount();
  // The count is taken after the reconnection, so two further tickers show that data flows on the
  // new connection.
  ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= before + 2; }));
  EXPECT_TRUE(seen.LastTicker().rfind("ETHUSDT ", 0) == 0) << seen.LastTicker();
  EXPECT_EQ(subscriptions(), subscribed + 1) << "subscribed once on the new connection";
}

TEST(ExchangeClient, QuietStreamIsReportedStaleUntilTheNextTicker) {
  // A market that moves every 2.5 s leaves gaps longer than the client's patience.
  SimProcess slow({"--tick-ms", "2500"});
  TSeen seen;
  TkyrBinance client;
  Watch(client, seen, tradebar::bmSpot);
  client.RESTURL = slow.HttpBase;
  client.StreamURL = slow.WsBase;
  client.RootCertFile = slow.CaFile;
  // Well below the 2500 ms between market moves, so the quiet period sets in between two tickers.
  // It is set before the login, which opens the stream.
  client.StaleTimeout = 400;
  ASSERT_TRUE(client.Initialize("BTCUSDT", slow.ApiKey, slow.ApiSecret, false, 0, false));
  ASSERT_TRUE(WaitFor([&] { return seen.StateList().size() >= 3; }, 15000));
  const std::vector<std::string> states = seen.StateList();
  // Stale and connected keep alternating as long as the gaps last, so the list may already be
  // longer; the first three entries are compared. The wait above guarantees that they exist.
  EXPECT_EQ(std::vector<std::string>(states.begin(), states.begin() + 3),
            (std::vector<std::string>{"connected", "stale", "connected"}));
  EXPECT_GE(seen.TickerCount(), 1U);
}

TEST(ExchangeClient, NoOrderBeforeALoginAndStoppedAtTheEnd) {
  // Declared outside the block so that the state raised by the client's destruction can still be
  // recorded and read.
  TSeen seen;
  {
    TkyrBinance client;
    Watch(client, seen, tradebar::bmSpot);
    Sim().Requests();
    // Without a login the calls return an empty string instead of throwing, and the empty log
    // below shows that nothing was sent.
    EXPECT_EQ(client.PlaceMarketOrder(kyr::bosBuy, "BTCUSDT", 1), "");
    EXPECT_EQ(client.CancelAllOpenOrders("BTCUSDT"), "");
    EXPECT_TRUE(Sim().Requests().empty());
    // Market data alone takes no key or secret, and the stream still connects and delivers.
    ASSERT_TRUE(client.InitializeMarketData("BTCUSDT", false, 0, false));
    ASSERT_TRUE(WaitFor([&] { return seen.TickerCount() >= 1; }));
  }
  // The second state comes from the client's destructor at the end of the block, so it is already
  // in the list here.
  EXPECT_EQ(seen.StateList(), (std::vector<std::string>{"connected", "stopped"}));
}

// Which of the exchange's answers to an order leave its fate open; the others are plain refusals.
TEST(ExchangeClient, AnsweredOrderFailuresThatLeaveTheOutcomeOpen) {
  TSeen seen;
  TkyrBinance client;
  Watch(client, seen, tradebar::bmSpot);
  ASSERT_TRUE(client.Initialize("BTCUSDT", Sim().ApiKey, Sim().ApiSecret, false, 0, false));
  struct TCase {
    std::string Fault, Body;
    bool Unknown;
  };
  const std::string order = "&path=/api/v3/order";
  // The error code can outweigh the status: 400 with -1007 leaves the outcome open, while 400 with
  // -2010 is a refusal. Of the bare statuses, 503 and 408 leave it open, while 429 and 418 do not.
  for (const TCase& c : {
           TCase{"exchange-error?status=503", "", true},
           TCase{"exchange-error?status=500&code=-1007", "", true},
           TCase{"exchange-error?status=408", "", true},
           TCase{"next?status=400",
                 R"({"code":-1007,"msg":"Timeout waiting for response from backend server."})", true},
           TCase{"exchange-error?status=429", "", false},
           TCase{"exchange-error?status=418", "", false},
           TCase{"next?status=400", R"({"code":-2010,"msg":"Account has insufficient balance."})", false},
       }) {
    // The path is appended as a further parameter, which works because each fault text already
    // contains its question mark. It ties the fault to the order request.
    Sim().Control("/sim/fault/" + c.Fault + order, "POST", c.Body);
    try {
      client.PlaceMarketOrder(kyr::bosBuy, "BTCUSDT", 0.001);
      ADD_FAILURE() << c.Fault << ": no exception";
    } catch (const tradebar::TkyrTradeBarUnknownOutcomeException& e) {
      // This handler stands first because handlers are tried in order, and the general one below
      // is meant for plain refusals.
      EXPECT_TRUE(c.Unknown) << c.Fault << ": " << e.what();
    } catch (const tradebar::TkyrTradeBarException& e) {
      EXPECT_FALSE(c.Unknown) << c.Fault << ": " << e.what();
    }
  }
  // Clears what may be left of the scripted faults, so that they do not hit a later test on the
  // shared simulator.
  Sim().Control("/sim/reset-faults");
}

}  // namespace
