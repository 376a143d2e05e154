// The lenient JSON reader: scans text and reports members to a sink, which builds whatever it
// likes from them (the document model builds its node tree).
//
// Grammar: objects and arrays as usual, plus "#" comments to the end of a line, optional commas
// between members and before a closing bracket, literals in any case, numbers with a leading "+"
// and leading zeros, and the bare member names TRUE and FALSE (reported without their first and
// last letter, as if those were quotes). Strings are reported exactly as written between their
// quotes: a backslash and the character after it (or "\u" and four more) are stepped over as a
// pair, nothing is decoded. Every scalar is reported as its text.
//
// On a fault the parse of the current object or array returns false with the position back at
// its opening bracket; what was reported before the fault stays reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/kyrJSON.h"

namespace kyr::detail {

// The text handed to the parser is followed by a NUL byte, which is neither a blank, a digit nor
// any character a value starts with, so the scanning loops stop at the end without checking the
// position; only jumps over several characters check it.

// Character classes of the scanner.
enum : std::uint8_t { kJSONBlank = 1, kJSONComment = 2, kJSONDigit = 4, kJSONStringStop = 8 };
extern const std::array<std::uint8_t, 256> kJSONCharClass;

inline std::uint8_t JSONCharClass(char c) {
  return kJSONCharClass[static_cast<unsigned char>(c)];
}

// From aPos, the first quote, backslash or NUL byte (the one at the end of the text at the
// latest).
inline const char* FindStringSpecial(const char* aPos) {
  // Byte by byte: most strings here are a few characters long, and wider loads straight after
  // the text was copied wait for the copy's stores (measured on a ticker message: 16 bytes at
  // a time took half as long again, 8 bytes at a time more instructions).
  // Four tests per loop step: the stop at the end of the text comes before any byte past it.
  for (;; aPos += 4) {
    if ((JSONCharClass(aPos[0]) & kJSONStringStop) != 0) {
      return aPos;
    }
    if ((JSONCharClass(aPos[1]) & kJSONStringStop) != 0) {
      return aPos + 1;
    }
    if ((JSONCharClass(aPos[2]) & kJSONStringStop) != 0) {
      return aPos + 2;
    }
    if ((JSONCharClass(aPos[3]) & kJSONStringStop) != 0) {
      return aPos + 3;
    }
  }
}

// At an opening quote: the position of the closing quote, or nullptr when the text (which ends
// at aEnd) ends first. A backslash and the character after it, or a backslash, "u" and four more
// characters, are stepped over as one, so every other quote closes the string.
inline const char* ScanQuoted(const char* aQuote, const char* aEnd) {
  const char* p = aQuote + 1;
  for (;;) {
    p = FindStringSpecial(p);
    if (*p == '"') {
      return p;
    }
    const auto left = aEnd - p;
    if (*p == '\\') {
      if (left >= 2 && p[1] == 'u') {
        if (left < 6) {
          return nullptr;
        }
        p += 6;
      } else if (left >= 2) {
        p += 2;
      } else {
        return nullptr;
      }
    } else if (left > 0) {
      ++p;  // a NUL byte inside the string
    } else {
      return nullptr;
    }
  }
}

inline bool IsJSONDigit(char c) {
  return (JSONCharClass(c) & kJSONDigit) != 0;
}

// At a sign or digit: the position after the number, or nullptr when it is not one. A number is
// an optional sign, digits, optionally "." and digits, optionally "e" or "E", a sign and digits.
inline const char* ScanNumber(const char* aPos) {
  const char* p = aPos;
  if (*p == '+' || *p == '-') {
    ++p;
  }
  auto digits = [&p] {
    const char* start = p;
    while (IsJSONDigit(*p)) {
      ++p;
    }
    return p != start;
  };
  if (!digits()) {
    return nullptr;
  }
  if (*p == '.') {
    ++p;
    if (!digits()) {
      return nullptr;
    }
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') {
      ++p;
    }
    if (!digits()) {
      return nullptr;
    }
  }
  return p;
}
// Whether aPos starts with aLower (a lower-case word) in any case; aLeft bytes are readable.
bool MatchWord(const char* aPos, std::size_t aLeft, std::string_view aLower);

// The sink's part:
//   using TContainer = ...;  using TNested = ...;
//   void Scalar(TContainer&, TkyrJSONtype, std::string_view aName, std::string_view aText);
//   (aName lies in the text, also the empty name of an array element; aText lies in the text
//   except for the literals true, false and null, which come in lower case whatever was read)
//   TNested Open(TkyrJSONtype aType, std::string_view aName);   // an object or array member
//   TContainer& Inside(TNested);                                // where its members go
//   void Close(TContainer& aParent, TNested);                   // after its members, also on a fault
template <typename TSink>
class TkyrJSONParser {
 public:
  using TContainer = typename TSink::TContainer;

  // [aBegin, aEnd) is the text; *aEnd is a NUL byte.
  TkyrJSONParser(const char* aBegin, const char* aEnd, TSink& aSink, int aMaxDepth)
      : FPos(aBegin), FEnd(aEnd), FSink(aSink), FMaxDepth(aMaxDepth) {}

