/*
 * Takes the orders of the simulated accounts from acceptance to their end, moving balances,
 * positions and margin and publishing the user events on the way. PlaceOrder checks a draft,
 * stores it, and then fills it, expires it or leaves it open; MatchMarket later compares open
 * orders and algo orders with the current prices and triggers or fills them. FillOrder and
 * CancelOrder both take an order out of openOrders, while its record stays in account.orders. They
 * must be given the stored order, not a copy, or the change of state is lost. Balances and
 * positions are updated before the events that report them.
 */
#include "sim_orders.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "sim_exchange.h"
#include "sim_payloads.h"

namespace exsim {

namespace {

const std::string kInsufficient = "Account has insufficient balance for requested action.";

Dec Abs(Dec v) {
  return v < 0 ? -v : v;
}

// Whether the order (once triggered) is a limit order: spot TAKE_PROFIT is a market order, futures
// TAKE_PROFIT a limit order.
bool BecomesLimit(const Order& o) {
  // Reads origType because type is overwritten with LIMIT or MARKET once a futures order triggers.
  const std::string& t = o.origType;
  if (t == "LIMIT" || t == "LIMIT_MAKER") return true;
  if (o.venue == Venue::Spot) return t == "STOP_LOSS_LIMIT" || t == "TAKE_PROFIT_LIMIT";
  return t == "STOP" || t == "TAKE_PROFIT";
}

// Coin-margined profit in the base coin: amount × contractSize × (1/entry − 1/exit).
Dec CoinProfit(Dec amount, Dec contractSize, Dec entry, Dec exit) {
  if (entry == 0 || exit == 0) return 0;
  // One division by the scale keeps num at scale 10^16 and den at 10^8, so the quotient is a Dec
  // again. 10 contracts of 100 from 50000 to 60000: num is 10^23, den is 3 × 10^17, the result
  // 333333, or 0.00333333 coins. The first product is already 10^19, too large for 64 bits. A
  // negative amount (short) flips the sign.
  const Wide num = static_cast<Wide>(amount) * contractSize / kDecScale * (exit - entry);
  const Wide den = static_cast<Wide>(entry) * exit / kDecScale;
  return static_cast<Dec>(num / den);
}

}  // namespace

// Reduces each random byte modulo the 62 letters and digits, giving an id of 22 characters.
// PlaceOrder uses it when the client sent no id.
std::string NewClientOrderId() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 22> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string id;
  for (const unsigned char b : bytes) id += kAlphabet[b % kAlphabet.size()];
  return id;
}

// Reaching the stop price exactly counts as triggered. With a stop at 100, a BUY stop or SELL
// take-profit fires at 100 or above, a SELL stop or BUY take-profit at 100 or below. The prefix
// test covers the limit and market variants of TAKE_PROFIT. The type is not checked for having a
// stop at all, so callers must first rule out orders already marked triggered.
bool StopTriggered(const std::string& type, bool buy, Dec stopPrice, Dec ref) {
  const bool takeProfit = type.rfind("TAKE_PROFIT", 0) == 0;
  const bool rising = buy != takeProfit;  // BUY stop-loss and SELL take-profit wait for a rise
  return rising ? ref >= stopPrice : ref <= stopPrice;
}

namespace {

// Whether an untriggered order fires at reference price ref; a trailing stop follows the best price
// since its activation and fires on a retrace of callbackRate percent.
bool ConditionFires(Order& o, Dec ref) {
  if (o.origType != "TRAILING_STOP_MARKET") return StopTriggered(o.origType, o.IsBuy(), o.stopPrice, ref);
  // A trailExtreme of 0 marks a trailing stop that is not active yet. It starts at once without an
  // activatePrice, else when a BUY sees the price fall to it or a SELL sees it rise to it.
  if (o.trailExtreme == 0 &&
      (o.activatePrice == 0 || (o.IsBuy() ? ref <= o.activatePrice : ref >= o.activatePrice))) {
    o.trailExtreme = ref;
  }
  if (o.trailExtreme == 0) return false;
  // The extreme moves before the comparison and is kept in the order, so this has to run on every
  // price change or a peak is missed. A SELL with extreme 100 and callbackRate 1 has a band of 1
  // and fires at 99 or below.
  o.trailExtreme = o.IsBuy() ? std::min(o.trailExtreme, ref) : std::max(o.trailExtreme, ref);
  const Dec band = MulDec(o.trailExtreme, o.callbackRate) / 100;
  return o.IsBuy() ? ref >= o.trailExtreme + band : ref <= o.trailExtreme - band;
}

}  // namespace

