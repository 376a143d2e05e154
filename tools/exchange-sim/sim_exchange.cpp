/*
 * Runs a simulated exchange in memory with three venues: spot, USD-M futures and COIN-M futures.
 * Core's constructor builds the markets, a funded account and the REST routes; Handle then takes a
 * request through weight budget, route lookup, order limits and key check to a handler. Tick moves
 * the markets, publishes to the StreamSink, matches, and ends overdue countdowns and listen keys.
 * Exchange is the outer layer: it takes one mutex and calls Core, whose methods here do no
 * locking. Sink callbacks run with that mutex held, so a sink must not call back into an Exchange
 * method that locks.
 */
#include "sim_exchange.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "sim_payloads.h"
#include "sim_rest_futures.h"
#include "sim_rest_market.h"
#include "sim_rest_spot.h"
#include "sim_text.h"

namespace exsim {

namespace {

// Amounts stay decimal text so the tables can be constexpr; MakeInfo turns them into Dec when a
// market is built. The two precisions are counts of decimals.
struct KnownSymbol {
  const char* symbol;
  const char* base;
  const char* quote;
  const char* price;
  const char* tick;
  const char* step;
  const char* minNotional;
  int pricePrecision;
  int quantityPrecision;
};

// Spot and USD-M parameters of the common symbols (ticks, steps and minimum notionals as the exchange
// lists them); other symbols get generic values.
constexpr std::array<KnownSymbol, 5> kSpotSymbols{{
    {"BTCUSDT", "BTC", "USDT", "60000.00", "0.01", "0.00001", "5", 2, 5},
    {"ETHUSDT", "ETH", "USDT", "3000.00", "0.01", "0.0001", "5", 2, 4},
    {"BNBUSDT", "BNB", "USDT", "600.00", "0.01", "0.001", "5", 2, 3},
    {"BNBBTC", "BNB", "BTC", "0.01000000", "0.000001", "0.001", "0.0001", 6, 3},
    {"ETHBTC", "ETH", "BTC", "0.05000000", "0.00001", "0.0001", "0.0001", 5, 4},
}};

constexpr std::array<KnownSymbol, 3> kUsdmSymbols{{
    {"BTCUSDT", "BTC", "USDT", "60000.00", "0.10", "0.001", "100", 2, 3},
    {"ETHUSDT", "ETH", "USDT", "3000.00", "0.01", "0.001", "20", 2, 3},
    {"BNBUSDT", "BNB", "USDT", "600.00", "0.010", "0.01", "5", 3, 2},
}};

// Quote assets that SplitSymbol can recognise at the end of a name. None is the ending of another,
// so their order does not change the result.
constexpr std::array<const char*, 6> kQuotes{"USDT", "USDC", "FDUSD", "BTC", "ETH", "BNB"};

// For literals in this source only: the parse status is dropped, so a malformed literal raises no
// error. Text from a caller must go through ParseDec with its result checked, as SetPrice and
// Transfer do.
Dec D(const char* text) {
  Dec v = 0;
  ParseDec(text, v);
  return v;
}

// Hashes byte by byte in the FNV-1a manner, xor first and then multiply, with unsigned wrap-around
// as part of the method. The seed is mixed into the start value, so a run with the same config
// seed gives each market the same number again.
std::uint64_t Fnv(const std::string& s, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ULL ^ seed;
  for (const char c : s) {
    // Without the cast a byte from 0x80 up could be sign-extended and flip the upper bits, giving
    // another hash where char is signed.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Changes A to Z only and ignores the locale, so the bytes of a UTF-8 letter pass through
// unharmed.
std::string Lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A stream name's symbol part: the lower-case name, its bytes beyond ASCII percent-encoded
// (symbols with letters beyond ASCII).
std::string StreamSymbol(const std::string& symbol) {
  return PercentEncode(Lower(symbol), true);
}

// Cuts a known quote off the end: SOLUSDT gives SOL and USDT. The size test demands a non-empty
// base, so plain USDT fails. On false, base and quote are left untouched.
bool SplitSymbol(const std::string& symbol, std::string& base, std::string& quote) {
  for (const char* q : kQuotes) {
    const std::string qs(q);
    if (symbol.size() > qs.size() && symbol.compare(symbol.size() - qs.size(), qs.size(), qs) == 0) {
      base = symbol.substr(0, symbol.size() - qs.size());
      quote = qs;
      return true;
    }
  }
  return false;
}

// Derives what the table does not list: the lowest price is one tick and the smallest quantity one
// step. The maximum values are defaults, which the Core constructor overwrites for both futures
// venues.
SymbolInfo MakeInfo(const KnownSymbol& k) {
  SymbolInfo s;
  s.symbol = k.symbol;
  s.pair = k.symbol;
  s.base = k.base;
  s.quote = k.quote;
  s.tickSize = D(k.tick);
  s.minPrice = s.tickSize;
  s.maxPrice = D("1000000");
  s.stepSize = D(k.step);
  s.minQty = s.stepSize;
  s.maxQty = D("9000");
  s.marketMaxQty = D("1000");
  s.minNotional = D(k.minNotional);
  s.pricePrecision = k.pricePrecision;
  s.quantityPrecision = k.quantityPrecision;
  return s;
}

// The empty entry stands for the stream name without a speed suffix. IsValidStream spells out the
// same suffixes itself, so a change here needs the same change there, or clients could subscribe
// to a name that nothing publishes.
const std::array<std::string_view, 3> kSpotDepthSpeeds{"", "@100ms", "@1000ms"};
const std::array<std::string_view, 4> kFuturesDepthSpeeds{"", "@100ms", "@250ms", "@500ms"};

}  // namespace

// Names that differ only in ASCII case compare as equal, so a map ordered by this finds
// X-MBX-APIKEY under x-mbx-apikey.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return Lower(a) < Lower(b);
}

// Each configured symbol yields a spot market and, depending on its quote, a USD-M and a COIN-M
// one. The sink may be null; the publishing methods test for that.
Core::Core(ExchangeConfig cfg, StreamSink* s) : config(std::move(cfg)), sink(s) {
  // Key and secret are replaced as a pair: a secret configured without a key is dropped too.
  if (config.apiKey.empty()) {
    config.apiKey = kDemoApiKey;
    config.apiSecret = kDemoApiSecret;
  }
  if (config.listenKeyValiditySeconds <= 0) config.listenKeyValiditySeconds = 3600;
  const std::int64_t now = Now();
  for (const std::string& name : config.symbols) {
    SymbolInfo spot;
    Dec startPrice = 0;
    const auto known = std::find_if(kSpotSymbols.begin(), kSpotSymbols.end(),
                                    [&](const KnownSymbol& k) { return name == k.symbol; });
    if (known != kSpotSymbols.end()) {
      spot = MakeInfo(*known);
      startPrice = D(known->price);
    } else {
      std::string base;
      std::string quote;
      // A name that is not in the table and has no known quote is skipped without an error, so it
      // simply gets no market.
      if (!SplitSymbol(name, base, quote)) continue;
      // rfind with position 0 is a prefix test, which catches USDT and USDC. FDUSD starts with
      // another letter and needs its own test.
      const bool stable = quote.rfind("USD", 0) == 0 || quote == "FDUSD";
      // The names stay empty because the real ones are filled in after MakeInfo. A quote such as
      // BTC gets a far lower price and finer tick, 0.001 with 8 decimals, than a stable coin's 100
      // with 2.
      const KnownSymbol generic{"",
                                "",
                                "",
                                stable ? "100.00" : "0.00100000",
                                stable ? "0.01" : "0.00000001",
                                "0.01",
                                stable ? "5" : "0.0001",
                                stable ? 2 : 8,
                                2};
      spot = MakeInfo(generic);
      spot.symbol = name;
      spot.pair = name;
      spot.base = base;
      spot.quote = quote;
      startPrice = D(generic.price);
    }
    const std::uint64_t seed = config.seed;
    // The index must equal the Venue value, as FindMarket and MarketsOf cast the enum to reach
    // this array. The venue word in the hash gives the spot and futures markets of one name
    // different seeds.
    markets[0][name] = std::make_unique<Market>(Venue::Spot, spot, startPrice, Fnv("spot" + name, seed), now);
    // USD-M contracts exist only for symbols quoted in a stable coin.
    if (spot.quote != "USDT" && spot.quote != "USDC") continue;
    // Starts from the spot rules, so a symbol missing from the USD-M table keeps its spot tick and
    // minimum notional; only precisions and quantity step change below.
    SymbolInfo fut = spot;
    const auto fk = std::find_if(kUsdmSymbols.begin(), kUsdmSymbols.end(),
                                 [&](const KnownSymbol& k) { return name == k.symbol; });
    if (fk != kUsdmSymbols.end()) {
      fut = MakeInfo(*fk);
    } else {
      fut.quantityPrecision = 2;
      fut.stepSize = fut.minQty = D("0.01");
      fut.pricePrecision = 2;
    }
    fut.maxQty = D("1000");
    fut.marketMaxQty = D("120");
    // Takes the start price found for spot, so both venues open at the same level.
    markets[1][name] = std::make_unique<Market>(Venue::UsdM, fut, startPrice, Fnv("usdm" + name, seed), now);
    // A USDC pair stops here. With BTCUSDT and BTCUSDC both configured, each would otherwise build
    // BTCUSD_PERP and the later one would replace the first.
    if (spot.quote != "USDT") continue;
    SymbolInfo coin = fut;
    // BTCUSDT becomes BTCUSD_PERP with the pair BTCUSD. The map key below is this new symbol, not
    // the configured name.
    coin.symbol = spot.base + "USD_PERP";
    coin.pair = spot.base + "USD";
    coin.quote = "USD";
    // kDecScale is the Dec value of one whole unit: quantities here count contracts, so there are
    // no fractions and the precision is 0.
    coin.stepSize = coin.minQty = kDecScale;
    coin.maxQty = D("1000000");
    coin.marketMaxQty = D("60000");
    coin.minNotional = 0;
    // One contract is worth 100 USD for BTC and 10 USD for the other coins, whatever the coin's
    // price.
    coin.contractSize = spot.base == "BTC" ? D("100") : D("10");
    coin.quantityPrecision = 0;
    coin.pricePrecision = spot.base == "BTC" ? 1 : 2;
    coin.tickSize = coin.minPrice = spot.base == "BTC" ? D("0.1") : D("0.01");
    markets[2][coin.symbol] =
        std::make_unique<Market>(Venue::CoinM, coin, startPrice, Fnv("coinm" + coin.symbol, seed), now);
  }
  auto account = std::make_unique<Account>();
  account->apiKey = config.apiKey;
  account->apiSecret = config.apiSecret;
  // The configured secret and all registered public keys open this same account; KeyFor picks the
  // matching one when a signature is checked.
  account->keys.emplace(config.apiKey, SigningKey::Hmac(config.apiSecret));
  for (const auto& registered : config.publicKeys)
    account->keys.emplace(registered.apiKey, SigningKey::FromPublicPem(registered.pem, registered.kind));
  account->uid = 354937868;
  account->spot["USDT"].free = D("10000");
  account->spot["BTC"].free = D("1");
  account->spot["ETH"].free = D("10");
  account->spot["BNB"].free = D("100");
  // Indexing alone creates a missing entry, so the base and quote of each spot market are present
  // in the account. Balances set above stay as they are.
  for (const auto& [name, m] : markets[0]) {
    account->spot[m->info.base];
    account->spot[m->info.quote];
  }
  account->usdm.wallet["USDT"] = D("10000");
  account->coinm.wallet["BTC"] = D("1");
  account->coinm.wallet["ETH"] = D("10");
  // Transfer with an empty API key uses the first account, so this one must stay at the front.
  accounts.push_back(std::move(account));
  AddMarketRoutes(*this);
  AddSpotRoutes(*this);
  AddFuturesRoutes(*this);
}

// Wall-clock milliseconds since 1970, shifted by clockOffset. Code that compares times must use
// this and not the system clock, or SetClockOffset would move only part of the exchange. The value
// can jump backwards.
std::int64_t Core::Now() const {
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return t.count() + clockOffset;
}

// The lookup key is method, space and path, such as "GET /api/v3/ping", matched exactly by Handle.
// Adding the same pair again replaces the earlier route. placesOrder makes Handle count successful
// calls as orders.
void Core::AddRoute(const std::string& method, const std::string& path, Venue venue, Security security,
                    Handler handler, bool placesOrder) {
  routes[method + " " + path] = Route{venue, security, std::move(handler), placesOrder};
}

// Returns null for an unlisted symbol. The market stays owned by the markets map.
Market* Core::FindMarket(Venue venue, const std::string& symbol) {
  auto& ms = markets[static_cast<int>(venue)];
  const auto it = ms.find(symbol);
  return it == ms.end() ? nullptr : it->second.get();
}

// Tests the form before the listing, so a lower-case name gets -1100 and a well-formed but
// unlisted one -1121. The limit of 20 counts bytes: a letter beyond ASCII uses up two or more.
Market& Core::CheckSymbol(Venue venue, const std::string& symbol) {
  // Symbols take UTF-8 letters beyond ASCII since late 2025 (the older exchange refused them).
  const bool utf8 = !config.legacyApi;
  const bool legal =
      !symbol.empty() && symbol.size() <= 20 && std::all_of(symbol.begin(), symbol.end(), [utf8](char c) {
        // A signed char is never 0x80 or above, so the cast is needed for the UTF-8 test to work.
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
               (utf8 && static_cast<unsigned char>(c) >= 0x80);
      });
  if (!legal) {
    throw RestError(400, -1100,
                    "Illegal characters found in parameter 'symbol'; legal range is '^[A-Z0-9-_.]{1,20}$'.");
  }
  Market* m = FindMarket(venue, symbol);
  if (m == nullptr) throw RestError(400, -1121, "Invalid symbol.");
  return *m;
}

// For handlers: the RestError that CheckSymbol throws travels up to Handle, which turns it into
// the JSON error reply.
Market& Core::RequireMarket(RestCall& call) {
  return CheckSymbol(call.venue, call.params.Require("symbol"));
}

std::vector<Market*> Core::MarketsOf(Venue venue) {
  std::vector<Market*> out;
  for (auto& [name, m] : markets[static_cast<int>(venue)]) out.push_back(m.get());
  return out;
}

// Returns the first account holding the key, or null. After a hit, KeyFor with the same key is not
// null, which Handle, KeyKindOf and HandleWsApi rely on when they dereference it.
Account* Core::AccountByKey(const std::string& key) {
  for (auto& a : accounts) {
    if (a->KeyFor(key) != nullptr) return a.get();
  }
  return nullptr;
}

// Serialises the event once and sends it to each live listen key of this account and venue. A key
// whose expiry has come gets nothing even if ExpireListenKeys has yet to remove it.
void Core::PublishUser(const Account& account, Venue venue, const Json& payload) {
  if (sink == nullptr) return;
  const std::string text = payload.dump();
  const std::int64_t now = Now();
  for (const auto& [key, state] : listenKeys) {
    if (state.account == &account && state.venue == venue && state.expiresAt > now)
      sink->PublishUser(key, text);
  }
  // Subscriptions opened through the WebSocket API carry spot events only.
  if (venue != Venue::Spot) return;
  for (const auto& [name, owner] : wsApiUserStreams) {
    if (owner == &account) sink->PublishUser(name, text);
  }
}

// Ask this before building a payload: it spares the JSON work for streams nobody follows, and
// false also covers a missing sink.
bool Core::WantsMarket(Venue venue, const std::string& stream) {
  return sink != nullptr && sink->Wants(venue, stream);
}

// Uses the sink without a null test, so call it only after WantsMarket has returned true.
void Core::PublishMarket(Venue venue, const std::string& stream, const Json& payload) {
  sink->PublishMarket(venue, stream, payload.dump());
}

// The caller must hold the mutex. signatureChecked means the signature was verified earlier, which
// leaves only the request time to check. Standard exceptions from parsing, checks and handlers are
// turned into responses here.
HttpResponse Core::Handle(const HttpRequest& request, bool signatureChecked) {
  HttpResponse response;
  const std::int64_t now = Now();
  // USD-M and COIN-M share one budget since their integration; spot has its own.
  const bool futures = request.path.rfind("/fapi/", 0) == 0 || request.path.rfind("/dapi/", 0) == 0 ||
                       request.path.rfind("/futures/", 0) == 0;
  WeightBudget& budget = futures ? futuresWeight : spotWeight;
  const int limit = futures ? FuturesWeightLimit(config) : config.requestWeightLimit;
  // The window is a fixed clock minute, not a sliding one: 125000 ms lies in minute 2, and the
  // count restarts at 180000. Testing for a different minute, not a later one, also resets it when
  // the clock is set back.
  if (now / 60000 != budget.minute) {
    budget.minute = now / 60000;
    budget.used = 0;
  }
  // Counted before the route lookup, so unknown paths weigh too, and the header below includes the
  // current request.
  ++budget.used;
  response.headers.emplace_back("X-MBX-USED-WEIGHT-1M", std::to_string(budget.used));
  // A limit of zero or less turns the check off while counting goes on.
  if (limit > 0 && budget.used > limit) {
    // Refused requests still weigh, as on the exchange; the weight resets with the next minute.
    const std::int64_t retryAfter = (60000 - now % 60000 + 999) / 1000;
    response.status = 429;
    response.headers.emplace_back("Retry-After", std::to_string(retryAfter));
    response.body = Json{{"code", -1003},
                         {"msg", "Too much request weight used; current limit is " + std::to_string(limit) +
                                     " request weight per 1 MINUTE. Please use WebSocket Streams for live "
                                     "updates to avoid polling the API."}}
                        .dump();
    return response;
  }
  const auto route = routes.find(request.method + " " + request.path);
  if (route == routes.end()) {
    response.status = 404;
    response.body = R"({"code":-1,"msg":"Not found."})";
    return response;
  }
  // Starts with no account and status 200; the key check fills in the account, and a handler may
  // change the status or add headers.
  RestCall call{request, Params{}, route->second.venue, nullptr, now, request.path, {}, 200};
  if (futures && route->second.placesOrder) {
    // The futures order limits, shared by both venues: 300 per 10 seconds and 1200 per minute.
    if (now / 10000 != futuresOrders10s.minute) futuresOrders10s = {now / 10000, 0};
    if (now / 60000 != futuresOrders1m.minute) futuresOrders1m = {now / 60000, 0};
    // Switching off the request weight limit switches off the order limits too.
    const bool limited = config.requestWeightLimit > 0;
    // Tests only; the counters rise after a handler has succeeded, so refused or failed orders use
    // up nothing.
    if (limited && (futuresOrders10s.used >= kFuturesOrders10s || futuresOrders1m.used >= kFuturesOrders1m)) {
      // When both windows are full the 10-second one is reported, with its shorter wait.
      const bool tenSeconds = futuresOrders10s.used >= kFuturesOrders10s;
      response.status = 429;
      response.headers.emplace_back("Retry-After",
                                    std::to_string(tenSeconds ? (10000 - now % 10000 + 999) / 1000
                                                              : (60000 - now % 60000 + 999) / 1000));
      response.body =
          Json{{"code", -1015},
               {"msg", tenSeconds ? "Too many new orders; current limit is 300 orders per 10 SECOND."
                                  : "Too many new orders; current limit is 1200 orders per MINUTE."}}
              .dump();
      return response;
    }
  }
  try {
    // Inside the try block so that an exception from reading the parameters also becomes an error
    // reply.
    call.params = Params::FromRequest(request);
    if (route->second.security != Security::None) {
      const auto key = request.headers.find("X-MBX-APIKEY");
      // A missing or malformed key gives -2014; a well-formed key that no account holds gives
      // -2015 below.
      if (key == request.headers.end() || !ApiKeyWellFormed(key->second)) {
        throw RestError(401, -2014, "API-key format invalid.");
      }
      call.account = AccountByKey(key->second);
      if (call.account == nullptr)
        throw RestError(401, -2015, "Invalid API-key, IP, or permissions for action.");
      if (route->second.security == Security::Signed) {
        // HandleWsApi has already verified a signature over raw values and removed it from the
        // query, so a second check of the signature could not pass.
        if (signatureChecked) {
          CheckRequestTime(request, call.params, now);
        } else {
          CheckSignedRequest(request, call.params, *call.account->KeyFor(key->second), now);
        }
      }
    }
    const Json body = route->second.handler(*this, call);
    response.status = call.status;
    response.body = body.dump();
    for (auto& h : call.headers) response.headers.push_back(std::move(h));
    if (futures && route->second.placesOrder && response.status == 200) {
      // Raised before it is printed, so the headers include this order.
      response.headers.emplace_back("X-MBX-ORDER-COUNT-10S", std::to_string(++futuresOrders10s.used));
      response.headers.emplace_back("X-MBX-ORDER-COUNT-1M", std::to_string(++futuresOrders1m.used));
    }
    // Spot orders are counted for the response header; this method applies no limit to them.
    if (route->second.placesOrder && response.status == 200 && !futures) {
      if (now / 10000 != ordersWindow10s) {
        ordersWindow10s = now / 10000;
        orders10s = 0;
      }
      ++orders10s;
      response.headers.emplace_back("X-MBX-ORDER-COUNT-10S", std::to_string(orders10s));
    }
  } catch (const ProxyPage& e) {
    // The body goes out as an HTML page, so a client sees a non-JSON error here.
    response.status = e.Status();
    response.body = e.what();
    response.headers.emplace_back("Content-Type", "text/html");
  } catch (const RestError& e) {
    response.status = e.Status();
    response.body = Json{{"code", e.Code()}, {"msg", e.what()}}.dump();
  } catch (const std::exception&) {
    // The exception text is not passed on. The runtime_error of NewListenKey ends here when a
    // handler calls it.
    response.status = 500;
    response.body = R"({"code":-1000,"msg":"An unknown error occurred while processing the request."})";
  }
  return response;
}

// Each of 64 random bytes picks one letter or digit by its remainder: byte 65 gives 65 % 62 = 3,
// which is D. The key is only returned; the caller has to store it in listenKeys.
std::string Core::NewListenKey() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 64> bytes{};
  // The array starts as zeros, so going on after a failure would hand out the same predictable key
  // each time.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no randomness");
  std::string key;
  for (const unsigned char b : bytes) key += kAlphabet[b % kAlphabet.size()];
  return key;
}

// With all set, removes even keys that are still valid. The map entry goes before the sink hears
// of it, so no user event can follow the expiry notice.
void Core::ExpireListenKeys(bool all) {
  const std::int64_t now = Now();
  for (auto it = listenKeys.begin(); it != listenKeys.end();) {
    if (all || it->second.expiresAt <= now) {
      // Copied because erase destroys the entry that holds the key.
      const std::string key = it->first;
      it = listenKeys.erase(it);
      if (sink != nullptr) sink->ListenKeyExpired(key, ListenKeyExpiredText(key, now, config.compactExpiry));
    } else {
      ++it;
    }
  }
}

// Sends the current state of one market to each stream of it that is wanted. The speed suffixes
// affect names only: wanted depth streams get one event per call, so the pace is that of the
// callers, Tick and SetPrice.
void Core::PublishMarketStreams(Market& m, std::int64_t now) {
  const Venue v = m.venue;
  const bool futures = v != Venue::Spot;
  const std::string prefix = StreamSymbol(m.info.symbol) + "@";
  // Takes a function instead of a finished payload, so the JSON is built only for a wanted stream.
  auto publish = [&](const std::string& name, const auto& build) {
    if (WantsMarket(v, name)) PublishMarket(v, name, build());
  };
  // A market without trades stays silent on both trade streams. Otherwise only the latest trade is
  // sent, not all since the last call.
  if (!m.trades.empty()) {
    const Trade& t = m.trades.back();
    publish(prefix + "aggTrade", [&] { return AggTradeEvent(m, t, now); });
    publish(prefix + "trade", [&] { return TradeEvent(m, t, now); });
  }
  publish(prefix + "ticker", [&] { return TickerEvent(m, now); });
  publish(prefix + "miniTicker", [&] { return MiniTickerEvent(m, now); });
  publish(prefix + "bookTicker", [&] { return BookTickerEvent(m, now); });
  const auto speeds =
      futures ? std::vector<std::string_view>(kFuturesDepthSpeeds.begin(), kFuturesDepthSpeeds.end())
              : std::vector<std::string_view>(kSpotDepthSpeeds.begin(), kSpotDepthSpeeds.end());
  for (const auto speed : speeds) {
    // Produces names such as btcusdt@depth@100ms; the inner loop adds btcusdt@depth5@100ms and its
    // siblings.
    publish(prefix + "depth" + std::string(speed), [&] { return DiffDepthEvent(m, now); });
    for (const int levels : {5, 10, 20}) {
      publish(prefix + "depth" + std::to_string(levels) + std::string(speed),
              [&] { return PartialDepthEvent(m, levels, now); });
    }
  }
  for (const std::string& interval : KlineIntervals()) {
    std::string name = prefix;
    name += "kline_";
    name += interval;
    publish(name, [&] { return KlineEvent(m, interval, now); });
  }
  if (!futures) {
    publish(prefix + "avgPrice", [&] { return AvgPriceEvent(m, now); });
    for (const char* window : {"1h", "4h", "1d"}) {
      publish(prefix + "ticker_" + window, [&] { return WindowTickerEvent(m, window, now); });
    }
    return;
  }
  publish(prefix + "markPrice", [&] { return MarkPriceEvent(m, now); });
  publish(prefix + "markPrice@1s", [&] { return MarkPriceEvent(m, now); });
  if (m.lastLiquidation) {
    // Built once because the symbol's own stream and the all-market stream send the same event.
    const Json ev = ForceOrderEvent(m, *m.lastLiquidation, m.liquidationSide, now);
    if (WantsMarket(v, prefix + "forceOrder")) PublishMarket(v, prefix + "forceOrder", ev);
    if (WantsMarket(v, "!forceOrder@arr")) PublishMarket(v, "!forceOrder@arr", ev);
  }
  // Though it covers all markets, this stream sends one object per market and no array, so it
  // belongs here and not in PublishArrays.
  if (WantsMarket(v, "!bookTicker")) PublishMarket(v, "!bookTicker", BookTickerEvent(m, now));
}

// Builds one array over all markets of the venue, so it should run after they have been updated;
// otherwise one message would mix old and new states.
void Core::PublishArrays(Venue venue, std::int64_t now) {
  const auto ms = MarketsOf(venue);
  auto array = [&](const std::string& name, const auto& build) {
    if (!WantsMarket(venue, name)) return;
    Json a = Json::array();
    for (const Market* m : ms) a.push_back(build(*m));
    PublishMarket(venue, name, a);
  };
  array("!ticker@arr", [&](const Market& m) { return TickerEvent(m, now); });
  array("!miniTicker@arr", [&](const Market& m) { return MiniTickerEvent(m, now); });
  if (venue == Venue::Spot) {
    for (const char* window : {"1h", "4h", "1d"}) {
      array(std::string("!ticker_") + window + "@arr",
            [&](const Market& m) { return WindowTickerEvent(m, window, now); });
    }
  } else {
    array("!markPrice@arr", [&](const Market& m) { return MarkPriceEvent(m, now); });
    array("!markPrice@arr@1s", [&](const Market& m) { return MarkPriceEvent(m, now); });
  }
}

// One time value serves the whole round, so its events agree on the time. Within a market the
// order is step, publish, match: the new market state goes out before any events caused by
// matching against it.
void Core::Tick() {
  const std::int64_t now = Now();
  for (int v = 0; v < 3; ++v) {
    for (auto& [name, m] : markets[v]) {
      m->Step(now);
      PublishMarketStreams(*m, now);
      MatchMarket(*m, now);
    }
    PublishArrays(static_cast<Venue>(v), now);
  }
  // Auto-cancel countdowns that ran out.
  for (auto& account : accounts) {
    // Spot is left out because the countdowns belong to the futures books.
    for (const Venue v : {Venue::UsdM, Venue::CoinM}) {
      auto& deadlines = account->Book(v).countdownDeadline;
      for (auto it = deadlines.begin(); it != deadlines.end();) {
        if (it->second > now) {
          ++it;
          continue;
        }
        const std::string symbol = it->first;
        // Removed before the orders are cancelled, so a countdown fires once; the symbol was
        // copied above because erase destroys it.
        it = deadlines.erase(it);
        // Walks a copy so that CancelOrder may take ids out of openOrders without breaking the
        // loop.
        const std::vector<std::int64_t> ids(account->openOrders.begin(), account->openOrders.end());
        for (const std::int64_t id : ids) {
          Order& o = account->orders[id];
          // The id list is not split by venue or symbol, so both must match before an order is
          // cancelled.
          if (o.venue == v && o.symbol == symbol) CancelOrder(*account, o, now);
        }
      }
    }
  }
  ExpireListenKeys(false);
}

// ---------------------------------------------------------------------------------------------------

struct Exchange::Impl : Core {
  using Core::Core;
};

Exchange::Exchange(ExchangeConfig config, StreamSink* sink)
    : impl_(std::make_unique<Impl>(std::move(config), sink)) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
Exchange::~Exchange() = default;

// Returns the settings with the constructor's defaults filled in, such as the demo key pair or
// 3600 seconds. The reference is valid as long as the Exchange lives, and no lock is taken.
const ExchangeConfig& Exchange::Config() const {
  return impl_->config;
}

// One request runs at a time: the lock is held until the handler has finished, so a slow handler
// also delays Tick.
HttpResponse Exchange::HandleRest(const HttpRequest& request) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->Handle(request);
}

