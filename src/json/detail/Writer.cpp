/*
 * Turns values into pieces of JSON text. The number functions format into a buffer the caller
 * supplies and return a view of it, while the Append functions add to the end of the caller's
 * string. Escaping walks the input as UTF-8, decoding one sequence at a time and writing its code
 * as one or two UTF-16 units. No state is kept between calls.
 */
#include "json/detail/Writer.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>

namespace kyr::detail {

namespace {

template <typename T>
std::string_view FormatNumber(T aValue, TkyrNumberBuffer& aBuffer) {
  auto res = std::to_chars(std::begin(aBuffer), std::end(aBuffer), aValue);
  // The view points into aBuffer and has no terminating NUL, so the buffer must outlive it.
  return {std::begin(aBuffer), static_cast<std::size_t>(res.ptr - std::begin(aBuffer))};
}

// Takes one 16-bit unit: higher bits are masked away, so larger codes must be split beforehand.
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
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0, as do
  // stray continuation bytes.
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
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would give
    // a surrogate.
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
    // The same narrowing keeps the code within 0x10000 to 0x10FFFF.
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

}  // namespace

std::string_view NumberText(std::int32_t aValue, TkyrNumberBuffer& aBuffer) {
  return FormatNumber(aValue, aBuffer);
}

std::string_view NumberText(std::int64_t aValue, TkyrNumberBuffer& aBuffer) {
  return FormatNumber(aValue, aBuffer);
}

std::string_view NumberText(double aValue, TkyrNumberBuffer& aBuffer) {
  return FormatNumber(aValue, aBuffer);
}

// The name goes in as it stands, so it must already be escaped.
void AppendMemberName(std::string& aOut, std::string_view aName) {
  aOut += '"';
  aOut += aName;
  aOut += "\":";
}

void AppendStringText(std::string& aOut, std::string_view aText, bool aQuoted) {
  // The empty test must precede front(); empty text becomes a pair of quotes.
  if (aQuoted && (aText.empty() || aText.front() != '"')) {
    aOut += '"';
    aOut += aText;
    aOut += '"';
  } else {
    aOut += aText;
  }
}

void AppendNumberText(std::string& aOut, std::string_view aText) {
  const std::size_t at = aOut.size();
  aOut += aText;
  // Starts at the old end, so commas already written between members stay.
  std::replace(aOut.begin() + static_cast<std::ptrdiff_t>(at), aOut.end(), ',', '.');
}

void AppendEscaped(std::string& aOut, std::string_view aText) {
  aOut.reserve(aOut.size() + aText.size() + aText.size() / 8 + 8);
  std::size_t i = 0;
  while (i < aText.size()) {
    const auto c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      switch (c) {
        case 8:
          aOut += "\\b";
          break;
        case 9:
          aOut += "\\t";
          break;
        case 10:
          aOut += "\\n";
          break;
        case 12:
          aOut += "\\f";
          break;
        case 13:
          aOut += "\\r";
          break;
        case '"':
        case '/':
        case '\\':
          aOut += '\\';
          aOut += static_cast<char>(c);
          break;
        default:
          if (c < 32) {
            AppendUnit(aOut, c);
          } else {
            aOut += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t len = DecodeUTF8(aText, i, code);
    if (len == 0) {
      AppendUnit(aOut, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten DE00.
      code -= 0x10000;
      AppendUnit(aOut, 0xD800 + (code >> 10));
      AppendUnit(aOut, 0xDC00 + (code & 0x3FF));
    } else {
      AppendUnit(aOut, code);
    }
  }
}

}  // namespace kyr::detail
