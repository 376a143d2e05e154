#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Version.h"
#include "base/kyrSocket_Classes.h"
#include "base/kyrWebSocket_Helpers.h"

namespace kyr {

// A string list split only at its delimiter: blanks and quotes are ordinary characters.
class TkyrDelimitedStringList {
 public:
  char Delimiter = ',';
  std::vector<std::string> Strings;

  // An empty text gives an empty list; "a," gives "a" and "".
  void SetDelimitedText(std::string_view aText);
  std::string GetDelimitedText() const;

  std::size_t Count() const { return Strings.size(); }
  const std::string& operator[](std::size_t aIndex) const { return Strings.at(aIndex); }
  void Clear() { Strings.clear(); }
  void Add(std::string aText) { Strings.push_back(std::move(aText)); }
};

class TkyrIdThread;
namespace detail {
void FreeIdThread(TkyrIdThread* aThread);
}  // namespace detail

// A thread that calls Run again and again (looping) or once, until it is terminated.
//
// The thread is never started inside the TkyrIdThread constructor: Run is virtual and the derived object
// is not complete yet. A derived class that should run at once (ACreateSuspended false) calls Start() as
// the last statement of its own constructor; ACreateSuspended only records the intent.
// Derived destructors call TerminateAndWait() first, so that Run never sees their members die; a running
// thread is best freed with FreeIdThread, which also ends it before any destructor runs.
class TkyrIdThread {
 public:
  TkyrIdThread(bool ACreateSuspended, bool ALoop, std::string AName);
  TkyrIdThread(const TkyrIdThread&) = delete;
  TkyrIdThread& operator=(const TkyrIdThread&) = delete;
  virtual ~TkyrIdThread();

  // Free text for debugging; the thread itself never reads it.
  std::string DebugName;

  // Starts the thread when it has not run yet and is not terminated.
  void Start();
  // Asks the thread to end: the loop ends after the current Run, and waits inside Run end at once.
  virtual void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // True until Start() and again once the thread has ended.
  bool Stopped() const { return !FRunning.load(); }
  // Waits until the thread has ended; returns at once on the thread itself. On the main thread without an
  // installed dispatcher, queued main-thread calls are served while waiting, so a thread that waits in
  // SynchronizeEvent can finish.
  void WaitFor();
  bool IsCurrentThread() const;
  // Operating-system identifier of the thread, 0 until it first runs.
  std::uint32_t ThreadId() const { return FThreadId.load(); }
  // True while an event handler of the thread runs.
  bool IsExecuting() const { return FIsExecuting.load(); }
  void SetIsExecuting(bool aValue);
  bool Loop() const { return FLoop; }
  bool CreateSuspended() const { return FCreateSuspended; }
  // The object deletes itself when the thread ends. Prefer FreeIdThread, which sets it safely.
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }

 protected:
  // One pass of the thread's work.
  virtual void Run() = 0;
  // Called on the thread when Run raised; the thread then ends. The default drops the exception.
  virtual void DoRunException(const std::exception& E);
  void TerminateAndWait();
  // Sleeps aMs milliseconds (aMs < 0: without limit) unless the thread is terminated or aReady() holds.
  // Returns false when the thread was terminated.
  bool WaitUnlessTerminated(int aMs, const std::function<bool()>& aReady = {});
  // Wakes WaitUnlessTerminated after a change of the state that its aReady reads.
  void SignalWaiters();
  // Sets IsExecuting unless the thread is terminated; returns whether it did. Handlers entered this way
  // cannot start after FreeIdThread decided to wait for the thread.
  bool TryBeginExecuting();

 private:
  friend void detail::FreeIdThread(TkyrIdThread* aThread);
  void Execute();
  // FreeIdThread's decision, taken under FStateLock: true when the caller may wait for the thread and
  // delete it; false when the thread was told to delete itself when it ends.
  bool PrepareFree();