void Exchange::Tick() {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->Tick();
}

// Returns false and changes nothing for an unlisted symbol, unreadable text or a price of zero or
// less. Otherwise it follows Tick's order of publish, match and arrays, for this one market and
// without a Step.
bool Exchange::SetPrice(Venue venue, const std::string& symbol, const std::string& price) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  Market* m = impl_->FindMarket(venue, symbol);
  Dec p = 0;
  if (m == nullptr || ParseDec(price, p) != DecParse::Ok || p <= 0) return false;
  const std::int64_t now = impl_->Now();
  m->SetPrice(p, now);
  impl_->PublishMarketStreams(*m, now);
  impl_->MatchMarket(*m, now);
  impl_->PublishArrays(venue, now);
  return true;
}

void Exchange::ExpireAllListenKeys() {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->ExpireListenKeys(true);
}

// Returns an empty string on success and the reason otherwise. A leading minus makes it a
// withdrawal. The arguments are checked before the lock is taken, since that needs no shared
// state, and balances are written only after all checks have passed.
std::string Exchange::Transfer(Venue venue, const std::string& asset, const std::string& amount,
                               const std::string& apiKey) {
  if (asset.empty() || asset.size() > 20 || !std::all_of(asset.begin(), asset.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      }))
    return "Asset must be 1 to 20 upper-case letters or digits.";
  // The sign is cut off before parsing and put back as delta: "-2.5" is read as 2.5 and gives a
  // delta of -2.5.
  const bool withdraw = !amount.empty() && amount.front() == '-';
  Dec value = 0;
  if (ParseDec(withdraw ? std::string_view(amount).substr(1) : std::string_view(amount), value) !=
          DecParse::Ok ||
      value == 0)
    return "Amount must be a non-zero decimal with at most 8 decimals.";
  const Dec delta = withdraw ? -value : value;

  const std::lock_guard<std::mutex> lock(impl_->mutex);
  Account* account = apiKey.empty() ? impl_->accounts.front().get() : impl_->AccountByKey(apiKey);
  if (account == nullptr) return "Unknown API key.";
  const std::int64_t now = impl_->Now();
  if (venue == Venue::Spot) {
    const auto held = account->spot.find(asset);  // a refused transfer must not add the asset
    Dec after = 0;
    // Detects an overflowing sum before it is stored; plain signed addition would be undefined
    // behaviour there.
    if (__builtin_add_overflow(held == account->spot.end() ? 0 : held->second.free, delta, &after))
      return "Amount out of range.";
    if (after < 0) return "Insufficient balance.";
    account->spot[asset].free = after;
    // The change itself goes out first, then EmitSpotBalances is called for the asset; both come
    // after the new balance is stored.
    impl_->PublishUser(
        *account, venue,
        Json{{"e", "balanceUpdate"}, {"E", now}, {"a", asset}, {"d", MoneyText(delta)}, {"T", now}});
    impl_->EmitSpotBalances(*account, {asset}, now);
    return {};
  }
  auto& wallets = account->Book(venue).wallet;
  const auto held = wallets.find(asset);
  Dec after = 0;
  if (__builtin_add_overflow(held == wallets.end() ? 0 : held->second, delta, &after))
    return "Amount out of range.";
  // Two tests: the wallet may not end below zero, and a withdrawal must also fit into
  // AvailableBalance.
  if (after < 0 || (withdraw && -delta > impl_->AvailableBalance(*account, venue, asset)))
    return "Insufficient balance.";
  wallets[asset] = after;
  account->incomes.push_back(Income{impl_->nextTranId++, venue, "", "TRANSFER", delta, asset, "", now, 0});
  // Both wallet fields carry the new total and bc the change. The position list of the event stays
  // empty, as a transfer alters no position.
  Json balances = Json::array(
      {Json{{"a", asset}, {"wb", MoneyText(after)}, {"cw", MoneyText(after)}, {"bc", MoneyText(delta)}}});
  Json event{{"e", "ACCOUNT_UPDATE"}, {"E", now}, {"T", now}};
  if (venue == Venue::CoinM) event["i"] = "SfsR";
  event["a"] =
      Json{{"m", withdraw ? "WITHDRAW" : "DEPOSIT"}, {"B", std::move(balances)}, {"P", Json::array()}};
  impl_->PublishUser(*account, venue, event);
  return {};
}

