#include "platform/net/kyrNet_InputBuffer.h"

#include <algorithm>
#include <cstring>

namespace kyr::platform {

std::size_t TInputBuffer::Size() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FData.size() - FStart;
}

void TInputBuffer::Append(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize == 0) return;
  std::lock_guard<std::mutex> lock(FLock);
  Compact();
  FData.insert(FData.end(), aData, aData + aSize);
}

std::size_t TInputBuffer::ExtractTo(TBytes& aTarget, std::size_t aCount) {
  std::lock_guard<std::mutex> lock(FLock);
  const std::size_t count = std::min(aCount, FData.size() - FStart);
  const auto first = FData.begin() + static_cast<std::ptrdiff_t>(FStart);
  aTarget.insert(aTarget.end(), first, first + static_cast<std::ptrdiff_t>(count));
  FStart += count;
  if (FStart == FData.size()) {
    FData.clear();
    FStart = 0;
  }
  return count;
}

std::size_t TInputBuffer::ExtractTo(std::uint8_t* aTarget, std::size_t aCount) {
  std::lock_guard<std::mutex> lock(FLock);
  const std::size_t count = std::min(aCount, FData.size() - FStart);
  if (count > 0) std::memcpy(aTarget, FData.data() + FStart, count);
  FStart += count;
  if (FStart == FData.size()) {
    FData.clear();
    FStart = 0;
  }
  return count;
}

std::size_t TInputBuffer::PeekTo(std::uint8_t* aTarget, std::size_t aCount) const {
  std::lock_guard<std::mutex> lock(FLock);
  const std::size_t count = std::min(aCount, FData.size() - FStart);
  if (count > 0) std::memcpy(aTarget, FData.data() + FStart, count);
  return count;
}

void TInputBuffer::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FData.clear();
  FStart = 0;
}

void TInputBuffer::Compact() {
  if (FStart > 0 && FStart >= FData.size() / 2) {
    FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(FStart));
    FStart = 0;
  }
}

}  // namespace kyr::platform
