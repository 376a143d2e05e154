// Reads arbitrary bytes, writes the document back and reads that text again. Writing what was
// read must be stable: the second text equals the first. The reader beneath the document also
// runs on its own: it must report exactly the nodes the document holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <cstring>
#include <vector>

#include "json/detail/Parser.h"
#include "json/kyrJSON.h"

namespace {

// Counts what the reader reports; every member is one node of the document.
struct TCountingSink {
  using TContainer = std::int64_t;
  using TNested = std::int64_t*;
  std::vector<std::int64_t> FNested;

  static void Scalar(std::int64_t& aCount, kyr::TkyrJSONtype /*aType*/, std::string_view /*aName*/,
                     std::string_view /*aText*/) {
    ++aCount;
  }
  std::int64_t* Open(kyr::TkyrJSONtype /*aType*/, std::string_view /*aName*/) {
    // Counters live in a list that is reserved once, so the pointers stay put.
    FNested.push_back(0);
    return &FNested.back();
  }
  static std::int64_t& Inside(std::int64_t* aNested) { return *aNested; }
  static void Close(std::int64_t& aParent, std::int64_t* aNested) { aParent += 1 + *aNested; }
};

std::int64_t CountNodes(const kyr::TkyrJSON& aDoc) {
  std::int64_t count = aDoc.GetCount();
  for (std::int64_t i = 0; i < aDoc.GetCount(); ++i) {
    if (const kyr::TkyrJSON* nested = aDoc.GetItem(i)->GetJSONObjectIfAny()) {
      count += CountNodes(*nested);
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  const std::string_view input(reinterpret_cast<const char*>(aData), aSize);
  kyr::TkyrJSON doc;
  doc.Read(input);
  const std::string first = doc.GetText();

  kyr::TkyrJSON again;
  again.Read(first);
  const std::string second = again.GetText();
  if (second != first) {
    std::abort();
  }

  std::vector<char> padded(aSize + 1, '\0');
  if (aSize > 0) {
    std::memcpy(padded.data(), aData, aSize);
  }
  TCountingSink sink;
  sink.FNested.reserve(aSize);  // at most one nested container per byte
  std::int64_t nodes = 0;
  kyr::detail::TkyrJSONParser<TCountingSink> parser(padded.data(), padded.data() + aSize, sink,
                                                    kyr::TkyrJSON::kMaxDepth);
  if (aSize > 0 && input.front() == '[') {
    parser.ParseArray(nodes);
  } else {
    parser.ParseObject(nodes);
  }
  if (nodes != CountNodes(doc)) {
    std::abort();
  }

  // Lookups and values on whatever was read.
  for (std::int64_t i = 0; i < doc.GetCount(); ++i) {
    const kyr::TkyrObjectJSON* node = doc.GetItem(i);
    if (doc.GetNode(node->GetName()) == nullptr) {
      std::abort();
    }
    static_cast<void>(node->GetValueText());
  }
  return 0;
}
