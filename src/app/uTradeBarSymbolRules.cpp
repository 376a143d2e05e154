/*
 * Extracts one symbol's trading limits from the exchange information and provides the arithmetic
 * that puts prices and quantities on its grid and writes them as text. Reading finds the symbol's
 * entry, copies its general fields and then lets each filter fill its own group of limits, with 0
 * or -1 standing for a value not given. Rounding and formatting are separate steps: a number
 * should be moved onto the grid first, since formatting rounds to the nearest decimal in either
 * direction. The ASCII text helpers at the end compare and convert symbols without depending on
 * the locale.
 */
#include "app/uTradeBarSymbolRules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "app/uTradeBarHelpers.h"
#include "json/kyrJSON.h"
#include "websocket/kyrWebSocket_Classes_Indy.h"

namespace tradebar {

namespace {

// Returns 0, the mark for "not given", for text that is empty, negative, out of range or only
// partly a number, such as "1.5x". The finite check is needed because from_chars also accepts
// "inf" and "nan".
double ParseDecimal(std::string_view aText) {
  double value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (error != std::errc() || end != aText.data() + aText.size() || !std::isfinite(value) || value < 0)
    return 0;
  return value;
}

// The whole text must be a number that fits an int, otherwise the default is returned; unlike
// ParseDecimal it lets negative numbers through.
int ParseInt(std::string_view aText, int aDefault) {
  int value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (error != std::errc() || end != aText.data() + aText.size()) return aDefault;
  return value;
}

double Number(const kyr::TkyrObjectJSON* aNode, std::string_view aName) {
  return ParseDecimal(MemberText(aNode, aName));
}

// A product of a tick carries binary noise below the grid's decimals; 12 decimals are beyond any grid.
double CleanDecimals(double aValue) {
  return std::round(aValue * 1e12) / 1e12;
}

// A value already on the grid must stay where it is despite the division's rounding error; the slack
// stays below half a unit, so that a value is never moved past a unit to the wrong side.
double GridSlack(double aUnits) {
  // For 3 units the slack is the minimum of 1e-9, for 1,000,000 units it is 1e-6, and from 2.5e11
  // units on it stays at 0.25.
  return std::clamp(aUnits * 1e-12, 1e-9, 0.25);
}

void ReadFilter(TkyrSymbolFilters& aRules, const kyr::TkyrObjectJSON* aFilter) {
  const std::string kind = MemberText(aFilter, "filterType");
  if (kind == "PRICE_FILTER") {
    aRules.TickSize = Number(aFilter, "tickSize");
    // The decimals come from the text, because the double no longer shows how the exchange wrote
    // the tick.
    aRules.TickDecimals = aRules.TickSize > 0 ? GridDecimals(MemberText(aFilter, "tickSize")) : -1;
    aRules.MinPrice = Number(aFilter, "minPrice");
    aRules.MaxPrice = Number(aFilter, "maxPrice");
  } else if (kind == "LOT_SIZE") {
    aRules.StepSize = Number(aFilter, "stepSize");
    aRules.StepDecimals = aRules.StepSize > 0 ? GridDecimals(MemberText(aFilter, "stepSize")) : -1;
    aRules.MinQty = Number(aFilter, "minQty");
    aRules.MaxQty = Number(aFilter, "maxQty");
  } else if (kind == "MARKET_LOT_SIZE") {
    aRules.MarketStepSize = Number(aFilter, "stepSize");
    aRules.MarketMinQty = Number(aFilter, "minQty");
    aRules.MarketMaxQty = Number(aFilter, "maxQty");
  } else if (kind == "NOTIONAL") {
    aRules.MinNotional = Number(aFilter, "minNotional");
    aRules.MaxNotional = Number(aFilter, "maxNotional");
    // The two flags treat a missing member in opposite ways: the minimum applies unless the answer
    // says "false", the maximum only when it says "true".
    aRules.ApplyMinToMarket = MemberText(aFilter, "applyMinToMarket") != "false";
    aRules.ApplyMaxToMarket = MemberText(aFilter, "applyMaxToMarket") == "true";
  } else if (kind == "MIN_NOTIONAL") {
    // Spot's older form names it minNotional, futures' names it notional.
    const double spot = Number(aFilter, "minNotional");
    aRules.MinNotional = spot > 0 ? spot : Number(aFilter, "notional");
    // Without the member the flag keeps its value, which is true after a reset.
    if (const std::string apply = MemberText(aFilter, "applyToMarket"); !apply.empty())
      aRules.ApplyMinToMarket = apply != "false";
  } else if (kind == "PERCENT_PRICE_BY_SIDE") {
    aRules.BidMultiplierUp = Number(aFilter, "bidMultiplierUp");
    aRules.BidMultiplierDown = Number(aFilter, "bidMultiplierDown");
    aRules.AskMultiplierUp = Number(aFilter, "askMultiplierUp");
    aRules.AskMultiplierDown = Number(aFilter, "askMultiplierDown");
  } else if (kind == "PERCENT_PRICE") {
    // One pair of multipliers serves both sides, so later checks can use the bid and ask fields
    // for either form.
    aRules.BidMultiplierUp = aRules.AskMultiplierUp = Number(aFilter, "multiplierUp");
    aRules.BidMultiplierDown = aRules.AskMultiplierDown = Number(aFilter, "multiplierDown");
  } else if (kind == "MAX_NUM_ORDERS") {
    const std::string spot = MemberText(aFilter, "maxNumOrders");
    aRules.MaxNumOrders = ParseInt(spot.empty() ? MemberText(aFilter, "limit") : spot, 0);
  }
}

}  // namespace

// With a tick of 0.5, a price of 10.8 is 21.6 ticks: trDown gives 10.5, trUp and trNearest give
// 11. Without a tick, or for a price that is not above 0, the input comes back unchanged. A price
// under one tick can become 0 with trDown, and under half a tick with trNearest.
double RoundToTick(double aPrice, double aTickSize, TkyrTickRounding aRounding) {
  if (!(aTickSize > 0) || !(aPrice > 0) || !std::isfinite(aPrice)) return aPrice;
  const double ticks = aPrice / aTickSize;
  const double slack = GridSlack(ticks);
  double whole = 0;
  switch (aRounding) {
    case trDown:
      // In binary, 0.3 / 0.1 comes out just below 3, and a bare floor would drop a price already
      // on the grid to 0.2.
      whole = std::floor(ticks + slack);
      break;
    case trUp:
      // A price above 0 rounds up to one tick at least, however small it is against the tick.
      whole = std::max(1.0, std::ceil(ticks - slack));
      break;
    case trNearest:
      whole = std::round(ticks);
      break;
  }
  return CleanDecimals(whole * aTickSize);
}

// A quantity of 0.0129 with a step of 0.001 becomes 0.012. Anything smaller than one step becomes
// 0, so the caller has to check the result.
double RoundToStep(double aQuantity, double aStepSize) {
  if (!(aStepSize > 0) || !(aQuantity > 0) || !std::isfinite(aQuantity)) return aQuantity;
  const double steps = aQuantity / aStepSize;
  return CleanDecimals(std::floor(steps + GridSlack(steps)) * aStepSize);
}

int GridDecimals(std::string_view aText) {
  if (aText.empty() || ParseDecimal(aText) <= 0) return -1;
  const std::size_t point = aText.find('.');
  if (point == std::string_view::npos) return 0;
  // Trailing zeros are dropped but never the point itself, so "1.00" gives 0 decimals.
  std::size_t last = aText.size();
  while (last > point + 1 && aText[last - 1] == '0') --last;
  return static_cast<int>(last - point - 1);
}

// Rounds to nearest: 0.0129 with three decimals is "0.013", more than was asked for, which is why
// quantities go through RoundToStep first. A number too long for the buffer gives "0".
std::string FormatDecimals(double aValue, int aDecimals) {
  aDecimals = std::clamp(aDecimals, 0, 16);
  std::array<char, 64> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), aValue, std::chars_format::fixed, aDecimals);
  if (result.ec != std::errc()) return "0";
  std::string out(text.data(), result.ptr);
  // "-0.00" is no order price.
  if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

