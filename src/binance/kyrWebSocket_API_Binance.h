// The exchange's stream components: market streams by SUBSCRIBE requests on top of an attached WebSocket
// client (the market connection), and the account's user data: by a listen key on that connection where
// the network still shares it, otherwise on a connection the component owns (spot: the WebSocket API;
// futures: the private route). Futures components also own the public route's connection, to which depth
// and book ticker names go when the market connection is on the market route.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/kyrBase_Classes.h"
#include "binance/kyrBinance_Reconnect.h"
#include "binance/kyrBinance_UserData.h"
#include "binance/kyrBinance_WSAPI.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "http/kyrHTTP_Classes.h"
#include "websocket/kyrWebSocket_API_Base.h"

namespace kyr {

class TkyrWSClient;
class TkyrJSON;

enum TkyrWSBinanceChartIntervals : std::uint8_t {
  bci1m,
  bci3m,
  bci5m,
  bci15m,
  bci30m,
  bci1h,
  bci2h,
  bci4h,
  bci6h,
  bci8h,
  bci12h,
  bci1d,
  bci3d,
  bci1w,
  bci1Mo
};

// bde15 subscribes 20 levels: the exchange serves 5, 10 and 20 only, so a 15-level stream never delivers.
enum TkyrWSBinanceDepthLevels : std::uint8_t { bde5, bde10, bde15 };

enum TkyrWSBinanceFuturesContracts : std::uint8_t { bfcUSDT, bfcCOIN };

// The stream kinds of GetStreamName.
enum TkyrWSBinanceStreamKind : std::uint8_t {
  bskAggregateTrades,
  bskTrades,
  bskKLine,
  bskMiniTicker,
  bskAllMiniTickers,
  bskTicker,
  bskAllMarketTickers,
  bskBookTicker,
  bskAllBookTickers,
  bskPartialBookDepth,
  bskDiffDepth,
  bskMarkPrice,
  bskMarkPriceAllMarket,
  bskLiquidationOrders,
  bskAllMarketLiquidationOrders
};

// How an endpoint carries the account's user data: budShared appends the listen key to the stream URL of
// the same connection; budOff uses no listen key (market streams only; REST still signs with the key).
enum TkyrWSBinanceUserData : std::uint8_t { budShared, budOff };

// A stream base is the venue's address without a route ("wss://fstream.binance.com"); the endpoint's
// route ("/market") and "/ws" are appended to it. A base that already ends in a route ("/market",
// "/public" or "/private") names that route instead of the endpoint's own.
struct TkyrWSBinanceEndpoint {
  std::string RESTURL;    // REST base, no path
  std::string StreamURL;  // stream base, without route
  TkyrWSBinanceUserData UserData = budShared;
  std::string StreamRoute;  // "" (un-routed), "/market", "/public" or "/private"
};

// A stream base split into the venue's base and the route it ends in ("" when none).
struct TkyrWSBinanceStreamBase {
  std::string Base;
  std::string Route;
};
TkyrWSBinanceStreamBase SplitStreamBase(std::string_view aStreamURL);
// The stream address of an endpoint: base, route (its own, or the one the base ends in) and "/ws". A
// trailing "/" or "/ws" of a base is not doubled.
std::string StreamAddress(const TkyrWSBinanceEndpoint& aEndpoint);

// Per market and network. Spot listen keys are retired and today's futures carry market data on the
// "/market" route of their venues, so the live futures endpoints ask for that route and take the user data
// on a connection of its own (StartUserData). The test networks keep the un-routed path on which the
// listen key still shares the market stream's connection.
struct TkyrWSBinanceEndpoints {
  TkyrWSBinanceEndpoint SpotLive{"https://api.binance.com", "wss://stream.binance.com:9443", budOff, ""};
  TkyrWSBinanceEndpoint SpotTestNet{"https://testnet.binance.vision", "wss://stream.testnet.binance.vision",
                                    budOff, ""};
  TkyrWSBinanceEndpoint USDTLive{"https://fapi.binance.com", "wss://fstream.binance.com", budOff, "/market"};
  TkyrWSBinanceEndpoint USDTTestNet{"https://testnet.binancefuture.com", "wss://fstream.binancefuture.com",
                                    budShared, ""};
  TkyrWSBinanceEndpoint COINLive{"https://dapi.binance.com", "wss://dstream.binance.com", budOff, "/market"};
  TkyrWSBinanceEndpoint COINTestNet{"https://testnet.binancefuture.com", "wss://dstream.binancefuture.com",
                                    budShared, ""};
  void Assign(const TkyrWSBinanceEndpoints& aSource) { *this = aSource; }
};

struct TkyrWSBinanceRestLog_Options {
  bool Enabled = false;
  std::string FileName;
  void Assign(const TkyrWSBinanceRestLog_Options& aSource) { *this = aSource; }
};

struct TkyrWSBinanceLog_Options {
  bool Enabled = false;  // log the listen-key requests
  std::string FileName;
  TkyrWSBinanceRestLog_Options REST;  // the log switch handed to REST_API
  // Copies Enabled and FileName, not REST.
  void Assign(const TkyrWSBinanceLog_Options& aSource) {
    Enabled = aSource.Enabled;
    FileName = aSource.FileName;
  }
};

struct TkyrWSBinance_Options {
  std::string ApiKey;
  std::string ApiSecret;  // copied to the REST client's signing key; never sent
  // The account's key of any kind, copied to the REST client; signs instead of ApiSecret when set.
  std::shared_ptr<const TkyrBinanceSigner> Signer;
  TkyrWSBinanceLog_Options HTTPLogOptions;
  bool TestNet = false;
  void Assign(const TkyrWSBinance_Options& aSource) {
    ApiKey = aSource.ApiKey;
    ApiSecret = aSource.ApiSecret;
    Signer = aSource.Signer;
    HTTPLogOptions.Assign(aSource.HTTPLogOptions);
    TestNet = aSource.TestNet;
  }
};

// The key of a listen-key answer ({"listenKey":"…"}), "" when it names none. The key goes into the stream's
// path and the keep-alive's query as it stands, so a key of anything but letters, digits and "-._~" raises.
std::string ReadListenKey(std::string_view aAnswer);

class TkyrWS_API_Binance_Base;
class TkyrBinanceUserStream;
using TkyrWSBinanceHTTPExceptionEvent =
    std::function<void(TkyrWS_API_Binance_Base* Sender, const std::exception& E)>;
using TkyrWSBinanceUserEvent = std::function<void(const TkyrBinanceUserEvent& Event)>;
using TkyrWSBinanceUserDataNotify = std::function<void()>;
using TkyrWSBinanceUserDataError = std::function<void(const std::string& Error)>;

// Settings are set before the client is activated; the hooks and the keep-alive timer read a copy taken
// at each activation.
class TkyrWS_API_Binance_Base : public TkyrWSAPI_client {
 public:
  TkyrWS_API_Binance_Base();
  ~TkyrWS_API_Binance_Base() override;

