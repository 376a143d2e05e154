// Reads arbitrary bytes, writes the document back and reads that text again. Writing what was
// read must be stable: the second text equals the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/kyrJSON.h"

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
