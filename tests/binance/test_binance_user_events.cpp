// Typed user data events from the exchange's texts: every market's order, balance and position events,
// the ends of a stream, and what must be ignored.
#include <gtest/gtest.h>

#include "binance/kyrBinance_UserData.h"

namespace {

using kyr::ParseBinanceUserEvents;

// The report sits under "event" with subscriptionId beside it, so the parser has to unwrap it and
// still carry the id into the event. The nested "zz" object at the end stands for a member the
// parser does not know; it must not disturb the fields around it.
TEST(BinanceUserEvents, SpotExecutionReportWrappedByTheWebSocketAPI) {
  const auto events = ParseBinanceUserEvents(
      R"({"subscriptionId":3,"event":{"e":"executionReport","E":1499405658658,"s":"ETHBTC","c":"mUvoqJxFIILMdfAW5iGSOW","S":"BUY","o":"LIMIT","f":"GTC","q":"1.00000000","p":"0.10264410","P":"0.00000000","F":"0.00000000","g":-1,"C":"","x":"TRADE","X":"PARTIALLY_FILLED","r":"NONE","i":4293153,"l":"0.30000000","z":"0.30000000","L":"0.10264410","n":"0.00010000","N":"BNB","T":1499405658657,"t":12,"w":true,"m":true,"O":1499405658657,"Z":"0.03079323","Y":"0.03079323","Q":"0.00000000","V":"NONE","eR":"NONE","zz":{"new":[1,2]}}})");
  // ASSERT, because the next line reads events[0], which an empty result would not have.
  ASSERT_EQ(events.size(), 1U);
  const auto& e = events[0];
  EXPECT_EQ(e.Kind, kyr::bueOrder);
  EXPECT_EQ(e.SubscriptionId, 3);
  EXPECT_EQ(e.EventTime, 1499405658658);
  const auto& o = e.Order;
  EXPECT_EQ(o.Symbol, "ETHBTC");
  EXPECT_EQ(o.Side, "BUY");
  EXPECT_EQ(o.Type, "LIMIT");
  EXPECT_EQ(o.Status, "PARTIALLY_FILLED");
  EXPECT_EQ(o.ExecutionType, "TRADE");
  EXPECT_EQ(o.OrderId, 4293153);
  EXPECT_EQ(o.ClientOrderId, "mUvoqJxFIILMdfAW5iGSOW");
  // "C" is sent as an empty string and has to arrive empty, not filled in from "c".
  EXPECT_EQ(o.OrigClientOrderId, "");
  EXPECT_EQ(o.ExecutedQty, "0.30000000");  // as sent
  // 0.03079323 / 0.30000000 = 0.1026441. A computed average loses its trailing zeros, unlike the
  // quantities and commission, which keep the exchange's text.
  EXPECT_EQ(o.AveragePrice, "0.1026441");  // Z ÷ z
  EXPECT_EQ(o.Commission, "0.00010000");
  EXPECT_EQ(o.CommissionAsset, "BNB");
  EXPECT_EQ(o.TradeId, 12);
  EXPECT_TRUE(o.Maker);
  EXPECT_EQ(o.ExpiryReason, "NONE");
}

// The loop compares only the kinds of events each text gives; the checks after it parse chosen
// rows again for their fields. Those rows are picked by position (0, 1, 2, 4, 5 and 7), so a new
// row belongs after them or the indexes have to move too.
TEST(BinanceUserEvents, FuturesOrderAlgoAccountAndStreamEnds) {
  struct TCase {
    const char* Text;
    // One entry per expected event, in order; an empty list means the text is ignored. An
    // ACCOUNT_UPDATE with balances and positions gives two events, the balance first, while an
    // empty "P" gives no position event.
    std::vector<kyr::TkyrBinanceUserEventKind> Kinds;
  };
  const TCase cases[] = {
      // Bare, as on a listen-key stream; "E" of listenKeyExpired as a string with the live spacing.
      {R"({"e":"ORDER_TRADE_UPDATE","E":1568879465651,"T":1568879465650,"o":{"s":"BTCUSDT","c":"TEST","S":"SELL","o":"MARKET","f":"GTC","q":"0.001","p":"0","ap":"64208.9","sp":"0","x":"TRADE","X":"FILLED","i":8886774,"l":"0.001","z":"0.001","L":"64208.9","N":"USDT","n":"0.02","T":1568879465650,"t":7,"b":"0","a":"0","m":false,"R":true,"wt":"CONTRACT_PRICE","ot":"MARKET","ps":"BOTH","cp":false,"rp":"1.5","V":"NONE","pm":"NONE","gtd":0,"er":"0"}})",
       {kyr::bueOrder}},
      {R"({"stream":"k","data":{"e":"ALGO_UPDATE","E":1,"T":2,"o":{"caid":"mine","aid":5000001,"at":"CONDITIONAL","o":"STOP_MARKET","s":"BTCUSDT","S":"SELL","ps":"BOTH","f":"GTC","q":"0.010","X":"TRIGGERED","ai":"","tp":"60000.00","p":"0","R":false,"rm":"","ia":false}}})",
       {kyr::bueOrder}},
      {R"({"e":"ACCOUNT_UPDATE","E":1564745798939,"T":1564745798938,"a":{"m":"ORDER","B":[{"a":"USDT","wb":"122624.12345678","cw":"100.12345678","bc":"50.12345678"}],"P":[{"s":"BTCUSDT","pa":"0.010","ep":"64208.9","bep":"64210","cr":"200","up":"-1.25","mt":"isolated","iw":"0.00000000","ps":"BOTH"}],"S":[]}})",
       {kyr::bueBalance, kyr::buePosition}},
      {R"({"e":"ACCOUNT_UPDATE","E":1,"T":1,"a":{"m":"DEPOSIT","B":[{"a":"USDT","wb":"1","cw":"1","bc":"1"}],"P":[]}})",
       {kyr::bueBalance}},
      {R"({"subscriptionId":0,"event":{"e":"outboundAccountPosition","E":1564034571105,"u":1564034571073,"B":[{"a":"ETH","f":"10000.000000","l":"0.000000"},{"a":"BTC","f":"1","l":"0.5"}]}})",
       {kyr::bueBalance}},
      {R"({"e":"balanceUpdate","E":1573200697110,"a":"BTC","d":"-100.00000000","T":1573200697068})",
       {kyr::bueBalance}},
      {R"({"subscriptionId":0,"event":{"e":"eventStreamTerminated","E":1728973001334}})",
       {kyr::bueStreamEnded}},
      {R"({"e": "listenKeyExpired","E": "1736996475556","listenKey": "WsCMN0a4"})", {kyr::bueStreamEnded}},
      // Ignored: other events, answers, market data, broken text, an event without its object.
      {R"({"subscriptionId":0,"event":{"e":"externalLockUpdate","E":1}})", {}},
      {R"({"e":"listStatus","E":1,"s":"BTCUSDT"})", {}},
      {R"({"id":"1","status":200,"result":{"subscriptionId":0}})", {}},
      {R"({"e":"24hrTicker","E":1,"s":"BTCUSDT","c":"1"})", {}},
      {R"({"e":"ORDER_TRADE_UPDATE","E":1,"o":"oops"})", {}},
      {R"({"e":"executionRep)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto events = ParseBinanceUserEvents(c.Text);
    // Comparing whole lists catches a missing, extra or reordered event at once, and the printed
    // text tells which row failed.
    std::vector<kyr::TkyrBinanceUserEventKind> kinds;
    for (const auto& e : events) kinds.push_back(e.Kind);
    EXPECT_EQ(kinds, c.Kinds) << c.Text;
  }

  const auto futures = ParseBinanceUserEvents(cases[0].Text)[0].Order;
  EXPECT_EQ(futures.Status, "FILLED");
  // This text has no cumulative quote amount to divide as spot does; the average is there as sent,
  // "ap" being 64208.9.
  EXPECT_EQ(futures.AveragePrice, "64208.9");
  EXPECT_EQ(futures.ExecutedQty, "0.001");
  EXPECT_EQ(futures.RealizedProfit, "1.5");
  EXPECT_TRUE(futures.ReduceOnly);
  EXPECT_FALSE(futures.Algo);
  const auto algo = ParseBinanceUserEvents(cases[1].Text)[0].Order;
  EXPECT_TRUE(algo.Algo);
  EXPECT_EQ(algo.Status, "TRIGGERED");
  // The conditional order's "aid" and "caid" land in the same fields as an ordinary order's ids,
  // and "tp" becomes the stop price. Algo is what tells the two sorts of id apart.
  EXPECT_EQ(algo.OrderId, 5000001);
  EXPECT_EQ(algo.ClientOrderId, "mine");
  EXPECT_EQ(algo.StopPrice, "60000.00");
  const auto account = ParseBinanceUserEvents(cases[2].Text);
  // The reason comes from "m" inside "a", the wallet balance from "wb" and the delta from "bc".
  EXPECT_EQ(account[0].Reason, "ORDER");
  EXPECT_EQ(account[0].Balances[0].WalletBalance, "122624.12345678");
  EXPECT_EQ(account[0].Balances[0].Delta, "50.12345678");
  // The position is in the second event, after the balances; at(0) throws if the list is empty
  // instead of reading past its end.
  const auto& position = account[1].Positions.at(0);
  EXPECT_EQ(position.Amount, "0.010");
  EXPECT_EQ(position.EntryPrice, "64208.9");
  EXPECT_EQ(position.UnrealizedProfit, "-1.25");
  const auto spot = ParseBinanceUserEvents(cases[4].Text)[0].Balances;
  // Both assets of the one message belong to a single event, so the size is checked before the
  // second is read.
  ASSERT_EQ(spot.size(), 2U);
  EXPECT_EQ(spot[1].Locked, "0.5");
  // The sign and the trailing zeros of the change are kept as sent.
  EXPECT_EQ(ParseBinanceUserEvents(cases[5].Text)[0].Balances[0].Delta, "-100.00000000");
  const auto expired = ParseBinanceUserEvents(cases[7].Text)[0];
  // "E" is a quoted string in this text and still has to become the integer time.
  EXPECT_EQ(expired.EventTime, 1736996475556);
  EXPECT_EQ(expired.ListenKey, "WsCMN0a4");
}

// Quote amount divided by quantity, both as decimal texts, with at most 8 decimal places and no
// trailing zeros: 642.08900000 / 0.01000000 gives "64208.9". A zero quantity, an unreadable number
// or an empty text gives "0" instead of an error.
TEST(BinanceUserEvents, AveragePriceIsExactDecimalDivision) {
  struct TCase {
    const char* Quote;
    const char* Qty;
    const char* Average;
  };
  // The fifth row is there for exactness: its result has 20 digits, more than a double can hold
  // precisely and above the largest signed 64-bit integer, so neither may be used for the
  // quotient.
  const TCase cases[] = {
      {"642.08900000", "0.01000000", "64208.9"},
      {"0.00000000", "0.00000000", "0"},  // nothing executed
      {"10", "3", "3.33333333"},
      {"20", "3", "6.66666667"},  // half up at the 8th place
      {"123456789012.12345678", "0.00000001", "12345678901212345678"},
      {"abc", "1", "0"},
      {"", "", "0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kyr::BinanceAveragePrice(c.Quote, c.Qty), c.Average) << c.Quote << " / " << c.Qty;
}

}  // namespace
