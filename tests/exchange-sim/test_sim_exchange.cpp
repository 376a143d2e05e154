// The exchange side of the simulator, called directly: request checks, orders and matching, user data
// events, listen keys, stream payloads.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_interface.h"
#include "sim_market.h"
#include "sim_text.h"

namespace {

using exsim::Exchange;
using exsim::ExchangeConfig;
using exsim::HttpRequest;
using exsim::HttpResponse;
using exsim::Venue;
using Json = nlohmann::json;

// The tests never put a key into ExchangeConfig, so they hold only while an Exchange built from
// the default config accepts this one. The "unknown key" case in KeySignatureAndTimestampErrors
// shows the other outcome: a well-formed key that is not registered gets 401 with -2015.
const std::string kKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
// Must equal the secret the exchange holds for kKey, because Signed and the local signing lambdas
// compute their signatures with it. The literal signatures in DocumentedSignatureExamplesVerify do
// not pass through here; they are checked against the exchange's own copy.
const std::string kSecret = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";

// Computes HMAC-SHA256 over the message exactly as given and returns it as 64 lowercase hex
// digits. Nothing is sorted, trimmed or encoded, so callers must pass the very text they are going
// to send.
std::string Sign(const std::string& secret, const std::string& message) {
  // Sized for the largest digest OpenSSL can produce, while SHA-256 fills only 32 bytes. HMAC
  // reports the real length in len, and the loop below stops there, so the zero bytes after it
  // never reach the hex text.
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &len);
  std::string hex;
  const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first, then the low half: 0xC8 gives digits[12] and digits[8], which
    // is "c8".
    hex += digits[mac[i] >> 4U];
    hex += digits[mac[i] & 15U];
  }
  return hex;
}

// Takes the place of the stream server: what the exchange pushes is kept in arrival order for the
// test to read back. It has no lock of its own, so in ConcurrentTicksAndRequests it depends on the
// exchange calling it from one thread at a time.
class RecordingSink : public exsim::StreamSink {
 public:
  // Stream names that Tick may publish, matched exactly and with case. It starts empty, so a test
  // that wants market payloads has to fill it before calling Tick.
  std::set<std::string> wanted;
  // Pairs of stream name and payload. The venue is dropped, so the same name from two venues shows
  // up as two entries with equal names.
  std::vector<std::pair<std::string, std::string>> market;
  // Pairs of listen key and payload. Keeping the key lets the tests prove that an event reached
  // only the stream of the venue it belongs to.
  std::vector<std::pair<std::string, std::string>> user;
  // Pairs of listen key and expiry event, kept apart from user so that expiries can be counted
  // without filtering the account events.
  std::vector<std::pair<std::string, std::string>> expired;

  // The venue is ignored on purpose of counting: TickPublishesOnlyWantedStreams relies on a wanted
  // name being accepted once for each venue that offers it.
  bool Wants(Venue, const std::string& name) override { return wanted.count(name) != 0; }
  void PublishMarket(Venue, const std::string& name, const std::string& payload) override {
    market.emplace_back(name, payload);
  }
  void PublishUser(const std::string& key, const std::string& payload) override {
    user.emplace_back(key, payload);
  }
  void ListenKeyExpired(const std::string& key, const std::string& payload) override {
    expired.emplace_back(key, payload);
  }

  // The user events of one kind, parsed.
  std::vector<Json> UserEvents(const std::string& type) const {
    // Parses all recorded payloads on each call and returns copies, so the result is a snapshot:
    // events pushed later need a new call. Arrival order is kept, which is why tests can use
    // back() for the latest event. A payload without "e" reads as an empty type and is left out.
    std::vector<Json> out;
    for (const auto& [key, payload] : user) {
      const Json j = Json::parse(payload);
      if (j.value("e", "") == type) out.push_back(j);
    }
    return out;
  }
};

// Milliseconds since the Unix epoch, the unit request timestamps use.
// DocumentedSignatureExamplesVerify needs it to turn a fixed point in time into an offset from the
// present.
std::int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Base fixture: owns one exchange with its recording sink and offers helpers that call the
// exchange directly, with no socket in between. Raw sends a request as it is, Signed adds
// timestamp and signature, and SignedOk also expects status 200 and parses the body.
class SimExchange : public ::testing::Test {
 protected:
  // Replaces the exchange, so listen keys, prices, orders and the clock offset have to be set up
  // again afterwards. The sink is not cleared: events recorded from the previous exchange stay in
  // it, and a test that restarts midway must allow for them.
  void Start(ExchangeConfig config = {}) {
    config_ = std::move(config);
    // Built from the member, since the argument has just been moved from. The new exchange is
    // complete before the assignment destroys the old one.
    exchange_ = std::make_unique<Exchange>(config_, &sink_);
  }
  // Gives each test an exchange with default settings. Fixtures that need others override this
  // instead of calling it, and single tests simply call Start again.
  void SetUp() override { Start(); }

  // Sends exactly what it is given, which lets tests present broken queries, bad signatures or no
  // key. Passing std::nullopt as the key leaves the header out altogether, which is a different
  // case from a header holding a malformed key.
  HttpResponse Raw(const std::string& method, const std::string& path, const std::string& query,
                   const std::string& body = "", const std::optional<std::string>& key = kKey) {
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.query = query;
    // The target is the path and query as they would stand in an HTTP request line, still
    // percent-encoded. The question mark is added only when there is a query.
    r.target = query.empty() ? path : path + "?" + query;
    r.body = body;
    if (key) r.headers["X-MBX-APIKEY"] = *key;
    // Parameters in a body are declared as a form, so they are read in the same way as those in
    // the query. Requests without a body get no content type.
    if (!body.empty()) r.headers["Content-Type"] = "application/x-www-form-urlencoded";
    return exchange_->HandleRest(r);
  }

  // A signed request with the parameters in the query string.
  HttpResponse Signed(const std::string& method, const std::string& path, const std::string& params) {
    // The timestamp comes from the exchange's clock and not from the system's, so signed requests
    // stay inside the time window after a test has moved the clock with SetClockOffset. Empty
    // params must not leave a leading ampersand: the text then starts with "timestamp=".
    const std::string q =
        (params.empty() ? "" : params + "&") + "timestamp=" + std::to_string(exchange_->ServerTimeMs());
    // The signature goes last and covers everything before it. For params "symbol=BTCUSDT" the
    // signed text is "symbol=BTCUSDT&timestamp=<ms>", and the same text is sent with
    // "&signature=<hex>" behind it.
    return Raw(method, path, q + "&signature=" + Sign(kSecret, q));
  }

  // The status check does not stop the test, so after a refusal the error body is parsed and
  // returned and the checks that follow fail too. The message names the request, which makes the
  // first failure the one to read.
  Json SignedOk(const std::string& method, const std::string& path, const std::string& params) {
    const HttpResponse r = Signed(method, path, params);
    EXPECT_EQ(r.status, 200) << method << " " << path << "?" << params << " → " << r.body;
    return Json::parse(r.body);
  }

  // Reads the error code from the body, or 0 if there is none. The body has to be a JSON object,
  // as value() throws on arrays. Zero is not the only sign of success: cancel-all on futures
  // answers with code 200.
  static int Code(const HttpResponse& r) { return Json::parse(r.body).value("code", 0); }

  // Needs only the API key header, no signature. While a key is active the exchange returns that
  // same key again, so calling this twice does not open a second stream.
  std::string ListenKey(const std::string& path) {
    const HttpResponse r = Raw("POST", path, "");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body).value("listenKey", "");
  }

  // Execution types of the order's user events, in order.
  std::vector<std::string> ExecTypes(const std::string& event, std::int64_t orderId) const {
    // Collects one entry per event of the given order, each joining two fields with a slash, such
    // as "TRADE/FILLED". Comparing the whole vector checks the order of events and also that there
    // were no extra ones.
    std::vector<std::string> out;
    for (const Json& e : sink_.UserEvents(event)) {
      // Spot reports carry the order fields at the top level, while the futures event nests them
      // in an inner object. Picking the right level here lets both kinds share the rest of the
      // loop.
      const Json& o = event == "executionReport" ? e : e["o"];
      if (o["i"].get<std::int64_t>() == orderId)
        out.push_back(o["x"].get<std::string>() + "/" + o["X"].get<std::string>());
    }
    return out;
  }

  // Returns the free amount as the text the exchange sent, so tests compare all 8 decimals without
  // rounding. Amounts locked by open orders are not part of it. An asset missing from the account
  // gives an empty string, which matches no expected amount.
  std::string SpotFree(const std::string& asset) {
    const Json account = SignedOk("GET", "/api/v3/account", "");
    for (const Json& b : account["balances"]) {
      if (b["asset"] == asset) return b["free"];
    }
    return "";
  }

  ExchangeConfig config_;
  // Declared before exchange_, which holds a pointer to it. Members are destroyed in reverse
  // order, so the exchange goes first and never outlives its sink.
  RecordingSink sink_;
  std::unique_ptr<Exchange> exchange_;
};

// --- Signed requests -----------------------------------------------------------------------------

TEST_F(SimExchange, DocumentedSignatureExamplesVerify) {
  ExchangeConfig c;
  // The signed examples trade LTCBTC, so it has to be listed; otherwise a correct signature would
  // still end in an unknown-symbol error.
  c.symbols = {"LTCBTC"};
  Start(c);
  // The signatures are fixed, so the timestamp inside the signed text cannot be refreshed. Instead
  // the clock is moved to 500 ms after that timestamp. With recvWindow=5000 this leaves about 4.5
  // seconds for all cases to run before the requests would count as too old.
  exchange_->SetClockOffset(1499827319559 + 500 - SystemNowMs());
  // Part of the signed text: changing the order, a value or even the spelling of a number here
  // invalidates the literal signatures below.
  const std::string rest = "quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559";
  struct Case {
    // Query and body hold the request without its signature; the loop adds that to one of them.
    std::string query;
    std::string body;
    std::string signature;
    int status;
    int code;  // after the signature has been accepted
  };
  // The first three cases send the same parameters in the query, in the body and split over both.
  // The split one has a different signature, so the two parts cannot be joined by an ampersand:
  // that would give the text of the first case again. The last case differs from the first only in
  // its final hex digit and must fail.
  const std::vector<Case> cases{
      {"symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&" + rest, "",
       "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71", 200, 0},
      {"", "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&" + rest,
       "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71", 200, 0},
      {"symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC", rest,
       "0fd168b8ddb4876a0358a8d14d0c9f3da0e9b20c5d52b2a00fcf7d1c602f9a77", 200, 0},
      // Hex digits compare case-insensitively.
      {"symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&" + rest, "",
       "C8DB56825AE71D6D79447849E617115F4A920FA2ACDCAB2B053C4B2838BD6B71", 200, 0},
      // The full-width symbol is signed as sent (percent-encoded); symbols take UTF-8, and this one is not
      // listed.
      {"symbol=%EF%BC%91%EF%BC%92%EF%BC%93%EF%BC%94%EF%BC%95%EF%BC%96&side=BUY&type=LIMIT&timeInForce=GTC&" +
           rest,
       "", "e1353ec6b14d888f1164ae9af8228a3dbd508bc82eb867db8ab6046442f33ef3", 400, -1121},
      {"symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&" + rest, "",
       "c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b72", 400, -1022},
  };
  // The order/test path checks an order without placing it, so the accepted cases use up no
  // balance and do not influence each other.
  for (const Case& c2 : cases) {
    std::string query = c2.query;
    std::string body = c2.body;
    // The signature may sit in either part; it is not part of the signed text.
    (body.empty() ? query : body) += "&signature=" + c2.signature;
    const HttpResponse r = Raw("POST", "/api/v3/order/test", query, body);
    EXPECT_EQ(r.status, c2.status) << query << " | " << body << " → " << r.body;
    // Accepted test orders have no error code to compare, so for them the status alone decides.
    if (c2.code != 0) {
      EXPECT_EQ(Code(r), c2.code) << r.body;
    }
  }
}

