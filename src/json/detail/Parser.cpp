/*
 * Builds the scanner's 256-entry character table at compile time and compares words without regard
 * to ASCII case.
 */
#include "json/detail/Parser.h"

namespace kyr::detail {

namespace {

constexpr std::uint8_t ClassOf(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
      return kJSONBlank;
    case '#':
      return kJSONComment;
    case '"':
    case '\\':
    case '\0':
      return kJSONStringStop;
    default:
      return (c >= '0' && c <= '9') ? kJSONDigit : 0;
  }
}

constexpr std::array<std::uint8_t, 256> MakeTable() {
  std::array<std::uint8_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = ClassOf(static_cast<unsigned char>(c));
  }
  return table;
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// The header's extern declaration gives this constant external linkage; without it constexpr would
// make it local to this file.
constexpr std::array<std::uint8_t, 256> kJSONCharClass = MakeTable();

bool MatchWord(const char* aPos, std::size_t aLeft, std::string_view aLower) {
  if (aLeft < aLower.size()) {
    return false;
  }
  // Only the text is lowered, and whatever follows the word is ignored: "Nullx" matches "null".
  for (std::size_t i = 0; i < aLower.size(); ++i) {
    if (LowerAscii(aPos[i]) != aLower[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace kyr::detail
