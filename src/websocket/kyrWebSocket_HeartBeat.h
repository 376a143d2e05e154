#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/kyrBase_Classes.h"
#include "websocket/kyrWebSocket_Component.h"
#include "websocket/kyrWebSocket_OwnedThread.h"

namespace kyr {

struct TkyrWSHeartBeat_Options {
  bool Enabled = false;
  // Seconds between pings.
  int Interval = 300;
  // Seconds; 0 or less: unanswered pings are never held against the connection.
  int Timeout = 0;
  void Assign(const TkyrWSHeartBeat_Options& aSource) { *this = aSource; }
};

struct TkyrTCPWatchDog_Options {
  // 0 or less: unlimited.
  int Attempts = 0;
  bool Enabled = false;
  // Seconds between attempts.
  int Interval = 60;
  void Assign(const TkyrTCPWatchDog_Options& aSource) { *this = aSource; }
};
struct TkyrWSWatchDog_Options : TkyrTCPWatchDog_Options {};
struct TkyrWSWatchDogClient_Options : TkyrWSWatchDog_Options {
  TkyrWSWatchDogClient_Options() { Interval = 10; }
};

using TkyrWSBeforeHeartBeatEvent = std::function<void(TkyrWSConnection* Connection, bool& Handled)>;
using TkyrWSBeforeWatchDogEvent = std::function<void(bool& Handled)>;

// The wait in ms before the watchdog's attempt number aStep (0 based) after a loss: the first at once, then
// 0.5, 1, 2, 4 s and so on, each spread by aJitter (0 to 1: from 0.8 to 1.2 times), never above aIntervalMs.
// A client whose connections keep failing thus stays within its interval without hammering the server
// right after a loss.
int WatchDogDelay(int aStep, int aIntervalMs, double aJitter);

// The local time as the heartbeat's ping text: "yyyymmddhhnnsszzz", 17 digits.
std::string FormatHeartBeatTime(std::chrono::system_clock::time_point aTime);

// Heartbeat pings with their time-out check, and the watchdog that reconnects a lost client. Options are
// read when a timer starts; the timers run on their own threads and follow the component's notify mode.
// A base of the client component only (TkyrWSClient), which ends the timers before its dynamic type
// changes: they call it (CurrentConnection, DoWatchDogAttempt, the events).
class TkyrWSComponent_WSClient : public TkyrWSComponent_Client {
 public:
  ~TkyrWSComponent_WSClient() override;

  TkyrWSHeartBeat_Options HeartBeat;
  TkyrWSWatchDogClient_Options WatchDog;

  TkyrWSBeforeHeartBeatEvent OnBeforeHeartBeat;
  TkyrWSBeforeWatchDogEvent OnBeforeWatchDog;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;

  void StartHeartBeat();
  void StopHeartBeat();
  void StartHeartBeatTimeout();
  void StopHeartBeatTimeout();
  void StartWatchDog();
  void StopWatchDog();
  // Starts the watchdog when this activation armed it and attempts remain.
  void StartWatchDogIfArmed();
  // An attempt failed before its handshake completed: the next one waits its turn of the back-off rather
  // than starting at once.
  void NoteFailedAttempt();
  // The server asked for aMs ms of quiet (Retry-After): no attempt starts before they are over.
  void NoteRetryAfter(int aMs);

  // Attempts made since the last successful connect.
  int GetWatchDogAttempts() const { return FWatchDogAttempts.load(); }
  bool GetWatchDogRunning();

 protected:
  // The connection the timers work on (null when none).
  virtual TkyrWSConnection* CurrentConnection() = 0;
  // One reconnection attempt of the watchdog.
  virtual void DoWatchDogAttempt() = 0;

  void DoHeartBeatTimer();
  void DoHeartBeatTimeoutTimer();
  void DoWatchDogTimer();

  // Stops and frees every timer (destroying this part stops them too, once nothing above it is left).
  void FreeTimers();

  // Armed for the current activation.
  std::atomic<bool> FWatchDogEnabled{false};
  std::atomic<int> FWatchDogAttempts{0};
  // Attempts since the last connection that lasted: the step of the back-off (WatchDogDelay).
  std::atomic<int> FWatchDogStep{0};
  // Steady-clock ms before which no attempt starts (a server's Retry-After), 0 for none.
  std::atomic<std::int64_t> FRetryNotBefore{0};

 private:
  friend class TkyrWSComponent_Client_Indy;
  TkyrWSComponent_WSClient() = default;

  using TTimerSlot = TkyrOwnedThread<TkyrTimer, TkyrThreadStop::tsFreeIdThread>;

  std::unique_ptr<TkyrTimer> MakeTimer(const char* aName, int aIntervalMs, std::function<void()> aTick);
  // Creates the timer in its slot when there is none, sets its interval and enables it.
  void RunTimer(TTimerSlot& aTimer, const char* aName, int aIntervalMs,
                void (TkyrWSComponent_WSClient::*aTick)());
  void StopTimer(TTimerSlot& aTimer);
  // The wait before the next attempt, the server's Retry-After included; after an attempt, one step further
  // along the back-off.
  int NextWatchDogDelay(bool aAfterAttempt);

  std::mutex FTimersLock;  // guards the three timer slots, never held while a timer is freed
  // Last: each stops itself before the members above go.
  TTimerSlot FHeartBeatTimer{FTimersLock};
  TTimerSlot FHeartBeatTimeoutTimer{FTimersLock};
  TTimerSlot FWatchDogTimer{FTimersLock};
};

}  // namespace kyr
