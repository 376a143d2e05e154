#pragma once
// JSON shapes of the exchange: market stream events, user data events and the REST order objects.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_account.h"
#include "sim_market.h"

namespace exsim {

using Json = nlohmann::ordered_json;

// Price and quantity text as the venue writes it (spot 8 decimals, futures the symbol's precision).
std::string PriceText(const Market& m, Dec v);
std::string QtyText(const Market& m, Dec v);
std::string MoneyText(Dec v);

Json TickerEvent(const Market& m, std::int64_t now);
// Rolling window ticker ("1hTicker", "4hTicker", "1dTicker").
Json WindowTickerEvent(const Market& m, const std::string& window, std::int64_t now);
Json MiniTickerEvent(const Market& m, std::int64_t now);
Json BookTickerEvent(const Market& m, std::int64_t now);
Json AggTradeEvent(const Market& m, const Trade& t, std::int64_t now);
Json TradeEvent(const Market& m, const Trade& t, std::int64_t now);
Json KlineEvent(const Market& m, const std::string& interval, std::int64_t now);
Json PartialDepthEvent(const Market& m, int levels, std::int64_t now);
Json DiffDepthEvent(const Market& m, std::int64_t now);
Json MarkPriceEvent(const Market& m, std::int64_t now);
Json ForceOrderEvent(const Market& m, const Trade& liquidation, bool sell, std::int64_t now);
Json AvgPriceEvent(const Market& m, std::int64_t now);
// The expiry event's text: in the spacing of live captures, or compact as the exchange's connector models it.
std::string ListenKeyExpiredText(const std::string& listenKey, std::int64_t now, bool compact);
Json KlineArray(const Kline& k);
Json LevelsJson(const Market& m, const std::vector<Level>& levels);

// REST objects.
Json SpotOrderJson(const Market& m, const Order& o);                               // GET /api/v3/order form
Json SpotOrderResult(const Market& m, const Order& o, std::int64_t transactTime);  // RESULT form
Json FuturesOrderJson(const Market& m, const Order& o);
Json AlgoOrderJson(const Market& m, const AlgoOrder& a);

// User data events.
Json ExecutionReport(const Market& m, const Order& o, const std::string& execType, Dec lastQty, Dec lastPrice,
                     Dec commission, const std::string& commissionAsset, std::int64_t tradeId, bool maker,
                     std::int64_t now);
// A conditional order's state change (NEW, CANCELED, TRIGGERED, FINISHED, REJECTED). The short keys are
// the simulator's own rendering of the REST answer: the exchange's are not in our reference.
Json AlgoUpdateEvent(const Market& m, const AlgoOrder& a, std::int64_t now);
Json OrderTradeUpdate(const Market& m, const Order& o, const std::string& execType, Dec lastQty,
                      Dec lastPrice, Dec commission, const std::string& commissionAsset, std::int64_t tradeId,
                      bool maker, std::int64_t now);

}  // namespace exsim
