#include "websocket/kyrWebSocket_HeartBeat.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <random>
#include <utility>

namespace kyr {

namespace {

// Whole seconds between two times, fractions dropped, without sign.
std::int64_t SecondsBetween(TkyrDateTime aLeft, TkyrDateTime aRight) {
  const auto diff = std::chrono::duration_cast<std::chrono::seconds>(aLeft - aRight).count();
  return diff < 0 ? -diff : diff;
}

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Jitter() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

constexpr int cFirstBackOff = 500;  // ms, the wait before the second attempt

}  // namespace

int WatchDogDelay(int aStep, int aIntervalMs, double aJitter) {
  if (aStep <= 0 || aIntervalMs <= 0) return 0;
  // Doubling stops past the interval, which caps the wait anyway, so a long run of failures cannot overflow.
  double base = cFirstBackOff;
  for (int i = 1; i < aStep && base < 2.0 * aIntervalMs; ++i) base *= 2;
  const double spread = 0.8 + 0.4 * std::min(std::max(aJitter, 0.0), 1.0);
  return static_cast<int>(std::min(base * spread, static_cast<double>(aIntervalMs)));
}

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
  // The timer slots stop their timers as they are destroyed.
  SetDestroying();
}

void TkyrWSComponent_WSClient::SetNotifyEvents(TwsNotifyEvent aValue) {
  TkyrWSComponent_Client::SetNotifyEvents(aValue);
  std::lock_guard guard(FTimersLock);
  for (auto* timer : {FHeartBeatTimer.Get(), FHeartBeatTimeoutTimer.Get(), FWatchDogTimer.Get()}) {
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

void TkyrWSComponent_WSClient::RunTimer(TTimerSlot& aTimer, const char* aName, int aIntervalMs,
                                        void (TkyrWSComponent_WSClient::*aTick)()) {
  std::lock_guard guard(FTimersLock);
  if (aTimer.Get() == nullptr)
    aTimer.Exchange(MakeTimer(aName, aIntervalMs, [this, aTick] { (this->*aTick)(); }));
  TkyrTimer* timer = aTimer.Get();
  timer->SetInterval(aIntervalMs);
  if (!timer->GetEnabled()) timer->SetEnabled(true);
}

void TkyrWSComponent_WSClient::StopTimer(TTimerSlot& aTimer) {
  // From the timer's own tick this only tells it to free itself when its thread ends.
  aTimer.Reset();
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

int TkyrWSComponent_WSClient::NextWatchDogDelay(bool aAfterAttempt) {
  const int step = aAfterAttempt ? FWatchDogStep.fetch_add(1) + 1 : FWatchDogStep.load();
  int delay = WatchDogDelay(step, WatchDog.Interval * 1000, Jitter());
  // Off the timer's thread a tick runs after its timer has begun the next period: a period of 0 there
  // would queue ticks without pause until the first of them had run.
  if (GetNotifyEvents() != neNoSync) delay = std::max(delay, 100);
  const std::int64_t quiet = FRetryNotBefore.load() - SteadyMs();
  return quiet > delay ? static_cast<int>(quiet) : delay;
}

void TkyrWSComponent_WSClient::StartWatchDog() {
  if (!WatchDog.Enabled || IsDestroying()) return;
  if (WatchDog.Interval <= 0) return;
  {
    // A running watchdog keeps its schedule: a failed attempt of its own must not start it over.
    std::lock_guard guard(FTimersLock);
    if (FWatchDogTimer.Get() != nullptr) return;
  }
  RunTimer(FWatchDogTimer, "WatchDog", NextWatchDogDelay(false), &TkyrWSComponent_WSClient::DoWatchDogTimer);
}

void TkyrWSComponent_WSClient::NoteFailedAttempt() {
  int step = FWatchDogStep.load();
  while (step < 1 && !FWatchDogStep.compare_exchange_weak(step, 1)) {
  }
}

void TkyrWSComponent_WSClient::NoteRetryAfter(int aMs) {
  if (aMs <= 0) return;
  const std::int64_t until = SteadyMs() + aMs;
  std::int64_t current = FRetryNotBefore.load();
  while (current < until && !FRetryNotBefore.compare_exchange_weak(current, until)) {
  }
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
  return FWatchDogTimer.Get() != nullptr;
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
  // The server's Retry-After outlasts this tick: no attempt, none counted, and the next tick when it ends.
  const std::int64_t quiet = FRetryNotBefore.load() - SteadyMs();
  if (quiet > 0) {
    std::lock_guard guard(FTimersLock);
    if (FWatchDogTimer.Get() != nullptr) FWatchDogTimer.Get()->SetInterval(static_cast<int>(quiet));
    return;
  }
  bool handled = false;
  try {
    if (OnBeforeWatchDog) OnBeforeWatchDog(handled);
  } catch (const std::exception& e) {
    NotifyException(CurrentConnection(), e.what(), &e);
  }
  // The attempt is counted before it starts, so that its failure sees whether attempts remain.
  const int attempts = WatchDog.Attempts;
  const bool last = attempts >= 1 && FWatchDogAttempts.fetch_add(1) + 1 >= attempts;
  {
    // Set before the attempt: the timer's next period begins when this tick returns.
    const int next = NextWatchDogDelay(true);
    std::lock_guard guard(FTimersLock);
    if (FWatchDogTimer.Get() != nullptr) FWatchDogTimer.Get()->SetInterval(next);
  }
  if (!handled) DoWatchDogAttempt();
  if (last) StopWatchDog();
}

}  // namespace kyr
