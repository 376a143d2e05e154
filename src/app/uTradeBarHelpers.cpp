/*
 * Converts between number text and long double whatever the user's locale, and fetches member
 * texts from JSON. Parsing checks the whole text against a strict grammar before strtold_l sees
 * it; formatting rounds on a string of decimal digits, not on the binary value. TradeBarPriceText
 * chains the two, with a mask built from the number of decimals. Both directions share one C
 * locale object, made on first use.
 */
#include "app/uTradeBarHelpers.h"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale and strtold_l live here

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json/kyrJSON.h"

namespace tradebar {

namespace {

bool IsDigit(char aChar) {
  return aChar >= '0' && aChar <= '9';
}

// True when aText is sign, digits with at most one point, optional exponent, and nothing else.
bool IsDecimalNumber(std::string_view aText) {
  std::size_t i = 0;
  if (i < aText.size() && (aText[i] == '+' || aText[i] == '-')) {
    ++i;
  }
  std::size_t digits = 0;
  bool point = false;
  for (; i < aText.size(); ++i) {
    if (IsDigit(aText[i])) {
      ++digits;
    } else if (aText[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" end here.
  if (digits == 0) {
    return false;
  }
  if (i < aText.size() && (aText[i] == 'e' || aText[i] == 'E')) {
    ++i;
    if (i < aText.size() && (aText[i] == '+' || aText[i] == '-')) {
      ++i;
    }
    const std::size_t start = i;
    while (i < aText.size() && IsDigit(aText[i])) {
      ++i;
    }
    // An exponent mark needs a digit after it, so "1e" and "1e+" are refused.
    if (i == start) {
      return false;
    }
  }
  return i == aText.size();
}

// Created once and kept for the life of the process; the static makes the first call thread-safe.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

[[noreturn]] void ThrowConvertError(std::string_view aText) {
  throw TkyrTradeBarConvertError("'" + std::string(aText) + "' is not a valid floating point value");
}

}  // namespace

long double TradeBarStrToFloat(std::string_view aText) {
  std::string_view text = aText;
  // Control characters count as blanks too. The cast keeps bytes above 127 from turning negative
  // and being trimmed as blanks.
  const auto isBlank = [](char aChar) { return static_cast<unsigned char>(aChar) <= ' '; };
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  // strtold_l by itself would also take "inf", "nan" and hexadecimal such as "0x10".
  if (!IsDecimalNumber(text)) {
    ThrowConvertError(aText);
  }
  // strtold_l needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  // strtold_l leaves errno alone on success, so an old ERANGE would be mistaken for its own.
  errno = 0;
  char* end = nullptr;
  const long double value = strtold_l(copy.c_str(), &end, CLocale());
  // An underflow reads as the nearest small value or zero; only an overflow is no number.
  if (end != copy.c_str() + copy.size() || (errno == ERANGE && std::isinf(value))) {
    ThrowConvertError(aText);
  }
  return value;
}

std::string TradeBarFormatFloat(long double aValue, std::string_view aMask) {
  if (std::isnan(aValue)) {
    return "NAN";
  }
  if (std::isinf(aValue)) {
    return aValue < 0 ? "-INF" : "INF";
  }
  const std::size_t point = aMask.find('.');
  // "0.00" gives 2 and "0" gives 0. A '#' counts like a '0', so trailing zeros are written for it
  // as well.
  const auto decimals =
      point == std::string_view::npos
          ? std::ptrdiff_t{0}
          : std::count_if(aMask.begin() + static_cast<std::ptrdiff_t>(point) + 1, aMask.end(),
                          [](char aChar) { return aChar == '0' || aChar == '#'; });

  // 18 significant digits (what the extended type holds) first, so a typed 1.005 rounds as written.
  char scientific[64];
  // The C locale for this thread only: the user's decimal separator must not reach the text.
  const locale_t previous = uselocale(CLocale());
  // Without the sign, the first character is a digit and the second the point, which the slicing
  // below relies on. The sign comes back at the end.
  std::snprintf(scientific, sizeof(scientific), "%.17Le", std::fabs(aValue));
  uselocale(previous);
  const std::string_view sci(scientific);
  const std::size_t exponentAt = sci.find('e');
  std::string digits = std::string(1, sci[0]) + std::string(sci.substr(2, exponentAt - 2));
  const int exponent = std::atoi(scientific + exponentAt + 1);

  // digits hold d.ddd… × 10^exponent: put the decimal point at pointAt.
  std::ptrdiff_t pointAt = exponent + 1;
  // Below 1 the missing zeros go in front: 0.012 has exponent -2, so pointAt is -1, two zeros make
  // "0012…" and the point goes after the first.
  if (pointAt <= 0) {
    digits.insert(0, static_cast<std::size_t>(1 - pointAt), '0');
    pointAt = 1;
  }
  // keep counts the digits that stay; one more must exist, because it decides the rounding.
  const auto keep = static_cast<std::size_t>(pointAt + decimals);
  if (digits.size() < keep + 1) {
    digits.append(keep + 1 - digits.size(), '0');
  }
  // 1.005 with two decimals keeps "100", sees '5' and becomes "101", written "1.01".
  const bool roundUp = digits[keep] >= '5';
  digits.resize(keep);
  if (roundUp) {
    std::ptrdiff_t i = static_cast<std::ptrdiff_t>(digits.size()) - 1;
    for (; i >= 0 && digits[static_cast<std::size_t>(i)] == '9'; --i) {
      digits[static_cast<std::size_t>(i)] = '0';
    }
    // Nines all the way carry into a new digit: 9.99 with one decimal goes from "99" to "100", and
    // the point moves right to give "10.0".
    if (i < 0) {
      digits.insert(0, 1, '1');
      ++pointAt;
    } else {
      ++digits[static_cast<std::size_t>(i)];
    }
  }
  std::string integer = digits.substr(0, static_cast<std::size_t>(pointAt));
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size() - 1));
  std::string result = integer;
  if (decimals > 0) {
    result += "." + digits.substr(static_cast<std::size_t>(pointAt));
  }
  // A value that rounds to zero is written without a sign.
  if (aValue < 0 && result.find_first_of("123456789") != std::string::npos) {
    result.insert(0, 1, '-');
  }
  return result;
}

std::string TradeBarPriceText(std::string_view aPrice, int aDecimals) {
  long double value = 0;
  try {
    value = TradeBarStrToFloat(aPrice);
  } catch (const TkyrTradeBarConvertError&) {
    return std::string(aPrice);
  }
  // With aDecimals zero or less the mask has no point, so "12.5" becomes "13".
  return TradeBarFormatFloat(
      value, aDecimals > 0 ? "0." + std::string(static_cast<std::size_t>(aDecimals), '0') : std::string("0"));
}

std::string MemberText(const kyr::TkyrJSON& aDocument, std::string_view aName) {
  const kyr::TkyrObjectJSON* node = aDocument.GetNode(aName);
  return node != nullptr ? node->GetValueText() : std::string();
}

// Accepting a null node lets lookups be nested without a check at each level.
std::string MemberText(const kyr::TkyrObjectJSON* aNode, std::string_view aName) {
  const kyr::TkyrObjectJSON* node = aNode != nullptr ? aNode->GetNode(aName) : nullptr;
  return node != nullptr ? node->GetValueText() : std::string();
}

}  // namespace tradebar
