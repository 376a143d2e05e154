// JSON document model: a lenient reader, a node tree and a compact writer.
//
// A document (TkyrJSON) is an ordered list of member nodes (TkyrObjectJSON); object and array
// nodes carry a nested document. Every scalar is kept as the text that was read (escape
// sequences are not decoded), so reading is a scan plus node creation and writing reproduces the
// input's members byte for byte.
//
// Memory: a document created by the caller (a root) owns an arena; its nodes, their nested
// documents, names and values all live in that arena and are released together when the root
// is cleared, re-read or destroyed. What a long-lived document replaces (an updated value or
// name, a nested document that is read again, cleared or replaced) goes back to the arena and is
// used again, so a document that is kept and updated does not grow. Pointers handed out by
// lookups are non-owning: a node stays valid until the document that holds it is cleared or read
// again (a node replaced by SetNode or SetItem included) or its own nested document is dropped,
// and in any case until the root is cleared, re-read or destroyed. Documents are not
// thread-safe, not even for lookups (a scalar member read from text gets its node on first
// access); give each thread (or each message) its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kyr {

enum TkyrJSONtype : std::uint8_t {
  kyrJSONUndefined = 0,
  kyrJSONObject = 1,
  kyrJSONList = 2,
  kyrJSONString = 3,
  kyrJSONNumber = 4,
  kyrJSONBoolean = 5,
  kyrJSONNull = 6
};

// A node's value as handed to and from callers. Parsed scalars are always text.
using TkyrJSONValue = std::variant<std::monostate, std::string, std::int32_t, std::int64_t, double, bool>;

// The value as text: empty for no value, decimal integers, the shortest round-trip form of a
// double (always with "."), "true"/"false" for booleans.
std::string JSONValueToText(const TkyrJSONValue& aValue);

// Escapes UTF-8 text for a JSON string literal. Works per UTF-16 code unit: control characters
// get their short form or \u00XX, quote, "/" and backslash get a backslash, every code unit from
// 128 upward becomes \uXXXX (upper-case hex; astral characters as a surrogate pair). Invalid
// UTF-8 bytes become \uFFFD. The result is plain ASCII.
std::string EscapeString(std::string_view aText);

class TkyrJSON;
struct TkyrJSONTreeBuilder;
namespace detail {
class TkyrJSONArena;
}

// Internal storage of a value: text points into the document's arena.
using TkyrJSONScalar =
    std::variant<std::monostate, std::string_view, std::int32_t, std::int64_t, double, bool>;

class TkyrObjectJSON final {
 public:
  TkyrObjectJSON(const TkyrObjectJSON&) = delete;
  TkyrObjectJSON& operator=(const TkyrObjectJSON&) = delete;
  TkyrObjectJSON(TkyrObjectJSON&&) = delete;
  TkyrObjectJSON& operator=(TkyrObjectJSON&&) = delete;
  ~TkyrObjectJSON() = default;

  // The nested document, created when there is none; a node that is not an array then becomes
  // an object node.
  TkyrJSON* GetJSONObject();
  const TkyrJSON* GetJSONObjectIfAny() const { return FJSONObject; }
  // Replaces the nested document by a copy of aValue (nullptr drops it).
  void SetJSONObject(const TkyrJSON* aValue);

  TkyrJSONtype GetJSONType() const { return FJSONType; }
  void SetJSONType(TkyrJSONtype aValue) { FJSONType = aValue; }

  // Lookups in the nested document. Unlike GetJSONObject they never create one, so asking a
  // scalar node for a member leaves the node as it is.
  TkyrObjectJSON* GetNode(std::string_view aName) const;
  void SetNode(std::string_view aName, const TkyrObjectJSON& aValue);
  TkyrObjectJSON* GetItem(std::int64_t i) const;
  void SetItem(std::int64_t i, const TkyrObjectJSON& aValue);

  // Objects and arrays give their nested document as JSON text; other nodes the stored value.
  TkyrJSONValue GetValue() const;
  // GetValue as text; for a parsed scalar this is exactly the text that was read.
  std::string GetValueText() const;
  void SetValue(const TkyrJSONValue& aValue);

  // Number of nodes of the nested document; 0 when there is none.
  std::int64_t GetCount() const;
  // The view stays valid as long as the node does and its name is not set again.
  std::string_view GetName() const { return FName; }
  void SetName(std::string_view aValue);
  // Drops the nested document (and gives its memory back).
  void Clear();