// Each case departs from a valid request in one respect, so the code shows which check caught it.
// Faults in the key answer 401; faults in the signature, timestamp or window answer 400.
TEST_F(SimExchange, KeySignatureAndTimestampErrors) {
  // Read once, so that all cases refer to the same moment. The future case lies 1500 ms ahead and
  // its lead shrinks as the test runs: it has to be reached within about 500 ms to stay beyond the
  // 1000 ms limit.
  const std::int64_t now = exchange_->ServerTimeMs();
  // Signs the text as it stands and, unlike Signed, adds no timestamp. Cases can therefore sign a
  // missing, malformed or outdated one and get past the signature check to the time check.
  auto signedQuery = [](const std::string& q) { return q + "&signature=" + Sign(kSecret, q); };
  struct Case {
    const char* what;
    std::optional<std::string> key;
    std::string query;
    int status;
    int code;
  };
  const std::string ts = "timestamp=" + std::to_string(now);
  // The codes separate missing (-1102), empty (-1105) and unreadable (-1100) values. The lowest
  // 64-bit timestamp is readable and so counts as outside the window, although subtracting it from
  // the current time would overflow; the 20-digit one does not fit 64 bits and is unreadable. Ages
  // of 3000 ms and 6000 ms bracket the default window, and recvWindow=20000 makes 15000 ms
  // acceptable.
  const std::vector<Case> cases{
      {"no key header", std::nullopt, signedQuery(ts), 401, -2014},
      {"malformed key", std::string("not a key!"), signedQuery(ts), 401, -2014},
      {"unknown key", std::string("AbCdEf123"), signedQuery(ts), 401, -2015},
      {"no signature", kKey, ts, 400, -1102},
      {"empty signature", kKey, ts + "&signature=", 400, -1105},
      {"no timestamp", kKey, signedQuery("recvWindow=5000"), 400, -1102},
      {"wrong secret", kKey, ts + "&signature=" + Sign("other", ts), 400, -1022},
      {"signature over other text", kKey, ts + "&x=1&signature=" + Sign(kSecret, ts), 400, -1022},
      // A signature that does not even decode is a wrong one.
      {"broken escape in the signature", kKey, ts + "&signature=%G1", 400, -1022},
      {"signature cut inside an escape", kKey, ts + "&signature=" + Sign(kSecret, ts) + "%4", 400, -1022},
      // The signed text is the query as sent, empty pairs and all.
      {"empty pair first, signed as sent", kKey, signedQuery("&" + ts), 200, 0},
      {"empty pair first, signed without it", kKey, "&" + ts + "&signature=" + Sign(kSecret, ts), 400, -1022},
      {"too old", kKey, signedQuery("timestamp=" + std::to_string(now - 6000)), 400, -1021},
      {"1000 ms ahead", kKey, signedQuery("timestamp=" + std::to_string(now + 1500)), 400, -1021},
      {"recvWindow over 60000", kKey, signedQuery("recvWindow=60001&" + ts), 400, -1102},
      {"malformed timestamp", kKey, signedQuery("timestamp=12a"), 400, -1100},
      {"lowest timestamp", kKey, signedQuery("timestamp=-9223372036854775808"), 400, -1021},
      {"timestamp out of range", kKey, signedQuery("timestamp=99999999999999999999"), 400, -1100},
      {"inside the default window", kKey, signedQuery("timestamp=" + std::to_string(now - 3000)), 200, 0},
      {"inside a wider window", kKey,
       signedQuery("recvWindow=20000&timestamp=" + std::to_string(now - 15000)), 200, 0},
      {"whole seconds", kKey, signedQuery("timestamp=" + std::to_string(now / 1000 * 1000)), 200, 0},
  };
  for (const Case& c : cases) {
    // Reading the account changes nothing, so the cases can run in any order against one exchange.
    const HttpResponse r = Raw("GET", "/api/v3/account", c.query, "", c.key);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.code != 0) {
      EXPECT_EQ(Code(r), c.code) << c.what << ": " << r.body;
    }
  }
}

// A WebSocket API request is checked once in its own form (signature over the sorted params, or the
// session's logon) and then meets the same timestamp and window checks as a REST call.
TEST_F(SimExchange, WebSocketApiRequestsMeetTheRestTimeChecks) {
  // The ages match those used for REST in KeySignatureAndTimestampErrors, so a difference between
  // the two ways in would show up as a different code.
  const std::int64_t now = exchange_->ServerTimeMs();
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Params in name order, as the WebSocket API signs them.
  auto signedParams = [](Params params, const std::string& secret = kSecret) {
    // The API key is part of the signed text and must be added before sorting. The signature is
    // added after it has been computed, since it cannot cover itself.
    params.emplace_back("apiKey", kKey);
    // Pairs sort by name first, giving for example
    // "apiKey=...&recvWindow=...&symbol=...&timestamp=...". The exchange has to arrive at the same
    // order, or the signatures differ.
    std::sort(params.begin(), params.end());
    std::string payload;
    for (const auto& [name, value] : params) payload += (payload.empty() ? "" : "&") + name + "=" + value;
    params.emplace_back("signature", Sign(secret, payload));
    return params;
  };
  const auto stamp = [](std::int64_t ms) {
    return std::pair<std::string, std::string>("timestamp", std::to_string(ms));
  };
  const std::pair<std::string, std::string> symbol{"symbol", "BTCUSDT"};
  struct Case {
    const char* what;
    Params params;
    // When set, the request carries the key through the session and has neither an apiKey nor a
    // signature among its parameters.
    bool bySession;
    int status;
    int code;
  };
  // Session cases leave out the signature but still need a timestamp: a logon replaces the
  // signature only, so a missing one gives -1102 and an old one -1021, as with signed requests.
  const std::vector<Case> cases{
      {"signed", signedParams({symbol, stamp(now)}), false, 200, 0},
      {"signed, too old", signedParams({symbol, stamp(now - 6000)}), false, 400, -1021},
      {"signed, ahead", signedParams({symbol, stamp(now + 1500)}), false, 400, -1021},
      {"signed, wider window", signedParams({symbol, {"recvWindow", "20000"}, stamp(now - 15000)}), false,
       200, 0},
      {"signed, window over 60000", signedParams({symbol, {"recvWindow", "60001"}, stamp(now)}), false, 400,
       -1102},
      {"signed, no timestamp", signedParams({symbol}), false, 400, -1102},
      {"signed, malformed timestamp", signedParams({symbol, {"timestamp", "12a"}}), false, 400, -1100},
      {"wrong secret", signedParams({symbol, stamp(now)}, "other"), false, 400, -1022},
      {"session", {symbol, stamp(now)}, true, 200, 0},
      {"session, too old", {symbol, stamp(now - 6000)}, true, 400, -1021},
      {"session, no timestamp", {symbol}, true, 400, -1102},
  };
  for (const Case& c : cases) {
    exsim::WsApiRequest request;
    request.params = c.params;
    // The WebSocket request names the REST endpoint it stands for, and the answer comes back in
    // the form of a REST response, which is why status and code can be compared directly.
    request.restMethod = "GET";
    request.restPath = "/api/v3/openOrders";
    if (c.bySession) request.sessionKey = kKey;
    const HttpResponse r = exchange_->HandleWsApi(request);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.code != 0) {
      EXPECT_EQ(Code(r), c.code) << c.what << ": " << r.body;
    } else {
      // No order has been placed, so an empty list is the only right answer. It shows that the
      // request got through to the endpoint and did not merely pass the checks.
      EXPECT_EQ(r.body, "[]") << c.what;
    }
  }
}

// Every part of the simulator (signed parameters, control requests, stream paths) decodes alike: a
// broken escape is refused, never passed on half-decoded.
TEST(SimText, QueryParametersDecodeOneWay) {
  // One string covers the rules: a plus sign becomes a space, and escapes accept hex digits in
  // either case, so %2F gives a slash and %3d an equals sign.
  EXPECT_EQ(exsim::FormDecode("a+b%2Fc%3d"), "a b/c=");
  // A bare percent sign, one digit only, a digit that is not hex, and an escape cut off after
  // valid text. The last one shows that the good part "ab" is not returned by itself.
  for (std::string_view broken : {"%", "%4", "%G1", "ab%2"})
    EXPECT_FALSE(exsim::FormDecode(broken)) << broken;
  // If a name occurs twice the first value counts, so the later "price=2" has no effect. The value
  // is decoded on the way out: "1%2E5" becomes "1.5".
  EXPECT_EQ(exsim::QueryParameter("symbol=BTCUSDT&price=1%2E5&price=2", "price"), "1.5");
  // A name without an equals sign is present with an empty value. That differs from an absent
  // name, which gives no value at all, as in the next check.
  EXPECT_EQ(exsim::QueryParameter("flag&x=1", "flag"), "");
  // Names must match in full; "pric" does not find "price".
  EXPECT_FALSE(exsim::QueryParameter("price=1", "pric"));
  // A value that cannot be decoded is reported like an absent one, so callers never see the raw
  // text.
  EXPECT_FALSE(exsim::QueryParameter("price=%zz", "price"));
}

// Sent without an API key, so the errors come from the path and the parameters alone. A crash or a
// body that is not JSON would also fail the test, because the answer is parsed in each case.
TEST_F(SimExchange, MalformedRequestsAnswerErrorsNotCrashes) {
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    int status;
    int code;
  };
  // Similar mistakes have different codes: lowercase "btcusdt" breaks the allowed characters
  // (-1100), while "NOPEUSDT" is well formed but not listed (-1121). A symbol listed on one market
  // can be unknown on another, as BTCUSDT is on /dapi, and the 1s interval is refused on futures.
  // The query made only of separators has no named parameter and is accepted like an empty one.
  const std::vector<Case> cases{
      {"GET", "/api/v3/nothing", "", 404, 0},
      {"PATCH", "/api/v3/ping", "", 404, 0},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT&limit=%G1", 400, -1100},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT&limit=%4", 400, -1100},
      {"GET", "/api/v3/depth", "symbol=NOPEUSDT", 400, -1121},
      {"GET", "/api/v3/depth", "symbol=btcusdt", 400, -1100},
      {"GET", "/api/v3/depth", "", 400, -1102},
      {"GET", "/api/v3/depth", "symbol=BTCUSDT&limit=abc", 400, -1100},
      {"GET", "/api/v3/klines", "symbol=BTCUSDT&interval=7m", 400, -1120},
      {"GET", "/api/v3/ticker/price", "symbols=[\"BTCUSDT\",", 400, -1102},
      {"GET", "/api/v3/ticker/price", "symbols=%5B%22BTCUSDT%22%2C%22XXXUSDT%22%5D", 400, -1121},
      {"GET", "/api/v3/ticker/price", "&&&==&=", 200, 0},
      {"GET", "/fapi/v1/klines", "symbol=BTCUSDT&interval=1s", 400, -1120},
      {"GET", "/dapi/v1/depth", "symbol=BTCUSDT", 400, -1121},
  };
  for (const Case& c : cases) {
    const HttpResponse r = Raw(c.method, c.path, c.query, "", std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.path << "?" << c.query << " → " << r.body;
    // Parsing comes before any check on the code, so even the 404 answers must have a JSON body.
    const Json j = Json::parse(r.body);
    if (c.code != 0) {
      EXPECT_EQ(j.value("code", 0), c.code) << r.body;
    }
    // Errors without an expected code, such as the 404 cases, must still explain themselves in
    // "msg".
    if (c.status != 200) {
      EXPECT_TRUE(j.contains("msg")) << r.body;
    }
  }
  // Every answer carries the used weight.
  const HttpResponse r = Raw("GET", "/api/v3/ping", "");
  // Header names are compared exactly, including case.
  bool weight = false;
  for (const auto& [name, value] : r.headers) weight = weight || name == "X-MBX-USED-WEIGHT-1M";
  EXPECT_TRUE(weight);
}

// --- Spot orders -----------------------------------------------------------------------------------

