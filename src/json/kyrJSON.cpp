#include "json/kyrJSON.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "json/detail/Arena.h"
#include "json/detail/Parser.h"
#include "json/detail/Writer.h"

namespace kyr {

using detail::TkyrJSONArena;
using detail::TkyrNumberBuffer;

namespace {

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";
constexpr std::string_view kNull = "null";
// A member slot keeps a node's address in one 64-bit word.
static_assert(sizeof(void*) == sizeof(std::uint64_t));

// Text of a stored value without allocating; numbers are formatted into aBuffer.
std::string_view ScalarText(const TkyrJSONScalar& aValue, TkyrNumberBuffer& aBuffer) {
  switch (aValue.index()) {
    case 1:
      return std::get<1>(aValue);
    case 2:
      return detail::NumberText(std::get<2>(aValue), aBuffer);
    case 3:
      return detail::NumberText(std::get<3>(aValue), aBuffer);
    case 4:
      return detail::NumberText(std::get<4>(aValue), aBuffer);
    case 5:
      return std::get<5>(aValue) ? kTrue : kFalse;
    default:
      return {};
  }
}

bool BeginsRaw(std::string_view aText) {
  return !aText.empty() && (aText[0] == '{' || aText[0] == '[');
}

}  // namespace

std::string JSONValueToText(const TkyrJSONValue& aValue) {
  if (aValue.index() == 1) {
    return std::get<1>(aValue);
  }
  TkyrNumberBuffer buf;
  switch (aValue.index()) {
    case 2:
      return std::string(detail::NumberText(std::get<2>(aValue), buf));
    case 3:
      return std::string(detail::NumberText(std::get<3>(aValue), buf));
    case 4:
      return std::string(detail::NumberText(std::get<4>(aValue), buf));
    case 5:
      return std::string(std::get<5>(aValue) ? kTrue : kFalse);
    default:
      return {};
  }
}

std::string EscapeString(std::string_view aText) {
  std::string out;
  detail::AppendEscaped(out, aText);
  return out;
}

// Builds the node tree from what the reader reports. Names and scalars point into the text that
// was read, which the reading document keeps; scalars get their nodes only when asked for.
struct TkyrJSONTreeBuilder {
  using TContainer = TkyrJSON;
  using TNested = TkyrObjectJSON*;

  TkyrJSONArena* FArena;
  const char* FText;
  bool FLazy;

