// The exchange's WebSocket APIs (spot, USDT-M and COIN-M futures) on a connection of their own: requests
// with ids and their answers (each matched to its request, with a time-out), the account's orders, the
// spot account's user data by subscription (again after every reconnection, unsubscribed on the way
// out), typed user events, reconnection at once on the exchange's maintenance notice and a planned one
// before the exchange's connection age limit. Requests are signed with the account's key; an Ed25519
// key logs a spot session on once instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binance/kyrBinance_Reconnect.h"
#include "binance/kyrBinance_Signer.h"
#include "binance/kyrBinance_UserData.h"
#include "websocket/kyrWebSocket.h"

namespace kyr {

class TkyrJSON;

// The exchange's hosts; demo mode points them at the simulator.
struct TkyrBinanceWSAPI_Endpoints {
  std::string SpotWSAPILive = "wss://ws-api.binance.com:443/ws-api/v3";
  std::string SpotWSAPITestNet = "wss://ws-api.testnet.binance.vision/ws-api/v3";
  std::string USDTWSAPILive = "wss://ws-fapi.binance.com/ws-fapi/v1";
  std::string USDTWSAPITestNet = "wss://testnet.binancefuture.com/ws-fapi/v1";
  std::string COINWSAPILive = "wss://ws-dapi.binance.com/ws-dapi/v1";
  std::string COINWSAPITestNet = "wss://testnet.binancefuture.com/ws-dapi/v1";
};

enum TkyrBinanceWSAPIMarket : std::uint8_t { bwmSpot, bwmUSDT, bwmCOIN };

// One request parameter. Values go as JSON strings unless Number is set (ids, times, counts).
struct TkyrBinanceWSAPIParam {
  std::string Name;
  std::string Value;
  bool Number = false;
};
using TkyrBinanceWSAPIParams = std::vector<TkyrBinanceWSAPIParam>;

struct TkyrBinanceWSAPIAnswer {
  std::string Id;
  std::string Method;
  int Status = 0;            // the answer's status (200 on success); 0 when none came
  std::string Text;          // the whole answer
  std::string Result;        // "result" as JSON text
  int ErrorCode = 0;         // "error.code"
  std::string ErrorMessage;  // "error.msg", or why no answer came
  bool TimedOut = false;     // no answer within the time-out
  bool Lost = false;         // the connection ended before the answer
  bool Ok() const { return Status == 200; }
};

class TkyrBinanceWSAPI;
using TkyrBinanceWSAPIAnswerEvent = std::function<void(const TkyrBinanceWSAPIAnswer& Answer)>;
using TkyrBinanceUserEventEvent = std::function<void(const TkyrBinanceUserEvent& Event)>;
using TkyrBinanceWSAPIRawEvent = std::function<void(const std::string& Text)>;
using TkyrBinanceWSAPISubscribedEvent = std::function<void(std::int64_t SubscriptionId)>;
using TkyrBinanceWSAPIErrorEvent = std::function<void(const std::string& Error)>;

// Settings and events are set before Connect. Events run on the connection's read thread (answers that
// time out, on the time-out thread); they must not call Disconnect or Call.
class TkyrBinanceWSAPI {
 public:
  TkyrBinanceWSAPI();
  ~TkyrBinanceWSAPI();
  TkyrBinanceWSAPI(const TkyrBinanceWSAPI&) = delete;
  TkyrBinanceWSAPI& operator=(const TkyrBinanceWSAPI&) = delete;

  std::string ApiKey;
  std::string ApiSecret;  // an HMAC key's secret, used when no Signer is set; never sent
  // The account's key; signs every signed request (with an Ed25519 key on spot: the session.logon).
  std::shared_ptr<const TkyrBinanceSigner> Signer;
  TkyrBinanceWSAPIMarket Market = bwmSpot;
  bool TestNet = false;
  TkyrBinanceWSAPI_Endpoints Endpoints;
  // Subscribe to the account's user data on every connect (spot only; needs the key).
  bool UserData = true;
  std::atomic<int> RequestTimeout{10000};    // ms until a request without an answer fails
  std::atomic<std::int64_t> ClockOffset{0};  // ms added to the local clock for timestamps
  // Seconds after which a connection is replaced by a planned reconnection, once no request is waiting
  // for its answer: the exchange ends every connection at 24 h. 0: never.
  std::atomic<int> SessionLifetime{23 * 3600};

  TkyrBinanceUserEventEvent OnUserEvent;         // each typed user data event
  TkyrBinanceWSAPIRawEvent OnEvent;              // every message that is no answer, as received
  TkyrBinanceWSAPISubscribedEvent OnSubscribed;  // user data flows (again): the time for a snapshot
  std::function<void()> OnDisconnected;          // the connection ended (the watchdog reconnects)
  TkyrBinanceWSAPIErrorEvent OnError;            // a failed subscription, a connection failure

