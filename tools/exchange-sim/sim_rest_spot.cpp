/*
 * Serves the signed spot endpoints: single orders, OCO lists, account and trade queries, and the
 * listen keys for user streams. A new order is parsed and checked against the symbol's filters
 * into an Order before the core places it, so a refused request leaves the account untouched.
 * Cancels and queries work on the same account state: orders by id, the set of open order ids, and
 * lists whose legs point back through listId. Cancelling one leg goes through CancelList so that
 * the whole list closes together. AddSpotRoutes wires it up and picks the listen key handlers by
 * configuration.
 */
#include "sim_rest_spot.h"

#include <algorithm>

#include "sim_exchange.h"
#include "sim_orders.h"
#include "sim_payloads.h"

namespace exsim {

namespace {

const char* const kV3 = "/api/v3/";

// Accepts 1 to 36 characters from a fixed set. The ranges are compared directly, so the result
// does not depend on the locale as the isalnum family would.
bool ValidClientId(const std::string& id) {
  return !id.empty() && id.size() <= 36 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':' || c == '/';
  });
}

// A decimal parameter; absent → 0.
Dec DecParam(const RestCall& call, const std::string& name) {
  // Zero doubles as the mark for an absent value, so callers cannot tell a missing parameter from
  // a sent 0. Where a parameter is mandatory they call Require first.
  const auto v = call.params.Get(name);
  if (!v) return 0;
  Dec out = 0;
  // Too many decimals and unreadable text get different error codes. The malformed case leaves the
  // switch and reaches the general throw below it.
  switch (ParseDec(*v, out)) {
    case DecParse::Ok:
      return out;
    case DecParse::TooPrecise:
      throw RestError(400, -1111, "Parameter '" + name + "' has too much precision.");
    case DecParse::Malformed:
      break;
  }
  throw RestError(400, -1100,
                  "Illegal characters found in parameter '" + name +
                      "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
}

// Always throws, so the checks that call it need no return value and the code after a check may
// assume it passed.
void FilterFailure(const std::string& filter) {
  throw RestError(400, -1013, "Filter failure: " + filter);
}

// Applies the price range and the tick. A bound or tick of 0 means that part is switched off, and
// testing for it first also keeps the modulo from dividing by zero. Dec is an integer type, so the
// remainder is exact: with a tick of 0.05, 100.10 passes and 100.12 leaves 0.02 and fails.
void CheckPrice(const Market& m, Dec p) {
  const SymbolInfo& s = m.info;
  if ((s.minPrice != 0 && p < s.minPrice) || (s.maxPrice != 0 && p > s.maxPrice) ||
      (s.tickSize != 0 && p % s.tickSize != 0)) {
    FilterFailure("PRICE_FILTER");
  }
}

// Applies the general lot rules first and the separate market maximum after them, so an order that
// breaks both is reported as LOT_SIZE. As with prices, a limit of 0 is off.
void CheckQty(const Market& m, Dec q, bool market) {
  const SymbolInfo& s = m.info;
  if ((s.minQty != 0 && q < s.minQty) || (s.maxQty != 0 && q > s.maxQty) ||
      (s.stepSize != 0 && q % s.stepSize != 0)) {
    FilterFailure("LOT_SIZE");
  }
  if (market && s.marketMaxQty != 0 && q > s.marketMaxQty) FilterFailure("MARKET_LOT_SIZE");
}

// Separates a request that names no order at all from one that names an unknown order; the second
// is left to the callers.
void RequireOrderId(const RestCall& call) {
  if (!call.params.HasValue("orderId") && !call.params.HasValue("origClientOrderId")) {
    throw RestError(400, -1102,
                    "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
  }
}

// Passes both identifiers on, with 0 and an empty string for the one not sent. The result may be
// null, and each caller picks its own error: -2011 when cancelling, -2013 when querying.
Order* LookupOrder(Core& core, RestCall& call, Market& m) {
  RequireOrderId(call);
  (void)core;
  return call.account->FindOrder(Venue::Spot, m.info.symbol, call.params.GetInt("orderId").value_or(0),
                                 call.params.Get("origClientOrderId").value_or(""));
}

// Validates a new spot order (type rules, filters) into o; the market is returned.
Market& ParseOrder(Core& core, RestCall& call, Order& o) {
  // The sequence of checks below decides which error a request with several mistakes receives:
  // symbol, side, type, missing parameters, superfluous ones, then values and filters. Moving a
  // check changes the answers clients see.
  Market& m = core.RequireMarket(call);
  const std::string side = call.params.Require("side");
  if (side != "BUY" && side != "SELL") throw RestError(400, -1117, "Invalid side.");
  const std::string type = call.params.Require("type");
  static const std::vector<std::string> kTypes{
      "LIMIT", "MARKET", "STOP_LOSS", "STOP_LOSS_LIMIT", "TAKE_PROFIT", "TAKE_PROFIT_LIMIT", "LIMIT_MAKER"};
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
    throw RestError(400, -1116, "Invalid orderType.");
  }
  // The same flag decides whether exchangeInfo lists these two types for the symbol. The variants
  // with a limit price are accepted regardless of it.
  if (!m.info.stopMarketTypes && type == "STOP_LOSS") {
    throw RestError(400, -1013, "Stop loss orders are not supported for this symbol.");
  }
  if (!m.info.stopMarketTypes && type == "TAKE_PROFIT") {
    throw RestError(400, -1013, "Take profit orders are not supported for this symbol.");
  }
  // These flags drive the rest of the function. A LIMIT_MAKER has a price but takes no
  // timeInForce, which is why needsTif is narrower than limitPrice.
  const bool limitPrice =
      type == "LIMIT" || type == "STOP_LOSS_LIMIT" || type == "TAKE_PROFIT_LIMIT" || type == "LIMIT_MAKER";
  const bool needsTif = limitPrice && type != "LIMIT_MAKER";
  // A prefix match at position 0, so each test covers the plain type and its _LIMIT variant.
  const bool stop = type.rfind("STOP_LOSS", 0) == 0 || type.rfind("TAKE_PROFIT", 0) == 0;
  const bool market = type == "MARKET";
  // Mandatory parameters in the order the exchange names them.
  if (needsTif) call.params.Require("timeInForce");
  // A market order is sized either in base or in quote, and exactly one of the two must be sent.
  // The other types need the base quantity and refuse the quote amount.
  if (market) {
    if (!call.params.HasValue("quantity") && !call.params.HasValue("quoteOrderQty")) {
      throw RestError(400, -1102,
                      "Param 'quantity' or 'quoteOrderQty' must be sent, but both were empty/null!");
    }
    if (call.params.Has("quantity") && call.params.Has("quoteOrderQty")) ThrowNotRequired("quoteOrderQty");
  } else {
    call.params.Require("quantity");
    if (call.params.Has("quoteOrderQty")) ThrowNotRequired("quoteOrderQty");
  }
  if (limitPrice) call.params.Require("price");
  if (stop) call.params.Require("stopPrice");
  // Parameters that do not belong to the type are refused and not ignored. This comes after the
  // mandatory ones, so a missing parameter is reported first.
  if (!limitPrice && call.params.Has("price")) ThrowNotRequired("price");
  if (!needsTif && call.params.Has("timeInForce")) ThrowNotRequired("timeInForce");
  if (!stop && call.params.Has("stopPrice")) ThrowNotRequired("stopPrice");
  if (needsTif) {
    const std::string tif = call.params.Require("timeInForce");
    if (tif != "GTC" && tif != "IOC" && tif != "FOK") throw RestError(400, -1115, "Invalid timeInForce.");
    o.timeInForce = tif;
  } else {
    // Types without a timeInForce of their own are stored as GTC, so later answers have a value to
    // show.
    o.timeInForce = "GTC";
  }
  o.venue = Venue::Spot;
  o.symbol = m.info.symbol;
  o.side = side;
  o.type = o.origType = type;
  // Parameters that were not sent become 0 here. The checks below therefore look at the type flags
  // before testing a price, or an absent price would be held against the filter.
  o.qty = DecParam(call, "quantity");
  o.quoteOrderQty = DecParam(call, "quoteOrderQty");
  o.price = DecParam(call, "price");
  o.stopPrice = DecParam(call, "stopPrice");
  // A stop order starts out waiting for its stop price; the others count as triggered from the
  // beginning.
  o.triggered = !stop;
  if (limitPrice) CheckPrice(m, o.price);
  if (stop) CheckPrice(m, o.stopPrice);
  // An order sized in quote has no base quantity to test yet. The market flag is also set for stop
  // orders without a limit price, since they execute as market orders once triggered and must
  // respect the same maximum.
  if (o.quoteOrderQty == 0) CheckQty(m, o.qty, market || (stop && !limitPrice));
  // The order is valued at its limit price, else at its stop price, else at the average price. A
  // quote amount is used as it is. With a minimum of 10, a quantity of 0.0004 at 20000 is worth 8
  // and fails, while 0.001 is worth 20 and passes.
  const Dec refPrice = limitPrice ? o.price : (stop ? o.stopPrice : m.AvgPrice(call.now));
  const Dec notional = o.quoteOrderQty != 0 ? o.quoteOrderQty : MulDec(o.qty, refPrice);
  if (m.info.minNotional != 0 && notional < m.info.minNotional) FilterFailure("NOTIONAL");
  if (const auto cid = call.params.Get("newClientOrderId")) {
    if (!ValidClientId(*cid)) {
      throw RestError(400, -1100,
                      "Illegal characters found in parameter 'newClientOrderId'; legal range is "
                      "'^[a-zA-Z0-9-_]{1,36}$'.");
    }
    // Only open orders are compared, so a client id can be used again once its earlier order has
    // closed. An id that was sent but empty has already failed ValidClientId.
    for (const std::int64_t id : call.account->openOrders) {
      if (call.account->orders[id].clientId == *cid) throw RestError(400, -2010, "Duplicate order sent.");
    }
    o.clientId = *cid;
  }
  return m;
}

// Chooses how much the order answer contains. Without a request MARKET and LIMIT get FULL and the
// remaining types, LIMIT_MAKER included, get ACK. An unknown value throws, so it has to be called
// before an order is placed.
std::string RespType(const RestCall& call, const Order& o) {
  const std::string def = (o.origType == "MARKET" || o.origType == "LIMIT") ? "FULL" : "ACK";
  std::string t = call.params.Get("newOrderRespType").value_or(def);
  if (t != "ACK" && t != "RESULT" && t != "FULL") {
    throw RestError(400, -1100, "Illegal characters found in parameter 'newOrderRespType'.");
  }
  return t;
}

// The three response types build on each other: ACK returns early with the identifiers, RESULT
// adds the order's state and FULL adds its fills on top.
Json OrderAnswer(Core& core, RestCall& call, const Market& m, const Order& o, const std::string& respType) {
  if (respType == "ACK") {
    return Json{{"symbol", o.symbol},
                {"orderId", o.id},
                {"orderListId", o.listId},
                {"clientOrderId", o.clientId},
                {"transactTime", call.now}};
  }
  Json j = SpotOrderResult(m, o, call.now);
  if (respType == "FULL") {
    Json fills = Json::array();
    // Fills are found by scanning the account's trades for this order id. An order that has not
    // traded gets an empty array, not a missing field.
    for (const UserTrade& t : call.account->trades) {
      if (t.orderId != o.id) continue;
      fills.push_back({{"price", PriceText(m, t.price)},
                       {"qty", QtyText(m, t.qty)},
                       {"commission", MoneyText(t.commission)},
                       {"commissionAsset", t.commissionAsset},
                       {"tradeId", t.id}});
    }
    j["fills"] = fills;
  }
  (void)core;
  return j;
}

Json NewOrder(Core& core, RestCall& call) {
  Order o;
  Market& m = ParseOrder(core, call, o);
  // Checked before PlaceOrder, so a bad response type refuses the request while the order does not
  // exist yet. After placing, the client would see an error for a live order.
  const std::string respType = RespType(call, o);
  core.PlaceOrder(*call.account, o, m, call.now);
  return OrderAnswer(core, call, m, o, respType);
}

// Runs the same checks as a real order and drops the result. RespType is called only for the error
// it may throw, and nothing is stored in the account.
Json TestOrder(Core& core, RestCall& call) {
  Order o;
  ParseOrder(core, call, o);
  RespType(call, o);
  return Json::object();
}

// A cancel has two client ids: origClientOrderId is the one the order was placed with,
// clientOrderId identifies the cancel. The quantities and status are read from the order, so it
// must be cancelled before this is called.
Json CancelAnswer(const Market& m, const Order& o, const std::string& cancelId, std::int64_t now) {
  return Json{{"symbol", o.symbol},
              {"origClientOrderId", o.clientId},
              {"orderId", o.id},
              {"orderListId", o.listId},
              {"clientOrderId", cancelId},
              {"transactTime", now},
              {"price", PriceText(m, o.price)},
              {"origQty", QtyText(m, o.qty)},
              {"executedQty", QtyText(m, o.executed)},
              {"cummulativeQuoteQty", MoneyText(o.cumQuote)},
              {"status", o.status},
              {"timeInForce", o.timeInForce},
              {"type", o.origType},
              {"side", o.side},
              {"selfTradePreventionMode", o.stpMode}};
}

// Builds the shared description of an order list. With reports set it adds a full result per leg,
// which the answer to a new OCO needs and the list queries do not.
Json ListObject(Core& core, Account& account, const OrderList& list, bool reports, std::int64_t now) {
  Json orders = Json::array();
  Json rep = Json::array();
  for (const std::int64_t id : list.orderIds) {
    const Order& o = account.orders[id];
    orders.push_back({{"symbol", o.symbol}, {"orderId", o.id}, {"clientOrderId", o.clientId}});
    if (reports) {
      const Market* m = core.FindMarket(Venue::Spot, o.symbol);
      Json r = SpotOrderResult(*m, o, now);
      // The list has its own transactionTime, so the per-leg copy is dropped from the reports.
      r.erase("transactTime");
      rep.push_back(r);
    }
  }
  Json j{{"orderListId", list.id},
         {"contingencyType", "OCO"},
         {"listStatusType", list.listStatusType},
         {"listOrderStatus", list.listOrderStatus},
         {"listClientOrderId", list.clientId},
         {"transactionTime", list.transactionTime},
         {"symbol", list.symbol},
         {"orders", orders}};
  if (reports) j["orderReports"] = rep;
  return j;
}

// Cancels the legs of a list (cancelling one leg cancels the list) and answers the list object.
Json CancelList(Core& core, RestCall& call, OrderList& list) {
  Account& a = *call.account;
  // Legs that are already closed are skipped. The list's state and time are updated after the
  // loop, before the event and the answer are built from them.
  for (const std::int64_t id : list.orderIds) {
    Order& o = a.orders[id];
    if (o.IsOpen()) core.CancelOrder(a, o, call.now);
  }
  list.listStatusType = "ALL_DONE";
  list.listOrderStatus = "ALL_DONE";
  list.transactionTime = call.now;
  Json orders = Json::array();
  for (const std::int64_t id : list.orderIds) {
    orders.push_back({{"s", list.symbol}, {"i", id}, {"c", a.orders[id].clientId}});
  }
  // Tells the user stream that the list is finished. This follows the leg cancels, so the legs are
  // already closed when the event goes out.
  core.PublishUser(a, Venue::Spot,
                   Json{{"e", "listStatus"},
                        {"E", call.now},
                        {"s", list.symbol},
                        {"g", list.id},
                        {"c", "OCO"},
                        {"l", "ALL_DONE"},
                        {"L", "ALL_DONE"},
                        {"r", "NONE"},
                        {"C", list.clientId},
                        {"T", call.now},
                        {"O", orders}});
  // Asked for without reports because the legs need the cancel form, which is attached below in
  // the same orderReports field.
  Json j = ListObject(core, a, list, false, call.now);
  Json rep = Json::array();
  for (const std::int64_t id : list.orderIds) {
    const Order& o = a.orders[id];
    // The leg's own client id is passed as the cancel id, which makes origClientOrderId redundant;
    // it is erased together with the time the list already carries.
    Json r = CancelAnswer(*core.FindMarket(Venue::Spot, o.symbol), o, o.clientId, call.now);
    r.erase("origClientOrderId");
    r.erase("transactTime");
    rep.push_back(r);
  }
  j["orderReports"] = rep;
  return j;
}

Json CancelOrderRoute(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  Order* o = LookupOrder(core, call, m);
  // A closed order is treated like an unknown one, so cancelling the same order twice fails the
  // second time.
  if (o == nullptr || !o->IsOpen()) throw RestError(400, -2011, "Unknown order sent.");
  // A negative listId means the order belongs to no list. For a leg the whole list is cancelled,
  // yet the answer still describes only the order that was named, read after the cancel so its
  // status is current.
  if (o->listId >= 0) {
    auto it = call.account->lists.find(o->listId);
    if (it != call.account->lists.end()) CancelList(core, call, it->second);
  } else {
    core.CancelOrder(*call.account, *o, call.now);
  }
  return CancelAnswer(m, *o, call.params.Get("newClientOrderId").value_or(NewClientOrderId()), call.now);
}

Json QueryOrder(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  Order* o = LookupOrder(core, call, m);
  if (o == nullptr) throw RestError(400, -2013, "Order does not exist.");
  return SpotOrderJson(m, *o);
}

// The symbol is optional, and an empty string stands for no filter. openOrders is not limited to
// spot, so the venue is tested for each order.
Json OpenOrders(Core& core, RestCall& call) {
  std::string symbol;
  if (call.params.Has("symbol")) symbol = core.RequireMarket(call).info.symbol;
  Json a = Json::array();
  for (const std::int64_t id : call.account->openOrders) {
    const Order& o = call.account->orders[id];
    if (o.venue != Venue::Spot || (!symbol.empty() && o.symbol != symbol)) continue;
    a.push_back(SpotOrderJson(*core.FindMarket(Venue::Spot, o.symbol), o));
  }
  return a;
}

Json CancelOpenOrders(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  Account& acc = *call.account;
  // The ids are copied first because cancelling changes openOrders, and removing entries from a
  // set while looping over it would break the iteration.
  std::vector<std::int64_t> ids;
  for (const std::int64_t id : acc.openOrders) {
    if (acc.orders[id].venue == Venue::Spot && acc.orders[id].symbol == m.info.symbol) ids.push_back(id);
  }
  if (ids.empty()) throw RestError(400, -2011, "Unknown order sent.");
  Json a = Json::array();
  for (const std::int64_t id : ids) {
    Order& o = acc.orders[id];
    if (!o.IsOpen()) continue;  // an earlier list cancel took it
    if (o.listId >= 0) {
      auto it = acc.lists.find(o.listId);
      if (it != acc.lists.end()) {
        // A list adds one element to the answer, not one per leg. With a plain order and an OCO
        // open, three ids are collected but the array has two entries.
        a.push_back(CancelList(core, call, it->second));
        continue;
      }
    }
    core.CancelOrder(acc, o, call.now);
    a.push_back(CancelAnswer(m, o, NewClientOrderId(), call.now));
  }
  return a;
}

// Returns open and closed orders of one symbol. An id or time of 0 means that filter is off; the
// others are inclusive at both ends.
Json AllOrders(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const std::int64_t fromId = call.params.GetInt("orderId").value_or(0);
  const std::int64_t start = call.params.GetInt("startTime").value_or(0);
  const std::int64_t end = call.params.GetInt("endTime").value_or(0);
  const auto limit = call.params.ClampedLimit(500, 1000);
  std::vector<const Order*> picked;
  for (const auto& [id, o] : call.account->orders) {
    if (o.venue != Venue::Spot || o.symbol != m.info.symbol || id < fromId) continue;
    if ((start != 0 && o.time < start) || (end != 0 && o.time > end)) continue;
    picked.push_back(&o);
  }
  if (picked.size() > limit) {
    // With an order id or start time the caller pages forward and keeps the first matches;
    // otherwise the last ones are kept. Seven matches with limit 5 drop the last two in the first
    // case and the first two in the second.
    if (fromId != 0 || start != 0) {
      picked.resize(limit);
    } else {
      picked.erase(picked.begin(), picked.end() - static_cast<std::ptrdiff_t>(limit));
    }
  }
  Json a = Json::array();
  for (const Order* o : picked) a.push_back(SpotOrderJson(m, *o));
  return a;
}

// Places a limit order and a stop order that share one balance lock and one list. The request is
// checked in full, then the balance is locked, and only then are ids taken and the account
// changed, so a refusal leaves no half-made list.
Json NewOco(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const std::string side = call.params.Require("side");
  if (side != "BUY" && side != "SELL") throw RestError(400, -1117, "Invalid side.");
  call.params.Require("quantity");
  call.params.Require("price");
  call.params.Require("stopPrice");
  const Dec qty = DecParam(call, "quantity");
  const Dec price = DecParam(call, "price");
  const Dec stopPrice = DecParam(call, "stopPrice");
  const Dec stopLimitPrice = DecParam(call, "stopLimitPrice");
  std::string stopTif = "GTC";
  // The stop limit price decides the kind of stop leg: with it the leg becomes STOP_LOSS_LIMIT and
  // needs a time in force, without it the leg is a STOP_LOSS and a time in force is refused.
  if (stopLimitPrice != 0) {
    stopTif = call.params.Require("stopLimitTimeInForce");
    if (stopTif != "GTC" && stopTif != "IOC" && stopTif != "FOK")
      throw RestError(400, -1115, "Invalid timeInForce.");
    CheckPrice(m, stopLimitPrice);
  } else if (call.params.Has("stopLimitTimeInForce")) {
    ThrowNotRequired("stopLimitTimeInForce");
  }
  CheckPrice(m, price);
  CheckPrice(m, stopPrice);
  CheckQty(m, qty, false);
  // Either leg may be the one that executes, so both must reach the minimum. A quantity of 0.1 at
  // 110 and 95 is worth 11 and 9.5; with a minimum of 10 the second value refuses the request.
  if (m.info.minNotional != 0 &&
      (MulDec(qty, price) < m.info.minNotional || MulDec(qty, stopPrice) < m.info.minNotional)) {
    FilterFailure("NOTIONAL");
  }
  const bool buy = side == "BUY";
  // The market must lie strictly between the two prices, or one leg would act at once. At a market
  // price of 100, a SELL with price 110 and stop 95 is accepted, and a BUY needs the reverse, such
  // as 95 and 110. Equality fails on either side.
  if (buy ? !(price < m.price && m.price < stopPrice) : !(price > m.price && m.price > stopPrice)) {
    throw RestError(400, -2010, "The relationship of the prices for the orders is not correct.");
  }
  Account& acc = *call.account;
  Order limitLeg;
  limitLeg.venue = Venue::Spot;
  limitLeg.symbol = m.info.symbol;
  limitLeg.side = side;
  limitLeg.type = limitLeg.origType = "LIMIT_MAKER";
  limitLeg.qty = qty;
  limitLeg.price = price;
  limitLeg.clientId = call.params.Get("limitClientOrderId").value_or("");
  // Copied before any lock is recorded, so the stop leg starts with the shared fields and without
  // a locked amount of its own.
  Order stopLeg = limitLeg;
  stopLeg.type = stopLeg.origType = stopLimitPrice != 0 ? "STOP_LOSS_LIMIT" : "STOP_LOSS";
  stopLeg.price = stopLimitPrice;
  stopLeg.stopPrice = stopPrice;
  stopLeg.timeInForce = stopTif;
  stopLeg.triggered = false;
  stopLeg.clientId = call.params.Get("stopClientOrderId").value_or("");
  // One lock covers both legs: the base quantity, or the quote at the dearer of the two prices.
  Order lockShape = limitLeg;
  // The stop limit price counts as well, as it may be the highest. A BUY of 2 with price 90, stop
  // 105 and stop limit 106 is locked at 106, which is 212 in quote.
  lockShape.price = std::max({price, stopPrice, stopLimitPrice});
  if (!core.SpotLock(acc, lockShape, m)) {
    throw RestError(400, -2010, "Account has insufficient balance for requested action.");
  }
  OrderList list;
  list.id = core.nextListId++;
  list.symbol = m.info.symbol;
  list.clientId = call.params.Get("listClientOrderId").value_or(NewClientOrderId());
  list.transactionTime = call.now;
  // The stop leg comes first, so it takes the lower order id and stands first in the list, its
  // events and its answer.
  for (Order* leg : {&stopLeg, &limitLeg}) {
    leg->id = core.nextOrderId++;
    leg->listId = list.id;
    // A client id that was not sent is made up here, since the events and the answer below include
    // it.
    if (leg->clientId.empty()) leg->clientId = NewClientOrderId();
    leg->time = leg->updateTime = call.now;
    if (leg->triggered) leg->workingTime = call.now;
    list.orderIds.push_back(leg->id);
  }
  // The whole lock is booked on the limit leg and nothing on the stop leg. Recording it on both
  // would count the same balance twice.
  limitLeg.locked = lockShape.locked;
  // The legs and the list are stored before any event is sent, because the events below read them
  // back from the account by id.
  acc.orders[stopLeg.id] = stopLeg;
  acc.orders[limitLeg.id] = limitLeg;
  acc.openOrders.insert(stopLeg.id);
  acc.openOrders.insert(limitLeg.id);
  acc.lists[list.id] = list;
  Json orders = Json::array();
  for (const std::int64_t id : list.orderIds) {
    orders.push_back({{"s", list.symbol}, {"i", id}, {"c", acc.orders[id].clientId}});
  }
  // The stream sees the list start first, then a NEW event for each leg, then the changed
  // balances.
  core.PublishUser(acc, Venue::Spot,
                   Json{{"e", "listStatus"},
                        {"E", call.now},
                        {"s", list.symbol},
                        {"g", list.id},
                        {"c", "OCO"},
                        {"l", "EXEC_STARTED"},
                        {"L", "EXECUTING"},
                        {"r", "NONE"},
                        {"C", list.clientId},
                        {"T", call.now},
                        {"O", orders}});
  for (const std::int64_t id : list.orderIds) {
    core.EmitOrderEvent(acc, acc.orders[id], "NEW", 0, 0, 0, "", -1, false, call.now);
  }
  core.EmitSpotBalances(acc, {m.info.base, m.info.quote}, call.now);
  return ListObject(core, acc, acc.lists[list.id], true, call.now);
}

// Finds a list by id or by client id and throws if there is none, so the reference is valid for as
// long as the account keeps that list. The id takes precedence: when both are sent the client id
// is not compared.
OrderList& LookupList(RestCall& call, bool forCancel) {
  const auto id = call.params.GetInt("orderListId");
  // The client id has a different parameter name in the two uses: a query sends origClientOrderId,
  // a cancel sends listClientOrderId. The error text below follows the same choice.
  const auto cid = call.params.Get(forCancel ? "listClientOrderId" : "origClientOrderId");
  if (!id && !cid) {
    throw RestError(400, -1102,
                    std::string("Param '") + (forCancel ? "listClientOrderId" : "origClientOrderId") +
                        "' or 'orderListId' must be sent, but both were empty/null!");
  }
  for (auto& [listId, list] : call.account->lists) {
    if ((id && listId == *id) || (!id && cid && list.clientId == *cid)) return list;
  }
  if (forCancel) throw RestError(400, -2011, "Unknown order list sent.");
  throw RestError(400, -2013, "Order list does not exist.");
}

Json AccountInfo(Core& core, RestCall& call) {
  (void)core;
  // Only the exact text true switches the filter on. An asset is then dropped when both its free
  // and its locked amount are zero, so a fully locked balance still shows.
  const bool omitZero = call.params.Get("omitZeroBalances").value_or("false") == "true";
  Json balances = Json::array();
  for (const auto& [asset, b] : call.account->spot) {
    if (omitZero && b.free == 0 && b.locked == 0) continue;
    balances.push_back({{"asset", asset}, {"free", MoneyText(b.free)}, {"locked", MoneyText(b.locked)}});
  }
  return Json{
      {"makerCommission", 10},
      {"takerCommission", 10},
      {"buyerCommission", 0},
      {"sellerCommission", 0},
      {"commissionRates",
       {{"maker", "0.00100000"}, {"taker", "0.00100000"}, {"buyer", "0.00000000"}, {"seller", "0.00000000"}}},
      {"canTrade", true},
      {"canWithdraw", true},
      {"canDeposit", true},
      {"brokered", false},
      {"requireSelfTradePrevention", false},
      {"preventSor", false},
      {"updateTime", call.account->updateTime},
      {"accountType", "SPOT"},
      {"balances", balances},
      {"permissions", Json::array({"SPOT"})},
      {"uid", call.account->uid}};
}

// Lists the account's spot trades in one symbol. The order, id and time filters combine, with
// inclusive bounds.
Json MyTrades(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const auto orderId = call.params.GetInt("orderId");
  const auto fromId = call.params.GetInt("fromId");
  const std::int64_t start = call.params.GetInt("startTime").value_or(0);
  const std::int64_t end = call.params.GetInt("endTime").value_or(0);
  const auto limit = call.params.ClampedLimit(500, 1000);
  std::vector<const UserTrade*> picked;
  for (const UserTrade& t : call.account->trades) {
    if (t.venue != Venue::Spot || t.symbol != m.info.symbol) continue;
    if ((orderId && t.orderId != *orderId) || (fromId && t.id < *fromId)) continue;
    if ((start != 0 && t.time < start) || (end != 0 && t.time > end)) continue;
    picked.push_back(&t);
  }
  if (picked.size() > limit) {
    // The same paging rule as for orders: a starting id or time keeps the first matches, otherwise
    // the last ones stay. An orderId alone is not a starting point.
    if (fromId || start != 0) {
      picked.resize(limit);
    } else {
      picked.erase(picked.begin(), picked.end() - static_cast<std::ptrdiff_t>(limit));
    }
  }
  Json a = Json::array();
  for (const UserTrade* t : picked) {
    a.push_back({{"symbol", t->symbol},
                 {"id", t->id},
                 {"orderId", t->orderId},
                 {"orderListId", t->listId},
                 {"price", PriceText(m, t->price)},
                 {"qty", QtyText(m, t->qty)},
                 {"quoteQty", MoneyText(t->quoteQty)},
                 {"commission", MoneyText(t->commission)},
                 {"commissionAsset", t->commissionAsset},
                 {"time", t->time},
                 {"isBuyer", t->side == "BUY"},
                 {"isMaker", t->maker},
                 {"isBestMatch", true}});
  }
  return a;
}

// The retired resource is answered by the front proxy, not by the exchange: no JSON error to read.
Json Gone(Core&, RestCall&) {
  throw ProxyPage(
      410,
      "<html>\r\n<head><title>410 Gone</title></head>\r\n<body>\r\n<center><h1>410 Gone</h1></center>"
      "\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n");
}

// Resolves the listenKey parameter for the calling account. A key that is unknown, expired, owned
// by another account or made for another venue gives the same error, so the answer does not reveal
// which it was. A key whose expiry equals the current time already counts as expired. The pointer
// refers into core.listenKeys and must not be used after that entry is erased.
ListenKeyState* SpotKey(Core& core, RestCall& call) {
  const std::string key = call.params.Require("listenKey");
  const auto it = core.listenKeys.find(key);
  if (it == core.listenKeys.end() || it->second.account != call.account || it->second.venue != Venue::Spot ||
      it->second.expiresAt <= call.now) {
    throw RestError(400, -1125, "This listenKey does not exist.");
  }
  return &it->second;
}

Json NewListenKey(Core& core, RestCall& call) {
  // The setting is in seconds and the clock in milliseconds; widening before the multiplication
  // avoids overflowing an int.
  const std::int64_t validity = static_cast<std::int64_t>(core.config.listenKeyValiditySeconds) * 1000;
  for (auto& [key, state] : core.listenKeys) {
    // An account that still has a live spot key gets the same key back with its time extended, so
    // repeated calls do not pile up keys. Expired keys are passed over and a new one is made.
    if (state.account == call.account && state.venue == Venue::Spot && state.expiresAt > call.now) {
      state.expiresAt = call.now + validity;
      return Json{{"listenKey", key}};
    }
  }
  const std::string key = core.NewListenKey();
  core.listenKeys[key] = ListenKeyState{Venue::Spot, call.account, call.now + validity};
  return Json{{"listenKey", key}};
}

}  // namespace