class SpotOrders : public SimExchange {
 protected:
  // Replaces the base SetUp completely. The legacy setting is needed because today's spot
  // interface answers 410 to listen-key requests, and without a key no executionReport would reach
  // the sink. The price is pinned to 50000 so that the amounts in the tests come out exact.
  void SetUp() override {
    ExchangeConfig c;
    c.legacyApi = true;  // spot user data through a listen key
    Start(c);
    key_ = ListenKey("/api/v3/userDataStream");
    ASSERT_TRUE(exchange_->SetPrice(Venue::Spot, "BTCUSDT", "50000"));
  }
  // Places an order that must be accepted and returns its id. Callers give everything except the
  // symbol.
  std::int64_t Place(const std::string& params) {
    return SignedOk("POST", "/api/v3/order", "symbol=BTCUSDT&" + params)["orderId"].get<std::int64_t>();
  }
  // Asks the exchange for the current state instead of reusing the reply to the placement, so
  // fills caused by a later SetPrice are visible.
  Json Query(std::int64_t id) {
    return SignedOk("GET", "/api/v3/order", "symbol=BTCUSDT&orderId=" + std::to_string(id));
  }
  // The one listen key opened in SetUp; all events of these tests must arrive under it.
  std::string key_;
};

// The account starts with 10000 USDT and 1 BTC. Buying 0.01 BTC at 50000 costs 500 USDT, leaving
// 9500, and the commission of 0.00001 BTC is taken from the coins received: 1 + 0.01 - 0.00001 =
// 1.00999.
TEST_F(SpotOrders, MarketOrderFillsAtTheCurrentPrice) {
  const Json r = SignedOk("POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01");
  EXPECT_EQ(r["status"], "FILLED");
  ASSERT_EQ(r["fills"].size(), 1U);
  EXPECT_EQ(r["fills"][0]["price"], "50000.00000000");
  // The double m is how the field is spelled in the API; a corrected spelling would not find it.
  EXPECT_EQ(r["cummulativeQuoteQty"], "500.00000000");
  EXPECT_EQ(SpotFree("USDT"), "9500.00000000");
  EXPECT_EQ(SpotFree("BTC"), "1.00999000");  // 0.1 % commission in the bought asset
  const std::int64_t id = r["orderId"];
  EXPECT_EQ(ExecTypes("executionReport", id), (std::vector<std::string>{"NEW/NEW", "TRADE/FILLED"}));
  const auto balances = sink_.UserEvents("outboundAccountPosition");
  ASSERT_FALSE(balances.empty());
  // The trade changes two balances, BTC and USDT, and the event lists exactly these.
  EXPECT_EQ(balances.back()["B"].size(), 2U);
  for (const auto& [key, payload] : sink_.user) EXPECT_EQ(key, key_);
  // quoteOrderQty spends a quote amount.
  const Json q = SignedOk("POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quoteOrderQty=100");
  // 100 USDT at a price of 50000 buys 0.002 BTC, so the quantity is derived from the amount to
  // spend.
  EXPECT_EQ(q["executedQty"], "0.00200000");
}

// A buy limit waits as long as the market is above its price. At 49500 the order at 49000 keeps
// resting; at 48900 the market has gone through it and it fills.
TEST_F(SpotOrders, LimitOrderRestsThenFillsWhenThePriceCrosses) {
  const std::int64_t id = Place("side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=49000");
  EXPECT_EQ(Query(id)["status"], "NEW");
  // The cost at the limit price, 0.01 × 49000 = 490, is locked when the order is accepted, so the
  // free balance falls from 10000 to 9510 before any trade.
  EXPECT_EQ(SpotFree("USDT"), "9510.00000000");  // 490 locked
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "49500");
  EXPECT_EQ(Query(id)["status"], "NEW");
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "48900");
  const Json o = Query(id);
  EXPECT_EQ(o["status"], "FILLED");
  // A resting order trades at its limit and not at the price that crossed it: 490 and not 489.
  EXPECT_EQ(o["cummulativeQuoteQty"], "490.00000000");  // at its own price
  EXPECT_EQ(ExecTypes("executionReport", id), (std::vector<std::string>{"NEW/NEW", "TRADE/FILLED"}));
  const Json trade = sink_.UserEvents("executionReport").back();
  EXPECT_EQ(trade["m"], true);
  EXPECT_EQ(trade["L"], "49000.00000000");
  const Json trades = SignedOk("GET", "/api/v3/myTrades", "symbol=BTCUSDT");
  // Only the fill counts as a trade; accepting the order left no entry here.
  ASSERT_EQ(trades.size(), 1U);
  EXPECT_EQ(trades[0]["orderId"], id);
  // A marketable limit order fills at once.
  const Json now = SignedOk("POST", "/api/v3/order",
                            "symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.01&price=40000");
  // The market stands at 48900, so a sell limit of 40000 is already satisfied and fills without
  // resting.
  EXPECT_EQ(now["status"], "FILLED");
  // An IOC order that cannot fill expires.
  const Json ioc = SignedOk("POST", "/api/v3/order",
                            "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=IOC&quantity=0.01&price=40000");
  // A buy limit at 40000 is far below the market. With IOC the order may not wait for it, so it
  // ends at once instead of staying open.
  EXPECT_EQ(ioc["status"], "EXPIRED");
}

// Walks one exchange through several stop types. The market price carries over from step to step
// (50000, 48500, 47000, 45990, 46600, 44900), and each new order is placed on the side of it where
// its trigger has not been reached yet. Changing one price can therefore upset the steps after it.
TEST_F(SpotOrders, StopOrdersTrigger) {
  // STOP_LOSS becomes a market order.
  const std::int64_t stop = Place("side=SELL&type=STOP_LOSS&quantity=0.01&stopPrice=48000");
  Json o = Query(stop);
  // An untriggered stop has status NEW just like a resting order. These two fields tell them
  // apart: it is not working yet and has no working time.
  EXPECT_EQ(o["isWorking"], false);
  EXPECT_EQ(o["workingTime"], -1);
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "48500");
  EXPECT_EQ(Query(stop)["status"], "NEW");
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "47000");
  o = Query(stop);
  EXPECT_EQ(o["status"], "FILLED");
  // Once triggered the order takes the market price it finds, 0.01 × 47000 = 470, and not the 480
  // its stop price would suggest.
  EXPECT_EQ(o["cummulativeQuoteQty"], "470.00000000");

  // STOP_LOSS_LIMIT becomes a resting limit order, then fills at its price.
  const std::int64_t sl =
      Place("side=SELL&type=STOP_LOSS_LIMIT&timeInForce=GTC&quantity=0.01&stopPrice=46000&price=46500");
  // Falling to 45990 passes the stop at 46000, but the sell limit of 46500 now lies above the
  // market, so the order rests instead of filling. It needs the rise to 46600 to trade.
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "45990");
  o = Query(sl);
  EXPECT_EQ(o["status"], "NEW");
  EXPECT_EQ(o["isWorking"], true);
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "46600");
  o = Query(sl);
  EXPECT_EQ(o["status"], "FILLED");
  EXPECT_EQ(o["cummulativeQuoteQty"], "465.00000000");
  // On spot the trigger sends no report of its own: only the acceptance and the trade appear. The
  // legacy futures path behaves differently, as LegacyExchangeTakesStopsOnTheOrderPath shows.
  EXPECT_EQ(ExecTypes("executionReport", sl), (std::vector<std::string>{"NEW/NEW", "TRADE/FILLED"}));

  // TAKE_PROFIT BUY waits for a fall.
  const std::int64_t tp = Place("side=BUY&type=TAKE_PROFIT&quantity=0.01&stopPrice=45000");
  // From 46600 the market drops below 45000. A buy stop at the same level would wait for a rise,
  // so type and side together decide the direction.
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "44900");
  EXPECT_EQ(Query(tp)["status"], "FILLED");

  // A stop on the wrong side of the market would trigger at once.
  const HttpResponse r =
      Signed("POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=STOP_LOSS&quantity=0.01&stopPrice=40000");
  // The market is at 44900, and a buy stop triggers on a rise to its stop price; 40000 is already
  // passed, so the order is refused rather than executed.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Code(r), -2010);
}

// Follows one order to its cancellation, then clears several at once. Both limit prices, 40000 and
// 60000, lie well away from the market at 50000, so nothing fills in between.
TEST_F(SpotOrders, CancelAndCancelAll) {
  const std::int64_t a = Place("side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=40000");
  const Json c = SignedOk("DELETE", "/api/v3/order", "symbol=BTCUSDT&orderId=" + std::to_string(a));
  EXPECT_EQ(c["status"], "CANCELED");
  EXPECT_EQ(c["orderId"], a);
  EXPECT_EQ(SpotFree("USDT"), "10000.00000000");  // the lock is given back
  EXPECT_EQ(ExecTypes("executionReport", a), (std::vector<std::string>{"NEW/NEW", "CANCELED/CANCELED"}));
  // The three failures have different codes: cancelling what is no longer open gives -2011, asking
  // for an id that does not exist gives -2013, and naming no order at all gives -1102.
  HttpResponse r = Signed("DELETE", "/api/v3/order", "symbol=BTCUSDT&orderId=" + std::to_string(a));
  EXPECT_EQ(Code(r), -2011);
  r = Signed("GET", "/api/v3/order", "symbol=BTCUSDT&orderId=999");
  EXPECT_EQ(Code(r), -2013);
  r = Signed("GET", "/api/v3/order", "symbol=BTCUSDT");
  EXPECT_EQ(Code(r), -1102);

  Place("side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=40000");
  Place("side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.01&price=60000&newClientOrderId=mine-1");
  EXPECT_EQ(SignedOk("GET", "/api/v3/openOrders", "symbol=BTCUSDT").size(), 2U);
  const Json all = SignedOk("DELETE", "/api/v3/openOrders", "symbol=BTCUSDT");
  ASSERT_EQ(all.size(), 2U);
  // Reports come in the order of placement, so index 1 is the sell order. In a cancel report the
  // id chosen by the client appears under origClientOrderId.
  EXPECT_EQ(all[1]["origClientOrderId"], "mine-1");
  EXPECT_TRUE(SignedOk("GET", "/api/v3/openOrders", "").empty());
  // On spot, cancelling all orders when none is open is an error and not an empty success.
  EXPECT_EQ(Code(Signed("DELETE", "/api/v3/openOrders", "symbol=BTCUSDT")), -2011);
  // Cancelled orders stay in the history: the first one and the two removed together make three.
  EXPECT_EQ(SignedOk("GET", "/api/v3/allOrders", "symbol=BTCUSDT").size(), 3U);
}

