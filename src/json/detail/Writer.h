// The text forms of the JSON writer: numbers, member names, string values and escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyr::detail {

// Room for any integer or shortest double text.
using TkyrNumberBuffer = char[40];

// Decimal integers; the shortest text that reads back as the same double, with ".".
std::string_view NumberText(std::int32_t aValue, TkyrNumberBuffer& aBuffer);
std::string_view NumberText(std::int64_t aValue, TkyrNumberBuffer& aBuffer);
std::string_view NumberText(double aValue, TkyrNumberBuffer& aBuffer);

// A quote, the name, a quote and ":".
void AppendMemberName(std::string& aOut, std::string_view aName);
// The text, in quotes when aQuoted is set and it does not begin with a quote already.
void AppendStringText(std::string& aOut, std::string_view aText, bool aQuoted);
// Number text with every "," written as "." (a number set as text with a decimal comma).
void AppendNumberText(std::string& aOut, std::string_view aText);

// Appends aText escaped for a JSON string literal, per UTF-16 code unit: control characters get
// their short form or \u00XX, quote, "/" and backslash get a backslash, every code unit from 128
// upward becomes \uXXXX (upper-case hex; astral characters as a surrogate pair). Bytes that are
// not well-formed UTF-8 become \uFFFD. What is appended is plain ASCII.
void AppendEscaped(std::string& aOut, std::string_view aText);

}  // namespace kyr::detail
