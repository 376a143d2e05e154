/*
 * Paces a connection by making the thread that moved the data sleep: received data is held back
 * before it is passed on, sent data is followed by the wait. Disconnect sets FCancelled, which
 * cuts waits short until Connect clears it.
 */
#include "platform/net/kyrNet_Throttle.h"

#include <algorithm>

namespace kyr::platform {

void TThrottleIntercept::Connect() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCancelled = false;
  }
  TConnectionIntercept::Connect();
}

void TThrottleIntercept::Disconnect() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FCancelled = true;
  }
  FWake.notify_all();
  TConnectionIntercept::Disconnect();
}

void TThrottleIntercept::Receive(const std::uint8_t* aData, std::size_t aSize) {
  Wait(aSize);
  TConnectionIntercept::Receive(aData, aSize);
}

void TThrottleIntercept::Send(const std::uint8_t* aData, std::size_t aSize) {
  TConnectionIntercept::Send(aData, aSize);
  Wait(aSize);
}

std::size_t TThrottleIntercept::SendChunkSize() const {
  const int bits = FBitsPerSec.load();
  const std::size_t next = TConnectionIntercept::SendChunkSize();
  if (bits <= 0) return next;
  // At 64000 bits per second this is 800 bytes, a tenth of a second; rates below 80 still give 1.
  const std::size_t own = std::max<std::size_t>(1, static_cast<std::size_t>(bits) / 80);
  return next == 0 ? own : std::min(own, next);
}

void TThrottleIntercept::Wait(std::size_t aSize) {
  const int bits = FBitsPerSec.load();
  if (bits <= 0 || aSize == 0) return;
  // 1000 bytes at 80000 bits per second take 100000 microseconds.
  const auto duration = std::chrono::microseconds(static_cast<long long>(aSize) * 8 * 1000000 / bits);
  const auto until = std::chrono::steady_clock::now() + duration;
  std::unique_lock<std::mutex> lock(FLock);
  FWake.wait_until(lock, until, [this] { return FCancelled; });
}

}  // namespace kyr::platform
