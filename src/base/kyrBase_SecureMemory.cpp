#include "base/kyrBase_SecureMemory.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cstring>  // explicit_bzero

namespace kyr {

namespace {

std::size_t PageRounded(std::size_t aBytes) {
  static const std::size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return (aBytes + page - 1) / page * page;
}

}  // namespace

bool ExcludeFromCoreDumps() {
  bool done = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const rlimit none{0, 0};
  done = setrlimit(RLIMIT_CORE, &none) == 0 && done;
  return done;
}

void* AllocateSecure(std::size_t aBytes) {
  const std::size_t bytes = PageRounded(aBytes == 0 ? 1 : aBytes);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // A kernel without MADV_DONTDUMP still has the process's own protection; the lock is a bonus that
  // RLIMIT_MEMLOCK may refuse.
  madvise(pages, bytes, MADV_DONTDUMP);
  mlock(pages, bytes);
  return pages;
}

void FreeSecure(void* aPointer, std::size_t aBytes) noexcept {
  if (aPointer == nullptr) return;
  const std::size_t bytes = PageRounded(aBytes == 0 ? 1 : aBytes);
  explicit_bzero(aPointer, bytes);
  munlock(aPointer, bytes);
  munmap(aPointer, bytes);
}

void TkyrSecureString::clear() noexcept {
  if (!FText.empty()) explicit_bzero(FText.data(), FText.size());
  FText.clear();
}

}  // namespace kyr
