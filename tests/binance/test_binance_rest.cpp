#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "sim_process.h"

namespace {

using kyrtest::CountOf;
using kyrtest::SimProcess;

// Started on first use and kept until the process ends, so its clock, its orders and its request
// record carry over from test to test. A test that changes such state has to put it back, as the
// clock test does.
SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0"});
  return sim;
}

// Points a client at a simulator and records the failures it hands to its event.
template <class T>
void PointAt(T& aClient, const SimProcess& aSim, std::string* aLastError) {
  // All three markets go to the same address; the simulator tells them apart by path: /api, /fapi
  // or /dapi.
  aClient.Endpoints.SpotLive = aClient.Endpoints.USDTLive = aClient.Endpoints.COINLive = aSim.HttpBase;
  aClient.TLSOptions.RootCertFile = aSim.CaFile;
  aClient.BinanceOptions().ApiKey = aSim.ApiKey;
  aClient.BinanceOptions().ApiSecret = aSim.ApiSecret;
  // The choice of handler decides how a failure surfaces. With one, the call returns an empty
  // string and the text lands in *aLastError, which has to exist as long as the client makes
  // calls; with nullptr, the exception reaches the caller.
  if (aLastError != nullptr) {
    aClient.OnHTTPAPIException = [aLastError](kyr::TkyrHTTPAPI_client*, const std::exception& E) {
      *aLastError = E.what();
    };
  }
}

// The three handlers hold the address of LastError, so an object of this type has to stay where it
// was built. LastError keeps the latest failure and is not emptied by a later success.
struct Clients {
  kyr::TkyrHTTP_API_Binance_Rest Spot;
  kyr::TkyrHTTP_API_Binance_Futures_Rest USDT;
  kyr::TkyrHTTP_API_Binance_Futures_Rest COIN;
  std::string LastError;

  explicit Clients(const SimProcess& aSim) {
    PointAt(Spot, aSim, &LastError);
    PointAt(USDT, aSim, &LastError);
    PointAt(COIN, aSim, &LastError);
    // Both futures clients are of one class, and this setting alone moves the second from /fapi to
    // /dapi. It also changes the version of the account request: /fapi/v2/account against
    // /dapi/v1/account.
    COIN.FuturesContracts = kyr::bfchCOIN;
  }
};

// Query and Body are kept apart because some operations, such as ChangeInitialLeverage, send their
// signed parameters in the body and leave the query empty.
struct TSeen {
  std::string Method, Path, Query, Body, ApiKey;
};

// A recorded request with its signature checked and removed and the timestamp written as T.
TSeen Normalise(const nlohmann::json& aRequest, const SimProcess& aSim) {
  TSeen seen;
  seen.Method = aRequest["method"];
  const std::string target = aRequest["target"];
  const std::size_t question = target.find('?');
  seen.Path = target.substr(0, question);
  // A target without a question mark needs this case of its own: npos + 1 wraps round to 0, and
  // substr(0) would return the whole path as the query.
  seen.Query = question == std::string::npos ? "" : target.substr(question + 1);
  seen.Body = aRequest["body"];
  // For a request without this header the table expects the text <absent>, not an empty string.
  seen.ApiKey = SimProcess::Header(aRequest, "X-MBX-APIKEY");
  // The signed parameters stand either in the query or in the body. A part without a signature,
  // such as the empty body of a GET, is left as it is.
  for (std::string* part : {&seen.Query, &seen.Body}) {
    const std::size_t at = part->find("&signature=");
    if (at == std::string::npos) continue;
    // "&signature=" has 11 characters. The signature has to be the last parameter: anything behind
    // it would be taken as part of its value and fail the comparison below.
    const std::string signature = part->substr(at + 11);
    // The signature covers the text in front of it, so the part is cut here before it is hashed
    // again with the simulator's secret.
    part->erase(at);
    EXPECT_EQ(signature, kyr::GetHMACSHA256(*part, aSim.ApiSecret)) << "signature of " << *part;
    // The match refers to the characters of *part by iterator, so it has to be read before the
    // replacement further down assigns a new text.
    const std::smatch stamp = [&] {
      std::smatch m;
      std::regex_search(*part, m, std::regex("timestamp=([0-9]+)"));
      return m;
    }();
    // The timestamp has to be a whole second written in milliseconds, such as 1700000001000. The
    // length is tested before the substr, because size() - 3 would wrap round for a shorter text.
    EXPECT_TRUE(!stamp.empty() && stamp[1].str().size() > 3 &&
                stamp[1].str().substr(stamp[1].str().size() - 3) == "000")
        << *part;
    *part = std::regex_replace(*part, std::regex("timestamp=[0-9]+"), "timestamp=T");
  }
  return seen;
}

