/*
 * Builds the JSON answers for unsigned market data (symbol rules, depth, trades, candles, tickers,
 * funding, open interest) on spot, USD-M and COIN-M. AddMarketRoutes registers the handlers with
 * Core; a request then reaches a handler as a RestCall that carries its venue, its parameters and
 * its time in milliseconds. A handler resolves one market or a list of them, checks its other
 * parameters, reads the Market and formats the figures with that symbol's precision. Bad input
 * leaves a handler as a thrown RestError, so no partial answer is returned. The handlers keep no
 * state between calls: what they report comes from Core, its markets and the call itself.
 */
#include "sim_rest_market.h"

#include <algorithm>

#include "sim_exchange.h"
#include "sim_payloads.h"

namespace exsim {

namespace {

// Funding interval in milliseconds, 28,800,000. Funding times are multiples of it counted from the
// epoch, which puts them at 00:00, 08:00 and 16:00 UTC.
constexpr std::int64_t kEightHours = 8LL * 3600 * 1000;

bool IsFutures(Venue v) {
  return v != Venue::Spot;
}

// Yields def when the parameter is absent. An out-of-range value is rejected, not clamped: with
// max 1000, both 0 and 1001 throw while 1 and 1000 pass. The range check runs on the wide integer,
// so the cast to int at the end cannot cut off a large value. Callers rely on the result being at
// least 1.
int LimitParam(const RestCall& call, int def, int max) {
  const auto v = call.params.GetInt("limit");
  if (!v) return def;
  if (*v <= 0 || *v > max) {
    throw RestError(
        400, -1100,
        "Illegal characters found in parameter 'limit'; legal range is '1 - " + std::to_string(max) + "'.");
  }
  return static_cast<int>(*v);
}

// The markets named by symbol, symbols=["A","B"], or all of them.
std::vector<Market*> SelectMarkets(Core& core, RestCall& call, bool& single) {
  single = false;
  if (call.params.Has("symbol")) {
    // single records how the market was named, not how many were found: symbol=A answers a bare
    // object, while symbols=["A"] answers an array of one. When both parameters are sent, symbol
    // wins and symbols is not read.
    single = true;
    return {&core.RequireMarket(call)};
  }
  if (const auto list = call.params.Get("symbols")) {
    // With exceptions switched off, malformed text gives a discarded value instead of throwing.
    // That value is not an array, so the test below turns it into the same RestError as an empty
    // list.
    const Json parsed = Json::parse(*list, nullptr, false);
    if (!parsed.is_array() || parsed.empty()) {
      throw RestError(400, -1102,
                      "Mandatory parameter 'symbols' was not sent, was empty/null, or malformed.");
    }
    std::vector<Market*> out;
    for (const auto& item : parsed) {
      if (!item.is_string()) {
        throw RestError(400, -1102,
                        "Mandatory parameter 'symbols' was not sent, was empty/null, or malformed.");
      }
      // Order and duplicates are kept, so a symbol listed twice is answered twice. The pointers
      // are borrowed from Core and must not be kept beyond the call.
      out.push_back(&core.CheckSymbol(call.venue, item.get<std::string>()));
    }
    return out;
  }
  return core.MarketsOf(call.venue);
}

// Calls build before returning, so callers may pass lambdas that capture their locals by
// reference. With single set, ms must hold a market, because front() on an empty vector is
// undefined; SelectMarkets sets the flag only when it returns exactly one.
Json OneOrMany(const std::vector<Market*>& ms, bool single, const std::function<Json(const Market&)>& build) {
  if (single) return build(*ms.front());
  // Starting from an explicit array makes an empty market list serialise as [] and not as null.
  Json a = Json::array();
  for (const Market* m : ms) a.push_back(build(*m));
  return a;
}

// Describes one spot symbol for exchangeInfo. The symbol's own settings decide the price, quantity
// and notional limits; the remaining fields are fixed text shared by the spot symbols. legacy
// selects the older shape, which lacks the PERCENT_PRICE_BY_SIDE filter.
Json SpotSymbolInfo(const Market& m, bool legacy) {
  const SymbolInfo& s = m.info;
  Json types = Json::array({"LIMIT", "LIMIT_MAKER", "MARKET"});
  // The two market-type stop orders are offered only by symbols that have the flag, while their
  // limit variants are listed regardless. The pushes are interleaved to keep the list in
  // alphabetical order.
  if (s.stopMarketTypes) types.push_back("STOP_LOSS");
  types.push_back("STOP_LOSS_LIMIT");
  if (s.stopMarketTypes) types.push_back("TAKE_PROFIT");
  types.push_back("TAKE_PROFIT_LIMIT");
  Json filters = Json::array();
  filters.push_back({{"filterType", "PRICE_FILTER"},
                     {"minPrice", PriceText(m, s.minPrice)},
                     {"maxPrice", PriceText(m, s.maxPrice)},
                     {"tickSize", PriceText(m, s.tickSize)}});
  filters.push_back({{"filterType", "LOT_SIZE"},
                     {"minQty", QtyText(m, s.minQty)},
                     {"maxQty", QtyText(m, s.maxQty)},
                     {"stepSize", QtyText(m, s.stepSize)}});
  // Minimum and step are written as zero here, so only the maximum carries a symbol-specific
  // value. The futures answer differs: it repeats the LOT_SIZE minimum and step.
  filters.push_back({{"filterType", "MARKET_LOT_SIZE"},
                     {"minQty", QtyText(m, 0)},
                     {"maxQty", QtyText(m, s.marketMaxQty)},
                     {"stepSize", QtyText(m, 0)}});
  filters.push_back({{"filterType", "NOTIONAL"},
                     {"minNotional", MoneyText(s.minNotional)},
                     {"applyMinToMarket", true},
                     {"maxNotional", MoneyText(9000000 * kDecScale)},
                     {"applyMaxToMarket", false},
                     {"avgPriceMins", 5}});
  if (!legacy) {
    filters.push_back({{"filterType", "PERCENT_PRICE_BY_SIDE"},
                       {"bidMultiplierUp", "5"},
                       {"bidMultiplierDown", "0.2"},
                       {"askMultiplierUp", "5"},
                       {"askMultiplierDown", "0.2"},
                       {"avgPriceMins", 5}});
  }
  filters.push_back({{"filterType", "MAX_NUM_ORDERS"}, {"maxNumOrders", 200}});
  return Json{{"symbol", s.symbol},
              {"status", "TRADING"},
              {"baseAsset", s.base},
              {"baseAssetPrecision", 8},
              {"quoteAsset", s.quote},
              {"quotePrecision", 8},
              {"quoteAssetPrecision", 8},
              {"baseCommissionPrecision", 8},
              {"quoteCommissionPrecision", 8},
              {"orderTypes", types},
              {"icebergAllowed", false},
              {"ocoAllowed", true},
              {"quoteOrderQtyMarketAllowed", true},
              {"allowTrailingStop", false},
              {"cancelReplaceAllowed", false},
              {"isSpotTradingAllowed", true},
              {"isMarginTradingAllowed", false},
              {"filters", filters},
              {"permissions", Json::array({"SPOT"})},
              {"defaultSelfTradePreventionMode", "NONE"},
              {"allowedSelfTradePreventionModes", Json::array({"NONE"})}};
}

// Describes one perpetual contract for exchangeInfo. USD-M and COIN-M share most fields but differ
// in the name of the status field, the contract size, the margin asset and the minimum notional
// filter, so a change here has to be checked against both venues.
Json FuturesSymbolInfo(const Market& m, bool legacy) {
  const SymbolInfo& s = m.info;
  const bool coin = m.venue == Venue::CoinM;
  Json filters = Json::array();
  filters.push_back({{"filterType", "PRICE_FILTER"},
                     {"minPrice", PriceText(m, s.minPrice)},
                     {"maxPrice", PriceText(m, s.maxPrice)},
                     {"tickSize", PriceText(m, s.tickSize)}});
  filters.push_back({{"filterType", "LOT_SIZE"},
                     {"minQty", QtyText(m, s.minQty)},
                     {"maxQty", QtyText(m, s.maxQty)},
                     {"stepSize", QtyText(m, s.stepSize)}});
  filters.push_back({{"filterType", "MARKET_LOT_SIZE"},
                     {"minQty", QtyText(m, s.minQty)},
                     {"maxQty", QtyText(m, s.marketMaxQty)},
                     {"stepSize", QtyText(m, s.stepSize)}});
  filters.push_back({{"filterType", "MAX_NUM_ORDERS"}, {"limit", 200}});
  // Removed from the exchange's answer late in 2025.
  if (legacy) filters.push_back({{"filterType", "MAX_NUM_ALGO_ORDERS"}, {"limit", 10}});
  // COIN-M symbols get no minimum notional filter; their order size is limited by the contract
  // quantities above.
  if (!coin) filters.push_back({{"filterType", "MIN_NOTIONAL"}, {"notional", FormatDec(s.minNotional, 0)}});
  filters.push_back({{"filterType", "PERCENT_PRICE"},
                     {"multiplierUp", "1.0500"},
                     {"multiplierDown", "0.9500"},
                     {"multiplierDecimal", "4"}});
  Json j{{"symbol", s.symbol},
         {"pair", s.pair},
         {"contractType", "PERPETUAL"},
         {"deliveryDate", 4133404800000},
         {"onboardDate", 1569398400000}};
  if (coin) {
    j["contractStatus"] = "TRADING";
    // Sent as a plain number, not as decimal text: a stored 100 * kDecScale becomes 100.
    j["contractSize"] = s.contractSize / kDecScale;
  } else {
    j["status"] = "TRADING";
  }
  j["maintMarginPercent"] = "2.5000";
  j["requiredMarginPercent"] = "5.0000";
  j["baseAsset"] = s.base;
  j["quoteAsset"] = s.quote;
  // COIN-M contracts are margined in the coin itself, USD-M contracts in the quote currency.
  j["marginAsset"] = coin ? s.base : s.quote;
  j["pricePrecision"] = s.pricePrecision;
  j["quantityPrecision"] = s.quantityPrecision;
  j["baseAssetPrecision"] = 8;
  j["quotePrecision"] = 8;
  j["underlyingType"] = "COIN";
  j["underlyingSubType"] = Json::array();
  j["triggerProtect"] = "0.0500";
  j["liquidationFee"] = "0.012500";
  j["marketTakeBound"] = "0.05";
  j["filters"] = filters;
  j["orderTypes"] = Json::array({"LIMIT", "MARKET", "STOP", "STOP_MARKET", "TAKE_PROFIT",
                                 "TAKE_PROFIT_MARKET", "TRAILING_STOP_MARKET"});
  j["timeInForce"] = Json::array({"GTC", "IOC", "FOK", "GTX", "GTD"});
  return j;
}

// Lists the limits a client is told to respect. A configured weight of zero or less does not show
// up as such: the default is published instead, 2400 for futures and 6000 for spot. The futures
// order limits come from shared constants, so they change here together with their other users.
Json RateLimits(const Core& core, Venue venue) {
  if (IsFutures(venue)) {
    const int weight = FuturesWeightLimit(core.config) > 0 ? FuturesWeightLimit(core.config) : 2400;
    return Json::array({Json{{"rateLimitType", "REQUEST_WEIGHT"},
                             {"interval", "MINUTE"},
                             {"intervalNum", 1},
                             {"limit", weight}},
                        Json{{"rateLimitType", "ORDERS"},
                             {"interval", "MINUTE"},
                             {"intervalNum", 1},
                             {"limit", kFuturesOrders1m}},
                        Json{{"rateLimitType", "ORDERS"},
                             {"interval", "SECOND"},
                             {"intervalNum", 10},
                             {"limit", kFuturesOrders10s}}});
  }
  const int weight = core.config.requestWeightLimit > 0 ? core.config.requestWeightLimit : 6000;
  return Json::array(
      {Json{{"rateLimitType", "REQUEST_WEIGHT"},
            {"interval", "MINUTE"},
            {"intervalNum", 1},
            {"limit", weight}},
       Json{{"rateLimitType", "ORDERS"}, {"interval", "SECOND"}, {"intervalNum", 10}, {"limit", 100}},
       Json{
           {"rateLimitType", "RAW_REQUESTS"}, {"interval", "MINUTE"}, {"intervalNum", 5}, {"limit", 61000}}});
}

Json ExchangeInfo(Core& core, RestCall& call) {
  bool single = false;
  // Futures exchange information takes no parameters: it lists every symbol whatever is asked.
  const bool everything = IsFutures(call.venue) && !core.config.legacyApi;
  // In legacy mode futures do honour symbol and symbols, as spot does in both modes. single is
  // needed only to call SelectMarkets; its value is ignored because symbols is an array in every
  // case.
  const auto ms = everything ? core.MarketsOf(call.venue) : SelectMarkets(core, call, single);
  Json symbols = Json::array();
  for (const Market* m : ms)
    symbols.push_back(IsFutures(call.venue) ? FuturesSymbolInfo(*m, core.config.legacyApi)
                                            : SpotSymbolInfo(*m, core.config.legacyApi));
  Json j{{"timezone", "UTC"}, {"serverTime", call.now}};
  if (call.venue == Venue::UsdM) j["futuresType"] = "U_MARGINED";
  j["rateLimits"] = RateLimits(core, call.venue);
  j["exchangeFilters"] = Json::array();
  if (call.venue == Venue::UsdM) {
    j["assets"] =
        Json::array({Json{{"asset", "USDT"}, {"marginAvailable", true}, {"autoAssetExchange", "-10000"}}});
  }
  j["symbols"] = symbols;
  return j;
}

Json Depth(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  // Default and maximum depend on the venue: 500 and 1000 levels for futures, 100 and 5000 for
  // spot. The limit applies to each side separately.
  const int limit = IsFutures(call.venue) ? LimitParam(call, 500, 1000) : LimitParam(call, 100, 5000);
  Json j{{"lastUpdateId", m.updateId}};
  if (IsFutures(call.venue)) {
    // Both timestamps are the request time, not the time of the last book change; lastUpdateId is
    // what tells two book states apart.
    j["E"] = call.now;
    j["T"] = call.now;
  }
  if (call.venue == Venue::CoinM) {
    j["symbol"] = m.info.symbol;
    j["pair"] = m.info.pair;
  }
  j["bids"] = LevelsJson(m, m.Bids(limit));
  j["asks"] = LevelsJson(m, m.Asks(limit));
  return j;
}

Json TradeJson(const Market& m, const Trade& t) {
  Json j{{"id", t.id}, {"price", PriceText(m, t.price)}, {"qty", QtyText(m, t.qty)}};
  // The notional of a COIN-M trade is an amount of the base coin, so the same calculation is
  // published under a different name than on the other venues.
  if (m.venue == Venue::CoinM) {
    j["baseQty"] = MoneyText(m.Notional(t.qty, t.price));
  } else {
    j["quoteQty"] = MoneyText(m.Notional(t.qty, t.price));
  }
  j["time"] = t.time;
  j["isBuyerMaker"] = t.buyerMaker;
  if (m.venue == Venue::Spot) j["isBestMatch"] = true;
  return j;
}

// Serves both trades and historicalTrades. Only the historical route reads fromId; the plain one
// ignores it and answers the newest trades. picked holds pointers into m.trades, so that container
// must not change before the JSON is built.
Json Trades(Core& core, RestCall& call, bool historical) {
  Market& m = core.RequireMarket(call);
  const int limit = LimitParam(call, 500, 1000);
  std::vector<const Trade*> picked;
  const auto fromId = historical ? call.params.GetInt("fromId") : std::nullopt;
  if (fromId) {
    for (const Trade& t : m.trades) {
      // Takes the first trades in stored order whose id is at least fromId, up to the limit. The
      // id itself is included, and an id beyond the last trade gives an empty array.
      if (t.id >= *fromId && static_cast<int>(picked.size()) < limit) picked.push_back(&t);
    }
  } else {
    // Capping n at the stored count keeps the iterator below from starting before begin(): with 3
    // trades and a limit of 500, n is 3 and the whole list is returned. The result is the tail of
    // the list, still in stored order.
    const auto n = std::min<std::size_t>(m.trades.size(), static_cast<std::size_t>(limit));
    for (auto it = m.trades.end() - static_cast<std::ptrdiff_t>(n); it != m.trades.end(); ++it)
      picked.push_back(&*it);
  }
  Json a = Json::array();
  for (const Trade* t : picked) a.push_back(TradeJson(m, *t));
  return a;
}

// No merging takes place: each stored trade is reported as an aggregate of one, which is why a, f
// and l all carry the same id.
Json AggTrades(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const int limit = LimitParam(call, 500, 1000);
  const auto fromId = call.params.GetInt("fromId");
  const auto start = call.params.GetInt("startTime");
  const auto end = call.params.GetInt("endTime");
  std::vector<const Trade*> picked;
  for (const Trade& t : m.trades) {
    // The three bounds are optional, inclusive and combined, so a trade must satisfy every one
    // that was sent.
    if (fromId && t.id < *fromId) continue;
    if (start && t.time < *start) continue;
    if (end && t.time > *end) continue;
    picked.push_back(&t);
  }
  if (static_cast<int>(picked.size()) > limit) {
    // A starting bound means the client is paging forward, so the earliest matches are kept.
    // Without one the latest are kept, even if endTime was sent. With 1200 matches and a limit of
    // 500, the first case keeps matches 0 to 499 and the second drops 700 and keeps 700 to 1199.
    if (fromId || start) {
      picked.resize(static_cast<std::size_t>(limit));
    } else {
      picked.erase(picked.begin(), picked.end() - limit);
    }
  }
  Json a = Json::array();
  for (const Trade* t : picked) {
    Json j{
        {"a", t->id},   {"p", PriceText(m, t->price)}, {"q", QtyText(m, t->qty)}, {"f", t->id}, {"l", t->id},
        {"T", t->time}, {"m", t->buyerMaker}};
    if (m.venue == Venue::Spot) j["M"] = true;
    a.push_back(j);
  }
  return a;
}

Json Klines(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  const std::string interval = call.params.Require("interval");
  const std::int64_t len = IntervalMs(interval);
  // IntervalMs signals an unknown interval with 0, which must be stopped before it is used as a
  // candle length. One-second candles are accepted for spot only.
  if (len == 0 || (IsFutures(call.venue) && interval == "1s"))
    throw RestError(400, -1120, "Invalid interval.");
  const int limit = LimitParam(call, 500, IsFutures(call.venue) ? 1500 : 1000);
  // An absent startTime or endTime is passed as 0, so sending 0 explicitly has the same effect as
  // leaving it out.
  const auto ks = m.Klines(len, call.params.GetInt("startTime").value_or(0),
                           call.params.GetInt("endTime").value_or(0), limit, call.now);
  Json a = Json::array();
  for (const Kline& k : ks) {
    // KlineArray lays out the whole row; the price and quantity columns are then replaced with
    // text in the symbol's own precision. The indexes are positions in that layout, so reordering
    // KlineArray would make these lines overwrite the wrong columns. The other columns stay as
    // KlineArray wrote them.
    Json row = KlineArray(k);
    row[1] = PriceText(m, k.open);
    row[2] = PriceText(m, k.high);
    row[3] = PriceText(m, k.low);
    row[4] = PriceText(m, k.close);
    row[5] = QtyText(m, k.volume);
    row[9] = QtyText(m, k.takerBase);
    a.push_back(row);
  }
  return a;
}

// Builds the rolling statistics of one market from Market::Stats. mini leaves out the change,
// average, last quantity and best bid and ask fields.
Json Ticker24(const Market& m, std::int64_t now, bool mini) {
  const Stats24 s = m.Stats(now);
  // Volume-weighted average price. Without volume the last price is used, which avoids dividing by
  // zero. COIN-M volume counts contracts and quoteVolume holds coins, so the division is inverted:
  // 10 contracts of 100 USD against 0.02 coins give 1000 / 0.02 = 50000. Elsewhere it is quote
  // over base, 1,000,000 / 20 = 50000, rounded to the tick.
  const Dec weighted = s.volume == 0 ? s.last
                       : m.venue == Venue::CoinM
                           ? DivDec(MulDec(s.volume, m.info.contractSize), s.quoteVolume)
                           : m.RoundToTick(DivDec(s.quoteVolume, s.volume));
  const bool futures = m.venue != Venue::Spot;
  Json j{{"symbol", m.info.symbol}};
  if (m.venue == Venue::CoinM) j["pair"] = m.info.pair;
  if (!mini) {
    j["priceChange"] = PriceText(m, s.last - s.open);
    // A zero opening price would divide by zero, so it reports no change. Multiplying by 100 first
    // makes the quotient a percentage: from 200 to 205 is 5 * 100 / 200 = 2.5.
    j["priceChangePercent"] = s.open == 0 ? "0" : FormatDec(DivDec((s.last - s.open) * 100, s.open), 3);
    j["weightedAvgPrice"] = PriceText(m, weighted);
    if (!futures) j["prevClosePrice"] = PriceText(m, s.prevClose);
    j["lastPrice"] = PriceText(m, s.last);
    j["lastQty"] = QtyText(m, s.lastQty);
    if (!futures) {
      const auto bid = m.Bids(1);
      const auto ask = m.Asks(1);
      // A book without bids is reported as price 0 and quantity 0, so the fields are present in
      // every full spot answer.
      j["bidPrice"] = PriceText(m, bid.empty() ? 0 : bid[0].first);
      j["bidQty"] = QtyText(m, bid.empty() ? 0 : bid[0].second);
      j["askPrice"] = PriceText(m, ask[0].first);
      j["askQty"] = QtyText(m, ask[0].second);
    }
  }
  j["openPrice"] = PriceText(m, s.open);
  j["highPrice"] = PriceText(m, s.high);
  j["lowPrice"] = PriceText(m, s.low);
  if (mini) j["lastPrice"] = PriceText(m, s.last);
  j["volume"] = QtyText(m, s.volume);
  // For COIN-M the turnover is counted in the base coin, as in TradeJson, hence the other field
  // name.
  j[m.venue == Venue::CoinM ? "baseVolume" : "quoteVolume"] = MoneyText(s.quoteVolume);
  j["openTime"] = s.openTime;
  j["closeTime"] = s.closeTime;
  j["firstId"] = s.firstId;
  j["lastId"] = s.lastId;
  j["count"] = s.count;
  return j;
}

Json Ticker24Route(Core& core, RestCall& call) {
  bool single = false;
  const auto ms = SelectMarkets(core, call, single);
  const std::string type = call.params.Get("type").value_or("FULL");
  // Checked after the markets are selected, so a request with both a bad symbol and a bad type
  // gets the symbol error.
  if (type != "FULL" && type != "MINI")
    throw RestError(400, -1100, "Illegal characters found in parameter 'type'.");
  return OneOrMany(ms, single, [&](const Market& m) { return Ticker24(m, call.now, type == "MINI"); });
}

Json TickerPrice(Core& core, RestCall& call) {
  bool single = false;
  const auto ms = SelectMarkets(core, call, single);
  return OneOrMany(ms, single, [&](const Market& m) {
    Json j{{"symbol", m.info.symbol}};
    if (m.venue == Venue::CoinM) j["ps"] = m.info.pair;
    j["price"] = PriceText(m, m.price);
    if (m.venue != Venue::Spot) j["time"] = call.now;
    return j;
  });
}

Json BookTicker(Core& core, RestCall& call) {
  bool single = false;
  const auto ms = SelectMarkets(core, call, single);
  return OneOrMany(ms, single, [&](const Market& m) {
    const auto bid = m.Bids(1);
    const auto ask = m.Asks(1);
    Json j{{"symbol", m.info.symbol}};
    if (m.venue == Venue::CoinM) j["pair"] = m.info.pair;
    j["bidPrice"] = PriceText(m, bid.empty() ? 0 : bid[0].first);
    j["bidQty"] = QtyText(m, bid.empty() ? 0 : bid[0].second);
    j["askPrice"] = PriceText(m, ask[0].first);
    j["askQty"] = QtyText(m, ask[0].second);
    // The futures venues add the request time and the book's update id; spot answers carry
    // neither.
    if (m.venue != Venue::Spot) {
      j["time"] = call.now;
      j["lastUpdateId"] = m.updateId;
    }
    return j;
  });
}

Json PremiumIndex(Core& core, RestCall& call) {
  bool single = false;
  const auto ms = SelectMarkets(core, call, single);
  // One symbol gives an object here; for COIN-M it is wrapped in an array at the end, while a
  // request for several markets is an array already and must not be wrapped again.
  Json out = OneOrMany(ms, single, [&](const Market& m) {
    Json j{{"symbol", m.info.symbol}};
    if (m.venue == Venue::CoinM) j["pair"] = m.info.pair;
    j["markPrice"] = FormatDec(m.markPrice);
    j["indexPrice"] = FormatDec(m.indexPrice);
    j["estimatedSettlePrice"] = FormatDec(m.indexPrice);
    j["lastFundingRate"] = FormatDec(m.fundingRate);
    j["interestRate"] = "0.00010000";
    // Rounds down to the current eight-hour mark and adds one interval. At 30,000,000 the
    // remainder is 1,200,000, so the result is 28,800,000 + 28,800,000 = 57,600,000. Exactly on a
    // mark the answer is the following one, so it is later than now in every case.
    j["nextFundingTime"] = call.now - call.now % kEightHours + kEightHours;
    j["time"] = call.now;
    return j;
  });
  // COIN-M answers an array even for one symbol.
  if (call.venue == Venue::CoinM && single) return Json::array({out});
  return out;
}

// Funding history is generated, not recorded: each row carries the market's present funding rate
// and mark price, and only the funding time varies.
Json FundingRate(Core& core, RestCall& call) {
  const int limit = LimitParam(call, 100, 1000);
  std::vector<Market*> ms;
  if (call.params.Has("symbol")) {
    ms.push_back(&core.RequireMarket(call));
  } else {
    ms = core.MarketsOf(call.venue);
  }
  Json a = Json::array();
  // The latest funding mark at or before now; exactly on a mark it equals now.
  const std::int64_t last = call.now - call.now % kEightHours;
  // Counting down puts the oldest time first. For one symbol and a limit of 3 the rows are last
  // minus 16 hours, last minus 8 hours and last.
  for (int i = limit - 1; i >= 0; --i) {
    for (const Market* m : ms) {
      if (static_cast<int>(a.size()) >= limit) break;
      a.push_back({{"symbol", m->info.symbol},
                   {"fundingTime", last - i * kEightHours},
                   {"fundingRate", FormatDec(m->fundingRate)},
                   {"markPrice", FormatDec(m->markPrice)}});
    }
  }
  return a;
}

// Derives open interest as a third of the 24-hour volume, so a volume of 90 gives 30, and never
// less than one quantity step, so a quiet market does not report zero. The window ends at the last
// trade instead of the request time, which means that the mere passing of time does not move the
// figure.
Dec OpenInterestOf(const Market& m) {
  const Stats24 s = m.Stats(m.trades.empty() ? 0 : m.trades.back().time);
  return std::max<Dec>(m.info.stepSize, s.volume / 3);
}

Json OpenInterest(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  Json j{{"symbol", m.info.symbol}};
  if (m.venue == Venue::CoinM) {
    j["pair"] = m.info.pair;
    j["contractType"] = "PERPETUAL";
  }
  j["openInterest"] = QtyText(m, OpenInterestOf(m));
  j["time"] = call.now;
  return j;
}

// /futures/data/...: statistics over periods; the simulator derives them from the market's history.
Json FuturesData(Core& core, RestCall& call, const std::string& kind) {
  // The parameter, not the route's venue, chooses the market: symbol looks in USD-M, and pair
  // looks in COIN-M for the perpetual, so pair=BTCUSD finds BTCUSD_PERP. symbol wins if both are
  // sent.
  Market* m = nullptr;
  if (call.params.Has("symbol")) {
    m = &core.CheckSymbol(Venue::UsdM, call.params.Require("symbol"));
  } else if (const auto pair = call.params.Get("pair")) {
    m = core.FindMarket(Venue::CoinM, *pair + "_PERP");
    if (m == nullptr) throw RestError(400, -1121, "Invalid symbol.");
  } else {
    // Has to leave by throwing, because m is still null here and is dereferenced below.
    ThrowMandatory("symbol");
  }
  const std::string period = call.params.Require("period");
  const std::int64_t len = IntervalMs(period);
  // Narrower than the candle intervals: a length that klines accepts, such as 1m, is refused
  // unless it is in this list.
  static const std::vector<std::string> kPeriods{"5m", "15m", "30m", "1h", "2h", "4h", "6h", "12h", "1d"};
  if (len == 0 || std::find(kPeriods.begin(), kPeriods.end(), period) == kPeriods.end()) {
    throw RestError(400, -1120, "Invalid period.");
  }
  const int limit = LimitParam(call, 30, 500);
  const auto ks = m->Klines(len, call.params.GetInt("startTime").value_or(0),
                            call.params.GetInt("endTime").value_or(0), limit, call.now);
  Json a = Json::array();
  // Computed once from the present state, so the rows share the same open interest and only its
  // value changes, with the close of each candle.
  const Dec oi = OpenInterestOf(*m);
  for (const Kline& k : ks) {
    const Dec buy = k.takerBase;
    const Dec sell = k.volume - k.takerBase;
    // Taker buys over taker sells. With no sells the ratio is set to 1, which avoids dividing by
    // zero and makes an empty candle look balanced.
    const Dec ratio = sell == 0 ? kDecScale : DivDec(buy, sell);
    Json j;
    if (kind == "openInterestHist") {
      j = {{"symbol", m->info.symbol},
           {"sumOpenInterest", FormatDec(oi)},
           {"sumOpenInterestValue", FormatDec(m->Notional(oi, k.close))},
           {"timestamp", k.openTime}};
    } else if (kind == "takerlongshortRatio") {
      j = {{"buySellRatio", FormatDec(ratio, 4)},
           {"buyVol", FormatDec(buy, 4)},
           {"sellVol", FormatDec(sell, 4)},
           {"timestamp", k.openTime}};
    } else if (kind == "basis") {
      j = {{"indexPrice", FormatDec(k.close)},
           {"contractType", "PERPETUAL"},
           {"basisRate", "0.0001"},
           {"futuresPrice", FormatDec(k.close)},
           {"annualizedBasisRate", ""},
           {"basis", "0"},
           {"pair", m->info.pair},
           {"timestamp", k.openTime}};
    } else {
      // Reached by the three long/short ratio kinds, which therefore give identical answers. The
      // ratio is turned into shares that add up to 1: 30 bought and 20 sold give 1.5, so the long
      // share is 1.5 / 2.5 = 0.6 and the short share 0.4. The ratio is not negative, so the
      // divisor is at least 1.
      const Dec longPart = DivDec(ratio, ratio + kDecScale);
      j = {{"symbol", m->info.symbol},
           {"longShortRatio", FormatDec(ratio, 4)},
           {"longAccount", FormatDec(longPart, 4)},
           {"shortAccount", FormatDec(kDecScale - longPart, 4)},
           {"timestamp", k.openTime}};
    }
    a.push_back(j);
  }
  return a;
}

Json AvgPrice(Core& core, RestCall& call) {
  Market& m = core.RequireMarket(call);
  return Json{{"mins", 5}, {"price", PriceText(m, m.AvgPrice(call.now))}, {"closeTime", call.now}};
}

}  // namespace

void AddMarketRoutes(Core& core) {
  const std::vector<std::pair<std::string, Venue>> prefixes{
      {"/api/v3/", Venue::Spot}, {"/fapi/v1/", Venue::UsdM}, {"/dapi/v1/", Venue::CoinM}};
  for (const auto& [p, v] : prefixes) {
    // Applies to historicalTrades alone: futures ask for an API key there, spot does not. The
    // other routes here are open to callers without a key.
    const Security futuresKey = IsFutures(v) ? Security::ApiKey : Security::None;
    core.AddRoute("GET", p + "ping", v, Security::None, [](Core&, RestCall&) { return Json::object(); });
    core.AddRoute("GET", p + "time", v, Security::None, [](Core&, RestCall& c) {
      return Json{{"serverTime", c.now}};
    });
    core.AddRoute("GET", p + "exchangeInfo", v, Security::None, ExchangeInfo);
    core.AddRoute("GET", p + "depth", v, Security::None, Depth);
    core.AddRoute("GET", p + "trades", v, Security::None,
                  [](Core& co, RestCall& c) { return Trades(co, c, false); });
    core.AddRoute("GET", p + "historicalTrades", v, futuresKey,
                  [](Core& co, RestCall& c) { return Trades(co, c, true); });
    core.AddRoute("GET", p + "aggTrades", v, Security::None, AggTrades);
    core.AddRoute("GET", p + "klines", v, Security::None, Klines);
    core.AddRoute("GET", p + "ticker/24hr", v, Security::None, Ticker24Route);
    core.AddRoute("GET", p + "ticker/price", v, Security::None, TickerPrice);
    core.AddRoute("GET", p + "ticker/bookTicker", v, Security::None, BookTicker);
    if (!IsFutures(v)) {
      core.AddRoute("GET", p + "avgPrice", v, Security::None, AvgPrice);
      // Spot stops here; funding, premium and open interest exist only for the two futures venues.
      continue;
    }
    core.AddRoute("GET", p + "premiumIndex", v, Security::None, PremiumIndex);
    core.AddRoute("GET", p + "fundingRate", v, Security::None, FundingRate);
    core.AddRoute("GET", p + "openInterest", v, Security::None, OpenInterest);
  }
  // Registered outside the prefix loop because these paths carry no venue prefix. One route serves
  // both futures venues, and FuturesData picks the market from the parameters.
  for (const char* kind : {"openInterestHist", "topLongShortAccountRatio", "topLongShortPositionRatio",
                           "globalLongShortAccountRatio", "takerlongshortRatio", "basis"}) {
    // Each handler captures its own copy of the name, since it runs long after this loop variable
    // is gone.
    const std::string k = kind;
    core.AddRoute("GET", "/futures/data/" + k, Venue::UsdM, Security::None,
                  [k](Core& co, RestCall& c) { return FuturesData(co, c, k); });
  }
}

}  // namespace exsim
