// The exchange's REST clients: request core and signing, the shared market data, spot and futures.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kyrBase_SecureMemory.h"
#include "binance/kyrBinance_Signer.h"
#include "binance/kyrBinance_UserData.h"
#include "http/kyrHTTP_API.h"

namespace kyr {

// bosNone is the zero value, so a value-initialised side means "no side" rather than an accidental
// buy. The PlaceMarketOrder, PlaceLimitOrder and PlaceStopOrder calls take this enum, while the
// NewOrder calls take the side as text.
enum TkyrHTTPBinanceOrderSide : std::uint8_t { bosNone, bosBuy, bosSell };

// The exchange's interval codes are case-sensitive, 1m being a minute and 1M a month; the names
// bcih1m and bcih1Mo keep the two apart here.
enum TkyrHTTPBinanceChartIntervals : std::uint8_t {
  bcih1m,
  bcih3m,
  bcih5m,
  bcih15m,
  bcih30m,
  bcih1h,
  bcih2h,
  bcih4h,
  bcih6h,
  bcih8h,
  bcih12h,
  bcih1d,
  bcih3d,
  bcih1w,
  bcih1Mo
};

// Chosen per client through the FuturesContracts field of the futures class. It decides the
// "/fapi" or "/dapi" part of the base, not the paths that follow it.
enum TkyrHTTPBinanceFuturesContracts : std::uint8_t { bfchUSDT, bfchCOIN };

// A shorter list than the chart intervals, with its own numbering: oip5m is 0 while bcih5m is 2. A
// cast from one enum to the other therefore yields a different span, or a value outside the list.
enum TkyrHTTPBinanceFutOpenInterestPeriods : std::uint8_t {
  oip5m,
  oip15m,
  oip30m,
  oip1h,
  oip2h,
  oip4h,
  oip6h,
  oip12h,
  oip1d
};

// "BUY", "SELL", "" for bosNone.
std::string GetOrderSideText(TkyrHTTPBinanceOrderSide aSide);
// Chart intervals and statistics periods have separate text functions. The enums do not convert
// into each other implicitly, so passing one to the other's function fails to compile.
std::string GetChartIntervalText(TkyrHTTPBinanceChartIntervals aInterval);
std::string GetPeriodText(TkyrHTTPBinanceFutOpenInterestPeriods aPeriod);

// One order with its numbers already written as they are sent (on the symbol's grid, with its decimals);
// an empty text is not sent.
struct TkyrHTTPBinanceOrder {
  std::string Symbol;
  TkyrHTTPBinanceOrderSide Side = bosNone;
  std::string Type;  // the exchange's: "MARKET", "LIMIT", "STOP_LOSS_LIMIT", "STOP_MARKET", …
  std::string TimeInForce;
  std::string Quantity;
  std::string Price;
  std::string StopPrice;  // futures conditional orders: the trigger price
  std::string ClientOrderId;
  std::string NewOrderRespType;
  // Futures only: sent as "true"/"false"; a conditional order goes to the conditional-order service.
  bool ReduceOnly = false;
  bool Conditional = false;
};

struct TkyrHTTPBinanceLog_Options {
  bool Enabled = false;
  std::string FileName;
  void Assign(const TkyrHTTPBinanceLog_Options& aSource) { *this = aSource; }
};

struct TkyrHTTPBinance_Options {
  std::string ApiKey;          // sent in the "X-MBX-APIKEY: " header of signed requests
  TkyrSecureString ApiSecret;  // the signature's key; never sent, left out of core dumps
  // Signs instead of ApiSecret when set: any key kind (an Ed25519 or RSA key pair, or HMAC).
  std::shared_ptr<const TkyrBinanceSigner> Signer;
  TkyrHTTPBinanceLog_Options LogOptions;
  bool TestNet = false;

