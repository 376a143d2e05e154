#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// A connection's last text message. The read thread lends each message's text for its event (Lend):
// no lock and no copy. On that thread the value read is the lent text; other threads read the stored
// value, which the read thread sets only while one of them watches for the next message (TWatch, as
// WriteAndWaitData does). A write from any thread (Set, Assign, Take) replaces the lent text until the
// next Lend.
class TkyrReceivedText {
 public:
  TkyrReceivedText() = default;
  TkyrReceivedText(const TkyrReceivedText&) = delete;
  TkyrReceivedText& operator=(const TkyrReceivedText&) = delete;
  ~TkyrReceivedText() = default;

  std::string Get() const {
    if (const std::string* lent = Lent()) return *lent;
    return FStored.Get();
  }
  void Set(std::string aValue) {
    FLentValid.store(false, std::memory_order_relaxed);
    FStored.Set(std::move(aValue));
  }
  void Assign(const std::string& aValue) {
    FLentValid.store(false, std::memory_order_relaxed);
    FStored.Assign(aValue);
  }
  void CopyTo(std::string& aTarget) const {
    if (const std::string* lent = Lent()) {
      aTarget = *lent;
      return;
    }
    FStored.CopyTo(aTarget);
  }
  std::string Take() {
    if (const std::string* lent = Lent()) {
      std::string result = *lent;
      FLentValid.store(false, std::memory_order_relaxed);
      FStored.Set({});
      return result;
    }
    FLentValid.store(false, std::memory_order_relaxed);
    return FStored.Take();
  }
  template <typename U>
  bool Equals(const U& aOther) const {
    if (const std::string* lent = Lent()) return *lent == aOther;
    return FStored.Equals(aOther);
  }
  bool IsEmpty() const {
    if (const std::string* lent = Lent()) return lent->empty();
    return FStored.IsEmpty();
  }

  // Read thread: aText is the last message until the next Lend (or EndLend) and must live that long.
  // Stored for other threads only while one watches. Returns the text lent before, for a nested
  // delivery to lend back once its own text is gone.
  const std::string* Lend(const std::string& aText) {
    const std::string* previous = FLentValid.load(std::memory_order_relaxed) ? FLent : nullptr;
    FLent = &aText;
    FLender.store(std::this_thread::get_id(), std::memory_order_relaxed);
    FLentValid.store(true, std::memory_order_relaxed);
    // The acquire pairs with a watcher's increment, made before it sends what it waits an answer to.
    if (FWatchers.load(std::memory_order_acquire) > 0) FStored.Assign(aText);
    return previous;
  }
  // Read thread, after a nested delivery: its text is going away, and aPrevious (what its Lend returned)
  // is lent again, without storing it, unless a write came meanwhile. Null leaves the stored value.
  void LendBack(const std::string* aPrevious) {
    if (aPrevious == nullptr) {
      FLentValid.store(false, std::memory_order_relaxed);
      return;
    }
    if (FLentValid.load(std::memory_order_relaxed)) FLent = aPrevious;
  }
  // Read thread: the lent text is going away; the stored value is what remains.
  void EndLend() { FLentValid.store(false, std::memory_order_relaxed); }

  // While one lives, every lent text is stored for other threads as well.
  class TWatch {
   public:
    explicit TWatch(TkyrReceivedText& aText) : FText(aText) {
      FText.FWatchers.fetch_add(1, std::memory_order_acq_rel);
    }
    ~TWatch() { FText.FWatchers.fetch_sub(1, std::memory_order_acq_rel); }
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

   private:
    TkyrReceivedText& FText;
  };

 private:
  // The lent text when the calling thread is the one that lent it and nothing was written since.
  const std::string* Lent() const {
    if (!FLentValid.load(std::memory_order_relaxed)) return nullptr;
    if (FLender.load(std::memory_order_relaxed) != std::this_thread::get_id()) return nullptr;
    return FLent;
  }

  TkyrLockedValue<std::string> FStored;
  // Read and written only by the lending thread; other threads compare FLender and never read it.
  const std::string* FLent = nullptr;
  std::atomic<std::thread::id> FLender{};
  std::atomic<bool> FLentValid{false};
  std::atomic<int> FWatchers{0};
};

}  // namespace kyr