  void Scalar(TkyrJSON& aDoc, TkyrJSONtype aType, std::string_view aName, std::string_view aText) {
    if (FLazy) {
      aDoc.AppendText(aType, aName, aText);
    } else {
      aDoc.Append(FArena->New<TkyrObjectJSON>(FArena, aType, aName, TkyrJSONScalar(aText)));
    }
  }
  TkyrObjectJSON* Open(TkyrJSONtype aType, std::string_view aName) {
    auto* node = FArena->New<TkyrObjectJSON>(FArena, aType, aName, TkyrJSONScalar());
    node->GetJSONObject()->FTextBase = FText;
    return node;
  }
  static TkyrJSON& Inside(TkyrObjectJSON* aNode) { return *aNode->FJSONObject; }
  // What was read before a fault inside stays with the document.
  static void Close(TkyrJSON& aParent, TkyrObjectJSON* aNode) { aParent.Append(aNode); }
};

// ---------------------------------------------------------------------------------------------
// Node

TkyrJSON* TkyrObjectJSON::GetJSONObject() {
  if (FJSONObject == nullptr) {
    FJSONObject = FArena->New<TkyrJSON>(FArena);
    if (FJSONType != kyrJSONList) {
      FJSONType = kyrJSONObject;
    }
  }
  return FJSONObject;
}

void TkyrObjectJSON::SetJSONObject(const TkyrJSON* aValue) {
  TkyrJSON* copy = nullptr;
  if (aValue != nullptr) {
    // Copied first, the old one given back afterwards: aValue may be this node's own document
    // or lie inside it.
    copy = FArena->New<TkyrJSON>(FArena);
    copy->CopyFrom(*aValue);
  }
  Clear();
  FJSONObject = copy;
}

void TkyrObjectJSON::Clear() {
  if (FJSONObject != nullptr) {
    FJSONObject->FreeContents();
    FArena->Delete(FJSONObject);
    FJSONObject = nullptr;
  }
}

void TkyrObjectJSON::FreeTree() {
  Clear();
  ReplaceValue(TkyrJSONScalar(), false);
  ReplaceName({});
  FArena->Delete(this);
}

void TkyrObjectJSON::ReplaceValue(TkyrJSONScalar aValue, bool aOwned) {
  if (FOwnsValue && FValue.index() == 1) {
    FArena->FreeText(std::get<1>(FValue));
  }
  FValue = aValue;
  FOwnsValue = aOwned && aValue.index() == 1 && !std::get<1>(aValue).empty();
}

void TkyrObjectJSON::ReplaceName(std::string_view aName) {
  // Stored before the old one is given back: aName may be the old name itself.
  const std::string_view stored = FArena->StoreText(aName);
  if (FOwnsName) {
    FArena->FreeText(FName);
  }
  FName = stored;
  FOwnsName = !stored.empty();
}

TkyrObjectJSON* TkyrObjectJSON::GetNode(std::string_view aName) const {
  return FJSONObject != nullptr ? FJSONObject->GetNode(aName) : nullptr;
}

void TkyrObjectJSON::SetNode(std::string_view aName, const TkyrObjectJSON& aValue) {
  if (FJSONObject != nullptr) {
    FJSONObject->SetNode(aName, aValue);
  }
}

TkyrObjectJSON* TkyrObjectJSON::GetItem(std::int64_t i) const {
  return FJSONObject != nullptr ? FJSONObject->GetItem(i) : nullptr;
}

void TkyrObjectJSON::SetItem(std::int64_t i, const TkyrObjectJSON& aValue) {
  if (FJSONObject != nullptr) {
    FJSONObject->SetItem(i, aValue);
  }
}

std::int64_t TkyrObjectJSON::GetCount() const {
  return FJSONObject != nullptr ? FJSONObject->GetCount() : 0;
}

TkyrJSONValue TkyrObjectJSON::GetValue() const {
  if (FJSONType == kyrJSONObject || FJSONType == kyrJSONList) {
    std::string text;
    if (FJSONType == kyrJSONObject && FJSONObject != nullptr) {
      FJSONObject->WriteTo(text);
    } else if (FJSONType == kyrJSONObject) {
      text = "{}";
    } else {
      // An array node's document is written as an array whatever its own IsArray says.
      TkyrJSON::WriteNode(text, *this, true);
    }
    return text;
  }
  switch (FValue.index()) {
    case 1:
      return std::string(std::get<1>(FValue));
    case 2:
      return std::get<2>(FValue);
    case 3:
      return std::get<3>(FValue);
    case 4:
      return std::get<4>(FValue);
    case 5:
      return std::get<5>(FValue);
    default:
      return {};
  }
}

std::string TkyrObjectJSON::GetValueText() const {
  if (FJSONType == kyrJSONObject || FJSONType == kyrJSONList) {
    return JSONValueToText(GetValue());
  }
  TkyrNumberBuffer buf;
  return std::string(ScalarText(FValue, buf));
}

void TkyrObjectJSON::SetValue(const TkyrJSONValue& aValue) {
  switch (aValue.index()) {
    case 1:
      ReplaceValue(FArena->StoreText(std::get<1>(aValue)), true);
      break;
    case 2:
      ReplaceValue(std::get<2>(aValue), false);
      break;
    case 3:
      ReplaceValue(std::get<3>(aValue), false);
      break;
    case 4:
      ReplaceValue(std::get<4>(aValue), false);
      break;
    case 5:
      ReplaceValue(std::get<5>(aValue), false);
      break;
    default:
      ReplaceValue(std::monostate(), false);
  }
}

void TkyrObjectJSON::SetName(std::string_view aValue) {
  ReplaceName(aValue);
}

// ---------------------------------------------------------------------------------------------
// Document

TkyrJSON::TkyrJSON() = default;

TkyrJSON::TkyrJSON(TkyrJSONArena* aArena) : FArena(aArena) {}

TkyrJSON::~TkyrJSON() {
  detail::RecycleArena(std::move(FOwnArena));
}

TkyrJSONArena* TkyrJSON::Arena() {
  if (FArena == nullptr) {
    FOwnArena = detail::AcquireArena();
    FArena = FOwnArena.get();
  }
  return FArena;
}

void TkyrJSON::Grow(std::uint32_t aCapacity) {
  const std::uint32_t capacity = std::max(aCapacity, FCapacity == 0 ? 16 : FCapacity * 2);
  TkyrJSONArena* arena = Arena();
  auto* data = static_cast<TkyrJSONSlot*>(arena->Allocate(sizeof(TkyrJSONSlot) * capacity));
  std::copy_n(FData, FCount, data);
  arena->Free(FData, sizeof(TkyrJSONSlot) * FCapacity);
  FData = data;
  FCapacity = capacity;
}

void TkyrJSON::Append(TkyrObjectJSON* aNode) {
  TkyrJSONSlot& slot = NextSlot();
  slot.FWord = std::bit_cast<std::uint64_t>(aNode);
  slot.FValueOffset = 0;
  slot.FValueInfo = 0;
}

void TkyrJSON::AppendText(TkyrJSONtype aType, std::string_view aName, std::string_view aValue) {
  TkyrJSONSlot& slot = NextSlot();
  // The reader gives every name, an element's empty one included, as a place in the text.
  const auto nameOffset = static_cast<std::uint64_t>(aName.data() - FTextBase);
  slot.FWord = nameOffset | (static_cast<std::uint64_t>(aName.size()) << 32);
  // Literals are not taken from the text (their case may differ): the type and size tell them.
  slot.FValueOffset = (aType == kyrJSONString || aType == kyrJSONNumber)
                          ? static_cast<std::uint32_t>(aValue.data() - FTextBase)
                          : 0;
  slot.FValueInfo = static_cast<std::uint32_t>(aValue.size() << kTypeBits) | aType;
}

TkyrObjectJSON* TkyrJSON::SlotNode(const TkyrJSONSlot& aSlot) {
  return std::bit_cast<TkyrObjectJSON*>(aSlot.FWord);
}

std::string_view TkyrJSON::SlotName(const TkyrJSONSlot& aSlot) const {
  if (!IsText(aSlot)) {
    return SlotNode(aSlot)->FName;
  }
  return {FTextBase + (aSlot.FWord & 0xFFFFFFFFU), static_cast<std::size_t>(aSlot.FWord >> 32)};
}

TkyrJSONtype TkyrJSON::SlotType(const TkyrJSONSlot& aSlot) {
  return static_cast<TkyrJSONtype>(aSlot.FValueInfo & ((1U << kTypeBits) - 1));
}

TkyrJSONScalar TkyrJSON::SlotValue(const TkyrJSONSlot& aSlot) const {
  const std::size_t size = aSlot.FValueInfo >> kTypeBits;
  switch (SlotType(aSlot)) {
    case kyrJSONBoolean:
      return size == kTrue.size() ? kTrue : kFalse;
    case kyrJSONNull:
      return kNull;
    default:
      return std::string_view(FTextBase + aSlot.FValueOffset, size);
  }
}

TkyrObjectJSON* TkyrJSON::NodeAt(std::uint32_t i) const {
  TkyrJSONSlot& slot = FData[i];
  if (!IsText(slot)) {
    return SlotNode(slot);
  }
  auto* node = FArena->New<TkyrObjectJSON>(FArena, SlotType(slot), SlotName(slot), SlotValue(slot));
  slot.FWord = std::bit_cast<std::uint64_t>(node);
  slot.FValueOffset = 0;
  slot.FValueInfo = 0;
  return node;
}

template <typename TVisit>
void TkyrJSON::ForEachNode(TVisit&& aVisit) const {
  for (std::uint32_t i = 0; i < FCount; ++i) {
    const TkyrJSONSlot& slot = FData[i];
    if (!IsText(slot)) {
      aVisit(static_cast<const TkyrObjectJSON&>(*SlotNode(slot)));
      continue;
    }
    // A stand-in that lives for the call only; it owns nothing, so it needs no arena.
    const TkyrObjectJSON view(nullptr, SlotType(slot), SlotName(slot), SlotValue(slot));
    aVisit(view);
  }
}

void TkyrJSON::FreeContents() {
  for (std::uint32_t i = 0; i < FCount; ++i) {
    if (!IsText(FData[i])) {
      SlotNode(FData[i])->FreeTree();
    }
  }
  if (FArena != nullptr) {
    FArena->Free(FData, sizeof(TkyrJSONSlot) * FCapacity);
    FArena->Free(FSource, FSourceSize);
  }
  FCount = 0;
  FCapacity = 0;
  FData = nullptr;
  FSource = nullptr;
  FSourceSize = 0;
  FTextBase = nullptr;
}

TkyrObjectJSON* TkyrJSON::GetNode(std::string_view aName) const {
  // Member names are mostly short: compare length and first byte before calling memcmp.
  const std::size_t size = aName.size();
  for (std::uint32_t i = 0; i < FCount; ++i) {
    const TkyrJSONSlot& slot = FData[i];
    const char* name = nullptr;
    if (IsText(slot)) {
      if ((slot.FWord >> 32) != size) {
        continue;
      }
      name = FTextBase + (slot.FWord & 0xFFFFFFFFU);
    } else {
      const std::string_view nodeName = SlotNode(slot)->FName;
      if (nodeName.size() != size) {
        continue;
      }
      name = nodeName.data();
    }
    if (size == 0 ||
        (name[0] == aName[0] && (size == 1 || std::memcmp(name + 1, aName.data() + 1, size - 1) == 0))) {
      return NodeAt(i);
    }
  }
  return nullptr;
}

void TkyrJSON::SetNode(std::string_view aName, const TkyrObjectJSON& aValue) {
  for (std::uint32_t i = 0; i < FCount; ++i) {
    if (SlotName(FData[i]) == aName) {
      // The replaced node is not freed: whoever looked it up may still hold it.
      TkyrObjectJSON* copy = CopyNode(aValue);
      FData[i] = TkyrJSONSlot{std::bit_cast<std::uint64_t>(copy), 0, 0};
      return;
    }
  }
}

TkyrObjectJSON* TkyrJSON::GetItem(std::int64_t i) const {
  return (i >= 0 && i < static_cast<std::int64_t>(FCount)) ? NodeAt(static_cast<std::uint32_t>(i)) : nullptr;
}

void TkyrJSON::SetItem(std::int64_t i, const TkyrObjectJSON& aValue) {
  if (i >= 0 && i < static_cast<std::int64_t>(FCount)) {
    TkyrObjectJSON* copy = CopyNode(aValue);
    FData[i] = TkyrJSONSlot{std::bit_cast<std::uint64_t>(copy), 0, 0};
  }
}

TkyrObjectJSON* TkyrJSON::CopyNode(const TkyrObjectJSON& aSource) {
  TkyrJSONArena* arena = Arena();
  auto* node = arena->New<TkyrObjectJSON>(arena, aSource.FJSONType, std::string_view(), TkyrJSONScalar());
  node->ReplaceName(aSource.FName);
  if (aSource.FValue.index() == 1) {
    node->ReplaceValue(arena->StoreText(std::get<1>(aSource.FValue)), true);
  } else {
    node->ReplaceValue(aSource.FValue, false);
  }
  node->FQuoted = aSource.FQuoted;
  if (aSource.FJSONObject != nullptr) {
    node->FJSONObject = arena->New<TkyrJSON>(arena);
    node->FJSONObject->CopyFrom(*aSource.FJSONObject);
  }
  return node;
}

void TkyrJSON::CopyFrom(const TkyrJSON& aSource) {
  FIsArray = aSource.FIsArray;
  FEscapeStrings = aSource.FEscapeStrings;
  aSource.ForEachNode([this](const TkyrObjectJSON& aNode) { Append(CopyNode(aNode)); });
}

TkyrObjectJSON* TkyrJSON::FindOrAdd(std::string_view aName, TkyrJSONtype aType, bool& aFound) {
  std::string escaped;
  std::string_view name = aName;
  if (FEscapeStrings) {
    escaped = EscapeString(aName);
    name = escaped;
  }
  // Arrays have no member names to update by, so they always grow.
  if (!FIsArray) {
    if (TkyrObjectJSON* node = GetNode(name)) {
      aFound = true;
      return node;
    }
  }
  aFound = false;
  TkyrJSONArena* arena = Arena();
  auto* node = arena->New<TkyrObjectJSON>(arena, aType, std::string_view(), TkyrJSONScalar());
  node->ReplaceName(name);
  Append(node);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, std::string_view aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONString, found);
  if (FEscapeStrings) {
    node->ReplaceValue(Arena()->StoreText(EscapeString(aValue)), true);
  } else {
    node->ReplaceValue(Arena()->StoreText(aValue), true);
  }
  node->FQuoted = !BeginsRaw(aValue);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, std::int32_t aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNumber, found);
  node->ReplaceValue(aValue, false);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, std::int64_t aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNumber, found);
  node->ReplaceValue(aValue, false);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, double aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNumber, found);
  node->ReplaceValue(aValue, false);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, bool aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONBoolean, found);
  if (found) {
    node->ReplaceValue(aValue, false);
  } else {
    node->ReplaceValue(aValue ? kTrue : kFalse, false);
  }
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNull, found);
  node->ReplaceValue(std::string_view(), false);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddObject(std::string_view aName, std::string_view aValue) {
  return AddNested(aName, aValue, kyrJSONObject);
}