// For a sell pair the limit leg lies above the market and the stop leg below it: 52000 > 50000 >
// 48000. Whichever is reached first ends the other.
TEST_F(SpotOrders, OcoLegsCancelEachOther) {
  const Json list =
      SignedOk("POST", "/api/v3/order/oco",
               "symbol=BTCUSDT&side=SELL&quantity=0.01&price=52000&stopPrice=48000&stopLimitPrice=47900"
               "&stopLimitTimeInForce=GTC");
  EXPECT_EQ(list["listOrderStatus"], "EXECUTING");
  ASSERT_EQ(list["orderReports"].size(), 2U);
  // The two legs count as one list here.
  EXPECT_EQ(SignedOk("GET", "/api/v3/openOrderList", "").size(), 1U);
  // Passing 52000 fills the limit leg, and the stop leg, whose trigger at 48000 was never reached,
  // expires with it.
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "52100");
  const std::int64_t listId = list["orderListId"];
  const Json done = SignedOk("GET", "/api/v3/orderList", "orderListId=" + std::to_string(listId));
  EXPECT_EQ(done["listOrderStatus"], "ALL_DONE");
  // A multiset compares the two outcomes without relying on which leg is listed first.
  std::multiset<std::string> statuses;
  for (const Json& o : list["orders"]) statuses.insert(Query(o["orderId"])["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::multiset<std::string>{"EXPIRED", "FILLED"}));
  // Only one leg traded, so 0.01 BTC has left the account. Anything still held for the expired leg
  // would make the free amount smaller.
  EXPECT_EQ(SpotFree("BTC"), "0.99000000");
  // Prices in the wrong relation are refused.
  const HttpResponse r = Signed("POST", "/api/v3/order/oco",
                                "symbol=BTCUSDT&side=SELL&quantity=0.01&price=50000&stopPrice=53000");
  // The market is now at 52100. A sell limit of 50000 lies below it and a stop of 53000 above it,
  // so both legs are on the wrong side.
  EXPECT_EQ(Code(r), -2010);
}

// All cases run against a price of 50000 and balances of 10000 USDT and 1 BTC. None may be
// accepted, because the checks after the loop expect an empty history and an untouched balance.
TEST_F(SpotOrders, ValidationErrors) {
  struct Case {
    std::string params;
    int code;
    // Left empty where only the code is fixed by the test.
    std::string msg;  // when the exact text matters
  };
  // A complete limit order except for quantity and price, so the cases using it differ only in
  // what they add.
  const std::string limit = "side=BUY&type=LIMIT&timeInForce=GTC&";
  // The amounts are picked to fail one rule: 0.00001 × 50000 is a value of only 0.5 USDT, buying 1
  // BTC needs 50000 USDT, and selling 2 BTC exceeds the 1 BTC held. A LIMIT_MAKER buy at 51000 is
  // above the market and would trade at once. Signs and exponents are unreadable (-1100), whereas
  // a ninth decimal is readable but too fine (-1111).
  const std::vector<Case> cases{
      {limit + "quantity=0.01&price=50000.001", -1013, "Filter failure: PRICE_FILTER"},
      {limit + "quantity=0.000011&price=50000", -1013, "Filter failure: LOT_SIZE"},
      {limit + "quantity=0&price=50000", -1013, "Filter failure: LOT_SIZE"},
      {limit + "quantity=0.00001&price=50000", -1013, "Filter failure: NOTIONAL"},
      {limit + "quantity=0.01&price=0", -1013, "Filter failure: PRICE_FILTER"},
      {limit + "quantity=0.01", -1102, ""},
      {"side=BUY&type=LIMIT&quantity=0.01&price=50000", -1102, ""},
      {"side=BUY&type=MARKET", -1102, ""},
      {"side=BUY&type=MARKET&quantity=0.01&price=50000", -1106, ""},
      {"side=BUY&type=MARKET&quantity=0.01&timeInForce=GTC", -1106, ""},
      {limit + "quantity=0.01&price=50000&stopPrice=1", -1106, ""},
      {"side=HOLD&type=MARKET&quantity=0.01", -1117, ""},
      {"side=BUY&type=ICEBERG&quantity=0.01", -1116, ""},
      {"side=BUY&type=LIMIT&timeInForce=GTD&quantity=0.01&price=50000", -1115, ""},
      {"side=BUY&type=MARKET&quantity=abc", -1100, ""},
      {"side=BUY&type=MARKET&quantity=-1", -1100, ""},
      {"side=BUY&type=MARKET&quantity=1e-2", -1100, ""},
      {"side=BUY&type=MARKET&quantity=0.000000001", -1111, ""},
      {"side=BUY&type=MARKET&quantity=1", -2010, "Account has insufficient balance for requested action."},
      {"side=SELL&type=MARKET&quantity=2", -2010, "Account has insufficient balance for requested action."},
      {"side=BUY&type=LIMIT_MAKER&quantity=0.01&price=51000", -2010,
       "Order would immediately match and take."},
  };
  for (const Case& c : cases) {
    const HttpResponse r = Signed("POST", "/api/v3/order", "symbol=BTCUSDT&" + c.params);
    EXPECT_EQ(r.status, 400) << c.params << " → " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.params << " → " << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(Json::parse(r.body)["msg"], c.msg) << c.params;
    }
  }
  EXPECT_EQ(Code(Signed("POST", "/api/v3/order", "symbol=XYZUSDT&side=BUY&type=MARKET&quantity=1")), -1121);
  // Nothing of the refused orders stayed behind.
  EXPECT_TRUE(SignedOk("GET", "/api/v3/allOrders", "symbol=BTCUSDT").empty());
  // The full amount is free again, so no refused order left a lock behind.
  EXPECT_EQ(SpotFree("USDT"), "10000.00000000");
  // Trailing zeros within 8 decimals are fine (clients send 8 decimals everywhere).
  EXPECT_EQ(SignedOk("POST", "/api/v3/order/test", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.01000000"),
            Json::object());
}

// --- Futures orders ---------------------------------------------------------------------------------

class FuturesOrders : public SimExchange {
 protected:
  // Starts an exchange with a listen key on each futures market and both prices at 50000. Having
  // both keys open lets a test show that events of one market do not reach the other. The legacy
  // flag decides whether conditional orders are taken on the order path or must go to the algo
  // path.
  void StartFutures(bool legacy) {
    ExchangeConfig c;
    c.legacyApi = legacy;
    Start(c);
    usdmKey_ = ListenKey("/fapi/v1/listenKey");
    coinKey_ = ListenKey("/dapi/v1/listenKey");
    exchange_->SetPrice(Venue::UsdM, "BTCUSDT", "50000");
    exchange_->SetPrice(Venue::CoinM, "BTCUSD_PERP", "50000");
  }
  // Tests of the legacy behaviour call StartFutures(true) themselves, which replaces the exchange
  // made here and gives new listen keys.
  void SetUp() override { StartFutures(false); }
  // Returns the first row for the symbol. The row exists for a closed position too, with an amount
  // of zero, so tests can check that a position is flat. The two markets serve it under different
  // version numbers.
  Json Position(const std::string& prefix, const std::string& symbol) {
    const std::string path = prefix == "/fapi" ? "/fapi/v2/positionRisk" : "/dapi/v1/positionRisk";
    return SignedOk("GET", path, "symbol=" + symbol)[0];
  }
  std::string usdmKey_;
  std::string coinKey_;
};

// Opens 0.010 BTC at 50000, lets the price rise by 1000 and closes. The profit is 1000 × 0.010 =
// 10 USDT, first unrealized in the position and then as one REALIZED_PNL entry in the income.
TEST_F(FuturesOrders, MarketOrdersOpenAndCloseAPosition) {
  Json r = SignedOk("POST", "/fapi/v1/order",
                    "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&newOrderRespType=RESULT");
  // The request asks for RESULT because the plain acknowledgement does not wait for the fill and
  // would show NEW.
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_EQ(r["avgPrice"], "50000.00");
  const std::int64_t id = r["orderId"];
  EXPECT_EQ(ExecTypes("ORDER_TRADE_UPDATE", id), (std::vector<std::string>{"NEW/NEW", "TRADE/FILLED"}));
  const auto updates = sink_.UserEvents("ACCOUNT_UPDATE");
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["a"]["P"][0]["pa"], "0.010");
  EXPECT_EQ(updates.back()["a"]["P"][0]["ep"], "50000.00");
  // The wallet pays the fee only, 500 × 0.0004 = 0.2 USDT. The 500 USDT of the position itself is
  // not deducted, unlike a spot purchase.
  EXPECT_EQ(updates.back()["a"]["B"][0]["wb"], "9999.80000000");  // 0.04 % taker fee on 500
  exchange_->SetPrice(Venue::UsdM, "BTCUSDT", "51000");
  Json p = Position("/fapi", "BTCUSDT");
  EXPECT_EQ(p["positionAmt"], "0.010");
  EXPECT_EQ(p["unRealizedProfit"], "10.00000000");
  EXPECT_EQ(p["leverage"], "20");
  // Closing with reduce-only realizes the profit.
  r = SignedOk("POST", "/fapi/v1/order",
               "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&reduceOnly=true");
  // Closing leaves the amount at zero with the symbol's usual three decimals.
  EXPECT_EQ(Position("/fapi", "BTCUSDT")["positionAmt"], "0.000");
  const Json income = SignedOk("GET", "/fapi/v1/income", "symbol=BTCUSDT&incomeType=REALIZED_PNL");
  ASSERT_EQ(income.size(), 1U);
  EXPECT_EQ(income[0]["income"], "10.00000000");
  // One trade for opening and one for closing.
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT").size(), 2U);
  // Reduce-only without a position is refused.
  EXPECT_EQ(Code(Signed("POST", "/fapi/v1/order",
                        "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&reduceOnly=true")),
            -2022);
  // A user stream of another venue saw nothing of it.
  for (const auto& [key, payload] : sink_.user) EXPECT_EQ(key, usdmKey_);
}

// The quantity is a number of contracts worth 100 USD each, and results are in BTC. Cost and
// profit therefore depend on the inverse of the price.
TEST_F(FuturesOrders, CoinMarginedPositionsAreCountedInContracts) {
  const Json r = SignedOk("POST", "/dapi/v1/order",
                          "symbol=BTCUSD_PERP&side=SELL&type=MARKET&quantity=10&newOrderRespType=RESULT");
  EXPECT_EQ(r["status"], "FILLED");
  EXPECT_EQ(r["cumBase"], "0.02000000");  // 10 contracts × 100 USD at 50000
  exchange_->SetPrice(Venue::CoinM, "BTCUSD_PERP", "40000");
  const Json p = Position("/dapi", "BTCUSD_PERP");
  EXPECT_EQ(p["positionAmt"], "-10");
  // A short gains when the price falls. In numbers: 1000 / 40000 = 0.025 and 1000 / 50000 = 0.02,
  // which leaves 0.005 BTC.
  EXPECT_EQ(p["unRealizedProfit"], "0.00500000");  // 1000 USD × (1/40000 − 1/50000)
  const auto orderEvents = sink_.UserEvents("ORDER_TRADE_UPDATE");
  ASSERT_FALSE(orderEvents.empty());
  EXPECT_EQ(orderEvents.back()["o"]["ma"], "BTC");
  for (const auto& [key, payload] : sink_.user) EXPECT_EQ(key, coinKey_);
}

// Covers the life of futures limit orders: a fill, a single cancel, a cancel of all and the
// automatic cancel. The first fill leaves an open position, but the later orders at 40000 and
// 60000 stay away from the market at 48000.
TEST_F(FuturesOrders, LimitRestsFillsAndCancels) {
  const Json r = SignedOk("POST", "/fapi/v1/order",
                          "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=49000");
  const std::int64_t id = r["orderId"];
  EXPECT_EQ(r["status"], "NEW");
  exchange_->SetPrice(Venue::UsdM, "BTCUSDT", "48000");
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(id))["status"],
            "FILLED");
  // The market jumped to 48000, but the resting order traded at its own 49000, and that becomes
  // the entry price.
  EXPECT_EQ(Position("/fapi", "BTCUSDT")["entryPrice"], "49000.00");

  const std::int64_t a =
      SignedOk("POST", "/fapi/v1/order",
               "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=40000")["orderId"];
  const Json c = SignedOk("DELETE", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(a));
  EXPECT_EQ(c["status"], "CANCELED");
  EXPECT_EQ(ExecTypes("ORDER_TRADE_UPDATE", a), (std::vector<std::string>{"NEW/NEW", "CANCELED/CANCELED"}));
  // The cancelled order is no longer open, and the two paths say so differently: -2011 when
  // cancelling it and -2013 when asking for it among the open ones.
  EXPECT_EQ(Code(Signed("DELETE", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(a))), -2011);
  EXPECT_EQ(Code(Signed("GET", "/fapi/v1/openOrder", "symbol=BTCUSDT&orderId=" + std::to_string(a))), -2013);

  SignedOk("POST", "/fapi/v1/order",
           "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=40000");
  SignedOk("POST", "/fapi/v1/order",
           "symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000");
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/openOrders", "symbol=BTCUSDT").size(), 2U);
  const Json all = SignedOk("DELETE", "/fapi/v1/allOpenOrders", "symbol=BTCUSDT");
  // Futures confirm with a code and a message and do not list the cancelled orders as spot does.
  EXPECT_EQ(all, Json::parse(R"({"code":200,"msg":"The operation of cancel all open order is done."})"));
  EXPECT_TRUE(SignedOk("GET", "/fapi/v1/openOrders", "").empty());
  // The auto-cancel countdown cancels what is open when it runs out.
  SignedOk("POST", "/fapi/v1/order",
           "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=40000");
  SignedOk("POST", "/fapi/v1/countdownCancelAll", "symbol=BTCUSDT&countdownTime=1000");
  // The countdown of 1000 ms has only just started, so this tick must leave the order in place.
  exchange_->Tick();
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/openOrders", "").size(), 1U);
  // The offset moves the exchange's clock two seconds ahead, past the end of the countdown, so the
  // test needs no waiting. The Tick after it carries out the cancellation.
  exchange_->SetClockOffset(2000);
  exchange_->Tick();
  EXPECT_TRUE(SignedOk("GET", "/fapi/v1/openOrders", "").empty());
}

