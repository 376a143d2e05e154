// The order controller without a window or a network: definition × size × ticker × rules → plan or refusal,
// and the exchange's answer → outcome, against a fake exchange.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/uTradeBarClient.h"
#include "app/uTradeBarController.h"

namespace tradebar {
namespace {

const char* const kSpotInfo =
    R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","orderTypes":["LIMIT","LIMIT_MAKER","MARKET","STOP_LOSS_LIMIT"],)"
    R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"0.01000000","maxPrice":"1000000.00000000","tickSize":"0.01000000"},)"
    R"({"filterType":"LOT_SIZE","minQty":"0.00001000","maxQty":"9000.00000000","stepSize":"0.00001000"},)"
    R"({"filterType":"MARKET_LOT_SIZE","minQty":"0.00000000","maxQty":"100.00000000","stepSize":"0.00000000"},)"
    R"({"filterType":"NOTIONAL","minNotional":"5.00000000","applyMinToMarket":true,"maxNotional":"9000000.00000000","applyMaxToMarket":false},)"
    R"({"filterType":"PERCENT_PRICE_BY_SIDE","bidMultiplierUp":"5","bidMultiplierDown":"0.2","askMultiplierUp":"5","askMultiplierDown":"0.2"},)"
    R"({"filterType":"MAX_NUM_ORDERS","maxNumOrders":200}]}]})";

const char* const kUsdmInfo =
    R"({"symbols":[{"symbol":"ETHUSDT","status":"TRADING","filters":[]},{"symbol":"BTCUSDT","status":"TRADING","pricePrecision":2,"quantityPrecision":3,)"
    R"("orderTypes":["LIMIT","MARKET","STOP","STOP_MARKET"],)"
    R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"0.10","maxPrice":"4529764","tickSize":"0.10"},)"
    R"({"filterType":"LOT_SIZE","minQty":"0.001","maxQty":"1000","stepSize":"0.001"},)"
    R"({"filterType":"MARKET_LOT_SIZE","minQty":"0.001","maxQty":"120","stepSize":"0.001"},)"
    R"({"filterType":"MIN_NOTIONAL","notional":"100"}]}]})";

const char* const kCoinmInfo =
    R"({"symbols":[{"symbol":"BTCUSD_PERP","contractStatus":"TRADING","contractSize":100,"pricePrecision":1,"quantityPrecision":0,)"
    R"("filters":[{"filterType":"PRICE_FILTER","minPrice":"1000","maxPrice":"4529764","tickSize":"0.1"},)"
    R"({"filterType":"LOT_SIZE","minQty":"1","maxQty":"1000000","stepSize":"1"}]}]})";

TkyrSymbolFilters Rules(const char* aInfo, const char* aSymbol) {
  TkyrSymbolFilters rules;
  EXPECT_TRUE(rules.Read(aInfo, aSymbol));
  return rules;
}

TkyrTradeBarOrder Definition(TkyrTradeBarOrderType aType, TkyrTradeBarOrderSide aSide,
                             long double aLimitMargin = 0,
                             TkyrTradeBarOrderOperator aLimitOperator = tbomMinus,
                             long double aStopMargin = 0,
                             TkyrTradeBarOrderOperator aStopOperator = tbomMinus) {
  TkyrTradeBarOrder order;
  order.OrderType = aType;
  order.Side = aSide;
  order.LimitPrice = tbopLast;
  order.LimitPriceMargin = aLimitMargin;
  order.LimitPriceOperator = aLimitOperator;
  order.StopPrice = tbopLast;
  order.StopPriceMargin = aStopMargin;
  order.StopPriceOperator = aStopOperator;
  order.ReduceOnly = aType == tbotStop || aType == tbotStopLimit;
  return order;
}