 private:
  friend class TkyrJSON;
  friend struct TkyrJSONTreeBuilder;
  friend class detail::TkyrJSONArena;

  TkyrObjectJSON(detail::TkyrJSONArena* aArena, TkyrJSONtype aType, std::string_view aName,
                 TkyrJSONScalar aValue)
      : FValue(aValue), FName(aName), FArena(aArena), FJSONType(aType) {}

  // Stores a value, giving back the text of the one it replaces. aOwned: the text is a block of
  // its own (not part of a text that was read).
  void ReplaceValue(TkyrJSONScalar aValue, bool aOwned);
  void ReplaceName(std::string_view aName);
  // Gives back this node and everything beneath it.
  void FreeTree();

  TkyrJSONScalar FValue;
  std::string_view FName;
  TkyrJSON* FJSONObject = nullptr;
  detail::TkyrJSONArena* FArena;
  bool FQuoted = true;
  TkyrJSONtype FJSONType = kyrJSONUndefined;
  bool FOwnsName = false;
  bool FOwnsValue = false;
};

class TkyrJSONOwner;

class TkyrJSON final {
 public:
  TkyrJSON();
  ~TkyrJSON();
  TkyrJSON(const TkyrJSON&) = delete;
  TkyrJSON& operator=(const TkyrJSON&) = delete;
  TkyrJSON(TkyrJSON&&) = delete;
  TkyrJSON& operator=(TkyrJSON&&) = delete;

  std::int64_t GetCount() const { return FCount; }
  // First node whose name equals aName exactly (case-sensitive), or nullptr.
  TkyrObjectJSON* GetNode(std::string_view aName) const;
  // Puts a copy of aValue in place of the first node named aName; nothing when there is none.
  void SetNode(std::string_view aName, const TkyrObjectJSON& aValue);
  // Node i in document order, or nullptr outside 0..Count-1.
  TkyrObjectJSON* GetItem(std::int64_t i) const;
  void SetItem(std::int64_t i, const TkyrObjectJSON& aValue);