  std::string FName;
  bool FLoop;
  bool FCreateSuspended;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FIsExecuting{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<std::uint32_t> FThreadId{0};
  bool FStarted = false;   // under FStateLock
  bool FFinished = false;  // under FStateLock
  std::mutex FStateLock;
  std::condition_variable FWake;
  std::mutex FJoinLock;
  std::thread FThread;
};

// A periodic timer on its own thread. Enabling starts the thread (so a class derived from the timer is
// complete before its thread runs) and with it the first period. Each period reads Interval and waits it
// in steps of 100 ms (Interval 250 fires about every 300 ms, Interval 0 or less at the start of every
// period); a stop request ends the wait at once.
// Disabling terminates the timer for good; handlers it queued to the main thread and that have not run
// yet are then skipped. Classes derived from the timer call TerminateAndWait() first in their destructor.
class TkyrTimer : public TkyrIdThread {
 public:
  using TkyrTimerEvent = std::function<void(TkyrTimer*)>;
  using TkyrTimerExceptionEvent = std::function<void(TkyrTimer*, const std::exception&)>;

  TkyrTimer();
  explicit TkyrTimer(std::string aDebugName);
  ~TkyrTimer() override;

  int GetInterval() const { return FInterval.load(); }
  void SetInterval(int aValue) { FInterval.store(aValue); }
  bool GetEnabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue);
  TwsNotifyEvent GetNotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }

  // Assign directly only before enabling; afterwards use the setters, which are thread-safe.
  TkyrTimerEvent OnTimer;
  TkyrTimerExceptionEvent OnException;
  void SetOnTimer(TkyrTimerEvent aEvent);
  void SetOnException(TkyrTimerExceptionEvent aEvent);

  void Terminate() override;

 protected:
  void Run() override;
  virtual void DoTimer();
  virtual void DoException(const std::exception& E);

 private:
  struct TLife;
  void FireNoSync();
  void CallOnTimer();
  void CallOnException(const std::exception& E);
  TkyrTimerEvent GetOnTimerSafe();
  TkyrTimerExceptionEvent GetOnExceptionSafe();

  std::atomic<bool> FEnabled{false};
  std::atomic<int> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
  std::mutex FEventLock;
  std::shared_ptr<TLife> FLife;
  // Requested by Terminate: ends a wait for the main thread.
  std::stop_source FStop;
};

// Stops and frees a thread. From another thread, while no handler of the thread runs: terminates it,
// waits for it and frees it. From the thread itself or while its handler runs (where waiting could
// block forever): the thread is told to free itself when it ends. aThread is null afterwards in both cases.
template <class T>
void FreeIdThread(std::unique_ptr<T>& aThread) {
  static_assert(std::is_base_of_v<TkyrIdThread, T>, "FreeIdThread frees TkyrIdThread objects");
  if (!aThread) return;
  T* thread = aThread.release();
  detail::FreeIdThread(thread);
}

// The one HTTP request of the WebSocket client (the session-authentication request), made through a
// function the HTTP library supplies (kyr::UseHTTPForSessionRequests in http/kyrHTTP_SessionRequester.h),
// so that the WebSocket library links no HTTP client.
struct TkyrSessionRequest {
  std::string URL;
  // Taken when Enabled.
  TkyrSocketProxy_Options Proxy;
  TkyrSocketTLS_Options_Base TLS;
  // For the whole exchange, in ms.
  int TimeoutMs = 0;
};
// Answers the request's body; raises when it fails.
using TkyrSessionRequester = std::function<std::string(const TkyrSessionRequest& aRequest)>;
// Any thread; the last one set is used.
void SetSessionRequester(TkyrSessionRequester aRequester);
// The one set, or an empty function.
TkyrSessionRequester GetSessionRequester();

// The base of every component of the family.
class TkyrComponent_Base {
 public:
  TkyrComponent_Base() = default;
  TkyrComponent_Base(const TkyrComponent_Base&) = delete;
  TkyrComponent_Base& operator=(const TkyrComponent_Base&) = delete;
  virtual ~TkyrComponent_Base() { SetDestroying(); }

  std::string Version() const { return KYR_VERSION; }
  virtual bool IsDesigning() const { return false; }
  // Derived destructors call SetDestroying() first, so that handlers running meanwhile see it.
  virtual bool IsDestroying() const { return FDestroying.load(); }
  virtual bool IsLoading() const { return false; }

 protected:
  // Also requests the shutdown stop: threads waiting for the main thread on the component's behalf give up.
  void SetDestroying() {
    FDestroying.store(true);
    FShutdown.request_stop();
  }
  // Handed to SynchronizeEvent by the component's threads; requested once the component is being destroyed.
  std::stop_token GetShutdownToken() const { return FShutdown.get_token(); }

 private:
  std::atomic<bool> FDestroying{false};
  std::stop_source FShutdown;
};

}  // namespace kyr