TEST(ControllerRules, ReadsEveryFilterOfTheSymbol) {
  const TkyrSymbolFilters spot = Rules(kSpotInfo, "btcusdt");
  EXPECT_EQ(spot.Symbol, "BTCUSDT") << "the listed spelling";
  EXPECT_DOUBLE_EQ(spot.TickSize, 0.01);
  EXPECT_EQ(spot.PriceDecimals(), 2);
  EXPECT_EQ(spot.QuantityDecimals(), 5);
  EXPECT_DOUBLE_EQ(spot.MarketMaxQty, 100);
  EXPECT_DOUBLE_EQ(spot.MinNotional, 5);
  EXPECT_DOUBLE_EQ(spot.BidMultiplierDown, 0.2);
  EXPECT_EQ(spot.MaxNumOrders, 200);
  EXPECT_FALSE(spot.AllowsOrderType("STOP_LOSS"));
  const TkyrSymbolFilters usdm = Rules(kUsdmInfo, "BTCUSDT");
  EXPECT_DOUBLE_EQ(usdm.MinNotional, 100);
  EXPECT_EQ(usdm.PriceDecimals(), 1) << "tick 0.10 within pricePrecision 2";
  EXPECT_EQ(usdm.QuantityDecimals(), 3);
  const TkyrSymbolFilters coin = Rules(kCoinmInfo, "BTCUSD_PERP");
  EXPECT_EQ(coin.Status, "TRADING");
  EXPECT_DOUBLE_EQ(coin.ContractSize, 100);
  EXPECT_EQ(coin.QuantityDecimals(), 0);
  // Symbols beyond ASCII are listed and compared as bytes; ASCII letters alone ignore case.
  TkyrSymbolFilters utf8;
  ASSERT_TRUE(utf8.Read(R"({"symbols":[{"symbol":"币安人生USDT","filters":[]}]})", "币安人生usdt"));
  EXPECT_EQ(AsciiLowerCase("币安人生USDT"), "币安人生usdt");
  EXPECT_TRUE(IsSymbolText("币安人生USDT"));
  for (const char* bad : {"", "BTC USDT", "BTC&x=1", "a/b", "\xC3\x28", "x\"y"})
    EXPECT_FALSE(IsSymbolText(bad)) << bad;
}

struct TPlanCase {
  const char* Name;
  TkyrBinanceMarket Market;
  const char* Info;
  const char* Symbol;
  TkyrTradeBarOrder Order;
  const char* Size;
  const char* Last;
  // Either the refusal, or the texts sent ("" where the type sends none) and the exchange's type.
  const char* Refusal;
  const char* Quantity = "";
  const char* Limit = "";
  const char* Stop = "";
  const char* Type = "";
  bool Warning = false;
};

