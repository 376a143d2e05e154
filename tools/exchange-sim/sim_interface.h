#pragma once
// The seam between the simulator's network side (listener, HTTP and WebSocket sessions, control paths)
// and its exchange side (markets, accounts, matching, REST answers, stream payloads).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace exsim {

enum class Venue { Spot, UsdM, CoinM };

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string target;  // as received: path plus "?" and query
  std::string path;    // without the query
  std::string query;   // raw text after "?", not decoded
  std::map<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;  // raw body (application/x-www-form-urlencoded for signed POSTs)
};

struct HttpResponse {
  int status = 200;
  std::string body;                                          // JSON text
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers besides Content-Type
};

// Receives what the exchange publishes. Implementations must not block and must not call back into
// the Exchange (they are called while the exchange holds its lock).
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // True when some client listens to this market stream (so the payload is worth building).
  // Stream names are lower-case as on the wire: "btcusdt@ticker", "!ticker@arr", "btcusdt@kline_1m".
  virtual bool Wants(Venue venue, const std::string& streamName) = 0;
  // One market event; payload is the bare event JSON (the sink wraps it for combined streams).
  virtual void PublishMarket(Venue venue, const std::string& streamName, const std::string& payload) = 0;
  // One user data event for the connections of a listen key.
  virtual void PublishUser(const std::string& listenKey, const std::string& payload) = 0;
  // The listen key has expired: payload is the "listenKeyExpired" event; the sink sends it to the key's
  // connections, which stay open but get no more events of that key.
  virtual void ListenKeyExpired(const std::string& listenKey, const std::string& payload) = 0;
};

// One request of the spot WebSocket API after its JSON is read: the params as name and value texts (a
// JSON string unquoted, any other value as its compact JSON text) and the REST operation that does the
// work (empty when the request only authenticates, as the user data subscription does).
struct WsApiRequest {
  std::vector<std::pair<std::string, std::string>> params;
  std::string restMethod;
  std::string restPath;
  bool isSigned = true;
  bool apiKeyOnly = false;  // the account by its apiKey alone, no signature (futures user data streams)
};

struct ExchangeConfig {
  std::vector<std::string> symbols{"BTCUSDT", "ETHUSDT", "BNBBTC"};
  std::uint64_t seed = 1;
  int tickMs = 1000;
  std::string apiKey;  // the demo pair when empty (printed at start)
  std::string apiSecret;
  bool legacyApi = false;  // the older exchange: spot listen keys, conditional orders on /fapi/v1/order
  int listenKeyValiditySeconds = 3600;  // 60 minutes on the real exchange
  // The expiry event as the exchange's connector models it (no blanks, "E" a number) instead of the
  // spacing live captures show ({"e": "listenKeyExpired","E": "…","listenKey": "…"}).
  bool compactExpiry = false;
  int requestWeightLimit = 6000;  // REST request weight per minute (each request weighs 1); 0 = no limit
};

class Exchange {
 public:
  Exchange(ExchangeConfig config, StreamSink* sink);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const ExchangeConfig& Config() const;
  // Every REST path under /api, /fapi, /dapi and /futures/data. Thread-safe.
  HttpResponse HandleRest(const HttpRequest& request);
  // One market step: prices move, market streams are published, resting and stop orders are checked,
  // listen keys past their validity expire. Called every tickMs by the network side.
  void Tick();
  // Control: set a symbol's price now (publishes and matches like a tick).
  bool SetPrice(Venue venue, const std::string& symbol, const std::string& price);
  // Control: expire every listen key now.
  void ExpireAllListenKeys();
  // Control: a deposit (amount > 0) or withdrawal (amount < 0) of an asset on the venue's wallet of the
  // account, pushed on its user data streams (spot: balanceUpdate and outboundAccountPosition; futures:
  // ACCOUNT_UPDATE with reason DEPOSIT or WITHDRAW). amount is signed decimal text. An empty apiKey means
  // the first account. Returns an empty string, or why nothing was changed.
  std::string Transfer(Venue venue, const std::string& asset, const std::string& amount,
                       const std::string& apiKey = {});
  // Which venue a valid listen key belongs to (for /ws/<listenKey> and /private/ws?listenKey=).
  std::optional<Venue> ListenKeyVenue(const std::string& listenKey) const;
  // True when the stream name is one the venue serves ("btcusdt@ticker", "!miniTicker@arr", ...).
  bool IsValidStream(Venue venue, const std::string& streamName) const;
  // The current 24-hour ticker event of a symbol (blast mode), bare event JSON.
  std::string TickerPayload(Venue venue, const std::string& symbol) const;
  // Control: shift the server clock by offsetMs against the system clock (timestamp and recvWindow
  // checks, listen-key validity, event times).
  void SetClockOffset(std::int64_t offsetMs);
  // The server clock in Unix milliseconds.
  std::int64_t ServerTimeMs() const;

  // The WebSocket APIs (spot and futures). A signed request is checked as the WebSocket API signs (params
  // sorted by name, raw values) and then handled as the REST operation it names; the answer is that
  // operation's. With userStream set, a successful request also opens a user data stream of the key's
  // account: its events go to the sink as user publications under the name written to *userStream.
  HttpResponse HandleWsApi(const WsApiRequest& request, std::string* userStream = nullptr);
  void CloseUserStream(const std::string& name);
  // Control: every user data stream of the WebSocket API ends now with eventStreamTerminated.
  std::size_t TerminateUserStreams();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace exsim