TkyrObjectJSON* TkyrJSON::AddNested(std::string_view aName, std::string_view aValue, TkyrJSONtype aType) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, aType, found);
  if (found && node->FJSONType != kyrJSONObject && node->FJSONType != kyrJSONList) {
    node->ReplaceValue(Arena()->StoreText(aValue), true);
    node->FQuoted = !BeginsRaw(aValue);
  } else {
    node->GetJSONObject()->Read(aValue);
  }
  return node;
}

TkyrObjectJSON* TkyrJSON::AddArray(std::string_view aName, std::string_view aValue) {
  return AddNested(aName, aValue, kyrJSONList);
}

void TkyrJSON::Clear() {
  if (FOwnArena) {
    // A root gives everything back at once.
    FCount = 0;
    FCapacity = 0;
    FData = nullptr;
    FSource = nullptr;
    FSourceSize = 0;
    FTextBase = nullptr;
    FOwnArena->Release();
  } else {
    FreeContents();
  }
}

void TkyrJSON::Read(std::string_view aText) {
  TkyrJSONArena* arena = Arena();
  // What is given back below may be used again at once: text that lives there is saved first.
  std::string saved;
  if (arena->Holds(aText)) {
    saved.assign(aText);
    aText = saved;
  }
  Clear();
  FIsArray = false;
  // The text ends in a NUL byte for the reader. It is written as part of a zeroed tail: one
  // small fixed-size clear after the copy measured clearly faster than a lone byte store. The
  // block is rounded up to whole cache lines, so the nodes that follow do not straddle two.
  constexpr std::size_t kTail = 17;
  const std::size_t size =
      (aText.size() + kTail + TkyrJSONArena::kLine - 1) / TkyrJSONArena::kLine * TkyrJSONArena::kLine;
  auto* text = static_cast<char*>(arena->Allocate(size));
  if (!aText.empty()) {
    std::memcpy(text, aText.data(), aText.size());
  }
  std::memset(text + aText.size(), 0, kTail);
  FSource = text;
  FSourceSize = size;
  FTextBase = text;
  // Room for the members of a typical message at once (one member takes eight bytes of text or
  // more), so that the list is not copied while it fills.
  constexpr std::size_t kMaxReserved = 256;
  Grow(static_cast<std::uint32_t>(std::min(aText.size() / 8 + 1, kMaxReserved)));
  TkyrJSONTreeBuilder builder{arena, text, aText.size() < kMaxLazyText};
  detail::TkyrJSONParser<TkyrJSONTreeBuilder> parser(text, text + aText.size(), builder, kMaxDepth);
  if (!aText.empty() && aText.front() == '[') {
    FIsArray = true;
    parser.ParseArray(*this);
  } else {
    parser.ParseObject(*this);
  }
}