// The market stays at 50000 until the stop triggers at 47900. The orders after that are chosen
// relative to 47900: a buy stop at 40000 is already passed, while a take-profit buy at 46000 and a
// buy stop at 49000 can wait.
TEST_F(FuturesOrders, ConditionalOrdersGoToTheAlgoService) {
  const HttpResponse refused = Signed(
      "POST", "/fapi/v1/order", "symbol=BTCUSDT&side=SELL&type=STOP_MARKET&quantity=0.010&stopPrice=48000");
  // The order path refuses conditional types here; the same request is accepted on the algo path
  // below, where the trigger is called triggerPrice instead of stopPrice.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Code(refused), -4120);
  // Open a position, protect it with a conditional stop.
  SignedOk("POST", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010");
  const Json algo = SignedOk("POST", "/fapi/v1/algoOrder",
                             "algoType=CONDITIONAL&symbol=BTCUSDT&side=SELL&type=STOP_MARKET&quantity=0.010"
                             "&triggerPrice=48000&reduceOnly=true");
  EXPECT_EQ(algo["algoStatus"], "NEW");
  EXPECT_EQ(algo["orderType"], "STOP_MARKET");
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/openAlgoOrders", "symbol=BTCUSDT").size(), 1U);
  // Falling below 48000 triggers the sell stop. It closes the 0.010 BTC position, so both the list
  // of conditional orders and the position must be empty afterwards.
  exchange_->SetPrice(Venue::UsdM, "BTCUSDT", "47900");
  EXPECT_TRUE(SignedOk("GET", "/fapi/v1/openAlgoOrders", "").empty());
  EXPECT_EQ(Position("/fapi", "BTCUSDT")["positionAmt"], "0.000");
  // The conditional order reports on the user stream as ALGO_UPDATE: created, triggered, finished.
  std::vector<std::string> states;
  for (const Json& ev : sink_.UserEvents("ALGO_UPDATE")) {
    // Only one conditional order exists so far, so all events up to here must refer to it.
    EXPECT_EQ(ev["o"]["aid"], algo["algoId"]);
    EXPECT_EQ(ev["o"]["o"], "STOP_MARKET");
    EXPECT_EQ(ev["o"]["tp"], algo["triggerPrice"]);
    states.push_back(ev["o"]["X"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"NEW", "TRIGGERED", "FINISHED"}));
  EXPECT_NE(sink_.UserEvents("ALGO_UPDATE").back()["o"]["ai"], 0);
  const Json last = sink_.UserEvents("ORDER_TRADE_UPDATE").back()["o"];
  // The order created by the trigger runs as a MARKET order but still names the STOP_MARKET type
  // it came from.
  EXPECT_EQ(last["ot"], "STOP_MARKET");
  EXPECT_EQ(last["o"], "MARKET");
  EXPECT_EQ(last["X"], "FILLED");
  // Would trigger at once; cancel by id; cancel all.
  EXPECT_EQ(
      Code(Signed(
          "POST", "/fapi/v1/algoOrder",
          "algoType=CONDITIONAL&symbol=BTCUSDT&side=BUY&type=STOP_MARKET&quantity=0.010&triggerPrice=40000")),
      -2021);
  const std::int64_t algoId =
      SignedOk("POST", "/fapi/v1/algoOrder",
               "algoType=CONDITIONAL&symbol=BTCUSDT&side=BUY&type=TAKE_PROFIT&quantity=0.010"
               "&price=46000&triggerPrice=46000")["algoId"];
  const Json cancelled =
      SignedOk("DELETE", "/fapi/v1/algoOrder", "symbol=BTCUSDT&algoId=" + std::to_string(algoId));
  // Cancelling by id confirms the same id, and the cancellation is also pushed on the user stream.
  // A second attempt finds nothing open and gets -2011.
  EXPECT_EQ(cancelled["algoId"], algoId);
  EXPECT_EQ(sink_.UserEvents("ALGO_UPDATE").back()["o"]["X"], "CANCELED");
  EXPECT_EQ(Code(Signed("DELETE", "/fapi/v1/algoOrder", "symbol=BTCUSDT&algoId=" + std::to_string(algoId))),
            -2011);
  SignedOk("POST", "/fapi/v1/algoOrder",
           "algoType=CONDITIONAL&symbol=BTCUSDT&side=BUY&type=STOP_MARKET&quantity=0.010&triggerPrice=49000");
  // An earlier CANCELED event is already recorded, so looking at the last event alone would not
  // prove that cancel-all pushed one. Counting before and after does.
  const std::size_t before = sink_.UserEvents("ALGO_UPDATE").size();
  EXPECT_EQ(SignedOk("DELETE", "/fapi/v1/algoOpenOrders", "symbol=BTCUSDT")["code"], 200);
  EXPECT_TRUE(SignedOk("GET", "/fapi/v1/openAlgoOrders", "").empty());
  ASSERT_EQ(sink_.UserEvents("ALGO_UPDATE").size(), before + 1);
  EXPECT_EQ(sink_.UserEvents("ALGO_UPDATE").back()["o"]["X"], "CANCELED");
}

// With the legacy setting the order path takes the stop itself, under its own type and with
// stopPrice.
TEST_F(FuturesOrders, LegacyExchangeTakesStopsOnTheOrderPath) {
  StartFutures(true);
  const Json r = SignedOk("POST", "/fapi/v1/order",
                          "symbol=BTCUSDT&side=BUY&type=STOP_MARKET&quantity=0.010&stopPrice=51000");
  EXPECT_EQ(r["status"], "NEW");
  EXPECT_EQ(r["type"], "STOP_MARKET");
  // A buy stop waits for a rise, and 51200 passes 51000.
  exchange_->SetPrice(Venue::UsdM, "BTCUSDT", "51200");
  const std::int64_t id = r["orderId"];
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(id))["status"],
            "FILLED");
  // NEW appears twice: once when the stop is accepted and again when it triggers and becomes a
  // working order. The trade follows.
  EXPECT_EQ(ExecTypes("ORDER_TRADE_UPDATE", id),
            (std::vector<std::string>{"NEW/NEW", "NEW/NEW", "TRADE/FILLED"}));
  // The market is at 51200, so a buy stop at 50000 has already been passed. Futures refuse it with
  // -2021, where spot uses -2010.
  EXPECT_EQ(Code(Signed("POST", "/fapi/v1/order",
                        "symbol=BTCUSDT&side=BUY&type=STOP_MARKET&quantity=0.010&stopPrice=50000")),
            -2021);
}

// A STOP order has two prices: 51000 triggers it and 50900 is the limit it then works with. For a
// buy the limit lies below the trigger, so the order rests after triggering and needs a fall to
// trade.
TEST_F(FuturesOrders, LegacyCoinMarginedStopLimitTriggersThenRests) {
  StartFutures(true);
  // The legacy exchange has no algo path for coin-margined orders, so the path itself is unknown
  // and answers 404 instead of an order error.
  EXPECT_EQ(
      Signed(
          "POST", "/dapi/v1/algoOrder",
          "algoType=CONDITIONAL&symbol=BTCUSD_PERP&side=BUY&type=STOP_MARKET&quantity=1&triggerPrice=51000")
          .status,
      404);
  const Json r = SignedOk("POST", "/dapi/v1/order",
                          "symbol=BTCUSD_PERP&side=BUY&type=STOP&quantity=1&stopPrice=51000&price=50900");
  const std::int64_t id = r["orderId"];
  exchange_->SetPrice(Venue::CoinM, "BTCUSD_PERP", "51050");
  Json o = SignedOk("GET", "/dapi/v1/order", "symbol=BTCUSD_PERP&orderId=" + std::to_string(id));
  // At 51050 the stop has triggered, but the market is above the limit of 50900. The status
  // therefore stays NEW while the type changes to LIMIT and origType keeps what was ordered.
  EXPECT_EQ(o["status"], "NEW");
  EXPECT_EQ(o["type"], "LIMIT");
  EXPECT_EQ(o["origType"], "STOP");
  exchange_->SetPrice(Venue::CoinM, "BTCUSD_PERP", "50800");
  o = SignedOk("GET", "/dapi/v1/order", "symbol=BTCUSD_PERP&orderId=" + std::to_string(id));
  EXPECT_EQ(o["status"], "FILLED");
  // The fill is at the limit, not at the market's 50800. This contract shows prices with one
  // decimal, while BTCUSDT shows two.
  EXPECT_EQ(o["avgPrice"], "50900.0");
}

// The coin-margined counterpart of the algo test. A USD-M conditional order is kept open
// throughout, to show that listing and cancelling on one market do not touch the other.
TEST_F(FuturesOrders, CoinMarginedConditionalOrdersGoToTheAlgoService) {
  EXPECT_EQ(Code(Signed("POST", "/dapi/v1/order",
                        "symbol=BTCUSD_PERP&side=BUY&type=STOP&quantity=1&stopPrice=51000&price=50900")),
            -4120);
  const Json algo = SignedOk("POST", "/dapi/v1/algoOrder",
                             "algoType=CONDITIONAL&symbol=BTCUSD_PERP&side=BUY&type=STOP&quantity=1"
                             "&triggerPrice=51000&price=50900");
  EXPECT_EQ(algo["algoStatus"], "NEW");
  EXPECT_EQ(algo["orderType"], "STOP");
  // The two markets keep their conditional orders apart.
  const std::int64_t usdmId = SignedOk(
      "POST", "/fapi/v1/algoOrder",
      "algoType=CONDITIONAL&symbol=BTCUSDT&side=BUY&type=STOP_MARKET&quantity=0.010&triggerPrice=52000")
      ["algoId"];
  // Two conditional orders are open in total, one on each market, and each list shows its own.
  EXPECT_EQ(SignedOk("GET", "/dapi/v1/openAlgoOrders", "").size(), 1U);
  // The id exists, but on the other market, so here it counts as unknown.
  EXPECT_EQ(Code(Signed("DELETE", "/dapi/v1/algoOrder", "algoId=" + std::to_string(usdmId))), -2011);
  // Triggered, it rests as a limit order, then fills.
  exchange_->SetPrice(Venue::CoinM, "BTCUSD_PERP", "51050");
  // Triggering moves the order from the list of conditional orders to the open orders. At 51050
  // the buy limit of 50900 is below the market and rests; the fall to 50800 then fills it.
  EXPECT_TRUE(SignedOk("GET", "/dapi/v1/openAlgoOrders", "").empty());
  const Json open = SignedOk("GET", "/dapi/v1/openOrders", "symbol=BTCUSD_PERP");
  ASSERT_EQ(open.size(), 1U);
  EXPECT_EQ(open[0]["type"], "LIMIT");
  exchange_->SetPrice(Venue::CoinM, "BTCUSD_PERP", "50800");
  EXPECT_TRUE(SignedOk("GET", "/dapi/v1/openOrders", "symbol=BTCUSD_PERP").empty());
  EXPECT_EQ(Position("/dapi", "BTCUSD_PERP")["positionAmt"], "1");
  // Cancel all on one market leaves the other's conditional orders alone.
  SignedOk("POST", "/dapi/v1/algoOrder",
           "algoType=CONDITIONAL&symbol=BTCUSD_PERP&side=BUY&type=STOP_MARKET&quantity=1&triggerPrice=60000");
  EXPECT_EQ(SignedOk("DELETE", "/dapi/v1/algoOpenOrders", "symbol=BTCUSD_PERP")["code"], 200);
  EXPECT_TRUE(SignedOk("GET", "/dapi/v1/openAlgoOrders", "").empty());
  // The remaining order is the USD-M stop at 52000. Only the coin-margined price has been moved,
  // so it has had no reason to trigger either.
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/openAlgoOrders", "").size(), 1U);
}

