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
  const auto lDiff = std::chrono::duration_cast<std::chrono::seconds>(aLeft - aRight).count();
  return lDiff < 0 ? -lDiff : lDiff;
}

}  // namespace

std::string FormatHeartBeatTime(std::chrono::system_clock::time_point aTime) {
  const std::time_t lSeconds = std::chrono::system_clock::to_time_t(aTime);
  std::tm lLocal{};
  localtime_r(&lSeconds, &lLocal);
  const auto lMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(aTime.time_since_epoch()).count() % 1000;
  char lText[64];
  std::snprintf(lText, sizeof lText, "%04d%02d%02d%02d%02d%02d%03d", lLocal.tm_year + 1900, lLocal.tm_mon + 1,
                lLocal.tm_mday, lLocal.tm_hour, lLocal.tm_min, lLocal.tm_sec, static_cast<int>(lMs));
  return lText;
}

TkyrWSComponent_WSClient::~TkyrWSComponent_WSClient() {
  SetDestroying();
  FreeTimers();
}

void TkyrWSComponent_WSClient::SetNotifyEvents(TwsNotifyEvent aValue) {
  TkyrWSComponent_Client::SetNotifyEvents(aValue);
  std::lock_guard lGuard(FTimersLock);
  for (auto* lTimer : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()}) {
    if (lTimer != nullptr) lTimer->SetNotifyEvents(aValue);
  }
}

std::unique_ptr<TkyrTimer> TkyrWSComponent_WSClient::MakeTimer(const char* aName, int aIntervalMs,
                                                               std::function<void()> aTick) {
  auto lTimer = std::make_unique<TkyrTimer>(aName);
  lTimer->SetInterval(aIntervalMs);
  lTimer->SetNotifyEvents(GetNotifyEvents());
  lTimer->OnTimer = [lTick = std::move(aTick)](TkyrTimer* /*aSender*/) { lTick(); };
  lTimer->OnException = [this](TkyrTimer* /*aSender*/, const std::exception& E) {
    NotifyException(CurrentConnection(), E.what(), &E);
  };
  return lTimer;
}

void TkyrWSComponent_WSClient::StopTimer(std::unique_ptr<TkyrTimer>& aTimer) {
  std::unique_ptr<TkyrTimer> lTimer;
  {
    std::lock_guard lGuard(FTimersLock);
    lTimer = std::move(aTimer);
  }
  // From the timer's own tick this only tells it to free itself when its thread ends.
  FreeIdThread(lTimer);
}

void TkyrWSComponent_WSClient::StartHeartBeat() {
  if (!HeartBeat.Enabled || IsDestroying()) return;
  const int lInterval = HeartBeat.Interval * 1000;
  if (lInterval <= 0) return;
  std::lock_guard lGuard(FTimersLock);
  if (!FHeartBeatTimer) FHeartBeatTimer = MakeTimer("HeartBeat", lInterval, [this] { DoHeartBeatTimer(); });
  FHeartBeatTimer->SetInterval(lInterval);
  if (!FHeartBeatTimer->GetEnabled()) FHeartBeatTimer->SetEnabled(true);
}

void TkyrWSComponent_WSClient::StopHeartBeat() {
  StopTimer(FHeartBeatTimer);
}

void TkyrWSComponent_WSClient::StartHeartBeatTimeout() {
  if (HeartBeat.Timeout < 1 || IsDestroying()) return;
  const int lInterval = HeartBeat.Timeout * 1000;
  std::lock_guard lGuard(FTimersLock);
  if (!FHeartBeatTimeoutTimer) {
    FHeartBeatTimeoutTimer = MakeTimer("HeartBeatTimeout", lInterval, [this] { DoHeartBeatTimeoutTimer(); });
  }
  FHeartBeatTimeoutTimer->SetInterval(lInterval);
  if (!FHeartBeatTimeoutTimer->GetEnabled()) FHeartBeatTimeoutTimer->SetEnabled(true);
}

void TkyrWSComponent_WSClient::StopHeartBeatTimeout() {
  StopTimer(FHeartBeatTimeoutTimer);
}

