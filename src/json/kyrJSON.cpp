#include "json/kyrJSON.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace kyr {

// Bump allocator behind a root document. Everything of one tree lives here and is released at
// once, so nodes need no destructor, and reading a typical stream message allocates nothing
// beyond the arena itself (it fits into the first block).
struct TkyrJSONArena {
  static constexpr std::size_t kInitialSize = 4096;
  static constexpr std::size_t kFirstChunk = 16384;
  static constexpr std::size_t kMaxChunk = std::size_t{1} << 20;

  TkyrJSONArena() = default;
  TkyrJSONArena(const TkyrJSONArena&) = delete;
  TkyrJSONArena& operator=(const TkyrJSONArena&) = delete;
  TkyrJSONArena(TkyrJSONArena&&) = delete;
  TkyrJSONArena& operator=(TkyrJSONArena&&) = delete;
  ~TkyrJSONArena() { FreeChunks(); }

  void* Allocate(std::size_t aSize, std::size_t aAlign) {
    void* p = FCur;
    auto space = static_cast<std::size_t>(FEnd - FCur);
    if (std::align(aAlign, aSize, p, space) == nullptr) {
      return Grow(aSize, aAlign);
    }
    FCur = static_cast<char*>(p) + aSize;
    return p;
  }

  // Room for aCount object pointers (all object pointers share the size of void*).
  template <typename T>
  T** AllocatePointers(std::size_t aCount) {
    return static_cast<T**>(Allocate(sizeof(void*) * aCount, alignof(void*)));
  }

  template <typename T, typename... Args>
  T* New(Args&&... aArgs) {
    return new (Allocate(sizeof(T), alignof(T))) T(std::forward<Args>(aArgs)...);
  }

  std::string_view Store(std::string_view aText) {
    if (aText.empty()) {
      return {};
    }
    auto* p = static_cast<char*>(Allocate(aText.size(), 1));
    std::memcpy(p, aText.data(), aText.size());
    return {p, aText.size()};
  }