// Decides which wallet entry a position belongs to: margin, profit and futures fees are all booked
// in this asset.
std::string Core::MarginAsset(const Market& m) const {
  return m.venue == Venue::CoinM ? m.info.base : m.info.quote;
}

// Valued at the mark price, not the last trade. The signed amount makes shorts come out right: -2
// from entry 100 at mark 90 is -2 × -10 = 20.
Dec Core::Unrealized(const Position& p, const Market& m) const {
  if (p.amount == 0) return 0;
  if (m.venue == Venue::CoinM) return CoinProfit(p.amount, m.info.contractSize, p.entryPrice, m.markPrice);
  return MulDec(p.amount, m.markPrice - p.entryPrice);
}

// Position value at the mark price divided by leverage: 2 at 110 with leverage 10 ties up 22. The
// leverage must not be 0, as this is a plain integer division.
Dec Core::InitialMargin(const Account& account, Venue venue, const Position& p, const Market& m) const {
  const int lev = account.LeverageOf(venue, p.symbol);
  return m.Notional(Abs(p.amount), m.markPrice) / lev;
}

// Margin reserved for open orders in one asset. Orders that can only shrink a position are
// skipped. The value uses the limit price, else the stop price, else the last price, and opposite
// sides are added up without netting. Every id in openOrders must exist in account.orders, because
// at() throws otherwise.
Dec Core::OpenOrderMargin(const Account& account, Venue venue, const std::string& asset) {
  Dec sum = 0;
  for (const std::int64_t id : account.openOrders) {
    const Order& o = account.orders.at(id);
    if (o.venue != venue || o.reduceOnly || o.closePosition) continue;
    Market* m = FindMarket(venue, o.symbol);
    if (m == nullptr || MarginAsset(*m) != asset) continue;
    const Dec p = o.price != 0 ? o.price : (o.stopPrice != 0 ? o.stopPrice : m->price);
    sum += m->Notional(o.qty - o.executed, p) / account.LeverageOf(venue, o.symbol);
  }
  return sum;
}

// Wallet plus unrealized profit, less position margin and open order margin. With a wallet of
// 1000, 2 held from 100 at mark 110, leverage 10 and 50 reserved by orders: 1000 + 20 - 22 - 50 =
// 948. Losses count too, so the result can be negative.
Dec Core::AvailableBalance(Account& account, Venue venue, const std::string& asset) {
  FuturesBook& book = account.Book(venue);
  Dec available = book.wallet[asset];
  for (const auto& [key, p] : book.positions) {
    Market* m = FindMarket(venue, p.symbol);
    if (m == nullptr || MarginAsset(*m) != asset || p.amount == 0) continue;
    available += Unrealized(p, *m) - InitialMargin(account, venue, p, *m);
  }
  return available - OpenOrderMargin(account, venue, asset);
}

// Moves the funds from free to locked in full or not at all. A BUY of 0.5 at 100 locks 50 of the
// quote asset, a SELL of 0.5 locks 0.5 of the base. The amount is remembered in order.locked,
// overwriting what was there, so the order must not hold a lock already.
bool Core::SpotLock(Account& account, Order& order, Market& m) {
  Dec amount = 0;
  std::string asset;
  if (order.IsBuy()) {
    const Dec p = order.price != 0 ? order.price : order.stopPrice;
    amount = MulDec(order.qty, p);
    asset = m.info.quote;
  } else {
    amount = order.qty;
    asset = m.info.base;
  }
  Balance& b = account.spot[asset];
  if (b.free < amount) return false;
  b.free -= amount;
  b.locked += amount;
  order.locked = amount;
  return true;
}

// Returns exactly the amount noted by SpotLock and clears the note, so a second call changes
// nothing.
void Core::SpotUnlock(Account& account, Order& order, Market& m) {
  if (order.locked == 0) return;
  Balance& b = account.spot[order.IsBuy() ? m.info.quote : m.info.base];
  b.locked -= order.locked;
  b.free += order.locked;
  order.locked = 0;
}