// One row of the table: the operation, the requests it has to cause in that order, and whether the
// simulator has to accept it. MustSucceed = false does not ask for a failure; it only drops the
// check of the answer, while the requests are compared all the same.
struct TCase {
  const char* Name;
  std::function<std::string(Clients&)> Call;
  std::vector<TSeen> Expected;  // ApiKey: "key" when the header must carry the key, "" when absent
  bool MustSucceed;
};

TEST(BinanceRest, OperationsSendWhatTheExchangeExpects) {
  Clients c(Sim());
  // The first signed request also reads the exchange's clock; that is not what this table checks.
  ASSERT_NE(c.Spot.GetAccountInformation(), "") << c.LastError;
  ASSERT_NE(c.USDT.GetAccountInformation(), "") << c.LastError;
  ASSERT_NE(c.COIN.GetAccountInformation(), "") << c.LastError;
  Sim().Requests();

  using S = TSeen;
  const std::vector<TCase> cases = {
      {"spot market",
       [](Clients& x) { return x.Spot.PlaceMarketOrder(kyr::bosBuy, "BTCUSDT", 0.01); },
       {S{"POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&timestamp=T&quantity=0.01000000", "",
          "key"}},
       true},
      {"spot limit",
       [](Clients& x) { return x.Spot.PlaceLimitOrder(kyr::bosSell, "BTCUSDT", 0.01, 90000); },
       {S{"POST", "/api/v3/order",
          "symbol=BTCUSDT&side=SELL&type=LIMIT&timestamp=T&timeInForce=GTC&quantity=0.01000000&price=90000."
          "00000000",
          "", "key"}},
       true},
      {"spot stop",
       [](Clients& x) { return x.Spot.PlaceStopOrder(kyr::bosSell, "BTCUSDT", 0.01, 30000, 0); },
       {S{"POST", "/api/v3/order",
          "symbol=BTCUSDT&side=SELL&type=STOP_LOSS&timestamp=T&quantity=0.01000000&stopPrice=30000.00000000",
          "", "key"}},
       false},
      {"spot stop limit",
       [](Clients& x) { return x.Spot.PlaceStopOrder(kyr::bosSell, "BTCUSDT", 0.01, 30000, 29000); },
       {S{"POST", "/api/v3/order",
          "symbol=BTCUSDT&side=SELL&type=STOP_LOSS_LIMIT&timestamp=T&timeInForce=GTC&quantity=0.01000000&"
          "price=29000.00000000&stopPrice=30000.00000000",
          "", "key"}},
       true},
      {"spot OCO",
       [](Clients& x) {
         return x.Spot.NewOCO("BTCUSDT", "SELL", 0.01, 90000, 30000, "", "", 0, "", 0, 0, "", "");
       },
       {S{"POST", "/api/v3/order/oco",
          "symbol=BTCUSDT&side=SELL&quantity=0.01000000&price=90000.00000000&stopPrice=30000.00000000&"
          "timestamp=T",
          "", "key"}},
       true},
      {"spot query without ids",
       [](Clients& x) { return x.Spot.QueryOrder("BTCUSDT", 0, ""); },
       {S{"GET", "/api/v3/order", "symbol=BTCUSDT&timestamp=T", "", "key"}},
       false},
      {"spot all OCO",
       [](Clients& x) { return x.Spot.GetAllOCO(5, 0, 0, 10); },
       {S{"GET", "/api/v3/allOrderList", "limit=10&timestamp=T&fromId=5", "", "key"}},
       true},
      {"spot cancel all",
       [](Clients& x) { return x.Spot.CancelAllOpenOrders("BTCUSDT"); },
       {S{"DELETE", "/api/v3/openOrders", "symbol=BTCUSDT&timestamp=T", "", "key"}},
       true},
      {"spot price ticker, no symbol",
       [](Clients& x) { return x.Spot.GetPriceTicker(""); },
       {S{"GET", "/api/v3/ticker/price", "", "", "<absent>"}},
       true},
      {"spot 24hr ticker, empty symbol",
       [](Clients& x) { return x.Spot.Get24hrTicker(""); },
       {S{"GET", "/api/v3/ticker/24hr", "symbol=", "", "<absent>"}},
       false},
      {"spot historical trades",
       [](Clients& x) { return x.Spot.GetHistoricalTrades("BTCUSDT", 10, 5); },
       {S{"GET", "/api/v3/historicalTrades", "symbol=BTCUSDT&limit=10&fromId=5", "", "key"}},
       true},
      {"spot aggregate trades, 64-bit times",
       [](Clients& x) { return x.Spot.GetAggregateTrades("BTCUSDT", 0, 1700000000000, 4102444800000, 5); },
       {S{"GET", "/api/v3/aggTrades", "symbol=BTCUSDT&limit=5&startTime=1700000000000&endTime=4102444800000",
          "", "<absent>"}},
       true},
      {"spot klines",
       [](Clients& x) { return x.Spot.GetKLines("BTCUSDT", kyr::bcih1Mo, 0, 0, 3); },
       {S{"GET", "/api/v3/klines", "symbol=BTCUSDT&interval=1M&limit=3", "", "<absent>"}},
       true},
      {"spot trades of the account",
       [](Clients& x) { return x.Spot.GetAccountTradeList("BTCUSDT", 0, 0, 3000000000, 7); },
       {S{"GET", "/api/v3/myTrades", "symbol=BTCUSDT&timestamp=T&limit=7&fromId=3000000000", "", "key"}},
       true},
      {"USDT market",
       [](Clients& x) { return x.USDT.PlaceMarketOrder(kyr::bosSell, "BTCUSDT", 0.01); },
       {S{"POST", "/fapi/v1/order",
          "symbol=BTCUSDT&side=SELL&type=MARKET&timestamp=T&positionSide=BOTH&quantity=0.01000000", "",
          "key"}},
       true},
      {"USDT limit",
       [](Clients& x) { return x.USDT.PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.01, 30000); },
       {S{"POST", "/fapi/v1/order",
          "symbol=BTCUSDT&side=BUY&type=LIMIT&timestamp=T&positionSide=BOTH&timeInForce=GTC&quantity=0."
          "01000000&"
          "reduceOnly=false&price=30000.00000000",
          "", "key"}},
       true},
      {"USDT stop market",
       [](Clients& x) { return x.USDT.PlaceStopOrder(kyr::bosBuy, "BTCUSDT", 0.01, 90000, 0); },
       {S{"POST", "/fapi/v1/algoOrder",
          "algoType=CONDITIONAL&symbol=BTCUSDT&side=BUY&type=STOP_MARKET&timestamp=T&positionSide=BOTH&"
          "quantity=0.01000000&reduceOnly=false&triggerPrice=90000.00000000",
          "", "key"}},
       true},
      {"USDT stop limit",
       [](Clients& x) { return x.USDT.PlaceStopOrder(kyr::bosBuy, "BTCUSDT", 0.01, 90000, 91000); },
       {S{"POST", "/fapi/v1/algoOrder",
          "algoType=CONDITIONAL&symbol=BTCUSDT&side=BUY&type=STOP&timestamp=T&positionSide=BOTH&timeInForce="
          "GTC&"
          "quantity=0.01000000&reduceOnly=false&price=91000.00000000&triggerPrice=90000.00000000",
          "", "key"}},
       true},
      {"USDT open conditional orders",
       [](Clients& x) { return x.USDT.GetOpenAlgoOrders("BTCUSDT"); },
       {S{"GET", "/fapi/v1/openAlgoOrders", "timestamp=T&symbol=BTCUSDT", "", "key"}},
       true},
      {"USDT cancel all, then the conditional ones",
       [](Clients& x) { return x.USDT.CancelAllOpenOrders("BTCUSDT"); },
       {S{"DELETE", "/fapi/v1/allOpenOrders", "symbol=BTCUSDT&timestamp=T", "", "key"},
        S{"DELETE", "/fapi/v1/algoOpenOrders", "symbol=BTCUSDT&timestamp=T", "", "key"}},
       true},
      {"USDT new conditional order",
       [](Clients& x) {
         return x.USDT.NewAlgoOrder("BTCUSDT", "SELL", "STOP_MARKET", 0.01, 0, 30000, "", "MARK_PRICE",
                                    "my id");
       },
       {S{"POST", "/fapi/v1/algoOrder",
          "algoType=CONDITIONAL&symbol=BTCUSDT&side=SELL&type=STOP_MARKET&timestamp=T&quantity=0.01000000&"
          "triggerPrice=30000.00000000&workingType=MARK_PRICE&clientAlgoId=my%20id",
          "", "key"}},
       false},
      {"USDT cancel conditional order",
       [](Clients& x) { return x.USDT.CancelAlgoOrder(0, "my-id"); },
       {S{"DELETE", "/fapi/v1/algoOrder", "timestamp=T&clientAlgoId=my-id", "", "key"}},
       false},
      {"USDT cancel all conditional orders",
       [](Clients& x) { return x.USDT.CancelAllAlgoOpenOrders("BTCUSDT"); },
       {S{"DELETE", "/fapi/v1/algoOpenOrders", "symbol=BTCUSDT&timestamp=T", "", "key"}},
       true},
      {"USDT countdown",
       [](Clients& x) { return x.USDT.AutoCancelAllOpenOrders("BTCUSDT", 60000); },
       {S{"POST", "/fapi/v1/countdownCancelAll", "", "symbol=BTCUSDT&countdownTime=60000&timestamp=T",
          "key"}},
       true},
      {"USDT leverage in the body",
       [](Clients& x) { return x.USDT.ChangeInitialLeverage("BTCUSDT", 10); },
       {S{"POST", "/fapi/v1/leverage", "", "symbol=BTCUSDT&leverage=10&timestamp=T", "key"}},
       true},
      {"USDT position mode",
       [](Clients& x) { return x.USDT.ChangePositionMode(true); },
       {S{"POST", "/fapi/v1/positionSide/dual", "", "dualSidePosition=true&timestamp=T", "key"}},
       false},
      {"USDT margin history, type -1",
       [](Clients& x) { return x.USDT.GetPositionMarginChangeHistory("BTCUSDT", -1, 0, 0, 10); },
       {S{"GET", "/fapi/v1/positionMargin/history", "symbol=BTCUSDT&limit=10&timestamp=T&type=-1", "",
          "key"}},
       false},
      {"USDT trades, fromId -1",
       [](Clients& x) { return x.USDT.GetAccountTradeList("BTCUSDT", 0, 0, -1, 10); },
       {S{"GET", "/fapi/v1/userTrades", "symbol=BTCUSDT&timestamp=T&limit=10", "", "key"}},
       true},
      {"USDT account",
       [](Clients& x) { return x.USDT.GetAccountInformation(); },
       {S{"GET", "/fapi/v3/account", "timestamp=T", "", "key"}},
       true},
      {"USDT mark price, no symbol",
       [](Clients& x) { return x.USDT.GetMarkPrice(""); },
       {S{"GET", "/fapi/v1/premiumIndex", "", "", "<absent>"}},
       true},
      {"USDT statistics",
       [](Clients& x) { return x.USDT.GetTakerVolume("BTCUSDT", kyr::oip12h, 3, 0, 0); },
       {S{"GET", "/fapi/futures/data/takerlongshortRatio", "symbol=BTCUSDT&period=12h&limit=3", "",
          "<absent>"}},
       false},
      {"COIN account",
       [](Clients& x) { return x.COIN.GetAccountInformation(); },
       {S{"GET", "/dapi/v1/account", "timestamp=T", "", "key"}},
       true},
      {"COIN positions",
       [](Clients& x) { return x.COIN.GetPositionInformation(""); },
       {S{"GET", "/dapi/v1/positionRisk", "timestamp=T", "", "key"}},
       true},
      {"COIN historical trades",
       [](Clients& x) { return x.COIN.GetHistoricalTrades("BTCUSD_PERP", 5, 0); },
       {S{"GET", "/dapi/v1/historicalTrades", "symbol=BTCUSD_PERP&limit=5", "", "key"}},
       true},
      {"COIN stop market",
       [](Clients& x) { return x.COIN.PlaceStopOrder(kyr::bosBuy, "BTCUSD_PERP", 1, 90000, 0); },
       {S{"POST", "/dapi/v1/algoOrder",
          "algoType=CONDITIONAL&symbol=BTCUSD_PERP&side=BUY&type=STOP_MARKET&timestamp=T&positionSide=BOTH&"
          "quantity=1.00000000&reduceOnly=false&triggerPrice=90000.00000000",
          "", "key"}},
       true},
      {"COIN cancel all",
       [](Clients& x) { return x.COIN.CancelAllOpenOrders("BTCUSD_PERP"); },
       {S{"DELETE", "/dapi/v1/allOpenOrders", "symbol=BTCUSD_PERP&timestamp=T", "", "key"},
        S{"DELETE", "/dapi/v1/algoOpenOrders", "symbol=BTCUSD_PERP&timestamp=T", "", "key"}},
       true},
  };
  for (const TCase& tc : cases) {
    c.LastError.clear();
    const std::string answer = tc.Call(c);
    if (tc.MustSucceed) {
      EXPECT_TRUE(c.LastError.empty() && !answer.empty()) << tc.Name << ": " << c.LastError;
    }
    const auto requests = Sim().Requests();
    ASSERT_EQ(requests.size(), tc.Expected.size()) << tc.Name;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const TSeen seen = Normalise(requests[i], Sim());
      const TSeen& want = tc.Expected[i];
      EXPECT_EQ(seen.Method, want.Method) << tc.Name;
      EXPECT_EQ(seen.Path, want.Path) << tc.Name;
      EXPECT_EQ(seen.Query, want.Query) << tc.Name;
      EXPECT_EQ(seen.Body, want.Body) << tc.Name;
      EXPECT_EQ(seen.ApiKey, want.ApiKey == std::string("key") ? Sim().ApiKey : want.ApiKey) << tc.Name;
    }
  }
}

