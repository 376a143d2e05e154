// The trade bar's Binance binding: login check, the ticker stream of the chosen market, orders and cancels.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/uTradeBarAccountFeed.h"
#include "app/uTradeBarClient.h"
#include "app/uTradeBarController.h"
#include "app/uTradeBarHealth.h"
#include "app/uTradeBarSymbolRules.h"
#include "binance/kyrBinance_WSAPI.h"
#include "binance/kyrHTTP_API_Binance.h"
#include "binance/kyrWebSocket_APIs.h"
#include "json/kyrJSON.h"

namespace tradebar {

class TkyrBinance;
// The symbol's best bid and ask as the exchange wrote them.
using TkyrBookTickerEvent = std::function<void(TkyrBinance* Sender, const std::string& aSymbol,
                                               const std::string& aBid, const std::string& aAsk)>;

class TkyrBinance : public TkyrClient, public TkyrTradeBarExchange {
 public:
  TkyrBinance();
  ~TkyrBinance() override;
  TkyrBinance(const TkyrBinance&) = delete;
  TkyrBinance& operator=(const TkyrBinance&) = delete;

  // Raised on the stream's read thread for each book-ticker event of the symbol (spot <symbol>@bookTicker,
  // futures on the public route); the handler must not touch windows directly.
  TkyrBookTickerEvent OnBookTicker;

  // Overrides of the endpoint bases of every market and network (empty: the stream components' settings):
  // REST base (futures without "/fapi" or "/dapi") and stream base (to which "/ws" is appended).
  std::string RESTURL;
  std::string StreamURL;
  // The spot WebSocket API address that carries the spot user data (empty: the component's).
  std::string WSAPIURL;
  // The futures WebSocket API addresses for orders (empty: the spot one's with the futures path when it
  // is set, else the component's).
  std::string WSAPIURL_USDT;
  std::string WSAPIURL_COIN;
  // Orders over a WebSocket API session opened at login and kept (else REST), read at login; with the
  // session down they go by REST only with OrderRouteFallback.
  std::atomic<bool> OrderRouteWebSocketAPI{false};
  std::atomic<bool> OrderRouteFallback{false};
  // An extra trusted root certificate (PEM file) for the REST and stream connections.
  std::string RootCertFile;
  // Traffic log of the REST requests and the stream (secrets masked); empty: none.
  std::string LogFileName;

  // Checks the credentials and the symbol (listed, trading; every filter is read; futures: the position
  // mode), then connects the stream; true when all succeeded. A refused request raises
  // TkyrTradeBarException with the exchange's answer, a symbol that is not trading one that says so.
  // aFuturesContracts 1 is coin-margined, every other value USDT-margined.
  bool Initialize(const std::string& aSymbol, const std::string& aApiKey, const std::string& aApiSecret,
                  bool aFutures, int aFuturesContracts, bool aTestNet);
  // The same with the account's key of any kind (HMAC, Ed25519, RSA) signing.
  bool Initialize(const std::string& aSymbol, const std::string& aApiKey,
                  const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner, bool aFutures,
                  int aFuturesContracts, bool aTestNet);
  // The ticker stream only, without credentials or account check (market data).
  bool InitializeMarketData(const std::string& aSymbol, bool aFutures, int aFuturesContracts, bool aTestNet);

  // Moves the session to another symbol of the logged-in market, without a new login or connection. The
  // exchange is asked first (listed, trading; every filter): a refusal raises TkyrTradeBarException and
  // changes nothing. Then the ticker and book-ticker subscriptions move on their connections (no tick of
  // the old symbol is raised after the return), the filters and the leverage are the new symbol's, and the
  // account feed hears of the switch and gets the new symbol's snapshot; the user data stream, the
  // account's, stays. Orders in flight keep their own symbol. The check has a REST client of its own, so
  // that it never waits for an order's answer. Returns the new symbol's filters.
  TkyrSymbolFilters SwitchSymbol(const std::string& aSymbol);

