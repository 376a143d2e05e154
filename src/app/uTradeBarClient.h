// The trade bar's exchange-independent client: the price stream's WebSocket client with its forced settings,
// the ticker event and the connection-state event.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Exception.h"
#include "websocket/kyrWebSocket.h"

namespace tradebar {

// The one exception the trade bar shows to the user: every failed exchange request becomes one.
class TkyrTradeBarException : public kyr::Exception {
 public:
  using kyr::Exception::Exception;
};

// A request whose fate is open: it left (at least in part) and no complete answer came, or the exchange
// answered that it does not know the outcome (5xx, 408, -1007). Never resend; ask the exchange instead.
class TkyrTradeBarUnknownOutcomeException : public TkyrTradeBarException {
 public:
  using TkyrTradeBarException::TkyrTradeBarException;
};

class TkyrClient;

using TkyrTickerEvent =
    std::function<void(TkyrClient* Sender, const std::string& aSymbol, const std::string& aLast)>;

// What the price on screen is worth: live, old (connected but no ticker lately), being re-established, or
// not wanted any more.
enum TkyrConnectionState : std::uint8_t { csStopped, csConnected, csStale, csReconnecting };

// "connected", "stale", "reconnecting", "stopped".
std::string GetConnectionStateText(TkyrConnectionState aState);

using TkyrConnectionStateEvent = std::function<void(TkyrClient* Sender, TkyrConnectionState aState)>;

class TkyrClient : public kyr::TkyrComponent_Base {
 public:
  // The exchange sends its ticker every second: this long without one means the price is old.
  static constexpr int DefaultStaleTimeout = 5000;
  // Heartbeat and watchdog intervals in seconds; an unanswered heartbeat drops the connection after two.
  static constexpr int HeartBeatInterval = 30;
  static constexpr int WatchDogInterval = 10;
  static constexpr int ConnectTimeout = 10000;
  static constexpr int DisconnectTimeout = 10000;

  TkyrClient();
  ~TkyrClient() override;
  TkyrClient(const TkyrClient&) = delete;
  TkyrClient& operator=(const TkyrClient&) = delete;

  // Raised on the stream's read thread; the handler must not touch windows directly.
  TkyrTickerEvent OnTicker;
  // Raised on the read thread or a timer thread, once per change, in the order the changes happened.
  TkyrConnectionStateEvent OnConnectionState;

  // The price stream's client, created with its forced settings on first use.
  kyr::TkyrWebSocketClient& GetWSClient();
  TkyrConnectionState GetConnectionState() const { return FState.load(); }

  // Milliseconds without a ticker before a connected stream counts as stale. Set before connecting.
  int StaleTimeout = DefaultStaleTimeout;

 protected:
  virtual void DoException(kyr::TkyrWSConnection* aConnection, const std::exception& E);
  virtual void DoMessage(kyr::TkyrWSConnection* aConnection, const std::string& aText);
  virtual void DoTicker(const std::string& aSymbol, const std::string& aLast);
  // A connection has opened (the first one or one the watchdog re-established).
  virtual void DoConnect(kyr::TkyrWSConnection* aConnection);
  virtual void DoConnectionState(TkyrConnectionState aState);

  bool HasWSClient() const { return FWSClient != nullptr; }
  // Disconnects the stream (waiting up to DisconnectTimeout) and reports it stopped.
  void StopStream();
  // Ends the stream and its timers (the WebSocket client stays until the base is destroyed); derived
  // destructors call it before they free what the handlers use.
  void ShutdownClient();

 private:
  void ConnectionOpened(kyr::TkyrWSConnection* aConnection);
  void ConnectionClosed();
  void CheckStale();
  void SetState(TkyrConnectionState aState);
  void StartStaleTimer();

  std::unique_ptr<kyr::TkyrWebSocketClient> FWSClient;
  std::unique_ptr<kyr::TkyrTimer> FStaleTimer;
  std::mutex FStaleTimerLock;       // guards FStaleTimer
  std::recursive_mutex FStateLock;  // orders the state changes and their events
  std::atomic<TkyrConnectionState> FState{csStopped};
  std::atomic<bool> FStopping{false};
  std::atomic<std::int64_t> FLastTicker{0};  // steady clock, ms
};

}  // namespace tradebar