// Callers pass tradeId -1 and zero amounts for events without a trade. An empty commissionAsset
// becomes the margin asset on futures. Update the order first, since the payload is built from it
// as it stands.
void Core::EmitOrderEvent(Account& account, const Order& order, const std::string& execType, Dec lastQty,
                          Dec lastPrice, Dec commission, const std::string& commissionAsset,
                          std::int64_t tradeId, bool maker, std::int64_t now) {
  Market* m = FindMarket(order.venue, order.symbol);
  if (m == nullptr) return;
  if (order.venue == Venue::Spot) {
    PublishUser(account, order.venue,
                ExecutionReport(*m, order, execType, lastQty, lastPrice, commission, commissionAsset, tradeId,
                                maker, now));
  } else {
    PublishUser(
        account, order.venue,
        OrderTradeUpdate(*m, order, execType, lastQty, lastPrice, commission,
                         commissionAsset.empty() ? MarginAsset(*m) : commissionAsset, tradeId, maker, now));
  }
}

// Reports the resulting balances of the named assets, not the differences, so call it after the
// last balance change.
void Core::EmitSpotBalances(Account& account, const std::vector<std::string>& assets, std::int64_t now) {
  account.updateTime = now;
  Json b = Json::array();
  for (const std::string& a : assets) {
    const Balance& bal = account.spot[a];
    b.push_back({{"a", a}, {"f", MoneyText(bal.free)}, {"l", MoneyText(bal.locked)}});
  }
  PublishUser(account, Venue::Spot, Json{{"e", "outboundAccountPosition"}, {"E", now}, {"u", now}, {"B", b}});
}

// Reads wallet and position back from the account, so both must already hold their new values. The
// position is reported even when its amount has dropped to 0.
void Core::EmitFuturesAccount(Account& account, Venue venue, const std::string& symbol,
                              const std::string& positionSide, const std::string& reason, std::int64_t now) {
  Market* m = FindMarket(venue, symbol);
  if (m == nullptr) return;
  const std::string asset = MarginAsset(*m);
  const Dec wallet = account.Book(venue).wallet[asset];
  Position& p = account.PositionOf(venue, symbol, positionSide);
  const bool isolated = account.Book(venue).isolated[symbol];
  Json a{{"m", reason},
         {"B", Json::array(
                   {Json{{"a", asset}, {"wb", MoneyText(wallet)}, {"cw", MoneyText(wallet)}, {"bc", "0"}}})},
         {"P", Json::array({Json{{"s", symbol},
                                 {"pa", QtyText(*m, p.amount)},
                                 {"ep", PriceText(*m, p.entryPrice)},
                                 {"bep", PriceText(*m, p.entryPrice)},
                                 {"cr", MoneyText(p.realized)},
                                 {"up", MoneyText(Unrealized(p, *m))},
                                 {"mt", isolated ? "isolated" : "cross"},
                                 {"iw", MoneyText(isolated ? p.isolatedMargin : 0)},
                                 {"ps", positionSide}}})}};
  Json ev{{"e", "ACCOUNT_UPDATE"}, {"E", now}, {"T", now}};
  if (venue == Venue::CoinM) ev["i"] = "SfsR";
  ev["a"] = std::move(a);
  PublishUser(account, venue, ev);
}

// Ends an order with any final status; a status other than CANCELED is announced with the
// execution type EXPIRED.
void Core::CancelOrder(Account& account, Order& order, std::int64_t now, const std::string& status) {
  Market* m = FindMarket(order.venue, order.symbol);
  order.status = status;
  order.updateTime = now;
  account.openOrders.erase(order.id);
  // Noted beforehand because SpotUnlock sets order.locked to 0, and the balance event below is
  // sent only if funds moved.
  const bool unlocked = order.venue == Venue::Spot && m != nullptr && order.locked != 0;
  if (unlocked) SpotUnlock(account, order, *m);
  EmitOrderEvent(account, order, status == "CANCELED" ? "CANCELED" : "EXPIRED", 0, 0, 0, "", -1, false, now);
  if (unlocked) EmitSpotBalances(account, {m->info.base, m->info.quote}, now);
}