// Tests the expiry itself, since a dead key stays in the map until the next ExpireListenKeys. The
// comparison matches the one there, so both agree at the exact millisecond.
std::optional<Venue> Exchange::ListenKeyVenue(const std::string& listenKey) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto it = impl_->listenKeys.find(listenKey);
  if (it == impl_->listenKeys.end() || it->second.expiresAt <= impl_->Now()) return std::nullopt;
  return it->second.venue;
}

// Checks the form of the name only: a well-formed name for an unlisted symbol passes. The accepted
// names must stay in step with those built by PublishMarketStreams and PublishArrays. Takes no
// lock because it reads nothing but the configuration.
bool Exchange::IsValidStream(Venue venue, const std::string& streamName) const {
  const bool futures = venue != Venue::Spot;
  if (!streamName.empty() && streamName[0] == '!') {
    static const std::array<std::string_view, 5> kSpotAll{"!ticker@arr", "!miniTicker@arr", "!ticker_1h@arr",
                                                          "!ticker_4h@arr", "!ticker_1d@arr"};
    static const std::array<std::string_view, 6> kFuturesAll{"!ticker@arr",       "!miniTicker@arr",
                                                             "!bookTicker",       "!markPrice@arr",
                                                             "!markPrice@arr@1s", "!forceOrder@arr"};
    if (futures) return std::find(kFuturesAll.begin(), kFuturesAll.end(), streamName) != kFuturesAll.end();
    // Retired on 2026-03-26; the older exchange still has it.
    if (streamName == "!ticker@arr" && !impl_->config.legacyApi) return false;
    return std::find(kSpotAll.begin(), kSpotAll.end(), streamName) != kSpotAll.end();
  }
  const std::size_t at = streamName.find('@');
  // Refuses a name with no @ and one that starts with it, which would leave the symbol empty.
  if (at == 0 || at == std::string::npos) return false;
  const std::string symbol = streamName.substr(0, at);
  // Letters beyond ASCII come percent-encoded (upper-case hex digits).
  const bool symbolOk = std::all_of(symbol.begin(), symbol.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '%' || (c >= 'A' && c <= 'F');
  });
  if (!symbolOk) return false;
  std::string kind = streamName.substr(at + 1);
  std::string speed;
  // btcusdt@depth5@100ms splits into kind depth5 and speed @100ms. The speed keeps its @ and must
  // be copied before kind is shortened.
  if (const std::size_t at2 = kind.find('@'); at2 != std::string::npos) {
    speed = kind.substr(at2);
    kind.resize(at2);
  }
  const bool depth = kind == "depth" || kind == "depth5" || kind == "depth10" || kind == "depth20";
  // Only depth streams and the futures mark price may carry a suffix; on any other kind it makes
  // the name invalid.
  if (!speed.empty()) {
    if (depth) {
      return futures ? (speed == "@100ms" || speed == "@250ms" || speed == "@500ms")
                     : (speed == "@100ms" || speed == "@1000ms");
    }
    return futures && kind == "markPrice" && speed == "@1s";
  }
  if (depth || kind == "aggTrade" || kind == "trade" || kind == "ticker" || kind == "miniTicker" ||
      kind == "bookTicker") {
    return true;
  }
  // The 6 is the length of "kline_"; the rest must be an interval for which IntervalMs gives a
  // positive length.
  if (kind.rfind("kline_", 0) == 0) return IntervalMs(kind.substr(6)) > 0;
  if (futures) return kind == "markPrice" || kind == "forceOrder";
  return kind == "avgPrice" || kind == "ticker_1h" || kind == "ticker_4h" || kind == "ticker_1d";
}

