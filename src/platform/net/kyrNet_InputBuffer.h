#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/kyrBase_Helpers.h"

namespace kyr::platform {

// Received bytes not yet taken by the reader. One reading thread appends, takes and peeks, without a lock
// (it runs once per frame step, so it stays cheap); any thread may ask the size or empty the buffer (a
// disconnect from another thread): Clear marks the bytes as gone at once, and the reading thread drops
// them at its next call.
class TInputBuffer {
 public:
  // Any thread.
  std::size_t Size() const {
    return FClearRequested.load(std::memory_order_acquire) ? 0 : FSize.load(std::memory_order_acquire);
  }
  bool Empty() const { return Size() == 0; }
  void Clear() { FClearRequested.store(true); }

  // The reading thread.
  void Append(const std::uint8_t* aData, std::size_t aSize);
  // Room for aSize bytes at the end, for a read straight into the buffer; CommitAppend then adds the
  // aCount (at most aSize) bytes that were written there. Nothing else may come in between.
  std::uint8_t* PrepareAppend(std::size_t aSize);
  void CommitAppend(std::size_t aCount);
  // Appends min(aCount, Size()) bytes to aTarget and removes them; the number moved.
  std::size_t ExtractTo(TBytes& aTarget, std::size_t aCount);
  std::size_t ExtractTo(std::uint8_t* aTarget, std::size_t aCount);
  // Copies up to aCount bytes from the front without removing them.
  std::size_t PeekTo(std::uint8_t* aTarget, std::size_t aCount);
  // The waiting bytes where they lie, for a reader that decodes in place: their count, and their start in
  // aData. They stay where they are until the next append (Skip does not move them).
  std::size_t Front(const std::uint8_t*& aData);
  // Removes min(aCount, waiting) bytes from the front.
  void Skip(std::size_t aCount);

 private:
  // Drops the bytes when a Clear is pending.
  void ApplyClear();
  // Removes aCount bytes from the front.
  void Consume(std::size_t aCount);

  // Storage; the waiting bytes are [FStart, FEnd), and what lies beyond FEnd is room for reads.
  TBytes FData;
  std::size_t FStart = 0;
  std::size_t FEnd = 0;
  std::atomic<std::size_t> FSize{0};
  std::atomic<bool> FClearRequested{false};
};

}  // namespace kyr::platform