  TkyrWSBinance_Options& Binance() { return FBinance; }
  const TkyrWSBinance_Options& Binance() const { return FBinance; }
  void SetBinance(const TkyrWSBinance_Options& aValue) { FBinance.Assign(aValue); }
  TkyrWSBinanceEndpoints Endpoints;
  // The listen-key requests' TLS settings (TLS 1.2 unless set otherwise), also handed to REST_API.
  TkyrIdHTTPTLS_Options TLSOptions;
  // Milliseconds between two keep-alive requests of the user data stream.
  std::atomic<int> KeepAliveInterval{600000};

  TkyrWSBinanceHTTPExceptionEvent OnBinanceHTTPException;

  // The account's user data, after StartUserData. Raised on the read thread of the connection that
  // carries it (OnUserDataConnected also on the thread that connects it); set before StartUserData. None
  // of them may call StartUserData or StopUserData.
  TkyrWSBinanceUserEvent OnUserEvent;                  // each typed user data event
  TkyrWSBinanceUserDataNotify OnUserDataConnected;     // user data flows (again): the time for a snapshot
  TkyrWSBinanceUserDataNotify OnUserDataDisconnected;  // its connection ended; a reconnection follows
  TkyrWSBinanceUserDataError OnUserDataError;          // a failed subscription or listen-key request

  // Starts delivering the account's user data (needs ApiKey; spot also ApiSecret). On a network whose
  // market connection shares the listen key (budShared) the events come from that connection, which must
  // be connected already; otherwise the component connects its own user data connection, waiting up to
  // aTimeout ms for it. False when that connection failed.
  bool StartUserData(int aTimeout);
  // Ends the delivery and the own connection (unsubscribing, closing its listen key).
  void StopUserData(int aTimeout);
  bool UserDataStarted() const { return FUserDataOn.load(); }

  std::string GetURL() const override;
  // The current listen key, "" when none.
  std::string GetListenKey() const;
  // Whether the endpoint in use carries user data (its mode is budShared and no 410 Gone turned it off).
  bool UserDataEnabled() const;

