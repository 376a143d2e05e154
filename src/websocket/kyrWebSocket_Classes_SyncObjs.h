#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kyr {

// Re-entrant lock. Acquire/Release never throw; also usable with std::lock_guard.
class TkyrCriticalSection {
 public:
  void Acquire() noexcept {
    try {
      FMutex.lock();
    } catch (...) {  // a failing lock call is swallowed by design
    }
  }
  void Release() noexcept { FMutex.unlock(); }
  bool TryAcquire() noexcept { return FMutex.try_lock(); }

  void lock() noexcept { Acquire(); }
  void unlock() noexcept { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::recursive_mutex FMutex;
};

enum TkyrDuplicates { dupIgnore, dupAccept, dupError };
enum TkyrListDirection { FromBeginning, FromEnd };

// A list guarded by its own lock. It never frees its items.
template <typename T>
class TkyrThreadList {
 public:
  TkyrDuplicates Duplicates = dupIgnore;

  virtual ~TkyrThreadList() = default;

  std::vector<T>& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() {
    FCount.store(FList.size(), std::memory_order_relaxed);
    FLock.Release();
  }

  void Add(const T& aItem) {
    std::lock_guard guard(FLock);
    if (Duplicates != dupAccept && std::find(FList.begin(), FList.end(), aItem) != FList.end()) {
      if (Duplicates == dupIgnore) return;
      char msg[64];
      std::snprintf(msg, sizeof msg, "List does not allow duplicates ($0%zx)", FList.size());
      throw std::runtime_error(msg);
    }
    FList.push_back(aItem);
    FCount.store(FList.size(), std::memory_order_relaxed);
  }

  // Appends without the duplicate check.
  void Append(const T& aItem) {
    std::lock_guard guard(FLock);
    FList.push_back(aItem);
    FCount.store(FList.size(), std::memory_order_relaxed);
  }

  void Delete(std::size_t aIndex) {
    std::lock_guard guard(FLock);
    if (aIndex < FList.size()) FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(aIndex));
    FCount.store(FList.size(), std::memory_order_relaxed);
  }

  // Removes the first occurrence; returns its former index or -1.
  std::ptrdiff_t Remove(const T& aItem) { return RemoveItem(aItem, FromBeginning); }

  std::ptrdiff_t RemoveItem(const T& aItem, TkyrListDirection aDirection) {
    std::lock_guard guard(FLock);
    std::ptrdiff_t index = -1;
    if (aDirection == FromBeginning) {
      auto it = std::find(FList.begin(), FList.end(), aItem);
      if (it != FList.end()) index = it - FList.begin();
    } else {
      auto it = std::find(FList.rbegin(), FList.rend(), aItem);
      if (it != FList.rend()) index = (FList.rend() - it) - 1;
    }
    if (index >= 0) FList.erase(FList.begin() + index);
    FCount.store(FList.size(), std::memory_order_relaxed);
    return index;
  }

  void Clear() {
    std::lock_guard guard(FLock);
    FList.clear();
    FCount.store(0, std::memory_order_relaxed);
  }

  // Reads the count without taking the lock.
  bool IsEmpty() const { return FCount.load(std::memory_order_relaxed) == 0; }
  std::size_t Count() const { return FCount.load(std::memory_order_relaxed); }

 protected:
  TkyrCriticalSection FLock;
  std::vector<T> FList;
  std::atomic<std::size_t> FCount{0};
};

// A value shared between threads: every read and write takes its small lock, except IsEmpty.
template <typename T>
class TkyrLockedValue {
 public:
  TkyrLockedValue() = default;
  explicit TkyrLockedValue(T aValue) : FValue(std::move(aValue)), FIsDefault(FValue == T{}) {}
  TkyrLockedValue(const TkyrLockedValue&) = delete;
  TkyrLockedValue& operator=(const TkyrLockedValue&) = delete;
  ~TkyrLockedValue() = default;

  T Get() const {
    std::lock_guard guard(FMutex);
    return FValue;
  }
  void Set(T aValue) {
    std::lock_guard guard(FMutex);
    FValue = std::move(aValue);
    FIsDefault.store(FValue == T{}, std::memory_order_release);
  }
  // Set to a copy of aValue in the value's own storage: one lock, and no allocation once it is large
  // enough.
  void Assign(const T& aValue) {
    std::lock_guard guard(FMutex);
    FValue = aValue;
    FIsDefault.store(FValue == T{}, std::memory_order_release);
  }
  // Get into aTarget, whose storage is reused.
  void CopyTo(T& aTarget) const {
    std::lock_guard guard(FMutex);
    aTarget = FValue;
  }
  // Returns the value and leaves a default one behind.
  T Take() {
    std::lock_guard guard(FMutex);
    T result = std::move(FValue);
    FValue = T{};
    FIsDefault.store(true, std::memory_order_release);
    return result;
  }
  template <typename U>
  bool Equals(const U& aOther) const {
    std::lock_guard guard(FMutex);
    return FValue == aOther;
  }
  // Without the lock, for a per-message check: the release store of every change pairs with this
  // acquire load, so a true answer is never older than the value it describes.
  bool IsEmpty() const { return FIsDefault.load(std::memory_order_acquire); }

 private:
  mutable std::mutex FMutex;
  T FValue{};
  std::atomic<bool> FIsDefault{true};
};

}  // namespace kyr