// Called when one leg of an order list triggers or fills: expires the other open legs, closes the
// list and publishes its status.
void Core::FinishListLeg(Account& account, Order& leg, std::int64_t now) {
  const auto it = account.lists.find(leg.listId);
  if (it == account.lists.end()) return;
  OrderList& list = it->second;
  // MatchMarket calls this on the trigger and FillOrder calls it again for the same leg; the
  // second call stops here, so the list is announced once.
  if (list.listOrderStatus == "ALL_DONE") return;
  for (const std::int64_t id : list.orderIds) {
    Order& other = account.orders[id];
    if (other.id != leg.id && other.IsOpen()) CancelOrder(account, other, now, "EXPIRED");
  }
  list.listStatusType = "ALL_DONE";
  list.listOrderStatus = "ALL_DONE";
  list.transactionTime = now;
  Json orders = Json::array();
  for (const std::int64_t id : list.orderIds) {
    orders.push_back({{"s", list.symbol}, {"i", id}, {"c", account.orders[id].clientId}});
  }
  PublishUser(account, Venue::Spot,
              Json{{"e", "listStatus"},
                   {"E", now},
                   {"s", list.symbol},
                   {"g", list.id},
                   {"c", "OCO"},
                   {"l", list.listStatusType},
                   {"L", list.listOrderStatus},
                   {"r", "NONE"},
                   {"C", list.clientId},
                   {"T", now},
                   {"O", orders}});
}

