// The account model: the user data as a stream of typed records in, the status line of the clicked order,
// fill notices, the account field and the open orders out.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/uTradeBarAccount.h"

namespace tradebar {
namespace {

using kyr::TkyrBinanceOrderUpdate;
using kyr::TkyrBinanceUserEvent;

// The step of 3 decimals and the tick of 2 decimals shape the expected texts: a quantity of
// "0.01000000" reads 0.010 and a price of "64208.9" reads 64208.90. The futures cases use these
// rules too. BaseAsset and QuoteAsset stay unset, so the spot field has to get the assets from the
// symbol's name.
TkyrSymbolFilters SpotRules() {
  TkyrSymbolFilters rules;
  rules.Symbol = "BTCUSDT";
  rules.TickSize = 0.01;
  rules.TickDecimals = 2;
  rules.StepSize = 0.001;
  rules.StepDecimals = 3;
  return rules;
}

// An order update as the exchange sends it; what a case does not set stays as the exchange leaves it.
struct TUpdate {
  // Id 17 and client id "tb-1", the id Plan() gives, together stand for the clicked order: a case
  // that sets neither speaks of that order.
  std::int64_t Id = 17;
  const char* Status = "NEW";
  const char* Execution = "NEW";
  std::int64_t Time = 100;
  const char* Executed = "0.00000000";
  const char* Average = "0";
  const char* LastQty = "";
  const char* LastPrice = "";
  const char* Fee = "";
  const char* FeeAsset = "";
  const char* Client = "tb-1";
  // Set when a cancel request brought an id of its own: Client then holds the request's id and
  // this one the order's first id, by which the clicked order is still found.
  const char* OrigClient = "";
  // A conditional order. Order() then leaves the execution type empty, whatever Execution says.
  bool Algo = false;
  const char* Reason = "";
  const char* Symbol = "BTCUSDT";
  const char* Type = "LIMIT";
};

// Side and quantity are fixed, so each fill in the cases is a part of 0.010; the remaining values
// come from the case.
TkyrBinanceOrderUpdate Order(const TUpdate& u) {
  TkyrBinanceOrderUpdate o;
  o.Symbol = u.Symbol;
  o.Side = "BUY";
  o.Type = u.Type;
  o.Status = u.Status;
  // With no execution type, the account has to tell what happened to a conditional order from
  // Status alone.
  o.ExecutionType = u.Algo ? "" : u.Execution;
  o.ClientOrderId = u.Client;
  o.OrigClientOrderId = u.OrigClient;
  o.OrderId = u.Id;
  o.Quantity = "0.01000000";
  // A market order has no price of its own and carries a zero. The std::string makes this a
  // comparison of text; two const char* would compare addresses.
  o.Price = std::string(u.Type) == "MARKET" ? "0.00000000" : "64210.50000000";
  o.ExecutedQty = u.Executed;
  o.AveragePrice = u.Average;
  o.LastQty = u.LastQty;
  o.LastPrice = u.LastPrice;
  o.Commission = u.Fee;
  o.CommissionAsset = u.FeeAsset;
  o.RejectReason = u.Reason;
  o.TransactionTime = u.Time;
  o.Algo = u.Algo;
  return o;
}

// Time serves as both the event's and the order's time, so a case sets one number to make an
// update newer, older or simultaneous.
TkyrBinanceUserEvent Event(const TUpdate& u) {
  TkyrBinanceUserEvent event;
  event.Kind = kyr::bueOrder;
  event.EventTime = u.Time;
  event.Order = Order(u);
  return event;
}

// The price texts go into the status line as given, and stay empty where the order type has no
// such price. The client id has to match TUpdate's default, or the default updates would belong to
// another order.
TkyrOrderPlan Plan(TkyrTradeBarOrderType aType, const char* aLimit, const char* aStop = "") {
  TkyrOrderPlan plan;
  plan.Market = bmSpot;
  plan.Symbol = "BTCUSDT";
  plan.Type = aType;
  plan.Side = tbosBuy;
  plan.QuantityText = "0.010";
  plan.LimitPriceText = aLimit;
  plan.StopPriceText = aStop;
  plan.ClientOrderId = "tb-1";
  return plan;
}

// The complete fill of the clicked order. Time 200 is later than the default 100, so it counts as
// news after a default NEW. The average, 64208.90, differs from the limit, 64210.50, so a status
// line that showed the wrong one of the two would fail.
const TUpdate kFilledLimit{.Status = "FILLED",
                           .Execution = "TRADE",
                           .Time = 200,
                           .Executed = "0.01000000",
                           .Average = "64208.90000000",
                           .LastQty = "0.01000000",
                           .LastPrice = "64208.90000000",
                           .Fee = "0.0000100",
                           .FeeAsset = "BNB"};

// Each case feeds its updates one by one to a fresh account and checks the line after each, so a
// wrong state in between shows even when the last line is right.
TEST(AccountStatus, TheStatusLineFollowsTheClickedOrder) {
  struct TStep {
    TUpdate Update;
    // An empty text means that there is no line at all, not even the order's description.
    const char* Status;  // after the update
  };
  struct TCase {
    const char* Name;
    TkyrOrderPlan Plan;
    std::vector<TStep> Steps;
  };
  // In the partial fill case all three updates have time 150, so time cannot tell the repeat from
  // a new fill; the executed quantity can: 0.004, again 0.004, then 0.010. The fee is therefore
  // 0.0000040 + 0.0000060 = 0.0000100. In the market case NEW comes again at the same time as
  // FILLED and must not reopen the order. In the late case even a cancel at time 900, newer than
  // the fill at 200, leaves the order filled: a final state outranks the time.
  const std::vector<TCase> cases = {
      {"resting limit, then filled",
       Plan(tbotLimit, "64210.50"),
       {{{}, "open"}, {kFilledLimit, "filled 0.010 @ 64208.90, fee 0.0000100 BNB"}}},
      {"market order: NEW and FILLED at one time, in either order",
       Plan(tbotMarket, ""),
       {{{.Time = 300, .Type = "MARKET"}, "open"},
        {{.Status = "FILLED",
          .Execution = "TRADE",
          .Time = 300,
          .Executed = "0.01000000",
          .Average = "64208.9",
          .LastQty = "0.01",
          .LastPrice = "64208.9",
          .Fee = "0.01",
          .FeeAsset = "USDT",
          .Type = "MARKET"},
         "filled 0.010 @ 64208.90, fee 0.01 USDT"},
        {{.Time = 300, .Type = "MARKET"}, "filled 0.010 @ 64208.90, fee 0.01 USDT"}}},
      {"partial fills sum their fees; a repeated fill counts once",
       Plan(tbotLimit, "64210.50"),
       {{{.Status = "PARTIALLY_FILLED",
          .Execution = "TRADE",
          .Time = 150,
          .Executed = "0.004",
          .Average = "64209",
          .LastQty = "0.004",
          .LastPrice = "64209",
          .Fee = "0.0000040",
          .FeeAsset = "BNB"},
         "partially filled 0.004 @ 64209.00, fee 0.0000040 BNB"},
        {{.Status = "PARTIALLY_FILLED",
          .Execution = "TRADE",
          .Time = 150,
          .Executed = "0.004",
          .Average = "64209",
          .LastQty = "0.004",
          .LastPrice = "64209",
          .Fee = "0.0000040",
          .FeeAsset = "BNB"},
         "partially filled 0.004 @ 64209.00, fee 0.0000040 BNB"},
        {{.Status = "FILLED",
          .Execution = "TRADE",
          .Time = 150,
          .Executed = "0.010",
          .Average = "64208.5",
          .LastQty = "0.006",
          .LastPrice = "64208.2",
          .Fee = "0.0000060",
          .FeeAsset = "BNB"},
         "filled 0.010 @ 64208.50, fee 0.0000100 BNB"}}},
      {"a late update never moves an order back",
       Plan(tbotLimit, "64210.50"),
       {{kFilledLimit, "filled 0.010 @ 64208.90, fee 0.0000100 BNB"},
        {{.Time = 100}, "filled 0.010 @ 64208.90, fee 0.0000100 BNB"},
        {{.Status = "CANCELED", .Execution = "CANCELED", .Time = 900},
         "filled 0.010 @ 64208.90, fee 0.0000100 BNB"}}},
      {"cancelled by a request with a client id of its own",
       Plan(tbotLimit, "64210.50"),
       {{{}, "open"},
        {{.Status = "CANCELED",
          .Execution = "CANCELED",
          .Time = 400,
          .Client = "web_cancel",
          .OrigClient = "tb-1"},
         "canceled"}}},
      {"cancelled before the bar saw it open",
       Plan(tbotLimit, "64210.50"),
       {{{.Status = "CANCELED", .Execution = "CANCELED", .Time = 400, .Client = "x", .OrigClient = "tb-1"},
         "canceled"}}},
      {"rejected with the exchange's reason",
       Plan(tbotLimit, "64210.50"),
       {{{.Status = "REJECTED", .Execution = "REJECTED", .Reason = "INSUFFICIENT_BALANCE"},
         "rejected: INSUFFICIENT_BALANCE"}}},
      {"a conditional order through the algo service",
       Plan(tbotStop, "", "65000.00"),
       {{{.Id = 5, .Algo = true, .Type = "STOP_MARKET"}, "open"},
        {{.Id = 5, .Status = "CANCELED", .Time = 500, .Algo = true, .Type = "STOP_MARKET"}, "canceled"}}},
      {"another order's updates say nothing of the clicked one",
       Plan(tbotLimit, "64210.50"),
       {{{.Id = 99, .Client = "web_1"}, ""}, {{.Id = 98, .Client = "tb-1", .Symbol = "ETHUSDT"}, ""}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkyrTradeBarAccount account;
    account.SetSymbol(bmSpot, SpotRules());
    // The plan has to be known before the events, since its client id is what ties them to the
    // click.
    account.TrackOrder(c.Plan);
    EXPECT_EQ(account.OrderStatus(), "") << "nothing known before the first update";
    // For a limit plan this gives "BUY LIMIT 0.010 @ 64210.50 - ". No plan here has both prices,
    // so joining the two texts yields the one that is set; a market order has neither and gets no
    // " @ ".
    const std::string prefix = c.Plan.SideText() + " " + c.Plan.TypeText() + " 0.010" +
                               (c.Plan.Type == tbotMarket ? "" : " @ ") + c.Plan.LimitPriceText +
                               c.Plan.StopPriceText + " - ";
    for (std::size_t i = 0; i < c.Steps.size(); ++i) {
      SCOPED_TRACE(i);
      account.AccountEvent(Event(c.Steps[i].Update));
      const std::string expected = *c.Steps[i].Status != 0 ? prefix + c.Steps[i].Status : std::string();
      EXPECT_EQ(account.OrderStatus(), expected);
    }
  }
}

TEST(AccountNotices, EveryFillOfTheSymbolIsAnnouncedOnce) {
  TkyrTradeBarAccount account;
  account.SetSymbol(bmSpot, SpotRules());
  // At login: an order partly filled before it is no news.
  kyr::TkyrBinanceAccountSnapshot login;
  // The 0.002 executed at login becomes the base from which later fills of order 1 are counted.
  login.OpenOrders = {Order(
      {.Id = 1, .Status = "PARTIALLY_FILLED", .Executed = "0.002", .Average = "64000", .Client = "web_1"})};
  account.AccountSnapshot(login);
  EXPECT_TRUE(account.TakeNotices().empty());

  // Placed elsewhere, filled in two trades (one repeated), and an order of another symbol.
  const TUpdate first{.Id = 1,
                      .Status = "PARTIALLY_FILLED",
                      .Execution = "TRADE",
                      .Time = 200,
                      .Executed = "0.006",
                      .Average = "64100",
                      .LastQty = "0.004",
                      .LastPrice = "64150.25",
                      .Client = "web_1"};
  // Executed goes from 0.002 to 0.006, which is the trade of 0.004. The same event again brings
  // the executed quantity no further, so it adds no second notice.
  account.AccountEvent(Event(first));
  account.AccountEvent(Event(first));
  account.AccountEvent(Event({.Id = 3,
                              .Status = "FILLED",
                              .Execution = "TRADE",
                              .Time = 210,
                              .Executed = "1",
                              .LastQty = "1",
                              .LastPrice = "3000",
                              .Symbol = "ETHUSDT"}));
  std::vector<TkyrAccountNotice> notices = account.TakeNotices();
  ASSERT_EQ(notices.size(), 1U);
  // Quantity and price are those of the last trade, 0.004 at 64150.25, not the order's average of
  // 64100; the brackets hold the total so far.
  EXPECT_EQ(notices[0].Text, "BTCUSDT BUY LIMIT filled 0.004 @ 64150.25 (0.006 of 0.010)");
  // No plan has been given to TrackOrder yet, so no fill can be the clicked order's.
  EXPECT_FALSE(notices[0].Tracked);

  // A fill while the stream was down shows in the next snapshot: announced at its average price.
  account.AccountStreamState(false);
  kyr::TkyrBinanceAccountSnapshot again;
  // A snapshot carries no last trade, so the fill has to come from the totals: 0.008 now less the
  // 0.006 known before gives 0.002.
  again.OpenOrders = {Order({.Id = 1,
                             .Status = "PARTIALLY_FILLED",
                             .Time = 300,
                             .Executed = "0.008",
                             .Average = "64120.5",
                             .Client = "web_1"})};
  // Up comes before the snapshot, the order in which the feed reports a new connection.
  account.AccountStreamState(true);
  account.AccountSnapshot(again);
  notices = account.TakeNotices();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].Text, "BTCUSDT BUY LIMIT filled 0.002 @ 64120.50 (0.008 of 0.010)");

  // The clicked order's fill is marked, so that the bar does not say it twice.
  account.TrackOrder(Plan(tbotLimit, "64210.50"));
  account.AccountEvent(Event(kFilledLimit));
  notices = account.TakeNotices();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_TRUE(notices[0].Tracked);
  // A complete fill needs no "(0.010 of 0.010)" after it, and the fee is left to the status line.
  EXPECT_EQ(notices[0].Text, "BTCUSDT BUY LIMIT filled 0.010 @ 64208.90");
  // Taking the notices empties the list, so a second call right after finds none.
  EXPECT_TRUE(account.TakeNotices().empty());
}

TEST(AccountOrders, SnapshotEventsAndAReconnection) {
  TkyrTradeBarAccount account;
  account.SetSymbol(bmUSDT, SpotRules());
  account.TrackOrder(Plan(tbotLimit, "64210.50"));
  kyr::TkyrBinanceAccountSnapshot login;
  // The second order has the default client id "tb-1": the snapshot alone is enough to show the
  // clicked order as open, without any event for it. Order 7 is a conditional one and comes from
  // the same list.
  login.OpenOrders = {Order({.Id = 1, .Time = 10, .Client = "web_1"}), Order({.Id = 17, .Time = 20}),
                      Order({.Id = 7, .Time = 30, .Client = "algo_1", .Algo = true, .Type = "STOP_MARKET"})};
  account.AccountSnapshot(login);
  ASSERT_EQ(account.OpenOrders().size(), 3U);
  EXPECT_EQ(account.OrderStatus(), "BUY LIMIT 0.010 @ 64210.50 - open");
  // The snapshot's orders come again as events: nothing changes.
  account.AccountEvent(Event({.Id = 1, .Time = 10, .Client = "web_1"}));
  // Time 40 is newer than the 10 known for order 1, and CANCELED is final, so the order leaves the
  // list.
  account.AccountEvent(
      Event({.Id = 1, .Status = "CANCELED", .Execution = "CANCELED", .Time = 40, .Client = "web_1"}));
  std::vector<TkyrBinanceOrderUpdate> open = account.OpenOrders();
  ASSERT_EQ(open.size(), 2U);
  // The list is not sorted by id: 17, with time 20, stands before 7, with time 30.
  EXPECT_EQ(open[0].OrderId, 17);
  EXPECT_TRUE(open[1].Algo) << "conditional orders are listed too";
  // An algo order and a plain order may share an id.
  account.AccountEvent(Event({.Id = 7, .Time = 50, .Client = "web_2"}));
  // These are 17, the conditional 7 and the plain 7. An order's key is thus its id together with
  // Algo; with the id alone the new order would overwrite the conditional one.
  EXPECT_EQ(account.OpenOrders().size(), 3U);

  // Down: the clicked order and the algo order close meanwhile, a new one opens.
  account.AccountStreamState(false);
  EXPECT_FALSE(account.UserDataUp());
  account.AccountStreamState(true);
  kyr::TkyrBinanceAccountSnapshot again;
  // After a reconnection the snapshot is the whole truth: 17 and the conditional 7 are not in it
  // and so are closed, while 8 is new.
  again.OpenOrders = {Order({.Id = 7, .Time = 50, .Client = "web_2"}),
                      Order({.Id = 8, .Time = 60, .Client = "web_3"})};
  account.AccountSnapshot(again);
  open = account.OpenOrders();
  ASSERT_EQ(open.size(), 2U);
  EXPECT_EQ(open[0].OrderId, 7);
  // The 7 that remains is the plain one, so the comparison with the snapshot has to look at Algo
  // as well.
  EXPECT_FALSE(open[0].Algo);
  EXPECT_EQ(open[1].OrderId, 8);
  // A snapshot lists open orders and does not say how a missing one ended, so the line claims
  // neither a fill nor a cancel.
  EXPECT_EQ(account.OrderStatus(), "BUY LIMIT 0.010 @ 64210.50 - no longer open");
  EXPECT_TRUE(account.UserDataUp());
  // The end of a stream is a stream down.
  TkyrBinanceUserEvent ended;
  ended.Kind = kyr::bueStreamEnded;
  account.AccountEvent(ended);
  EXPECT_FALSE(account.UserDataUp());
}

// The login's snapshot may come before the login has said which symbol it is.
TEST(AccountOrders, WhatCameBeforeTheSymbolIsKeptForIt) {
  TkyrTradeBarAccount account;
  kyr::TkyrBinanceAccountSnapshot login;
  login.OpenOrders = {Order({.Id = 1}), Order({.Id = 2, .Symbol = "ETHUSDT"})};
  // The braces fill the fields by position: symbol, side, amount, entry price, one left empty,
  // then the unrealized profit. A change in the struct's field order would change what these
  // values mean.
  login.Positions = {{"BTCUSDT", "BOTH", "0.5", "60000", "", "10", "", "", ""},
                     {"ETHUSDT", "BOTH", "2", "3000", "", "1", "", "", ""}};
  account.AccountSnapshot(login);
  // Now the kept snapshot is narrowed to the symbol: one of two orders and one of two positions
  // remain.
  account.SetSymbol(bmUSDT, SpotRules());
  ASSERT_EQ(account.OpenOrders().size(), 1U);
  EXPECT_EQ(account.OpenOrders()[0].OrderId, 1);
  EXPECT_EQ(account.AccountField().Text, "LONG 0.500 @ 60000.00 PnL +10.00");
}

// With side "BOTH" the sign of aAmount gives the direction: "-0.250" is a short of 0.250.
kyr::TkyrBinancePosition Position(const char* aSide, const char* aAmount, const char* aEntry,
                                  const char* aProfit, const char* aSymbol = "BTCUSDT") {
  kyr::TkyrBinancePosition p;
  p.Symbol = aSymbol;
  p.PositionSide = aSide;
  p.Amount = aAmount;
  p.EntryPrice = aEntry;
  p.UnrealizedProfit = aProfit;
  return p;
}

TEST(AccountField, SpotBalancesAndFuturesPositions) {
  TkyrTradeBarAccount spot;
  spot.SetSymbol(bmSpot, SpotRules());
  EXPECT_EQ(spot.AccountField().Text, "") << "nothing before the account is known";
  kyr::TkyrBinanceAccountSnapshot balances;
  // The first amount of each entry is the one shown: USDT reads 1000.50, and the 10 in the second
  // is not added. BTC is not listed at all.
  balances.Balances = {{"USDT", "1000.50000000", "10.00000000", "", "", ""},
                       {"BNB", "1.00000000", "0", "", "", ""}};
  spot.AccountSnapshot(balances);
  EXPECT_EQ(spot.AccountField().Text, "BTC 0.000 | USDT 1000.50") << "an asset not held is 0";
  TkyrBinanceUserEvent position;  // outboundAccountPosition
  position.Kind = kyr::bueBalance;
  position.EventTime = 500;
  // These amounts replace the earlier ones. With the symbol's decimals, 0.01234567 reads 0.012.
  position.Balances = {{"BTC", "0.01234567", "0", "", "", ""}, {"USDT", "358.25", "0", "", "", ""}};
  spot.AccountEvent(position);
  TkyrBinanceUserEvent deposit;  // balanceUpdate
  deposit.Kind = kyr::bueBalance;
  deposit.EventTime = 600;
  // This entry has no amount, just a change in its fourth field, which is added to what is known:
  // 358.25 + 100 = 458.25.
  deposit.Balances = {{"USDT", "", "", "100.00000000", "", ""}};
  spot.AccountEvent(deposit);
  TkyrBinanceUserEvent late = position;
  // Older than the balances of time 500, so the 5 BTC below must not replace them.
  late.EventTime = 400;
  late.Balances = {{"BTC", "5", "0", "", "", ""}};
  spot.AccountEvent(late);
  TkyrAccountField field = spot.AccountField();
  EXPECT_EQ(field.Text, "BTC 0.012 | USDT 458.25");
  EXPECT_EQ(field.Sign, asNone);
  EXPECT_FALSE(field.Stale);
  spot.AccountStreamState(false);
  EXPECT_TRUE(spot.AccountField().Stale);
  EXPECT_EQ(spot.AccountField().Text, "BTC 0.012 | USDT 458.25") << "kept, dimmed";

  struct TCase {
    const char* Name;
    TkyrBinanceMarket Market;
    std::vector<kyr::TkyrBinancePosition> Positions;
    const char* Text;
    // The sign follows the direction and not the profit: a short at a loss is asShort. With both
    // sides held, long first, it is asLong.
    TkyrAccountSign Sign;
  };
  // Profit has 2 decimals on the USDT-margined market, so 1.2345 reads +1.23. In the coin that
  // would leave nothing of 0.00001234, hence 8 decimals there.
  const std::vector<TCase> cases = {
      {"long",
       bmUSDT,
       {Position("BOTH", "0.010", "64210.5", "1.2345")},
       "LONG 0.010 @ 64210.50 PnL +1.23",
       asLong},
      {"short at a loss",
       bmUSDT,
       {Position("BOTH", "-0.250", "64000", "-12.5")},
       "SHORT 0.250 @ 64000.00 PnL -12.50",
       asShort},
      {"flat, and another symbol's position",
       bmUSDT,
       {Position("BOTH", "0.000", "0.0", "0.00"), Position("BOTH", "1", "3000", "5", "ETHUSDT")},
       "No position",
       asNone},
      {"coin-margined: profit in the coin",
       bmCOIN,
       {Position("BOTH", "3", "64000.1", "0.00001234")},
       "LONG 3.000 @ 64000.10 PnL +0.00001234",
       asLong},
      {"hedge mode: both sides",
       bmUSDT,
       {Position("LONG", "0.020", "64000", "2"), Position("SHORT", "-0.010", "65000", "-1")},
       "LONG 0.020 @ 64000.00 PnL +2.00 | SHORT 0.010 @ 65000.00 PnL -1.00",
       asLong},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TkyrTradeBarAccount futures;
    futures.SetSymbol(c.Market, SpotRules());
    kyr::TkyrBinanceAccountSnapshot snapshot;
    snapshot.Positions = c.Positions;
    futures.AccountSnapshot(snapshot);
    EXPECT_EQ(futures.AccountField().Text, c.Text);
    EXPECT_EQ(futures.AccountField().Sign, c.Sign);
  }
  // A quote asset the bar does not know: the assets held make the symbol's name.
  TkyrSymbolFilters odd = SpotRules();
  odd.Symbol = "ABCXYZ";
  TkyrTradeBarAccount other;
  other.SetSymbol(bmSpot, odd);
  kyr::TkyrBinanceAccountSnapshot held;
  // The quote asset is listed first, so the order in the text, ABC before XYZ, has to come from
  // the symbol's name and not from this list.
  held.Balances = {{"XYZ", "5", "0", "", "", ""}, {"ABC", "1.5", "0", "", "", ""}};
  other.AccountSnapshot(held);
  EXPECT_EQ(other.AccountField().Text, "ABC 1.500 | XYZ 5.00");

  // A position event replaces its side's position.
  TkyrTradeBarAccount futures;
  futures.SetSymbol(bmUSDT, SpotRules());
  // An empty snapshot still makes the account known: the field says "No position", where before a
  // snapshot it would have nothing to say.
  futures.AccountSnapshot({});
  EXPECT_EQ(futures.AccountField().Text, "No position");
  TkyrBinanceUserEvent update;
  update.Kind = kyr::buePosition;
  update.Positions = {Position("BOTH", "-0.010", "64300", "0.5")};
  futures.AccountEvent(update);
  EXPECT_EQ(futures.AccountField().Text, "SHORT 0.010 @ 64300.00 PnL +0.50");
}

TEST(AccountField, SymbolsSplitIntoTheirAssets) {
  // BTC, FDUSD and USD are missing here although cases below end in them: those quotes have to be
  // recognized without being held, while XYZ is found through this list.
  const std::vector<std::string> held = {"ABC", "XYZ", "USDT"};
  struct TCase {
    const char* Symbol;
    const char* Base;
    const char* Quote;
  };
  // "BTCFDUSD" ends in both USD and FDUSD, and the longer one has to win, or the base would be
  // BTCFD. "_PERP" is no part of the quote. "USDT" alone leaves no base, so both parts come back
  // empty, as for a name with no known ending.
  for (const TCase& c : std::vector<TCase>{{"BTCUSDT", "BTC", "USDT"},
                                           {"ETHBTC", "ETH", "BTC"},
                                           {"BTCFDUSD", "BTC", "FDUSD"},
                                           {"BTCUSD_PERP", "BTC", "USD"},
                                           {"ABCXYZ", "ABC", "XYZ"},
                                           {"QQQWWW", "", ""},
                                           {"USDT", "", ""}}) {
    SCOPED_TRACE(c.Symbol);
    const auto [base, quote] = SplitSymbolAssets(c.Symbol, held);
    EXPECT_EQ(base, c.Base);
    EXPECT_EQ(quote, c.Quote);
  }
}

// A switch to another symbol: the new symbol's snapshot lists its orders, the clicked order of the old one
// stays followed (told with its own symbol and decimals, closed by none of the new symbol's snapshots) and
// any other order of the old one goes; the spot field names the exchange's assets, not a guess from the
// name ("BTCAUSD" would read as BTCA and USD).
TEST(AccountOrders, ASwitchKeepsTheClickedOrderOfTheOldSymbol) {
  TkyrTradeBarAccount account;
  account.SetSymbol(bmSpot, SpotRules());
  account.TrackOrder(Plan(tbotLimit, "64210.50"));
  kyr::TkyrBinanceAccountSnapshot login;
  // The first order is all defaults, which makes it the clicked one; order 2 is the one that has
  // to go with the switch.
  login.OpenOrders = {Order({}), Order({.Id = 2, .Client = "web_1"})};
  login.Balances = {{"BTC", "0.5", "", "", "", ""}, {"AUSD", "100", "", "", "", ""}};
  account.AccountSnapshot(login);
  ASSERT_EQ(account.OpenOrders().size(), 2U);

  TkyrSymbolFilters next;
  next.Symbol = "BTCAUSD";
  next.BaseAsset = "BTC";
  next.QuoteAsset = "AUSD";
  // Both numbers of decimals differ from the old symbol's 2 and 3, so the texts show whose rules
  // were used: the field reads 0.50000 and 100.0, the old order's line keeps 0.010 and 64210.50.
  next.TickDecimals = 1;
  next.StepDecimals = 5;
  account.AccountSymbolSwitched(next);
  kyr::TkyrBinanceAccountSnapshot switched;
  switched.OpenOrders = {Order({.Id = 30, .Client = "web_2", .Symbol = "BTCAUSD"})};
  switched.Balances = login.Balances;
  account.AccountSnapshot(switched);
  const std::vector<TkyrBinanceOrderUpdate> open = account.OpenOrders();
  // The list is for the current symbol: order 17 is still followed for its status line but no
  // longer listed.
  ASSERT_EQ(open.size(), 1U);
  EXPECT_EQ(open[0].OrderId, 30);
  EXPECT_EQ(account.OrderStatus(), "BTCUSDT BUY LIMIT 0.010 @ 64210.50 - open");
  EXPECT_EQ(account.AccountField().Text, "BTC 0.50000 | AUSD 100.0");

  account.AccountEvent(Event(kFilledLimit));
  EXPECT_EQ(account.OrderStatus(),
            "BTCUSDT BUY LIMIT 0.010 @ 64210.50 - filled 0.010 @ 64208.90, fee 0.0000100 BNB");
  const std::vector<TkyrAccountNotice> notices = account.TakeNotices();
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0].Text, "BTCUSDT BUY LIMIT filled 0.010 @ 64208.90");
  // The old symbol's other order is gone: its updates are no news here.
  account.AccountEvent(Event({.Id = 2,
                              .Status = "FILLED",
                              .Execution = "TRADE",
                              .Time = 300,
                              .Executed = "0.010",
                              .LastQty = "0.010",
                              .LastPrice = "64000",
                              .Client = "web_1"}));
  EXPECT_TRUE(account.TakeNotices().empty());
}