  // Replaces both log settings at once. Passing an object in which just Enabled was set also
  // resets FileName to empty; to change one setting, write to LogOptions directly.
  void SetLogOptions(const TkyrHTTPBinanceLog_Options& aValue) { LogOptions.Assign(aValue); }
  void Assign(const TkyrHTTPBinance_Options& aSource) { *this = aSource; }
};

// The REST hosts; the futures bases get "/fapi" or "/dapi" appended. Defaults: the exchange's public hosts.
struct TkyrHTTPBinanceEndpoints {
  // The hosts are written without a trailing slash because the paths, and the "/fapi" and "/dapi"
  // parts, begin with one.
  std::string SpotLive = "https://api.binance.com";
  std::string SpotTestNet = "https://testnet.binance.vision";
  std::string USDTLive = "https://fapi.binance.com";
  std::string COINLive = "https://dapi.binance.com";
  std::string FuturesTestNet = "https://testnet.binancefuture.com";  // serves /fapi and /dapi
  void Assign(const TkyrHTTPBinanceEndpoints& aSource) { *this = aSource; }
};

// The mutex and the atomic member make a client non-copyable; to duplicate its setup, assign the
// options and the endpoints. The used weight and the clock offsets are kept for access from
// several threads, but the options, Endpoints and SyncServerTime are plain fields, so set them
// before other threads start sending requests.
class TkyrHTTP_API_Binance : public TkyrHTTPAPI_client {
 public:
  // Returns the client's own options, not a copy: writing through the reference changes this
  // client at once, and the reference must not outlive it.
  TkyrHTTPBinance_Options& BinanceOptions() { return FBinanceOptions; }
  // Overwrites the whole set: key, secret, log options and TestNet. To switch TestNet alone,
  // change it through BinanceOptions(); a fresh options object with just that flag set would wipe
  // the key and the secret.
  void SetBinanceOptions(const TkyrHTTPBinance_Options& aValue) { FBinanceOptions.Assign(aValue); }
  // Hosts may be replaced here. Clock offsets are stored by endpoint base, so a new host starts
  // unmeasured instead of inheriting the old one's offset.
  TkyrHTTPBinanceEndpoints Endpoints;
  // Keep the exchange's clock offset per endpoint base (measured on the first signed request and
  // after a -1021 answer, which is then retried once) and apply it to every timestamp.
  bool SyncServerTime = true;

  // The latest X-MBX-USED-WEIGHT-1M value of any answer; -1 before the first.
  std::int64_t GetUsedWeight() const { return FUsedWeight.load(); }
  // The exchange clock minus ours, in ms, for the current endpoint base (0 until measured).
  std::int64_t GetServerTimeOffset();

  // Besides starting the request address, the result identifies the server for the clock offset.
  // It must be the same text for the same server, or the offset would be measured again under a
  // second key.
  virtual std::string GetBaseURL() = 0;
  // Whole seconds since 1970 (UTC) times 1000, on the exchange's clock when the offset is kept.
  std::int64_t GetTimestamp();

  // The public calls carry no timestamp and no signature. An endpoint that wants just the API key
  // gets it through aHeader, as the historical trades do.
  virtual std::string DoPublicGet(std::string_view aPath, std::string_view aQuery, std::string_view aHeader);
  virtual std::string DoPublicPost(std::string_view aPath, std::string_view aBody, std::string_view aHeader);
  virtual std::string DoPublicDelete(std::string_view aPath, std::string_view aQuery,
                                     std::string_view aHeader);
  // The query has to be complete, timestamp included, when it is handed over, because the
  // signature covers its exact text and a parameter added or reordered later would invalidate it.
  // Build it shortly before sending: the exchange rejects a timestamp that has grown too old.
  virtual std::string DoSignedGet(std::string_view aPath, std::string_view aQuery);
  // aQueryInURL lets the caller choose where the signed parameters travel; the GET and DELETE
  // variants offer no such choice.
  virtual std::string DoSignedPost(std::string_view aPath, std::string_view aQuery, bool aQueryInURL);
  virtual std::string DoSignedDelete(std::string_view aPath, std::string_view aQuery);

