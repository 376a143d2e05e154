#pragma once

#include <string>
#include <string_view>

#include "base/kyrBase_Exception.h"

namespace kyr {
class TkyrJSON;
class TkyrObjectJSON;
}  // namespace kyr

namespace tradebar {

// Text that is not a number: "'<text>' is not a valid floating point value".
class TkyrTradeBarConvertError : public kyr::Exception {
 public:
  using kyr::Exception::Exception;
};

// Parses a number written with "." whatever the user's locale: blanks, an optional sign, digits
// with at most one ".", an optional exponent ("e" or "E", optional sign, digits), blanks. No digit
// grouping, no "inf" or "nan". Throws TkyrTradeBarConvertError otherwise (also on overflow).
long double TradeBarStrToFloat(std::string_view aText);

// Writes aValue with a mask such as "0.00": at least one integer digit, "." and as many decimals
// as the mask has after its point, rounded half away from zero, "-" for negative values and no
// digit grouping (1.5 → "1.50", 0.00012 → "0.00", -2.345 → "-2.35").
std::string TradeBarFormatFloat(long double aValue, std::string_view aMask);

// A price text at the symbol's precision: aDecimals decimals, rounded to the nearest, "." whatever the
// locale. A text that is no number is returned as it is.
std::string TradeBarPriceText(std::string_view aPrice, int aDecimals);

// A member's text as read; "" when there is no such member (or no node).
std::string MemberText(const kyr::TkyrJSON& aDocument, std::string_view aName);
std::string MemberText(const kyr::TkyrObjectJSON* aNode, std::string_view aName);

}  // namespace tradebar
