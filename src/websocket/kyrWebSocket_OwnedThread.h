#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/kyrBase_Classes.h"

namespace kyr {

// How an owned thread is stopped when its slot lets go of it.
enum class TkyrThreadStop : std::uint8_t {
  // Terminated and waited for, handler running or not: the thread reaches into its owner, so it must be
  // over before the owner goes. On the thread itself it is told to free itself when it ends.
  tsJoin,
  // FreeIdThread's rule: waited for from another thread while no handler of it runs; from the thread
  // itself or while its handler runs, told to free itself when it ends.
  tsFreeIdThread
};

// A thread held as a member of the object it works for. Destroying the member (or replacing or resetting
// the thread) ends the thread: Terminate asks its loop to end and wakes its waits, then it is joined by
// the rule. Declared after every member the thread touches, it is destroyed, and the thread over, before
// they are. The slot itself is guarded by the owner's aGuard, which is never held while a thread ends.
template <class T, TkyrThreadStop Rule>
class TkyrOwnedThread {
  static_assert(std::is_base_of_v<TkyrIdThread, T>, "an owned thread is a TkyrIdThread");

 public:
  explicit TkyrOwnedThread(std::mutex& aGuard) : FGuard(aGuard) {}
  ~TkyrOwnedThread() { Reset(); }
  TkyrOwnedThread(const TkyrOwnedThread&) = delete;
  TkyrOwnedThread& operator=(const TkyrOwnedThread&) = delete;

  // Call with the guard held.
  T* Get() const { return FThread.get(); }
  // Call with the guard held: holds aThread; one held before is handed back to be stopped.
  std::unique_ptr<T> Exchange(std::unique_ptr<T> aThread) {
    return std::exchange(FThread, std::move(aThread));
  }

  // Takes the thread out under the guard and stops it outside.
  void Reset() {
    std::unique_ptr<T> thread;
    {
      std::lock_guard guard(FGuard);
      thread = std::move(FThread);
    }
    Stop(std::move(thread));
  }

  static void Stop(std::unique_ptr<T> aThread) {
    if (!aThread) return;
    if constexpr (Rule == TkyrThreadStop::tsJoin) {
      if (!aThread->IsCurrentThread()) {
        aThread->Terminate();
        aThread->WaitFor();
        return;
      }
    }
    FreeIdThread(aThread);
  }

 private:
  std::mutex& FGuard;
  std::unique_ptr<T> FThread;
};

}  // namespace kyr