 protected:
  void SyncLogOptions();
  // The exchange's time path under the base; "" keeps no clock offset.
  virtual std::string GetClockPath() { return {}; }
  void DoResponse(const TkyrHTTPResponse& aResponse) override;

  // Unsigned and signed requests without the failure handling (for operations made of two requests).
  std::string PublicRequest(std::string_view aMethod, std::string_view aPath, std::string_view aQuery,
                            std::string_view aBody, bool aHasBody, std::string_view aHeader);
  // The timestamp is part of the signed text, so a request repeated with a fresh timestamp also
  // needs a fresh signature; the old one cannot be reused.
  std::string SignedRequest(std::string_view aMethod, std::string_view aPath, std::string_view aQuery,
                            bool aQueryInURL);
  // aQuery + "&signature=" + its signature under the account's key: the lower-case hex HMAC-SHA256 under
  // the API secret, or a key pair's base64 signature, percent-encoded.
  std::string SignQuery(std::string_view aQuery);
  // Appends "&signature=" + the signature of aQuery to aTarget.
  void AppendSignature(std::string& aTarget, std::string_view aQuery);

 private:
  // The base is passed in, as it is to MeasureClock and ClockMeasured, so that one request can be
  // timed and sent against the same server even if the options change in between.
  std::string SendSigned(std::string_view aMethod, const std::string& aBase, std::string_view aPath,
                         std::string_view aQuery, bool aQueryInURL);
  // The offset is exchange time minus local time. If the exchange reads 12:00:05 when the local
  // clock reads 12:00:02, it is +3000, and adding it to local time gives the exchange's time.
  bool MeasureClock(const std::string& aBase);
  // Needed because the offset alone is ambiguous: GetServerTimeOffset gives 0 both for an
  // unmeasured base and for a clock that agrees exactly.
  bool ClockMeasured(const std::string& aBase);

  TkyrHTTPBinance_Options FBinanceOptions;
  // Atomic, so GetUsedWeight can be polled from another thread without taking a lock while
  // requests are running.
  std::atomic<std::int64_t> FUsedWeight{-1};
  // Not recursive: code holding this lock must not call a method that takes it again, or the
  // thread deadlocks.
  std::mutex FClockLock;
  // Look entries up with find rather than operator[], which would insert a 0 for an unknown base
  // and make it look like one that had been measured.
  std::map<std::string, std::int64_t> FClockOffsets;  // by endpoint base, under FClockLock
};

// Holds the market-data calls and query builders that spot and futures have in common. The derived
// classes supply the base address and, through the pure virtual path methods, the place of each
// call, so a new market needs those overrides and no new request code for the shared calls.
class TkyrHTTP_API_Binance_Rest_Base : public TkyrHTTP_API_Binance {
 public:
  // The mask "0.00000000" with "." whatever the locale.
  virtual std::string FormatNumber(double aValue);

  // True exactly when the answer is "{}".
  bool Ping();
  std::string GetServerTime();
  std::string GetExchangeInformation();
  std::string GetOrderBook(std::string_view aSymbol, int aLimit);
  std::string GetTrades(std::string_view aSymbol, int aLimit);
  // The historical-trades path with the API-key header; fromId when aFromId > 0.
  std::string GetHistoricalTrades(std::string_view aSymbol, int aLimit, std::int64_t aFromId);
  std::string GetAggregateTrades(std::string_view aSymbol, std::int64_t aFromId, std::int64_t aStartTime,
                                 std::int64_t aEndTime, int aLimit);
  // aStartTime and aEndTime are milliseconds since 1970, the unit GetTimestamp produces. A value
  // in seconds would point to a moment in January 1970.
  std::string GetKLines(std::string_view aSymbol, TkyrHTTPBinanceChartIntervals aInterval,
                        std::int64_t aStartTime, std::int64_t aEndTime, int aLimit);
  // "symbol=" is sent also for an empty symbol.
  std::string Get24hrTicker(std::string_view aSymbol);
  // No query for an empty symbol.
  std::string GetPriceTicker(std::string_view aSymbol);
  std::string GetBookTicker(std::string_view aSymbol);

