// The exchange simulator's side of a REST request, after the HTTP layer has read it: parameter decoding,
// the key and signature checks, and every route's handler. The first byte holds flags: 1 sends the
// account's API key, 2 signs the request (timestamp and signature appended as a client would), 4 puts the
// signed parameters in the body instead of the query, 8 runs the older exchange (--legacy-api). The rest is
// "METHOD target", header lines "Name: value", an empty line and the body.
// Every request gets an answer in the exchange's own form: no exception, a status an exchange sends, a JSON
// body (an HTML page only as the proxy's), and never the catch-all "unknown error" of a handler that failed
// on what it was sent.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "sim_auth.h"
#include "sim_interface.h"

namespace {

constexpr const char* kApiKey = "fuzzKey0123456789";
constexpr const char* kSecret = "fuzzSecret0123456789";

std::string_view NextLine(std::string_view& aRest) {
  const std::size_t eol = aRest.find('\n');
  std::string_view line = aRest.substr(0, eol);
  aRest = eol == std::string_view::npos ? std::string_view() : aRest.substr(eol + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// An exchange starts with two days of history per market, which takes far longer than a request: one
// serves this many requests before a fresh one replaces it, so what it holds stays small.
constexpr int kRequestsPerExchange = 500;

exsim::Exchange& ExchangeFor(bool aLegacy) {
  static std::unique_ptr<exsim::Exchange> exchanges[2];
  static int served[2] = {0, 0};
  std::unique_ptr<exsim::Exchange>& exchange = exchanges[aLegacy ? 1 : 0];
  if (!exchange || ++served[aLegacy ? 1 : 0] % kRequestsPerExchange == 0) {
    exsim::ExchangeConfig config;
    config.symbols = {"BTCUSDT", "BNBBTC"};
    config.apiKey = kApiKey;
    config.apiSecret = kSecret;
    config.legacyApi = aLegacy;
    config.requestWeightLimit = 0;
    exchange = std::make_unique<exsim::Exchange>(config, nullptr);
  }
  return *exchange;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 1) return 0;
  const std::uint8_t flags = aData[0];
  std::string_view rest(reinterpret_cast<const char*>(aData) + 1, aSize - 1);

  exsim::HttpRequest request;
  const std::string_view start = NextLine(rest);
  const std::size_t space = start.find(' ');
  if (space == std::string_view::npos) return 0;
  request.method = std::string(start.substr(0, space));
  request.target = std::string(start.substr(space + 1));
  for (std::string_view line = NextLine(rest); !line.empty(); line = NextLine(rest)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    auto [it, inserted] = request.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
    if (!inserted) it->second += ", " + std::string(value);
  }
  request.body = std::string(rest);
  if ((flags & 1) != 0) request.headers["X-MBX-APIKEY"] = kApiKey;

  exsim::Exchange& exchange = ExchangeFor((flags & 8) != 0);
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  if ((flags & 2) != 0) {
    std::string& signedPart = (flags & 4) != 0 ? request.body : request.query;
    if (!signedPart.empty()) signedPart += '&';
    signedPart += "timestamp=" + std::to_string(exchange.ServerTimeMs());
    signedPart +=
        "&signature=" + exsim::HmacSha256Hex(kSecret, exsim::SignedPayload(request.query, request.body));
    request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
  }

  exsim::HttpResponse response;
  try {
    response = exchange.HandleRest(request);
  } catch (...) {
    std::abort();
  }
  if (response.status < 200 || response.status > 599) std::abort();
  bool html = false;
  for (const auto& [name, value] : response.headers) html = html || value == "text/html";
  if (!html && !nlohmann::json::accept(response.body)) std::abort();
  if (response.body.find("An unknown error occurred") != std::string::npos) std::abort();
  return 0;
}