  // Whether aText lies in memory of this arena (and would not survive Release).
  bool Holds(std::string_view aText) const {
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

  void Release() {
    FreeChunks();
    FCur = FInitial;
    FEnd = FInitial + kInitialSize;
    FNextSize = kFirstChunk;
  }

 private:
  struct Chunk {
    Chunk* FNext;
    std::size_t FSize;
  };

  void* Grow(std::size_t aSize, std::size_t aAlign) {
    const std::size_t need = sizeof(Chunk) + aSize + aAlign;
    const std::size_t size = std::max(FNextSize, need);
    FNextSize = std::min(FNextSize * 2, kMaxChunk);
    void* raw = ::operator new(size);
    FChunks = new (raw) Chunk{FChunks, size};
    FCur = static_cast<char*>(raw) + sizeof(Chunk);
    FEnd = static_cast<char*>(raw) + size;
    return Allocate(aSize, aAlign);
  }

  void FreeChunks() {
    Chunk* c = FChunks;
    while (c != nullptr) {
      Chunk* next = c->FNext;
      ::operator delete(static_cast<void*>(c));
      c = next;
    }
    FChunks = nullptr;
  }

  // Left uninitialised: only ever read after being written.
  alignas(std::max_align_t) char FInitial[kInitialSize];
  char* FCur = FInitial;
  char* FEnd = FInitial + kInitialSize;
  Chunk* FChunks = nullptr;
  std::size_t FNextSize = kFirstChunk;
};

namespace {

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";
constexpr std::string_view kNull = "null";

// Room for any integer or shortest double text.
using TNumberBuffer = char[40];

template <typename T>
std::string_view NumberText(T aValue, TNumberBuffer& aBuffer) {
  auto res = std::to_chars(std::begin(aBuffer), std::end(aBuffer), aValue);
  return {std::begin(aBuffer), static_cast<std::size_t>(res.ptr - std::begin(aBuffer))};
}

// Text of a stored value without allocating; numbers are formatted into aBuffer.
std::string_view ScalarText(const TkyrJSONScalar& aValue, TNumberBuffer& aBuffer) {
  switch (aValue.index()) {
    case 1:
      return std::get<1>(aValue);
    case 2:
      return NumberText(std::get<2>(aValue), aBuffer);
    case 3:
      return NumberText(std::get<3>(aValue), aBuffer);
    case 4:
      return NumberText(std::get<4>(aValue), aBuffer);
    case 5:
      return std::get<5>(aValue) ? kTrue : kFalse;
    default:
      return {};
  }
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsLower(const char* aText, std::string_view aLower) {
  for (std::size_t i = 0; i < aLower.size(); ++i) {
    if (LowerAscii(aText[i]) != aLower[i]) {
      return false;
    }
  }
  return true;
}

void AppendUnit(std::string& aOut, std::uint32_t aUnit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char buf[6] = {'\\',
                       'u',
                       kHex[(aUnit >> 12) & 0xF],
                       kHex[(aUnit >> 8) & 0xF],
                       kHex[(aUnit >> 4) & 0xF],
                       kHex[aUnit & 0xF]};
  aOut.append(buf, sizeof(buf));
}

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes one UTF-8 sequence at aText[i]; returns its length, or 0 when it is not well-formed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t DecodeUTF8(std::string_view aText, std::size_t i, std::uint32_t& aCode) {
  const auto b0 = static_cast<unsigned char>(aText[i]);
  const std::size_t left = aText.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(aText[i + k]); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !IsContinuation(at(1))) {
      return 0;
    }
    aCode = ((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) {
      return 0;
    }
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (at(1) < lo || at(1) > hi || !IsContinuation(at(2))) {
      return 0;
    }
    aCode = ((b0 & 0x0Fu) << 12) | ((at(1) & 0x3Fu) << 6) | (at(2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) {
      return 0;
    }
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (at(1) < lo || at(1) > hi || !IsContinuation(at(2)) || !IsContinuation(at(3))) {
      return 0;
    }
    aCode = ((b0 & 0x07u) << 18) | ((at(1) & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

bool BeginsRaw(std::string_view aText) {
  return !aText.empty() && (aText[0] == '{' || aText[0] == '[');
}

}  // namespace

std::string JSONValueToText(const TkyrJSONValue& aValue) {
  TNumberBuffer buf;
  switch (aValue.index()) {
    case 1:
      return std::get<1>(aValue);
    case 2:
      return std::string(NumberText(std::get<2>(aValue), buf));
    case 3:
      return std::string(NumberText(std::get<3>(aValue), buf));
    case 4:
      return std::string(NumberText(std::get<4>(aValue), buf));
    case 5:
      return std::string(std::get<5>(aValue) ? kTrue : kFalse);
    default:
      return {};
  }
}

std::string EscapeString(std::string_view aText) {
  std::string out;
  out.reserve(aText.size() + aText.size() / 8 + 8);
  std::size_t i = 0;
  while (i < aText.size()) {
    const auto c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      switch (c) {
        case 8:
          out += "\\b";
          break;
        case 9:
          out += "\\t";
          break;
        case 10:
          out += "\\n";
          break;
        case 12:
          out += "\\f";
          break;
        case 13:
          out += "\\r";
          break;
        case '"':
        case '/':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        default:
          if (c < 32) {
            AppendUnit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t len = DecodeUTF8(aText, i, code);
    if (len == 0) {
      AppendUnit(out, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (code >= 0x10000) {
      code -= 0x10000;
      AppendUnit(out, 0xD800 + (code >> 10));
      AppendUnit(out, 0xDC00 + (code & 0x3FF));
    } else {
      AppendUnit(out, code);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

// The text is a copy in the arena followed by a NUL byte. That byte is neither a blank, a digit,
// a quote nor any character a value can start with, so the scanning loops stop at the end
// without checking the position; only jumps over several characters check it.
struct TkyrJSONParser {
  const char* FPos;
  const char* FEnd;
  TkyrJSONArena* FArena;
  int FDepth = 1;

  static bool IsStringSpecial(char c) { return c == '"' || c == '\\' || c == '\0'; }

  void SkipWhitespace() {
    for (;;) {
      const char c = *FPos;
      if (static_cast<unsigned char>(c) > ' ' && c != '#') {
        return;
      }
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f') {
        ++FPos;
      } else if (c == '#') {
        const void* lf = std::memchr(FPos, '\n', static_cast<std::size_t>(FEnd - FPos));
        FPos = lf != nullptr ? static_cast<const char*>(lf) : FEnd;
      } else {
        return;
      }
    }
  }

  void AddScalar(TkyrJSON& aDoc, TkyrJSONtype aType, std::string_view aName, std::string_view aValue) {
    aDoc.Append(FArena->New<TkyrObjectJSON>(FArena, aType, aName, TkyrJSONScalar(aValue)));
  }

  // At a quote: scans to the closing quote. aContent is the text between the quotes as written.
  // A backslash and the character after it (or "\u" and four more) are stepped over as one, so
  // every other quote closes the string.
  bool ParseQuoted(std::string_view& aContent) {
    const char* p = FPos + 1;
    for (;;) {
      while (!IsStringSpecial(*p)) {
        ++p;
      }
      if (*p == '"') {
        aContent = {FPos + 1, static_cast<std::size_t>(p - FPos - 1)};
        FPos = p + 1;
        return true;
      }
      const auto left = FEnd - p;
      if (*p == '\\') {
        if (left >= 2 && p[1] == 'u') {
          if (left < 6) {
            return false;
          }
          p += 6;
        } else if (left >= 2) {
          p += 2;
        } else {
          return false;
        }
      } else if (left > 0) {
        ++p;  // a NUL byte inside the string
      } else {
        return false;
      }
    }
  }

  // A member name: a quoted string, or a bare TRUE / FALSE (any case) of which the first and
  // last letter are dropped like quotes would be.
  bool ParseString(std::string_view& aContent) {
    SkipWhitespace();
    if (*FPos == '"') {
      return ParseQuoted(aContent);
    }
    const auto left = FEnd - FPos;
    for (const std::string_view word : {kTrue, kFalse}) {
      if (left >= static_cast<std::ptrdiff_t>(word.size()) && EqualsLower(FPos, word)) {
        aContent = {FPos + 1, word.size() - 2};
        FPos += word.size();
        return true;
      }
    }
    return false;
  }

  bool SkipDigits() {
    const char* start = FPos;
    while (IsDigit(*FPos)) {
      ++FPos;
    }
    return FPos != start;
  }

  bool ParseNumber() {
    const char* start = FPos;
    if (*FPos == '+' || *FPos == '-') {
      ++FPos;
    }
    bool ok = SkipDigits();
    if (ok && *FPos == '.') {
      ++FPos;
      ok = SkipDigits();
    }
    if (ok && (*FPos == 'e' || *FPos == 'E')) {
      ++FPos;
      if (*FPos == '+' || *FPos == '-') {
        ++FPos;
      }
      ok = SkipDigits();
    }
    if (!ok) {
      FPos = start;
    }
    return ok;
  }

  bool ParseLiteral(TkyrJSON& aDoc, std::string_view aName, std::string_view aWord, TkyrJSONtype aType) {
    const auto left = static_cast<std::size_t>(FEnd - FPos);
    const bool ok = left >= aWord.size() && EqualsLower(FPos, aWord);
    FPos += std::min(left, aWord.size());
    if (ok) {
      AddScalar(aDoc, aType, aName, aWord);
    }
    return ok;
  }

  bool ParseNested(TkyrJSON& aDoc, std::string_view aName, TkyrJSONtype aType) {
    // Nesting is bounded so that hostile input cannot exhaust the stack; deeper input is a
    // fault like any other.
    if (FDepth >= TkyrJSON::kMaxDepth) {
      return false;
    }
    auto* node = FArena->New<TkyrObjectJSON>(FArena, aType, aName, TkyrJSONScalar());
    TkyrJSON* nested = node->GetJSONObject();
    ++FDepth;
    const bool ok = aType == kyrJSONList ? ParseArray(*nested) : ParseObject(*nested);
    --FDepth;
    // What was read before a fault inside stays with the document.
    aDoc.Append(node);
    return ok;
  }

  bool ParseValue(TkyrJSON& aDoc, std::string_view aName) {
    SkipWhitespace();
    switch (*FPos) {
      case '"': {
        std::string_view content;
        if (!ParseQuoted(content)) {
          return false;
        }
        AddScalar(aDoc, kyrJSONString, aName, content);
        return true;
      }
      case '+':
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        const char* start = FPos;
        if (!ParseNumber()) {
          return false;
        }
        AddScalar(aDoc, kyrJSONNumber, aName, {start, static_cast<std::size_t>(FPos - start)});
        return true;
      }
      case 'f':
      case 'F':
        return ParseLiteral(aDoc, aName, kFalse, kyrJSONBoolean);
      case 't':
      case 'T':
        return ParseLiteral(aDoc, aName, kTrue, kyrJSONBoolean);
      case 'n':
      case 'N':
        return ParseLiteral(aDoc, aName, kNull, kyrJSONNull);
      case '[':
        return ParseNested(aDoc, aName, kyrJSONList);
      case '{':
        return ParseNested(aDoc, aName, kyrJSONObject);
      default:
        return false;  // also the end of the text
    }
  }

  bool ParseObject(TkyrJSON& aDoc) {
    SkipWhitespace();
    const char* start = FPos;
    if (*FPos != '{') {
      return false;
    }
    ++FPos;
    for (;;) {
      SkipWhitespace();
      if (*FPos == '}') {
        ++FPos;
        return true;
      }
      std::string_view name;
      if (!ParseString(name)) {
        break;
      }
      SkipWhitespace();
      if (*FPos != ':') {
        break;
      }
      ++FPos;
      if (!ParseValue(aDoc, name)) {
        break;
      }
      SkipWhitespace();
      if (*FPos == ',') {
        ++FPos;
      }
    }
    FPos = start;
    return false;
  }

  bool ParseArray(TkyrJSON& aDoc) {
    SkipWhitespace();
    const char* start = FPos;
    if (*FPos != '[') {
      return false;
    }
    ++FPos;
    for (;;) {
      SkipWhitespace();
      if (*FPos == ']') {
        ++FPos;
        return true;
      }
      if (!ParseValue(aDoc, {})) {
        break;
      }
      SkipWhitespace();
      if (*FPos == ',') {
        ++FPos;
      }
    }
    FPos = start;
    return false;
  }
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
  if (aValue == nullptr) {
    FJSONObject = nullptr;
    return;
  }
  // Copied first, linked afterwards: aValue may be this node's own document or contain it.
  auto* copy = FArena->New<TkyrJSON>(FArena);
  copy->CopyFrom(*aValue);
  FJSONObject = copy;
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
      std::string node;
      TkyrJSON::WriteNode(node, *this, true);
      text = std::move(node);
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
  TNumberBuffer buf;
  return std::string(ScalarText(FValue, buf));
}

void TkyrObjectJSON::SetValue(const TkyrJSONValue& aValue) {
  switch (aValue.index()) {
    case 1:
      FValue = FArena->Store(std::get<1>(aValue));
      break;
    case 2:
      FValue = std::get<2>(aValue);
      break;
    case 3:
      FValue = std::get<3>(aValue);
      break;
    case 4:
      FValue = std::get<4>(aValue);
      break;
    case 5:
      FValue = std::get<5>(aValue);
      break;
    default:
      FValue = std::monostate();
  }
}

void TkyrObjectJSON::SetName(std::string_view aValue) {
  FName = FArena->Store(aValue);
}

// ---------------------------------------------------------------------------------------------
// Document

TkyrJSON::TkyrJSON() = default;

TkyrJSON::TkyrJSON(TkyrJSONArena* aArena) : FArena(aArena) {}

namespace {

// One released arena per thread is kept for the next document: a stream client reads one
// message after another, and this spares it an allocation and a free per message. The slot is
// a plain pointer so that documents destroyed late (static ones, after the thread's own
// objects are gone) still find it; they then free their arena themselves.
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

TkyrJSON::~TkyrJSON() {
  if (FOwnArena && tSpareArena == nullptr && !tSpareClosed) {
    static_cast<void>(&tSpareGuard);  // makes sure the thread frees the slot when it ends
    FOwnArena->Release();
    tSpareArena = FOwnArena.release();
  }
}

TkyrJSONArena* TkyrJSON::Arena() {
  if (FArena == nullptr) {
    FOwnArena = tSpareArena != nullptr ? std::unique_ptr<TkyrJSONArena>(std::exchange(tSpareArena, nullptr))
                                       : std::make_unique<TkyrJSONArena>();
    FArena = FOwnArena.get();
  }
  return FArena;
}

void TkyrJSON::Grow() {
  const std::uint32_t capacity = FCapacity == 0 ? 16 : FCapacity * 2;
  auto* data = Arena()->AllocatePointers<TkyrObjectJSON>(capacity);
  std::copy_n(FData, FCount, data);
  FData = data;
  FCapacity = capacity;
}

TkyrObjectJSON* TkyrJSON::GetNode(std::string_view aName) const {
  // Member names are mostly short: compare length and first byte before calling memcmp.
  const std::size_t size = aName.size();
  for (std::uint32_t i = 0; i < FCount; ++i) {
    const std::string_view name = FData[i]->FName;
    if (name.size() == size && (size == 0 || (name[0] == aName[0] && name == aName))) {
      return FData[i];
    }
  }
  return nullptr;
}

void TkyrJSON::SetNode(std::string_view aName, const TkyrObjectJSON& aValue) {
  for (std::uint32_t i = 0; i < FCount; ++i) {
    if (FData[i]->FName == aName) {
      // The replaced node stays in the arena until the root is cleared.
      FData[i] = CopyNode(aValue);
      return;
    }
  }
}

TkyrObjectJSON* TkyrJSON::GetItem(std::int64_t i) const {
  return (i >= 0 && i < static_cast<std::int64_t>(FCount)) ? FData[i] : nullptr;
}

void TkyrJSON::SetItem(std::int64_t i, const TkyrObjectJSON& aValue) {
  if (i >= 0 && i < static_cast<std::int64_t>(FCount)) {
    FData[i] = CopyNode(aValue);
  }
}

TkyrObjectJSON* TkyrJSON::CopyNode(const TkyrObjectJSON& aSource) {
  TkyrJSONArena* arena = Arena();
  TkyrJSONScalar value = aSource.FValue;
  if (value.index() == 1) {
    value = arena->Store(std::get<1>(value));
  }
  auto* node = arena->New<TkyrObjectJSON>(arena, aSource.FJSONType, arena->Store(aSource.FName), value);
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
  for (std::uint32_t i = 0; i < aSource.FCount; ++i) {
    Append(CopyNode(*aSource.FData[i]));
  }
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
  auto* node = arena->New<TkyrObjectJSON>(arena, aType, arena->Store(name), TkyrJSONScalar());
  Append(node);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, std::string_view aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONString, found);
  if (FEscapeStrings) {
    node->FValue = Arena()->Store(EscapeString(aValue));
  } else {
    node->FValue = Arena()->Store(aValue);
  }
  node->FQuoted = !BeginsRaw(aValue);
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, std::int32_t aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNumber, found);
  node->FValue = aValue;
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, std::int64_t aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNumber, found);
  node->FValue = aValue;
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, double aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNumber, found);
  node->FValue = aValue;
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName, bool aValue) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONBoolean, found);
  if (found) {
    node->FValue = aValue;
  } else {
    node->FValue = aValue ? kTrue : kFalse;
  }
  return node;
}

TkyrObjectJSON* TkyrJSON::AddPair(std::string_view aName) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, kyrJSONNull, found);
  node->FValue = std::string_view();
  return node;
}

TkyrObjectJSON* TkyrJSON::AddObject(std::string_view aName, std::string_view aValue) {
  return AddNested(aName, aValue, kyrJSONObject);
}

TkyrObjectJSON* TkyrJSON::AddNested(std::string_view aName, std::string_view aValue, TkyrJSONtype aType) {
  bool found = false;
  TkyrObjectJSON* node = FindOrAdd(aName, aType, found);
  if (found && node->FJSONType != kyrJSONObject && node->FJSONType != kyrJSONList) {
    node->FValue = Arena()->Store(aValue);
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
  FCount = 0;
  if (FOwnArena) {
    FData = nullptr;
    FCapacity = 0;
    FOwnArena->Release();
  }
}

void TkyrJSON::Read(std::string_view aText) {
  // A root gives its arena back below; text that lives there must be saved first.
  std::string saved;
  if (FOwnArena && FOwnArena->Holds(aText)) {
    saved.assign(aText);
    aText = saved;
  }
  Clear();
  FIsArray = false;
  TkyrJSONArena* arena = Arena();
  auto* text = static_cast<char*>(arena->Allocate(aText.size() + 1, 1));
  if (!aText.empty()) {
    std::memcpy(text, aText.data(), aText.size());
  }
  text[aText.size()] = '\0';
  TkyrJSONParser parser{text, text + aText.size(), arena};
  if (!aText.empty() && aText.front() == '[') {
    FIsArray = true;
    parser.ParseArray(*this);
  } else {
    parser.ParseObject(*this);
  }
}

namespace {

void AppendNamePart(std::string& aOut, std::string_view aName) {
  aOut += '"';
  aOut += aName;
  aOut += "\":";
}

}  // namespace

void TkyrJSON::WriteNode(std::string& aOut, const TkyrObjectJSON& aNode, bool aInArray) {
  // Inside an array no node has a name part, whatever its type.
  if (!aInArray) {
    AppendNamePart(aOut, aNode.FName);
  }
  TNumberBuffer buf;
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
      bool first = true;
      if (aNode.FJSONObject != nullptr) {
        const TkyrJSON& nested = *aNode.FJSONObject;
        for (std::uint32_t i = 0; i < nested.FCount; ++i) {
          if (nested.FData[i]->FJSONType == kyrJSONUndefined) {
            continue;
          }
          if (!first) {
            aOut += ',';
          }
          first = false;
          WriteNode(aOut, *nested.FData[i], true);
        }
      }
      aOut += ']';
      break;
    }
    case kyrJSONString: {
      const std::string_view text = ScalarText(aNode.FValue, buf);
      if (aNode.FQuoted && (text.empty() || text.front() != '"')) {
        aOut += '"';
        aOut += text;
        aOut += '"';
      } else {
        aOut += text;
      }
      break;
    }
    case kyrJSONNumber: {
      if (aNode.FValue.index() == 4 && !std::isfinite(std::get<4>(aNode.FValue))) {
        // JSON has no spelling for these.
        aOut += kNull;
        break;
      }
      const std::string_view text = ScalarText(aNode.FValue, buf);
      const std::size_t at = aOut.size();
      aOut += text;
      // A number set as text with a decimal comma is still written with a point.
      std::replace(aOut.begin() + static_cast<std::ptrdiff_t>(at), aOut.end(), ',', '.');
      break;
    }
    case kyrJSONBoolean:
      aOut += ScalarText(aNode.FValue, buf);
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
  bool first = true;
  for (std::uint32_t i = 0; i < FCount; ++i) {
    const TkyrObjectJSON& node = *FData[i];
    // A node of no type writes nothing, so it gets no separator either.
    if (node.FJSONType == kyrJSONUndefined) {
      continue;
    }
    if (!first && aOut.back() != ',') {
      aOut += ',';
    }
    first = false;
    WriteNode(aOut, node, FIsArray);
  }
  aOut += FIsArray ? ']' : '}';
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