// Futures have their own codes for the same kinds of mistake: a price off the tick is -4014 here
// but a filter failure (-1013) on spot.
TEST_F(FuturesOrders, ValidationErrors) {
  struct Case {
    std::string params;
    // Zero marks a request that must be accepted.
    int code;
  };
  const std::string limit = "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&";
  // The limits follow from the numbers: 0.001 × 50000 is a value of 50 USDT and too small, while
  // 0.010 gives 500 and passes. Quantities allow three decimals, so 0.0105 is too precise. Buying
  // 100 BTC means 5,000,000 USDT, or 250,000 of margin at leverage 20, against a wallet of 10000.
  // positionSide=LONG does not fit the one-way mode that AccountSettings reads back.
  const std::vector<Case> cases{
      {limit + "quantity=0.010&price=50000.05", -4014},
      {limit + "quantity=0.0105&price=50000", -1111},
      {limit + "quantity=0.010000&price=50000.00", 0},  // zeros beyond the precision are accepted
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.0011", -1111},
      {limit + "quantity=0.001&price=50000", -4164},
      {limit + "quantity=0&price=50000", -4003},
      {limit + "quantity=2000&price=50000", -4005},
      {limit + "quantity=0.010&price=0.01", -4013},
      {limit + "quantity=0.010", -1102},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&price=50000", -1106},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&positionSide=LONG", -4061},
      {"symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=DAY&quantity=0.010&price=50000", -1115},
      {"symbol=BTCUSDT&side=BUY&type=MARKET&quantity=100", -2019},
      {"symbol=ETHBTC&side=BUY&type=MARKET&quantity=1", -1121},
  };
  for (const Case& c : cases) {
    const HttpResponse r = Signed("POST", "/fapi/v1/order/test", c.params);
    if (c.code == 0) {
      EXPECT_EQ(r.status, 200) << c.params << " → " << r.body;
      continue;
    }
    // Only the margin case is sent again to the real order path and judged by that answer. The
    // other refusals are judged by the answer from the test path, so nothing is placed for them.
    const HttpResponse placed = c.code == -2019 ? Signed("POST", "/fapi/v1/order", c.params) : r;
    EXPECT_EQ(placed.status, 400) << c.params << " → " << placed.body;
    EXPECT_EQ(Code(placed), c.code) << c.params << " → " << placed.body;
  }
}

// The settings build on each other: leverage 5 and the isolated margin type are set first, then
// the orders and the account view are checked against them.
TEST_F(FuturesOrders, AccountSettings) {
  EXPECT_EQ(SignedOk("POST", "/fapi/v1/leverage", "symbol=BTCUSDT&leverage=5")["leverage"], 5);
  EXPECT_EQ(Code(Signed("POST", "/fapi/v1/leverage", "symbol=BTCUSDT&leverage=126")), -4028);
  EXPECT_EQ(SignedOk("POST", "/fapi/v1/marginType", "symbol=BTCUSDT&marginType=ISOLATED")["code"], 200);
  // Setting the margin type that is already active is an error and not a silent success. The
  // position mode further down behaves alike: it is already false, so setting false gives -4059.
  EXPECT_EQ(Code(Signed("POST", "/fapi/v1/marginType", "symbol=BTCUSDT&marginType=ISOLATED")), -4046);
  EXPECT_EQ(SignedOk("GET", "/fapi/v1/positionSide/dual", "")["dualSidePosition"], false);
  // The largest 64-bit value would overflow when added to the current time, so the countdown has
  // to be refused by its range.
  EXPECT_EQ(
      Code(Signed("POST", "/fapi/v1/countdownCancelAll", "symbol=BTCUSDT&countdownTime=9223372036854775807")),
      -1102);
  EXPECT_EQ(Code(Signed("POST", "/fapi/v1/positionSide/dual", "dualSidePosition=false")), -4059);
  // Leverage 5 on 10000 USDT: 40000 USDT of exposure fits, 60000 does not.
  EXPECT_EQ(
      SignedOk("POST", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.800")["status"],
      "NEW");
  // With leverage 5 the first order takes 40000 / 5 = 8000 of margin. Another 0.400 BTC brings the
  // exposure to 60000, which needs 12000 and is more than the wallet holds.
  EXPECT_EQ(Code(Signed("POST", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.400")),
            -2019);
  const Json acct = SignedOk("GET", "/fapi/v2/account", "");
  EXPECT_EQ(acct["assets"][0]["asset"], "USDT");
  // Guards the checks inside the loop: without it the test would pass if the symbol were missing
  // from the list.
  bool found = false;
  for (const Json& p : acct["positions"]) {
    if (p["symbol"] == "BTCUSDT") {
      found = true;
      EXPECT_EQ(p["positionAmt"], "0.800");
      EXPECT_EQ(p["isolated"], true);
      // Leverage is text in the account view, although the reply to setting it is a number.
      EXPECT_EQ(p["leverage"], "5");
    }
  }
  EXPECT_TRUE(found);
  const Json bal = SignedOk("GET", "/fapi/v2/balance", "");
  ASSERT_EQ(bal.size(), 1U);
  EXPECT_EQ(bal[0]["balance"], "9984.00000000");  // 0.04 % of 40000 paid
  EXPECT_EQ(SignedOk("GET", "/dapi/v1/balance", "").size(), 2U);
}

// --- Listen keys --------------------------------------------------------------------------------------

TEST_F(SimExchange, SpotListenKeysAreGoneUnlessLegacy) {
  // Answered by the front proxy: an HTML page, no exchange error to read.
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // The request has an API key, so the answer does not depend on authentication: the path itself
    // is gone for all three methods.
    const HttpResponse gone = Raw(method, "/api/v3/userDataStream", "listenKey=x");
    EXPECT_EQ(gone.status, 410) << method;
    // rfind with position 0 tests whether the body starts with this text. The line breaks are part
    // of the comparison.
    EXPECT_EQ(gone.body.rfind("<html>\r\n<head><title>410 Gone</title></head>", 0), 0U) << gone.body;
    EXPECT_NE(gone.body.find("nginx"), std::string::npos);
    const std::pair<std::string, std::string> html{"Content-Type", "text/html"};
    EXPECT_NE(std::find(gone.headers.begin(), gone.headers.end(), html), gone.headers.end());
  }
  // The same requests on a legacy exchange, which still serves the path.
  ExchangeConfig c;
  c.legacyApi = true;
  Start(c);
  const std::string key = ListenKey("/api/v3/userDataStream");
  EXPECT_EQ(key.size(), 64U);
  EXPECT_EQ(ListenKey("/api/v3/userDataStream"), key);  // the active key again
  EXPECT_EQ(exchange_->ListenKeyVenue(key), Venue::Spot);
  EXPECT_EQ(Raw("PUT", "/api/v3/userDataStream", "listenKey=" + key).status, 200);
  EXPECT_EQ(Code(Raw("PUT", "/api/v3/userDataStream", "listenKey=unknown")), -1125);
  // Listen keys need no signature, but the API key header is still required.
  EXPECT_EQ(Code(Raw("POST", "/api/v3/userDataStream", "", "", std::nullopt)), -2014);
  EXPECT_EQ(Raw("DELETE", "/api/v3/userDataStream", "listenKey=" + key).status, 200);
  // A deleted key is forgotten at once, without waiting for a Tick, and no longer maps to a venue.
  EXPECT_FALSE(exchange_->ListenKeyVenue(key));
}

// Timeline with a validity of 60 seconds: both keys are made at 0 s. The renewal at 40 s extends
// one of them to 100 s. At 70 s only the other has run out, and at 101 s the renewed one has too.
TEST_F(SimExchange, ListenKeysExpireUnlessKeptAlive) {
  ExchangeConfig c;
  c.listenKeyValiditySeconds = 60;
  Start(c);
  const std::string kept = ListenKey("/fapi/v1/listenKey");
  const std::string lapsed = ListenKey("/dapi/v1/listenKey");
  EXPECT_EQ(exchange_->ListenKeyVenue(kept), Venue::UsdM);
  EXPECT_EQ(exchange_->ListenKeyVenue(lapsed), Venue::CoinM);
  // Offsets are counted from the real clock and replace each other, so 40000 followed by 70000
  // means 70 seconds in total and not 110.
  exchange_->SetClockOffset(40000);
  // Futures renew without naming the key: the API key is enough to find it, and the reply confirms
  // which one was renewed.
  const HttpResponse put = Raw("PUT", "/fapi/v1/listenKey", "");
  EXPECT_EQ(Json::parse(put.body)["listenKey"], kept);
  exchange_->SetClockOffset(70000);
  // The expiry event is pushed during a Tick, so moving the clock must be followed by one.
  exchange_->Tick();
  ASSERT_EQ(sink_.expired.size(), 1U);
  EXPECT_EQ(sink_.expired[0].first, lapsed);
  const Json ev = Json::parse(sink_.expired[0].second);
  EXPECT_EQ(ev["e"], "listenKeyExpired");
  // The spacing of live captures, with "E" a string.
  EXPECT_EQ(sink_.expired[0].second, R"({"e": "listenKeyExpired","E": ")" + ev["E"].get<std::string>() +
                                         R"(","listenKey": ")" + lapsed + "\"}");
  EXPECT_FALSE(exchange_->ListenKeyVenue(lapsed));
  EXPECT_EQ(exchange_->ListenKeyVenue(kept), Venue::UsdM);
  // After expiry there is nothing to renew on this market, so the client has to create a new key.
  EXPECT_EQ(Code(Raw("PUT", "/dapi/v1/listenKey", "")), -1125);
  exchange_->SetClockOffset(101000);
  exchange_->Tick();
  ASSERT_EQ(sink_.expired.size(), 2U);
  EXPECT_EQ(sink_.expired[1].first, kept);
  // A new key after expiry; the control path expires everything at once.
  const std::string fresh = ListenKey("/fapi/v1/listenKey");
  EXPECT_NE(fresh, kept);
  // Does not look at age: the key was created a moment ago and is expired all the same, with the
  // usual event to the sink.
  exchange_->ExpireAllListenKeys();
  EXPECT_EQ(sink_.expired.back().first, fresh);
  EXPECT_FALSE(exchange_->ListenKeyVenue(fresh));
}

// The limit is lowered to 4 so that a few requests reach it. Used weight is read from the response
// header and is expected to restart when the minute changes.
TEST_F(SimExchange, RequestWeightLimitAnswers429UntilTheNextMinute) {
  ExchangeConfig c;
  c.requestWeightLimit = 4;
  Start(c);
  // Keeps the test from running over a minute boundary, which would reset the count midway. If the
  // clock stands 45000 ms into a minute, the offset is 60000 - 45000 + 100 = 15100, which puts it
  // 100 ms into the next one.
  const std::int64_t offset = 60000 - exchange_->ServerTimeMs() % 60000 + 100;  // just past a minute's start
  exchange_->SetClockOffset(offset);
  // Gives an empty string for a missing header, so a comparison fails cleanly; only std::stoi
  // further down would throw on it.
  auto header = [](const HttpResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return std::string();
  };
  // This request uses the first unit of the futures budget. The /dapi ping after it therefore
  // reports 2, although it is the first one on that market.
  const HttpResponse info = Raw("GET", "/fapi/v1/exchangeInfo", "", "", std::nullopt);
  EXPECT_EQ(Json::parse(info.body)["rateLimits"][0]["limit"], 4);
  // Futures weigh on their own budget, shared by both venues; spot's is apart.
  EXPECT_EQ(header(Raw("GET", "/dapi/v1/ping", "", "", std::nullopt), "X-MBX-USED-WEIGHT-1M"), "2");
  // Spot starts counting at 1 in spite of the two futures requests. The fourth request reaches the
  // limit exactly and is still answered.
  for (int used = 1; used <= 4; ++used) {
    const HttpResponse r = Raw("GET", "/api/v3/ping", "", "", std::nullopt);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "X-MBX-USED-WEIGHT-1M"), std::to_string(used));
  }
  const HttpResponse refused = Raw("GET", "/api/v3/ping", "", "", std::nullopt);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Code(refused), -1003);
  // The wait is given in whole seconds up to the next minute, so it lies between 1 and 60.
  const int retry = std::stoi(header(refused, "Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // One minute further on, with the same distance to the minute's start, the count begins again
  // and this request is the first.
  exchange_->SetClockOffset(offset + 60000);
  const HttpResponse again = Raw("GET", "/api/v3/ping", "", "", std::nullopt);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(header(again, "X-MBX-USED-WEIGHT-1M"), "1");
}

// Checks the announced limits first and then that one of them is enforced: 300 orders in ten
// seconds.
TEST_F(SimExchange, FuturesRateLimitsAreTheIntegratedOnes) {
  const Json info = Json::parse(Raw("GET", "/dapi/v1/exchangeInfo", "", "", std::nullopt).body);
  EXPECT_EQ(info["rateLimits"], Json::parse(R"([
      {"rateLimitType":"REQUEST_WEIGHT","interval":"MINUTE","intervalNum":1,"limit":2400},
      {"rateLimitType":"ORDERS","interval":"MINUTE","intervalNum":1,"limit":1200},
      {"rateLimitType":"ORDERS","interval":"SECOND","intervalNum":10,"limit":300}])"));
  // 300 orders in ten seconds across both venues, then -1015 until the window ends.
  const std::int64_t offset = 10000 - exchange_->ServerTimeMs() % 10000 + 100;
  exchange_->SetClockOffset(offset);
  // Markets alternate, so each takes 150 orders and neither reaches 300 alone. The refusal after
  // the loop can only come from a shared count. The clock was set just past the start of a
  // ten-second window, which leaves about 9.9 seconds for the loop.
  for (int i = 0; i < 300; ++i) {
    const char* path = i % 2 == 0 ? "/fapi/v1/order" : "/dapi/v1/order";
    const char* query = i % 2 == 0
                            ? "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=30000"
                            : "symbol=BTCUSD_PERP&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=30000";
    // Stops at the first refusal, since all later orders in the window would be refused as well
    // and bury the message.
    ASSERT_EQ(Signed("POST", path, query).status, 200) << i;
  }
  const HttpResponse refused =
      Signed("POST", "/dapi/v1/order",
             "symbol=BTCUSD_PERP&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=30000");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Code(refused), -1015);
}