// Starts by resetting the whole object, so nothing of an earlier symbol survives, even when the
// result is false. HedgeMode is reset too and is not in this answer, so it must be set after the
// call. aSymbol must not be a view of this object's own Symbol, which the reset clears.
bool TkyrSymbolFilters::Read(std::string_view aExchangeInfo, std::string_view aSymbol) {
  *this = {};
  kyr::TkyrJSON document;
  document.Read(aExchangeInfo);
  const kyr::TkyrObjectJSON* symbols = document.GetNode("symbols");
  if (symbols == nullptr) return false;
  for (std::int64_t i = 0; i < symbols->GetCount(); ++i) {
    const kyr::TkyrObjectJSON* entry = symbols->GetItem(i);
    const std::string name = MemberText(entry, "symbol");
    if (name.empty() || !SameSymbol(name, aSymbol)) continue;
    Symbol = name;
    // COIN-M names it contractStatus.
    Status = MemberText(entry, "status");
    if (Status.empty()) Status = MemberText(entry, "contractStatus");
    PricePrecision = ParseInt(MemberText(entry, "pricePrecision"), -1);
    QuantityPrecision = ParseInt(MemberText(entry, "quantityPrecision"), -1);
    ContractSize = Number(entry, "contractSize");
    BaseAsset = MemberText(entry, "baseAsset");
    QuoteAsset = MemberText(entry, "quoteAsset");
    MarginAsset = MemberText(entry, "marginAsset");
    if (const kyr::TkyrObjectJSON* types = entry->GetNode("orderTypes"); types != nullptr) {
      for (std::int64_t t = 0; t < types->GetCount(); ++t) {
        if (const kyr::TkyrObjectJSON* type = types->GetItem(t); type != nullptr)
          OrderTypes.push_back(type->GetValueText());
      }
    }
    const kyr::TkyrObjectJSON* filters = entry->GetNode("filters");
    // An entry without filters still counts as found; its limits simply stay at 0.
    const std::int64_t count = filters != nullptr ? filters->GetCount() : 0;
    for (std::int64_t f = 0; f < count; ++f) ReadFilter(*this, filters->GetItem(f));
    return true;
  }
  return false;
}