TEST(BinanceRest, ValuesWithReservedCharactersArriveIntactAndSigned) {
  Clients c(Sim());
  // The order number 0 is left out, so the order is looked up by the client's id alone. Sent as it
  // stands, that id would break the query: & starts a new parameter and # ends the query.
  EXPECT_EQ(c.Spot.QueryOrder("BTCUSDT", 0, "a&b=c d#e"), "");
  // The exchange read the id and found no such order: the signature held.
  EXPECT_NE(c.LastError.find("-2013"), std::string::npos) << c.LastError;
  const auto requests = Sim().Requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the order query; this new client has read the exchange's clock before it.
  const std::string target = requests.back()["target"];
  // The search runs from the & in front of the name to the signature, so it proves that the whole
  // id arrived and that nothing was split off it.
  EXPECT_NE(target.find("&origClientOrderId=a%26b%3Dc%20d%23e&signature="), std::string::npos) << target;
}

TEST(BinanceRest, PingIsTrueOnlyForAnEmptyObject) {
  Clients c(Sim());
  EXPECT_TRUE(c.Spot.Ping());
  // Sets the answer to the next request only: status 200 with a space between the braces. It is
  // still an empty object as JSON, yet Ping returns false for it.
  Sim().Control("/sim/fault/next?status=200", "POST", "{ }");
  EXPECT_FALSE(c.Spot.Ping());
  // One request used up the prepared answer, so the next ping, even from another client, gets the
  // usual one.
  EXPECT_TRUE(c.USDT.Ping());
}