  // The connection: its TLS options, heartbeat and watchdog (reconnection) are set there. Its own events
  // are this component's; do not replace them.
  TkyrWebSocketClient& Client() { return *FClient; }

  // The URL of the market and network in use.
  std::string GetURL() const;
  // Connects and waits up to aTimeout ms for the handshake (the subscription follows on its own).
  bool Connect(int aTimeout);
  // Unsubscribes (waiting up to RequestTimeout for the answer), then disconnects.
  bool Disconnect(int aTimeout);
  bool Connected() const;

  // Sends a request and returns its id; aDone gets the answer, its error, a time-out or the loss of the
  // connection, once. Signed requests get a timestamp, and apiKey and signature unless the session is
  // logged on. Raises kyr::Exception when not connected.
  std::string Request(const std::string& aMethod, TkyrBinanceWSAPIParams aParams, bool aSigned,
                      TkyrBinanceWSAPIAnswerEvent aDone);
  // As Request, waiting for the outcome. Not on the read thread (events). While it waits the thread also
  // watches the connection's socket (it never reads it), so that it is awake when its answer is read.
  TkyrBinanceWSAPIAnswer Call(const std::string& aMethod, TkyrBinanceWSAPIParams aParams, bool aSigned);

  // The user data subscription of the current connection, -1 when none.
  std::int64_t SubscriptionId() const { return FSubscriptionId.load(); }
  // Connections made (the first one and every reconnection).
  int ConnectCount() const { return FConnects.load(); }
  // True once session.logon succeeded on the current connection.
  bool LoggedOn() const { return FLoggedOn.load(); }
  // Connected, and logged on where the key logs on: requests can go.
  bool Ready() const;

  // The text the WebSocket API signs: params sorted by name, "name=value" joined by "&", values raw.
  static std::string SigningPayload(const TkyrBinanceWSAPIParams& aParams);

 private:
  // Where a Call waits for its answer: one a calling thread, kept across its calls. Whoever completes
  // the request moves the answer in, sets Answered and, when the caller sleeps, writes Told.
  struct TWaiter {
    TWaiter();
    ~TWaiter();
    TWaiter(const TWaiter&) = delete;
    TWaiter& operator=(const TWaiter&) = delete;
    std::atomic<std::uint32_t> Answered{0};
    std::atomic<bool> Sleeping{false};
    int Told = -1;  // an eventfd; -1 when none could be made (the caller then looks every millisecond)
    TkyrBinanceWSAPIAnswer Answer;
  };
  struct TPending {
    std::string Method;
    std::chrono::steady_clock::time_point Deadline;
    TkyrBinanceWSAPIAnswerEvent Done;
    // A Call's waiter instead of Done; shared, so that it outlives a caller that is woken and gone
    // before the notification returns.
    std::shared_ptr<TWaiter> Waiter;
  };

  std::string Send(const std::string& aMethod, TkyrBinanceWSAPIParams aParams, bool aSigned,
                   TPending aPending);
  static void Complete(TPending& aPending, TkyrBinanceWSAPIAnswer&& aAnswer);
  void Wait(TWaiter& aWaiter) const;
  void DoConnect(TkyrWSConnection* aConnection);
  void DoDisconnect();
  void DoMessage(const std::string& aText);
  void Answered(const TkyrJSON& aDocument, const std::string& aText);
  void Subscribe();
  void Logon();
  bool LogsOn() const;
  std::shared_ptr<const TkyrBinanceSigner> GetSigner();
  void FailPending(bool aLost);
  void RunTimeouts();
  void ReportError(const std::string& aError);

  std::unique_ptr<TkyrWebSocketClient> FClient;
  std::atomic<std::int64_t> FSubscriptionId{-1};
  std::atomic<int> FConnects{0};
  std::atomic<std::uint64_t> FNextId{0};
  std::atomic<bool> FLoggedOn{false};
  std::atomic<std::int64_t> FConnectedAt{0};  // steady clock ms of the current connection's start
  // The current connection's socket, -1 when unknown: a waiting call watches it, so that it is awake by
  // the time the read thread has read its answer. Only watched, never read: it may be closed, or its
  // number reused, by the time a caller looks.
  std::atomic<int> FSocketHint{-1};

  mutable std::mutex FSignerLock;                          // FActiveSigner
  std::shared_ptr<const TkyrBinanceSigner> FActiveSigner;  // Signer, or the secret's, from Connect on

  std::mutex FPendingLock;  // FPending, FStop, FNextWake
  std::condition_variable FPendingChanged;
  std::map<std::string, TPending> FPending;
  // When the time-out thread wakes next; min() while it is awake (it looks at every deadline then).
  std::chrono::steady_clock::time_point FNextWake = std::chrono::steady_clock::time_point::min();
  bool FStop = false;
  std::thread FTimeouts;

  // Stopped while unsubscribing on the way out: an ended stream is not renewed either.
  TkyrBinanceReconnect FReconnect;
};

}  // namespace kyr
