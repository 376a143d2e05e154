/*
 * Answers one WebSocket API text message at a time by turning it into a call on the exchange and
 * wrapping the outcome in an envelope with the request's id and status. Methods with a REST
 * counterpart are looked up in a table per venue and leave the session alone; the spot session and
 * subscription methods are handled one by one afterwards and read or change the session. The
 * returned step carries the answer text and also names the user streams opened or closed, so the
 * caller can follow the session's subscriptions.
 */
#include "sim_wsapi.h"

#include <nlohmann/json.hpp>

namespace exsim {

using Json = nlohmann::ordered_json;

namespace {

// One row ties a WebSocket method to the REST call that serves it. The two flags are copied
// unchanged into the request; apiKeyOnly defaults to false, so just the listen key rows spell it
// out.
struct MethodRoute {
  const char* method;
  const char* restMethod;
  const char* restPath;
  bool isSigned;
  bool apiKeyOnly = false;
};

// The spot table is searched before the session and subscription methods are tried, so a row added
// here under one of their names would take that method over.
constexpr MethodRoute kRoutes[] = {
    {"ping", "GET", "/api/v3/ping", false},
    {"time", "GET", "/api/v3/time", false},
    {"order.place", "POST", "/api/v3/order", true},
    {"order.cancel", "DELETE", "/api/v3/order", true},
    {"order.status", "GET", "/api/v3/order", true},
    {"openOrders.status", "GET", "/api/v3/openOrders", true},
    {"openOrders.cancelAll", "DELETE", "/api/v3/openOrders", true},
};

// The futures WebSocket APIs have no cancel-all; conditional orders go through the USDT-M one only
// (COIN-M keeps them on REST).
constexpr MethodRoute kUsdmRoutes[] = {
    {"ping", "GET", "/fapi/v1/ping", false},
    {"time", "GET", "/fapi/v1/time", false},
    {"order.place", "POST", "/fapi/v1/order", true},
    {"order.cancel", "DELETE", "/fapi/v1/order", true},
    {"order.status", "GET", "/fapi/v1/order", true},
    {"algoOrder.place", "POST", "/fapi/v1/algoOrder", true},
    {"algoOrder.cancel", "DELETE", "/fapi/v1/algoOrder", true},
    {"account.status", "GET", "/fapi/v3/account", true},
    {"account.balance", "GET", "/fapi/v3/balance", true},
    {"account.position", "GET", "/fapi/v3/positionRisk", true},
    {"userDataStream.start", "POST", "/fapi/v1/listenKey", false, true},
    {"userDataStream.ping", "PUT", "/fapi/v1/listenKey", false, true},
    {"userDataStream.stop", "DELETE", "/fapi/v1/listenKey", false, true},
};

// Without algoOrder rows, those methods find no route on COIN-M and end in the -1020 refusal.
constexpr MethodRoute kCoinmRoutes[] = {
    {"ping", "GET", "/dapi/v1/ping", false},
    {"time", "GET", "/dapi/v1/time", false},
    {"order.place", "POST", "/dapi/v1/order", true},
    {"order.cancel", "DELETE", "/dapi/v1/order", true},
    {"order.status", "GET", "/dapi/v1/order", true},
    {"account.status", "GET", "/dapi/v1/account", true},
    {"account.balance", "GET", "/dapi/v1/balance", true},
    {"account.position", "GET", "/dapi/v1/positionRisk", true},
    {"userDataStream.start", "POST", "/dapi/v1/listenKey", false, true},
    {"userDataStream.ping", "PUT", "/dapi/v1/listenKey", false, true},
    {"userDataStream.stop", "DELETE", "/dapi/v1/listenKey", false, true},
};

// Taking the array by reference lets N be deduced for tables of different lengths. The match is
// exact and case-sensitive, and the returned pointer stays valid because the tables have static
// storage.
template <std::size_t N>
const MethodRoute* FindRoute(const MethodRoute (&routes)[N], const std::string& method) {
  for (const MethodRoute& route : routes) {
    if (method == route.method) return &route;
  }
  return nullptr;
}

const MethodRoute* RouteOf(Venue venue, const std::string& method) {
  switch (venue) {
    case Venue::UsdM:
      return FindRoute(kUsdmRoutes, method);
    case Venue::CoinM:
      return FindRoute(kCoinmRoutes, method);
    case Venue::Spot:
      break;
  }
  return FindRoute(kRoutes, method);
}

// Exchange parameters are text: a JSON string is passed without its quotes, other values as their
// JSON form, so 0.5 becomes "0.5" and true becomes "true".
std::string Text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

Json ErrorObject(int code, const std::string& msg) {
  return Json{{"code", code}, {"msg", msg}};
}

// The exchange's weight and order counters, as the answer's rateLimits.
Json RateLimits(const Exchange& exchange, const HttpResponse& response) {
  // Stays empty when the response has neither counter header, and the answer then has no
  // rateLimits member. A counter's value must be a decimal number, since std::stoll throws
  // otherwise.
  Json limits = Json::array();
  for (const auto& [name, value] : response.headers) {
    if (name == "X-MBX-USED-WEIGHT-1M") {
      limits.push_back(
          {{"rateLimitType", "REQUEST_WEIGHT"},
           {"interval", "MINUTE"},
           {"intervalNum", 1},
           {"limit", exchange.Config().requestWeightLimit > 0 ? exchange.Config().requestWeightLimit
                                                              : 6000},  // as exchangeInfo says
           {"count", std::stoll(value)}});
    } else if (name == "X-MBX-ORDER-COUNT-10S") {
      limits.push_back({{"rateLimitType", "ORDERS"},
                        {"interval", "SECOND"},
                        {"intervalNum", 10},
                        {"limit", 100},
                        {"count", std::stoll(value)}});
    }
  }
  return limits;
}

std::string Answer(const Json& id, int status, Json payload, Json rateLimits) {
  Json out{{"id", id}, {"status", status}};
  // The status alone picks the member name: 200 gives "result", anything else "error".
  out[status == 200 ? "result" : "error"] = std::move(payload);
  if (!rateLimits.empty()) out["rateLimits"] = std::move(rateLimits);
  // The replace handler puts U+FFFD in place of invalid UTF-8, for instance in an echoed id; the
  // default handler would throw.
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A null result means that the response's own body is the result; a non-null one replaces the
// body, but only when the status is 200, so an error keeps the exchange's code and message.
std::string FromResponse(const Exchange& exchange, const Json& id, const HttpResponse& response,
                         Json result = nullptr) {
  if (response.status == 200 && result.is_null()) {
    // A successful answer's body is the exchange's own compact JSON: it goes into the answer as it is,
    // in the order Answer writes its members, rather than being read and written a second time.
    const Json limits = RateLimits(exchange, response);
    std::string out = R"({"id":)";
    out += id.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += R"(,"status":200,"result":)";
    // The body is not checked here, so it has to be complete JSON. With id 7, body {"a":1} and no
    // counters the answer is {"id":7,"status":200,"result":{"a":1}}.
    out += response.body;
    if (!limits.empty()) {
      out += R"(,"rateLimits":)";
      out += limits.dump();
    }
    out += '}';
    return out;
  }
  // Parsing without exceptions yields a discarded value for an empty or non-JSON body, which then
  // becomes the general -1000 error.
  Json body = Json::parse(response.body, nullptr, false);
  if (body.is_discarded())
    body = ErrorObject(-1000, "An unknown error occurred while processing the request.");
  if (response.status == 200 && !result.is_null()) body = std::move(result);
  return Answer(id, response.status, std::move(body), RateLimits(exchange, response));
}

// Describes the session as it is at the moment of the call, so logon and logout must change the
// session first. Without a logon key both apiKey and authorizedSince are null.
Json SessionStatus(const Exchange& exchange, const WsApiSession& session) {
  const bool logged = !session.logonKey.empty();
  return Json{{"apiKey", logged ? Json(session.logonKey) : Json()},
              {"authorizedSince", logged ? Json(session.authorizedSince) : Json()},
              {"connectedSince", session.connectedSince},
              {"returnRateLimits", true},
              {"serverTime", exchange.ServerTimeMs()},
              {"userDataStream", !session.subscriptions.empty()}};
}

}  // namespace

// The event is inserted unparsed and must already be JSON. With id 3 and event {"e":"x"} the text
// is {"subscriptionId":3,"event":{"e":"x"}}; without an id the first member is left out.
std::string WrapWsApiEvent(std::optional<std::int64_t> subscriptionId, const std::string& event) {
  std::string out = "{";
  if (subscriptionId) out += R"("subscriptionId":)" + std::to_string(*subscriptionId) + ",";
  out += R"("event":)";
  out += event;
  out += '}';
  return out;
}

// The map is keyed by id, so finding a stream means walking its entries; if several ids hold the
// same stream, the first one met is returned.
std::optional<std::int64_t> SubscriptionOf(const WsApiSession& session, const std::string& stream) {
  for (const auto& [id, name] : session.subscriptions) {
    if (name == stream) return id;
  }
  return std::nullopt;
}

WsApiStep HandleWsApiRequest(Exchange& exchange, WsApiSession& session, const std::string& text) {
  WsApiStep step;
  const Json request = Json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    step.answer =
        Answer(nullptr, 400, ErrorObject(-1000, "Invalid JSON: the request is not a JSON object."), {});
    return step;
  }
  // The id is echoed in whatever JSON type the client used, and is null when absent. Reading the
  // method as Json too lets a wrong type reach the check below instead of throwing.
  const Json id = request.value("id", Json());
  const Json method = request.value("method", Json());
  if (!method.is_string() || method.get<std::string>().empty()) {
    step.answer = Answer(
        id, 400,
        ErrorObject(-1102, "Mandatory parameter 'method' was not sent, was empty/null, or malformed."), {});
    return step;
  }
  step.method = method.get<std::string>();
  // Missing params count as an empty object, but an explicit null is not an object and is refused.
  const Json params = request.value("params", Json::object());
  if (!params.is_object()) {
    step.answer = Answer(id, 400, ErrorObject(-1104, "Parameter 'params' must be an object."), {});
    return step;
  }
  WsApiRequest call;
  call.sessionKey = session.logonKey;
  for (const auto& [name, value] : params.items()) {
    // A parameter sent as null is dropped, as though the client had not sent it.
    if (!value.is_null()) call.params.emplace_back(name, Text(value));
  }