// Fills the whole remaining quantity in one piece at fillPrice, or expires the order if funds or
// position don't allow it.
void Core::FillOrder(Account& account, Order& order, Market& m, Dec fillPrice, bool maker, std::int64_t now) {
  Dec q = order.qty - order.executed;
  // Siblings go first because one of them may hold the lock; cancelling it puts the funds back in
  // free before the balance check below.
  if (order.listId >= 0) FinishListLeg(account, order, now);
  if (order.venue == Venue::Spot) {
    Balance& base = account.spot[m.info.base];
    Balance& quote = account.spot[m.info.quote];
    if (order.quoteOrderQty != 0 && order.executed == 0) {
      // Rounding down to the step keeps the cost within the requested amount: 100 at price 30 with
      // step 0.01 gives 3.33, costing 99.9. An amount too small for one step gives 0 and expires
      // below.
      q = FloorToStep(DivDec(order.quoteOrderQty, fillPrice), m.info.stepSize);
      order.qty = q;
    }
    const Dec value = MulDec(q, fillPrice);
    // The full lock goes back to free before the actual value is charged, so a better price
    // benefits the account: 50 locked for 0.5 at 100, filled at 95, costs 47.5 and leaves 2.5
    // free.
    SpotUnlock(account, order, m);
    const bool enough = order.IsBuy() ? quote.free >= value : base.free >= q;
    if (!enough || q <= 0) {
      CancelOrder(account, order, now, "EXPIRED");
      return;
    }
    // The fee comes out of the asset received, base for a BUY and quote for a SELL, so it needs no
    // balance of its own.
    Dec commission = 0;
    std::string commissionAsset;
    if (order.IsBuy()) {
      quote.free -= value;
      commission = MulDec(q, kSpotFeeRate);
      base.free += q - commission;
      commissionAsset = m.info.base;
    } else {
      base.free -= q;
      commission = MulDec(value, kSpotFeeRate);
      quote.free += value - commission;
      commissionAsset = m.info.quote;
    }
    // The equality tells whether the buyer was the maker: true for our resting BUY, and for our
    // taking SELL, where the buyer is the other side.
    const std::int64_t tradeId = m.AddTrade(fillPrice, q, order.IsBuy() == maker, now);
    // Has to precede the updates of executed and cumQuote, which it adds this fill to.
    order.avgPrice = order.executed == 0 ? fillPrice : DivDec(order.cumQuote + value, order.executed + q);
    order.executed += q;
    order.cumQuote += value;
    order.status = "FILLED";
    order.updateTime = now;
    account.openOrders.erase(order.id);
    account.trades.push_back(UserTrade{tradeId, Venue::Spot, order.symbol, order.id, order.listId, order.side,
                                       "BOTH", fillPrice, q, value, commission, commissionAsset, 0, now,
                                       maker});
    EmitOrderEvent(account, order, "TRADE", q, fillPrice, commission, commissionAsset, tradeId, maker, now);
    EmitSpotBalances(account, {m.info.base, m.info.quote}, now);
    return;
  }
  // Futures: one position per symbol and position side; amounts are signed.
  FuturesBook& book = account.Book(order.venue);
  Position& pos = account.PositionOf(order.venue, order.symbol, order.positionSide);
  const Dec signedQty = order.IsBuy() ? q : -q;
  // True when the order points against the open position; a flat position has nothing to reduce.
  const bool reduces = pos.amount != 0 && ((pos.amount > 0) != (signedQty > 0));
  if (order.reduceOnly || order.closePosition) {
    if (!reduces) {
      CancelOrder(account, order, now, "EXPIRED");
      return;
    }
    // Caps the fill at the position, so a reduce-only SELL of 5 against a long of 3 fills 3 and
    // can't open a short. A closePosition order gets its quantity here, from the position size at
    // fill time.
    q = std::min(q, Abs(pos.amount));
    if (order.closePosition) order.qty = order.executed + q;
  }
  // Signed again because q may have been capped since signedQty was computed.
  const Dec sq = order.IsBuy() ? q : -q;
  const std::string asset = MarginAsset(m);
  Dec realized = 0;
  if (pos.amount == 0 || !reduces) {
    const Dec total = Abs(pos.amount) + q;
    if (m.venue == Venue::CoinM) {
      // Contracts are worth a fixed USD amount, so the entry is the harmonic mean.
      const Dec coins =
          (pos.entryPrice == 0 ? 0 : DivDec(Abs(pos.amount), pos.entryPrice)) + DivDec(q, fillPrice);
      // Coins are summed at each price and divided into the contracts: 1 at 100 plus 3 at 120 is
      // 0.01 + 0.025 = 0.035 coins, and 4 / 0.035 is about 114.29 before tick rounding.
      pos.entryPrice = m.RoundToTick(DivDec(total, coins));
    } else {
      // Average weighted by quantity: 1 at 100 plus 3 at 120 is 460 / 4 = 115.
      pos.entryPrice = DivDec(MulDec(Abs(pos.amount), pos.entryPrice) + MulDec(q, fillPrice), total);
    }
    pos.amount += sq;
  } else {
    // Profit is realized on the closed part alone; any excess opens the opposite side. A long of 3
    // from 100 hit by a SELL of 5 at 110 realizes 30 and becomes a short of 2 with entry 110.
    const Dec closed = std::min(Abs(pos.amount), q);
    const Dec closedSigned = pos.amount > 0 ? closed : -closed;
    realized = m.venue == Venue::CoinM
                   ? CoinProfit(closedSigned, m.info.contractSize, pos.entryPrice, fillPrice)
                   : MulDec(closedSigned, fillPrice - pos.entryPrice);
    // Must be taken before pos.amount changes. A partial close keeps the old entry price.
    const bool flips = q > Abs(pos.amount);
    pos.amount += sq;
    if (pos.amount == 0) {
      pos.entryPrice = 0;
    } else if (flips) {
      pos.entryPrice = fillPrice;
    }
  }
  pos.realized += realized;
  pos.updateTime = now;
  // The fee is charged on all of q, including a part that flips the position. On COIN-M the
  // notional is in base coin, the same unit as the wallet it is taken from.
  const Dec notional = m.Notional(q, fillPrice);
  const Dec commission = MulDec(notional, maker ? kFuturesMakerFeeRate : kFuturesTakerFeeRate);
  book.wallet[asset] += realized - commission;
  const std::int64_t tradeId = m.AddTrade(fillPrice, q, order.IsBuy() == maker, now);
  // Orders fill in one piece, so the average is the fill price.
  order.avgPrice = fillPrice;
  order.executed += q;
  order.cumQuote += notional;
  order.lastRealized = realized;
  order.status = "FILLED";
  order.updateTime = now;
  account.openOrders.erase(order.id);
  account.trades.push_back(UserTrade{tradeId, order.venue, order.symbol, order.id, -1, order.side,
                                     order.positionSide, fillPrice, q, notional, commission, asset, realized,
                                     now, maker});
  // A fill without profit or loss writes no REALIZED_PNL entry, while the commission below is
  // booked for every futures fill, as a negative amount. The shared tradeId links the two.
  if (realized != 0) {
    account.incomes.push_back(
        Income{nextTranId++, order.venue, order.symbol, "REALIZED_PNL", realized, asset, "", now, tradeId});
  }
  account.incomes.push_back(
      Income{nextTranId++, order.venue, order.symbol, "COMMISSION", -commission, asset, "", now, tradeId});
  EmitOrderEvent(account, order, "TRADE", q, fillPrice, commission, asset, tradeId, maker, now);
  EmitFuturesAccount(account, order.venue, order.symbol, order.positionSide, "ORDER", now);
}

