/*
 * Turns the simulator's market, trade and order records into the JSON the exchange sends, both for
 * stream events and for REST answers. The builders take const references and change nothing, so a
 * caller must bring the market or order up to date before it asks for the payload. Decimal values
 * go out as text; PriceText and QtyText pick the number of decimals from the venue and the symbol.
 * Json is nlohmann's ordered_json, which writes keys in the order they were added, so moving an
 * assignment changes the text on the wire. Spot and the two futures venues share the builders and
 * part ways in branches on the venue.
 */
#include "sim_payloads.h"

#include <algorithm>

namespace exsim {

namespace {

// Covers both futures venues, USD-margined and coin-margined. Where those two differ from each
// other, the code compares m.venue with Venue::CoinM instead.
bool IsFutures(const Market& m) {
  return m.venue != Venue::Spot;
}

// Percent change with the 3 (spot) or 2 (futures) decimals the exchange writes.
std::string PercentText(const Market& m, Dec open, Dec last) {
  // An open of zero would make the division below divide by zero, so the change is reported as
  // zero, already written with the venue's number of decimals.
  if (open == 0) return IsFutures(m) ? "0.00" : "0.000";
  // The factor 100 is a plain integer, so it does not disturb the Dec scale. Open 200 and last 201
  // give 100 / 200 = 0.5, written as "0.500" for spot and "0.50" for futures. A falling price
  // gives a negative result.
  const Dec pct = DivDec((last - open) * 100, open);
  return FormatDec(pct, IsFutures(m) ? 2 : 3);
}

// Volume-weighted average price of the window. Without any volume there is nothing to weigh, and
// the last price stands in, which also avoids a division by zero.
Dec Weighted(const Market& m, const Stats24& s) {
  if (s.volume == 0) return s.last;
  // Coin-margined volume counts contracts of a fixed value, and quoteVolume holds the amount in
  // coin, so the quotient is turned round: 100 contracts of 100 over 0.2 coin give 10000 / 0.2 =
  // 50000. Dividing quoteVolume by volume, as the other venues do, would give coin per contract
  // and not a price.
  if (m.venue == Venue::CoinM) return DivDec(MulDec(s.volume, m.info.contractSize), s.quoteVolume);
  // The quotient seldom falls on a valid price, so it is rounded to the symbol's tick.
  return m.RoundToTick(DivDec(s.quoteVolume, s.volume));
}

}  // namespace

// Spot prices carry the full kDecDigits decimals whatever the symbol's tick is, while futures
// prices stop at the symbol's pricePrecision. With a precision of 2, the price 50000.1 reads
// "50000.10" on futures and "50000.10000000" on spot.
std::string PriceText(const Market& m, Dec v) {
  return FormatDec(v, IsFutures(m) ? m.info.pricePrecision : kDecDigits);
}

// Follows the same split as PriceText but with quantityPrecision, so a price must not be passed
// here: on futures it would come out with the wrong number of decimals.
std::string QtyText(const Market& m, Dec v) {
  return FormatDec(v, IsFutures(m) ? m.info.quantityPrecision : kDecDigits);
}

// Needs no Market because amounts of money have the same number of decimals on each venue.
std::string MoneyText(Dec v) {
  return FormatDec(v, kDecDigits);
}

// Takes one snapshot of the statistics, so that change, percentage and average all refer to the
// same window. The venue-specific keys are added in the middle, not at the end, because their
// place in the code is their place in the text.
Json TickerEvent(const Market& m, std::int64_t now) {
  const Stats24 s = m.Stats(now);
  Json j;
  j["e"] = "24hrTicker";
  j["E"] = now;
  j["s"] = m.info.symbol;
  j["p"] = PriceText(m, s.last - s.open);
  j["P"] = PercentText(m, s.open, s.last);
  j["w"] = PriceText(m, Weighted(m, s));
  const bool spot = !IsFutures(m);
  // The previous close and, further down, the best bid and ask belong to the spot ticker alone; a
  // futures client gets the best prices from BookTickerEvent.
  if (spot) j["x"] = PriceText(m, s.prevClose);
  j["c"] = PriceText(m, s.last);
  j["Q"] = QtyText(m, s.lastQty);
  if (spot) {
    const auto bids = m.Bids(1);
    const auto asks = m.Asks(1);
    // An empty bid side is reported as price 0 and quantity 0, so the keys are present even then.
    j["b"] = PriceText(m, bids.empty() ? 0 : bids[0].first);
    j["B"] = QtyText(m, bids.empty() ? 0 : bids[0].second);
    j["a"] = PriceText(m, asks[0].first);
    j["A"] = QtyText(m, asks[0].second);
  }
  j["o"] = PriceText(m, s.open);
  j["h"] = PriceText(m, s.high);
  j["l"] = PriceText(m, s.low);
  j["v"] = QtyText(m, s.volume);
  j["q"] = MoneyText(s.quoteVolume);
  j["O"] = s.openTime;
  j["C"] = s.closeTime;
  j["F"] = s.firstId;
  j["L"] = s.lastId;
  j["n"] = s.count;
  if (!spot) {
    // With the CM/UM integration every futures ticker names its pair and its kind of contract.
    j["ps"] = m.info.pair.empty() ? m.info.symbol : m.info.pair;
    j["st"] = m.venue == Venue::CoinM ? 2 : 1;
  }
  return j;
}

// Builds the ticker for a window of any length IntervalMs understands. The window text is used
// twice: it sets the length of the statistics and it forms the event name, so "4h" gives
// "4hTicker".
Json WindowTickerEvent(const Market& m, const std::string& window, std::int64_t now) {
  const std::int64_t len = IntervalMs(window);
  const Stats24 s = m.Stats(now, len);
  return Json{{"e", window + "Ticker"},
              {"E", now},
              {"s", m.info.symbol},
              {"p", PriceText(m, s.last - s.open)},
              {"P", PercentText(m, s.open, s.last)},
              {"o", PriceText(m, s.open)},
              {"h", PriceText(m, s.high)},
              {"l", PriceText(m, s.low)},
              {"c", PriceText(m, s.last)},
              {"w", PriceText(m, Weighted(m, s))},
              {"v", QtyText(m, s.volume)},
              {"q", MoneyText(s.quoteVolume)},
              {"O", s.openTime},
              {"C", s.closeTime},
              {"F", s.firstId},
              {"L", s.lastId},
              {"n", s.count}};
}

Json MiniTickerEvent(const Market& m, std::int64_t now) {
  const Stats24 s = m.Stats(now);
  return Json{{"e", "24hrMiniTicker"},        {"E", now},
              {"s", m.info.symbol},           {"c", PriceText(m, s.last)},
              {"o", PriceText(m, s.open)},    {"h", PriceText(m, s.high)},
              {"l", PriceText(m, s.low)},     {"v", QtyText(m, s.volume)},
              {"q", MoneyText(s.quoteVolume)}};
}

Json BookTickerEvent(const Market& m, std::int64_t now) {
  const auto bids = m.Bids(1);
  const auto asks = m.Asks(1);
  Json j;
  // Both branches write the update id, but not at the same place: futures events open with the
  // event name and add two times, whereas the spot event starts with "u" and has neither a name
  // nor a time. A client has to recognise the spot form by its keys.
  if (IsFutures(m)) {
    j["e"] = "bookTicker";
    j["u"] = m.updateId;
    j["E"] = now;
    j["T"] = now;
  } else {
    j["u"] = m.updateId;
  }
  j["s"] = m.info.symbol;
  if (m.venue == Venue::CoinM) j["ps"] = m.info.pair;
  j["b"] = PriceText(m, bids.empty() ? 0 : bids[0].first);
  j["B"] = QtyText(m, bids.empty() ? 0 : bids[0].second);
  j["a"] = PriceText(m, asks[0].first);
  j["A"] = QtyText(m, asks[0].second);
  return j;
}

// The simulator does not merge trades, so each trade is its own aggregate: the aggregate id and
// the first and last trade id are all t.id. Trade 57 is sent with a, f and l equal to 57.
Json AggTradeEvent(const Market& m, const Trade& t, std::int64_t now) {
  Json j{{"e", "aggTrade"},
         {"E", now},
         {"s", m.info.symbol},
         {"a", t.id},
         {"p", PriceText(m, t.price)},
         {"q", QtyText(m, t.qty)},
         {"f", t.id},
         {"l", t.id},
         {"T", t.time},
         {"m", t.buyerMaker}};
  if (!IsFutures(m)) j["M"] = true;
  return j;
}

Json TradeEvent(const Market& m, const Trade& t, std::int64_t now) {
  Json j{{"e", "trade"},
         {"E", now},
         {"s", m.info.symbol},
         {"t", t.id},
         {"p", PriceText(m, t.price)},
         {"q", QtyText(m, t.qty)},
         {"T", t.time},
         {"m", t.buyerMaker}};
  if (!IsFutures(m)) j["M"] = true;
  return j;
}

// Describes the candle that is in progress at now. The outer object names the event and the inner
// one holds the candle, whose "x" turns true once now reaches the candle's close time.
Json KlineEvent(const Market& m, const std::string& interval, std::int64_t now) {
  const std::int64_t len = IntervalMs(interval);
  const Kline k = m.CurrentKline(len, now);
  Json body{{"t", k.openTime},
            {"T", k.closeTime},
            {"s", m.info.symbol},
            {"i", interval},
            {"f", k.firstId},
            {"L", k.lastId},
            {"o", PriceText(m, k.open)},
            {"c", PriceText(m, k.close)},
            {"h", PriceText(m, k.high)},
            {"l", PriceText(m, k.low)},
            {"v", QtyText(m, k.volume)},
            {"n", k.count},
            {"x", now >= k.closeTime},
            {"q", MoneyText(k.quoteVolume)},
            {"V", QtyText(m, k.takerBase)},
            {"Q", MoneyText(k.takerQuote)},
            {"B", "0"}};
  return Json{{"e", "kline"}, {"E", now}, {"s", m.info.symbol}, {"k", std::move(body)}};
}

Json LevelsJson(const Market& m, const std::vector<Level>& levels) {
  // Starting from an explicit array matters for an empty side: a default Json is null and would be
  // sent as null, while this gives [].
  Json a = Json::array();
  for (const auto& [p, q] : levels) a.push_back(Json::array({PriceText(m, p), QtyText(m, q)}));
  return a;
}

Json PartialDepthEvent(const Market& m, int levels, std::int64_t now) {
  // The spot form is a bare snapshot without event name, time or symbol, so the receiver must know
  // from the stream which market it belongs to. The futures form looks like a diff event but
  // carries the complete top levels.
  if (!IsFutures(m)) {
    return Json{{"lastUpdateId", m.updateId},
                {"bids", LevelsJson(m, m.Bids(levels))},
                {"asks", LevelsJson(m, m.Asks(levels))}};
  }
  return Json{{"e", "depthUpdate"},
              {"E", now},
              {"T", now},
              {"s", m.info.symbol},
              {"U", m.firstUpdateId},
              {"u", m.updateId},
              {"pu", m.prevUpdateId},
              {"b", LevelsJson(m, m.Bids(levels))},
              {"a", LevelsJson(m, m.Asks(levels))}};
}

// Compares the ladder stored in lastBids and lastAsks with the current top 20. The stored ladder
// must still be the one from the previous step when this runs; if it were overwritten first, both
// sides would come out empty.
Json DiffDepthEvent(const Market& m, std::int64_t now) {
  // Levels that changed since the previous step, and the vanished ones with quantity 0.
  auto diff = [](const std::vector<Level>& before, const std::vector<Level>& after) {
    // With before (100, 5), (99, 3) and after (100, 4), (98, 1), the result is (100, 4), (98, 1),
    // (99, 0). Whole levels are compared, so a change of quantity alone is enough to report a
    // level.
    std::vector<Level> out;
    for (const auto& lv : after) {
      const bool same = std::find(before.begin(), before.end(), lv) != before.end();
      if (!same) out.push_back(lv);
    }
    for (const auto& lv : before) {
      // Here only the price is compared: a level whose quantity changed was already added above
      // and must not be sent again as removed. A level pushed out of the top 20 counts as vanished
      // too.
      const bool kept =
          std::any_of(after.begin(), after.end(), [&](const Level& a) { return a.first == lv.first; });
      if (!kept) out.emplace_back(lv.first, 0);
    }
    return out;
  };
  const auto bids = diff(m.lastBids, m.Bids(20));
  const auto asks = diff(m.lastAsks, m.Asks(20));
  Json j{{"e", "depthUpdate"}, {"E", now}};
  if (IsFutures(m)) j["T"] = now;
  j["s"] = m.info.symbol;
  j["U"] = m.firstUpdateId;
  j["u"] = m.updateId;
  if (IsFutures(m)) j["pu"] = m.prevUpdateId;
  j["b"] = LevelsJson(m, bids);
  j["a"] = LevelsJson(m, asks);
  return j;
}

Json MarkPriceEvent(const Market& m, std::int64_t now) {
  // Funding falls on multiples of eight hours since the epoch, that is 00:00, 08:00 and 16:00 UTC.
  // The formula below rounds now down and adds one period, so 09:30 gives 16:00, and exactly 08:00
  // also gives 16:00, never the current moment.
  const std::int64_t eightHours = 8LL * 3600 * 1000;
  Json j{{"e", "markPriceUpdate"},
         {"E", now},
         {"s", m.info.symbol},
         {"p", FormatDec(m.markPrice, 8)},
         {"i", FormatDec(m.indexPrice, 8)},
         {"P", FormatDec(m.indexPrice, 8)},
         {"r", FormatDec(m.fundingRate, 8)},
         {"T", now - now % eightHours + eightHours}};
  return j;
}

// Presents a single trade as an order that was filled at once: order quantity, last fill and total
// fill are the same number, and the order price equals the average price.
Json ForceOrderEvent(const Market& m, const Trade& liquidation, bool sell, std::int64_t now) {
  Json o{{"s", m.info.symbol},
         {"S", sell ? "SELL" : "BUY"},
         {"o", "LIMIT"},
         {"f", "IOC"},
         {"q", QtyText(m, liquidation.qty)},
         {"p", PriceText(m, liquidation.price)},
         {"ap", PriceText(m, liquidation.price)},
         {"X", "FILLED"},
         {"l", QtyText(m, liquidation.qty)},
         {"z", QtyText(m, liquidation.qty)},
         {"T", liquidation.time}};
  if (m.venue == Venue::CoinM) o["ps"] = m.info.pair;
  return Json{{"e", "forceOrder"}, {"E", now}, {"o", std::move(o)}};
}

Json AvgPriceEvent(const Market& m, std::int64_t now) {
  return Json{
      {"e", "avgPrice"}, {"E", now}, {"s", m.info.symbol}, {"i", "5m"}, {"w", PriceText(m, m.AvgPrice(now))},
      {"T", now}};
}

// Returns finished text and not a Json, because dumping an object could not reproduce the uneven
// spacing of the second form. The listen key passes through dump() in both forms, which adds the
// quotes and escapes.
std::string ListenKeyExpiredText(const std::string& listenKey, std::int64_t now, bool compact) {
  if (compact) return Json{{"e", "listenKeyExpired"}, {"E", now}, {"listenKey", listenKey}}.dump();
  // Byte for byte as live captures show it: a blank after each colon, none after the commas, "E" a string.
  return R"({"e": "listenKeyExpired","E": ")" + std::to_string(now) + R"(","listenKey": )" +
         Json(listenKey).dump() + "}";
}

// The id and client id inside a.order are those of the conditional order itself. The order that
// results from a trigger is named separately by actualOrderId.
Json AlgoUpdateEvent(const Market& m, const AlgoOrder& a, std::int64_t now) {
  const Order& o = a.order;
  Json x{{"caid", o.clientId},
         {"aid", o.id},
         {"at", "CONDITIONAL"},
         {"o", o.origType},
         {"s", o.symbol},
         {"S", o.side},
         {"ps", o.positionSide},
         {"f", o.timeInForce},
         {"q", QtyText(m, o.qty)},
         {"X", a.algoStatus},
         {"ai", a.actualOrderId},
         {"tp", PriceText(m, o.stopPrice)},
         {"p", PriceText(m, o.price)},
         {"V", o.stpMode},
         {"wt", o.workingType},
         {"pm", "NONE"},
         {"cp", o.closePosition},
         {"pP", o.priceProtect},
         {"R", o.reduceOnly},
         {"tt", a.triggerTime},
         {"ut", o.updateTime},
         {"rm", ""},
         {"ia", false}};
  return Json{{"e", "ALGO_UPDATE"}, {"T", now}, {"E", now}, {"o", std::move(x)}};
}

// Clients read this array by position, so its twelve entries must keep their order and number. No
// Market is passed, hence the decimals do not follow the symbol's precision.
Json KlineArray(const Kline& k) {
  return Json::array({k.openTime, FormatDec(k.open), FormatDec(k.high), FormatDec(k.low), FormatDec(k.close),
                      FormatDec(k.volume), k.closeTime, FormatDec(k.quoteVolume), k.count,
                      FormatDec(k.takerBase), FormatDec(k.takerQuote), "0"});
}

// "isWorking" is true only while the order is open and not waiting for a trigger: a stop order
// reports false before it triggers, and a filled or canceled order reports false again.
Json SpotOrderJson(const Market& m, const Order& o) {
  Json j{{"symbol", o.symbol},
         {"orderId", o.id},
         {"orderListId", o.listId},
         {"clientOrderId", o.clientId},
         {"price", PriceText(m, o.price)},
         {"origQty", QtyText(m, o.qty)},
         {"executedQty", QtyText(m, o.executed)},
         {"cummulativeQuoteQty", MoneyText(o.cumQuote)},
         {"status", o.status},
         {"timeInForce", o.timeInForce},
         {"type", o.origType},
         {"side", o.side},
         {"stopPrice", PriceText(m, o.stopPrice)},
         {"icebergQty", QtyText(m, 0)},
         {"time", o.time},
         {"updateTime", o.updateTime},
         {"isWorking", o.triggered && o.IsOpen()},
         {"workingTime", o.workingTime},
         {"origQuoteOrderQty", MoneyText(o.quoteOrderQty)},
         {"selfTradePreventionMode", o.stpMode}};
  return j;
}

Json SpotOrderResult(const Market& m, const Order& o, std::int64_t transactTime) {
  Json j{{"symbol", o.symbol},
         {"orderId", o.id},
         {"orderListId", o.listId},
         {"clientOrderId", o.clientId},
         {"transactTime", transactTime},
         {"price", PriceText(m, o.price)},
         {"origQty", QtyText(m, o.qty)},
         {"executedQty", QtyText(m, o.executed)},
         {"cummulativeQuoteQty", MoneyText(o.cumQuote)},
         {"status", o.status},
         {"timeInForce", o.timeInForce},
         {"type", o.origType},
         {"side", o.side}};
  // The stop price appears only for orders that have one, whereas SpotOrderJson writes it in each
  // case, as zero if need be.
  if (o.stopPrice != 0) j["stopPrice"] = PriceText(m, o.stopPrice);
  j["workingTime"] = o.workingTime;
  j["selfTradePreventionMode"] = o.stpMode;
  return j;
}

// Writes both type and origType, because they can differ once a conditional order has been
// triggered. The cost is kept in cumQuote on both futures venues; on the coin-margined one it is
// an amount of coin and is named cumBase.
Json FuturesOrderJson(const Market& m, const Order& o) {
  const Dec avg = o.avgPrice;
  Json j{{"orderId", o.id}, {"symbol", o.symbol}};
  if (m.venue == Venue::CoinM) j["pair"] = m.info.pair;
  j["status"] = o.status;
  j["clientOrderId"] = o.clientId;
  j["price"] = PriceText(m, o.price);
  j["avgPrice"] = PriceText(m, avg);
  j["origQty"] = QtyText(m, o.qty);
  j["executedQty"] = QtyText(m, o.executed);
  j["cumQty"] = QtyText(m, o.executed);
  if (m.venue == Venue::CoinM) {
    j["cumBase"] = MoneyText(o.cumQuote);
  } else {
    j["cumQuote"] = MoneyText(o.cumQuote);
  }
  j["timeInForce"] = o.timeInForce;
  j["type"] = o.type;
  j["reduceOnly"] = o.reduceOnly;
  j["closePosition"] = o.closePosition;
  j["side"] = o.side;
  j["positionSide"] = o.positionSide;
  j["stopPrice"] = PriceText(m, o.stopPrice);
  j["workingType"] = o.workingType;
  j["priceProtect"] = o.priceProtect;
  j["origType"] = o.origType;
  if (o.origType == "TRAILING_STOP_MARKET") {
    j["activatePrice"] = PriceText(m, o.activatePrice);
    j["priceRate"] = FormatDec(o.callbackRate, 1);
  }
  j["priceMatch"] = "NONE";
  j["selfTradePreventionMode"] = o.stpMode;
  j["goodTillDate"] = o.goodTillDate;
  j["time"] = o.time;
  j["updateTime"] = o.updateTime;
  return j;
}

Json AlgoOrderJson(const Market& m, const AlgoOrder& a) {
  const Order& o = a.order;
  // Activation price and callback rate mean something for trailing stops alone. Other types still
  // get the two keys, with empty text, so the shape of the answer does not depend on the order
  // type.
  const bool trailing = o.origType == "TRAILING_STOP_MARKET";
  return Json{{"algoId", o.id},
              {"clientAlgoId", o.clientId},
              {"algoType", "CONDITIONAL"},
              {"orderType", o.origType},
              {"symbol", o.symbol},
              {"side", o.side},
              {"positionSide", o.positionSide},
              {"timeInForce", o.timeInForce},
              {"quantity", QtyText(m, o.qty)},
              {"algoStatus", a.algoStatus},
              {"triggerPrice", PriceText(m, o.stopPrice)},
              {"price", PriceText(m, o.price)},
              {"icebergQuantity", nullptr},
              {"selfTradePreventionMode", o.stpMode},
              {"workingType", o.workingType},
              {"priceMatch", "NONE"},
              {"closePosition", o.closePosition},
              {"priceProtect", o.priceProtect},
              {"reduceOnly", o.reduceOnly},
              {"activatePrice", trailing ? PriceText(m, o.activatePrice) : ""},
              {"callbackRate", trailing ? FormatDec(o.callbackRate, 1) : ""},
              {"createTime", o.time},
              {"updateTime", o.updateTime},
              {"triggerTime", a.triggerTime},
              {"goodTillDate", o.goodTillDate}};
}

// The last quantity, price, commission and trade id describe this one event, while the totals come
// from the order. The order must therefore already include the fill when the report is built.
Json ExecutionReport(const Market& m, const Order& o, const std::string& execType, Dec lastQty, Dec lastPrice,
                     Dec commission, const std::string& commissionAsset, std::int64_t tradeId, bool maker,
                     std::int64_t now) {
  const bool working = o.triggered && o.IsOpen();
  Json j{{"e", "executionReport"},
         {"E", now},
         {"s", o.symbol},
         {"c", o.clientId},
         {"S", o.side},
         {"o", o.origType},
         {"f", o.timeInForce},
         {"q", QtyText(m, o.qty)},
         {"p", PriceText(m, o.price)},
         {"P", PriceText(m, o.stopPrice)},
         {"F", QtyText(m, 0)},
         {"g", o.listId},
         {"C", execType == "CANCELED" ? o.clientId : std::string()},
         {"x", execType},
         {"X", o.status},
         {"r", "NONE"},
         {"i", o.id},
         {"l", QtyText(m, lastQty)},
         {"z", QtyText(m, o.executed)},
         {"L", PriceText(m, lastPrice)},
         {"n", MoneyText(commission)}};
  // Without a commission the asset is a JSON null and not an empty string, unlike "N" in
  // OrderTradeUpdate, which passes the text through as it is.
  if (commissionAsset.empty()) {
    j["N"] = nullptr;
  } else {
    j["N"] = commissionAsset;
  }
  j["T"] = now;
  j["t"] = tradeId;
  // Doubling the order id leaves room for two numbers per order, so different orders cannot
  // collide: order 7 gives 15 for a trade and 14 for other events.
  j["I"] = o.id * 2 + (execType == "TRADE" ? 1 : 0);
  j["w"] = working;
  j["m"] = maker;
  j["M"] = false;
  j["O"] = o.time;
  j["Z"] = MoneyText(o.cumQuote);
  j["Y"] = MoneyText(m.Notional(lastQty, lastPrice));
  j["Q"] = MoneyText(o.quoteOrderQty);
  if (working) j["W"] = o.workingTime;
  j["V"] = o.stpMode;
  return j;
}

// The futures counterpart of ExecutionReport. The order's fields go into an inner object "o", and
// the realized profit is read from o.lastRealized, so the fill has to store it there before this
// is called.
Json OrderTradeUpdate(const Market& m, const Order& o, const std::string& execType, Dec lastQty,
                      Dec lastPrice, Dec commission, const std::string& commissionAsset, std::int64_t tradeId,
                      bool maker, std::int64_t now) {
  const Dec avg = o.avgPrice;
  Json x{{"s", o.symbol},
         {"c", o.clientId},
         {"S", o.side},
         {"o", o.type},
         {"f", o.timeInForce},
         {"q", QtyText(m, o.qty)},
         {"p", PriceText(m, o.price)},
         {"ap", PriceText(m, avg)},
         {"sp", PriceText(m, o.stopPrice)},
         {"x", execType},
         {"X", o.status},
         {"i", o.id},
         {"l", QtyText(m, lastQty)},
         {"z", QtyText(m, o.executed)},
         {"L", PriceText(m, lastPrice)},
         {"N", commissionAsset},
         {"n", MoneyText(commission)},
         {"T", now},
         {"t", tradeId},
         {"b", "0"},
         {"a", "0"},
         {"m", maker},
         {"R", o.reduceOnly},
         {"wt", o.workingType},
         {"ot", o.origType},
         {"ps", o.positionSide},
         {"cp", o.closePosition}};
  if (o.origType == "TRAILING_STOP_MARKET") {
    x["AP"] = PriceText(m, o.activatePrice);
    x["cr"] = FormatDec(o.callbackRate, 1);
  }
  x["pP"] = o.priceProtect;
  x["si"] = 0;
  x["ss"] = 0;
  x["rp"] = MoneyText(o.lastRealized);
  x["V"] = o.stpMode;
  x["pm"] = "NONE";
  x["gtd"] = o.goodTillDate;
  x["er"] = "0";
  x["M"] = false;
  if (m.venue == Venue::CoinM) x["ma"] = m.info.base;
  Json j{{"e", "ORDER_TRADE_UPDATE"}, {"E", now}, {"T", now}};
  if (m.venue == Venue::CoinM) j["i"] = "SfsR";
  j["o"] = std::move(x);
  return j;
}

}  // namespace exsim
