#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Helpers.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// A flag with a condition wait, so tests wait for events instead of sleeping.
class TSignal {
 public:
  void Set() {
    // Notified under the lock: the waiter may destroy the signal as soon as it sees the flag.
    const std::lock_guard lock(FLock);
    FSet = true;
    FCond.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds aTimeout) {
    std::unique_lock lock(FLock);
    return FCond.wait_for(lock, aTimeout, [this] { return FSet; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSet = false;
};

// A timer that reports its own destruction.
class TTrackedTimer : public kyr::TkyrTimer {
 public:
  explicit TTrackedTimer(TSignal& aDestroyed) : FDestroyed(aDestroyed) {}
  ~TTrackedTimer() override {
    TerminateAndWait();
    FDestroyed.Set();
  }

 private:
  TSignal& FDestroyed;
};

// Drains the main-thread queue until aDone holds or the time runs out.
bool DrainUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout) {
  const auto end = TClock::now() + aTimeout;
  while (!aDone()) {
    if (TClock::now() > end) return false;
    kyr::CheckSynchronize(10);
  }
  return true;
}

TEST(Timer, FiresInWholeStepsOf100ms) {
  std::mutex lock;
  std::condition_variable cond;
  std::vector<TClock::time_point> firings;
  kyr::TkyrTimer timer;
  timer.SetInterval(250);
  timer.OnTimer = [&](kyr::TkyrTimer* aSender) {
    EXPECT_EQ(aSender, &timer);
    EXPECT_TRUE(timer.IsExecuting());
    EXPECT_TRUE(timer.IsCurrentThread());
    {
      const std::lock_guard guard(lock);
      firings.push_back(TClock::now());
    }
    cond.notify_all();
  };
  EXPECT_FALSE(timer.IsCurrentThread());
  const auto start = TClock::now();
  timer.SetEnabled(true);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(cond.wait_for(guard, 10s, [&] { return firings.size() >= 5; }));
    // Five periods of three 100 ms steps each: about 1.5 s, measured loosely.
    const auto elapsed = firings[4] - start;
    EXPECT_GE(elapsed, 1200ms);
    EXPECT_LE(elapsed, 3000ms);
    EXPECT_GE(firings[0] - start, 280ms);  // 250 ms rounds up to three steps
  }
  timer.SetEnabled(false);
  timer.WaitFor();
  EXPECT_NE(timer.ThreadId(), 0U);
  EXPECT_FALSE(timer.IsExecuting());
}

TEST(Timer, StopEndsTheWaitAtOnce) {
  std::atomic<int> fired{0};
  auto timer = std::make_unique<kyr::TkyrTimer>();
  timer->SetInterval(60000);
  timer->SetOnTimer([&](kyr::TkyrTimer*) { ++fired; });
  timer->SetEnabled(true);
  std::this_thread::sleep_for(50ms);  // let the period begin its wait
  auto start = TClock::now();
  timer->SetEnabled(false);
  timer->WaitFor();
  EXPECT_LT(TClock::now() - start, 1s);
  EXPECT_TRUE(timer->Stopped());
  timer->SetEnabled(true);  // a disabled timer stays stopped
  EXPECT_TRUE(timer->Stopped());

  auto second = std::make_unique<kyr::TkyrTimer>();
  second->SetEnabled(true);
  std::this_thread::sleep_for(50ms);
  start = TClock::now();
  kyr::FreeIdThread(second);
  EXPECT_LT(TClock::now() - start, 1s);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(fired.load(), 0);
}

TEST(Timer, FreeIdThreadFromItsOwnHandlerDoesNotBlock) {
  TSignal destroyed;
  TSignal returned;
  std::unique_ptr<TTrackedTimer> timer = std::make_unique<TTrackedTimer>(destroyed);
  std::atomic<int> fired{0};
  std::atomic<bool> nulled{false};
  timer->SetInterval(0);
  timer->OnTimer = [&](kyr::TkyrTimer*) {
    if (++fired > 1) return;
    kyr::FreeIdThread(timer);
    nulled = (timer == nullptr);
    returned.Set();
  };
  timer->SetEnabled(true);
  ASSERT_TRUE(returned.WaitFor(5s));
  EXPECT_TRUE(nulled.load());
  // The timer frees itself once the handler has returned, and fires no more.
  EXPECT_TRUE(destroyed.WaitFor(5s));
  EXPECT_EQ(fired.load(), 1);
}

// The timer thread waits in SynchronizeEvent for the main thread; freeing it from the main thread must not
// wait for the timer (which would deadlock): the timer frees itself once the main thread serves it.
TEST(Timer, FreeIdThreadWhileSynchronousHandlerWaitsForMainThread) {
  TSignal destroyed;
  std::unique_ptr<TTrackedTimer> timer = std::make_unique<TTrackedTimer>(destroyed);
  std::atomic<int> fired{0};
  timer->SetNotifyEvents(kyr::neSynchronous);
  timer->SetInterval(0);
  timer->OnTimer = [&](kyr::TkyrTimer*) {
    EXPECT_TRUE(kyr::IsMainThread());
    ++fired;
  };
  timer->SetEnabled(true);
  const auto start = TClock::now();
  while (!timer->IsExecuting() && TClock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(timer->IsExecuting());
  kyr::FreeIdThread(timer);
  EXPECT_EQ(timer, nullptr);
  EXPECT_LT(TClock::now() - start, 5s);
  EXPECT_TRUE(DrainUntil([&] { return destroyed.WaitFor(0ms); }, 5s));
  EXPECT_LE(fired.load(), 1);
}

// A main loop that has stopped taking calls: it drops every posted one.
class TDroppingDispatcher : public kyr::TkyrMainThreadDispatcher {
 public:
  void Post(kyr::TkyrMethod /*aMethod*/) override { ++Dropped; }
  bool IsMainThread() const override { return std::this_thread::get_id() == FMain; }
  std::atomic<int> Dropped{0};

 private:
  std::thread::id FMain = std::this_thread::get_id();
};

TEST(Timer, TerminatingEndsASynchronousWaitThatTheMainLoopDropped) {
  TDroppingDispatcher dispatcher;
  kyr::SetMainThreadDispatcher(&dispatcher);
  struct TRestore {
    ~TRestore() { kyr::SetMainThreadDispatcher(nullptr); }
  } restore;
  TSignal destroyed;
  auto timer = std::make_unique<TTrackedTimer>(destroyed);
  timer->SetNotifyEvents(kyr::neSynchronous);
  timer->SetInterval(0);
  timer->OnTimer = [](kyr::TkyrTimer*) { ADD_FAILURE() << "a dropped call ran"; };
  timer->SetEnabled(true);
  const auto start = TClock::now();
  while (dispatcher.Dropped.load() == 0 && TClock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(dispatcher.Dropped.load(), 1);
  kyr::FreeIdThread(timer);
  EXPECT_TRUE(destroyed.WaitFor(5s));
}

TEST(Timer, HandlerExceptionsGoToOnExceptionAndTheTimerGoesOn) {
  std::mutex lock;
  std::vector<std::string> messages;
  std::condition_variable cond;
  kyr::TkyrTimer timer;
  timer.SetInterval(100);
  timer.OnTimer = [](kyr::TkyrTimer*) { throw std::runtime_error("tick failed"); };
  timer.OnException = [&](kyr::TkyrTimer* aSender, const std::exception& E) {
    EXPECT_EQ(aSender, &timer);
    EXPECT_TRUE(timer.IsExecuting());
    {
      const std::lock_guard guard(lock);
      messages.emplace_back(E.what());
    }
    cond.notify_all();
  };
  timer.SetEnabled(true);
  std::unique_lock guard(lock);
  ASSERT_TRUE(cond.wait_for(guard, 10s, [&] { return messages.size() >= 2; }));
  EXPECT_EQ(messages[0], "tick failed");
}

TEST(Timer, AsynchronousHandlersRunOnTheMainThreadAndNeverAfterTheTimerIsGone) {
  std::atomic<int> fired{0};
  auto timer = std::make_unique<kyr::TkyrTimer>();
  timer->SetNotifyEvents(kyr::neAsynchronous);
  timer->SetInterval(100);
  timer->SetOnTimer([&](kyr::TkyrTimer*) {
    EXPECT_TRUE(kyr::IsMainThread());
    ++fired;
  });
  timer->SetEnabled(true);
  EXPECT_TRUE(DrainUntil([&] { return fired.load() >= 2; }, 10s));

  // Handlers queued but not yet run when the timer is destroyed are skipped.
  const int before = fired.load();
  std::this_thread::sleep_for(350ms);  // about three queued firings
  timer.reset();
  kyr::CheckSynchronize(0);
  EXPECT_EQ(fired.load(), before);

  // A queued handler that frees its own timer on the main thread.
  TSignal destroyed;
  std::unique_ptr<TTrackedTimer> own = std::make_unique<TTrackedTimer>(destroyed);
  own->SetNotifyEvents(kyr::neAsynchronous);
  own->SetInterval(0);
  own->OnTimer = [&](kyr::TkyrTimer*) {
    if (own) kyr::FreeIdThread(own);
  };
  own->SetEnabled(true);
  EXPECT_TRUE(DrainUntil([&] { return destroyed.WaitFor(0ms); }, 10s));
  EXPECT_EQ(own, nullptr);
  kyr::CheckSynchronize(0);
}

TEST(IdThread, LoopsUntilTerminatedAndEndsAfterRunRaises) {
  class TCounter : public kyr::TkyrIdThread {
   public:
    explicit TCounter(bool aRaise) : TkyrIdThread(false, true, "counter"), FRaise(aRaise) { Start(); }
    ~TCounter() override { TerminateAndWait(); }
    std::atomic<int> Runs{0};

   protected:
    void Run() override {
      ++Runs;
      if (FRaise) throw std::runtime_error("run failed");
      WaitUnlessTerminated(1);
    }

   private:
    bool FRaise;
  };
  TCounter looping(false);
  const auto start = TClock::now();
  while (looping.Runs.load() < 3 && TClock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  EXPECT_GE(looping.Runs.load(), 3);
  EXPECT_FALSE(looping.Stopped());
  looping.Terminate();
  looping.WaitFor();
  EXPECT_TRUE(looping.Stopped());

  TCounter raising(true);
  raising.WaitFor();
  EXPECT_EQ(raising.Runs.load(), 1);
}

TEST(MainThread, QueueAndSynchronizeKeepOrderAcrossThreads) {
  kyr::SetMainThread();
  EXPECT_TRUE(kyr::IsMainThread());
  std::vector<std::pair<int, int>> seen;  // touched on the main thread only
  constexpr int kThreads = 4;
  constexpr int kItems = 300;
  std::atomic<bool> syncReturnedAfterRun{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      EXPECT_FALSE(kyr::IsMainThread());
      for (int i = 0; i < kItems; ++i) {
        if (i % 50 == 49) {
          bool ran = false;
          kyr::SynchronizeEvent([&seen, &ran, t, i] {
            seen.emplace_back(t, i);
            ran = true;
          });
          if (!ran) syncReturnedAfterRun = false;
        } else {
          kyr::QueueEvent([&seen, t, i] { seen.emplace_back(t, i); });
        }
      }
    });
  }
  EXPECT_TRUE(DrainUntil([&] { return seen.size() == kThreads * kItems; }, 30s));
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(syncReturnedAfterRun.load());
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : seen) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST(MainThread, OnTheMainThreadCallsRunAtOnce) {
  kyr::SetMainThread();
  int order = 0;
  kyr::QueueEvent([&] { order = order * 10 + 1; });
  kyr::SynchronizeEvent([&] { order = order * 10 + 2; });
  EXPECT_EQ(order, 12);
  EXPECT_FALSE(kyr::CheckSynchronize(0));
}

TEST(MainThread, ExceptionsAreDroppedInTheDrainAndRethrownToTheWaitingCaller) {
  kyr::SetMainThread();
  std::atomic<bool> afterRan{false};
  std::string caught;
  std::thread worker([&] {
    kyr::QueueEvent([] { throw std::runtime_error("queued failure"); });
    kyr::QueueEvent([&] { afterRan = true; });
    try {
      kyr::SynchronizeEvent([] { throw std::runtime_error("sync failure"); });
    } catch (const std::runtime_error& E) {
      caught = E.what();
    }
  });
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    worker.join();
    done = true;
  });
  EXPECT_TRUE(DrainUntil([&] { return done.load(); }, 10s));
  watcher.join();
  EXPECT_TRUE(afterRan.load());
  EXPECT_EQ(caught, "sync failure");
}

