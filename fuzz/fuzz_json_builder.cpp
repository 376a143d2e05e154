// Builds a document with the add operations, escaping on, as the fuzz bytes say: members of
// every kind, updates of members that exist, nested objects and arrays filled in turn. What is
// written must read back to a document that writes the same text.
//
// Two uses are left out because the model defines them to write text as given: a string value
// that begins with "{" or "[" is raw JSON, and updating a number or boolean member with text
// keeps its type (so the text is written bare).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "json/kyrJSON.h"

namespace {

enum class TKind { kString, kNumber, kBoolean, kNull, kNested };

// Whether an existing member of kind aOld may take an update of kind aNew and still write JSON.
bool MayUpdate(TKind aOld, TKind aNew) {
  switch (aOld) {
    case TKind::kNull:
      return true;  // a null member writes "null" whatever it holds
    case TKind::kNested:
      return true;  // object and array members write their nested document
    case TKind::kString:
      return aNew != TKind::kNested;  // a nested text would be written raw
    case TKind::kNumber:
    case TKind::kBoolean:
      return aNew == TKind::kNumber || aNew == TKind::kBoolean;
  }
  return false;
}

struct TBuilder {
  FuzzedDataProvider& FData;
  // Kinds of the members added so far, by the path of their document and their escaped name.
  std::map<std::string, TKind> FKinds;

  std::string Text(std::size_t aMax) { return FData.ConsumeRandomLengthString(aMax); }

  // A string value that the model takes as text (not raw JSON).
  std::string PlainText() {
    std::string text = Text(64);
    if (!text.empty() && (text[0] == '{' || text[0] == '[')) {
      text[0] = '_';
    }
    return text;
  }

  static std::string MemberPath(const kyr::TkyrJSON& aDoc, const std::string& aPath,
                                const std::string& aName) {
    // Escaped names hold no control characters, so \x01 separates the steps.
    return aPath + (aDoc.GetIsArray() ? "\x01#" + std::to_string(aDoc.GetCount())
                                      : "\x01/" + kyr::EscapeString(aName));
  }

  // A member read again from text: what was known beneath it is gone.
  void Forget(const std::string& aPath) {
    const std::string prefix = aPath + "\x01";
    for (auto it = FKinds.lower_bound(prefix); it != FKinds.end() && it->first.rfind(prefix, 0) == 0;) {
      it = FKinds.erase(it);
    }
  }

  bool Allowed(kyr::TkyrJSON& aDoc, const std::string& aPath, const std::string& aName, TKind aKind) {
    if (aDoc.GetIsArray()) {
      return true;  // arrays always append
    }
    const std::string key = MemberPath(aDoc, aPath, aName);
    const auto it = FKinds.find(key);
    if (it == FKinds.end()) {
      FKinds.emplace(key, aKind);
      return true;
    }
    return MayUpdate(it->second, aKind);
  }

  void Build(kyr::TkyrJSON& aDoc, const std::string& aPath, int aDepth) {
    aDoc.SetEscapeStrings(true);
    while (FData.remaining_bytes() > 0) {
      const auto op = FData.ConsumeIntegralInRange<int>(0, 11);
      if (op == 11) {
        return;  // back to the parent
      }
      const std::string name = Text(16);
      const std::string path = MemberPath(aDoc, aPath, name);
      switch (op) {
        case 0:
          if (Allowed(aDoc, aPath, name, TKind::kString)) {
            aDoc.AddPair(name, PlainText());
          }
          break;
        case 1:
          if (Allowed(aDoc, aPath, name, TKind::kNumber)) {
            aDoc.AddPair(name, FData.ConsumeIntegral<std::int32_t>());
          }
          break;
        case 2:
          if (Allowed(aDoc, aPath, name, TKind::kNumber)) {
            aDoc.AddPair(name, FData.ConsumeIntegral<std::int64_t>());
          }
          break;
        case 3:
          if (Allowed(aDoc, aPath, name, TKind::kNumber)) {
            aDoc.AddPair(name, FData.ConsumeFloatingPoint<double>());
          }
          break;
        case 4:
          if (Allowed(aDoc, aPath, name, TKind::kBoolean)) {
            aDoc.AddPair(name, FData.ConsumeBool());
          }
          break;
        case 5:
          if (Allowed(aDoc, aPath, name, TKind::kNull)) {
            aDoc.AddPair(name);
          }
          break;
        case 6:
          if (Allowed(aDoc, aPath, name, TKind::kNested)) {
            Forget(path);
            aDoc.AddObject(name, Text(128));
          }
          break;
        case 7:
          if (Allowed(aDoc, aPath, name, TKind::kNested)) {
            Forget(path);
            aDoc.AddArray(name, Text(128));
          }
          break;
        case 8:
        case 9: {
          // Fill a nested object or array member with further add operations.
          if (aDepth < 8 && Allowed(aDoc, aPath, name, TKind::kNested)) {
            Forget(path);
            kyr::TkyrObjectJSON* node = op == 8 ? aDoc.AddObject(name, "{}") : aDoc.AddArray(name, "[]");
            if (node->GetJSONType() == kyr::kyrJSONObject || node->GetJSONType() == kyr::kyrJSONList) {
              Build(*node->GetJSONObject(), path, aDepth + 1);
            }
          }
          break;
        }
        case 10:
          if (aDoc.GetCount() == 0) {
            aDoc.SetIsArray(FData.ConsumeBool());
          }
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  FuzzedDataProvider data(aData, aSize);
  kyr::TkyrJSON doc;
  TBuilder builder{data, {}};
  builder.Build(doc, "", 0);

  const std::string first = doc.GetText();
  kyr::TkyrJSON again;
  again.Read(first);
  const std::string second = again.GetText();
  if (second != first) {
    std::abort();
  }
  // Escaping leaves names and added string values plain ASCII; only texts read by AddObject and
  // AddArray may carry other bytes, as given.
  return 0;
}
