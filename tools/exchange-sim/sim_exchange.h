#pragma once
// The state behind exsim::Exchange, shared by the REST handlers, the matching and the stream payloads.
// Every member is guarded by Core::mutex; the handlers run with it held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_account.h"
#include "sim_auth.h"
#include "sim_interface.h"
#include "sim_market.h"

namespace exsim {

using Json = nlohmann::ordered_json;

// The documentation's example pair: served by default so that demo clients work out of the box.
inline constexpr const char* kDemoApiKey = "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A";
inline constexpr const char* kDemoApiSecret =
    "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

enum class Security { None, ApiKey, Signed };

struct RestCall {
  const HttpRequest& request;
  Params params;
  Venue venue = Venue::Spot;
  Account* account = nullptr;
  std::int64_t now = 0;
  std::string path;                                          // the request path
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  int status = 200;
};

// The futures weight budget per minute, shared by /fapi and /dapi: the exchange's 2400, or the configured
// limit when that is smaller (0, no limit, lifts both).
inline int FuturesWeightLimit(const ExchangeConfig& config) {
  return config.requestWeightLimit > 0 && config.requestWeightLimit < 2400 ? config.requestWeightLimit
         : config.requestWeightLimit > 0                                   ? 2400
                                                                           : 0;
}
inline constexpr int kFuturesOrders10s = 300;
inline constexpr int kFuturesOrders1m = 1200;

class Core;
using Handler = std::function<Json(Core&, RestCall&)>;

struct Route {
  Venue venue = Venue::Spot;
  Security security = Security::None;
  Handler handler;
  bool placesOrder = false;
};

struct ListenKeyState {
  Venue venue = Venue::Spot;
  Account* account = nullptr;
  std::int64_t expiresAt = 0;
};

class Core {
 public:
  Core(ExchangeConfig config, StreamSink* sink);

  mutable std::mutex mutex;
  ExchangeConfig config;
  StreamSink* sink;
  std::int64_t clockOffset = 0;
  std::map<std::string, Route> routes;  // "METHOD /path"
  std::map<std::string, std::unique_ptr<Market>> markets[3];
  std::vector<std::unique_ptr<Account>> accounts;
  std::map<std::string, ListenKeyState> listenKeys;
  std::map<std::string, Account*> wsApiUserStreams;  // spot user data of WebSocket API subscriptions
  std::int64_t nextUserStream = 1;
  std::int64_t nextOrderId = 1000001;
  std::int64_t nextListId = 1;
  std::int64_t nextAlgoId = 5000001;
  std::int64_t nextTranId = 9000001;
  struct WeightBudget {
    std::int64_t minute = 0;  // the window's number (minutes, or 10-second steps)
    int used = 0;
  };
  WeightBudget spotWeight;
  WeightBudget futuresWeight;  // /fapi and /dapi together
  WeightBudget futuresOrders10s;
  WeightBudget futuresOrders1m;
  std::int64_t ordersWindow10s = 0;
  int orders10s = 0;

  std::int64_t Now() const;
  void AddRoute(const std::string& method, const std::string& path, Venue venue, Security security,
                Handler handler, bool placesOrder = false);
  // signatureChecked: the caller verified the request's signature (or its session) in a form of its
  // own, so a signed route checks the timestamp and window alone.
  HttpResponse Handle(const HttpRequest& request, bool signatureChecked = false);

  Market* FindMarket(Venue venue, const std::string& symbol);
  // The market named by the symbol parameter (-1102, -1100, -1121 on failure).
  Market& RequireMarket(RestCall& call);
  Market& CheckSymbol(Venue venue, const std::string& symbol);
  std::vector<Market*> MarketsOf(Venue venue);
  Account* AccountByKey(const std::string& key);

  // User data: every listen key of the account and venue gets the payload (spot: every WebSocket API
  // subscription of the account too).
  void PublishUser(const Account& account, Venue venue, const Json& payload);
  bool WantsMarket(Venue venue, const std::string& stream);
  void PublishMarket(Venue venue, const std::string& stream, const Json& payload);

  // One step of everything (Tick) and the reaction to a price change of one market.
  void Tick();
  void PublishMarketStreams(Market& m, std::int64_t now);
  void PublishArrays(Venue venue, std::int64_t now);
  void ExpireListenKeys(bool all);
  std::string NewListenKey();

  // Matching (sim_orders.cpp).
  void MatchMarket(Market& m, std::int64_t now);
  // Places a validated order: fills at once, rests or waits for its trigger; emits the user events.
  void PlaceOrder(Account& account, Order& order, Market& m, std::int64_t now);
  void CancelOrder(Account& account, Order& order, std::int64_t now, const std::string& status = "CANCELED");
  void FillOrder(Account& account, Order& order, Market& m, Dec fillPrice, bool maker, std::int64_t now);
  bool SpotLock(Account& account, Order& order, Market& m);
  void SpotUnlock(Account& account, Order& order, Market& m);
  void EmitOrderEvent(Account& account, const Order& order, const std::string& execType, Dec lastQty,
                      Dec lastPrice, Dec commission, const std::string& commissionAsset, std::int64_t tradeId,
                      bool maker, std::int64_t now);
  void EmitSpotBalances(Account& account, const std::vector<std::string>& assets, std::int64_t now);
  void EmitFuturesAccount(Account& account, Venue venue, const std::string& symbol,
                          const std::string& positionSide, const std::string& reason, std::int64_t now);
  void TriggerAlgo(Account& account, AlgoOrder& algo, Market& m, std::int64_t now);
  void FinishListLeg(Account& account, Order& filled, std::int64_t now);
  // Futures money of an account: unrealized profit of a position at the mark price, margin in use.
  Dec Unrealized(const Position& p, const Market& m) const;
  Dec InitialMargin(const Account& account, Venue venue, const Position& p, const Market& m) const;
  Dec OpenOrderMargin(const Account& account, Venue venue, const std::string& asset);
  Dec AvailableBalance(Account& account, Venue venue, const std::string& asset);
  std::string MarginAsset(const Market& m) const;
};

}  // namespace exsim