TEST(BinanceRest, ErrorAnswersRaiseWithTheBodyOrReachTheHandler) {
  kyr::TkyrHTTP_API_Binance_Rest spot;
  PointAt(spot, Sim(), nullptr);
  // The request stays well formed and only its signature is wrong, which the simulator answers
  // with status 400 and code -1022.
  spot.BinanceOptions().ApiSecret = "wrong";
  try {
    spot.GetAccountInformation();
    FAIL() << "no exception";
  } catch (const kyr::TkyrHTTPProtocolException& E) {
    const std::string message = E.what();
    EXPECT_EQ(E.ErrorCode, 400);
    // The message has to end with the body of the answer behind a full stop and a space; the 2
    // stands for those two characters. A body of 60 characters is thus compared with the last 62
    // of the message.
    EXPECT_EQ(message.substr(message.size() - E.ErrorMessage.size() - 2), ". " + E.ErrorMessage);
    EXPECT_NE(E.ErrorMessage.find("-1022"), std::string::npos);
  }
  std::string seen;
  // The same failing call no longer throws once a handler is set: the handler gets the error and
  // the caller an empty string.
  spot.OnHTTPAPIException = [&seen](kyr::TkyrHTTPAPI_client*, const std::exception& E) { seen = E.what(); };
  EXPECT_EQ(spot.GetAccountInformation(), "");
  EXPECT_NE(seen.find("-1022"), std::string::npos);
}