// The feed's threads and the window's reads at once (run under TSan); the callback comes on the feeder.
TEST(AccountThreads, FedOnOneThreadReadOnAnother) {
  TkyrTradeBarAccount account;
  account.SetSymbol(bmSpot, SpotRules());
  account.TrackOrder(Plan(tbotLimit, "64210.50"));
  std::atomic<int> changes{0};
  // Not atomic: the callback writes it on the feeder's thread, and it is read after join(), which
  // orders the two.
  std::thread::id caller;
  account.SetOnChange([&] {
    caller = std::this_thread::get_id();
    ++changes;
  });
  std::thread feeder([&] {
    for (int i = 1; i <= 200; ++i) {
      // Ids 1001 to 1200, each a new open order. The client id "web" keeps them apart from the
      // clicked order.
      account.AccountEvent(Event({.Id = 1000 + i, .Time = i, .Client = "web"}));
      // Down on odd turns and up on even ones, so that the readers meet both states; the last
      // turn, 200, leaves the stream up.
      account.AccountStreamState(i % 2 == 0);
    }
    account.AccountEvent(Event(kFilledLimit));
  });
  const std::thread::id feederId = feeder.get_id();
  std::size_t seen = 0;
  // The reads go on until every order has arrived. This relies on a stream going down not emptying
  // the list, as half of the turns report one.
  while (seen < 200) {
    seen = account.OpenOrders().size();
    (void)account.AccountField();
    (void)account.OrderStatus();
    (void)account.TakeNotices();
  }
  feeder.join();
  // The callback refers to changes and caller, which are destroyed before the account, so it is
  // taken out while they still exist.
  account.SetOnChange(nullptr);
  // 200 orders, 200 stream states and the final fill make 401 calls; the check allows for more
  // than one callback per call.
  EXPECT_GE(changes.load(), 401);
  EXPECT_EQ(caller, feederId);
  EXPECT_EQ(account.OrderStatus(), "BUY LIMIT 0.010 @ 64210.50 - filled 0.010 @ 64208.90, fee 0.0000100 BNB");
}

}  // namespace
}  // namespace tradebar