  // The paths are relative to GetBaseURL(). Spot paths carry their full prefix, as in
  // "/api/v3/ping", while futures paths start at "/v1/ping" because "/fapi" or "/dapi" already
  // belongs to the base.
  virtual std::string GetPingPath() = 0;
  virtual std::string GetTimePath() = 0;
  virtual std::string GetExchangeInfoPath() = 0;
  virtual std::string GetDepthPath() = 0;
  virtual std::string GetTradesPath() = 0;
  virtual std::string GetAggTradesPath() = 0;
  virtual std::string GetKLinesPath() = 0;
  virtual std::string Get24hrTickerPath() = 0;
  virtual std::string GetPriceTickerPath() = 0;
  virtual std::string GetBookTickerPath() = 0;
  virtual std::string GetHistoricalTradesPath() = 0;

 protected:
  // Turns clock keeping on for the derived markets, since the inherited version returns "" and
  // keeps no offset. Each market is measured through its own time path.
  std::string GetClockPath() override { return GetTimePath(); }

  // Query pieces: aFragment ("&symbol=") and the encoded value, under the optional-parameter rules.
  static void AddText(std::string& aQuery, std::string_view aFragment, std::string_view aValue);
  // Fragments begin with "&", so a first parameter must already be in aQuery: "symbol=BTCUSDT"
  // followed by "&limit=" and 500 becomes "symbol=BTCUSDT&limit=500". The order of the calls is
  // the order of the signed text.
  static void AddInt(std::string& aQuery, std::string_view aFragment, std::int64_t aValue);
  static void AddIntNotZero(std::string& aQuery, std::string_view aFragment, std::int64_t aValue);
  // Not static, unlike its neighbours, so it can reach the virtual FormatNumber. With that mask
  // 0.001 is written as 0.00100000, and digits beyond the eighth decimal are lost.
  void AddNum(std::string& aQuery, std::string_view aFragment, double aValue);
  // Meant for a single value, not a finished query, whose "&" and "=" separators must stay as they
  // are. Encoding comes before signing, because the signature has to match the text that is sent.
  static std::string Enc(std::string_view aValue);
  // "symbol=…&side=…&type=…&timestamp=…", the start of every order query.
  std::string OrderHead(std::string_view aSymbol, std::string_view aSide, std::string_view aType);
  std::string Stamp();
  std::string ApiKeyHeader();
  // The queries the spot and futures markets share under different paths, in the exchange's order.
  // "symbol=…&timestamp=…", then orderId and origClientOrderId when given.
  std::string OrderIdQuery(std::string_view aSymbol, std::int64_t aOrderId,
                           std::string_view aOrigClientOrderId);
  // "timestamp=…", then symbol when given.
  std::string StampQuery(std::string_view aSymbol);
  // "symbol=…&limit=…&timestamp=…", then orderId, startTime and endTime when given.
  std::string AllOrdersQuery(std::string_view aSymbol, std::int64_t aOrderId, std::int64_t aStartTime,
                             std::int64_t aEndTime, int aLimit);
  // "symbol=…&timestamp=…&limit=…", then fromId, startTime and endTime when given.
  std::string TradeListQuery(std::string_view aSymbol, std::int64_t aStartTime, std::int64_t aEndTime,
                             std::int64_t aFromId, int aLimit);
};

// The spot market.
class TkyrHTTP_API_Binance_Rest : public TkyrHTTP_API_Binance_Rest_Base {
 public:
  std::string GetBaseURL() override;

