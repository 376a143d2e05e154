#pragma once
// Markets of the simulated exchange: symbols with their filters, a seeded random walk of the price,
// and the trade, kline and book state that the market data answers and streams are made from.

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim_interface.h"

namespace exsim {

// Prices and quantities are exact decimals: value × 10^8 in a signed 64-bit integer, so filter checks
// (tick and step multiples) never suffer from binary rounding.
using Dec = std::int64_t;
// Products of two scaled values need 128 bits before they are scaled back.
__extension__ using Wide = __int128;
inline constexpr Dec kDecScale = 100000000;
inline constexpr int kDecDigits = 8;

enum class DecParse { Ok, Malformed, TooPrecise };
// Plain decimal text ("12", "0.1", "4.00000100"); no sign, exponent or blanks.
DecParse ParseDec(std::string_view text, Dec& out);
std::string FormatDec(Dec value, int decimals = kDecDigits);
// a × b and a ÷ b on the scaled values, truncated toward zero (0 when dividing by 0).
Dec MulDec(Dec a, Dec b);
Dec DivDec(Dec a, Dec b);
Dec FloorToStep(Dec value, Dec step);

struct SymbolInfo {
  std::string symbol;  // upper case as in REST
  std::string base;
  std::string quote;
  std::string pair;  // COIN-M underlying pair ("BTCUSD"); equal to symbol elsewhere
  Dec minPrice = 0;
  Dec maxPrice = 0;
  Dec tickSize = 0;
  Dec minQty = 0;
  Dec maxQty = 0;
  Dec stepSize = 0;
  Dec marketMaxQty = 0;
  Dec minNotional = 0;   // spot NOTIONAL, USD-M MIN_NOTIONAL "notional"; 0 on COIN-M
  Dec contractSize = 0;  // COIN-M: USD value of one contract
  int pricePrecision = 2;
  int quantityPrecision = 3;
  int baseAssetPrecision = 8;
  int quotePrecision = 8;
  bool stopMarketTypes = true;  // spot STOP_LOSS / TAKE_PROFIT enabled for the symbol
};

struct Trade {
  std::int64_t id = 0;
  Dec price = 0;
  Dec qty = 0;
  std::int64_t time = 0;
  bool buyerMaker = false;
};

struct Kline {
  std::int64_t openTime = 0;
  std::int64_t closeTime = 0;
  Dec open = 0;
  Dec high = 0;
  Dec low = 0;
  Dec close = 0;
  Dec volume = 0;
  Dec quoteVolume = 0;
  Dec takerBase = 0;
  Dec takerQuote = 0;
  std::int64_t firstId = -1;
  std::int64_t lastId = -1;
  std::int64_t count = 0;
};

struct Stats24 {
  std::int64_t openTime = 0;
  std::int64_t closeTime = 0;
  Dec open = 0;
  Dec high = 0;
  Dec low = 0;
  Dec last = 0;
  Dec lastQty = 0;
  Dec volume = 0;
  Dec quoteVolume = 0;
  Dec prevClose = 0;
  std::int64_t firstId = -1;
  std::int64_t lastId = -1;
  std::int64_t count = 0;
};

using Level = std::pair<Dec, Dec>;  // price, quantity

// Interval text ("1m", "1M") → length in ms; 0 when unknown. "1M" counts as 30 days.
std::int64_t IntervalMs(std::string_view interval);
const std::vector<std::string>& KlineIntervals();

class Market {
 public:
  Market(Venue venue, SymbolInfo info, Dec startPrice, std::uint64_t seed, std::int64_t now);

  Venue venue;
  SymbolInfo info;
  Dec price = 0;  // last trade price
  Dec markPrice = 0;
  Dec indexPrice = 0;
  Dec fundingRate = 0;
  std::int64_t updateId = 1;  // order book update id
  std::int64_t prevUpdateId = 0;
  std::int64_t firstUpdateId = 1;  // first id of the latest book change
  std::deque<Trade> trades;        // most recent last
  std::deque<Kline> minutes;       // 1m klines, most recent last
  std::deque<Kline> seconds;       // 1s klines
  std::vector<Level> lastBids;     // book levels of the previous step (diff depth)
  std::vector<Level> lastAsks;
  std::optional<Trade> lastLiquidation;  // produced by the latest step, for forceOrder
  bool liquidationSide = false;          // true = SELL

  // One random-walk step at time now; adds one trade.
  void Step(std::int64_t now);
  // Moves the price to p at once (control), adding one trade at p.
  void SetPrice(Dec p, std::int64_t now);

  // Records a trade (also the fills of our accounts' orders); returns its id.
  std::int64_t AddTrade(Dec p, Dec qty, bool buyerMaker, std::int64_t now);
  std::vector<Level> Bids(int levels) const;
  std::vector<Level> Asks(int levels) const;
  // Rolling window statistics (24 hours unless windowMs says otherwise).
  Stats24 Stats(std::int64_t now, std::int64_t windowMs = 86400000) const;
  Kline CurrentKline(std::int64_t intervalMs, std::int64_t now) const;
  std::vector<Kline> Klines(std::int64_t intervalMs, std::int64_t startTime, std::int64_t endTime, int limit,
                            std::int64_t now) const;
  // Average trade price of the last 5 minutes (avgPrice), last price when there were none.
  Dec AvgPrice(std::int64_t now) const;
  Dec RoundToTick(Dec p) const;
  // Quote value of a quantity at a price (COIN-M: the base value of contracts).
  Dec Notional(Dec qty, Dec p) const;

 private:
  void RememberBook();
  Dec LevelSpacing() const;
  Dec LevelQty(int side, int index) const;

  std::mt19937_64 rng_;
  std::int64_t nextTradeId_ = 1;
};

}  // namespace exsim
