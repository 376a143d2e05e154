#include "json/detail/Arena.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>

namespace kyr::detail {

std::string_view TkyrJSONArena::StoreText(std::string_view aText) {
  if (aText.empty()) {
    return {};
  }
  auto* p = static_cast<char*>(Allocate(aText.size()));
  std::memcpy(p, aText.data(), aText.size());
  return {p, aText.size()};
}

bool TkyrJSONArena::Holds(std::string_view aText) const {
  if (aText.empty()) {
    return false;
  }
  const std::less_equal<> le;
  const char* b = aText.data();
  if (le(FInitial, b) && le(b, FInitial + kInitialSize)) {
    return true;
  }
  for (const Chunk* c = FChunks; c != nullptr; c = c->FNext) {
    const char* start = static_cast<const char*>(static_cast<const void*>(c));
    if (le(start, b) && le(b, start + c->FSize)) {
      return true;
    }
  }
  return false;
}

void TkyrJSONArena::Release() {
  FreeChunks();
  FCur = FInitial;
  FEnd = FInitial + kInitialSize;
  FNextSize = kFirstChunk;
  for (std::size_t word = 0; word < std::size(FUsedClasses); ++word) {
    for (std::uint64_t bits = FUsedClasses[word]; bits != 0; bits &= bits - 1) {
      FFree[word * 64 + static_cast<std::size_t>(std::countr_zero(bits))] = nullptr;
    }
    FUsedClasses[word] = 0;
  }
}

void* TkyrJSONArena::Grow(std::size_t aSize) {
  // What is left of the current block is not worth a free-list entry of its own.
  const std::size_t need = sizeof(Chunk) + aSize;
  const std::size_t size = std::max(FNextSize, need);
  FNextSize = std::min(FNextSize * 2, kMaxChunk);
  void* raw = ::operator new (size, std::align_val_t{kLine});
  FChunks = new (raw) Chunk{FChunks, size};
  FChunkBytes += size;
  char* data = static_cast<char*>(raw) + sizeof(Chunk);
  FCur = data + aSize;
  FEnd = static_cast<char*>(raw) + size;
  return data;
}

void TkyrJSONArena::FreeChunks() {
  Chunk* c = FChunks;
  while (c != nullptr) {
    Chunk* next = c->FNext;
    ::operator delete (static_cast<void*>(c), std::align_val_t{kLine});
    c = next;
  }
  FChunks = nullptr;
  FChunkBytes = 0;
}

namespace {

// The slot is a plain pointer so that documents destroyed late (static ones, after the
// thread's own objects are gone) still find it; they then free their arena themselves.
thread_local TkyrJSONArena* tSpareArena = nullptr;
thread_local bool tSpareClosed = false;

struct TSpareArenaGuard {
  TSpareArenaGuard() = default;
  TSpareArenaGuard(const TSpareArenaGuard&) = delete;
  TSpareArenaGuard& operator=(const TSpareArenaGuard&) = delete;
  TSpareArenaGuard(TSpareArenaGuard&&) = delete;
  TSpareArenaGuard& operator=(TSpareArenaGuard&&) = delete;
  ~TSpareArenaGuard() {
    delete tSpareArena;
    tSpareArena = nullptr;
    tSpareClosed = true;
  }
};
thread_local TSpareArenaGuard tSpareGuard;

}  // namespace

std::unique_ptr<TkyrJSONArena> AcquireArena() {
  if (tSpareArena != nullptr) {
    return std::unique_ptr<TkyrJSONArena>(std::exchange(tSpareArena, nullptr));
  }
  return std::make_unique<TkyrJSONArena>();
}

void RecycleArena(std::unique_ptr<TkyrJSONArena> aArena) {
  if (!aArena || tSpareArena != nullptr || tSpareClosed) {
    return;  // freed here
  }
  static_cast<void>(&tSpareGuard);  // makes sure the thread frees the slot when it ends
  aArena->Release();
  tSpareArena = aArena.release();
}

}  // namespace kyr::detail