  // Each returns the exchange's answer; a refused request raises TkyrTradeBarException. The size is moved
  // down to the symbol's step and the prices onto its tick first, then checked as the bar's orders are (a
  // failed check raises TkyrTradeBarException with its sentence). Nothing is sent before a successful
  // Initialize.
  std::string PlaceMarketOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                               long double aSize);
  std::string PlaceLimitOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                              long double aSize, long double aLimitPrice);
  // aLimitPrice 0: a stop order without limit.
  std::string PlaceStopOrder(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                             long double aSize, long double aStopPrice, long double aLimitPrice);
  std::string CancelAllOpenOrders(const std::string& aSymbol) override;
  // A plan as it is: its client id (clientAlgoId for conditional orders), the full answer asked for
  // (spot FULL, futures RESULT), reduceOnly on futures only.
  std::string SubmitOrder(const TkyrOrderPlan& aPlan) override;
  // The plan's order by its client id (the conditional-order service for conditional orders).
  std::string QueryOrder(const TkyrOrderPlan& aPlan) override;
  // One open order by its exchange id: spot DELETE /api/v3/order, futures the order service or, with
  // Algo set, the conditional-order service. A refusal raises TkyrTradeBarException.
  std::string CancelOrder(const kyr::TkyrBinanceOrderUpdate& aOrder) override;

  // The market of the last successful Initialize (bmNone before one).
  TkyrBinanceMarket GetMarket() const override { return FMarket.load(); }
  // The symbol as the exchange lists it.
  std::string GetSymbol() const;
  TkyrSymbolFilters GetFilters() const override;
  // Futures with credentials: the "leverage" of the symbol's positionRisk entry read at login.
  int GetLeverage() const override { return FLeverage.load(); }
  std::string GetLeverageSource() const override { return FLeverage.load() > 0 ? "positionRisk" : ""; }

  // The receiver of the account's user data and snapshots (nullptr: none); set before Initialize, cleared
  // before the receiver goes. With one set, a successful Initialize starts the market's user data; its
  // calls must not call back into this client (they run on the stream's and the snapshot's threads).
  // Returns once no call to the previous receiver is under way; not from inside one.
  void SetAccountFeed(TkyrTradeBarAccountFeed* aFeed);

  // The order session of the WebSocket API route (nullptr with the REST route, before a login and
  // after a failed one).
  kyr::TkyrBinanceWSAPI* OrderSession() { return FOrderSession.get(); }
  // The links' health: the ticker's delay, the REST weight and clock offset after each answer, the last
  // order's round trip and the state of the market-data and user-data connections.
  TkyrTradeBarHealth& Health() { return FHealth; }

  // The API components of the markets (stream and REST), created on first use.
  kyr::TkyrWSAPI_Binance& Client();
  kyr::TkyrWSAPI_Binance_Futures& Client_Futures();

 protected:
  void DoMessage(kyr::TkyrWSConnection* aConnection, const std::string& aText) override;
  virtual void DoTickerMessage(const kyr::TkyrJSON& aJSON);
  virtual void DoBookTickerMessage(const kyr::TkyrJSON& aJSON);
  // Turns a refused request of ours into TkyrTradeBarException on the requesting thread.
  virtual void DoBinanceHTTPException(kyr::TkyrWS_API_Binance_Base* Sender, const std::exception& E);
  void DoConnect(kyr::TkyrWSConnection* aConnection) override;
  void DoConnectionState(TkyrConnectionState aState) override;

 private:
  // aSymbol is the session's (any before a first login, which has subscribed nothing).
  bool OfSession(const std::string& aSymbol) const;
  // The weight and (after a signed request) the clock offset the REST client last saw.
  void NoteREST(kyr::TkyrHTTP_API_Binance_Rest_Base& aREST, bool aSigned);
  bool Start(const std::string& aSymbol, const std::string& aApiKey, const std::string& aApiSecret,
             TkyrBinanceMarket aMarket, bool aTestNet, bool aCheckAccount,
             const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner = nullptr);
  kyr::TkyrWS_API_Binance_Base& Configure(TkyrBinanceMarket aMarket, const std::string& aApiKey,
                                          const std::string& aApiSecret,
                                          const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner,
                                          bool aTestNet);
  kyr::TkyrHTTP_API_Binance_Rest_Base& REST(TkyrBinanceMarket aMarket);
  // Reads the symbol's filters; an unknown symbol raises TkyrTradeBarException.
  TkyrSymbolFilters ReadFilters(kyr::TkyrHTTP_API_Binance_Rest_Base& aREST, TkyrBinanceMarket aMarket,
                                const std::string& aSymbol);
  // The "leverage" of the symbol's positionRisk entry; 0 when the answer has none or the request fails.
  int ReadLeverage(kyr::TkyrHTTP_API_Binance_Futures_Rest& aREST, const std::string& aSymbol);
  // The symbol switch's REST client: a copy of the market's settings (endpoints, keys, TLS, time-outs).
  void MakeCheckREST(TkyrBinanceMarket aMarket, kyr::TkyrHTTP_API_Binance_Rest_Base& aREST);
  // Moves the ticker and book-ticker subscriptions from aOld to aNew (stream names).
  void MoveSubscriptions(TkyrBinanceMarket aMarket, const std::string& aOld, const std::string& aNew);
  // The old entry points' path: size down to the step, the plan's checks, then SubmitOrder.
  std::string PlaceChecked(kyr::TkyrHTTPBinanceOrderSide aSide, const std::string& aSymbol,
                           TkyrTradeBarOrderType aType, long double aSize, long double aLimitPrice,
                           long double aStopPrice);
  // The order session of a login with the WebSocket API route, or none; under the request lock.
  void StartOrderSession(TkyrBinanceMarket aMarket, const std::string& aApiKey, const std::string& aApiSecret,
                         const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner, bool aTestNet);
  // One request over the order session under the request lock: its result, or nothing when it is to go
  // by REST (the REST route, or the session down with the fallback chosen; aAlwaysFallBack for asking,
  // which is safe to repeat). A refusal raises TkyrTradeBarException, no answer in the REST time-out
  // TkyrTradeBarUnknownOutcomeException, the session down without fallback
  // TkyrTradeBarRouteDownException.
  std::optional<std::string> OverSession(const std::string& aMethod, kyr::TkyrBinanceWSAPIParams aParams,
                                         bool aAlwaysFallBack = false);
  // Runs one REST operation of the active market under the request lock.
  template <class TSpot, class TFutures>
  std::string Route(TSpot aSpot, TFutures aFutures);

  // The account feed: the user data of the component of aMarket, and a snapshot thread. Started by a
  // login with credentials, stopped by the next login and the end.
  void StartAccount(TkyrBinanceMarket aMarket, const std::string& aSymbol);
  void StopAccount();
  // Ends the snapshot thread, if one runs; under FRequestLock.
  void StopSnapshots();
  void DoUserEvent(const kyr::TkyrBinanceUserEvent& aEvent);
  void DoUserDataState(bool aUp);
  // Snapshots of the feed's symbol (the current one: a switch moves it).
  void RunSnapshots(TkyrBinanceMarket aMarket);
  // One snapshot under the request lock; false when stopping or when it failed.
  bool TakeSnapshot(TkyrBinanceMarket aMarket, const std::string& aSymbol,
                    kyr::TkyrBinanceAccountSnapshot& aSnapshot);

  TkyrTradeBarHealth FHealth;
  std::atomic<std::int64_t> FWeightLimit{0};  // the exchange's request weight a minute, from its information
  std::unique_ptr<kyr::TkyrWSAPI_Binance> FClient;
  std::unique_ptr<kyr::TkyrWSAPI_Binance_Futures> FClient_Futures;
  std::unique_ptr<kyr::TkyrBinanceWSAPI> FOrderSession;  // under FRequestLock
  std::mutex FComponentsLock;  // guards creating the components (the stream's threads read them)
  // Serialises the REST requests; never held by the stream's threads while they wait for it.
  mutable std::recursive_mutex FRequestLock;
  // Guards FSymbol and FFilters apart from the requests: planning on the user-interface thread must not
  // wait for an order in flight.
  mutable std::mutex FRulesLock;
  std::string FSymbol;
  TkyrSymbolFilters FFilters;
  std::atomic<TkyrBinanceMarket> FMarket{bmNone};
  std::atomic<int> FLeverage{0};
  std::atomic<TkyrTradeBarAccountFeed*> FAccountFeed{nullptr};
  // Orders the calls to the feed: every one is made under it, whichever thread makes it (the user data's
  // read thread, its connecting thread, the snapshot thread), so they come one at a time and in order.
  std::mutex FFeedLock;
  bool FFeedOn = false;     // under FFeedLock
  std::string FFeedSymbol;  // under FFeedLock: the symbol as the exchange lists it
  // Under FFeedLock: every symbol of the session, the current one included; orders of an earlier one
  // (sent before a switch) still reach the feed.
  std::vector<std::string> FFeedSymbols;
  // Under FFeedLock: the user data said it is up, and has not said it is down since. A connection is up
  // once however often it is said (the shared listen key of the test networks says it twice).
  bool FUserDataUp = false;
  std::mutex FSnapshotLock;  // FSnapshotDue, FSnapshotStop
  std::condition_variable FSnapshotWake;
  bool FSnapshotDue = false;
  bool FSnapshotStop = false;
  std::thread FSnapshotThread;  // started and joined under FRequestLock
  // The market whose stream is (being) connected: the one DoConnect subscribes on.
  std::atomic<TkyrBinanceMarket> FStreamMarket{bmNone};
  // One symbol switch at a time, and none during a login (taken before FRequestLock).
  std::mutex FSwitchLock;
  // Held shared while a tick is checked against the symbol and raised, exclusively while a switch changes
  // the symbol: once the switch returns, no tick of the old symbol is on its way to a handler.
  std::shared_mutex FTickLock;
  std::unique_ptr<kyr::TkyrHTTP_API_Binance_Rest_Base> FCheckREST;  // under FSwitchLock
  bool FCheckAccount = false;                                       // under FSwitchLock: a login with keys
  mutable std::mutex FStreamLock;                                   // guards FStreamSymbol
  std::string FStreamSymbol;                                        // lower case
};

// The process-wide exchange client, created on first use.
TkyrBinance& GetBinanceClient();
// Frees it (disconnecting the stream); the next GetBinanceClient creates a new one.
void FreeBinanceClient();

}  // namespace tradebar