  bool ParseObject(TContainer& aTarget) {
    SkipWhitespace();
    const char* start = FPos;
    if (*FPos != '{') {
      return false;
    }
    ++FPos;
    for (;;) {
      // Messages are mostly written without blanks: each expected character is tried first.
      if (*FPos != '"') {
        SkipWhitespace();
        if (*FPos == '}') {
          ++FPos;
          return true;
        }
      }
      std::string_view name;
      if (!ParseName(name)) {
        break;
      }
      if (*FPos != ':') {
        SkipWhitespace();
        if (*FPos != ':') {
          break;
        }
      }
      ++FPos;
      if (!ParseMemberValue(aTarget, name)) {
        break;
      }
      SkipSeparator();
    }
    FPos = start;
    return false;
  }

  bool ParseArray(TContainer& aTarget) {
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
      // Elements have an empty name; it is given at the current position like any other name.
      if (!ParseMemberValue(aTarget, std::string_view(FPos, FPos))) {
        break;
      }
      SkipSeparator();
    }
    FPos = start;
    return false;
  }

  const char* Position() const { return FPos; }

 private:
  [[gnu::always_inline]] void SkipWhitespace() {
    while ((JSONCharClass(*FPos) & (kJSONBlank | kJSONComment)) != 0) {
      if (*FPos == '#') {
        const void* lf = std::memchr(FPos, '\n', static_cast<std::size_t>(FEnd - FPos));
        FPos = lf != nullptr ? static_cast<const char*>(lf) : FEnd;
      } else {
        ++FPos;
      }
    }
  }

  // The optional comma after a member, and the blanks around it.
  [[gnu::always_inline]] void SkipSeparator() {
    if (*FPos == ',') {
      ++FPos;
      return;
    }
    SkipWhitespace();
    if (*FPos == ',') {
      ++FPos;
    }
  }

  bool ParseQuoted(std::string_view& aContent) {
    const char* close = ScanQuoted(FPos, FEnd);
    if (close == nullptr) {
      return false;
    }
    aContent = {FPos + 1, static_cast<std::size_t>(close - FPos - 1)};
    FPos = close + 1;
    return true;
  }

  bool ParseName(std::string_view& aName) {
    if (*FPos == '"') {
      return ParseQuoted(aName);
    }
    const auto left = static_cast<std::size_t>(FEnd - FPos);
    for (const std::string_view word : {std::string_view("true"), std::string_view("false")}) {
      if (MatchWord(FPos, left, word)) {
        aName = {FPos + 1, word.size() - 2};
        FPos += word.size();
        return true;
      }
    }
    return false;
  }

  bool ParseLiteral(TContainer& aTarget, std::string_view aName, std::string_view aWord, TkyrJSONtype aType) {
    const auto left = static_cast<std::size_t>(FEnd - FPos);
    const bool ok = MatchWord(FPos, left, aWord);
    // The position moves on by the word's length whether or not it matched.
    FPos += left < aWord.size() ? left : aWord.size();
    if (ok) {
      FSink.Scalar(aTarget, aType, aName, aWord);
    }
    return ok;
  }

  bool ParseNested(TContainer& aTarget, std::string_view aName, TkyrJSONtype aType) {
    // Nesting is bounded so that hostile input cannot exhaust the stack.
    if (FDepth >= FMaxDepth) {
      return false;
    }
    auto nested = FSink.Open(aType, aName);
    ++FDepth;
    const bool ok =
        aType == kyrJSONList ? ParseArray(FSink.Inside(nested)) : ParseObject(FSink.Inside(nested));
    --FDepth;
    FSink.Close(aTarget, nested);
    return ok;
  }

  // Strings and numbers, the values of nearly every member, are read in the member loop itself;
  // the rest takes a call.
  [[gnu::always_inline]] bool ParseMemberValue(TContainer& aTarget, std::string_view aName) {
    if (*FPos != '"') {
      SkipWhitespace();
    }
    const char c = *FPos;
    if (c == '"') {
      std::string_view content;
      if (!ParseQuoted(content)) {
        return false;
      }
      FSink.Scalar(aTarget, kyrJSONString, aName, content);
      return true;
    }
    if (IsJSONDigit(c) || c == '-' || c == '+') {
      const char* end = ScanNumber(FPos);
      if (end == nullptr) {
        return false;
      }
      FSink.Scalar(aTarget, kyrJSONNumber, aName, {FPos, static_cast<std::size_t>(end - FPos)});
      FPos = end;
      return true;
    }
    return ParseOtherValue(aTarget, aName, c);
  }

  bool ParseOtherValue(TContainer& aTarget, std::string_view aName, char c) {
    switch (c) {
      case 'f':
      case 'F':
        return ParseLiteral(aTarget, aName, "false", kyrJSONBoolean);
      case 't':
      case 'T':
        return ParseLiteral(aTarget, aName, "true", kyrJSONBoolean);
      case 'n':
      case 'N':
        return ParseLiteral(aTarget, aName, "null", kyrJSONNull);
      case '[':
        return ParseNested(aTarget, aName, kyrJSONList);
      case '{':
        return ParseNested(aTarget, aName, kyrJSONObject);
      default:
        return false;  // also the end of the text
    }
  }

  const char* FPos;
  const char* FEnd;
  TSink& FSink;
  int FMaxDepth;
  int FDepth = 1;
};

}  // namespace kyr::detail
