/*
 * Answers the signed and key-only REST calls of both futures markets and registers them with Core.
 * A handler reads its parameters from the RestCall, refuses a bad request by throwing RestError,
 * works on the account's state and returns the answer as Json. USD-margined and coin-margined
 * calls share the handlers, which branch on call.venue. Classic and conditional orders pass
 * through the same validation; after that a classic order goes to Core for matching, while a
 * conditional one is stored in the account's algos and announced to the user stream. The routes
 * depend on core.config.legacyApi at the time of registration, so the configuration must be set
 * beforehand.
 */
#include "sim_rest_futures.h"

#include <algorithm>

#include "sim_exchange.h"
#include "sim_orders.h"
#include "sim_payloads.h"

namespace exsim {

namespace {

const char* const kCancelAllDone = "The operation of cancel all open order is done.";
// A Dec holds 1.0 as 100000000, so this is 0.004: a position worth 10000 needs a maintenance
// margin of 40. The same rate is used for each position size.
constexpr Dec kMaintRate = 400000;  // 0.4 % maintenance margin

// ParseOrder uses this to decide which endpoint may take an order and whether it starts out
// untriggered. A new conditional type has to be added here, or it is refused as an invalid order
// type.
bool IsConditional(const std::string& type) {
  return type == "STOP" || type == "STOP_MARKET" || type == "TAKE_PROFIT" || type == "TAKE_PROFIT_MARKET" ||
         type == "TRAILING_STOP_MARKET";
}

// The length must be 1 to 36 characters. Letters are compared by range and not with isalnum, so
// the result does not depend on the locale.
bool ValidClientId(const std::string& id) {
  return !id.empty() && id.size() <= 36 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '/' || c == '_' || c == '-';
  });
}

Dec Abs(Dec v) {
  return v < 0 ? -v : v;
}