void TkyrWSComponent_WSClient::StartWatchDog() {
  if (!WatchDog.Enabled || IsDestroying()) return;
  const int lInterval = WatchDog.Interval * 1000;
  if (lInterval <= 0) return;
  std::lock_guard lGuard(FTimersLock);
  if (!FWatchDogTimer) FWatchDogTimer = MakeTimer("WatchDog", lInterval, [this] { DoWatchDogTimer(); });
  FWatchDogTimer->SetInterval(lInterval);
  if (!FWatchDogTimer->GetEnabled()) FWatchDogTimer->SetEnabled(true);
}

void TkyrWSComponent_WSClient::StopWatchDog() {
  StopTimer(FWatchDogTimer);
}

void TkyrWSComponent_WSClient::StartWatchDogIfArmed() {
  if (!FWatchDogEnabled.load()) return;
  const int lAttempts = WatchDog.Attempts;
  if (lAttempts <= 0 || FWatchDogAttempts.load() < lAttempts) StartWatchDog();
}

bool TkyrWSComponent_WSClient::GetWatchDogRunning() {
  std::lock_guard lGuard(FTimersLock);
  return FWatchDogTimer != nullptr;
}

void TkyrWSComponent_WSClient::FreeTimers() {
  StopWatchDog();
  StopHeartBeatTimeout();
  StopHeartBeat();
}

void TkyrWSComponent_WSClient::DoHeartBeatTimer() {
  if (IsDestroying()) return;
  TkyrWSConnection* lConnection = CurrentConnection();
  if (lConnection == nullptr || lConnection->GetDisconnected()) return;
  try {
    bool lHandled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(lConnection, lHandled);
    if (lHandled) return;
    lConnection->Ping(FormatHeartBeatTime(std::chrono::system_clock::now()));
    StartHeartBeatTimeout();
  } catch (const std::exception& E) {
    NotifyException(lConnection, E.what(), &E);
  }
}

void TkyrWSComponent_WSClient::DoHeartBeatTimeoutTimer() {
  if (IsDestroying()) return;
  TkyrWSConnection* lConnection = CurrentConnection();
  if (lConnection == nullptr) return;
  const std::int64_t lTimeout = HeartBeat.Timeout;
  const std::int64_t lInterval = HeartBeat.Interval;
  const TkyrDateTime lLastPing = lConnection->LastPing.load();
  if (SecondsBetween(lConnection->LastPong.load(), lLastPing) < lTimeout) {
    lConnection->FirstPing.store(TkyrDateTime{});
    return;
  }
  // A pong that came after the first counted ping answered it: only pings after that pong are unanswered.
  // Without this, with Timeout equal to Interval a ping sent just before the check made a healthy
  // connection look dead.
  const TkyrDateTime lFirstPing = lConnection->FirstPing.load();
  if (lFirstPing != TkyrDateTime{} && lConnection->LastPong.load() > lFirstPing) {
    lConnection->FirstPing.store(lLastPing);
  }
  const auto lNow = std::chrono::system_clock::now();
  // A ping must be answered within Timeout of being sent; with a longer timeout than interval the limit
  // counts from the first unanswered ping.
  const bool lLastTooOld = lInterval >= lTimeout && SecondsBetween(lNow, lLastPing) >= lTimeout;
  const bool lFirstTooOld =
      lTimeout >= lInterval && SecondsBetween(lNow, lConnection->FirstPing.load()) >= lTimeout;
  if (!lLastTooOld && !lFirstTooOld) return;
  StopHeartBeatTimeout();
  NotifyException(lConnection, "HeartBeat Timeout exceeded.", nullptr);
}

void TkyrWSComponent_WSClient::DoWatchDogTimer() {
  if (IsDestroying()) return;
  // A client switched off stays off: a tick that comes after deactivation ends the watchdog.
  if (!FWatchDogEnabled.load()) {
    StopWatchDog();
    return;
  }
  bool lHandled = false;
  try {
    if (OnBeforeWatchDog) OnBeforeWatchDog(lHandled);
  } catch (const std::exception& E) {
    NotifyException(CurrentConnection(), E.what(), &E);
  }
  // The attempt is counted before it starts, so that its failure sees whether attempts remain.
  const int lAttempts = WatchDog.Attempts;
  const bool lLast = lAttempts >= 1 && FWatchDogAttempts.fetch_add(1) + 1 >= lAttempts;
  if (!lHandled) DoWatchDogAttempt();
  if (lLast) StopWatchDog();
}

}  // namespace kyr