void TkyrJSON::WriteNode(std::string& aOut, const TkyrObjectJSON& aNode, bool aInArray) {
  // Inside an array no node has a name part, whatever its type.
  if (!aInArray) {
    detail::AppendMemberName(aOut, aNode.FName);
  }
  TkyrNumberBuffer buf;
  switch (aNode.FJSONType) {
    case kyrJSONObject:
      if (aNode.FJSONObject != nullptr) {
        aNode.FJSONObject->WriteTo(aOut);
      } else {
        aOut += "{}";
      }
      break;
    case kyrJSONList: {
      aOut += '[';
      if (aNode.FJSONObject != nullptr) {
        aNode.FJSONObject->WriteMembers(aOut, true, false);
      }
      aOut += ']';
      break;
    }
    case kyrJSONNumber:
      if (aNode.FValue.index() == 4 && !std::isfinite(std::get<4>(aNode.FValue))) {
        // JSON has no spelling for these.
        aOut += kNull;
        break;
      }
      [[fallthrough]];
    default:
      WriteScalar(aOut, aNode.FJSONType, ScalarText(aNode.FValue, buf), aNode.FQuoted);
      break;
  }
}

void TkyrJSON::WriteScalar(std::string& aOut, TkyrJSONtype aType, std::string_view aText, bool aQuoted) {
  switch (aType) {
    case kyrJSONString:
      detail::AppendStringText(aOut, aText, aQuoted);
      break;
    case kyrJSONNumber:
      detail::AppendNumberText(aOut, aText);
      break;
    case kyrJSONBoolean:
      aOut += aText;
      break;
    case kyrJSONNull:
      // Also in arrays: a null added by name alone holds no text, and an empty element would
      // not be JSON.
      aOut += kNull;
      break;
    default:
      break;
  }
}