// Returns an empty string for an unlisted symbol, otherwise the same ticker event that the streams
// send.
std::string Exchange::TickerPayload(Venue venue, const std::string& symbol) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  Market* m = impl_->FindMarket(venue, symbol);
  if (m == nullptr) return {};
  return TickerEvent(*m, impl_->Now()).dump();
}

// Replaces the offset and does not add to it. A forward jump makes listen keys and countdowns run
// out at the next Tick, and also moves the rate-limit windows.
void Exchange::SetClockOffset(std::int64_t offsetMs) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->clockOffset = offsetMs;
}

std::int64_t Exchange::ServerTimeMs() const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->Now();
}

// Returns an empty string for an unknown key. HMAC is the result after the switch, so every path
// returns a value.
std::string Exchange::KeyKindOf(const std::string& apiKey) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const Account* account = impl_->AccountByKey(apiKey);
  if (account == nullptr) return {};
  switch (account->KeyFor(apiKey)->GetKind()) {
    case SigningKey::Kind::Ed25519:
      return "Ed25519";
    case SigningKey::Kind::Rsa:
      return "RSA";
    case SigningKey::Kind::Hmac:
      break;
  }
  return "HMAC";
}

namespace {

// Gives the same JSON shape as a REST error. Refusals made with it happen before Handle, so they
// use no request weight and carry no weight header.
HttpResponse WsApiError(int status, int code, const std::string& msg) {
  return {status, Json{{"code", code}, {"msg", msg}}.dump(), {}};
}

}  // namespace