TEST(BinanceRest, ShiftedExchangeClockIsAbsorbedAfterOneRefusal) {
  Clients c(Sim());
  // Lets the client learn its clock offset before the shift. If this were left out, its first
  // signed request would read the shifted clock straight away and there would be no refusal to
  // recover from.
  ASSERT_NE(c.Spot.GetAccountInformation(), "") << c.LastError;
  kyr::TkyrHTTP_API_Binance_Rest strict;
  PointAt(strict, Sim(), nullptr);
  strict.SyncServerTime = false;
  Sim().Control("/sim/clock?offsetMs=-4000");
  // Empties the record, so that the count below covers one call.
  Sim().Requests();
  EXPECT_NE(c.Spot.GetAccountInformation(), "") << c.LastError;
  auto requests = Sim().Requests();
  // The refused request, the reading of the clock and the repeated request with a corrected
  // timestamp.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(std::string(requests[1]["target"]), "/api/v3/time");
  // The offset is the exchange's time minus the local time in milliseconds, hence negative for an
  // exchange that runs 4 seconds behind. The tolerance of 1000 leaves room for the time the
  // requests take.
  EXPECT_NEAR(static_cast<double>(c.Spot.GetServerTimeOffset()), -4000, 1000);
  try {
    // With SyncServerTime off the client sends its local time, about 4 seconds ahead of the
    // shifted exchange, and the refusal comes through to the caller.
    strict.GetAccountInformation();
    ADD_FAILURE() << "no -1021";
  } catch (const kyr::TkyrHTTPProtocolException& E) {
    EXPECT_NE(std::string(E.what()).find("-1021"), std::string::npos);
  }
  // The simulator is shared, so a shift left in place would reach the tests that follow.
  Sim().Control("/sim/clock?offsetMs=0");
}