TEST(ControllerPlan, DefinitionSizeTickerAndRulesGiveAPlanOrARefusal) {
  const auto spot = bmSpot;
  const auto usdm = bmUSDT;
  const auto coin = bmCOIN;
  const std::vector<TPlanCase> cases = {
      // Rounded as sent: a buy limit down onto the tick, a sell limit up, the size with the step's decimals.
      {"buy limit below the last", spot, kSpotInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 50.004L),
       "0.001", "50000", "", "0.00100", "49949.99", "", "LIMIT"},
      {"sell limit above the last", spot, kSpotInfo, "BTCUSDT",
       Definition(tbotLimit, tbosSell, 50.004L, tbomSum), "0.001", "50000", "", "0.00100", "50050.01", "",
       "LIMIT"},
      {"market", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosBuy), "0.0002", "50000", "",
       "0.00020", "", "", "MARKET"},
      {"stop limit", spot, kSpotInfo, "BTCUSDT", Definition(tbotStopLimit, tbosSell, 110, tbomMinus, 100),
       "0.001", "50000", "", "0.00100", "49890.00", "49900.00", "STOP_LOSS_LIMIT"},
      // The size.
      {"empty size", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosBuy), " ", "50000",
       "Enter the order size."},
      {"size not a number", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosBuy), "0,5", "50000",
       "Size \"0,5\" is not a number."},
      {"zero size", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosBuy), "0", "50000",
       "Size 0 must be above 0."},
      {"negative size", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosSell), "-0.01", "50000",
       "Size -0.01 must be above 0."},
      {"below the minimum", usdm, kUsdmInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 10), "0.0001", "50000",
       "Size 0.0001 is below BTCUSDT's minimum 0.001."},
      {"above the maximum", spot, kSpotInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 10), "9000.5", "50000",
       "Size 9000.5 is above BTCUSDT's maximum 9000."},
      {"a market order's own maximum", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosBuy), "150",
       "50000", "Size 150 is above BTCUSDT's maximum 100."},
      {"off the step", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosBuy), "0.000205", "50000",
       "Size 0.000205 is not a multiple of BTCUSDT's step 0.00001."},
      // Prices and value.
      {"value below the minimum", spot, kSpotInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 50), "0.0001",
       "50000", "Order value 4.995 is below BTCUSDT's minimum 5."},
      {"price not above 0", spot, kSpotInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 60000), "0.001",
       "50000", "The limit price -10000 is not above 0."},
      {"no last price yet", spot, kSpotInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 10), "0.001", "",
       "No last price yet: Order3's prices follow it."},
      {"type the symbol does not take", spot, kSpotInfo, "BTCUSDT",
       Definition(tbotStop, tbosSell, 0, tbomMinus, 100), "0.001", "50000",
       "BTCUSDT does not take STOP_LOSS orders."},
      // What the bar cannot check warns: a market order's value, the band around the average price.
      {"small market order warns", spot, kSpotInfo, "BTCUSDT", Definition(tbotMarket, tbosBuy), "0.00001",
       "50000", "", "0.00001", "", "", "MARKET", true},
      {"limit far from the last warns", spot, kSpotInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 45000),
       "0.01", "50000", "", "0.01000", "5000.00", "", "LIMIT", true},
      // Futures: the symbol's precision, conditional stops, reduce-only exempt from the notional.
      {"USD-M limit", usdm, kUsdmInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 0.05L), "0.002", "50000.05",
       "", "0.002", "50000.0", "", "LIMIT"},
      {"USD-M notional", usdm, kUsdmInfo, "BTCUSDT", Definition(tbotLimit, tbosBuy, 100), "0.001", "50000",
       "Order value 49.9 is below BTCUSDT's minimum 100."},
      {"USD-M reduce-only stop", usdm, kUsdmInfo, "BTCUSDT",
       Definition(tbotStop, tbosSell, 0, tbomMinus, 1000.04L), "0.001", "50000", "", "0.001", "", "49000.0",
       "STOP_MARKET"},
      {"COIN-M contracts", coin, kCoinmInfo, "BTCUSD_PERP", Definition(tbotLimit, tbosBuy, 100), "1", "50000",
       "", "1", "49900.0", "", "LIMIT"},
      {"COIN-M whole contracts", coin, kCoinmInfo, "BTCUSD_PERP", Definition(tbotMarket, tbosBuy), "1.5",
       "50000", "Size 1.5 is not a multiple of BTCUSD_PERP's step 1."},
  };
  std::set<std::string> ids;
  const std::regex idPattern(R"(^[\.A-Z\:/a-z0-9_-]{1,36}$)");
  for (const TPlanCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkyrOrderPlanInput input;
    input.Definition = &c.Order;
    input.ButtonName = "Order3";
    input.SizeText = c.Size;
    input.LastText = c.Last;
    input.Market = c.Market;
    input.Rules = Rules(c.Info, c.Symbol);
    const TkyrOrderPlanning planning = PlanTradeBarOrder(input);
    if (*c.Refusal != '\0') {
      EXPECT_FALSE(planning);
      EXPECT_EQ(planning.Refusal, c.Refusal);
      continue;
    }
    ASSERT_TRUE(planning) << planning.Refusal;
    const TkyrOrderPlan& plan = *planning.Plan;
    EXPECT_EQ(plan.QuantityText, c.Quantity);
    EXPECT_EQ(plan.LimitPriceText, c.Limit);
    EXPECT_EQ(plan.StopPriceText, c.Stop);
    EXPECT_EQ(plan.ExchangeType, c.Type);
    EXPECT_EQ(plan.Conditional, c.Market != bmSpot && c.Order.OrderType == tbotStop);
    EXPECT_EQ(plan.ReduceOnly, c.Market != bmSpot && c.Order.ReduceOnly);
    const bool warned = std::any_of(plan.Warnings.begin(), plan.Warnings.end(), [](const std::string& w) {
      return w.find("may refuse") != std::string::npos;
    });
    EXPECT_EQ(warned, c.Warning);
    EXPECT_TRUE(std::regex_match(plan.ClientOrderId, idPattern)) << plan.ClientOrderId;
    EXPECT_TRUE(ids.insert(plan.ClientOrderId).second) << "each plan its own id";
  }
}

TEST(ControllerPlan, ADefinitionOutOfRangeOrAnAccountTheBarCannotTradeIsRefused) {
  TkyrOrderPlanInput input;
  input.ButtonName = "Order2";
  input.SizeText = "0.001";
  input.LastText = "50000";
  input.Rules = Rules(kSpotInfo, "BTCUSDT");
  TkyrTradeBarOrder order = Definition(tbotMarket, tbosBuy);
  input.Definition = &order;
  order.Side = static_cast<TkyrTradeBarOrderSide>(2);
  EXPECT_EQ(PlanTradeBarOrder(input).Refusal, "Order2 has no valid side (2): edit the button.");
  order.Side = tbosBuy;
  order.OrderType = static_cast<TkyrTradeBarOrderType>(255);
  EXPECT_EQ(PlanTradeBarOrder(input).Refusal, "Order2 has no valid order type (255): edit the button.");
  order.OrderType = tbotNone;
  EXPECT_EQ(PlanTradeBarOrder(input).Refusal, "Order2 has no order type: edit the button.");
  order = Definition(tbotLimit, tbosBuy, 10);
  order.LimitPrice = static_cast<TkyrTradeBarOrderPrice>(7);
  EXPECT_EQ(PlanTradeBarOrder(input).Refusal, "Order2 has no valid limit price kind (7): edit the button.");

  order = Definition(tbotMarket, tbosBuy);
  input.Rules.Status = "BREAK";
  EXPECT_EQ(PlanTradeBarOrder(input).Refusal, "BTCUSDT is not trading now (status BREAK).");
  input.Market = bmUSDT;
  input.Rules = Rules(kUsdmInfo, "BTCUSDT");
  input.Rules.HedgeMode = true;
  EXPECT_NE(PlanTradeBarOrder(input).Refusal.find("hedge mode"), std::string::npos);
  input.Market = bmNone;
  EXPECT_FALSE(PlanTradeBarOrder(input));
}