  virtual std::string GetRESTURL() const = 0;
  virtual std::string GetListenKeyPath() const = 0;
  virtual std::string GetDepthLevelText(TkyrWSBinanceDepthLevels aDepth) const;
  virtual std::string GetChartIntervalText(TkyrWSBinanceChartIntervals aInterval) const;
  virtual std::string GetStreamName(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                                    std::string_view aParameter) const;

  // The activation hook, the disconnect handler and the raw-message hook of the attachment.
  void DoBeforeConnect() override;
  void DoNotifyConnect(TkyrWSConnection* aConnection) override;
  void DoNotifyDisconnect(TkyrWSConnection* aConnection) override;
  void ForgetConnection(const TkyrWSConnection* aConnection) override;
  void DoNotifyRawMessage(TkyrWSConnection* aConnection, const std::string& aText) override;

  // The exchange's maintenance notice in each of its forms: bare {"e":"serverShutdown",…}, wrapped on a
  // combined stream {"stream":"!serverShutdown","data":{…}}, on the WebSocket API {"event":{…}}.
  static bool IsServerShutdown(std::string_view aText);
  // The same, of a message already read.
  static bool IsServerShutdown(const TkyrJSON& aDocument);

  // What a stream message asks of the component, from its event type ("e" of a bare event, or of the
  // object under "data" or "event"): read once, on the read thread, for every message of a connection that
  // also carries a shared listen key's account events.
  struct TStreamMessageKind {
    bool Shutdown = false;  // the maintenance notice, in any of its forms
    bool UserData = false;  // an account event that a shared listen key brings among the market data
    bool Expiry = false;    // a bare listenKeyExpired
  };
  static TStreamMessageKind ClassifyStreamMessage(std::string_view aText);

 protected:
  // The endpoint of the current market and network.
  virtual const TkyrWSBinanceEndpoint& GetEndpoint() const = 0;

  int GetNextId() { return ++FId; }
  virtual int DoSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                          std::string_view aParameter);
  virtual int DoUnSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                            std::string_view aParameter);
  int DoListSubscriptions();
  virtual void StartUserStreamTimer();
  virtual void StopUserStreamTimer();
  virtual void DoHTTPException(const std::exception& E);

  void StartUserStream();
  std::string CreateListenKey();
  void KeepAliveUserStream();
  void CloseUserStream();
  // Copies what the REST clients take from this component; writes only what changed, so that reading
  // REST_API while another thread runs a request of it is safe as long as the settings stay put.
  void CarryOver(TkyrHTTP_API_Binance& aREST);
  // Frees the REST client of a derived component; called by the derived destructor.
  void Close();
  // The market's own user data connection, made and connected by StartUserData.
  virtual bool ConnectUserData(int aTimeout) = 0;
  void RaiseUserDataConnected();
  void RaiseUserDataDisconnected();
  void RaiseUserEvent(const TkyrBinanceUserEvent& aEvent);
  void RaiseUserDataError(const std::string& aError);
  // The venue's base without a route, for the connections beside the market one.
  std::string GetVenueBase() const;

  std::mutex FRESTLock;  // the REST_API getters
  // The own user data connection of the market; under FUserDataLock, which StartUserData and StopUserData
  // hold for their whole run.
  std::mutex FUserDataLock;
  std::unique_ptr<TkyrBinanceWSAPI> FWSAPI;
  std::unique_ptr<TkyrBinanceUserStream> FUserStream;

 private:
  // What the listen-key requests need, copied at activation (the timer thread never reads the options).
  struct TUserStreamRequest {
    std::string URL;  // REST base + listen-key path
    std::string ApiKey;
    bool Log = false;
    std::string LogFileName;
    TkyrIdHTTPTLS_Options TLSOptions;
  };
  struct TGuard;
  enum TListenKeyCall : std::uint8_t { lkcCreate, lkcKeepAlive, lkcClose };

  // One listen-key request; raises on failure.
  static std::string ListenKeyRequest(const TUserStreamRequest& aRequest, TListenKeyCall aCall,
                                      const std::string& aListenKey);
  TUserStreamRequest SnapshotRequest() const;
  void SetClientURL(const std::string& aURL);
  void StartReconnect();
  static bool IsExpiry(std::string_view aText);

  std::atomic<int> FId{0};
  std::atomic<bool> FUserDataOn{false};
  std::atomic<bool> FUserDataShared{false};  // the events come on the market connection
  TkyrWSBinance_Options FBinance;
  mutable std::mutex FUserStreamLock;  // FListenKey, FRequest, FKeepKey
  std::string FListenKey;
  TUserStreamRequest FRequest;
  // A deliberate reconnection with a fresh key: its disconnect keeps the key, its activation uses it.
  bool FKeepKey = false;
  std::mutex FTimerLock;  // FTimerUserStream
  std::unique_ptr<TkyrTimer> FTimerUserStream;
  std::mutex FReconnectLock;  // FReconnect
  std::unique_ptr<TkyrIdThread> FReconnect;
  // Hooks and timer handlers hold it shared while they use the component; the destructor takes it
  // exclusively once, after which they return at once.
  std::shared_ptr<TGuard> FGuard;
};

