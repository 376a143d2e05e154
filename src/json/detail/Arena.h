// Memory behind one JSON document tree: a bump allocator with free lists.
//
// Reading a message allocates by bumping a pointer (a typical stream message fits into the
// arena's own first block, so it costs no heap allocation at all), and a whole tree is given back
// at once. Blocks that a long-lived document replaces (an updated value, a re-read nested
// document) go to free lists by size class and are handed out again, so updating a document
// does not make it grow.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace kyr::detail {

class TkyrJSONArena {
 public:
  static constexpr std::size_t kInitialSize = 4096;
  static constexpr std::size_t kFirstChunk = 16384;
  static constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
  // Every block is a multiple of this and aligned to it.
  static constexpr std::size_t kGranule = 16;
  // Blocks start at this alignment when everything before them in a chunk is a multiple of it:
  // a tree whose nodes are this large then keeps each node on one cache line.
  static constexpr std::size_t kLine = 64;

  TkyrJSONArena() = default;
  TkyrJSONArena(const TkyrJSONArena&) = delete;
  TkyrJSONArena& operator=(const TkyrJSONArena&) = delete;
  TkyrJSONArena(TkyrJSONArena&&) = delete;
  TkyrJSONArena& operator=(TkyrJSONArena&&) = delete;
  ~TkyrJSONArena() { FreeChunks(); }

  // A block of at least aSize bytes (aSize > 0), aligned to kGranule. Give it back with Free
  // and the same size, or not at all (Release takes everything).
  void* Allocate(std::size_t aSize) { return AllocateClass(SizeClass(aSize)); }

  void* AllocateClass(std::size_t aClass) {
    if (FFree[aClass] != nullptr) {
      FreeBlock* block = FFree[aClass];
      FFree[aClass] = block->FNext;
      return block;
    }
    const std::size_t size = ClassSize(aClass);
    if (static_cast<std::size_t>(FEnd - FCur) < size) {
      return Grow(size);
    }
    void* p = FCur;
    FCur += size;
    return p;
  }

  void Free(void* aBlock, std::size_t aSize) {
    if (aBlock == nullptr || aSize == 0) {
      return;
    }
    const std::size_t cls = SizeClass(aSize);
    FFree[cls] = new (aBlock) FreeBlock{FFree[cls]};
    FUsedClasses[cls / 64] |= std::uint64_t{1} << (cls % 64);
  }

  template <typename T, typename... Args>
  T* New(Args&&... aArgs) {
    static_assert(alignof(T) <= kGranule);
    constexpr std::size_t cls = SizeClass(sizeof(T));
    return new (AllocateClass(cls)) T(std::forward<Args>(aArgs)...);
  }

  // Objects made by New have trivial destructors or own nothing outside the arena.
  template <typename T>
  void Delete(T* aObject) {
    Free(aObject, sizeof(T));
  }

  // A copy of aText in a block of its own (empty text takes no block); give it back with
  // FreeText.
  std::string_view StoreText(std::string_view aText);
  void FreeText(std::string_view aText) { Free(const_cast<char*>(aText.data()), aText.size()); }

  // Whether aText lies in memory of this arena (and would not survive Release or Free).
  bool Holds(std::string_view aText) const;

  // Gives every block back at once; the arena keeps its first block for the next tree.
  void Release();

  // Bytes taken from the heap and the inline block, whether in use or free.
  std::size_t ReservedBytes() const { return kInitialSize + FChunkBytes; }

  // Size classes: multiples of kGranule up to 256 bytes, then four classes per power of two,
  // so a block is never more than a quarter larger than asked for.
  static constexpr std::size_t SizeClass(std::size_t aSize) {
    if (aSize <= 256) {
      return (aSize + kGranule - 1) / kGranule;
    }
    const auto top = static_cast<std::size_t>(std::bit_width(aSize - 1)) - 1;  // 8 for 257..512
    const std::size_t quarter = ((aSize - 1) >> (top - 2)) & 3;
    return 17 + (top - 8) * 4 + quarter;
  }
  static constexpr std::size_t ClassSize(std::size_t aClass) {
    if (aClass <= 16) {
      return aClass * kGranule;
    }
    const std::size_t top = (aClass - 17) / 4 + 8;
    const std::size_t quarter = (aClass - 17) % 4;
    return (5 + quarter) << (top - 2);
  }
  static constexpr std::size_t kClassCount = 17 + (64 - 8) * 4;

 private:
  // Heads each heap chunk; the blocks follow it.
  struct alignas(kLine) Chunk {
    Chunk* FNext;
    std::size_t FSize;
  };
  struct FreeBlock {
    FreeBlock* FNext;
  };

  void* Grow(std::size_t aSize);
  void FreeChunks();

  // Left uninitialised: only ever read after being written.
  alignas(kLine) char FInitial[kInitialSize];
  char* FCur = FInitial;
  char* FEnd = FInitial + kInitialSize;
  Chunk* FChunks = nullptr;
  std::size_t FNextSize = kFirstChunk;
  std::size_t FChunkBytes = 0;
  // Classes whose free list may be non-empty, so that Release clears only those.
  std::uint64_t FUsedClasses[(kClassCount + 63) / 64] = {};
  FreeBlock* FFree[kClassCount] = {};
};

// One released arena per thread is kept for the next document: a stream client reads one
// message after another, and this spares it an allocation and a free per message.
std::unique_ptr<TkyrJSONArena> AcquireArena();
// Releases aArena and keeps it for the thread's next AcquireArena (or frees it).
void RecycleArena(std::unique_ptr<TkyrJSONArena> aArena);

}  // namespace kyr::detail