// ---- outcomes ----------------------------------------------------------------------------------------

class TFakeExchange : public TkyrTradeBarExchange {
 public:
  std::function<std::string()> Submit;
  std::vector<std::function<std::string()>> Queries;  // one per ask; the last repeats
  std::function<std::string()> Cancel = [] { return std::string("[]"); };
  int Submitted = 0;
  int Asked = 0;

  TkyrBinanceMarket GetMarket() const override { return bmSpot; }
  TkyrSymbolFilters GetFilters() const override { return Rules(kSpotInfo, "BTCUSDT"); }
  std::string SubmitOrder(const TkyrOrderPlan&) override {
    ++Submitted;
    return Submit();
  }
  std::string QueryOrder(const TkyrOrderPlan&) override {
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(Asked++), Queries.size() - 1);
    return Queries.at(i)();
  }
  std::string CancelAllOpenOrders(const std::string&) override { return Cancel(); }
  // Unset: the interface's own, which has no single cancel.
  std::function<std::string()> CancelSingle;
  std::vector<kyr::TkyrBinanceOrderUpdate> Cancelled;
  std::string CancelOrder(const kyr::TkyrBinanceOrderUpdate& aOrder) override {
    if (!CancelSingle) return TkyrTradeBarExchange::CancelOrder(aOrder);
    Cancelled.push_back(aOrder);
    return CancelSingle();
  }
};

std::function<std::string()> Answer(const char* aText) {
  return [aText] { return std::string(aText); };
}

template <class TException>
std::function<std::string()> Throw(const char* aText) {
  return [aText]() -> std::string { throw TException(aText); };
}

const char* const kNotFound = R"(HTTP/1.1 400 Bad Request {"code":-2013,"msg":"Order does not exist."})";

TEST(ControllerOutcome, AnAnswerBecomesAnOutcome) {
  TFakeExchange exchange;
  TkyrTradeBarController controller(exchange);
  std::vector<std::chrono::milliseconds> slept;
  controller.Sleep = [&](std::chrono::milliseconds aTime) { slept.push_back(aTime); };
  const TkyrTradeBarOrder definition = Definition(tbotMarket, tbosBuy);
  const TkyrOrderPlanning planning = controller.Plan(&definition, "Order1", "0.001", "50000");
  ASSERT_TRUE(planning) << planning.Refusal;
  const TkyrOrderPlan& plan = *planning.Plan;

  struct TCase {
    const char* Name;
    std::function<std::string()> Submit;
    std::vector<std::function<std::string()>> Queries;
    TkyrOutcomeKind Kind;
    const char* Text;  // a part of the sentence
    int Asks;
  };
  const std::vector<TCase> cases = {
      {"spot FULL with fills",
       Answer(
           R"({"orderId":7,"status":"FILLED","executedQty":"0.00100000","cummulativeQuoteQty":"50.00000000",)"
           R"("fills":[{"price":"50000","qty":"0.0006","commission":"0.03","commissionAsset":"USDT"},)"
           R"({"price":"50000","qty":"0.0004","commission":"0.02","commissionAsset":"USDT"}]})"),
       {},
       okSent,
       "order 7 FILLED, executed 0.001 at 50000, cost 50, fee 0.05 USDT",
       0},
      {"futures RESULT",
       Answer(
           R"({"orderId":8,"status":"FILLED","executedQty":"0.001","avgPrice":"50001.2","cumQuote":"50.0012"})"),
       {},
       okSent,
       "order 8 FILLED, executed 0.001 at 50001.2, cost 50.0012",
       0},
      {"refused",
       Throw<TkyrTradeBarException>(
           R"(HTTP/1.1 400 Bad Request {"code":-2010,"msg":"Account has insufficient balance."})"),
       {},
       okRefused,
       "refused: Code -2010: Account has insufficient balance.",
       0},
      {"failed here",
       Throw<std::runtime_error>("out of memory"),
       {},
       okFailed,
       "failed here: out of memory",
       0},
      {"unknown, then found filled",
       Throw<TkyrTradeBarUnknownOutcomeException>("Timeout was reached"),
       {Throw<TkyrTradeBarException>(kNotFound),
        Answer(R"({"orderId":9,"status":"FILLED","executedQty":"0.001","cummulativeQuoteQty":"50"})")},
       okSent,
       ": filled — order 9 FILLED",
       2},
      {"unknown, then found open",
       Throw<TkyrTradeBarUnknownOutcomeException>("HTTP/1.1 503"),
       {Answer(R"({"orderId":10,"status":"NEW","executedQty":"0"})")},
       okSent,
       ": open — order 10 NEW",
       1},
      {"unknown, never found",
       Throw<TkyrTradeBarUnknownOutcomeException>("HTTP/1.1 504"),
       {Throw<TkyrTradeBarException>(kNotFound)},
       okFailed,
       "not found after 5 s: not placed",
       4},
      {"unknown, the exchange cannot be asked",
       Throw<TkyrTradeBarUnknownOutcomeException>("Timeout was reached"),
       {Throw<TkyrTradeBarUnknownOutcomeException>("Timeout was reached")},
       okUnknown,
       "whether it was placed is unknown",
       4},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    exchange.Submit = c.Submit;
    exchange.Queries = c.Queries;
    exchange.Submitted = exchange.Asked = 0;
    slept.clear();
    const TkyrOrderOutcome outcome = controller.Execute(plan);
    EXPECT_EQ(outcome.Kind, c.Kind);
    EXPECT_NE(outcome.Text.find(c.Text), std::string::npos) << outcome.Text;
    EXPECT_EQ(outcome.Text.rfind("BUY MARKET 0.00100 BTCUSDT", 0), 0U) << outcome.Text;
    EXPECT_EQ(exchange.Submitted, 1) << "never sent again";
    EXPECT_EQ(exchange.Asked, c.Asks);
    std::chrono::milliseconds total{0};
    for (const auto t : slept) total += t;
    EXPECT_LT(total, std::chrono::seconds(5));
    if (c.Asks >= 1) EXPECT_EQ(slept.front(), std::chrono::milliseconds(500));
  }
  exchange.Submit = Throw<TkyrTradeBarException>(
      R"(HTTP/1.1 400 Bad Request {"code":-1013,"msg":"Filter failure: NOTIONAL"})");
  const TkyrOrderOutcome refused = controller.Execute(plan);
  EXPECT_EQ(refused.Code, -1013);
  EXPECT_EQ(refused.Message, "Filter failure: NOTIONAL");
}

