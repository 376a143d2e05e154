#include "base/kyrBase_Classes.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/kyrBase_Helpers.h"

namespace kyr {

namespace {

std::uint32_t CurrentThreadId() {
  return static_cast<std::uint32_t>(syscall(SYS_gettid));
}

}  // namespace

// ---- TkyrDelimitedStringList ----------------------------------------------------------------------

void TkyrDelimitedStringList::SetDelimitedText(std::string_view aText) {
  Strings.clear();
  if (aText.empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = aText.find(Delimiter, start);
    Strings.emplace_back(aText.substr(start, found - start));
    if (found == std::string_view::npos) break;
    start = found + 1;
  }
}

std::string TkyrDelimitedStringList::GetDelimitedText() const {
  std::string result;
  for (std::size_t i = 0; i < Strings.size(); ++i) {
    if (i > 0) result += Delimiter;
    result += Strings[i];
  }
  return result;
}

// ---- TkyrIdThread ---------------------------------------------------------------------------------

TkyrIdThread::TkyrIdThread(bool ACreateSuspended, bool ALoop, std::string AName)
    : DebugName(AName), FName(std::move(AName)), FLoop(ALoop), FCreateSuspended(ACreateSuspended) {}

TkyrIdThread::~TkyrIdThread() {
  // Normally done by the derived destructor already; here the thread at least never outlives its object.
  TerminateAndWait();
}

void TkyrIdThread::Start() {
  const std::lock_guard lock(FStateLock);
  if (FStarted || FTerminated.load()) return;
  FStarted = true;
  FRunning.store(true);
  FThread = std::thread([this] { Execute(); });
}

void TkyrIdThread::Execute() {
  FThreadId.store(CurrentThreadId());
  if (!FName.empty()) pthread_setname_np(pthread_self(), FName.substr(0, 15).c_str());
  try {
    while (!FTerminated.load()) {
      Run();
      if (!FLoop) break;
    }
  } catch (const std::exception& e) {
    try {
      DoRunException(e);
    } catch (...) {  // the thread ends either way
    }
  } catch (...) {  // an exception that is no std::exception ends the thread without report
  }
  bool freeSelf = false;
  {
    const std::lock_guard lock(FStateLock);
    FFinished = true;
    FRunning.store(false);
    freeSelf = FFreeOnTerminate.load();
    // Nobody waits for a thread that frees itself; its std::thread must not be joinable when it dies.
    if (freeSelf) FThread.detach();
  }
  FWake.notify_all();
  if (freeSelf) delete this;
}

void TkyrIdThread::DoRunException(const std::exception& /*E*/) {}

void TkyrIdThread::Terminate() {
  {
    const std::lock_guard lock(FStateLock);
    FTerminated.store(true);
  }
  FWake.notify_all();
}

void TkyrIdThread::WaitFor() {
  if (IsCurrentThread()) return;
  {
    std::unique_lock lock(FStateLock);
    const auto ended = [this] { return !FStarted || FFinished; };
    if (GetMainThreadDispatcher() == nullptr && IsMainThread()) {
      // The thread may be waiting in SynchronizeEvent for this very thread: serve the queue meanwhile.
      while (!ended()) {
        lock.unlock();
        CheckSynchronize(0);
        lock.lock();
        FWake.wait_for(lock, std::chrono::milliseconds(5), ended);
      }
    } else {
      FWake.wait(lock, ended);
    }
  }
  const std::lock_guard lock(FJoinLock);
  if (FThread.joinable()) FThread.join();
}

void TkyrIdThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

bool TkyrIdThread::IsCurrentThread() const {
  const std::uint32_t id = FThreadId.load();
  return id != 0 && id == CurrentThreadId();
}

void TkyrIdThread::SetIsExecuting(bool aValue) {
  const std::lock_guard lock(FStateLock);
  FIsExecuting.store(aValue);
}

bool TkyrIdThread::TryBeginExecuting() {
  const std::lock_guard lock(FStateLock);
  if (FTerminated.load()) return false;
  FIsExecuting.store(true);
  return true;
}

bool TkyrIdThread::WaitUnlessTerminated(int aMs, const std::function<bool()>& aReady) {
  std::unique_lock lock(FStateLock);
  const auto done = [&] { return FTerminated.load() || (aReady && aReady()); };
  if (aMs < 0) {
    FWake.wait(lock, done);
  } else {
    FWake.wait_for(lock, std::chrono::milliseconds(aMs), done);
  }
  return !FTerminated.load();
}

void TkyrIdThread::SignalWaiters() {
  { const std::lock_guard lock(FStateLock); }
  FWake.notify_all();
}

bool TkyrIdThread::PrepareFree() {
  const std::lock_guard lock(FStateLock);
  FTerminated.store(true);
  // Notified under the lock: once it is released, a thread told to free itself may already be gone.
  FWake.notify_all();
  if (!FStarted || FFinished) return true;
  if (IsCurrentThread() || FIsExecuting.load()) {
    FFreeOnTerminate.store(true);
    return false;
  }
  return true;
}

namespace detail {

void FreeIdThread(TkyrIdThread* aThread) {
  if (aThread == nullptr) return;
  // Terminate first: from here on no new handler can begin, so the decision below stays true.
  aThread->Terminate();
  const bool mayWait = aThread->PrepareFree();
  // Otherwise the thread deletes itself when it ends and must not be touched any more.
  if (!mayWait) return;
  // Ended before any destructor runs, so the thread never makes a virtual call on a half-destroyed object.
  aThread->WaitFor();
  delete aThread;
}

}  // namespace detail

// ---- session requests -----------------------------------------------------------------------------

namespace {

std::mutex& SessionRequesterLock() {
  static std::mutex lock;
  return lock;
}

TkyrSessionRequester& SessionRequesterSlot() {
  static TkyrSessionRequester requester;  // under SessionRequesterLock
  return requester;
}

}  // namespace

void SetSessionRequester(TkyrSessionRequester aRequester) {
  const std::lock_guard lock(SessionRequesterLock());
  SessionRequesterSlot() = std::move(aRequester);
}

TkyrSessionRequester GetSessionRequester() {
  const std::lock_guard lock(SessionRequesterLock());
  return SessionRequesterSlot();
}

// ---- TkyrTimer ------------------------------------------------------------------------------------

// Lets handlers queued to the main thread find out whether their timer still exists, and keeps it from
// being destroyed while such a handler runs.
struct TkyrTimer::TLife {
  std::recursive_mutex Lock;
  bool Alive = true;  // under Lock
};

TkyrTimer::TkyrTimer() : TkyrTimer(std::string()) {}

TkyrTimer::TkyrTimer(std::string aDebugName)
    : TkyrIdThread(true, true, std::move(aDebugName)), FLife(std::make_shared<TLife>()) {}

TkyrTimer::~TkyrTimer() {
  TerminateAndWait();
}

void TkyrTimer::SetEnabled(bool aValue) {
  FEnabled.store(aValue);
  if (aValue) {
    SignalWaiters();
    // Last: from here on a handler may free the timer.
    Start();
  } else {
    Terminate();
  }
}

void TkyrTimer::SetOnTimer(TkyrTimerEvent aEvent) {
  const std::lock_guard lock(FEventLock);
  OnTimer = std::move(aEvent);
}

void TkyrTimer::SetOnException(TkyrTimerExceptionEvent aEvent) {
  const std::lock_guard lock(FEventLock);
  OnException = std::move(aEvent);
}

TkyrTimer::TkyrTimerEvent TkyrTimer::GetOnTimerSafe() {
  const std::lock_guard lock(FEventLock);
  return OnTimer;
}

TkyrTimer::TkyrTimerExceptionEvent TkyrTimer::GetOnExceptionSafe() {
  const std::lock_guard lock(FEventLock);
  return OnException;
}

void TkyrTimer::Terminate() {
  {
    // A stopped timer raises nothing more: handlers still queued to the main thread are skipped.
    const std::lock_guard lock(FLife->Lock);
    FLife->Alive = false;
  }
  // A handler waiting for the main thread that has not started yet is given up, so a dispatcher that
  // dropped it cannot keep the timer thread alive.
  FStop.request_stop();
  TkyrIdThread::Terminate();
}

void TkyrTimer::Run() {
  if (!WaitUnlessTerminated(-1, [this] { return GetEnabled(); })) return;
  try {
    // Whole steps of 100 ms, as many as the interval needs; a stop request ends the wait at once.
    const int interval = GetInterval();
    if (interval > 0) {
      const int steps = (interval + 99) / 100;
      if (!WaitUnlessTerminated(steps * 100)) return;
    }
    DoTimer();
  } catch (const std::exception& e) {
    DoException(e);
  }
}

void TkyrTimer::CallOnTimer() {
  const TkyrTimerEvent handler = GetOnTimerSafe();
  if (handler) handler(this);
}

void TkyrTimer::CallOnException(const std::exception& E) {
  const TkyrTimerExceptionEvent handler = GetOnExceptionSafe();
  if (!handler) return;
  try {
    handler(this, E);
  } catch (...) {  // an exception handler that raises has nobody left to report to
  }
}

void TkyrTimer::FireNoSync() {
  if (!TryBeginExecuting()) return;
  try {
    CallOnTimer();
  } catch (const std::exception& e) {
    CallOnException(e);
  } catch (...) {  // dropped like an exception without an OnException handler
  }
  SetIsExecuting(false);
}

void TkyrTimer::DoTimer() {
  switch (GetNotifyEvents()) {
    case neNoSync:
      FireNoSync();
      break;
    case neAsynchronous:
      QueueEvent([this, life = FLife] {
        const std::lock_guard lock(life->Lock);
        if (!life->Alive) return;
        try {
          CallOnTimer();
        } catch (const std::exception& e) {
          // The handler may have freed its timer before it raised.
          if (life->Alive) CallOnException(e);
        } catch (...) {  // dropped like an exception without an OnException handler
        }
      });
      break;
    case neSynchronous: {
      if (!TryBeginExecuting()) return;
      try {
        SynchronizeEvent(
            [this, life = FLife] {
              const std::lock_guard lock(life->Lock);
              if (life->Alive) CallOnTimer();
            },
            0, FStop.get_token());
      } catch (const std::exception& e) {
        CallOnException(e);
      } catch (...) {  // dropped like an exception without an OnException handler
      }
      SetIsExecuting(false);
      break;
    }
  }
}

void TkyrTimer::DoException(const std::exception& E) {
  SetIsExecuting(true);
  CallOnException(E);
  SetIsExecuting(false);
}

}  // namespace kyr
