#include "binance/kyrBinance_Query.h"

#include "base/kyrBase_Helpers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace kyr {

std::string EncodeQueryValue(std::string_view aValue) {
  std::string result;
  result.reserve(aValue.size());
  AppendQueryValue(result, aValue);
  return result;
}

void AppendQueryValue(std::string& aQuery, std::string_view aValue) {
  AppendPercentEncoded(aQuery, aValue);
}

namespace {

// The general path: any finite value, infinities and NaN.
std::string FormatNumber8Slow(double aValue) {
  // The largest double has 309 integer digits, so sign, point and decimals still fit.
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

// |aValue| * 10^8 rounded to the nearest integer, ties to even, computed exactly from the binary
// value (as the general path rounds); false when it does not fit 64 bits or aValue is not finite.
bool HundredMillionths(double aValue, std::uint64_t& aUnits) {
  const auto bits = std::bit_cast<std::uint64_t>(aValue);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  if (biased == 0x7FF) return false;
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  int exponent = -1074;
  if (biased != 0) {
    // A normal number has an implied top bit that is not stored; a subnormal has none and keeps
    // the fixed exponent -1074.
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  // |aValue| * 10^8 = mantissa * 5^8 * 2^(exponent + 8), and mantissa * 5^8 < 2^72.
  __extension__ using TUInt128 = unsigned __int128;
  const TUInt128 scaled = static_cast<TUInt128>(mantissa) * 390625U;
  const int shift = exponent + 8;
  if (shift >= 0) {
    if (shift >= 64 || (scaled >> (64 - shift)) != 0) return false;
    aUnits = static_cast<std::uint64_t>(scaled << shift);
    return true;
  }
  const int drop = -shift;
  if (drop > 73) {  // below a quarter of a unit
    aUnits = 0;
    return true;
  }
  TUInt128 units = scaled >> drop;
  const TUInt128 rest = scaled & ((static_cast<TUInt128>(1) << drop) - 1);
  const TUInt128 half = static_cast<TUInt128>(1) << (drop - 1);
  // Ties go to the even neighbour: 2^-9 is 195312.5 units and stays at 195312, while 3 * 2^-9 is
  // 585937.5 and becomes 585938.
  if (rest > half || (rest == half && (units & 1U) != 0)) ++units;
  if ((units >> 64) != 0) return false;
  aUnits = static_cast<std::uint64_t>(units);
  return true;
}

}  // namespace

std::string FormatNumber8(double aValue) {
  // Prices and quantities are formatted on every order: integer arithmetic instead of the general
  // shortest-exact formatter, with byte-for-byte the same text.
  std::uint64_t units = 0;
  if (!HundredMillionths(aValue, units)) return FormatNumber8Slow(aValue);
  char buffer[32];
  char* out = buffer;
  // The sign depends on the rounded units, so -0.000000001 prints as 0.00000000.
  if (units != 0 && std::signbit(aValue)) *out++ = '-';
  out = std::to_chars(out, buffer + sizeof buffer, units / 100000000).ptr;
  *out++ = '.';
  std::uint64_t fraction = units % 100000000;
  // Filling from the right keeps leading zeros: 1.05 is 105000000 units, and the remainder 5000000
  // prints as 05000000.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return {buffer, out + 8};
}

std::string ReplaceQueryValue(std::string_view aQuery, std::string_view aName, std::string_view aValue) {
  std::size_t start = 0;
  while (start <= aQuery.size()) {
    const std::size_t end = std::min(aQuery.find('&', start), aQuery.size());
    const std::string_view pair = aQuery.substr(start, end - start);
    // Requiring '=' right after the name stops "symbol" from matching "symbols=".
    if (pair.size() > aName.size() && pair.substr(0, aName.size()) == aName && pair[aName.size()] == '=') {
      std::string result(aQuery.substr(0, start + aName.size() + 1));
      // aValue goes in as it stands, so it must already be encoded.
      result.append(aValue).append(aQuery.substr(end));
      return result;
    }
    start = end + 1;
  }
  return std::string(aQuery);
}

}  // namespace kyr