TEST(MainThread, SynchronizeWithAnEndGivesUpACallThatHasNotStarted) {
  kyr::SetMainThread();
  std::atomic<int> ran{0};
  // Time-out: the main thread is busy (here: joining), the call is given up and never runs.
  bool result = true;
  std::thread([&] { result = kyr::SynchronizeEvent([&] { ++ran; }, 50); }).join();
  EXPECT_FALSE(result);
  // Stop: requested while waiting, or before.
  std::stop_source stop;
  std::thread worker([&] { result = kyr::SynchronizeEvent([&] { ++ran; }, 0, stop.get_token()); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  worker.join();
  EXPECT_FALSE(result);
  std::thread([&] { result = kyr::SynchronizeEvent([&] { ++ran; }, 0, stop.get_token()); }).join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(kyr::CheckSynchronize(0));
  EXPECT_EQ(ran.load(), 0);

  // A call that has started is waited for to its end, however long it runs past the time-out.
  std::atomic<bool> finished{false};
  std::atomic<bool> done{false};
  bool finishedBeforeReturn = false;
  std::thread slow([&] {
    result = kyr::SynchronizeEvent(
        [&] {
          std::this_thread::sleep_for(400ms);
          finished = true;
        },
        300);
    finishedBeforeReturn = finished.load();
    done = true;
  });
  EXPECT_TRUE(DrainUntil([&] { return done.load(); }, 10s));
  slow.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(finishedBeforeReturn);
}

TEST(MainThread, OnlyTheMainThreadDrains) {
  kyr::SetMainThread();
  std::atomic<bool> ran{false};
  bool drainedElsewhere = true;
  std::thread worker([&] {
    kyr::QueueEvent([&] { ran = true; });
    drainedElsewhere = kyr::CheckSynchronize(0);
  });
  worker.join();
  EXPECT_FALSE(drainedElsewhere);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(kyr::CheckSynchronize(0));
  EXPECT_TRUE(ran.load());
}

TEST(MainThread, AnInstalledDispatcherTakesTheCalls) {
  class TRecorder : public kyr::TkyrMainThreadDispatcher {
   public:
    void Post(kyr::TkyrMethod aMethod) override {
      const std::lock_guard lock(Lock);
      Posted.push_back(std::move(aMethod));
    }
    bool IsMainThread() const override { return std::this_thread::get_id() == Main; }
    std::thread::id Main = std::this_thread::get_id();
    std::mutex Lock;
    std::vector<kyr::TkyrMethod> Posted;
  };
  TRecorder recorder;
  kyr::SetMainThreadDispatcher(&recorder);
  int value = 0;
  std::thread worker([&] { kyr::QueueEvent([&] { value = 7; }); });
  worker.join();
  kyr::SetMainThreadDispatcher(nullptr);
  EXPECT_FALSE(kyr::CheckSynchronize(0));
  ASSERT_EQ(recorder.Posted.size(), 1U);
  recorder.Posted[0]();
  EXPECT_EQ(value, 7);

  // What reaches the dispatcher never throws, whatever the method does.
  kyr::SetMainThreadDispatcher(&recorder);
  std::thread([] { kyr::QueueEvent([] { throw std::runtime_error("slipped through"); }); }).join();
  kyr::SetMainThreadDispatcher(nullptr);
  ASSERT_EQ(recorder.Posted.size(), 2U);
  EXPECT_NO_THROW(recorder.Posted[1]());
}

TEST(ComponentBase, VersionAndStates) {
  class TComponent : public kyr::TkyrComponent_Base {
   public:
    using TkyrComponent_Base::SetDestroying;
  };
  TComponent component;
  EXPECT_EQ(component.Version(), "4.5.0");
  EXPECT_FALSE(component.IsDesigning());
  EXPECT_FALSE(component.IsLoading());
  EXPECT_FALSE(component.IsDestroying());
  component.SetDestroying();
  EXPECT_TRUE(component.IsDestroying());
}

TEST(FreeObject, NullsTheReferenceBeforeFreeing) {
  struct TProbe {
    std::unique_ptr<TProbe>* Owner = nullptr;
    bool* SawNull = nullptr;
    ~TProbe() { *SawNull = (*Owner == nullptr); }
  };
  bool sawNull = false;
  auto probe = std::make_unique<TProbe>();
  probe->Owner = &probe;
  probe->SawNull = &sawNull;
  kyr::FreeObject(probe);
  EXPECT_TRUE(sawNull);
  kyr::FreeObject(probe);  // null: nothing
}

}  // namespace