// The checks throw RestError before the order gets an id, is stored or is announced. On a normal
// return, order carries the stored state, including a fill or expiry that happened right here.
void Core::PlaceOrder(Account& account, Order& order, Market& m, std::int64_t now) {
  const bool spot = order.venue == Venue::Spot;
  const bool buy = order.IsBuy();
  const bool limitLike = BecomesLimit(order);
  // A price of 0 means no limit price. A BUY at 101 with the last price at 100 is marketable.
  const bool marketable = order.price != 0 && (buy ? order.price >= m.price : order.price <= m.price);
  // Orders without a stop condition must arrive with triggered set; a BUY LIMIT with stopPrice 0
  // would otherwise count as risen past 0 and be refused. Trailing stops are left out because they
  // fire on a retrace, not on stopPrice.
  if (!order.triggered && order.origType != "TRAILING_STOP_MARKET" &&
      StopTriggered(order.origType, buy, order.stopPrice,
                    order.workingType == "MARK_PRICE" ? m.markPrice : m.price)) {
    if (spot) throw RestError(400, -2010, "Order would trigger immediately.");
    throw RestError(400, -2021, "Order would immediately trigger.");
  }
  if (spot && order.origType == "LIMIT_MAKER" && marketable) {
    throw RestError(400, -2010, "Order would immediately match and take.");
  }
  if (!spot) {
    Position& pos = account.PositionOf(order.venue, order.symbol, order.positionSide);
    const bool reduces = pos.amount != 0 && ((pos.amount > 0) != buy);
    if (order.reduceOnly && !reduces) throw RestError(400, -2022, "ReduceOnly Order is rejected.");
    if (!order.reduceOnly && !order.closePosition && !reduces) {
      const Dec p = order.price != 0 ? order.price : (order.stopPrice != 0 ? order.stopPrice : m.price);
      // Margin plus the taker fee: 1 at 100 with leverage 10 needs 10 plus the fee on the full
      // 100. Orders against the position skip this check.
      const Dec need = m.Notional(order.qty, p) / account.LeverageOf(order.venue, order.symbol) +
                       MulDec(m.Notional(order.qty, p), kFuturesTakerFeeRate);
      if (need > AvailableBalance(account, order.venue, MarginAsset(m))) {
        throw RestError(400, -2019, "Margin is insufficient.");
      }
    }
  } else {
    // Orders that wait need their funds locked; those that execute now are just checked, because
    // FillOrder charges the free balance itself. An IOC limit that can't match is locked too and
    // gets its funds back from CancelOrder.
    const bool rests = !order.triggered || (limitLike && !marketable);
    if (rests) {
      if (!SpotLock(account, order, m)) throw RestError(400, -2010, kInsufficient);
    } else {
      Dec value = order.quoteOrderQty;
      // Market orders are valued at the last price, the same price that FillOrder is given below.
      if (value == 0) value = MulDec(order.qty, m.price);
      const bool enough =
          buy ? account.spot[m.info.quote].free >= value
              : account.spot[m.info.base].free >=
                    (order.quoteOrderQty != 0 ? DivDec(order.quoteOrderQty, m.price) : order.qty);
      if (!enough) throw RestError(400, -2010, kInsufficient);
    }
  }
  order.id = nextOrderId++;
  if (order.clientId.empty()) order.clientId = NewClientOrderId();
  order.time = order.updateTime = now;
  order.status = "NEW";
  if (order.triggered) order.workingTime = now;
  account.orders[order.id] = order;
  // From here on the stored order is the one to change, as MatchMarket and the event code work on
  // it; order is a stale copy until it is assigned back.
  Order& stored = account.orders[order.id];
  account.openOrders.insert(stored.id);
  EmitOrderEvent(account, stored, "NEW", 0, 0, 0, "", -1, false, now);
  if (spot && stored.locked != 0) EmitSpotBalances(account, {m.info.base, m.info.quote}, now);
  // A conditional order stays open with its lock until MatchMarket sees its condition met.
  if (!stored.triggered) {
    order = stored;
    return;
  }
  if (!limitLike || (marketable && stored.timeInForce != "GTX")) {
    // Takers pay the last price, not their own limit: a BUY limit of 101 with the market at 100
    // fills at 100.
    FillOrder(account, stored, m, m.price, false, now);
  } else if (stored.timeInForce == "IOC" || stored.timeInForce == "FOK" || stored.timeInForce == "GTX") {
    CancelOrder(account, stored, now, "EXPIRED");
  }
  order = stored;
}