// A decimal parameter within the symbol's precision (trailing zeros beyond it are accepted); absent → 0.
Dec DecParam(const RestCall& call, const std::string& name, int precision) {
  const auto v = call.params.Get(name);
  if (!v) return 0;
  Dec out = 0;
  const DecParse r = ParseDec(*v, out);
  // Malformed text and text with too many decimals are separate errors with separate codes, so the
  // parse result is kept and tested twice.
  if (r == DecParse::Malformed) {
    throw RestError(400, -1100,
                    "Illegal characters found in parameter '" + name +
                        "'; legal range is '^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  }
  // Builds the smallest step the precision allows. With precision 2 the loop runs six times and
  // unit is 1000000, that is 0.01. Then 1.230 is 123000000 and divides evenly, while 1.234 leaves
  // 400000 and is refused. With a precision of 8 the unit stays 1 and each value passes.
  Dec unit = 1;
  for (int i = precision; i < kDecDigits; ++i) unit *= 10;
  if (r == DecParse::TooPrecise || out % unit != 0) {
    throw RestError(400, -1111, "Precision is over the maximum defined for this asset.");
  }
  return out;
}

// An absent parameter counts as false. Only the all-lower and all-upper spellings are accepted, so
// "True" or "1" is an error and does not silently become false.
bool BoolParam(const RestCall& call, const std::string& name) {
  const auto v = call.params.Get(name);
  if (!v) return false;
  if (*v == "true" || *v == "TRUE") return true;
  if (*v == "false" || *v == "FALSE") return false;
  throw RestError(400, -1100,
                  "Illegal characters found in parameter '" + name + "'; legal range is 'true, false'.");
}

void CheckPrice(const Market& m, Dec p) {
  if (p < m.info.minPrice) throw RestError(400, -4013, "Price less than min price.");
  // A maxPrice of zero means that the symbol has no upper limit.
  if (m.info.maxPrice != 0 && p > m.info.maxPrice)
    throw RestError(400, -4016, "Price greater than max price.");
  // The tick is counted from zero, not from minPrice. With a tick of 0.10, the price 50000.15
  // leaves 0.05 and is refused. The modulo needs a tick size other than zero.
  if (p % m.info.tickSize != 0) throw RestError(400, -4014, "Price not increased by tick size.");
}

// The order of the tests decides which error a client sees: zero is reported as -4003 although it
// is below the minimum too. Set market for orders that execute as market orders, which have their
// own maximum.
void CheckQty(const Market& m, Dec q, bool market) {
  if (q <= 0) throw RestError(400, -4003, "Quantity less than or equal to zero.");
  if (q < m.info.minQty) throw RestError(400, -4004, "Quantity less than min quantity.");
  if (q > (market ? m.info.marketMaxQty : m.info.maxQty)) {
    throw RestError(400, -4005, "Quantity greater than max quantity.");
  }
  if (q % m.info.stepSize != 0) throw RestError(400, -4023, "Quantity not increased by step size.");
}

std::string PositionSideParam(const RestCall& call) {
  std::string ps = call.params.Get("positionSide").value_or("BOTH");
  if (ps != "BOTH" && ps != "LONG" && ps != "SHORT") {
    throw RestError(400, -4006, "Invalid position side.");
  }
  const bool dual = call.account->Book(call.venue).dualSide;
  // One comparison covers both mistakes. With dual mode on, BOTH is refused; with it off, LONG and
  // SHORT are refused. Since a missing parameter is read as BOTH, clients in dual mode have to
  // name the side.
  if (dual == (ps == "BOTH"))
    throw RestError(400, -4061, "Order's position side does not match user's setting.");
  return ps;
}

// Shared validation of classic and conditional orders. algo: the parameters of the algo service
// (triggerPrice, activatePrice, clientAlgoId) instead of the classic ones.
Market& ParseOrder(Core& core, RestCall& call, Order& o, bool algo) {
  // The checks run from names to presence to values, and the first one that fails decides the
  // error code, so their order is part of the behaviour. Nothing may be stored in the account
  // here, because the order/test route calls this for validation alone. When a check throws, o is
  // left half filled and must be dropped.
  Market& m = core.RequireMarket(call);
  const std::string side = call.params.Require("side");
  if (side != "BUY" && side != "SELL") throw RestError(400, -1117, "Invalid side.");
  const std::string ps = PositionSideParam(call);
  const std::string type = call.params.Require("type");
  if (type != "LIMIT" && type != "MARKET" && !IsConditional(type))
    throw RestError(400, -1116, "Invalid orderType.");
  if (algo && !IsConditional(type)) throw RestError(400, -1116, "Invalid orderType.");
  // Both futures markets take conditional types only through the conditional-order service; the
  // older exchange took them here.
  if (!algo && !core.config.legacyApi && IsConditional(type)) {
    throw RestError(
        400, -4120,
        "Order type not supported for this endpoint. Please use the Algo Order API endpoints instead.");
  }
  // The two services name the same values differently. Choosing the names once lets the rest of
  // the function serve both, and the error texts then mention the name the client used.
  const std::string stopName = algo ? "triggerPrice" : "stopPrice";
  const std::string activateName = algo ? "activatePrice" : "activationPrice";
  const bool trailing = type == "TRAILING_STOP_MARKET";
  const bool withPrice = type == "LIMIT" || type == "STOP" || type == "TAKE_PROFIT";
  // A trailing stop is conditional but has no fixed stop price: it requires callbackRate instead,
  // and a stop price sent along with it is refused below.
  const bool withStop = IsConditional(type) && !trailing;
  const bool closePosition = BoolParam(call, "closePosition");
  if (closePosition && type != "STOP_MARKET" && type != "TAKE_PROFIT_MARKET")
    ThrowNotRequired("closePosition");
  if (type == "LIMIT") call.params.Require("timeInForce");
  // With closePosition the order has no quantity of its own. Sending one is an error, o.qty stays
  // 0, and the quantity check further down is skipped for the same reason.
  if (!closePosition) call.params.Require("quantity");
  if (closePosition && call.params.Has("quantity")) ThrowNotRequired("quantity");
  if (withPrice) call.params.Require("price");
  if (withStop) call.params.Require(stopName);
  if (trailing) call.params.Require("callbackRate");
  // Parameters that do not belong to the type are refused and not ignored, so a client learns that
  // its price or callback rate would have no effect.
  if (!withPrice && call.params.Has("price")) ThrowNotRequired("price");
  if (!withStop && call.params.Has(stopName)) ThrowNotRequired(stopName);
  if (!trailing && (call.params.Has("callbackRate") || call.params.Has(activateName))) {
    ThrowNotRequired(call.params.Has("callbackRate") ? "callbackRate" : activateName);
  }
  // The value is tested and not the mere presence, so reduceOnly=false is accepted in dual mode
  // and together with closePosition.
  const bool reduceOnly = BoolParam(call, "reduceOnly");
  if (reduceOnly && call.account->Book(call.venue).dualSide) ThrowNotRequired("reduceOnly");
  if (reduceOnly && closePosition) ThrowNotRequired("reduceOnly");
  o.timeInForce = call.params.Get("timeInForce").value_or("GTC");
  // GTD exists on the USD-margined market only. When it is used, goodTillDate becomes mandatory.
  const bool gtdAllowed = call.venue == Venue::UsdM;
  if (o.timeInForce != "GTC" && o.timeInForce != "IOC" && o.timeInForce != "FOK" && o.timeInForce != "GTX" &&
      !(gtdAllowed && o.timeInForce == "GTD")) {
    throw RestError(400, -1115, "Invalid timeInForce.");
  }
  if (o.timeInForce == "GTD") o.goodTillDate = call.params.RequireInt("goodTillDate");
  o.workingType = call.params.Get("workingType").value_or("CONTRACT_PRICE");
  if (o.workingType != "CONTRACT_PRICE" && o.workingType != "MARK_PRICE") {
    throw RestError(400, -1100, "Illegal characters found in parameter 'workingType'.");
  }
  o.venue = call.venue;
  o.symbol = m.info.symbol;
  o.side = side;
  o.positionSide = ps;
  // Both start out equal. origType keeps what the client asked for, while type may change later;
  // NewOrder relies on origType to restore it for the acknowledgement.
  o.type = o.origType = type;
  o.reduceOnly = reduceOnly;
  o.closePosition = closePosition;
  o.priceProtect = BoolParam(call, "priceProtect");
  o.qty = DecParam(call, "quantity", m.info.quantityPrecision);
  o.price = DecParam(call, "price", m.info.pricePrecision);
  o.stopPrice = DecParam(call, stopName, m.info.pricePrecision);
  o.activatePrice = DecParam(call, activateName, m.info.pricePrecision);
  // The rate is a percentage with one decimal. The bounds below are 0.1 and 10, since kDecScale /
  // 10 is 0.1 in Dec.
  o.callbackRate = DecParam(call, "callbackRate", 1);
  if (trailing && (o.callbackRate < kDecScale / 10 || o.callbackRate > 10 * kDecScale)) {
    throw RestError(400, -2007, "Invalid callBack rate.");
  }
  // Plain orders count as triggered from the start, conditional ones wait. The payloads derive
  // from this whether an order is working.
  o.triggered = !IsConditional(type);
  if (!closePosition)
    CheckQty(m, o.qty, type == "MARKET" || type == "STOP_MARKET" || type == "TAKE_PROFIT_MARKET");
  if (withPrice) CheckPrice(m, o.price);
  if (withStop) CheckPrice(m, o.stopPrice);
  if (o.activatePrice != 0) CheckPrice(m, o.activatePrice);
  // Orders that only reduce or close a position are exempt, so a small remainder can still be
  // closed.
  if (m.venue == Venue::UsdM && !reduceOnly && !closePosition && m.info.minNotional != 0) {
    // Takes the order's own price, else its stop price, else the last price, which is the case for
    // market orders and trailing stops. A quantity of 0.001 at 50000 is worth 50 and fails a
    // minimum of 100.
    const Dec ref = o.price != 0 ? o.price : (o.stopPrice != 0 ? o.stopPrice : m.price);
    if (MulDec(o.qty, ref) < m.info.minNotional) {
      throw RestError(400, -4164,
                      "Order's notional must be no smaller than " + FormatDec(m.info.minNotional, 0) +
                          " (unless you choose reduce only).");
    }
  }
  const std::string idName = algo ? "clientAlgoId" : "newClientOrderId";
  // A client order id must be unique only among orders that are still alive: open orders and
  // conditional ones in state NEW. The id of a finished order may be used again. The search
  // filters by neither venue nor symbol. Without the parameter o.clientId stays empty.
  if (const auto cid = call.params.Get(idName)) {
    if (!ValidClientId(*cid)) throw RestError(400, -4015, "Client order id is not valid.");
    bool duplicate = false;
    for (const std::int64_t id : call.account->openOrders)
      duplicate = duplicate || call.account->orders[id].clientId == *cid;
    for (const auto& [id, a] : call.account->algos)
      duplicate = duplicate || (a.algoStatus == "NEW" && a.order.clientId == *cid);
    if (duplicate) throw RestError(400, -4116, "ClientOrderId is duplicated.");
    o.clientId = *cid;
  }
  return m;
}

// Today's acknowledgement carries no average price or cost (the exchange's models dropped them); only
// RESULT reports the final state.
Json AckAnswer(const Core& core, Json aAnswer) {
  if (!core.config.legacyApi) {
    // Erasing a key that is not there does nothing, so one list serves both markets, although an
    // answer holds either cumQuote or cumBase.
    for (const char* key : {"avgPrice", "cumQuote", "cumBase"}) aAnswer.erase(key);
  }
  return aAnswer;
}

Json NewOrder(Core& core, RestCall& call) {
  Order o;
  Market& m = ParseOrder(core, call, o, false);
  // Checked before the order is placed: a bad response type must not leave an order behind that
  // the client was told had failed.
  const std::string resp = call.params.Get("newOrderRespType").value_or("ACK");
  if (resp != "ACK" && resp != "RESULT")
    throw RestError(400, -1100, "Illegal characters found in parameter 'newOrderRespType'.");
  core.PlaceOrder(*call.account, o, m, call.now);
  // A market order may be filled by the time PlaceOrder returns. The answer is then built from a
  // copy set back to its state before matching, so the real order is untouched: ACK shows NEW with
  // nothing executed, while RESULT shows the fill and its average price.
  if (resp == "ACK" && o.status != "NEW") {
    // The acknowledgement is written before matching.
    Order ack = o;
    ack.status = "NEW";
    ack.executed = 0;
    ack.cumQuote = 0;
    ack.avgPrice = 0;
    ack.type = ack.origType;
    return AckAnswer(core, FuturesOrderJson(m, ack));
  }
  return resp == "ACK" ? AckAnswer(core, FuturesOrderJson(m, o)) : FuturesOrderJson(m, o);
}

// Throws only when neither id has a value. An order that is not found comes back as a null
// pointer, and the callers test for it because they answer with different error codes.
Order* LookupOrder(RestCall& call, Market& m) {
  if (!call.params.HasValue("orderId") && !call.params.HasValue("origClientOrderId")) {
    throw RestError(400, -1102,
                    "Param 'origClientOrderId' or 'orderId' must be sent, but both were empty/null!");
  }
  return call.account->FindOrder(call.venue, m.info.symbol, call.params.GetInt("orderId").value_or(0),
                                 call.params.Get("origClientOrderId").value_or(""));
}

// Collects pointers into a separate list, so CancelAll can cancel orders without walking
// account.openOrders at the same time. An empty symbol selects each symbol of the venue. The
// pointers refer to entries of account.orders and should not be kept beyond the request.
std::vector<Order*> OpenOrdersOf(RestCall& call, const std::string& symbol) {
  std::vector<Order*> out;
  for (const std::int64_t id : call.account->openOrders) {
    Order& o = call.account->orders[id];
    if (o.venue == call.venue && (symbol.empty() || o.symbol == symbol)) out.push_back(&o);
  }
  return out;
}

// Succeeds with the same answer when there was nothing to cancel. Conditional orders are not
// touched; they have their own route, algoOpenOrders.
Json CancelAll(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  for (Order* o : OpenOrdersOf(call, m.info.symbol)) core.CancelOrder(*call.account, *o, call.now);
  return Json{{"code", 200}, {"msg", kCancelAllDone}};
}

Json AssetJson(Core& core, RestCall& call, const std::string& asset, bool accountForm) {
  Account& a = *call.account;
  FuturesBook& book = a.Book(call.venue);
  // The callers loop over this same wallet map and pass its keys, so the lookup finds an entry and
  // does not insert one during their loop.
  const Dec wallet = book.wallet[asset];
  Dec unrealized = 0;
  Dec positionMargin = 0;
  Dec maint = 0;
  for (const auto& [key, p] : book.positions) {
    Market* m = core.FindMarket(call.venue, p.symbol);
    // A position counts towards the asset that margins its market, so each position enters the
    // sums of one asset only. Closed positions stay in the map with amount 0 and are skipped.
    if (m == nullptr || core.MarginAsset(*m) != asset || p.amount == 0) continue;
    unrealized += core.Unrealized(p, *m);
    positionMargin += core.InitialMargin(a, call.venue, p, *m);
    // Short positions have a negative amount, hence Abs: maintenance margin is owed for either
    // direction, valued at the mark price.
    maint += MulDec(m->Notional(Abs(p.amount), m->markPrice), kMaintRate);
  }
  const Dec orderMargin = core.OpenOrderMargin(a, call.venue, asset);
  // Wallet 1000, profit 50, position margin 200 and order margin 100 leave 750. With a loss of 800
  // the sum is -100, and the result is held at 0 because a client cannot spend a negative balance.
  const Dec available = std::max<Dec>(0, wallet + unrealized - positionMargin - orderMargin);
  // The balance route and the account route report the same numbers under different names; only
  // the account form includes the maintenance and initial margins.
  if (!accountForm) {
    return Json{{"accountAlias", "SgsR"},
                {"asset", asset},
                {"balance", MoneyText(wallet)},
                {"crossWalletBalance", MoneyText(wallet)},
                {"crossUnPnl", MoneyText(unrealized)},
                {"availableBalance", MoneyText(available)},
                {"maxWithdrawAmount", MoneyText(available)},
                {"marginAvailable", true},
                {"updateTime", a.updateTime}};
  }
  Json j{{"asset", asset},
         {"walletBalance", MoneyText(wallet)},
         {"unrealizedProfit", MoneyText(unrealized)},
         {"marginBalance", MoneyText(wallet + unrealized)},
         {"maintMargin", MoneyText(maint)},
         {"initialMargin", MoneyText(positionMargin + orderMargin)},
         {"positionInitialMargin", MoneyText(positionMargin)},
         {"openOrderInitialMargin", MoneyText(orderMargin)},
         {"crossWalletBalance", MoneyText(wallet)},
         {"crossUnPnl", MoneyText(unrealized)},
         {"availableBalance", MoneyText(available)},
         {"maxWithdrawAmount", MoneyText(available)}};
  if (call.venue == Venue::UsdM) j["marginAvailable"] = true;
  j["updateTime"] = a.updateTime;
  return j;
}

// Determines how many rows a symbol gets in the account and risk answers: one in one-way mode, two
// in dual mode, even when there is no position.
std::vector<std::string> SidesOf(const Account& a, Venue v) {
  if (a.Book(v).dualSide) return {"LONG", "SHORT"};
  return {"BOTH"};
}

// Also used for symbols without a position, where the amount is 0 and the margin figures follow
// from that.
Json PositionAccountJson(Core& core, RestCall& call, Market& m, const std::string& side) {
  Account& a = *call.account;
  const Position& p = a.PositionOf(call.venue, m.info.symbol, side);
  const int lev = a.LeverageOf(call.venue, m.info.symbol);
  const Dec im = core.InitialMargin(a, call.venue, p, m);
  Json j{{"symbol", m.info.symbol},
         {"initialMargin", MoneyText(im)},
         {"maintMargin", MoneyText(MulDec(m.Notional(Abs(p.amount), m.markPrice), kMaintRate))},
         {"unrealizedProfit", MoneyText(core.Unrealized(p, m))},
         {"positionInitialMargin", MoneyText(im)},
         {"openOrderInitialMargin", "0"},
         {"leverage", std::to_string(lev)},
         {"isolated", a.Book(call.venue).isolated[m.info.symbol]},
         {"entryPrice", PriceText(m, p.entryPrice)}};
  if (call.venue == Venue::CoinM) {
    j["breakEvenPrice"] = PriceText(m, p.entryPrice);
    j["maxQty"] = "1000";
  } else {
    j["maxNotional"] = "1000000";
    j["bidNotional"] = "0";
    j["askNotional"] = "0";
  }
  j["positionSide"] = side;
  j["positionAmt"] = QtyText(m, p.amount);
  j["updateTime"] = p.updateTime;
  return j;
}

Json AccountRoute(Core& core, RestCall& call) {
  Account& a = *call.account;
  Json assets = Json::array();
  // AssetJson recomputes the margins from the positions for each asset, so nothing derived is
  // stored that could go stale between requests.
  for (const auto& [asset, wallet] : a.Book(call.venue).wallet)
    assets.push_back(AssetJson(core, call, asset, true));
  Json positions = Json::array();
  for (Market* m : core.MarketsOf(call.venue)) {
    for (const std::string& side : SidesOf(a, call.venue))
      positions.push_back(PositionAccountJson(core, call, *m, side));
  }
  // Coin-margined wallets hold different coins whose amounts cannot be added, so this answer ends
  // without totals.
  if (call.venue == Venue::CoinM) {
    return Json{{"assets", assets},          {"positions", positions}, {"canDeposit", true},
                {"canTrade", true},          {"canWithdraw", true},    {"feeTier", 0},
                {"updateTime", a.updateTime}};
  }
  // The totals add up the assets one to one, without converting between them.
  Dec wallet = 0;
  Dec unrealized = 0;
  Dec available = 0;
  for (const auto& j : assets) {
    Dec v = 0;
    ParseDec(j["walletBalance"].get<std::string>(), v);
    wallet += v;
    // The sign is taken off before parsing and put back afterwards: "-12.50000000" is parsed as
    // 12.5 and then subtracted.
    const std::string up = j["unrealizedProfit"].get<std::string>();
    if (ParseDec(up[0] == '-' ? up.substr(1) : up, v) == DecParse::Ok) unrealized += up[0] == '-' ? -v : v;
    ParseDec(j["availableBalance"].get<std::string>(), v);
    available += v;
  }
  // Initial margin is derived backwards from the sums: with 1000 in the wallet, 50 profit and 750
  // available, it is 300, the 200 for positions and 100 for orders that AssetJson had deducted.
  return Json{{"feeTier", 0},
              {"feeBurn", false},
              {"canTrade", true},
              {"canDeposit", true},
              {"canWithdraw", true},
              {"updateTime", 0},
              {"multiAssetsMargin", false},
              {"tradeGroupId", -1},
              {"totalInitialMargin", MoneyText(wallet + unrealized - available)},
              {"totalMaintMargin", "0.00000000"},
              {"totalWalletBalance", MoneyText(wallet)},
              {"totalUnrealizedProfit", MoneyText(unrealized)},
              {"totalMarginBalance", MoneyText(wallet + unrealized)},
              {"totalPositionInitialMargin", MoneyText(wallet + unrealized - available)},
              {"totalOpenOrderInitialMargin", "0.00000000"},
              {"totalCrossWalletBalance", MoneyText(wallet)},
              {"totalCrossUnPnl", MoneyText(unrealized)},
              {"availableBalance", MoneyText(available)},
              {"maxWithdrawAmount", MoneyText(available)},
              {"assets", assets},
              {"positions", positions}};
}

Json PositionRisk(Core& core, RestCall& call) {
  Account& a = *call.account;
  std::vector<Market*> ms;
  if (call.params.Has("symbol")) {
    ms.push_back(&core.RequireMarket(call));
  } else {
    ms = core.MarketsOf(call.venue);
  }
  Json out = Json::array();
  for (Market* m : ms) {
    for (const std::string& side : SidesOf(a, call.venue)) {
      const Position& p = a.PositionOf(call.venue, m->info.symbol, side);
      const int lev = a.LeverageOf(call.venue, m->info.symbol);
      const bool isolated = a.Book(call.venue).isolated[m->info.symbol];
      // Stays 0 for a symbol without a position, which is how the answer says that there is no
      // liquidation price.
      Dec liquidation = 0;
      if (p.amount != 0) {
        // The price may move by the margin share minus the maintenance rate. At leverage 20 that
        // is 5 % - 0.4 % = 4.6 %, so an entry at 50000 gives 47700 for a long and 52300 for a
        // short. At leverage 125 the share is 0.8 %, which still leaves 0.4 %.
        const Dec move = kDecScale / lev - kMaintRate;
        liquidation =
            p.amount > 0 ? MulDec(p.entryPrice, kDecScale - move) : MulDec(p.entryPrice, kDecScale + move);
      }
      Json j{{"symbol", m->info.symbol},
             {"positionAmt", QtyText(*m, p.amount)},
             {"entryPrice", PriceText(*m, p.entryPrice)},
             {"breakEvenPrice", PriceText(*m, p.entryPrice)},
             {"markPrice", FormatDec(m->markPrice)},
             {"unRealizedProfit", MoneyText(core.Unrealized(p, *m))},
             {"liquidationPrice", PriceText(*m, liquidation)},
             {"leverage", std::to_string(lev)}};
      if (call.venue == Venue::CoinM) {
        j["maxQty"] = "1000";
        j["notionalValue"] = MoneyText(m->Notional(p.amount, m->markPrice));
      } else {
        j["maxNotionalValue"] = "1000000";
        // The sign of the amount is kept, so a short position shows a negative notional value.
        j["notional"] = MoneyText(MulDec(p.amount, m->markPrice));
      }
      j["marginType"] = isolated ? "isolated" : "cross";
      // Isolated margin belongs to isolated symbols; in cross mode zero is written even if the
      // position still holds a figure.
      j["isolatedMargin"] = MoneyText(isolated ? p.isolatedMargin : 0);
      j["isAutoAddMargin"] = "false";
      j["positionSide"] = side;
      j["isolatedWallet"] = MoneyText(isolated ? p.isolatedMargin : 0);
      j["updateTime"] = p.updateTime;
      out.push_back(j);
    }
  }
  return out;
}

Json Leverage(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const std::int64_t lev = call.params.RequireInt("leverage");
  // The value is checked as a 64-bit integer before it is narrowed to int, so a huge number cannot
  // wrap round into the valid range.
  if (lev < 1 || lev > 125) throw RestError(400, -4028, "Leverage " + std::to_string(lev) + " is not valid");
  // Stored per symbol and venue. Unlike the margin type, the leverage may be changed while a
  // position is open.
  call.account->Book(call.venue).leverage[m.info.symbol] = static_cast<int>(lev);
  Json j{{"leverage", lev}};
  if (call.venue == Venue::CoinM) {
    j["maxQty"] = "1000";
  } else {
    j["maxNotionalValue"] = "1000000";
  }
  j["symbol"] = m.info.symbol;
  return j;
}

// True when a position is open or an order is resting; an empty symbol asks about the whole venue.
// MarginType and DualSide use it to refuse a switch that would change the meaning of existing
// positions and orders.
bool HasExposure(RestCall& call, const std::string& symbol) {
  for (const auto& [key, p] : call.account->Book(call.venue).positions) {
    if ((symbol.empty() || p.symbol == symbol) && p.amount != 0) return true;
  }
  return !OpenOrdersOf(call, symbol).empty();
}

Json MarginType(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const std::string type = call.params.Require("marginType");
  if (type != "ISOLATED" && type != "CROSSED") throw RestError(400, -4044, "The margin type is invalid.");
  // A reference into the map, so the assignment at the end changes the stored setting. A symbol
  // not seen before starts as false, meaning crossed, and asking for CROSSED then gets the "no
  // need to change" error.
  bool& isolated = call.account->Book(call.venue).isolated[m.info.symbol];
  // Comes before the exposure test, so repeating the current setting gives -4046 even with an open
  // position.
  if (isolated == (type == "ISOLATED")) throw RestError(400, -4046, "No need to change margin type.");
  if (HasExposure(call, m.info.symbol)) {
    throw RestError(400, -4048, "Margin type cannot be changed if there exists position.");
  }
  isolated = type == "ISOLATED";
  return Json{{"code", 200}, {"msg", "success"}};
}

Json DualSide(Core&, RestCall& call) {
  const std::string v = call.params.Require("dualSidePosition");
  if (v != "true" && v != "false") ThrowMandatory("dualSidePosition");
  bool& dual = call.account->Book(call.venue).dualSide;
  if (dual == (v == "true")) throw RestError(400, -4059, "No need to change position side.");
  // The position mode applies to the whole venue, so exposure in any symbol blocks the change,
  // hence the empty symbol.
  if (HasExposure(call, ""))
    throw RestError(400, -4068, "Position side cannot be changed if there exists position.");
  dual = v == "true";
  return Json{{"code", 200}, {"msg", "success"}};
}

Json PositionMargin(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const std::string side = call.params.Get("positionSide").value_or("BOTH");
  const std::int64_t type = call.params.RequireInt("type");
  if (type != 1 && type != 2) ThrowMandatory("type");
  // DecParam turns a missing parameter into 0, so the presence has to be demanded separately.
  call.params.Require("amount");
  const Dec amount = DecParam(call, "amount", 8);
  Account& a = *call.account;
  Position& p = a.PositionOf(call.venue, m.info.symbol, side);
  // Margin can be moved only for an open position on an isolated symbol; the account must be in
  // that state before either direction is accepted.
  if (!a.Book(call.venue).isolated[m.info.symbol] || p.amount == 0) {
    throw RestError(400, -4051, "Isolated balance insufficient.");
  }
  // Type 1 adds margin and type 2 removes it. Removing more than the position holds is refused,
  // which keeps isolatedMargin from going negative here.
  if (type == 2 && amount > p.isolatedMargin) throw RestError(400, -4051, "Isolated balance insufficient.");
  p.isolatedMargin += type == 1 ? amount : -amount;
  // The history keeps the amount without a sign, and the type tells the direction.
  // PositionMarginHistory reads these entries back.
  a.marginChanges.push_back(MarginChange{call.venue, m.info.symbol, amount, core.MarginAsset(m),
                                         static_cast<int>(type), side, call.now});
  // The amount is a JSON number here, not text as in the history: a Dec of 25000000 is sent as
  // 0.25.
  return Json{{"amount", static_cast<double>(amount) / static_cast<double>(kDecScale)},
              {"code", 200},
              {"msg", "Successfully modify position margin."},
              {"type", type}};
}

Json PositionMarginHistory(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const auto type = call.params.GetInt("type");
  Json a = Json::array();
  for (const MarginChange& c : call.account->marginChanges) {
    // Without a type parameter both directions are listed.
    if (c.venue != call.venue || c.symbol != m.info.symbol || (type && c.type != *type)) continue;
    a.push_back({{"symbol", c.symbol},
                 {"type", c.type},
                 {"deltaType", "USER_ADJUST"},
                 {"amount", MoneyText(c.amount)},
                 {"asset", c.asset},
                 {"time", c.time},
                 {"positionSide", c.positionSide}});
  }
  return a;
}

Json UserTrades(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const auto orderId = call.params.GetInt("orderId");
  const auto fromId = call.params.GetInt("fromId");
  // Zero stands for "no bound", so an explicit startTime=0 behaves as if the parameter were
  // absent.
  const std::int64_t start = call.params.GetInt("startTime").value_or(0);
  const std::int64_t end = call.params.GetInt("endTime").value_or(0);
  const auto limit = call.params.ClampedLimit(500, 1000);
  Json a = Json::array();
  for (const UserTrade& t : call.account->trades) {
    if (t.venue != call.venue || t.symbol != m.info.symbol) continue;
    // orderId must match exactly, whereas fromId is an inclusive lower bound.
    if ((orderId && t.orderId != *orderId) || (fromId && t.id < *fromId)) continue;
    if ((start != 0 && t.time < start) || (end != 0 && t.time > end)) continue;
    Json j{{"symbol", t.symbol},
           {"id", t.id},
           {"orderId", t.orderId},
           {"side", t.side},
           {"price", PriceText(m, t.price)},
           {"qty", QtyText(m, t.qty)},
           {"realizedPnl", MoneyText(t.realizedPnl)}};
    if (call.venue == Venue::CoinM) {
      j["marginAsset"] = t.commissionAsset;
      j["baseQty"] = MoneyText(t.quoteQty);
      j["pair"] = m.info.pair;
    } else {
      j["quoteQty"] = MoneyText(t.quoteQty);
    }
    j["commission"] = MoneyText(t.commission);
    j["commissionAsset"] = t.commissionAsset;
    j["time"] = t.time;
    j["positionSide"] = t.positionSide;
    j["buyer"] = t.side == "BUY";
    j["maker"] = t.maker;
    a.push_back(j);
  }
  // All matches are collected first and the surplus is cut from the front, so the trades recorded
  // last remain: 1200 matches with a limit of 500 lose the first 700.
  if (a.size() > limit) a.erase(a.begin(), a.end() - static_cast<std::ptrdiff_t>(limit));
  return a;
}

Json IncomeRoute(Core& core, RestCall& call) {
  std::string symbol;
  if (call.params.Has("symbol")) symbol = core.RequireMarket(call).info.symbol;
  const auto type = call.params.Get("incomeType");
  const std::int64_t start = call.params.GetInt("startTime").value_or(0);
  const std::int64_t end = call.params.GetInt("endTime").value_or(0);
  const auto limit = call.params.ClampedLimit(100, 1000);
  Json a = Json::array();
  for (const Income& i : call.account->incomes) {
    if (i.venue != call.venue || (!symbol.empty() && i.symbol != symbol) || (type && i.incomeType != *type))
      continue;
    if ((start != 0 && i.time < start) || (end != 0 && i.time > end)) continue;
    // Stops at the limit and so keeps the entries recorded first, the opposite end from
    // UserTrades. A client pages forward by raising startTime.
    if (a.size() >= limit) break;
    a.push_back({{"symbol", i.symbol},
                 {"incomeType", i.incomeType},
                 {"income", MoneyText(i.income)},
                 {"asset", i.asset},
                 {"info", i.info},
                 {"time", i.time},
                 {"tranId", i.tranId},
                 {"tradeId", i.tradeId == 0 ? "" : std::to_string(i.tradeId)}});
  }
  return a;
}

// Only the key names depend on the market; the numbers are the same. The "cum" of 50 makes the
// brackets meet at their border: 50000 * 0.004 = 200, and 50000 * 0.005 - 50 = 200 as well.
Json Brackets(bool coin) {
  const char* cap = coin ? "qtyCap" : "notionalCap";
  const char* floor = coin ? "qtyFloor" : "notionalFloor";
  return Json::array({Json{{"bracket", 1},
                           {"initialLeverage", 125},
                           {cap, 50000},
                           {floor, 0},
                           {"maintMarginRatio", 0.004},
                           {"cum", 0.0}},
                      Json{{"bracket", 2},
                           {"initialLeverage", 100},
                           {cap, 250000},
                           {floor, 50000},
                           {"maintMarginRatio", 0.005},
                           {"cum", 50.0}}});
}

Json LeverageBracket(Core& core, RestCall& call, bool byPair) {
  std::vector<Market*> ms;
  if (call.params.Has("symbol")) {
    ms.push_back(&core.RequireMarket(call));
  } else if (const auto pair = call.params.Get("pair")) {
    // A pair is looked up through its perpetual contract, so "BTCUSD" becomes "BTCUSD_PERP".
    Market* m = core.FindMarket(call.venue, *pair + "_PERP");
    if (m == nullptr) throw RestError(400, -1121, "Invalid symbol.");
    ms.push_back(m);
  } else {
    ms = core.MarketsOf(call.venue);
  }
  const bool coin = call.venue == Venue::CoinM;
  Json a = Json::array();
  for (const Market* m : ms) {
    if (byPair) {
      a.push_back({{"pair", m->info.pair}, {"brackets", Brackets(coin)}});
    } else {
      a.push_back({{"symbol", m->info.symbol}, {"notionalCoef", 1.0}, {"brackets", Brackets(coin)}});
    }
  }
  // With a symbol the USD-margined answer is a single object and not an array. The list holds
  // exactly one market in that case, so front() has an element to return.
  if (!coin && call.params.Has("symbol")) return a.front();
  return a;
}

// Finds the account's live key for this venue. A key whose expiry equals now already counts as
// expired. key is set only on success, and the returned pointer leads into core.listenKeys, so it
// must not be used after the entry is erased.
ListenKeyState* ActiveKey(Core& core, RestCall& call, std::string& key) {
  for (auto& [k, state] : core.listenKeys) {
    if (state.account == call.account && state.venue == call.venue && state.expiresAt > call.now) {
      key = k;
      return &state;
    }
  }
  return nullptr;
}

Json AlgoCancelAnswer(const AlgoOrder& a) {
  return Json{
      {"algoId", a.order.id}, {"clientAlgoId", a.order.clientId}, {"code", "200"}, {"msg", "success"}};
}

// When both ids are sent, algoId decides and the client id is ignored. Finished and canceled
// orders are found as well, so a caller that wants to change one has to check its status.
AlgoOrder* LookupAlgo(RestCall& call) {
  const auto id = call.params.GetInt("algoId");
  const auto cid = call.params.Get("clientAlgoId");
  if (!id && !cid) {
    throw RestError(400, -1102, "Param 'algoId' or 'clientAlgoId' must be sent, but both were empty/null!");
  }
  for (auto& [algoId, a] : call.account->algos) {
    if (a.order.venue != call.venue) continue;
    if ((id && algoId == *id) || (!id && a.order.clientId == *cid)) return &a;
  }
  return nullptr;
}

Json NewAlgoOrder(Core& core, RestCall& call) {
  const std::string algoType = call.params.Require("algoType");
  if (algoType != "CONDITIONAL")
    throw RestError(400, -1100, "Illegal characters found in parameter 'algoType'.");
  Order o;
  Market& m = ParseOrder(core, call, o, true);
  // The trigger is tested against the price the order will watch, the mark price or the last
  // price.
  const Dec ref = o.workingType == "MARK_PRICE" ? m.markPrice : m.price;
  // An order whose condition already holds is refused: a SELL STOP_MARKET at 50000 fails when the
  // price is 49900. Trailing stops are left out because they have no stop price to compare.
  if (o.origType != "TRAILING_STOP_MARKET" && StopTriggered(o.origType, o.IsBuy(), o.stopPrice, ref)) {
    throw RestError(400, -2021, "Order would immediately trigger.");
  }
  if (o.reduceOnly) {
    const Position& p = call.account->PositionOf(call.venue, o.symbol, o.positionSide);
    // The order has to point against the position. A long position accepts only SELL and a short
    // one only BUY; without a position there is nothing to reduce.
    if (p.amount == 0 || (p.amount > 0) == o.IsBuy())
      throw RestError(400, -2022, "ReduceOnly Order is rejected.");
  }
  AlgoOrder a;
  // The id is drawn after all checks, so a refused request uses none up. It comes from a counter
  // for conditional orders, apart from the ids of classic ones.
  o.id = core.nextAlgoId++;
  if (o.clientId.empty()) o.clientId = NewClientOrderId();
  o.time = o.updateTime = call.now;
  // The order is copied, so id, client id and times must be set before this line to reach the
  // stored entry, the event and the answer.
  a.order = o;
  call.account->algos[o.id] = a;
  core.PublishUser(*call.account, call.venue, AlgoUpdateEvent(m, a, call.now));
  return AlgoOrderJson(m, a);
}

// Registers one set of paths per market. The lambdas capture nothing and receive Core and the call
// as arguments; they learn the market from call.venue and not from v.
void AddVenueRoutes(Core& core, Venue v) {
  const std::string base = v == Venue::UsdM ? "/fapi/" : "/dapi/";
  const std::string p = base + "v1/";
  core.AddRoute("POST", p + "order", v, Security::Signed, NewOrder, true);
  // Runs the full validation and drops the result, so a valid order gets an empty object and is
  // never placed.
  core.AddRoute("POST", p + "order/test", v, Security::Signed, [](Core& co, RestCall& c) {
    Order o;
    ParseOrder(co, c, o, false);
    return Json::object();
  });
  core.AddRoute("GET", p + "order", v, Security::Signed, [](Core& co, RestCall& c) {
    Market& m = co.RequireMarket(c);
    Order* o = LookupOrder(c, m);
    if (o == nullptr) throw RestError(400, -2013, "Order does not exist.");
    return FuturesOrderJson(m, *o);
  });
  core.AddRoute("DELETE", p + "order", v, Security::Signed, [](Core& co, RestCall& c) {
    Market& m = co.RequireMarket(c);
    Order* o = LookupOrder(c, m);
    // Missing and already closed orders get the same error. Otherwise the answer is built after
    // CancelOrder, so it shows the order's state after the cancellation.
    if (o == nullptr || !o->IsOpen()) throw RestError(400, -2011, "Unknown order sent.");
    co.CancelOrder(*c.account, *o, c.now);
    return FuturesOrderJson(m, *o);
  });
  core.AddRoute("DELETE", p + "allOpenOrders", v, Security::Signed, CancelAll);
  core.AddRoute("POST", p + "allOpenOrders", v, Security::Signed, CancelAll);
  core.AddRoute("POST", p + "countdownCancelAll", v, Security::Signed, [](Core& co, RestCall& c) {
    Market& m = co.RequireMarket(c);
    const std::int64_t ms = c.params.RequireInt("countdownTime");
    // The limit is 365 days in milliseconds.
    if (ms > 86400000LL * 365) {
      throw RestError(400, -1102, "'countdownTime' contains unexpected value.");
    }
    auto& deadlines = c.account->Book(c.venue).countdownDeadline;
    // Zero or less switches the countdown off. A positive value replaces the earlier deadline, so
    // a client keeps its orders alive by repeating the call: 60000 sets the deadline one minute
    // after the present request.
    if (ms <= 0) {
      deadlines.erase(m.info.symbol);
    } else {
      deadlines[m.info.symbol] = c.now + ms;
    }
    return Json{{"symbol", m.info.symbol}, {"countdownTime", std::to_string(ms)}};
  });
  core.AddRoute("GET", p + "openOrder", v, Security::Signed, [](Core& co, RestCall& c) {
    Market& m = co.RequireMarket(c);
    Order* o = LookupOrder(c, m);
    // Differs from the "order" route only in that a closed order counts as not existing.
    if (o == nullptr || !o->IsOpen()) throw RestError(400, -2013, "Order does not exist.");
    return FuturesOrderJson(m, *o);
  });
  core.AddRoute("GET", p + "openOrders", v, Security::Signed, [](Core& co, RestCall& c) {
    std::string symbol;
    if (c.params.Has("symbol")) symbol = co.RequireMarket(c).info.symbol;
    Json a = Json::array();
    for (const Order* o : OpenOrdersOf(c, symbol))
      a.push_back(FuturesOrderJson(*co.FindMarket(c.venue, o->symbol), *o));
    return a;
  });
  core.AddRoute("GET", p + "allOrders", v, Security::Signed, [](Core& co, RestCall& c) {
    Market& m = co.RequireMarket(c);
    const std::int64_t fromId = c.params.GetInt("orderId").value_or(0);
    const std::int64_t start = c.params.GetInt("startTime").value_or(0);
    const std::int64_t end = c.params.GetInt("endTime").value_or(0);
    const auto limit = c.params.ClampedLimit(500, 1000);
    Json a = Json::array();
    for (const auto& [id, o] : c.account->orders) {
      // Here orderId is a lower bound and not a search for one order; without it the bound is 0.
      if (o.venue != c.venue || o.symbol != m.info.symbol || id < fromId) continue;
      if ((start != 0 && o.time < start) || (end != 0 && o.time > end)) continue;
      a.push_back(FuturesOrderJson(m, o));
    }
    // Drops the surplus from the front, as UserTrades does.
    if (a.size() > limit) a.erase(a.begin(), a.end() - static_cast<std::ptrdiff_t>(limit));
    return a;
  });
  auto balance = [](Core& co, RestCall& c) {
    Json a = Json::array();
    for (const auto& [asset, wallet] : c.account->Book(c.venue).wallet)
      a.push_back(AssetJson(co, c, asset, false));
    return a;
  };
  // The account paths differ in version by market, which is why base is kept without a version
  // next to p.
  const std::vector<std::string> accountVersions =
      v == Venue::UsdM ? std::vector<std::string>{"v2/", "v3/"} : std::vector<std::string>{"v1/"};
  for (const std::string& ver : accountVersions) {
    core.AddRoute("GET", base + ver + "balance", v, Security::Signed, balance);
    core.AddRoute("GET", base + ver + "account", v, Security::Signed, AccountRoute);
    core.AddRoute("GET", base + ver + "positionRisk", v, Security::Signed, PositionRisk);
  }
  core.AddRoute("POST", p + "leverage", v, Security::Signed, Leverage);
  core.AddRoute("POST", p + "marginType", v, Security::Signed, MarginType);
  core.AddRoute("POST", p + "positionMargin", v, Security::Signed, PositionMargin);
  core.AddRoute("GET", p + "positionMargin/history", v, Security::Signed, PositionMarginHistory);
  core.AddRoute("POST", p + "positionSide/dual", v, Security::Signed, DualSide);
  core.AddRoute("GET", p + "positionSide/dual", v, Security::Signed, [](Core&, RestCall& c) {
    return Json{{"dualSidePosition", c.account->Book(c.venue).dualSide}};
  });
  core.AddRoute("GET", p + "userTrades", v, Security::Signed, UserTrades);
  core.AddRoute("GET", p + "income", v, Security::Signed, IncomeRoute);
  if (v == Venue::UsdM) {
    core.AddRoute("GET", p + "leverageBracket", v, Security::Signed,
                  [](Core& co, RestCall& c) { return LeverageBracket(co, c, false); });
  } else {
    core.AddRoute("GET", p + "leverageBracket", v, Security::Signed,
                  [](Core& co, RestCall& c) { return LeverageBracket(co, c, true); });
    // On the coin-margined market v1 groups the brackets by pair and v2 by symbol, so the same
    // function is registered with both settings.
    core.AddRoute("GET", base + "v2/leverageBracket", v, Security::Signed,
                  [](Core& co, RestCall& c) { return LeverageBracket(co, c, false); });
  }
  core.AddRoute("POST", p + "listenKey", v, Security::ApiKey, [](Core& co, RestCall& c) {
    // Widened to 64 bits before the multiplication, so a long validity in seconds cannot overflow
    // when it is turned into milliseconds.
    const std::int64_t validity = static_cast<std::int64_t>(co.config.listenKeyValiditySeconds) * 1000;
    std::string key;
    // Asking again while a key is alive returns that key with a renewed expiry, so streams opened
    // with it go on working and no second key is made.
    if (ListenKeyState* s = ActiveKey(co, c, key)) {
      s->expiresAt = c.now + validity;
      return Json{{"listenKey", key}};
    }
    key = co.NewListenKey();
    co.listenKeys[key] = ListenKeyState{c.venue, c.account, c.now + validity};
    return Json{{"listenKey", key}};
  });
  core.AddRoute("PUT", p + "listenKey", v, Security::ApiKey, [](Core& co, RestCall& c) {
    std::string key;
    // The key is found through the account and not through a parameter, so a client needs no
    // listenKey in the request to renew it. An expired key cannot be revived; the client has to
    // create a new one.
    ListenKeyState* s = ActiveKey(co, c, key);
    if (s == nullptr) throw RestError(400, -1125, "This listenKey does not exist.");
    s->expiresAt = c.now + static_cast<std::int64_t>(co.config.listenKeyValiditySeconds) * 1000;
    return Json{{"listenKey", key}};
  });
  core.AddRoute("DELETE", p + "listenKey", v, Security::ApiKey, [](Core& co, RestCall& c) {
    std::string key;
    if (ActiveKey(co, c, key) == nullptr) throw RestError(400, -1125, "This listenKey does not exist.");
    // key is a copy of the text and not a reference into the map, so it can be used to erase the
    // entry.
    co.listenKeys.erase(key);
    return Json::object();
  });
  // The coin-margined market gained the service with the integration of the two futures markets.
  if (v == Venue::CoinM && core.config.legacyApi) return;
  core.AddRoute("POST", p + "algoOrder", v, Security::Signed, NewAlgoOrder, true);
  core.AddRoute("GET", p + "algoOrder", v, Security::Signed, [](Core& co, RestCall& c) {
    AlgoOrder* a = LookupAlgo(c);
    if (a == nullptr) throw RestError(400, -2013, "Order does not exist.");
    return AlgoOrderJson(*co.FindMarket(c.venue, a->order.symbol), *a);
  });
  core.AddRoute("DELETE", p + "algoOrder", v, Security::Signed, [](Core& co, RestCall& c) {
    AlgoOrder* a = LookupAlgo(c);
    // Only an order still waiting for its trigger can be canceled. The entry stays in the map as
    // CANCELED, so a later query finds it.
    if (a == nullptr || a->algoStatus != "NEW") throw RestError(400, -2011, "Unknown order sent.");
    a->algoStatus = "CANCELED";
    a->order.updateTime = c.now;
    // Published after status and time are set, because the event is built from the entry as it
    // stands.
    co.PublishUser(*c.account, c.venue, AlgoUpdateEvent(*co.FindMarket(c.venue, a->order.symbol), *a, c.now));
    return AlgoCancelAnswer(*a);
  });
  core.AddRoute("GET", p + "openAlgoOrders", v, Security::Signed, [](Core& co, RestCall& c) {
    std::string symbol;
    if (c.params.Has("symbol")) symbol = co.RequireMarket(c).info.symbol;
    Json out = Json::array();
    for (const auto& [id, a] : c.account->algos) {
      if (a.order.venue != c.venue || a.algoStatus != "NEW" ||
          (!symbol.empty() && a.order.symbol != symbol)) {
        continue;
      }
      out.push_back(AlgoOrderJson(*co.FindMarket(c.venue, a.order.symbol), a));
    }
    return out;
  });
  // Changes entries in place and erases none, so the loop over the map stays valid. Each canceled
  // order gets its own event, and the answer is the same when there were none.
  core.AddRoute("DELETE", p + "algoOpenOrders", v, Security::Signed, [](Core& co, RestCall& c) {
    Market& m = co.RequireMarket(c);
    for (auto& [id, a] : c.account->algos) {
      if (a.order.venue == c.venue && a.algoStatus == "NEW" && a.order.symbol == m.info.symbol) {
        a.algoStatus = "CANCELED";
        a.order.updateTime = c.now;
        co.PublishUser(*c.account, c.venue, AlgoUpdateEvent(m, a, c.now));
      }
    }
    return Json{{"code", 200}, {"msg", kCancelAllDone}};
  });
}

}  // namespace

void AddFuturesRoutes(Core& core) {
  AddVenueRoutes(core, Venue::UsdM);
  AddVenueRoutes(core, Venue::CoinM);
}

}  // namespace exsim