  std::string GetAveragePrice(std::string_view aSymbol);
  std::string NewOrder(std::string_view aSymbol, std::string_view aSide, std::string_view aType,
                       std::string_view aTimeInForce, double aQuantity, double aQuoteOrderQty, double aPrice,
                       std::string_view aNewClientOrderId, double aStopPrice, double aIcebergQty,
                       std::string_view aNewOrderRespType);
  std::string PlaceMarketOrder(TkyrHTTPBinanceOrderSide aSide, std::string_view aSymbol, double aQuantity);
  std::string PlaceLimitOrder(TkyrHTTPBinanceOrderSide aSide, std::string_view aSymbol, double aQuantity,
                              double aLimitPrice);
  std::string PlaceStopOrder(TkyrHTTPBinanceOrderSide aSide, std::string_view aSymbol, double aQuantity,
                             double aStopPrice, double aLimitPrice);
  // POST /api/v3/order with the texts of aOrder.
  std::string SubmitOrder(const TkyrHTTPBinanceOrder& aOrder);
  std::string TestNewOrder(std::string_view aSymbol, std::string_view aSide, std::string_view aType,
                           std::string_view aTimeInForce, double aQuantity, double aQuoteOrderQty,
                           double aPrice, std::string_view aNewClientOrderId, double aStopPrice,
                           double aIcebergQty, std::string_view aNewOrderRespType);
  std::string QueryOrder(std::string_view aSymbol, std::int64_t aOrderId,
                         std::string_view aOrigClientOrderId);
  std::string CancelOrder(std::string_view aSymbol, std::int64_t aOrderId,
                          std::string_view aOrigClientOrderId);
  std::string CancelAllOpenOrders(std::string_view aSymbol);
  std::string GetOpenOrders(std::string_view aSymbol);
  std::string GetAllOrders(std::string_view aSymbol, std::int64_t aOrderId, std::int64_t aStartTime,
                           std::int64_t aEndTime, int aLimit);
  std::string NewOCO(std::string_view aSymbol, std::string_view aSide, double aQuantity, double aPrice,
                     double aStopPrice, std::string_view aListClientOrderId,
                     std::string_view aLimitClientOrderId, double aLimitIcebergQty,
                     std::string_view aStopClientOrderId, double aStopLimitPrice, double aStopIcebergQty,
                     std::string_view aStopLimitTimeInForce, std::string_view aNewOrderRespType);
  std::string CancelOCO(std::string_view aSymbol, int aOrderListId, std::string_view aListClientOrderId,
                        std::string_view aNewClientOrderId);
  std::string QueryOCO(std::string_view aSymbol, int aOrderListId, std::string_view aOrigClientOrderId);
  std::string GetAllOCO(std::int64_t aFromId, std::int64_t aStartTime, std::int64_t aEndTime, int aLimit);
  std::string GetOpenOCO();
  std::string GetAccountInformation();
  std::string GetAccountTradeList(std::string_view aSymbol, std::int64_t aStartTime, std::int64_t aEndTime,
                                  std::int64_t aFromId, int aLimit);

  // The account's state, taken at login and after every reconnection of the user data: the symbol's
  // open orders and the assets held. Raises as the requests it makes.
  TkyrBinanceAccountSnapshot GetAccountSnapshot(std::string_view aSymbol);

  std::string GetPingPath() override { return "/api/v3/ping"; }
  std::string GetTimePath() override { return "/api/v3/time"; }
  std::string GetExchangeInfoPath() override { return "/api/v3/exchangeInfo"; }
  std::string GetDepthPath() override { return "/api/v3/depth"; }
  std::string GetTradesPath() override { return "/api/v3/trades"; }
  std::string GetAggTradesPath() override { return "/api/v3/aggTrades"; }
  std::string GetKLinesPath() override { return "/api/v3/klines"; }
  std::string Get24hrTickerPath() override { return "/api/v3/ticker/24hr"; }
  std::string GetPriceTickerPath() override { return "/api/v3/ticker/price"; }
  std::string GetBookTickerPath() override { return "/api/v3/ticker/bookTicker"; }
  std::string GetHistoricalTradesPath() override { return "/api/v3/historicalTrades"; }

