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
  FData.clear();
  FStart = 0;
}

void TInputBuffer::Consume(std::size_t aCount) {
  FStart += aCount;
  if (FStart == FData.size()) {
    FData.clear();
    FStart = 0;
  }
  FSize.store(FData.size() - FStart);
}

void TInputBuffer::Append(const std::uint8_t* aData, std::size_t aSize) {
  ApplyClear();
  if (aSize == 0) return;
  // The taken part is dropped when it dominates, so the storage does not creep.
  if (FStart > 0 && FStart >= FData.size() / 2) {
    FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
  FData.insert(FData.end(), aData, aData + aSize);
  FSize.store(FData.size() - FStart);
}

std::size_t TInputBuffer::ExtractTo(TBytes& aTarget, std::size_t aCount) {
  ApplyClear();
  const std::size_t count = std::min(aCount, FData.size() - FStart);
  if (count == 0) return 0;
  const auto first = FData.begin() + static_cast<std::ptrdiff_t>(FStart);
  aTarget.insert(aTarget.end(), first, first + static_cast<std::ptrdiff_t>(count));
  Consume(count);
  return count;
}

std::size_t TInputBuffer::ExtractTo(std::uint8_t* aTarget, std::size_t aCount) {
  ApplyClear();
  const std::size_t count = std::min(aCount, FData.size() - FStart);
  if (count == 0) return 0;
  std::memcpy(aTarget, FData.data() + FStart, count);
  Consume(count);
  return count;
}

std::size_t TInputBuffer::PeekTo(std::uint8_t* aTarget, std::size_t aCount) {
  ApplyClear();
  const std::size_t count = std::min(aCount, FData.size() - FStart);
  if (count > 0) std::memcpy(aTarget, FData.data() + FStart, count);
  return count;
}

}  // namespace kyr::platform