// The spot market.
class TkyrWS_API_Binance : public TkyrWS_API_Binance_Base {
 public:
  TkyrWS_API_Binance() = default;
  ~TkyrWS_API_Binance() override;
  TkyrWS_API_Binance(const TkyrWS_API_Binance&) = delete;
  TkyrWS_API_Binance& operator=(const TkyrWS_API_Binance&) = delete;

  // Created on first read, with the TLS settings of that moment; every read copies the key, secret, network,
  // endpoints and log settings.
  TkyrHTTP_API_Binance_Rest& REST_API();
  // The WebSocket API that carries the spot user data (spot listen keys are retired).
  TkyrBinanceWSAPI_Endpoints WSAPIEndpoints;

  std::string GetRESTURL() const override;
  std::string GetListenKeyPath() const override { return "/api/v3/userDataStream"; }

  // Each returns the id of the request it sent, or 0 when no client is attached (nothing is sent).
  int SubscribeAggregateTrades(std::string_view aSymbol);
  int UnSubscribeAggregateTrades(std::string_view aSymbol);
  int SubscribeTrades(std::string_view aSymbol);
  int UnSubscribeTrades(std::string_view aSymbol);
  int SubscribeKLine(std::string_view aSymbol, TkyrWSBinanceChartIntervals aInterval);
  int UnSubscribeKLine(std::string_view aSymbol, TkyrWSBinanceChartIntervals aInterval);
  int SubscribeMiniTicker(std::string_view aSymbol);
  int UnSubscribeMiniTicker(std::string_view aSymbol);
  int SubscribeAllMiniTickers();
  int UnSubscribeAllMiniTickers();
  int SubscribeTicker(std::string_view aSymbol);
  int UnSubscribeTicker(std::string_view aSymbol);
  // Still sent as they were; the exchange answers them with an error, which reaches OnMessage.
  [[deprecated(
      "spot !ticker@arr was retired by the exchange on 2026-03-26; use SubscribeAllMiniTickers")]] int
  SubscribeAllMarketTickers();
  [[deprecated("spot !ticker@arr was retired by the exchange on 2026-03-26")]] int
  UnSubscribeAllMarketTickers();
  int SubscribeBookTicker(std::string_view aSymbol);
  int UnSubscribeBookTicker(std::string_view aSymbol);
  [[deprecated(
      "spot !bookTicker was retired by the exchange in 2022; use SubscribeBookTicker per symbol")]] int
  SubscribeAllBookTickers();
  [[deprecated("spot !bookTicker was retired by the exchange in 2022")]] int UnSubscribeAllBookTickers();
  int SubscribePartialBookDepth(std::string_view aSymbol, TkyrWSBinanceDepthLevels aDepth);
  int UnSubscribePartialBookDepth(std::string_view aSymbol, TkyrWSBinanceDepthLevels aDepth);
  int SubscribeDiffDepth(std::string_view aSymbol);
  int UnSubscribeDiffDepth(std::string_view aSymbol);
  int ListSubscriptions() { return DoListSubscriptions(); }

 protected:
  const TkyrWSBinanceEndpoint& GetEndpoint() const override;
  virtual void DoRESTException(const std::exception& E) { DoHTTPException(E); }
  bool ConnectUserData(int aTimeout) override;

 private:
  std::unique_ptr<TkyrHTTP_API_Binance_Rest> FREST_API;
};

// The USDT-margined and coin-margined futures markets.
class TkyrWS_API_Binance_Futures : public TkyrWS_API_Binance_Base {
 public:
  TkyrWS_API_Binance_Futures() = default;
  ~TkyrWS_API_Binance_Futures() override;
  TkyrWS_API_Binance_Futures(const TkyrWS_API_Binance_Futures&) = delete;
  TkyrWS_API_Binance_Futures& operator=(const TkyrWS_API_Binance_Futures&) = delete;

  std::atomic<TkyrWSBinanceFuturesContracts> FuturesContracts{bfcUSDT};

  // As the spot getter, and the REST client's contracts follow FuturesContracts.
  TkyrHTTP_API_Binance_Futures_Rest& REST_API();

