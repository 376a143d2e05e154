#pragma once
// The spot WebSocket API (/ws-api/v3) of one connection: requests with ids read from JSON, mapped onto
// the exchange's operations, answered in the API's own shape with its rate-limit arrays; user data
// subscriptions and the wrapping of the events they carry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim_interface.h"

namespace exsim {

inline constexpr const char* kWsApiPath = "/ws-api/v3";
inline constexpr const char* kWsFapiPath = "/ws-fapi/v1";
inline constexpr const char* kWsDapiPath = "/ws-dapi/v1";

inline const char* WsApiPath(Venue venue) {
  return venue == Venue::UsdM ? kWsFapiPath : venue == Venue::CoinM ? kWsDapiPath : kWsApiPath;
}

struct WsApiSession {
  Venue venue = Venue::Spot;  // spot /ws-api/v3, USDT-M /ws-fapi/v1, COIN-M /ws-dapi/v1
  std::int64_t connectedSince = 0;
  std::map<std::int64_t, std::string> subscriptions;  // subscription id → the exchange's user stream
  std::int64_t nextSubscriptionId = 0;
};

// What one request did, for the connection to carry out after its answer.
struct WsApiStep {
  std::string method;  // as sent (empty when the request could not be read)
  std::string answer;
  std::vector<std::string> opened;                           // user streams to listen to
  std::vector<std::pair<std::int64_t, std::string>> closed;  // subscriptions the request ended
};

WsApiStep HandleWsApiRequest(Exchange& exchange, WsApiSession& session, const std::string& text);

// An event as a WebSocket API connection carries it: {"subscriptionId":N,"event":…} for user data,
// {"event":…} for a connection-level one.
std::string WrapWsApiEvent(std::optional<std::int64_t> subscriptionId, const std::string& event);

// The subscription a user stream belongs to.
std::optional<std::int64_t> SubscriptionOf(const WsApiSession& session, const std::string& stream);

}  // namespace exsim