// Follows deposits and withdrawals through three places that must agree: the account, the pushed
// events and, for futures, the income history. Each deposit is withdrawn again, so the starting
// balance serves as the final check.
TEST_F(SimExchange, TransfersMoveBalancesAndArePushed) {
  ExchangeConfig c;
  c.legacyApi = true;  // a spot listen key to receive on
  Start(c);
  ListenKey("/api/v3/userDataStream");
  ListenKey("/fapi/v1/listenKey");
  // Returns "absent" for an asset that is not listed, so that a missing entry can be told from a
  // zero balance.
  auto freeOf = [this](const std::string& asset) {
    const Json account = SignedOk("GET", "/api/v3/account", "");
    for (const Json& b : account["balances"])
      if (b["asset"] == asset) return b["free"].get<std::string>();
    return std::string("absent");
  };
  const std::string before = freeOf("BTC");

  // Transfer returns an empty string on success and a description of the error otherwise. The sign
  // of the amount gives the direction: negative takes out.
  EXPECT_EQ(exchange_->Transfer(Venue::Spot, "BTC", "1.5"), "");
  const auto updates = sink_.UserEvents("balanceUpdate");
  ASSERT_EQ(updates.size(), 1U);
  EXPECT_EQ(updates[0]["a"], "BTC");
  EXPECT_EQ(updates[0]["d"], "1.50000000");
  EXPECT_TRUE(updates[0]["T"].is_number());
  const auto positions = sink_.UserEvents("outboundAccountPosition");
  ASSERT_EQ(positions.size(), 1U);
  EXPECT_EQ(positions[0]["B"][0]["a"], "BTC");
  EXPECT_EQ(positions[0]["B"][0]["f"], freeOf("BTC"));
  EXPECT_NE(freeOf("BTC"), before);

  EXPECT_EQ(exchange_->Transfer(Venue::Spot, "BTC", "-1.5"), "");
  EXPECT_EQ(sink_.UserEvents("balanceUpdate").back()["d"], "-1.50000000");
  EXPECT_EQ(freeOf("BTC"), before);

  // refused transfers change nothing and push nothing
  const std::size_t pushed = sink_.user.size();
  // Overdrawing, zero, text that is no plain decimal, a ninth decimal, a lowercase or empty asset,
  // a sign without digits, and a number beyond the range. Each must return an error.
  for (const auto& [asset, amount] :
       std::vector<std::pair<std::string, std::string>>{{"BTC", "-100000000"},
                                                        {"BTC", "0"},
                                                        {"BTC", "abc"},
                                                        {"BTC", "1e3"},
                                                        {"BTC", "0.000000001"},
                                                        {"btc", "1"},
                                                        {"", "1"},
                                                        {"BTC", "-"},
                                                        {"BTC", "99999999999999999999"}}) {
    EXPECT_NE(exchange_->Transfer(Venue::Spot, asset, amount), "") << asset << " " << amount;
  }
  // The last argument selects the account by API key, and an unknown key is refused.
  EXPECT_NE(exchange_->Transfer(Venue::Spot, "BTC", "1", "not-a-key"), "");
  EXPECT_NE(exchange_->Transfer(Venue::Spot, "NOSUCH", "-1"), "");
  // The refused withdrawal must not leave an empty entry for the asset in the account.
  EXPECT_EQ(freeOf("NOSUCH"), "absent");
  // Compared with the count taken before the refused transfers, so even a single stray event would
  // be noticed.
  EXPECT_EQ(sink_.user.size(), pushed);
  EXPECT_EQ(freeOf("BTC"), before);

  // futures: the wallet moves, ACCOUNT_UPDATE says why, the income history has the transfer
  const auto wallet = [this] {
    const Json balances = SignedOk("GET", "/fapi/v2/balance", "");
    for (const Json& b : balances)
      if (b["asset"] == "USDT") return b["balance"].get<std::string>();
    return std::string("absent");
  };
  const std::string walletBefore = wallet();
  EXPECT_EQ(exchange_->Transfer(Venue::UsdM, "USDT", "250"), "");
  const Json deposit = sink_.UserEvents("ACCOUNT_UPDATE").back();
  EXPECT_EQ(deposit["a"]["m"], "DEPOSIT");
  EXPECT_EQ(deposit["a"]["B"][0]["a"], "USDT");
  EXPECT_EQ(deposit["a"]["B"][0]["bc"], "250.00000000");
  // A transfer changes the wallet and no position, so the list is present but empty.
  EXPECT_EQ(deposit["a"]["P"], Json::array());
  EXPECT_NE(wallet(), walletBefore);
  const Json income = SignedOk("GET", "/fapi/v1/income", "incomeType=TRANSFER");
  // Read before the withdrawal below, so only the deposit is in the history.
  ASSERT_EQ(income.size(), 1U);
  EXPECT_EQ(income[0]["income"], "250.00000000");
  EXPECT_EQ(exchange_->Transfer(Venue::UsdM, "USDT", "-250"), "");
  EXPECT_EQ(sink_.UserEvents("ACCOUNT_UPDATE").back()["a"]["m"], "WITHDRAW");
  // Taking out the same 250 restores the wallet exactly; no fee is charged on a transfer.
  EXPECT_EQ(wallet(), walletBefore);
  EXPECT_NE(exchange_->Transfer(Venue::UsdM, "USDT", "-100000000"), "");
}

// --- Market streams and data ---------------------------------------------------------------------