// Registers the spot endpoints on the core. Trading, account and list routes are signed, while the
// listen key routes need an API key at most and depend on the configuration.
void AddSpotRoutes(Core& core) {
  const std::string p = kV3;
  const Venue v = Venue::Spot;
  core.AddRoute("POST", p + "order", v, Security::Signed, NewOrder, true);
  core.AddRoute("POST", p + "order/test", v, Security::Signed, TestOrder);
  core.AddRoute("GET", p + "order", v, Security::Signed, QueryOrder);
  core.AddRoute("DELETE", p + "order", v, Security::Signed, CancelOrderRoute);
  core.AddRoute("GET", p + "openOrders", v, Security::Signed, OpenOrders);
  core.AddRoute("DELETE", p + "openOrders", v, Security::Signed, CancelOpenOrders);
  core.AddRoute("GET", p + "allOrders", v, Security::Signed, AllOrders);
  core.AddRoute("POST", p + "order/oco", v, Security::Signed, NewOco, true);
  core.AddRoute("GET", p + "orderList", v, Security::Signed, [](Core& co, RestCall& c) {
    return ListObject(co, *c.account, LookupList(c, false), false, c.now);
  });
  core.AddRoute("DELETE", p + "orderList", v, Security::Signed, [](Core& co, RestCall& c) {
    // Called only for its check of the symbol parameter; the list itself is found by its own
    // identifiers.
    co.RequireMarket(c);
    return CancelList(co, c, LookupList(c, true));
  });
  core.AddRoute("GET", p + "allOrderList", v, Security::Signed, [](Core& co, RestCall& c) {
    const auto fromId = c.params.GetInt("fromId");
    const auto limit = c.params.ClampedLimit(500, 1000);
    Json a = Json::array();
    for (const auto& [id, list] : c.account->lists) {
      // fromId is inclusive, and the loop stops as soon as the limit is reached, so the answer
      // holds the first matching lists in the container's order.
      if (fromId && id < *fromId) continue;
      if (a.size() >= limit) break;
      a.push_back(ListObject(co, *c.account, list, false, c.now));
    }
    return a;
  });
  core.AddRoute("GET", p + "openOrderList", v, Security::Signed, [](Core& co, RestCall& c) {
    Json a = Json::array();
    for (const auto& [id, list] : c.account->lists) {
      // CancelList moves the status to ALL_DONE, which takes a cancelled list out of this answer.
      if (list.listOrderStatus == "EXECUTING") a.push_back(ListObject(co, *c.account, list, false, c.now));
    }
    return a;
  });
  core.AddRoute("GET", p + "account", v, Security::Signed, AccountInfo);
  core.AddRoute("GET", p + "myTrades", v, Security::Signed, MyTrades);
  // With the legacy interface off, the listen key paths still exist but answer 410. They ask for
  // no key, so a client without one also sees that page and not an authentication error. The early
  // return keeps the working handlers below from being registered.
  if (!core.config.legacyApi) {
    for (const char* method : {"POST", "PUT", "DELETE"})
      core.AddRoute(method, p + "userDataStream", v, Security::None, Gone);
    return;
  }
  core.AddRoute("POST", p + "userDataStream", v, Security::ApiKey, NewListenKey);
  core.AddRoute("PUT", p + "userDataStream", v, Security::ApiKey, [](Core& co, RestCall& c) {
    // Extends the key from the current time, not from its old expiry, so frequent calls do not add
    // up. SpotKey throws for a key that has run out, which means an expired key cannot be revived
    // here.
    SpotKey(co, c)->expiresAt = c.now + static_cast<std::int64_t>(co.config.listenKeyValiditySeconds) * 1000;
    return Json::object();
  });
  core.AddRoute("DELETE", p + "userDataStream", v, Security::ApiKey, [](Core& co, RestCall& c) {
    // Called for its checks alone: without it an account could erase a key that belongs to another
    // account or venue.
    SpotKey(co, c);
    co.listenKeys.erase(c.params.Require("listenKey"));
    return Json::object();
  });
}

}  // namespace exsim
