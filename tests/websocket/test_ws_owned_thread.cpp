// Threads held as members: destroying the owner ends the thread before the members it touches go,
// whether it sleeps, works or is the thread doing the destroying.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "websocket/kyrWebSocket_OwnedThread.h"

namespace kyr::test {
namespace {

// Counts passes into its owner's member; sleeps without limit between them unless told to spin.
class TWorker : public TkyrIdThread {
 public:
  TWorker(std::atomic<int>& aPasses, bool aSpin, std::function<void()> aOnPass = {})
      : TkyrIdThread(false, true, "owned-test"), FPasses(aPasses), FSpin(aSpin), FOnPass(std::move(aOnPass)) {
    Start();
  }
  ~TWorker() override { TerminateAndWait(); }
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

 protected:
  void Run() override {
    FPasses.fetch_add(1);
    if (FOnPass) FOnPass();
    if (!FSpin) WaitUnlessTerminated(-1);
  }

 private:
  std::atomic<int>& FPasses;
  bool FSpin;
  std::function<void()> FOnPass;
};

struct TOwner {
  explicit TOwner(bool aSpin) {
    std::lock_guard guard(Lock);
    Worker.Exchange(std::make_unique<TWorker>(*Passes, aSpin));
  }
  // Each pass writes into this member: a pass after the owner is gone is a use after free.
  std::unique_ptr<std::atomic<int>> Passes = std::make_unique<std::atomic<int>>(0);
  std::mutex Lock;
  TkyrOwnedThread<TWorker, TkyrThreadStop::tsJoin> Worker{Lock};
};

TEST(OwnedThread, DestroyingTheOwnerEndsASleepingOrBusyThreadFirst) {
  for (const bool spin : {false, true}) {
    SCOPED_TRACE(spin ? "busy" : "sleeping");
    for (int i = 0; i < 20; ++i) {
      auto owner = std::make_unique<TOwner>(spin);
      while (owner->Passes->load() == 0) std::this_thread::yield();
      owner.reset();  // returns only once the thread is over
    }
  }
}

// The thread destroys the slot that holds it: it must neither wait for itself nor be freed under its
// own feet, and frees itself when it ends (LeakSanitizer sees it otherwise).
template <TkyrThreadStop Rule>
void DestroyFromTheThreadItself() {
  struct TSlot {
    std::mutex Lock;
    TkyrOwnedThread<TWorker, Rule> Thread{Lock};
  };
  std::atomic<int> passes{0};
  std::atomic<bool> destroyed{false};
  auto* slot = new TSlot;
  {
    std::lock_guard guard(slot->Lock);
    slot->Thread.Exchange(std::make_unique<TWorker>(passes, true, [&destroyed, slot] {
      if (destroyed.load()) return;
      delete slot;
      destroyed.store(true);
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!destroyed.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(destroyed.load());
  // The passes counter outlives the thread: it ends after the pass that destroyed its slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passes.load(), 1);
}

TEST(OwnedThread, AThreadThatDestroysItsSlotFreesItselfWhenItEnds) {
  DestroyFromTheThreadItself<TkyrThreadStop::tsJoin>();
  DestroyFromTheThreadItself<TkyrThreadStop::tsFreeIdThread>();
}

}  // namespace
}  // namespace kyr::test
