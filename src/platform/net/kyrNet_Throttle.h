#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/net/kyrNet_Intercept.h"

namespace kyr::platform {

// Limits reading and writing each to BitsPerSec: after every piece of n bytes the thread that moved it waits
// n * 8 / BitsPerSec seconds, so a transfer of N bytes takes N * 8 / BitsPerSec seconds in either direction.
// Writes are cut into pieces of about a tenth of a second so the wire sees a steady rate. A disconnect ends
// the waits at once. BitsPerSec 0 or less: no limit.
class TThrottleIntercept : public TConnectionIntercept {
 public:
  explicit TThrottleIntercept(int aBitsPerSec = 0) : FBitsPerSec(aBitsPerSec) {}

  int GetBitsPerSec() const { return FBitsPerSec.load(); }
  void SetBitsPerSec(int aBitsPerSec) { FBitsPerSec.store(aBitsPerSec); }

  void Connect() override;
  void Disconnect() override;
  void Receive(const std::uint8_t* aData, std::size_t aSize) override;
  void Send(const std::uint8_t* aData, std::size_t aSize) override;
  std::size_t SendChunkSize() const override;

 private:
  void Wait(std::size_t aSize);

  std::atomic<int> FBitsPerSec;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FCancelled = false;  // under FLock
};

}  // namespace kyr::platform
