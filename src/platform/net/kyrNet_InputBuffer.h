#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/kyrBase_Helpers.h"

namespace kyr::platform {

// Received bytes not yet taken by the reader. The reading thread appends and takes; any thread may ask the
// size or empty it (a disconnect from another thread), so every operation holds the buffer's own lock.
class TInputBuffer {
 public:
  std::size_t Size() const;
  bool Empty() const { return Size() == 0; }
  void Append(const std::uint8_t* aData, std::size_t aSize);
  // Appends min(aCount, Size()) bytes to aTarget and removes them; the number moved.
  std::size_t ExtractTo(TBytes& aTarget, std::size_t aCount);
  std::size_t ExtractTo(std::uint8_t* aTarget, std::size_t aCount);
  // Copies up to aCount bytes from the front without removing them.
  std::size_t PeekTo(std::uint8_t* aTarget, std::size_t aCount) const;
  void Clear();

 private:
  // Bytes before FStart were taken; the storage is compacted when the taken part dominates.
  void Compact();

  mutable std::mutex FLock;
  TBytes FData;
  std::size_t FStart = 0;
};

}  // namespace kyr::platform
