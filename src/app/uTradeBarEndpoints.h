// Which exchange addresses a login uses, from the settings file's [ENDPOINTS] and the market chosen.
#pragma once

#include <string>

#include "app/uTradeBarBinance.h"
#include "app/uTradeBarINIFiles.h"

namespace tradebar {

// The market of a login: spot, or futures with USDT-margined (any contracts index but 1) or coin-margined
// (index 1) contracts.
TkyrBinanceMarket TradeBarMarketOf(bool aFutures, int aFuturesContracts);

// The addresses of one login. Empty REST or stream values leave the client's own, which know the
// exchange's current routes; the stream value is a base in the sense of SplitStreamBase (the client adds
// the market's route and "/ws").
struct TTradeBarLoginEndpoints {
  std::string RESTURL;
  std::string StreamURL;
  std::string RootCertFile;  // an extra trusted root, beside the system's
  // The spot WebSocket API that carries the spot user data ([ENDPOINTS] SpotWSAPILive/SpotWSAPITestNet);
  // empty: the exchange's.
  std::string WSAPIURL;
  // The futures WebSocket API of the market (orders over a session), when the file names one
  // ([ENDPOINTS] USDTWSAPILive, COINWSAPILive and their TestNet keys); "" follows the spot address's host.
  std::string FuturesWSAPIURL;
};

// Only values that differ from the exchange's own addresses are overrides.
TTradeBarLoginEndpoints ResolveTradeBarEndpoints(const TTradeBarEndpoints& aSettings,
                                                 TkyrBinanceMarket aMarket, bool aTestNet,
                                                 std::string aRootCertFile);
// The same, read from the settings file ([ENDPOINTS] and its RootCertFile).
TTradeBarLoginEndpoints ResolveTradeBarEndpoints(const TkyrTradeBarINIFile& aFile, TkyrBinanceMarket aMarket,
                                                 bool aTestNet);
void ApplyTradeBarEndpoints(TkyrBinance& aClient, const TTradeBarLoginEndpoints& aEndpoints);

// The address a login of aMarket connects its stream to, for a message that says where it failed.
std::string TradeBarStreamAddress(const TTradeBarLoginEndpoints& aEndpoints, TkyrBinanceMarket aMarket,
                                  bool aTestNet);
std::string TradeBarRESTAddress(const TTradeBarLoginEndpoints& aEndpoints, TkyrBinanceMarket aMarket,
                                bool aTestNet);

// Why a login failed, after the sentence the dialog shows: the address asked and what it answered, the
// HTTP status and the exchange's code and text where the answer carries them ("https://h answered HTTP 400
// Bad Request: Signature for this request is not valid. (code -1022)").
std::string DescribeTradeBarLoginFailure(const std::string& aAddress, const std::string& aMessage);

}  // namespace tradebar