// Translates a WebSocket API call into a REST request and lets Handle do the rest, so both
// interfaces share routes, limits and handlers. Identity is settled here, by the session or by key
// and signature. An empty restPath means authentication alone, optionally opening a user stream.
HttpResponse Exchange::HandleWsApi(const WsApiRequest& request, std::string* userStream) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  Core& core = *impl_;
  std::map<std::string, std::string> params;
  for (const auto& [name, value] : request.params) {
    // The map serves twice: a failed emplace reveals a duplicate name, and its sorted order is the
    // one the signature needs.
    if (!params.emplace(name, value).second)
      return WsApiError(400, -1101, "Duplicate parameter '" + name + "'.");
  }
  HttpRequest rest;
  rest.method = request.restMethod.empty() ? "GET" : request.restMethod;
  rest.path = request.restPath;
  Account* account = nullptr;
  // The session counts only if the call names neither key nor signature; otherwise the call's own
  // values are checked, even on a logged-on connection.
  const bool bySession = request.isSigned && !request.sessionKey.empty() && !params.contains("apiKey") &&
                         !params.contains("signature");
  if (bySession) {
    account = core.AccountByKey(request.sessionKey);
    if (account == nullptr) return WsApiError(401, -2015, "Invalid API-key, IP, or permissions for action.");
  } else if (request.isSigned || request.apiKeyOnly) {
    const auto key = params.find("apiKey");
    if (key == params.end() || key->second.empty())
      return WsApiError(400, -1102,
                        "Mandatory parameter 'apiKey' was not sent, was empty/null, or malformed.");
    if (!ApiKeyWellFormed(key->second)) return WsApiError(401, -2014, "API-key format invalid.");
    account = core.AccountByKey(key->second);
    if (account == nullptr) return WsApiError(401, -2015, "Invalid API-key, IP, or permissions for action.");
    if (request.isSigned) {
      const auto signature = params.find("signature");
      if (signature == params.end() || signature->second.empty())
        return WsApiError(400, -1102,
                          "Mandatory parameter 'signature' was not sent, was empty/null, or malformed.");
      // The WebSocket API signs every param but the signature, sorted by name, with raw values.
      std::string payload;
      // The apiKey is part of the signed text: symbol=BTCUSDT, timestamp=1 and apiKey=k give
      // "apiKey=k&symbol=BTCUSDT&timestamp=1".
      for (const auto& [name, value] : params) {
        if (name == "signature") continue;
        if (!payload.empty()) payload += '&';
        payload += name;
        payload += '=';
        payload += value;
      }
      if (!account->KeyFor(key->second)->Verifies(payload, signature->second))
        return WsApiError(400, -1022, "Signature for this request is not valid.");
    }
  }
  // Passes on the account's main key, which may differ from the key that signed. That is enough,
  // as Handle uses it to find the account and does not verify a signature again for signed calls.
  if (account != nullptr) rest.headers.emplace("X-MBX-APIKEY", account->apiKey);
  for (const auto& [name, value] : params) {
    if (name == "apiKey" || name == "signature") continue;
    if (!rest.query.empty()) rest.query += '&';
    // Encoded because the query is parsed again as a URL; a raw & or = within a value would split
    // it. The signature above was checked over the unencoded values.
    rest.query += PercentEncode(name) + "=" + PercentEncode(value);
  }
  // The signature or the session is checked; the REST core checks the timestamp and window.
  rest.target = rest.path + (rest.query.empty() ? "" : "?" + rest.query);
  if (rest.path.empty()) {
    // Authentication alone: it weighs as a ping does, then the signed-request checks of a REST call.
    HttpResponse ok = core.Handle(HttpRequest{"GET", "/api/v3/ping", "/api/v3/ping", {}, {}, {}});
    // A rate-limit refusal is handed on unchanged, and a call without an account ends here with
    // the ping's reply and no user stream.
    if (ok.status != 200 || account == nullptr) return ok;
    try {
      // A logged-on session's subscription carries nothing to check.
      if (!bySession) CheckRequestTime(rest, Params::FromRequest(rest), core.Now());
    } catch (const RestError& e) {
      HttpResponse refused = WsApiError(e.Status(), e.Code(), e.what());
      // Keeps the weight header, since the ping was counted although the call is refused.
      refused.headers = ok.headers;
      return refused;
    }
    // A null pointer means the caller wants no stream. The counter only goes up, so the name of a
    // closed stream is not given out again.
    if (userStream != nullptr) {
      *userStream = "user-stream-" + std::to_string(core.nextUserStream++);
      core.wsApiUserStreams[*userStream] = account;
    }
    return ok;
  }
  // Passes isSigned and not a fixed true: a call that only named a key must still face the full
  // signature check if its route is a signed one.
  return core.Handle(rest, request.isSigned);
}

// An unknown or already closed name is ignored, since erasing a missing key does nothing.
void Exchange::CloseUserStream(const std::string& name) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->wsApiUserStreams.erase(name);
}

// Ends the WebSocket API subscriptions only; listen keys stay. The map is emptied by the swap
// before the sink is told, and the count is returned even without a sink.
std::size_t Exchange::TerminateUserStreams() {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  Core& core = *impl_;
  std::map<std::string, Account*> ended;
  ended.swap(core.wsApiUserStreams);
  const std::string event = Json{{"e", "eventStreamTerminated"}, {"E", core.Now()}}.dump();
  if (core.sink != nullptr) {
    for (const auto& [name, account] : ended) core.sink->ListenKeyExpired(name, event);
  }
  return ended.size();
}

}  // namespace exsim