std::vector<std::string> Keys(const Json& j) {
  // Collects the field names of a JSON object; key() is not available on arrays. Sorting here and
  // in Sorted makes the comparison independent of the order in which either side lists the names.
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a copy, so the expected lists can stay in a readable order and be const.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Compares complete sets of names, so an extra field fails the test just as a missing one does.
// The futures set lacks five of the spot fields and has "ps" and "st" in addition.
TEST_F(SimExchange, TickerPayloadHasTheExchangeFieldSet) {
  const std::vector<std::string> spotKeys{"e", "E", "s", "p", "P", "w", "x", "c", "Q", "b", "B", "a",
                                          "A", "o", "h", "l", "v", "q", "O", "C", "F", "L", "n"};
  const std::vector<std::string> futuresKeys{"e", "E", "s", "p", "P", "w", "c", "Q", "o",  "h",
                                             "l", "v", "q", "O", "C", "F", "L", "n", "ps", "st"};
  const Json spot = Json::parse(exchange_->TickerPayload(Venue::Spot, "BTCUSDT"));
  EXPECT_EQ(Keys(spot), Sorted(spotKeys));
  EXPECT_EQ(spot["e"], "24hrTicker");
  // Clients depend on the JSON types: these fields must be whole numbers, whereas the prices and
  // quantities in the next loop must be text to keep their decimals.
  for (const char* k : {"E", "O", "C", "F", "L", "n"}) EXPECT_TRUE(spot[k].is_number_integer()) << k;
  for (const char* k : {"p", "P", "w", "x", "c", "Q", "b", "B", "a", "A", "o", "h", "l", "v", "q"}) {
    EXPECT_TRUE(spot[k].is_string()) << k;
  }
  // The window is exactly 24 hours: 24 × 3600 × 1000 = 86400000 ms.
  EXPECT_EQ(spot["C"].get<std::int64_t>() - spot["O"].get<std::int64_t>(), 86400000);
  for (const auto& [venue, symbol] :
       {std::pair{Venue::UsdM, "BTCUSDT"}, std::pair{Venue::CoinM, "BTCUSD_PERP"}}) {
    EXPECT_EQ(Keys(Json::parse(exchange_->TickerPayload(venue, symbol))), Sorted(futuresKeys)) << symbol;
  }
  const Json coin = Json::parse(exchange_->TickerPayload(Venue::CoinM, "BTCUSD_PERP"));
  EXPECT_EQ(coin["ps"], "BTCUSD");
  EXPECT_EQ(coin["st"], 2);
  EXPECT_EQ(Json::parse(exchange_->TickerPayload(Venue::UsdM, "BTCUSDT"))["st"], 1);
  // An unknown symbol gives an empty string, which is not valid JSON, so callers must test for it
  // before parsing.
  EXPECT_EQ(exchange_->TickerPayload(Venue::Spot, "NOPE"), "");
}

// A single Tick is enough to make the wanted streams publish. The loop counts payloads per name
// and checks one telling detail of each kind.
TEST_F(SimExchange, TickPublishesOnlyWantedStreams) {
  sink_.wanted = {"btcusdt@ticker",       "!miniTicker@arr",  "btcusdt@depth5@100ms", "ethusdt@kline_1m",
                  "btcusdt@markPrice@1s", "btcusdt@aggTrade", "btcusdt@depth"};
  exchange_->Tick();
  std::map<std::string, int> seen;
  for (const auto& [name, payload] : sink_.market) {
    ++seen[name];
    const Json j = Json::parse(payload);
    if (name == "btcusdt@ticker") {
      EXPECT_EQ(j["s"], "BTCUSDT");
    }
    if (name == "!miniTicker@arr") {
      EXPECT_GE(j.size(), 2U);
    }
    // Only the payload form with lastUpdateId has a "bids" list to count. The same name also
    // arrives in a form without it, which is skipped.
    if (name == "btcusdt@depth5@100ms" && j.contains("lastUpdateId")) {
      EXPECT_EQ(j["bids"].size(), 5U);
    }
    if (name == "ethusdt@kline_1m") {
      EXPECT_EQ(j["k"]["i"], "1m");
    }
    if (name == "btcusdt@markPrice@1s") {
      EXPECT_EQ(j["e"], "markPriceUpdate");
    }
  }
  // Spot and USD-M both serve most names; the sink is asked per venue.
  EXPECT_EQ(seen["btcusdt@ticker"], 2);
  // Mark prices exist on futures only, so one venue answers this name. The array stream on the
  // next line is served by all three venues.
  EXPECT_EQ(seen["btcusdt@markPrice@1s"], 1);
  EXPECT_EQ(seen["!miniTicker@arr"], 3);
  for (const auto& [name, count] : seen) EXPECT_TRUE(sink_.wanted.count(name)) << name;
}

// Random price movement has to be repeatable from the seed. Each call builds its own exchange and
// sink, so the runs share no state and do not use the fixture's exchange.
TEST_F(SimExchange, SameSeedSamePrices) {
  auto prices = [](std::uint64_t seed) {
    ExchangeConfig c;
    c.seed = seed;
    RecordingSink sink;
    Exchange ex(c, &sink);
    // Several ticks let the prices move away from their start, so that different seeds have a
    // chance to show.
    for (int i = 0; i < 5; ++i) ex.Tick();
    return Json::parse(ex.TickerPayload(Venue::Spot, "ETHUSDT"))["c"].get<std::string>();
  };
  EXPECT_EQ(prices(7), prices(7));
  EXPECT_NE(prices(7), prices(8));
}

// Validity depends on the venue as well as on the name, so several names appear twice with
// opposite results.
TEST_F(SimExchange, StreamNamesPerVenue) {
  struct Case {
    Venue venue;
    const char* name;
    bool valid;
  };
  // Symbols must be lowercase in stream names. Depth allows only certain level counts, and the 500
  // ms speed is refused on spot. In intervals case matters: "1M" is accepted here, while "2d" is
  // not an interval at all. A name needs both a symbol and a type around the at sign.
  const std::vector<Case> cases{
      {Venue::Spot, "btcusdt@ticker", true},
      {Venue::Spot, "BTCUSDT@ticker", false},
      {Venue::Spot, "btcusdt@depth5@100ms", true},
      {Venue::Spot, "btcusdt@depth15", false},
      {Venue::Spot, "btcusdt@depth@500ms", false},
      {Venue::UsdM, "btcusdt@depth@500ms", true},
      {Venue::Spot, "!bookTicker", false},
      {Venue::UsdM, "!bookTicker", true},
      {Venue::Spot, "btcusdt@markPrice", false},
      {Venue::UsdM, "btcusdt@markPrice@1s", true},
      {Venue::CoinM, "btcusd_perp@kline_1M", true},
      {Venue::UsdM, "btcusdt@kline_2d", false},
      {Venue::UsdM, "!forceOrder@arr", true},
      {Venue::Spot, "!ticker@arr", false},  // retired; the legacy exchange still serves it
      {Venue::Spot, "@ticker", false},
      {Venue::Spot, "btcusdt@", false},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange_->IsValidStream(c.venue, c.name), c.valid) << c.name;
}

// Pins the price first, so that the book can be checked around a known value: the best bid must be
// below 50000 and the best ask above it.
TEST_F(SimExchange, MarketDataShapes) {
  exchange_->SetPrice(Venue::Spot, "BTCUSDT", "50000");
  const Json depth = Json::parse(Raw("GET", "/api/v3/depth", "symbol=BTCUSDT&limit=5").body);
  ASSERT_EQ(depth["bids"].size(), 5U);
  EXPECT_LT(std::stod(depth["bids"][0][0].get<std::string>()), 50000.0);
  EXPECT_GT(std::stod(depth["asks"][0][0].get<std::string>()), 50000.0);
  const Json price = Json::parse(Raw("GET", "/api/v3/ticker/price", "symbol=BTCUSDT").body);
  EXPECT_EQ(price, Json::parse(R"({"symbol":"BTCUSDT","price":"50000.00000000"})"));
  const Json klines = Json::parse(Raw("GET", "/api/v3/klines", "symbol=BTCUSDT&interval=1h&limit=3").body);
  ASSERT_EQ(klines.size(), 3U);
  EXPECT_EQ(klines[0].size(), 12U);
  // Candles come oldest first, and neighbouring one-hour candles start 3600000 ms apart.
  EXPECT_EQ(klines[1][0].get<std::int64_t>() - klines[0][0].get<std::int64_t>(), 3600000);
  const Json info = Json::parse(Raw("GET", "/fapi/v1/exchangeInfo", "").body);
  for (const Json& s : info["symbols"]) {
    bool notional = false;
    // Futures name the minimum value "notional" inside the MIN_NOTIONAL filter, and clients look
    // for that field, so filter type and field are checked together.
    for (const Json& f : s["filters"])
      notional = notional || (f["filterType"] == "MIN_NOTIONAL" && f.contains("notional"));
    EXPECT_TRUE(notional) << s["symbol"];
  }
  const Json coin = Json::parse(Raw("GET", "/dapi/v1/exchangeInfo", "").body);
  ASSERT_EQ(coin["symbols"].size(), 2U);
  // The contract size behind the amounts in CoinMarginedPositionsAreCountedInContracts: 10
  // contracts are 1000 USD.
  EXPECT_EQ(coin["symbols"][0]["contractSize"], 100);
  EXPECT_EQ(Raw("GET", "/futures/data/openInterestHist", "symbol=BTCUSDT&period=5m&limit=2").status, 200);
}

// Today's exchange: futures exchange information lists every symbol whatever is asked and no algo-order
// filter; new-order acknowledgements carry no average price or cost; spot lists its percent-price band.
TEST_F(FuturesOrders, TodaysExchangeInformationAndAcknowledgements) {
  // Runs the same steps in both modes and expects most of them to differ. Each round starts a new
  // exchange, so the client id "ours-1" can be used again.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "today");
    StartFutures(legacy);
    const Json info = Json::parse(Raw("GET", "/fapi/v1/exchangeInfo", "symbol=BTCUSDT").body);
    // Although the request names one symbol, today's exchange returns them all, while the legacy
    // one filters. The comparison is negated for that reason.
    EXPECT_EQ(info["symbols"].size() > 1, !legacy);
    bool algoFilter = false;
    for (const Json& f : info["symbols"][0]["filters"])
      algoFilter = algoFilter || f["filterType"] == "MAX_NUM_ALGO_ORDERS";
    EXPECT_EQ(algoFilter, legacy);
    const Json ack = SignedOk("POST", "/fapi/v1/order",
                              "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&newClientOrderId=ours-1");
    EXPECT_EQ(ack["clientOrderId"], "ours-1");
    // Without newOrderRespType the reply is a bare acknowledgement. Only the legacy form includes
    // the price and cost fields in it.
    EXPECT_EQ(ack.contains("avgPrice"), legacy);
    EXPECT_EQ(ack.contains("cumQuote"), legacy);
    const Json result =
        SignedOk("POST", "/fapi/v1/order",
                 "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&newOrderRespType=RESULT");
    // Asking for RESULT gives the average price in both modes, so a client that needs the fill can
    // get it either way. This sell also closes the position opened above.
    EXPECT_EQ(result["avgPrice"], "50000.00");
    // The market order did fill; only its acknowledgement was silent about it. The lookup uses the
    // id chosen by the client.
    EXPECT_EQ(SignedOk("GET", "/fapi/v1/order", "symbol=BTCUSDT&origClientOrderId=ours-1")["status"],
              "FILLED");
    const Json spot = Json::parse(Raw("GET", "/api/v3/exchangeInfo", "symbol=BTCUSDT").body);
    bool band = false;
    for (const Json& f : spot["symbols"][0]["filters"])
      band = band || f["filterType"] == "PERCENT_PRICE_BY_SIDE";
    EXPECT_EQ(band, !legacy);
  }
}

// Ticks, control calls and requests arrive on several threads; the exchange serializes them.
TEST_F(SimExchange, ConcurrentTicksAndRequests) {
  // Wanted streams and an open listen key make the sink busy as well: market payloads come from
  // the ticking thread, and order events can come from both.
  sink_.wanted = {"btcusdt@ticker", "!ticker@arr"};
  ListenKey("/fapi/v1/listenKey");
  std::thread ticker([&] {
    for (int i = 0; i < 100; ++i) {
      exchange_->Tick();
      // The price swings around the limit of 49500 used below. At 50000 a buy order rests, and at
      // 49000 it fills, so fills happen on this thread while the other one is placing orders.
      exchange_->SetPrice(Venue::UsdM, "BTCUSDT", i % 2 == 0 ? "50000" : "49000");
      (void)exchange_->TickerPayload(Venue::Spot, "BTCUSDT");
    }
  });
  // Replies are not checked here, because what each order meets depends on how the threads
  // interleave. The test judges the final state instead.
  for (int i = 0; i < 50; ++i) {
    Signed("POST", "/fapi/v1/order",
           "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=49500");
    Signed("GET", "/fapi/v2/account", "");
  }
  // Must come before the final queries: with the thread still running, an order could fill between
  // the two reads and the sum would not match.
  ticker.join();
  // Every resting order either filled on a dip or still rests.
  const Json open = SignedOk("GET", "/fapi/v1/openOrders", "symbol=BTCUSDT");
  // The explicit limit is far above the 50 orders placed, so the history is not cut short.
  const Json all = SignedOk("GET", "/fapi/v1/allOrders", "symbol=BTCUSDT&limit=1000");
  std::size_t filled = 0;
  for (const Json& o : all) filled += o["status"] == "FILLED" ? 1U : 0U;
  // Holds for any interleaving: an order that was lost, or counted as both open and filled, would
  // break the sum.
  EXPECT_EQ(open.size() + filled, all.size());
}

// A Dec counts units of 0.00000001, so "0.1" is 10000000 and "12" is 1200000000. Using whole
// numbers keeps the amounts exact.
TEST(SimDecimal, ParsesPlainDecimalsOnly) {
  struct Case {
    const char* text;
    exsim::DecParse result;
    // Compared only when parsing succeeds; for the other results the entry is a filler.
    exsim::Dec value;
  };
  using exsim::DecParse;
  // A ninth decimal is accepted if it is zero, because nothing is lost, and is TooPrecise
  // otherwise. Digits are needed on both sides of the point. The value 99999999999 would need
  // about 10^19 units, more than a signed 64-bit number holds, and counts as malformed.
  const std::vector<Case> cases{
      {"0.1", DecParse::Ok, 10000000},
      {"12", DecParse::Ok, 1200000000},
      {"0.100000000", DecParse::Ok, 10000000},
      {"0.000000001", DecParse::TooPrecise, 0},
      {"1.", DecParse::Malformed, 0},
      {".5", DecParse::Malformed, 0},
      {"", DecParse::Malformed, 0},
      {"1e5", DecParse::Malformed, 0},
      {"1.2.3", DecParse::Malformed, 0},
      {"99999999999", DecParse::Malformed, 0},
  };
  for (const Case& c : cases) {
    exsim::Dec v = 0;
    EXPECT_EQ(exsim::ParseDec(c.text, v), c.result) << c.text;
    if (c.result == DecParse::Ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // The second argument is the number of decimals to show. Here -150000000 units are -1.5, padded
  // to "-1.50"; the next line formats the smallest unit with its leading zeros.
  EXPECT_EQ(exsim::FormatDec(-150000000, 2), "-1.50");
  EXPECT_EQ(exsim::FormatDec(1, 8), "0.00000001");
}

}  // namespace
