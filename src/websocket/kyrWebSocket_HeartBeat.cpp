/*
 * Runs up to three timers for a WebSocket client: one sends pings, one checks that they are
 * answered, and one retries a lost connection. The Start methods check the options and fill a
 * timer's slot through RunTimer; the Stop methods empty it through StopTimer, and FTimersLock
 * guards the slots in both. A heartbeat tick sends a ping and then starts the time-out check,
 * which compares LastPing, LastPong and FirstPing of the current connection. The watchdog tick
 * counts its attempts in FWatchDogAttempts and stops its own timer at the limit.
 */
#include "websocket/kyrWebSocket_HeartBeat.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

namespace kyr {

namespace {

// Whole seconds between two times, fractions dropped, without sign.
std::int64_t SecondsBetween(TkyrDateTime aLeft, TkyrDateTime aRight) {
  const auto diff = std::chrono::duration_cast<std::chrono::seconds>(aLeft - aRight).count();
  return diff < 0 ? -diff : diff;
}

}  // namespace

std::string FormatHeartBeatTime(std::chrono::system_clock::time_point aTime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
  std::tm local{};
  localtime_r(&seconds, &local);
  // The remainder keeps just the milliseconds within the current second, which std::tm cannot
  // hold: 1500042 ms since the epoch gives 42, printed as 042.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count() % 1000;
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections: 5 March 2024, 07:08:09.042
  // becomes "20240305070809042".
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
  return text;
}

TkyrWSComponent_WSClient::~TkyrWSComponent_WSClient() {
  // Must come before FreeTimers: from here on the Start methods return early, so a late heartbeat
  // tick does not refill a slot that FreeTimers has just emptied.
  SetDestroying();
  FreeTimers();
}

void TkyrWSComponent_WSClient::SetNotifyEvents(TwsNotifyEvent aValue) {
  TkyrWSComponent_Client::SetNotifyEvents(aValue);
  std::lock_guard guard(FTimersLock);
  for (auto* timer : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()}) {
    if (timer != nullptr) timer->SetNotifyEvents(aValue);
  }
}

std::unique_ptr<TkyrTimer> TkyrWSComponent_WSClient::MakeTimer(const char* aName, int aIntervalMs,
                                                               std::function<void()> aTick) {
  auto timer = std::make_unique<TkyrTimer>(aName);
  timer->SetInterval(aIntervalMs);
  timer->SetNotifyEvents(GetNotifyEvents());
  timer->OnTimer = [tick = std::move(aTick)](TkyrTimer* /*aSender*/) { tick(); };
  timer->OnException = [this](TkyrTimer* /*aSender*/, const std::exception& E) {
    NotifyException(CurrentConnection(), E.what(), &E);
  };
  return timer;
}

void TkyrWSComponent_WSClient::RunTimer(std::unique_ptr<TkyrTimer>& aTimer, const char* aName,
                                        int aIntervalMs, void (TkyrWSComponent_WSClient::*aTick)()) {
  // The lock spans the test and the creation, so two starts at once cannot both create a timer. A
  // timer already in the slot keeps its tick and just gets the new interval, which is the usual
  // case when each ping starts the time-out check again.
  std::lock_guard guard(FTimersLock);
  if (!aTimer) aTimer = MakeTimer(aName, aIntervalMs, [this, aTick] { (this->*aTick)(); });
  aTimer->SetInterval(aIntervalMs);
  if (!aTimer->GetEnabled()) aTimer->SetEnabled(true);
}

void TkyrWSComponent_WSClient::StopTimer(std::unique_ptr<TkyrTimer>& aTimer) {
  std::unique_ptr<TkyrTimer> timer;
  {
    std::lock_guard guard(FTimersLock);
    // The timer leaves its slot under the lock but is freed after it. A tick may want the same
    // lock, as DoHeartBeatTimer does through StartHeartBeatTimeout, so a free that waits for the
    // tick would deadlock here.
    timer = std::move(aTimer);
  }
  // From the timer's own tick this only tells it to free itself when its thread ends.
  FreeIdThread(timer);
}

void TkyrWSComponent_WSClient::StartHeartBeat() {
  if (!HeartBeat.Enabled || IsDestroying()) return;
  // Options are in seconds, timers in milliseconds: the default of 300 becomes 300000.
  const int interval = HeartBeat.Interval * 1000;
  if (interval <= 0) return;
  RunTimer(FHeartBeatTimer, "HeartBeat", interval, &TkyrWSComponent_WSClient::DoHeartBeatTimer);
}

void TkyrWSComponent_WSClient::StopHeartBeat() {
  StopTimer(FHeartBeatTimer);
}

void TkyrWSComponent_WSClient::StartHeartBeatTimeout() {
  if (HeartBeat.Timeout < 1 || IsDestroying()) return;
  const int interval = HeartBeat.Timeout * 1000;
  RunTimer(FHeartBeatTimeoutTimer, "HeartBeatTimeout", interval,
           &TkyrWSComponent_WSClient::DoHeartBeatTimeoutTimer);
}

void TkyrWSComponent_WSClient::StopHeartBeatTimeout() {
  StopTimer(FHeartBeatTimeoutTimer);
}