  std::string GetRESTURL() const override;
  std::string GetListenKeyPath() const override;
  // The public route's stream address ("<base>/public/ws") when the market connection is on the market
  // route, "" when it is un-routed (which carries every stream). Depth and book ticker names go there, on a
  // connection the component opens with the first of them and subscribes again after every reconnection.
  std::string GetPublicURL() const;
  // That connection: its TLS options, heartbeat and watchdog are set there; its messages reach the
  // attached client's OnMessage (on its own read thread), its events are the component's.
  TkyrWebSocketClient& PublicClient();
  // Milliseconds the first public name waits for that connection.
  std::atomic<int> PublicConnectTimeout{10000};
  // Ends that connection and forgets its names (waiting up to aTimeout ms), so that a new session's
  // settings and names start from nothing; the next public name opens it again.
  void StopPublic(int aTimeout);

  int SubscribeAggregateTrades(std::string_view aSymbol);
  int UnSubscribeAggregateTrades(std::string_view aSymbol);
  // aUpdateSpeed is appended as it is ("@1s"; "" adds nothing).
  int SubscribeMarkPrice(std::string_view aSymbol, std::string_view aUpdateSpeed);
  int UnSubscribeMarkPrice(std::string_view aSymbol);
  // Always "!markPrice@arr": the arguments are not used.
  int SubscribeMarkPriceAllMarket(std::string_view aSymbol, std::string_view aUpdateSpeed);
  int UnSubscribeMarkPriceAllMarket(std::string_view aSymbol);
  int SubscribeKLine(std::string_view aSymbol, TkyrWSBinanceChartIntervals aInterval);
  int UnSubscribeKLine(std::string_view aSymbol, TkyrWSBinanceChartIntervals aInterval);
  int SubscribeMiniTicker(std::string_view aSymbol);
  int UnSubscribeMiniTicker(std::string_view aSymbol);
  int SubscribeAllMiniTickers();
  int UnSubscribeAllMiniTickers();
  int SubscribeTicker(std::string_view aSymbol);
  int UnSubscribeTicker(std::string_view aSymbol);
  int SubscribeAllMarketTickers();
  int UnSubscribeAllMarketTickers();
  int SubscribeBookTicker(std::string_view aSymbol);
  int UnSubscribeBookTicker(std::string_view aSymbol);
  int SubscribeAllBookTickers();
  int UnSubscribeAllBookTickers();
  int SubscribeLiquidationOrders(std::string_view aSymbol);
  int UnSubscribeLiquidationOrders(std::string_view aSymbol);
  int SubscribeAllMarketLiquidationOrders();
  int UnSubscribeAllMarketLiquidationOrders();
  int SubscribePartialBookDepth(std::string_view aSymbol, TkyrWSBinanceDepthLevels aDepth,
                                std::string_view aUpdateSpeed);
  int UnSubscribePartialBookDepth(std::string_view aSymbol, TkyrWSBinanceDepthLevels aDepth);
  int SubscribeDiffDepth(std::string_view aSymbol, std::string_view aUpdateSpeed);
  int UnSubscribeDiffDepth(std::string_view aSymbol);

 protected:
  const TkyrWSBinanceEndpoint& GetEndpoint() const override;
  virtual void DoRESTException(const std::exception& E) { DoHTTPException(E); }
  bool ConnectUserData(int aTimeout) override;
  int DoSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                  std::string_view aParameter) override;
  int DoUnSubscribe(TkyrWSBinanceStreamKind aKind, std::string_view aSymbol,
                    std::string_view aParameter) override;

 private:
  static bool IsPublicStream(TkyrWSBinanceStreamKind aKind);
  int SendPublic(bool aSubscribe, const std::string& aName);
  void DoPublicConnect(TkyrWebSocketClient& aClient);
  void DoPublicMessage(TkyrWebSocketClient& aClient, TkyrWSConnection* aConnection, const std::string& aText);

  std::unique_ptr<TkyrHTTP_API_Binance_Futures_Rest> FREST_API;
  // Serialises creating, connecting and writing to FPublic; never taken by its handlers.
  std::mutex FPublicConnectLock;
  // The address the public connection was given (under FPublicConnectLock): it is set again only when
  // it changed, never under a watchdog that may be reconnecting with it.
  std::string FPublicURL;
  std::unique_ptr<TkyrWebSocketClient> FPublic;
  std::mutex FPublicLock;  // FPublicNames
  std::set<std::string> FPublicNames;
  TkyrBinanceReconnect FPublicReconnect;
};

}  // namespace kyr