  if (const MethodRoute* route = RouteOf(session.venue, step.method)) {
    call.restMethod = route->restMethod;
    call.restPath = route->restPath;
    call.isSigned = route->isSigned;
    call.apiKeyOnly = route->apiKeyOnly;
    const HttpResponse response = exchange.HandleWsApi(call);
    // Ping answers with an empty object whatever the exchange's body holds; other methods pass
    // null and keep that body.
    step.answer = FromResponse(exchange, id, response, step.method == "ping" ? Json::object() : Json());
    return step;
  }
  // The session and user data subscription methods are the spot WebSocket API's alone.
  if (session.venue != Venue::Spot) {
    step.answer = Answer(id, 400, ErrorObject(-1020, "This operation is not supported."), {});
    return step;
  }

  // After a session.logon the subscription needs no parameters: the session's key is the account's.
  if (step.method == "userDataStream.subscribe.signature" ||
      (step.method == "userDataStream.subscribe" && !session.logonKey.empty())) {
    std::string stream;
    // The exchange reports the account's stream through the pointer. Unless the status is 200 and
    // a stream was given, the session stays as it was.
    const HttpResponse response = exchange.HandleWsApi(call, &stream);
    if (response.status != 200 || stream.empty()) {
      step.answer = FromResponse(exchange, id, response);
      return step;
    }
    // Ids only count up within a session, so a closed subscription's id is not handed out again:
    // if the counter stands at 4, this one gets 4 and the next 5.
    const std::int64_t subscription = session.nextSubscriptionId++;
    session.subscriptions[subscription] = stream;
    step.opened.push_back(stream);
    step.answer = FromResponse(exchange, id, response, Json{{"subscriptionId", subscription}});
    return step;
  }
  if (step.method == "userDataStream.unsubscribe") {
    const auto given = params.find("subscriptionId");
    // Without an id every subscription is closed. The entries are copied into the step before the
    // map is cleared, and the request succeeds even when there were none.
    if (given == params.end()) {
      for (const auto& entry : session.subscriptions) step.closed.emplace_back(entry);
      session.subscriptions.clear();
    } else {
      // An id that is not an integer, such as "3" in quotes, is treated like an unknown one and
      // gets the same -1130 refusal.
      const auto found = given->is_number_integer() ? session.subscriptions.find(given->get<std::int64_t>())
                                                    : session.subscriptions.end();
      if (found == session.subscriptions.end()) {
        step.answer =
            Answer(id, 400, ErrorObject(-1130, "Invalid data sent for a parameter: subscriptionId."), {});
        return step;
      }
      // The copy has to come before the erase, which invalidates the iterator.
      step.closed.emplace_back(*found);
      session.subscriptions.erase(found);
    }
    step.answer = Answer(id, 200, Json::object(), {});
    return step;
  }
  if (step.method == "session.subscriptions") {
    Json list = Json::array();
    for (const auto& [subscription, stream] : session.subscriptions)
      list.push_back({{"subscriptionId", subscription}});
    step.answer = Answer(id, 200, std::move(list), {});
    return step;
  }
  if (step.method == "session.logon") {
    // Only Ed25519 keys may log on: a request that passes the key and signature checks with another
    // kind of key is refused for its key type.
    call.isSigned = true;
    // Dropping the key of an earlier logon makes this call rest on the request's own parameters.
    call.sessionKey.clear();
    HttpResponse response = exchange.HandleWsApi(call);
    const auto key = params.find("apiKey");
    // The kind stays empty when apiKey is missing or not a string. The check below then turns even
    // a 200 into a 400, which guarantees that key can be dereferenced once the status is still
    // 200.
    const std::string kind =
        key != params.end() && key->is_string() ? exchange.KeyKindOf(key->get<std::string>()) : "";
    if (response.status == 200 && kind != "Ed25519") {
      response.status = 400;
      response.body = ErrorObject(-4056, kind == "RSA" ? "RSA API key is not supported."
                                                       : "HMAC_SHA256 API key is not supported.")
                          .dump();
    }
    if (response.status == 200) {
      // Reached only on success, so a failed logon leaves an earlier one in force. Both fields are
      // set before SessionStatus reads them for the answer.
      session.logonKey = key->get<std::string>();
      session.authorizedSince = exchange.ServerTimeMs();
      step.answer = FromResponse(exchange, id, response, SessionStatus(exchange, session));
      return step;
    }
    step.answer = FromResponse(exchange, id, response);
    return step;
  }
  // Logout clears the key and its time but keeps the subscriptions, then shares the status answer
  // below, which therefore shows a null apiKey and may still report userDataStream as true.
  if (step.method == "session.logout") {
    session.logonKey.clear();
    session.authorizedSince = 0;
  }
  if (step.method == "session.status" || step.method == "session.logout") {
    step.answer = Answer(id, 200, SessionStatus(exchange, session), {});
    return step;
  }
  // Only a session without a logon gets here, because the logged-on case was served above.
  if (step.method == "userDataStream.subscribe") {
    step.answer = Answer(id, 401, ErrorObject(-1002, "You are not authorized to execute this request."), {});
    return step;
  }
  step.answer = Answer(id, 400, ErrorObject(-1020, "This operation is not supported."), {});
  return step;
}

}  // namespace exsim