void TkyrWSComponent_WSClient::StartWatchDog() {
  if (!WatchDog.Enabled || IsDestroying()) return;
  const int interval = WatchDog.Interval * 1000;
  if (interval <= 0) return;
  RunTimer(FWatchDogTimer, "WatchDog", interval, &TkyrWSComponent_WSClient::DoWatchDogTimer);
}

void TkyrWSComponent_WSClient::StopWatchDog() {
  StopTimer(FWatchDogTimer);
}

void TkyrWSComponent_WSClient::StartWatchDogIfArmed() {
  if (!FWatchDogEnabled.load()) return;
  const int attempts = WatchDog.Attempts;
  // With Attempts at 3, two attempts made still allow a start and three do not; 0 or less skips
  // the count altogether.
  if (attempts <= 0 || FWatchDogAttempts.load() < attempts) StartWatchDog();
}

bool TkyrWSComponent_WSClient::GetWatchDogRunning() {
  std::lock_guard guard(FTimersLock);
  // StopTimer empties the slot before it frees the timer, so this is already false while a last
  // tick is still finishing.
  return FWatchDogTimer != nullptr;
}

void TkyrWSComponent_WSClient::FreeTimers() {
  StopWatchDog();
  StopHeartBeatTimeout();
  StopHeartBeat();
}

void TkyrWSComponent_WSClient::DoHeartBeatTimer() {
  if (IsDestroying()) return;
  TkyrWSConnection* connection = CurrentConnection();
  if (connection == nullptr || connection->GetDisconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(connection, handled);
    // A handled tick sends no ping, so it does not start the time-out check either.
    if (handled) return;
    connection->Ping(FormatHeartBeatTime(std::chrono::system_clock::now()));
    // Comes after the ping, so that a ping that throws leaves no check started for it.
    StartHeartBeatTimeout();
  } catch (const std::exception& e) {
    NotifyException(connection, e.what(), &e);
  }
}

void TkyrWSComponent_WSClient::DoHeartBeatTimeoutTimer() {
  if (IsDestroying()) return;
  TkyrWSConnection* connection = CurrentConnection();
  if (connection == nullptr) return;
  const std::int64_t timeout = HeartBeat.Timeout;
  const std::int64_t interval = HeartBeat.Interval;
  const TkyrDateTime lastPing = connection->LastPing.load();
  // The distance has no sign, so a pong shortly before the last ping counts as well: with Timeout
  // 10, a ping at second 100 and a pong at 97 are 3 apart and the connection passes.
  if (SecondsBetween(connection->LastPong.load(), lastPing) < timeout) {
    connection->FirstPing.store(TkyrDateTime{});
    return;
  }
  // A pong that came after the first counted ping answered it: only pings after that pong are unanswered.
  // Without this, with Timeout equal to Interval a ping sent just before the check made a healthy
  // connection look dead.
  const TkyrDateTime firstPing = connection->FirstPing.load();
  if (firstPing != TkyrDateTime{} && connection->LastPong.load() > firstPing) {
    connection->FirstPing.store(lastPing);
  }
  const auto now = std::chrono::system_clock::now();
  // A ping must be answered within Timeout of being sent; with a longer timeout than interval the limit
  // counts from the first unanswered ping.
  const bool lastTooOld = interval >= timeout && SecondsBetween(now, lastPing) >= timeout;
  // With Interval 10 and Timeout 25, pings at 0, 10 and 20 keep the last ping too young for the
  // limit, but at second 25 the first one is 25 old and trips it.
  const bool firstTooOld =
      timeout >= interval && SecondsBetween(now, connection->FirstPing.load()) >= timeout;
  if (!lastTooOld && !firstTooOld) return;
  // Emptying the slot first makes this overrun count once instead of at every period; the next
  // heartbeat ping starts a new check.
  StopHeartBeatTimeout();
  NotifyException(connection, "HeartBeat Timeout exceeded.", nullptr);
}

void TkyrWSComponent_WSClient::DoWatchDogTimer() {
  if (IsDestroying()) return;
  // A client switched off stays off: a tick that comes after deactivation ends the watchdog.
  if (!FWatchDogEnabled.load()) {
    StopWatchDog();
    return;
  }
  bool handled = false;
  try {
    if (OnBeforeWatchDog) OnBeforeWatchDog(handled);
  } catch (const std::exception& e) {
    // A handler that throws does not cancel the attempt: unless it had already set handled, the
    // attempt below still runs.
    NotifyException(CurrentConnection(), e.what(), &e);
  }
  // The attempt is counted before it starts, so that its failure sees whether attempts remain.
  const int attempts = WatchDog.Attempts;
  // fetch_add returns the count before this tick: with Attempts 3 the third tick gets 2, and 2 + 1
  // >= 3 makes it the last. A handled tick uses up an attempt too, while with no limit the count
  // is left alone.
  const bool last = attempts >= 1 && FWatchDogAttempts.fetch_add(1) + 1 >= attempts;
  if (!handled) DoWatchDogAttempt();
  if (last) StopWatchDog();
}

}  // namespace kyr
