#include "platform/net/kyrNet_InputBuffer.h"

#include <algorithm>
#include <cstring>

namespace kyr::platform {

void TInputBuffer::ApplyClear() {
  if (!FClearRequested.load(std::memory_order_relaxed)) return;
  // The size drops to 0 before the request is taken back, so no other thread sees the dropped bytes again
  // in between; a Clear that comes meanwhile is served by this one. Only this thread resets the request.
  FSize.store(0);
  FClearRequested.store(false);
  FStart = 0;
  FEnd = 0;
}

void TInputBuffer::Consume(std::size_t aCount) {
  FStart += aCount;
  if (FStart == FEnd) {
    FStart = 0;
    FEnd = 0;
  }
  // Release: pairs with the acquire of a size read on another thread (nothing else is published here).
  FSize.store(FEnd - FStart, std::memory_order_release);
}

std::uint8_t* TInputBuffer::PrepareAppend(std::size_t aSize) {
  ApplyClear();
  // The taken part is dropped when it dominates, so the storage does not creep.
  if (FStart > 0 && FStart >= FEnd / 2) {
    std::memmove(FData.data(), FData.data() + FStart, FEnd - FStart);
    FEnd -= FStart;
    FStart = 0;
  }
  // Grown (and zero-filled) only when the room is short, not for every read.
  if (FData.size() - FEnd < aSize) FData.resize(FEnd + aSize);
  return FData.data() + FEnd;
}

void TInputBuffer::CommitAppend(std::size_t aCount) {
  FEnd += aCount;
  FSize.store(FEnd - FStart, std::memory_order_release);
}

void TInputBuffer::Append(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) {
    ApplyClear();
    return;
  }
  std::memcpy(PrepareAppend(aSize), aData, aSize);
  CommitAppend(aSize);
}

std::size_t TInputBuffer::ExtractTo(TBytes& aTarget, std::size_t aCount) {
  ApplyClear();
  const std::size_t count = std::min(aCount, FEnd - FStart);
  if (count == 0) return 0;
  const auto first = FData.begin() + static_cast<std::ptrdiff_t>(FStart);
  aTarget.insert(aTarget.end(), first, first + static_cast<std::ptrdiff_t>(count));
  Consume(count);
  return count;
}

std::size_t TInputBuffer::ExtractTo(std::uint8_t* aTarget, std::size_t aCount) {
  ApplyClear();
  const std::size_t count = std::min(aCount, FEnd - FStart);
  if (count == 0) return 0;
  std::memcpy(aTarget, FData.data() + FStart, count);
  Consume(count);
  return count;
}

std::size_t TInputBuffer::PeekTo(std::uint8_t* aTarget, std::size_t aCount) {
  ApplyClear();
  const std::size_t count = std::min(aCount, FEnd - FStart);
  if (count > 0) std::memcpy(aTarget, FData.data() + FStart, count);
  return count;
}

std::size_t TInputBuffer::Front(const std::uint8_t*& aData) {
  ApplyClear();
  aData = FData.data() + FStart;
  return FEnd - FStart;
}

void TInputBuffer::Skip(std::size_t aCount) {
  const std::size_t count = std::min(aCount, FEnd - FStart);
  if (count > 0) Consume(count);
}

}  // namespace kyr::platform