TEST(ControllerOutcome, CancelWithNothingOpenIsInformation) {
  TFakeExchange exchange;
  TkyrTradeBarController controller(exchange);
  EXPECT_EQ(controller.CancelAll("BTCUSDT").Kind, okSent);
  exchange.Cancel =
      Throw<TkyrTradeBarException>(R"(HTTP/1.1 400 Bad Request {"code":-2011,"msg":"Unknown order sent."})");
  const TkyrOrderOutcome nothing = controller.CancelAll("BTCUSDT");
  EXPECT_EQ(nothing.Kind, okNothing);
  EXPECT_EQ(nothing.Text, "No open orders for BTCUSDT.");
  exchange.Cancel =
      Throw<TkyrTradeBarException>(R"(HTTP/1.1 401 Unauthorized {"code":-2015,"msg":"Invalid API-key."})");
  EXPECT_EQ(controller.CancelAll("BTCUSDT").Text, "Cancel refused: Code -2015: Invalid API-key.");
  exchange.Cancel = Throw<TkyrTradeBarUnknownOutcomeException>("Timeout was reached");
  EXPECT_EQ(controller.CancelAll("BTCUSDT").Kind, okUnknown);
}

TEST(ControllerOutcome, CancelOfOneOrder) {
  TFakeExchange exchange;
  TkyrTradeBarController controller(exchange);
  kyr::TkyrBinanceOrderUpdate order;
  order.Symbol = "BTCUSDT";
  order.Side = "SELL";
  order.Type = "STOP_LOSS_LIMIT";
  order.OrderId = 17;
  order.ClientOrderId = "tb-9";
  order.Quantity = "0.01000000";
  order.Price = "64000.00000000";
  order.StopPrice = "64100.00000000";
  const std::string what = "order 17 (SELL STOP LOSS LIMIT 0.01000 @ 64000.00)";
  struct TCase {
    const char* Name;
    std::function<std::string()> Answer;
    TkyrOutcomeKind Kind;
    std::string Text;
  };
  const std::vector<TCase> cases = {
      {"cancelled", Answer(R"({"orderId":17,"status":"CANCELED"})"), okSent, "Cancelled " + what},
      {"no longer open",
       Throw<TkyrTradeBarException>(R"(HTTP/1.1 400 Bad Request {"code":-2011,"msg":"Unknown order sent."})"),
       okNothing, "The " + what + " is no longer open."},
      {"refused", Throw<TkyrTradeBarException>(R"(HTTP/1.1 401 {"code":-2015,"msg":"Invalid API-key."})"),
       okRefused, "Cancel refused: Code -2015: Invalid API-key."},
      {"no answer", Throw<TkyrTradeBarUnknownOutcomeException>("Timeout was reached"), okUnknown,
       "No answer to the cancel of " + what +
           ": whether it was cancelled is unknown. Check the open orders. (Timeout was reached)"},
      {"failed here", Throw<std::runtime_error>("out of memory"), okFailed,
       "Cancel failed here: out of memory"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    exchange.CancelSingle = c.Answer;
    exchange.Cancelled.clear();
    const TkyrOrderOutcome outcome = controller.CancelOne(order);
    EXPECT_EQ(outcome.Kind, c.Kind);
    EXPECT_EQ(outcome.Text, c.Text);
    ASSERT_EQ(exchange.Cancelled.size(), 1U);
    EXPECT_EQ(exchange.Cancelled[0].OrderId, 17);
  }
  // A conditional order is named so, and goes to the exchange with its flag.
  order.Algo = true;
  exchange.CancelSingle = Answer(R"({"algoId":17,"code":"200","msg":"success"})");
  exchange.Cancelled.clear();
  EXPECT_EQ(controller.CancelOne(order).Text.rfind("Cancelled conditional order 17 (", 0), 0U);
  ASSERT_EQ(exchange.Cancelled.size(), 1U);
  EXPECT_TRUE(exchange.Cancelled[0].Algo);
  // An exchange client without a single cancel says so instead of pretending.
  exchange.CancelSingle = nullptr;
  const TkyrOrderOutcome none = controller.CancelOne(order);
  EXPECT_EQ(none.Kind, okRefused);
  EXPECT_NE(none.Text.find("not available"), std::string::npos) << none.Text;
}

// Prices from the book ticker: each source with a margin in price units, ticks or percent, rounded onto the
// tick as any limit (buy down, sell up) or stop (nearest).
struct TQuotePriceCase {
  const char* Name;
  TkyrTradeBarOrderType Type;
  TkyrTradeBarOrderSide Side;
  TkyrTradeBarOrderPrice Source;
  TkyrTradeBarMarginUnit Unit;
  TkyrTradeBarOrderOperator Operator;
  long double Margin;
  const char* Bid;
  const char* Ask;
  const char* Expected;  // the limit (or stop) price sent, or the refusal
};

TEST(ControllerPlan, PricesFromTheBidAskAndMidWithMarginsInUnitsTicksAndPercent) {
  const std::vector<TQuotePriceCase> cases = {
      {"bid minus units", tbotLimit, tbosBuy, tbopBid, tbmuPrice, tbomMinus, 2, "49990", "50010", "49988.00"},
      {"ask plus ticks", tbotLimit, tbosSell, tbopAsk, tbmuTicks, tbomSum, 3, "49990", "50010", "50010.03"},
      {"mid minus percent", tbotLimit, tbosBuy, tbopMid, tbmuPercent, tbomMinus, 1, "49990", "50010",
       "49500.00"},
      {"bid plus percent, sell rounds up", tbotLimit, tbosSell, tbopBid, tbmuPercent, tbomSum, 0.0011L,
       "49990", "50010", "49990.55"},
      {"percent on a buy rounds down", tbotLimit, tbosBuy, tbopAsk, tbmuPercent, tbomSum, 0.0011L, "49990",
       "50010", "50010.55"},
      {"last in ticks", tbotLimit, tbosBuy, tbopLast, tbmuTicks, tbomMinus, 10, "", "", "49999.90"},
      {"last in percent", tbotLimit, tbosBuy, tbopLast, tbmuPercent, tbomMinus, 2, "", "", "49000.00"},
      {"stop from the bid, nearest tick", tbotStop, tbosSell, tbopBid, tbmuPercent, tbomMinus, 0.1L, "49990",
       "50010", "49940.01"},
      {"no bid yet", tbotLimit, tbosBuy, tbopBid, tbmuPrice, tbomMinus, 2, "", "50010",
       "No bid yet: Order3's limit price follows it."},
      {"no ask yet", tbotStop, tbosSell, tbopAsk, tbmuTicks, tbomMinus, 2, "49990", "",
       "No ask yet: Order3's stop price follows it."},
      {"mid needs both", tbotLimit, tbosBuy, tbopMid, tbmuPrice, tbomMinus, 2, "49990", "",
       "No bid and ask yet: Order3's limit price follows their mid."},
      {"a margin past the price", tbotLimit, tbosBuy, tbopBid, tbmuPercent, tbomMinus, 100, "49990", "50010",
       "The limit price 0 is not above 0."},
  };
  for (const TQuotePriceCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkyrTradeBarOrder order = Definition(c.Type, c.Side);
    order.ReduceOnly = false;
    order.LimitPrice = order.StopPrice = c.Source;
    order.LimitPriceUnit = order.StopPriceUnit = c.Unit;
    order.LimitPriceOperator = order.StopPriceOperator = c.Operator;
    order.LimitPriceMargin = order.StopPriceMargin = c.Margin;
    TkyrOrderPlanInput input;
    input.Definition = &order;
    input.ButtonName = "Order3";
    input.SizeText = "0.01";
    input.LastText = "50000";
    input.BidText = c.Bid;
    input.AskText = c.Ask;
    input.Rules = Rules(kSpotInfo, "BTCUSDT");
    // The stop case: a symbol that takes stop-market orders.
    input.Rules.OrderTypes.push_back("STOP_LOSS");
    const TkyrOrderPlanning planning = PlanTradeBarOrder(input);
    if (!std::string(c.Expected).starts_with("No") && !std::string(c.Expected).starts_with("The")) {
      ASSERT_TRUE(planning) << planning.Refusal;
      EXPECT_EQ(c.Type == tbotStop ? planning.Plan->StopPriceText : planning.Plan->LimitPriceText,
                c.Expected);
    } else {
      EXPECT_EQ(planning.Refusal, c.Expected);
    }
  }
  // A margin in ticks needs the symbol's tick.
  TkyrTradeBarOrder order = Definition(tbotLimit, tbosBuy, 5);
  order.LimitPriceUnit = tbmuTicks;
  TkyrOrderPlanInput input;
  input.Definition = &order;
  input.ButtonName = "Order1";
  input.SizeText = "0.01";
  input.LastText = "50000";
  input.Rules = Rules(kSpotInfo, "BTCUSDT");
  input.Rules.TickSize = 0;
  EXPECT_EQ(PlanTradeBarOrder(input).Refusal,
            "Order1's limit price margin is in ticks, and BTCUSDT's tick is not known.");
}

// Sizes in the quote asset and as a share of what the account has, against each market's filters.
struct TSizeCase {
  const char* Name;
  TkyrBinanceMarket Market;
  TkyrTradeBarOrder Order;
  const char* Size;
  TkyrSizeBasis Basis;
  const char* Expected;  // the quantity sent, or the refusal
  const char* QuoteOrderQty = "";
};

TEST(ControllerPlan, SizesInTheQuoteAssetAndAsAShareAgainstBalancesAndFilters) {
  TkyrSizeBasis spot;
  spot.Known = true;
  spot.BaseAsset = "BTC";
  spot.QuoteAsset = "USDT";
  spot.FreeBase = 0.5;
  spot.FreeQuote = 1000;
  TkyrSizeBasis unknown = spot;
  unknown.Known = false;
  TkyrSizeBasis usdm = spot;
  usdm.MarginAsset = "USDT";
  usdm.AvailableMargin = 1000;
  usdm.Leverage = 10;
  usdm.LeverageSource = "positionRisk";
  usdm.Position = 0.3;
  TkyrSizeBasis noLeverage = usdm;
  noLeverage.Leverage = 0;
  TkyrSizeBasis shortPosition = usdm;
  shortPosition.Position = -0.3;
  TkyrSizeBasis coin = usdm;
  coin.QuoteAsset = "USD";
  coin.MarginAsset = "BTC";
  coin.AvailableMargin = 0.1;
  coin.Leverage = 20;
  TkyrTradeBarOrder limitBuy = Definition(tbotLimit, tbosBuy, 0);
  TkyrTradeBarOrder marketBuy = Definition(tbotMarket, tbosBuy);
  TkyrTradeBarOrder marketSell = Definition(tbotMarket, tbosSell);
  TkyrTradeBarOrder protectiveStop = Definition(tbotStop, tbosSell, 0, tbomMinus, 1000);
  TkyrTradeBarOrder reduceBuy = Definition(tbotMarket, tbosBuy);
  reduceBuy.ReduceOnly = true;
  const std::vector<TSizeCase> cases = {
      {"quote amount at the limit price", bmSpot, limitBuy, "250 USDT", spot, "0.00500"},
      {"quote amount, lower case, no blank", bmSpot, limitBuy, "250usdt", spot, "0.00500"},
      {"rounded down to the step", bmSpot, limitBuy, "333 USDT", spot, "0.00666"},
      {"spot market buy sends the amount", bmSpot, marketBuy, "250 USDT", spot, "0.00500", "250.00000000"},
      {"spot market sell sends a quantity", bmSpot, marketSell, "250 USDT", spot, "0.00500"},
      {"another asset", bmSpot, limitBuy, "100 EUR", spot,
       "Size 100 EUR: an amount is given in USDT, BTCUSDT's quote asset."},
      {"less than one step", bmSpot, limitBuy, "0.01 USDT", spot,
       "Size 0.01 USDT comes to less than one step (0.00001) of BTCUSDT."},
      {"share of the free quote for a buy", bmSpot, limitBuy, "25%", spot, "0.00500"},
      {"share of the free quote as the amount of a market buy", bmSpot, marketBuy, "25 %", spot, "0.00500",
       "250.00000000"},
      {"share of the free base for a sell", bmSpot, marketSell, "25%", spot, "0.12500"},
      {"share without the account", bmSpot, limitBuy, "25%", unknown,
       "A size in % needs the account's balances, and they are not known yet (the account's user data is not "
       "connected): give a quantity or an amount."},
      {"above 100%", bmSpot, limitBuy, "150%", spot, "Size 150% is more than 100%."},
      {"zero share", bmSpot, limitBuy, "0%", spot, "Size 0% must be above 0."},
      {"USD-M amount", bmUSDT, limitBuy, "500 USDT", usdm, "0.010"},
      {"USD-M share of margin × leverage", bmUSDT, limitBuy, "25%", usdm, "0.050"},
      {"USD-M market order's share at the last price", bmUSDT, marketBuy, "25%", usdm, "0.050"},
      {"USD-M share without a reported leverage", bmUSDT, limitBuy, "25%", noLeverage,
       "A size in % needs the leverage of BTCUSDT, and the exchange has not reported it: give a quantity or "
       "an "
       "amount."},
      {"reduce-only share of the long position", bmUSDT, protectiveStop, "50%", usdm, "0.150"},
      {"reduce-only sell without a long position", bmUSDT, protectiveStop, "50%", shortPosition,
       "A reduce-only sell of 50% needs a long position in BTCUSDT, and there is none."},
      {"reduce-only buy of the short position", bmUSDT, reduceBuy, "100%", shortPosition, "0.300"},
      {"COIN-M amount in contracts, down to whole ones", bmCOIN, limitBuy, "250 USD", coin, "2"},
      {"COIN-M share: coin margin × leverage at the price, in contracts", bmCOIN, limitBuy, "25%", coin,
       "250"},
  };
  for (const TSizeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkyrOrderPlanInput input;
    input.Definition = &c.Order;
    input.ButtonName = "Order1";
    input.SizeText = c.Size;
    input.LastText = "50000";
    input.Market = c.Market;
    input.Basis = c.Basis;
    input.Rules = c.Market == bmSpot   ? Rules(kSpotInfo, "BTCUSDT")
                  : c.Market == bmCOIN ? Rules(kCoinmInfo, "BTCUSD_PERP")
                                       : Rules(kUsdmInfo, "BTCUSDT");
    const TkyrOrderPlanning planning = PlanTradeBarOrder(input);
    const std::string expected = c.Expected;
    if (std::isdigit(static_cast<unsigned char>(expected.front())) == 0) {
      EXPECT_EQ(planning.Refusal, expected);
      continue;
    }
    ASSERT_TRUE(planning) << planning.Refusal;
    EXPECT_EQ(planning.Plan->QuantityText, expected);
    EXPECT_EQ(planning.Plan->QuoteOrderQtyText, c.QuoteOrderQty);
    EXPECT_EQ(planning.Plan->SizeTyped, c.Size) << "the confirmation shows what was typed";
  }
}

TEST(ControllerPlan, TheBarShowsWhatTheSizeComesTo) {
  TkyrSizeBasis basis;
  basis.Known = true;
  basis.BaseAsset = "BTC";
  basis.QuoteAsset = "USDT";
  basis.FreeBase = 0.5;
  basis.FreeQuote = 1000;
  const TkyrTradeBarOrder market = Definition(tbotMarket, tbosBuy);
  TkyrOrderPlanInput input;
  input.Definition = &market;
  input.LastText = "50000";
  input.Rules = Rules(kSpotInfo, "BTCUSDT");
  input.Basis = basis;
  input.SizeText = "0.01";
  EXPECT_EQ(PreviewTradeBarSize(input), "") << "a quantity is what it says";
  input.SizeText = "250 USDT";
  EXPECT_EQ(PreviewTradeBarSize(input), "= 0.00500 BTC");
  input.SizeText = "25%";
  EXPECT_EQ(PreviewTradeBarSize(input), "= 0.00500 BTC (buy) / 0.12500 (sell)");
  input.Basis.Known = false;
  EXPECT_NE(PreviewTradeBarSize(input).find("needs the account's balances"), std::string::npos);
  // The status line names a market buy in the quote asset by its amount.
  input.Basis.Known = true;
  input.SizeText = "250 USDT";
  const TkyrOrderPlanning planning = PlanTradeBarOrder(input);
  ASSERT_TRUE(planning) << planning.Refusal;
  EXPECT_EQ(planning.Plan->Describe(), "BUY MARKET 250 USDT BTCUSDT");
}

}  // namespace
}  // namespace tradebar