void TkyrJSON::WriteTo(std::string& aOut) const {
  if (FCount == 0) {
    aOut += FIsArray ? "[]" : "{}";
    return;
  }
  aOut += FIsArray ? '[' : '{';
  WriteMembers(aOut, FIsArray, true);
  aOut += FIsArray ? ']' : '}';
}

void TkyrJSON::WriteMembers(std::string& aOut, bool aInArray, bool aOneComma) const {
  bool first = true;
  for (std::uint32_t i = 0; i < FCount; ++i) {
    const TkyrJSONSlot& slot = FData[i];
    // A node of no type writes nothing, so it gets no separator either.
    if (!IsText(slot) && SlotNode(slot)->FJSONType == kyrJSONUndefined) {
      continue;
    }
    if (!first && !(aOneComma && aOut.back() == ',')) {
      aOut += ',';
    }
    first = false;
    if (IsText(slot)) {
      WriteTextSlot(aOut, slot, aInArray);
    } else {
      WriteNode(aOut, *SlotNode(slot), aInArray);
    }
  }
}

void TkyrJSON::WriteTextSlot(std::string& aOut, const TkyrJSONSlot& aSlot, bool aInArray) const {
  // What WriteNode writes for a node made from this member, without making it.
  if (!aInArray) {
    detail::AppendMemberName(aOut, SlotName(aSlot));
  }
  const TkyrJSONtype type = SlotType(aSlot);
  // Literals are not in the text in the case they are written: the size tells true from false.
  std::string_view value(FTextBase + aSlot.FValueOffset, aSlot.FValueInfo >> kTypeBits);
  if (type == kyrJSONBoolean) {
    value = value.size() == kTrue.size() ? kTrue : kFalse;
  }
  WriteScalar(aOut, type, value, true);
}

