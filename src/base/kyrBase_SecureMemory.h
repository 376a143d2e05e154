// Keeping key material out of core dumps: the process's own protection, and memory for secrets that
// dumps leave out and that is wiped when it is given back.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

namespace kyr {

// Marks the process as not dumpable (no core file; other processes of the same user can no longer
// attach to it or read its memory) and sets its core size limit to 0. Called first thing by the
// programs that hold credentials. False when either step failed; the program goes on either way.
bool ExcludeFromCoreDumps();

// Whole pages of their own, excluded from core dumps (MADV_DONTDUMP) and kept out of swap where the
// lock limit allows; FreeSecure wipes them (explicit_bzero, which the compiler may not drop) before
// unmapping. Throws std::bad_alloc.
void* AllocateSecure(std::size_t aBytes);
void FreeSecure(void* aPointer, std::size_t aBytes) noexcept;

template <class T>
struct TkyrSecureAllocator {
  using value_type = T;
  TkyrSecureAllocator() noexcept = default;
  template <class U>
  explicit TkyrSecureAllocator(const TkyrSecureAllocator<U>& /*aOther*/) noexcept {}
  T* allocate(std::size_t aCount) {
    if (aCount > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateSecure(aCount * sizeof(T)));
  }
  void deallocate(T* aPointer, std::size_t aCount) noexcept { FreeSecure(aPointer, aCount * sizeof(T)); }
  template <class U>
  bool operator==(const TkyrSecureAllocator<U>& /*aOther*/) const noexcept {
    return true;
  }
};

// A secret text in such memory. Its characters never sit in the object itself (its capacity is
// always above the short-string buffer), so copies and moves keep them in secure pages too.
class TkyrSecureString {
 public:
  using TText = std::basic_string<char, std::char_traits<char>, TkyrSecureAllocator<char>>;

  TkyrSecureString() { FText.reserve(kMinCapacity); }
  explicit TkyrSecureString(std::string_view aText) : TkyrSecureString() { FText.assign(aText); }
  TkyrSecureString(const TkyrSecureString& aOther) : TkyrSecureString(aOther.View()) {}
  // The moved-from object keeps an empty short buffer; every assignment moves it to the heap first.
  TkyrSecureString(TkyrSecureString&& aOther) noexcept { FText.swap(aOther.FText); }
  ~TkyrSecureString() = default;

  TkyrSecureString& operator=(std::string_view aText) {
    Reserve();
    FText.assign(aText);
    return *this;
  }
  TkyrSecureString& operator=(const TkyrSecureString& aOther) {
    if (this != &aOther) *this = aOther.View();
    return *this;
  }
  TkyrSecureString& operator=(TkyrSecureString&& aOther) noexcept {
    FText.swap(aOther.FText);
    return *this;
  }

  std::string_view View() const noexcept { return {FText.data(), FText.size()}; }
  operator std::string_view() const noexcept { return View(); }  // NOLINT(google-explicit-constructor)
  const char* c_str() const noexcept { return FText.c_str(); }
  std::size_t size() const noexcept { return FText.size(); }
  bool empty() const noexcept { return FText.empty(); }
  // Wipes the characters now rather than when the memory is given back.
  void clear() noexcept;

  friend bool operator==(const TkyrSecureString& aLeft, std::string_view aRight) noexcept {
    return aLeft.View() == aRight;
  }

 private:
  static constexpr std::size_t kMinCapacity = 64;
  void Reserve() {
    if (FText.capacity() < kMinCapacity) FText.reserve(kMinCapacity);
  }
  TText FText;
};

}  // namespace kyr
