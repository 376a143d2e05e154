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
  std::size_t Size() const { return FClearRequested.load() ? 0 : FSize.load(); }
  bool Empty() const { return Size() == 0; }
  void Clear() { FClearRequested.store(true); }

  // The reading thread.
  void Append(const std::uint8_t* aData, std::size_t aSize);
  // Appends min(aCount, Size()) bytes to aTarget and removes them; the number moved.
  std::size_t ExtractTo(TBytes& aTarget, std::size_t aCount);
  std::size_t ExtractTo(std::uint8_t* aTarget, std::size_t aCount);
  // Copies up to aCount bytes from the front without removing them.
  std::size_t PeekTo(std::uint8_t* aTarget, std::size_t aCount);

 private:
  // Drops the bytes when a Clear is pending.
  void ApplyClear();
  // Removes aCount bytes from the front.
  void Consume(std::size_t aCount);

  TBytes FData;
  std::size_t FStart = 0;  // bytes before it were taken
  std::atomic<std::size_t> FSize{0};
  std::atomic<bool> FClearRequested{false};
};

}  // namespace kyr::platform