  bool GetIsArray() const { return FIsArray; }
  void SetIsArray(bool aValue) { FIsArray = aValue; }
  bool GetEscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) { FEscapeStrings = aValue; }

  // Add operations: an existing member of that name is updated and returned, otherwise a new
  // node is appended. In an array document every call appends (names are not written there).
  TkyrObjectJSON* AddPair(std::string_view aName, std::string_view aValue);
  TkyrObjectJSON* AddPair(std::string_view aName, const char* aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  TkyrObjectJSON* AddPair(std::string_view aName, std::int32_t aValue);
  TkyrObjectJSON* AddPair(std::string_view aName, std::int64_t aValue);
  TkyrObjectJSON* AddPair(std::string_view aName, double aValue);
  TkyrObjectJSON* AddPair(std::string_view aName, bool aValue);
  TkyrObjectJSON* AddPair(std::string_view aName);
  TkyrObjectJSON* AddObject(std::string_view aName, std::string_view aValue);
  TkyrObjectJSON* AddArray(std::string_view aName, std::string_view aValue);

  // Frees all nodes (a root document also gives its arena back).
  void Clear();
  // Replaces the content by what can be read from aText. Never fails: reading stops at the first
  // fault (including nesting deeper than kMaxDepth) and keeps every node read before it.
  void Read(std::string_view aText);
  // The document as compact JSON text.
  std::string GetText() const;
  std::string Text() const { return GetText(); }

  static constexpr int kMaxDepth = 512;

 private:
  friend class TkyrObjectJSON;
  friend struct TkyrJSONTreeBuilder;
  friend class detail::TkyrJSONArena;

  explicit TkyrJSON(detail::TkyrJSONArena* aArena);

  detail::TkyrJSONArena* Arena();
  // One member in document order. A scalar read from text is kept as where its name and value
  // lie in the text that was read: most members of a message are never looked at, and a node
  // is made only for those that are (the first lookup, by name or index, makes it and keeps
  // it, so later lookups give the same node).
  struct TkyrJSONSlot {
    // A node's address, or the name's offset in the text and its size above bit 32.
    std::uint64_t FWord;
    std::uint32_t FValueOffset;
    // Value size above bit 3 and the type below; 0: FWord holds a node.
    std::uint32_t FValueInfo;
  };
  static constexpr unsigned kTypeBits = 3;
  // Texts from this size up are read into nodes at once (offsets and sizes would not fit).
  static constexpr std::size_t kMaxLazyText = std::size_t{1} << (32 - kTypeBits);

  static bool IsText(const TkyrJSONSlot& aSlot) { return aSlot.FValueInfo != 0; }
  static TkyrObjectJSON* SlotNode(const TkyrJSONSlot& aSlot);
  std::string_view SlotName(const TkyrJSONSlot& aSlot) const;
  static TkyrJSONtype SlotType(const TkyrJSONSlot& aSlot);
  // The value a node made from a text member holds.
  TkyrJSONScalar SlotValue(const TkyrJSONSlot& aSlot) const;
  // The node of member i, made when the member is still only text.
  TkyrObjectJSON* NodeAt(std::uint32_t i) const;
  // Calls aVisit with each member as a node, without making nodes for text members.
  template <typename TVisit>
  void ForEachNode(TVisit&& aVisit) const;

  TkyrJSONSlot& NextSlot() {
    if (FCount == FCapacity) {
      Grow(0);
    }
    return FData[FCount++];
  }
  void Append(TkyrObjectJSON* aNode);
  void AppendText(TkyrJSONtype aType, std::string_view aName, std::string_view aValue);
  // Makes room for at least aCapacity members (and at least twice the current room).
  void Grow(std::uint32_t aCapacity);
  // Gives back the nodes, the node list and the text read into this (nested) document.
  void FreeContents();
  TkyrObjectJSON* FindOrAdd(std::string_view aName, TkyrJSONtype aType, bool& aFound);
  // AddObject and AddArray: a new or nested node reads aValue as JSON; a scalar of that name takes it as
  // text.
  TkyrObjectJSON* AddNested(std::string_view aName, std::string_view aValue, TkyrJSONtype aType);
  TkyrObjectJSON* CopyNode(const TkyrObjectJSON& aSource);
  void CopyFrom(const TkyrJSON& aSource);
  void WriteTo(std::string& aOut) const;
  // The members separated by commas; aOneComma: no comma after a text that ends in one.
  void WriteMembers(std::string& aOut, bool aInArray, bool aOneComma) const;
  void WriteTextSlot(std::string& aOut, const TkyrJSONSlot& aSlot, bool aInArray) const;
  static void WriteNode(std::string& aOut, const TkyrObjectJSON& aNode, bool aInArray);
  // A scalar's value part, the same for a node and a text member.
  static void WriteScalar(std::string& aOut, TkyrJSONtype aType, std::string_view aText, bool aQuoted);

  bool FIsArray = false;
  bool FEscapeStrings = false;
  std::uint32_t FCount = 0;
  std::uint32_t FCapacity = 0;
  TkyrJSONSlot* FData = nullptr;
  detail::TkyrJSONArena* FArena = nullptr;
  // The text that the offsets of text members refer to (its own FSource, or its root's).
  const char* FTextBase = nullptr;
  // The copy of the text this document read (its scalars point into it) and its block size.
  char* FSource = nullptr;
  std::size_t FSourceSize = 0;
  std::unique_ptr<detail::TkyrJSONArena> FOwnArena;  // set on root documents only
};

// The documented interface names; the classes are used directly.
using IkyrJSON = TkyrJSON;
using IkyrObjectJSON = TkyrObjectJSON;

// Keeps free-standing documents alive until they are freed through it or it is destroyed.
// Safe to use from several threads.
class TkyrJSONOwner final {
 public:
  TkyrJSONOwner() = default;
  ~TkyrJSONOwner();
  TkyrJSONOwner(const TkyrJSONOwner&) = delete;
  TkyrJSONOwner& operator=(const TkyrJSONOwner&) = delete;
  TkyrJSONOwner(TkyrJSONOwner&&) = delete;
  TkyrJSONOwner& operator=(TkyrJSONOwner&&) = delete;

  TkyrJSON* Add(std::unique_ptr<TkyrJSON> aJSON);
  // Frees aJSON when this owner holds it; false otherwise (the document is left alone).
  bool Free(const TkyrJSON* aJSON);
  std::size_t Count() const;

 private:
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TkyrJSON>> FItems;
};

// A new free-standing document held by aOwner, or by the process-wide list when aOwner is
// nullptr (that list is freed when the program ends).
TkyrJSON* NewJSON(TkyrJSONOwner* aOwner = nullptr);
// Frees a document returned by NewJSON() without owner. A document that the list does not hold
// is left alone and false is returned: it belongs to someone else (a std::unique_ptr, an owner,
// the stack or a parent node).
bool FreeJSON(const TkyrJSON* aJSON);

}  // namespace kyr