 private:
  // Takes the same parameters as NewOrder and TestNewOrder, so a test can check the very query a
  // real order would send. A new order parameter belongs in all three signatures.
  std::string BuildNewOrder(std::string_view aSymbol, std::string_view aSide, std::string_view aType,
                            std::string_view aTimeInForce, double aQuantity, double aQuoteOrderQty,
                            double aPrice, std::string_view aNewClientOrderId, double aStopPrice,
                            double aIcebergQty, std::string_view aNewOrderRespType);
};

// The USDT-margined and coin-margined futures markets.
class TkyrHTTP_API_Binance_Futures_Rest : public TkyrHTTP_API_Binance_Rest_Base {
 public:
  // Can be switched between requests, but symbols and quantities do not carry over: coin-margined
  // symbols look like BTCUSD_PERP, and their quantity counts contracts, so 1 there is one contract
  // and not one coin.
  TkyrHTTPBinanceFuturesContracts FuturesContracts = bfchUSDT;

  std::string GetBaseURL() override;

  std::string GetMarkPrice(std::string_view aSymbol);
  std::string GetFundingRateHistory(std::string_view aSymbol, std::int64_t aStartTime, std::int64_t aEndTime,
                                    int aLimit);
  std::string GetOpenInterest(std::string_view aSymbol);
  std::string GetOpenInterestStatistics(std::string_view aSymbol,
                                        TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit,
                                        std::int64_t aStartTime, std::int64_t aEndTime);
  std::string GetTopTraderAccountRatio(std::string_view aSymbol,
                                       TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit,
                                       std::int64_t aStartTime, std::int64_t aEndTime);
  std::string GetTopTraderPositionRatio(std::string_view aSymbol,
                                        TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit,
                                        std::int64_t aStartTime, std::int64_t aEndTime);
  std::string GetGlobalAccountRatio(std::string_view aSymbol, TkyrHTTPBinanceFutOpenInterestPeriods aPeriod,
                                    int aLimit, std::int64_t aStartTime, std::int64_t aEndTime);
  std::string GetTakerVolume(std::string_view aSymbol, TkyrHTTPBinanceFutOpenInterestPeriods aPeriod,
                             int aLimit, std::int64_t aStartTime, std::int64_t aEndTime);
  std::string ChangePositionMode(bool aDualPosition);
  std::string GetCurrentPositionMode();
  std::string NewOrder(std::string_view aSymbol, std::string_view aSide, std::string_view aPositionSide,
                       std::string_view aType, std::string_view aTimeInForce, double aQuantity,
                       std::string_view aReduceOnly, double aPrice, std::string_view aNewClientOrderId,
                       double aStopPrice, std::string_view aClosePosition, double aActivationPrice,
                       double aCallbackRate, std::string_view aWorkingType,
                       std::string_view aNewOrderRespType);
  std::string PlaceMarketOrder(TkyrHTTPBinanceOrderSide aSide, std::string_view aSymbol, double aQuantity);
  std::string PlaceLimitOrder(TkyrHTTPBinanceOrderSide aSide, std::string_view aSymbol, double aQuantity,
                              double aLimitPrice);
  // A conditional order of the exchange's conditional-order service (STOP, or STOP_MARKET when
  // aLimitPrice <= 0).
  std::string PlaceStopOrder(TkyrHTTPBinanceOrderSide aSide, std::string_view aSymbol, double aQuantity,
                             double aStopPrice, double aLimitPrice);
  // POST /v1/order (positionSide BOTH), or /v1/algoOrder with the client id as clientAlgoId for a
  // conditional order.
  std::string SubmitOrder(const TkyrHTTPBinanceOrder& aOrder);
  std::string QueryOrder(std::string_view aSymbol, std::int64_t aOrderId,
                         std::string_view aOrigClientOrderId);
  std::string CancelOrder(std::string_view aSymbol, std::int64_t aOrderId,
                          std::string_view aOrigClientOrderId);
  // The open orders, then the open conditional orders; fails when either fails (both are tried).
  // Returns the answer of the first.
  std::string CancelAllOpenOrders(std::string_view aSymbol);
  std::string AutoCancelAllOpenOrders(std::string_view aSymbol, int aCountdownTime);
  std::string QueryCurrentOpenOrder(std::string_view aSymbol, std::int64_t aOrderId,
                                    std::string_view aOrigClientOrderId);
  std::string GetOpenOrders(std::string_view aSymbol);
  std::string GetAllOrders(std::string_view aSymbol, std::int64_t aOrderId, std::int64_t aStartTime,
                           std::int64_t aEndTime, int aLimit);
  std::string GetAccountBalance();
  std::string GetAccountInformation();
  std::string ChangeInitialLeverage(std::string_view aSymbol, int aLeverage);
  std::string ChangeMarginType(std::string_view aSymbol, std::string_view aMarginType);
  std::string ModifyIsolatedPositionMargin(std::string_view aSymbol, double aAmount, int aType,
                                           std::string_view aPositionSide);
  std::string GetPositionMarginChangeHistory(std::string_view aSymbol, int aType, std::int64_t aStartTime,
                                             std::int64_t aEndTime, int aLimit);
  std::string GetPositionInformation(std::string_view aSymbol);
  std::string GetAccountTradeList(std::string_view aSymbol, std::int64_t aStartTime, std::int64_t aEndTime,
                                  std::int64_t aFromId, int aLimit);
  std::string GetIncomeHistory(std::string_view aSymbol, std::string_view aIncomeType,
                               std::int64_t aStartTime, std::int64_t aEndTime, int aLimit);
  std::string GetNotionalLeverageBracket(std::string_view aSymbol);

