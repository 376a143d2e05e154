// Query-string pieces of the exchange's REST requests: value encoding, locale-free numbers and
// replacing one parameter of a built query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kyr {

// Percent-encodes every byte but RFC 3986's unreserved characters (letters, digits, "-", ".", "_",
// "~"), with upper-case hex digits. Ordinary symbols, numbers and ids stay byte for byte.
std::string EncodeQueryValue(std::string_view aValue);
// The same, appended to aQuery.
void AppendQueryValue(std::string& aQuery, std::string_view aValue);

// aValue with exactly eight decimals and "." whatever the locale: at least one integer digit, no
// grouping, rounded at the eighth decimal, "-" for negative values (never for a value that rounds
// to zero).
std::string FormatNumber8(double aValue);

// aQuery with the value of its first parameter aName replaced; unchanged when there is none.
std::string ReplaceQueryValue(std::string_view aQuery, std::string_view aName, std::string_view aValue);

}  // namespace kyr
