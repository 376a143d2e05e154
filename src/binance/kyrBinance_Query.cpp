#include "binance/kyrBinance_Query.h"

#include <array>
#include <charconv>
#include <cmath>

namespace kyr {

std::string EncodeQueryValue(std::string_view aValue) {
  std::string result;
  result.reserve(aValue.size());
  AppendQueryValue(result, aValue);
  return result;
}

namespace {

constexpr std::array<bool, 256> UnreservedTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_' || c == '~';
  }
  return table;
}

constexpr std::array<bool, 256> kUnreserved = UnreservedTable();

}  // namespace

void AppendQueryValue(std::string& aQuery, std::string_view aValue) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t start = 0;
  while (start < aValue.size()) {
    std::size_t end = start;
    while (end < aValue.size() && kUnreserved[static_cast<unsigned char>(aValue[end])]) ++end;
    aQuery.append(aValue.data() + start, end - start);
    if (end == aValue.size()) break;
    const auto byte = static_cast<unsigned char>(aValue[end]);
    const char escaped[3] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
    aQuery.append(escaped, 3);
    start = end + 1;
  }
}

std::string FormatNumber8(double aValue) {
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, aValue, std::chars_format::fixed, 8);
  if (error != std::errc()) return std::isnan(aValue) ? "nan" : "inf";
  std::string text(buffer, end);
  if (!text.empty() && text.front() == '-' && text.find_first_not_of("0.", 1) == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

std::string ReplaceQueryValue(std::string_view aQuery, std::string_view aName, std::string_view aValue) {
  std::size_t start = 0;
  while (start <= aQuery.size()) {
    const std::size_t end = std::min(aQuery.find('&', start), aQuery.size());
    const std::string_view pair = aQuery.substr(start, end - start);
    if (pair.size() > aName.size() && pair.substr(0, aName.size()) == aName && pair[aName.size()] == '=') {
      std::string result(aQuery.substr(0, start + aName.size() + 1));
      result.append(aValue).append(aQuery.substr(end));
      return result;
    }
    start = end + 1;
  }
  return std::string(aQuery);
}

}  // namespace kyr
