#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "websocket/kyrWebSocket.h"

namespace kyr {

// Replaces a client's connection on a thread of its own: not on the read thread, which the deactivation
// ends, and under the component lock, as the client's own start and stop threads. One at a time: a
// second notice on the connection being replaced changes nothing.
class TkyrBinanceReconnect {
 public:
  TkyrBinanceReconnect() = default;
  TkyrBinanceReconnect(const TkyrBinanceReconnect&) = delete;
  TkyrBinanceReconnect& operator=(const TkyrBinanceReconnect&) = delete;
  ~TkyrBinanceReconnect() { Stop(); }

  // Reconnections are allowed again (after Stop).
  void Allow() { FLeaving = false; }
  bool Leaving() const { return FLeaving.load(); }

  // Starts a reconnection of aClient unless stopped or one is under way; aPrepare runs first, when it does.
  template <class F>
  void Start(TkyrWebSocketClient& aClient, F&& aPrepare) {
    std::lock_guard guard(FLock);
    if (FLeaving.load()) return;
    if (FThread.joinable()) {
      if (FRunning.load()) return;
      FThread.join();
    }
    std::forward<F>(aPrepare)();
    FRunning = true;
    FThread = std::thread([this, &aClient] {
      aClient.EnterCS();
      try {
        aClient.SetActive(false);
        aClient.SetActive(true);
      } catch (...) {  // activation reports its own failures
      }
      aClient.LeaveCS();
      FRunning = false;
    });
  }
  void Start(TkyrWebSocketClient& aClient) {
    Start(aClient, [] {});
  }

  // No reconnection from now on; the one under way ends first. Joined outside the lock: a notice on the
  // connection being replaced may be waiting for it, and the reconnection waits for that connection's
  // read thread.
  void Stop() {
    FLeaving = true;
    std::thread running;
    {
      std::lock_guard guard(FLock);
      running = std::move(FThread);
    }
    if (running.joinable()) running.join();
  }

 private:
  std::atomic<bool> FLeaving{false};
  std::mutex FLock;  // FThread
  std::thread FThread;
  std::atomic<bool> FRunning{false};
};

}  // namespace kyr