  // The conditional-order service.
  std::string NewAlgoOrder(std::string_view aSymbol, std::string_view aSide, std::string_view aType,
                           double aQuantity, double aPrice, double aTriggerPrice,
                           std::string_view aTimeInForce, std::string_view aWorkingType,
                           std::string_view aClientAlgoId);
  std::string CancelAlgoOrder(std::int64_t aAlgoId, std::string_view aClientAlgoId);
  // GET /v1/algoOrder by algoId (when above 0) or clientAlgoId.
  std::string QueryAlgoOrder(std::int64_t aAlgoId, std::string_view aClientAlgoId);
  std::string GetOpenAlgoOrders(std::string_view aSymbol);
  std::string CancelAllAlgoOpenOrders(std::string_view aSymbol);

  // The account's state, taken at login and after every reconnection of the user data: the symbol's open
  // orders and those of the conditional-order service, the wallets, and the symbol's positions
  // (GetPositionRisk). Raises as the requests it makes; a venue without the conditional-order service
  // (404) has none of its orders.
  TkyrBinanceAccountSnapshot GetAccountSnapshot(std::string_view aSymbol);
  // Positions: /fapi/v3/positionRisk (USDT-margined), /dapi/v1/positionRisk (coin-margined).
  std::string GetPositionRisk(std::string_view aSymbol);

  std::string GetPingPath() override { return "/v1/ping"; }
  std::string GetTimePath() override { return "/v1/time"; }
  std::string GetExchangeInfoPath() override { return "/v1/exchangeInfo"; }
  std::string GetDepthPath() override { return "/v1/depth"; }
  std::string GetTradesPath() override { return "/v1/trades"; }
  std::string GetAggTradesPath() override { return "/v1/aggTrades"; }
  std::string GetKLinesPath() override { return "/v1/klines"; }
  std::string Get24hrTickerPath() override { return "/v1/ticker/24hr"; }
  std::string GetPriceTickerPath() override { return "/v1/ticker/price"; }
  std::string GetBookTickerPath() override { return "/v1/ticker/bookTicker"; }
  std::string GetHistoricalTradesPath() override { return "/v1/historicalTrades"; }

 private:
  // Common request behind the open-interest, trader-ratio and taker-volume calls, which have the
  // same parameters and differ in aPath. A change to its query affects all of them.
  std::string Statistics(std::string_view aPath, std::string_view aSymbol,
                         TkyrHTTPBinanceFutOpenInterestPeriods aPeriod, int aLimit, std::int64_t aStartTime,
                         std::int64_t aEndTime);
  std::string AccountPath(std::string_view aResource);
};

}  // namespace kyr
