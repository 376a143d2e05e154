/*
 * Holds a simulated market's numbers: fixed-point decimal helpers, then a seeded random walk that
 * produces trades, candles, an order book and mark, index and funding values. Construction fills
 * the history, after which Step or SetPrice moves the price and passes through AddTrade, which
 * updates the trade list and the minute and second candles. The const readers (Bids, Asks, Stats,
 * Klines, AvgPrice) derive their answers from that state on each call and draw no random numbers.
 * Times passed in must not run backwards, because candles are appended and read in ascending
 * order.
 */
#include "sim_market.h"

#include <algorithm>
#include <array>

namespace exsim {

namespace {

constexpr std::int64_t kMinuteMs = 60000;
constexpr std::int64_t kSecondMs = 1000;
// Two days of minutes, so a 24-hour Stats window still has older candles before it to supply
// prevClose.
constexpr std::size_t kMinuteHistory = 2 * 1440;
constexpr std::size_t kSecondHistory = 1000;
constexpr std::size_t kTradeHistory = 1000;
constexpr std::int64_t kDayMs = 86400000;

// Scrambles the bits so that neighbouring inputs give unrelated outputs. Unsigned arithmetic wraps
// by definition, so the result is repeatable.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31U);
}

}  // namespace

// Reads unsigned plain decimal text; signs, blanks and exponents are Malformed. out is written
// only on Ok.
DecParse ParseDec(std::string_view text, Dec& out) {
  if (text.empty()) return DecParse::Malformed;
  Dec intPart = 0;
  Dec frac = 0;
  int fracDigits = 0;
  int intDigits = 0;
  bool dot = false;
  bool tooPrecise = false;
  for (const char c : text) {
    if (c == '.') {
      if (dot) return DecParse::Malformed;
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return DecParse::Malformed;
    const int d = c - '0';
    if (!dot) {
      // Leading zeros don't count towards the ten-digit limit, so "000123" has three digits.
      if (intDigits > 0 || d != 0) ++intDigits;
      if (intDigits > 10) return DecParse::Malformed;
      intPart = intPart * 10 + d;
    } else if (fracDigits < kDecDigits) {
      frac = frac * 10 + d;
      ++fracDigits;
    } else if (d != 0) {
      // Only a nonzero digit past the supported precision counts; surplus zeros are accepted. The
      // verdict waits until after the loop, so a bad character further on still yields Malformed.
      tooPrecise = true;
    }
  }
  if (text == "." || (dot && text.size() == 1)) return DecParse::Malformed;
  if (text.front() == '.' || text.back() == '.') return DecParse::Malformed;
  if (tooPrecise) return DecParse::TooPrecise;
  // Scales the fraction up to full precision: the 5 of "1.5" becomes half of kDecScale.
  for (int i = fracDigits; i < kDecDigits; ++i) frac *= 10;
  if (intPart > 90000000000LL) return DecParse::Malformed;
  out = intPart * kDecScale + frac;
  return DecParse::Ok;
}

// Cuts surplus decimals instead of rounding: 1.239 with two decimals gives "1.23".
std::string FormatDec(Dec value, int decimals) {
  const bool neg = value < 0;
  // Adding 1 before negating and again afterwards keeps the most negative value from overflowing.
  const auto mag = static_cast<std::uint64_t>(neg ? -(value + 1) : value) + (neg ? 1U : 0U);
  const auto scale = static_cast<std::uint64_t>(kDecScale);
  std::string s = std::to_string(mag / scale);
  decimals = std::clamp(decimals, 0, kDecDigits);
  if (decimals > 0) {
    std::string frac = std::to_string(mag % scale);
    // Restores the leading zeros that to_string drops; without them 0.05 would print as 0.5.
    frac.insert(0, static_cast<std::size_t>(kDecDigits) - frac.size(), '0');
    s += '.';
    s += frac.substr(0, static_cast<std::size_t>(decimals));
  }
  if (neg && mag != 0) s.insert(0, "-");
  return s;
}

// The product is formed in Wide before scaling down, as it can exceed Dec. The division truncates
// toward zero.
Dec MulDec(Dec a, Dec b) {
  const Wide r = static_cast<Wide>(a) * b / kDecScale;
  return static_cast<Dec>(r);
}

// Scales the dividend first so the quotient keeps its fraction. A zero divisor yields 0, so
// callers need no check of their own.
Dec DivDec(Dec a, Dec b) {
  if (b == 0) return 0;
  const Wide r = static_cast<Wide>(a) * kDecScale / b;
  return static_cast<Dec>(r);
}

// A multiple of step, rounded toward zero: 1237 with step 10 gives 1230. A step of zero or less
// leaves the value unchanged.
Dec FloorToStep(Dec value, Dec step) {
  if (step <= 0) return value;
  return value - value % step;
}

// Names are case-sensitive: "1m" is a minute, "1M" a fixed 30 days. An unknown name gives 0, for
// which Klines returns nothing.
std::int64_t IntervalMs(std::string_view interval) {
  struct Entry {
    std::string_view name;
    std::int64_t ms;
  };
  static constexpr std::array<Entry, 16> kTable{{{"1s", 1000},
                                                 {"1m", kMinuteMs},
                                                 {"3m", 3 * kMinuteMs},
                                                 {"5m", 5 * kMinuteMs},
                                                 {"15m", 15 * kMinuteMs},
                                                 {"30m", 30 * kMinuteMs},
                                                 {"1h", 60 * kMinuteMs},
                                                 {"2h", 120 * kMinuteMs},
                                                 {"4h", 240 * kMinuteMs},
                                                 {"6h", 360 * kMinuteMs},
                                                 {"8h", 480 * kMinuteMs},
                                                 {"12h", 720 * kMinuteMs},
                                                 {"1d", kDayMs},
                                                 {"3d", 3 * kDayMs},
                                                 {"1w", 7 * kDayMs},
                                                 {"1M", 30 * kDayMs}}};
  for (const auto& e : kTable) {
    if (e.name == interval) return e.ms;
  }
  return 0;
}

// Keep these names in step with the table in IntervalMs; a name absent there would get a length of
// 0.
const std::vector<std::string>& KlineIntervals() {
  static const std::vector<std::string> kNames{"1s", "1m", "3m", "5m",  "15m", "30m", "1h", "2h",
                                               "4h", "6h", "8h", "12h", "1d",  "3d",  "1w", "1M"};
  return kNames;
}

// RoundToTick reads info.tickSize, so info has to be initialised before price.
Market::Market(Venue v, SymbolInfo i, Dec startPrice, std::uint64_t seed, std::int64_t now)
    : venue(v), info(std::move(i)), price(RoundToTick(startPrice)), rng_(seed) {
  // Two days of minute history ending two minutes ago, then two minutes of one trade a second, so
  // klines, tickers and trade lists have content from the first request on.
  std::normal_distribution<double> walk(0.0, 0.0015);
  std::uniform_int_distribution<int> count(20, 80);
  std::int64_t t = (now / kMinuteMs) * kMinuteMs - static_cast<std::int64_t>(kMinuteHistory) * kMinuteMs;
  // Typical trade size: about twice the minimum notional at the start price, and at least one
  // step. With a minimum of 5 and a price of 50000 that is 10 / 50000 = 0.0002.
  Dec typical = info.stepSize;
  if (venue != Venue::CoinM) {
    typical = std::max(
        typical,
        FloorToStep(DivDec(std::max<Dec>(info.minNotional, kDecScale / 1000) * 2, price), info.stepSize));
  }
  // Makes 2877 candles. The 120 steps below touch at most three different minutes, which fits the
  // cap of 2880 without dropping any.
  for (std::size_t m = 0; m + 3 < kMinuteHistory; ++m, t += kMinuteMs) {
    Kline k;
    k.openTime = t;
    k.closeTime = t + kMinuteMs - 1;
    k.open = price;
    const auto move = static_cast<Dec>(static_cast<double>(price) * walk(rng_));
    k.close = std::max(info.tickSize * 10, RoundToTick(price + move));
    const Dec spread = RoundToTick(static_cast<Dec>(static_cast<double>(price) * 0.0005));
    k.high = std::max(k.open, k.close) + spread;
    k.low = std::max(info.tickSize, std::min(k.open, k.close) - spread);
    k.count = count(rng_);
    k.volume = FloorToStep(typical * k.count, info.stepSize);
    k.quoteVolume = Notional(k.volume, (k.open + k.close) / 2);
    k.takerBase = FloorToStep(k.volume / 2, info.stepSize);
    k.takerQuote = k.quoteVolume / 2;
    // Reserves an id range per candle, so ids run on into the real trades although these candles
    // have no entries in trades.
    k.firstId = nextTradeId_;
    nextTradeId_ += k.count;
    k.lastId = nextTradeId_ - 1;
    price = k.close;
    minutes.push_back(k);
  }
  // A fixed number of steps, so that the same seed gives the same prices whatever the start time.
  for (std::int64_t back = 120; back > 0; --back) Step(now - back * kSecondMs);
  // Step leaves mark and index slightly apart from the price, and the remembered book one move
  // behind; all are brought level here.
  markPrice = price;
  indexPrice = price;
  RememberBook();
}

// Nearest tick, halves upward, never below one tick: with tick 10, 1234 gives 1230 and 1235 gives
// 1240.
Dec Market::RoundToTick(Dec p) const {
  if (info.tickSize <= 0) return p;
  const Dec r = (p + info.tickSize / 2) / info.tickSize * info.tickSize;
  return std::max(r, info.tickSize);
}

// On CoinM the quantity counts contracts, so the result is in the base asset: 10 contracts of 100
// at 50000 give 0.02. Elsewhere it is quantity times price.
Dec Market::Notional(Dec qty, Dec p) const {
  if (venue == Venue::CoinM) return DivDec(MulDec(qty, info.contractSize), p);
  return MulDec(qty, p);
}

std::int64_t Market::AddTrade(Dec p, Dec qty, bool buyerMaker, std::int64_t now) {
  Trade tr{nextTradeId_++, p, qty, now, buyerMaker};
  trades.push_back(tr);
  while (trades.size() > kTradeHistory) trades.pop_front();
  const Dec quote = Notional(qty, p);
  auto add = [&](std::deque<Kline>& ks, std::int64_t len, std::size_t cap) {
    const std::int64_t open = now - now % len;
    // A candle starts only when a trade falls into a new bucket, so a stretch without trades
    // leaves a gap.
    if (ks.empty() || ks.back().openTime != open) {
      Kline k;
      k.openTime = open;
      k.closeTime = open + len - 1;
      k.open = k.high = k.low = p;
      k.firstId = tr.id;
      ks.push_back(k);
      while (ks.size() > cap) ks.pop_front();
    }
    Kline& k = ks.back();
    k.high = std::max(k.high, p);
    k.low = std::min(k.low, p);
    k.close = p;
    k.volume += qty;
    k.quoteVolume += quote;
    // When the buyer is not the maker, the buyer took liquidity, so the trade counts as taker buy
    // volume.
    if (!buyerMaker) {
      k.takerBase += qty;
      k.takerQuote += quote;
    }
    k.lastId = tr.id;
    ++k.count;
  };
  add(minutes, kMinuteMs, kMinuteHistory);
  add(seconds, kSecondMs, kSecondHistory);
  return tr.id;
}

// Must run before price changes: lastBids and lastAsks then hold the old book while Bids and Asks
// compute the new one.
void Market::RememberBook() {
  lastBids = Bids(20);
  lastAsks = Asks(20);
}

// The order and number of random draws determine the whole sequence for a seed; adding or moving
// one changes every later price.
void Market::Step(std::int64_t now) {
  std::normal_distribution<double> walk(0.0, 0.0005);
  std::uniform_int_distribution<int> size(1, 10);
  std::uniform_int_distribution<int> coin(0, 1);
  std::uniform_int_distribution<int> rare(0, 14);
  const auto move = static_cast<Dec>(static_cast<double>(price) * walk(rng_));
  const Dec next = std::max(info.tickSize * 10, RoundToTick(price + move));
  Dec qty = info.stepSize;
  if (venue == Venue::CoinM) {
    qty = info.stepSize * size(rng_);
  } else {
    const Dec notionalUnit = std::max<Dec>(info.minNotional, kDecScale / 1000);
    qty = std::max(info.stepSize, FloorToStep(DivDec(notionalUnit * 2 * size(rng_), next), info.stepSize));
  }
  const bool buyerMaker = coin(rng_) == 1;
  lastLiquidation.reset();
  // A one in fifteen chance per step, on futures only. The liquidation bypasses AddTrade, so it
  // has id 0 and adds no volume.
  if (venue != Venue::Spot && rare(rng_) == 0) {
    liquidationSide = coin(rng_) == 1;
    lastLiquidation = Trade{0, next, qty, now, liquidationSide};
  }
  RememberBook();
  price = next;
  AddTrade(next, qty, buyerMaker, now);
  const auto drift = static_cast<Dec>(static_cast<double>(price) * walk(rng_) / 10);
  // Mark and index move apart by the same amount: a drift of 2 at 50000 gives 50002 and 49998.
  markPrice = RoundToTick(price + drift);
  indexPrice = RoundToTick(price - drift);
  fundingRate = 10000 + static_cast<Dec>(walk(rng_) * 1e6);  // about 0.0001
  // Update ranges join without gaps: from 100 with a draw of 4, previous is 100, first 101 and
  // last 105.
  prevUpdateId = updateId;
  firstUpdateId = updateId + 1;
  updateId += 1 + size(rng_);
}

// Draws no random numbers. The jump is recorded as a taker buy of one step, so candles and tickers
// show it.
void Market::SetPrice(Dec p, std::int64_t now) {
  RememberBook();
  price = RoundToTick(p);
  markPrice = price;
  indexPrice = price;
  lastLiquidation.reset();
  AddTrade(price, info.stepSize, false, now);
  prevUpdateId = updateId;
  firstUpdateId = updateId + 1;
  updateId += 1;
}

// About 0.01% of the price, in whole ticks and at least one: 50000 gives 5.
Dec Market::LevelSpacing() const {
  return std::max(info.tickSize, FloorToStep(price / 10000, info.tickSize));
}

// Hashes the level's position instead of drawing from rng_, so repeated reads agree. Bids pass
// negative indexes: with price / spacing at 10000, bid 2 hashes 9998, and after a fall of one
// spacing bid 1 does too, keeping its factor of 1 to 40.
Dec Market::LevelQty(int side, int index) const {
  const std::uint64_t h =
      Mix(static_cast<std::uint64_t>(price / LevelSpacing() + index) * 2U + static_cast<std::uint64_t>(side));
  const auto factor = static_cast<Dec>(1 + h % 40);
  Dec unit = info.stepSize;
  if (venue != Venue::CoinM) {
    unit = std::max(
        info.stepSize,
        FloorToStep(DivDec(std::max<Dec>(info.minNotional, kDecScale / 1000), price), info.stepSize));
  }
  return unit * factor;
}

std::vector<Level> Market::Bids(int levels) const {
  std::vector<Level> out;
  const Dec spacing = LevelSpacing();
  for (int i = 0; i < levels; ++i) {
    const Dec p = price - info.tickSize - spacing * i;
    // A very low price can therefore return fewer levels than asked for.
    if (p <= 0) break;
    out.emplace_back(p, LevelQty(0, -i));
  }
  return out;
}

std::vector<Level> Market::Asks(int levels) const {
  std::vector<Level> out;
  const Dec spacing = LevelSpacing();
  // The clamp stops a negative count from turning into a huge unsigned size.
  out.reserve(static_cast<std::size_t>(std::max(levels, 0)));
  for (int i = 0; i < levels; ++i) out.emplace_back(price + info.tickSize + spacing * i, LevelQty(1, i));
  return out;
}

Stats24 Market::Stats(std::int64_t now, std::int64_t windowMs) const {
  Stats24 s;
  s.closeTime = now;
  s.openTime = now - windowMs;
  s.last = price;
  s.lastQty = trades.empty() ? 0 : trades.back().qty;
  bool first = true;
  for (const Kline& k : minutes) {
    // Whole minutes only: at 10:00:30 the candle opened at 10:00 a day earlier is outside and
    // supplies prevClose, and the window begins with 10:01.
    if (k.openTime < s.openTime) {
      s.prevClose = k.close;
      continue;
    }
    if (first) {
      s.open = k.open;
      s.high = k.high;
      s.low = k.low;
      s.firstId = k.firstId;
      first = false;
    }
    s.high = std::max(s.high, k.high);
    s.low = std::min(s.low, k.low);
    s.volume += k.volume;
    s.quoteVolume += k.quoteVolume;
    s.count += k.count;
    s.lastId = k.lastId;
  }
  if (first) {
    s.open = s.high = s.low = price;
  }
  if (s.prevClose == 0) s.prevClose = s.open;
  return s;
}

// intervalMs must be positive, as it is a divisor here. A bucket without trades gives a flat
// candle at the current price with no volume.
Kline Market::CurrentKline(std::int64_t intervalMs, std::int64_t now) const {
  auto ks = Klines(intervalMs, now - now % intervalMs, 0, 1, now);
  if (!ks.empty()) return ks.front();
  Kline k;
  k.openTime = now - now % intervalMs;
  k.closeTime = k.openTime + intervalMs - 1;
  k.open = k.high = k.low = k.close = price;
  return k;
}

std::vector<Kline> Market::Klines(std::int64_t intervalMs, std::int64_t startTime, std::int64_t endTime,
                                  int limit, std::int64_t now) const {
  std::vector<Kline> out;
  if (intervalMs <= 0 || limit <= 0) return out;
  const std::deque<Kline>& src = intervalMs < kMinuteMs ? seconds : minutes;
  for (const Kline& k : src) {
    const std::int64_t open = k.openTime - k.openTime % intervalMs;
    // Compares bucket starts: for 5m candles a startTime of 10:02 drops the 10:00 bucket and
    // begins at 10:05. Zero means no bound.
    if (startTime > 0 && open < startTime) continue;
    if (endTime > 0 && open > endTime) break;
    if (out.empty() || out.back().openTime != open) {
      Kline agg = k;
      agg.openTime = open;
      agg.closeTime = open + intervalMs - 1;
      out.push_back(agg);
      continue;
    }
    Kline& agg = out.back();
    agg.high = std::max(agg.high, k.high);
    agg.low = std::min(agg.low, k.low);
    agg.close = k.close;
    agg.volume += k.volume;
    agg.quoteVolume += k.quoteVolume;
    agg.takerBase += k.takerBase;
    agg.takerQuote += k.takerQuote;
    agg.count += k.count;
    agg.lastId = k.lastId;
  }
  (void)now;
  const auto cap = static_cast<std::size_t>(limit);
  if (out.size() > cap) {
    // With a start time the oldest candles are kept, so a caller can page forward; otherwise the
    // newest are.
    if (startTime > 0) {
      out.resize(cap);
    } else {
      out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(cap));
    }
  }
  return out;
}

Dec Market::AvgPrice(std::int64_t now) const {
  Dec qty = 0;
  Dec quote = 0;
  for (const Kline& k : minutes) {
    // A candle partly inside the five minutes counts in full: at 10:07:30 the 10:02 candle is
    // included, 10:01 is not.
    if (k.openTime + kMinuteMs <= now - 5 * kMinuteMs) continue;
    qty += k.volume;
    quote += k.quoteVolume;
  }
  // CoinM quote volume is in the base asset, so dividing it by contracts would not give a price.
  if (qty == 0 || venue == Venue::CoinM) return price;
  return DivDec(quote, qty);
}

}  // namespace exsim