TEST(BinanceRest, RateLimitSaysWhenToComeBack) {
  // A limit this low would make the shared simulator refuse the requests of other tests.
  SimProcess limited({"--weight-limit", "3"});
  kyr::TkyrHTTP_API_Binance_Rest spot;
  PointAt(spot, limited, nullptr);
  // Before the first answer there is no weight to report, and the getter says so with -1.
  EXPECT_EQ(spot.GetUsedWeight(), -1);
  spot.GetServerTime();
  EXPECT_EQ(spot.GetUsedWeight(), 1);
  spot.GetServerTime();
  spot.GetServerTime();
  try {
    // The first call cost a weight of 1, so the three calls above have used up the limit of 3 and
    // this fourth one is refused.
    spot.GetServerTime();
    FAIL() << "no 429";
  } catch (const kyr::TkyrHTTPProtocolException& E) {
    const std::string message = E.what();
    EXPECT_EQ(E.ErrorCode, 429);
    EXPECT_NE(message.find("Retry after "), std::string::npos) << message;
    EXPECT_NE(message.find("-1003"), std::string::npos) << message;
  }
  // The weight can still be read after the refusal and counts at least the three accepted calls.
  EXPECT_GE(spot.GetUsedWeight(), 3);
}

TEST(BinanceRest, LogOptionsAndWarmConnection) {
  const std::string first = kyrtest::TempPath("binance-first.log");
  const std::string second = kyrtest::TempPath("binance-second.log");
  Clients c(Sim());
  // The switch is set before the name, and the log still goes to the named file: the options take
  // effect when a request is made, not when they are assigned.
  c.Spot.BinanceOptions().LogOptions.Enabled = true;
  c.Spot.BinanceOptions().LogOptions.FileName = first;
  EXPECT_TRUE(c.Spot.Ping());
  EXPECT_NE(c.Spot.PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.01, 20000), "") << c.LastError;
  // The file name is taken only when the switch changes.
  c.Spot.BinanceOptions().LogOptions.FileName = second;
  EXPECT_NE(c.Spot.CancelAllOpenOrders("BTCUSDT"), "") << c.LastError;
  const std::string text = kyrtest::ReadFile(first);
  // One connect line for four requests: the connection stays open from call to call.
  EXPECT_EQ(CountOf(text, "Stat Connected."), 1U) << text;
  EXPECT_EQ(CountOf(text, "Sent "), 4U);  // ping, clock, order, cancel
  EXPECT_EQ(text.find(Sim().ApiKey), std::string::npos);
  EXPECT_EQ(text.find(Sim().ApiSecret), std::string::npos);
  // Only the order and the cancellation are signed; the ping and the clock reading carry no
  // signature. The log keeps the parameter's name and masks its value.
  EXPECT_EQ(CountOf(text, "&signature=****"), 2U);
  EXPECT_EQ(kyrtest::ReadFile(second), "");
}

TEST(BinanceRest, OrdersFromSeveralThreadsOnOneClient) {
  Clients c(Sim());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, &good] {
      std::string error;
      kyr::TkyrHTTP_API_Binance_Futures_Rest* usdt = &c.USDT;
      for (int i = 0; i < 10; ++i) {
        try {
          // A call that fails returns an empty string, because Clients has set a handler, so it is
          // the order number in the answer that proves success.
          if (usdt->PlaceLimitOrder(kyr::bosBuy, "BTCUSDT", 0.01, 20000).find("orderId") != std::string::npos)
            ++good;
        } catch (const std::exception&) {
        }
      }
    });
  }
  // The threads refer to c and good on this stack frame, so they have to end before the result is
  // read and before the test returns.
  for (auto& thread : threads) thread.join();
  // Four threads with ten orders each; one answer lost or mixed up between threads lowers the
  // count.
  EXPECT_EQ(good.load(), 40) << c.LastError;
}

}  // namespace
