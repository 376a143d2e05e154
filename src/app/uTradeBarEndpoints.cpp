/*
 * Decides which addresses a login connects to and words the message when it fails. Resolving
 * compares the settings with the built-in defaults and keeps only the differences, so an empty
 * field means "use the default". Apply hands the result to a client, while the two address
 * functions fill the empty fields back in to name the address actually used. The market and test
 * flag given to them should be those the endpoints were resolved for, since the result does not
 * record them.
 */
#include "app/uTradeBarEndpoints.h"

#include <string_view>
#include <utility>

#include "binance/kyrBinance_WSAPI.h"
#include "binance/kyrWebSocket_API_Binance.h"
#include "json/kyrJSON.h"

namespace tradebar {

namespace {

// Returns a reference into aEndpoints, which must outlive its use. No market at all counts as
// spot.
const kyr::TkyrWSBinanceEndpoint& LibraryEndpoint(const kyr::TkyrWSBinanceEndpoints& aEndpoints,
                                                  TkyrBinanceMarket aMarket, bool aTestNet) {
  switch (aMarket) {
    case bmUSDT:
      return aTestNet ? aEndpoints.USDTTestNet : aEndpoints.USDTLive;
    case bmCOIN:
      return aTestNet ? aEndpoints.COINTestNet : aEndpoints.COINLive;
    case bmSpot:
    case bmNone:
      break;
  }
  return aTestNet ? aEndpoints.SpotTestNet : aEndpoints.SpotLive;
}

// The library's endpoint for the market, with the login's overrides in place.
kyr::TkyrWSBinanceEndpoint EffectiveEndpoint(const TTradeBarLoginEndpoints& aEndpoints,
                                             TkyrBinanceMarket aMarket, bool aTestNet) {
  const kyr::TkyrWSBinanceEndpoints defaults;
  // Copied rather than referenced, because the overrides below change it and defaults ends with
  // this function.
  kyr::TkyrWSBinanceEndpoint endpoint = LibraryEndpoint(defaults, aMarket, aTestNet);
  if (!aEndpoints.RESTURL.empty()) endpoint.RESTURL = aEndpoints.RESTURL;
  if (!aEndpoints.StreamURL.empty()) endpoint.StreamURL = aEndpoints.StreamURL;
  return endpoint;
}

}  // namespace

TkyrBinanceMarket TradeBarMarketOf(bool aFutures, int aFuturesContracts) {
  if (!aFutures) return bmSpot;
  return aFuturesContracts == 1 ? bmCOIN : bmUSDT;
}

TTradeBarLoginEndpoints ResolveTradeBarEndpoints(const TTradeBarEndpoints& aSettings,
                                                 TkyrBinanceMarket aMarket, bool aTestNet,
                                                 std::string aRootCertFile) {
  const TTradeBarEndpoints defaults;
  const bool coin = aMarket == bmCOIN;
  // Applied to the settings and to the defaults alike, so both sides of each comparison come from
  // the same field.
  const auto pick = [aMarket, aTestNet, coin](const TTradeBarEndpoints& aFrom, bool aStream) -> std::string {
    if (aMarket == bmSpot || aMarket == bmNone) {
      if (aStream) return aTestNet ? aFrom.SpotStreamTestNet : aFrom.SpotStreamLive;
      return aTestNet ? aFrom.REST.SpotTestNet : aFrom.REST.SpotLive;
    }
    // The futures test net has one REST address for both contract kinds, but a stream address for
    // each.
    if (aTestNet) {
      if (aStream) return coin ? aFrom.COINStreamTestNet : aFrom.USDTStreamTestNet;
      return aFrom.REST.FuturesTestNet;
    }
    if (aStream) return coin ? aFrom.COINStreamLive : aFrom.USDTStreamLive;
    return coin ? aFrom.REST.COINLive : aFrom.REST.USDTLive;
  };
  TTradeBarLoginEndpoints result;
  std::string rest = pick(aSettings, false);
  std::string stream = pick(aSettings, true);
  // REST addresses are compared as plain text, so even a trailing slash makes an override.
  if (rest != pick(defaults, false)) result.RESTURL = std::move(rest);
  // Compared as bases: a default written with its route ("…/market") is still the default.
  const kyr::TkyrWSBinanceStreamBase given = kyr::SplitStreamBase(stream);
  const kyr::TkyrWSBinanceStreamBase standard = kyr::SplitStreamBase(pick(defaults, true));
  const kyr::TkyrWSBinanceEndpoints library;
  // Refers into library, which therefore has to stay alive up to the comparison.
  const std::string& route =
      LibraryEndpoint(library, aMarket == bmNone ? bmSpot : aMarket, aTestNet).StreamRoute;
  // The default base, alone or with the market's own route, leaves StreamURL empty. The same base
  // with another route, or a different base, is an override and is kept as it was written.
  const bool sameRoute = given.Route.empty() || given.Route == route;
  if (given.Base != standard.Base || !sameRoute) result.StreamURL = std::move(stream);
  result.RootCertFile = std::move(aRootCertFile);
  return result;
}

TTradeBarLoginEndpoints ResolveTradeBarEndpoints(const TkyrTradeBarINIFile& aFile, TkyrBinanceMarket aMarket,
                                                 bool aTestNet) {
  TTradeBarLoginEndpoints result =
      ResolveTradeBarEndpoints(ReadTradeBarEndpoints(aFile), aMarket, aTestNet,
                               aFile.ReadString(kEndpointsSection, "RootCertFile", ""));
  const kyr::TkyrBinanceWSAPI_Endpoints defaults;
  // Read on every market: the futures sessions' addresses follow its host when the file names none of
  // their own (one simulator serves every market on one address).
  const std::string& standard = aTestNet ? defaults.SpotWSAPITestNet : defaults.SpotWSAPILive;
  // The standard address is also the fallback, so a missing key and one that repeats the default
  // both leave WSAPIURL empty.
  std::string given =
      aFile.ReadString(kEndpointsSection, aTestNet ? "SpotWSAPITestNet" : "SpotWSAPILive", standard);
  if (given != standard) result.WSAPIURL = std::move(given);
  if (aMarket == bmUSDT || aMarket == bmCOIN) {
    const bool coin = aMarket == bmCOIN;
    const std::string& futures = coin ? (aTestNet ? defaults.COINWSAPITestNet : defaults.COINWSAPILive)
                                      : (aTestNet ? defaults.USDTWSAPITestNet : defaults.USDTWSAPILive);
    // Coin-margined contracts on the test net, for instance, give "COINWSAPITestNet". Unlike REST,
    // each contract kind has its own test key here.
    std::string key = std::string(coin ? "COIN" : "USDT") + (aTestNet ? "WSAPITestNet" : "WSAPILive");
    std::string named = aFile.ReadString(kEndpointsSection, key, futures);
    if (named != futures) result.FuturesWSAPIURL = std::move(named);
  }
  return result;
}

// Empty values are assigned too, so an override from an earlier login does not linger in a reused
// client.
void ApplyTradeBarEndpoints(TkyrBinance& aClient, const TTradeBarLoginEndpoints& aEndpoints) {
  aClient.RESTURL = aEndpoints.RESTURL;
  aClient.StreamURL = aEndpoints.StreamURL;
  aClient.RootCertFile = aEndpoints.RootCertFile;
  aClient.WSAPIURL = aEndpoints.WSAPIURL;
  // Both futures addresses get the one value, since the endpoints were resolved for a single
  // market.
  aClient.WSAPIURL_USDT = aClient.WSAPIURL_COIN = aEndpoints.FuturesWSAPIURL;
}

std::string TradeBarStreamAddress(const TTradeBarLoginEndpoints& aEndpoints, TkyrBinanceMarket aMarket,
                                  bool aTestNet) {
  // Built from the endpoint with overrides in place, so the message names the custom host if there
  // is one.
  return kyr::StreamAddress(EffectiveEndpoint(aEndpoints, aMarket, aTestNet));
}

std::string TradeBarRESTAddress(const TTradeBarLoginEndpoints& aEndpoints, TkyrBinanceMarket aMarket,
                                bool aTestNet) {
  if (!aEndpoints.RESTURL.empty()) return aEndpoints.RESTURL;
  // These defaults come from the REST client's own table, not the stream endpoints used above.
  const kyr::TkyrHTTPBinanceEndpoints defaults;
  switch (aMarket) {
    case bmUSDT:
      return aTestNet ? defaults.FuturesTestNet : defaults.USDTLive;
    case bmCOIN:
      return aTestNet ? defaults.FuturesTestNet : defaults.COINLive;
    case bmSpot:
    case bmNone:
      break;
  }
  return aTestNet ? defaults.SpotTestNet : defaults.SpotLive;
}

std::string DescribeTradeBarLoginFailure(const std::string& aAddress, const std::string& aMessage) {
  std::string_view text = aMessage;
  std::string status;
  if (text.starts_with("HTTP/")) {
    // "HTTP/1.1 400 Bad Request. {…}": the status line up to its point, then the answer.
    const std::size_t space = text.find(' ');
    // The search starts behind the first space so that the point in "HTTP/1.1" does not end it. In
    // "HTTP/1.1 400 Bad Request. {" the space is at 8 and the point at 24, which leaves the 15
    // characters "400 Bad Request".
    const std::size_t end = text.find_first_of(".{", space == std::string_view::npos ? 0 : space + 1);
    status =
        "HTTP " + std::string(text.substr(
                      space + 1, end == std::string_view::npos ? std::string_view::npos : end - space - 1));
    while (!status.empty() && status.back() == ' ') status.pop_back();
    // With neither a point nor a brace the whole text was status and no detail remains.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    if (text.starts_with(".")) text.remove_prefix(1);
    while (text.starts_with(" ")) text.remove_prefix(1);
  }
  // The raw text is the fallback: it stays when the answer is not a JSON object or has no "msg".
  std::string detail(text);
  if (text.starts_with("{")) {
    kyr::TkyrJSON answer;
    answer.Read(text);
    const kyr::TkyrObjectJSON* code = answer.GetNode("code");
    const kyr::TkyrObjectJSON* msg = answer.GetNode("msg");
    if (msg != nullptr) {
      detail = msg->GetValueText();
      // A code of -1022 ends the detail with " (code -1022)"; a code without a message is not
      // used.
      if (code != nullptr) detail += " (code " + code->GetValueText() + ")";
    }
  }
  // No status means the text did not start with an HTTP status line, so nothing is said about an
  // answer.
  if (status.empty()) return aAddress + ": " + detail;
  return aAddress + " answered " + status + (detail.empty() ? "" : ": " + detail);
}

}  // namespace tradebar