std::string TkyrJSON::GetText() const {
  std::string out;
  WriteTo(out);
  return out;
}
// ---------------------------------------------------------------------------------------------
// Free-standing documents

TkyrJSONOwner::~TkyrJSONOwner() = default;

TkyrJSON* TkyrJSONOwner::Add(std::unique_ptr<TkyrJSON> aJSON) {
  const std::lock_guard<std::mutex> lock(FLock);
  FItems.push_back(std::move(aJSON));
  return FItems.back().get();
}

bool TkyrJSONOwner::Free(const TkyrJSON* aJSON) {
  std::unique_ptr<TkyrJSON> doomed;
  {
    const std::lock_guard<std::mutex> lock(FLock);
    auto it = std::find_if(FItems.begin(), FItems.end(), [aJSON](const auto& p) { return p.get() == aJSON; });
    if (it == FItems.end()) {
      return false;
    }
    doomed = std::move(*it);
    FItems.erase(it);
  }
  return true;
}

std::size_t TkyrJSONOwner::Count() const {
  const std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

namespace {

TkyrJSONOwner& ProcessOwner() {
  static TkyrJSONOwner owner;
  return owner;
}

}  // namespace

TkyrJSON* NewJSON(TkyrJSONOwner* aOwner) {
  TkyrJSONOwner& owner = aOwner != nullptr ? *aOwner : ProcessOwner();
  return owner.Add(std::make_unique<TkyrJSON>());
}

bool FreeJSON(const TkyrJSON* aJSON) {
  return aJSON != nullptr && ProcessOwner().Free(aJSON);
}

}  // namespace kyr