// Publishes the algo order twice, as TRIGGERED and then with the outcome, and places a regular
// order in between.
void Core::TriggerAlgo(Account& account, AlgoOrder& algo, Market& m, std::int64_t now) {
  algo.algoStatus = "TRIGGERED";
  algo.triggerTime = now;
  algo.order.updateTime = now;
  PublishUser(account, m.venue, AlgoUpdateEvent(m, algo, now));
  // Works on a copy so that the algo order keeps its own type and conditions. Setting triggered
  // makes PlaceOrder skip the stop check and treat it as an ordinary order.
  Order o = algo.order;
  o.type = BecomesLimit(o) ? "LIMIT" : "MARKET";
  o.triggered = true;
  o.clientId = algo.order.clientId;
  try {
    PlaceOrder(account, o, m, now);
    // PlaceOrder has written the new id back to o. FINISHED means that the order was accepted; it
    // may still rest or have expired.
    algo.actualOrderId = o.id;
    algo.algoStatus = "FINISHED";
  } catch (const RestError&) {
    // No request is waiting for an answer during a market step, so a refusal such as missing
    // margin becomes a status instead of ending the matching.
    algo.algoStatus = "REJECTED";
  }
  PublishUser(account, m.venue, AlgoUpdateEvent(m, algo, now));
}

// Expects the market's prices to be set already, and is to be run after each change of them.
void Core::MatchMarket(Market& m, std::int64_t now) {
  for (auto& account : accounts) {
    // A snapshot, since filling and cancelling erase ids from openOrders during the loop. Orders
    // placed meanwhile wait for the next call.
    const std::vector<std::int64_t> ids(account->openOrders.begin(), account->openOrders.end());
    for (const std::int64_t id : ids) {
      auto it = account->orders.find(id);
      if (it == account->orders.end()) continue;
      Order& o = it->second;
      // IsOpen is tested again because an earlier order in this pass may have expired this one as
      // its list sibling.
      if (o.venue != m.venue || o.symbol != m.info.symbol || !o.IsOpen()) continue;
      if (!o.triggered) {
        const Dec ref = o.workingType == "MARK_PRICE" ? m.markPrice : m.price;
        if (!ConditionFires(o, ref)) continue;
        o.triggered = true;
        o.workingTime = now;
        o.updateTime = now;
        if (o.venue != Venue::Spot) {
          o.type = BecomesLimit(o) ? "LIMIT" : "MARKET";
          EmitOrderEvent(*account, o, "NEW", 0, 0, 0, "", -1, false, now);
        }
        // The siblings end as soon as this leg triggers, even if it then rests as a limit order.
        // This also releases their lock before the fill or the new lock below.
        if (o.listId >= 0) FinishListLeg(*account, o, now);
        if (!BecomesLimit(o) || (o.IsBuy() ? o.price >= m.price : o.price <= m.price)) {
          FillOrder(*account, o, m, m.price, false, now);
        } else if (o.venue == Venue::Spot && o.locked == 0 && !SpotLock(*account, o, m)) {
          // An order-list leg whose lock went with its sibling, and the funds are gone meanwhile.
          CancelOrder(*account, o, now, "EXPIRED");
        }
        continue;
      }
      // A resting order fills as maker at its own price once the last price touches or passes it:
      // a BUY at 100 fills at 100 even when the market is at 98.
      if (BecomesLimit(o) && (o.IsBuy() ? m.price <= o.price : m.price >= o.price)) {
        FillOrder(*account, o, m, o.price, true, now);
      }
    }
    if (m.venue == Venue::Spot) continue;
    for (auto& [algoId, algo] : account->algos) {
      // TriggerAlgo moves the status away from NEW, so an algo order fires once, whatever the
      // outcome.
      if (algo.algoStatus != "NEW" || algo.order.venue != m.venue || algo.order.symbol != m.info.symbol)
        continue;
      Order& o = algo.order;
      const Dec ref = o.workingType == "MARK_PRICE" ? m.markPrice : m.price;
      if (ConditionFires(o, ref)) TriggerAlgo(*account, algo, m, now);
    }
  }
}

}  // namespace exsim
