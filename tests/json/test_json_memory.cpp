// A document that is kept and updated must not grow: what an update replaces is used again.
// Memory is measured at the allocator: this program counts the bytes live on the heap.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "json/kyrJSON.h"

namespace {

// Atomic because the operators below serve all threads. It is initialized at compile time, so
// allocations made before main are counted correctly too.
std::atomic<long long> gLiveBytes{0};

void* CountedAlloc(std::size_t aSize) {
  // malloc may return null for a size of 0, but operator new must return a usable pointer, so at
  // least one byte is asked for.
  void* p = std::malloc(aSize == 0 ? 1 : aSize);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  // Counts the usable size and not the size asked for, because CountedFree can get the same number
  // back from the pointer alone.
  gLiveBytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}

void CountedFree(void* aBlock) {
  if (aBlock != nullptr) {
    // The size must be read before the block is freed.
    gLiveBytes -= static_cast<long long>(malloc_usable_size(aBlock));
    std::free(aBlock);
  }
}

}  // namespace

// Replaces the operator for the whole program. New and delete have to be replaced together, or
// blocks would be subtracted that were never added.
void* operator new(std::size_t aSize) {
  return CountedAlloc(aSize);
}
void* operator new[](std::size_t aSize) {
  return CountedAlloc(aSize);
}
void operator delete(void* aBlock) noexcept {
  CountedFree(aBlock);
}
void operator delete[](void* aBlock) noexcept {
  CountedFree(aBlock);
}
// The sized forms ignore the size and share one path, so the count does not depend on which form
// the compiler calls.
void operator delete(void* aBlock, std::size_t /*aSize*/) noexcept {
  CountedFree(aBlock);
}
void operator delete[](void* aBlock, std::size_t /*aSize*/) noexcept {
  CountedFree(aBlock);
}

namespace {

using kyr::TkyrJSON;

struct UpdateCase {
  const char* what;
  std::function<void(TkyrJSON&, int)> update;
};

// 20,000 updates of about 1 KB each: kept in the arena they would take about 20 MB.
constexpr int kUpdates = 20000;
// Far above the noise of normal block reuse and far below the 20 MB that kept updates would cost.
constexpr long long kAllowedGrowth = 256 * 1024;

std::string Kilobyte(int aRound) {
  std::string text = "round " + std::to_string(aRound) + " ";
  // Pads to exactly 1000 bytes, so rounds differ in text but not in size.
  text.resize(1000, 'x');
  return text;
}

TEST(JSONMemory, UpdatedDocumentsDoNotGrow) {
  const UpdateCase cases[] = {
      {"string member updated by AddPair", [](TkyrJSON& d, int i) { d.AddPair("body", Kilobyte(i)); }},
      {"escaped string member",
       [](TkyrJSON& d, int i) {
         // Both the name and the value need escaping here, so the stored text is longer than the
         // one passed in.
         d.SetEscapeStrings(true);
         d.AddPair("body\n", Kilobyte(i) + "\xC3\xA9\"");
       }},
      {"value of varying size",
       [](TkyrJSON& d, int i) {
         // Lengths run from 0 to 996 and start over, so freed blocks must serve other sizes, and
         // the value is empty at multiples of 997.
         d.AddPair("body", Kilobyte(i).substr(0, static_cast<std::size_t>(i % 997)));
       }},
      {"object member read again by AddObject",
       [](TkyrJSON& d, int i) {
         d.AddObject("o", R"({"k":")" + Kilobyte(i) + R"(","n":[1,2,{"x":true}]})");
       }},
      {"array member read again by AddArray",
       [](TkyrJSON& d, int i) { d.AddArray("a", R"([")" + Kilobyte(i) + R"(",{"y":null}])"); }},
      {"node value and name set",
       [](TkyrJSON& d, int i) {
         kyr::TkyrObjectJSON* node = d.AddPair("n", "");
         node->SetValue(Kilobyte(i));
         node->SetName("name " + std::to_string(i));
         // Goes back to the first name so that the next round finds this member again; left as
         // "name 5", it would make the next AddPair add another one.
         node->SetName("n");
       }},
      {"nested document replaced", [](TkyrJSON& d, int i) {
         TkyrJSON source;
         source.AddPair("big", Kilobyte(i));
         kyr::TkyrObjectJSON* node = d.AddObject("nested", "{}");
         node->SetJSONObject(&source);
         // Adds to the node's own object after the replacement, so a nested document that was
         // swapped in must also reuse its space.
         node->GetJSONObject()->AddPair("more", std::int32_t{i});
       }}};
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.what);
    TkyrJSON doc;
    doc.AddPair("id", std::int32_t{7});
    // Warms the document up first, so space reserved once and then reused is not taken for growth.
    for (int i = 0; i < 100; ++i) {
      c.update(doc, i);
    }
    const long long before = gLiveBytes.load();
    for (int i = 100; i < kUpdates; ++i) {
      c.update(doc, i);
    }
    const long long growth = gLiveBytes.load() - before;
    EXPECT_LT(growth, kAllowedGrowth) << growth << " bytes more after " << kUpdates << " updates";
    // The updates are all there is.
    const std::string text = doc.GetText();
    // Room for one value of about 1000 bytes and its names, but not for a second copy, so an
    // update that added a member instead of replacing it would show here.
    EXPECT_LT(text.size(), 2000U);
    EXPECT_EQ(text.rfind(R"({"id":7,)", 0), 0U) << text.substr(0, 40);
  }
}

TEST(JSONMemory, ReplacedNodesStayReadableUntilTheirDocumentIsReadAgain) {
  TkyrJSON doc;
  doc.Read(R"({"a":"first","b":2})");
  TkyrJSON other;
  other.AddPair("a", "second");
  // Fetched before the replacement, so it points to the node that SetNode puts out of use. Its
  // value must still read "first" afterwards, which means that its space is not reused at once.
  kyr::TkyrObjectJSON* old = doc.GetNode("a");
  doc.SetNode("a", *other.GetNode("a"));
  EXPECT_EQ(old->GetValueText(), "first");
  EXPECT_EQ(doc.Text(), R"({"a":"second","b":2})");
}

}  // namespace