bool TkyrSymbolFilters::AllowsOrderType(std::string_view aType) const {
  // An answer without the list leaves the decision to the exchange.
  return OrderTypes.empty() || std::find(OrderTypes.begin(), OrderTypes.end(), aType) != OrderTypes.end();
}

// When both are known the smaller one wins: a precision of 2 with a tick of "0.10" gives 1
// decimal, and a precision of 1 with a tick of "0.01" gives 1 as well.
int TkyrSymbolFilters::PriceDecimals() const {
  if (PricePrecision >= 0)
    return TickDecimals >= 0 ? std::min(PricePrecision, std::max(TickDecimals, 0)) : PricePrecision;
  return TickDecimals >= 0 ? TickDecimals : 8;
}

// The step's decimals come from LOT_SIZE alone; MARKET_LOT_SIZE sets a step size but no decimals.
int TkyrSymbolFilters::QuantityDecimals() const {
  if (QuantityPrecision >= 0) return QuantityPrecision;
  return StepDecimals >= 0 ? StepDecimals : 8;
}

bool SameSymbol(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLowerCase(std::string(a)) == AsciiLowerCase(std::string(b));
}

// Tests the letter range itself instead of calling tolower, whose result depends on the locale and
// which is undefined for negative char values, as UTF-8 bytes can be.
std::string AsciiLowerCase(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return aText;
}

std::string AsciiUpperCase(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return aText;
}

bool IsSymbolText(std::string_view aSymbol) {
  // The limit of 64 counts bytes, so a name in a script with three bytes per letter reaches it
  // after 21 letters.
  if (aSymbol.empty() || aSymbol.size() > 64 ||
      !kyr::IsValidUTF8Bytes(reinterpret_cast<const std::uint8_t*>(aSymbol.data()), aSymbol.size()))
    return false;
  return std::none_of(aSymbol.begin(), aSymbol.end(), [](char c) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass as controls in the
    // comparison below; the cast keeps letters beyond ASCII acceptable.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F ||
           std::string_view("\"\\/?#&=%@+,;<>[]{}|`'").find(c) != std::string_view::npos;
  });
}

}  // namespace tradebar
