/*
 * Turns an order button's stored definition into limit and stop prices, and moves that definition
 * between memory and its section of the settings file. Loading reads the order type first, because
 * the type decides which price blocks are read and what a missing ReduceOnly means; saving follows
 * the same split. Both price families end in one calculation, which takes a quote and a tick size
 * and answers with a price, 0 for a source that is not known, or -1 for a definition it cannot
 * interpret. Unknown bytes and words from a hand-edited file are carried along rather than
 * corrected, so the price calculation can reject them. One shared collection owns the definitions
 * and hands out plain pointers to them.
 */
#include "app/uTradeBarOrders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "app/uTradeBarHelpers.h"
#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarSymbolRules.h"

namespace tradebar {

namespace {

// A fixed value returns at once, so its unit and operator play no part. Otherwise the source gives
// a base, the unit turns the margin into an offset in price units, and the operator applies it.
// With Last 50000, a margin of 0.5 percent is 250, so tbomSum gives 50250 and tbomMinus 49750.
long double DerivePrice(TkyrTradeBarOrderPrice aKind, TkyrTradeBarOrderOperator aOperator,
                        TkyrTradeBarMarginUnit aUnit, long double aMargin, const TkyrTradeBarQuote& aQuote,
                        long double aTickSize) {
  long double base = 0;
  switch (aKind) {
    case tbopValue:
      return aMargin;
    case tbopLast:
      base = aQuote.Last;
      break;
    case tbopBid:
      base = aQuote.Bid;
      break;
    case tbopAsk:
      base = aQuote.Ask;
      break;
    case tbopMid:
      // One missing side would halve the mid instead of leaving it unknown, so both must be above
      // 0.
      base = aQuote.Bid > 0 && aQuote.Ask > 0 ? (aQuote.Bid + aQuote.Ask) / 2 : 0;
      break;
    case tbopFromKeys:
    default:
      return -1;
  }
  long double offset = 0;
  switch (aUnit) {
    case tbmuPrice:
      offset = aMargin;
      break;
    case tbmuTicks:
      if (!(aTickSize > 0)) return 0;
      offset = aMargin * aTickSize;
      break;
    case tbmuPercent:
      offset = base * aMargin / 100;
      break;
    default:
      return -1;
  }
  // Tested only after the unit, so that an unknown unit gives -1 even while the source has no
  // price yet.
  if (!(base > 0)) return 0;
  if (aOperator == tbomSum) return base + offset;
  if (aOperator == tbomMinus) return base - offset;
  return base;
}

constexpr std::array<std::pair<TkyrTradeBarOrderPrice, const char*>, 4> kSourceWords = {
    {{tbopLast, "Last"}, {tbopBid, "Bid"}, {tbopAsk, "Ask"}, {tbopMid, "Mid"}}};
constexpr std::array<std::pair<TkyrTradeBarMarginUnit, const char*>, 3> kUnitWords = {
    {{tbmuPrice, "Price"}, {tbmuTicks, "Ticks"}, {tbmuPercent, "Percent"}}};

// A kind the file cannot name (read from a hand-edited file) is written back as it was read.
bool NeedsNewKeys(TkyrTradeBarOrderPrice aKind, TkyrTradeBarMarginUnit aUnit) {
  // A fixed value never needs the new keys, whatever its unit says, because the unit is ignored
  // for it.
  return aKind == tbopBid || aKind == tbopAsk || aKind == tbopMid ||
         (aKind == tbopLast && aUnit != tbmuPrice);
}

template <typename TEnum, std::size_t N>
std::string WordOf(const std::array<std::pair<TEnum, const char*>, N>& aWords, TEnum aValue) {
  for (const auto& [value, word] : aWords) {
    if (value == aValue) return word;
  }
  // The number is no word of the table, so reading it back gives the unknown value again: a unit
  // of 255 is written as "255" and loads as 255.
  return std::to_string(static_cast<int>(aValue));
}

// An unknown word keeps aUnknown, so that planning refuses the definition instead of guessing.
template <typename TEnum, std::size_t N>
TEnum ValueOf(const std::array<std::pair<TEnum, const char*>, N>& aWords, const std::string& aWord,
              TEnum aUnknown) {
  for (const auto& [value, word] : aWords) {
    // Compared without regard to ASCII case, so a hand-typed "bid" is taken for "Bid".
    if (SameSymbol(aWord, word)) return value;
  }
  return aUnknown;
}

template <typename TEnum>
TEnum ReadByte(const TkyrTradeBarINIFile& aFile, const std::string& aSection, const char* aKey) {
  // Kept as read, one byte wide: the value decides later whether the definition does anything.
  return static_cast<TEnum>(static_cast<std::uint8_t>(aFile.ReadInteger(aSection, aKey, 0)));
}

long double ReadMargin(const TkyrTradeBarINIFile& aFile, const std::string& aSection, const char* aKey) {
  const std::string text = aFile.ReadString(aSection, aKey, "0.00");
  try {
    return TradeBarStrToFloat(text);
  } catch (const TkyrTradeBarConvertError& error) {
    std::cerr << "tradebar: settings [" << aSection << "] " << aKey << ": " << error.what()
              << "; using 0.00\n";
    return 0;
  }
}

void ReadPrice(const TkyrTradeBarINIFile& aFile, const std::string& aSection, const std::string& aKey,
               TkyrTradeBarOrderPrice& aKind, TkyrTradeBarMarginUnit& aUnit) {
  aKind = ReadByte<TkyrTradeBarOrderPrice>(aFile, aSection, aKey.c_str());
  aUnit = tbmuPrice;
  // Only the two kinds older bars wrote stand on their own; every other source comes from the new keys.
  if (aKind == tbopFromKeys) {
    // A missing or unknown source leaves tbopFromKeys in place, for which the price calculation
    // returns -1.
    aKind = ValueOf(kSourceWords, aFile.ReadString(aSection, aKey + "Source", ""), tbopFromKeys);
    aUnit = ValueOf(kUnitWords, aFile.ReadString(aSection, aKey + "Unit", "Price"),
                    static_cast<TkyrTradeBarMarginUnit>(255));
  }
}

void WritePrice(TkyrTradeBarINIFile& aFile, const std::string& aSection, const std::string& aKey,
                TkyrTradeBarOrderPrice aKind, TkyrTradeBarMarginUnit aUnit) {
  // This branch also takes tbopFromKeys itself, left over from a source word that was not
  // recognised: the 5 is written again and the two word keys keep their text.
  if (!NeedsNewKeys(aKind, aUnit)) {
    aFile.WriteInteger(aSection, aKey, aKind);
    // The old form alone, as an older bar writes it; keys of a kind this bar cannot name stay as found.
    if (aKind == tbopValue || aKind == tbopLast) {
      aFile.DeleteKey(aSection, aKey + "Source");
      aFile.DeleteKey(aSection, aKey + "Unit");
    }
    return;
  }
  aFile.WriteInteger(aSection, aKey, tbopFromKeys);
  aFile.WriteString(aSection, aKey + "Source", WordOf(kSourceWords, aKind));
  aFile.WriteString(aSection, aKey + "Unit", WordOf(kUnitWords, aUnit));
}

// A fixed price has no direction to flip.
void MakeMarginNonNegative(TkyrTradeBarOrderPrice aKind, TkyrTradeBarOrderOperator& aOperator,
                           long double& aMargin) {
  // Written as a negated comparison so that a margin that is not a number is left alone as well. A
  // margin of -5 with tbomSum becomes 5 with tbomMinus, which is the same price.
  if (aKind == tbopValue || !(aMargin < 0)) return;
  if (aOperator == tbomSum) {
    aOperator = tbomMinus;
  } else if (aOperator == tbomMinus) {
    aOperator = tbomSum;
  } else {
    return;  // an unknown operator ignores the margin anyway
  }
  aMargin = -aMargin;
}

}  // namespace

bool DefaultReduceOnly(TkyrTradeBarOrderType aType) {
  return aType == tbotStop || aType == tbotStopLimit;
}

std::string TradeBarFormatMargin(long double aValue) {
  if (!std::isfinite(aValue)) return TradeBarFormatFloat(0, "0.00");
  // The fewest decimals that give the value back as typed: a text of up to 15 significant digits.
  const long double tolerance = std::max(std::fabs(aValue) * 1e-15L, 1e-18L);
  std::array<char, 128> buffer{};
  // Stops at the first text that reads back close enough: 0.00012 fails with two, three and four
  // decimals and passes with five. A value that never passes keeps 18 decimals.
  for (int decimals = 2; decimals <= 18; ++decimals) {
    std::snprintf(buffer.data(), buffer.size(), "%.*Lf", decimals, aValue);
    if (std::fabs(std::strtold(buffer.data(), nullptr) - aValue) <= tolerance) break;
  }
  std::string text = buffer.data();
  if (text.starts_with("-") && std::strtold(text.c_str(), nullptr) == 0) text.erase(0, 1);  // no "-0.00"
  return text;
}

long double TkyrTradeBarOrder::GetLimitPrice(long double aLastPrice) const {
  // The old form: a price from the last one may go to 0 or below; planning refuses it there.
  if (LimitPrice == tbopLast && LimitPriceUnit == tbmuPrice)
    return LimitPriceOperator == tbomSum     ? aLastPrice + LimitPriceMargin
           : LimitPriceOperator == tbomMinus ? aLastPrice - LimitPriceMargin
                                             : aLastPrice;
  // Only the last price is known here, so a bid, ask or mid source gives 0, and so does a margin
  // in ticks. A percentage of the last price still works: 100 plus 1 percent is 101.
  return GetLimitPrice(TkyrTradeBarQuote{aLastPrice, 0, 0}, 0);
}

long double TkyrTradeBarOrder::GetStopPrice(long double aLastPrice) const {
  if (StopPrice == tbopLast && StopPriceUnit == tbmuPrice)
    return StopPriceOperator == tbomSum     ? aLastPrice + StopPriceMargin
           : StopPriceOperator == tbomMinus ? aLastPrice - StopPriceMargin
                                            : aLastPrice;
  return GetStopPrice(TkyrTradeBarQuote{aLastPrice, 0, 0}, 0);
}

long double TkyrTradeBarOrder::GetLimitPrice(const TkyrTradeBarQuote& aQuote, long double aTickSize) const {
  return DerivePrice(LimitPrice, LimitPriceOperator, LimitPriceUnit, LimitPriceMargin, aQuote, aTickSize);
}

long double TkyrTradeBarOrder::GetStopPrice(const TkyrTradeBarQuote& aQuote, long double aTickSize) const {
  return DerivePrice(StopPrice, StopPriceOperator, StopPriceUnit, StopPriceMargin, aQuote, aTickSize);
}

// Looks only at the prices the order type uses, so a source left in the fields of a market order
// does not count.
bool TkyrTradeBarOrder::UsesNewPriceKeys() const {
  const bool limit = OrderType == tbotLimit || OrderType == tbotStopLimit;
  const bool stop = OrderType == tbotStop || OrderType == tbotStopLimit;
  return (limit && NeedsNewKeys(LimitPrice, LimitPriceUnit)) ||
         (stop && NeedsNewKeys(StopPrice, StopPriceUnit));
}

// Prices the loaded type does not use are neither read nor reset, so an object loaded a second
// time keeps their earlier values. ID must be set before the call, since it names the section.
void TkyrTradeBarOrder::LoadSettings() {
  const TkyrTradeBarINIFile& file = GetTradeBarINIFile();
  Description = file.ReadString(ID, "Description", "");
  OrderType = ReadByte<TkyrTradeBarOrderType>(file, ID, "OrderType");
  Side = ReadByte<TkyrTradeBarOrderSide>(file, ID, "Side");
  Confirmation = file.ReadBool(ID, "Confirmation", true);
  if (OrderType == tbotStop || OrderType == tbotStopLimit) {
    ReadPrice(file, ID, "StopPrice", StopPrice, StopPriceUnit);
    StopPriceOperator = ReadByte<TkyrTradeBarOrderOperator>(file, ID, "StopPriceOperator");
    StopPriceMargin = ReadMargin(file, ID, "StopPriceMargin");
    // Needs the kind, the operator and the margin already loaded, as it may change the last two
    // together.
    MakeMarginNonNegative(StopPrice, StopPriceOperator, StopPriceMargin);
  }
  if (OrderType == tbotLimit || OrderType == tbotStopLimit) {
    ReadPrice(file, ID, "LimitPrice", LimitPrice, LimitPriceUnit);
    LimitPriceOperator = ReadByte<TkyrTradeBarOrderOperator>(file, ID, "LimitPriceOperator");
    LimitPriceMargin = ReadMargin(file, ID, "LimitPriceMargin");
    MakeMarginNonNegative(LimitPrice, LimitPriceOperator, LimitPriceMargin);
  }
  // Has to follow OrderType, from which the default for a missing key is derived.
  ReduceOnly = file.ReadBool(ID, "ReduceOnly", DefaultReduceOnly(OrderType));
}

void TkyrTradeBarOrder::SaveSettings() {
  SaveTo(GetTradeBarINIFile());
}

// Price keys the current type does not use are left in the file as they are. ReduceOnly is written
// out in full, so after a save the default by type no longer applies to this section.
void TkyrTradeBarOrder::SaveTo(TkyrTradeBarINIFile& file) const {
  file.WriteString(ID, "Description", Description);
  file.WriteInteger(ID, "OrderType", OrderType);
  file.WriteInteger(ID, "Side", Side);
  file.WriteBool(ID, "Confirmation", Confirmation);
  file.WriteBool(ID, "ReduceOnly", ReduceOnly);
  if (OrderType == tbotStop || OrderType == tbotStopLimit) {
    WritePrice(file, ID, "StopPrice", StopPrice, StopPriceUnit);
    file.WriteInteger(ID, "StopPriceOperator", StopPriceOperator);
    file.WriteString(ID, "StopPriceMargin", TradeBarFormatMargin(StopPriceMargin));
  }
  if (OrderType == tbotLimit || OrderType == tbotStopLimit) {
    WritePrice(file, ID, "LimitPrice", LimitPrice, LimitPriceUnit);
    file.WriteInteger(ID, "LimitPriceOperator", LimitPriceOperator);
    file.WriteString(ID, "LimitPriceMargin", TradeBarFormatMargin(LimitPriceMargin));
  }
}

TkyrTradeBarOrders::TkyrTradeBarOrders(std::int16_t aSize) {
  for (int i = 0; i < aSize; ++i) {
    auto order = std::make_unique<TkyrTradeBarOrder>();
    // Sections count from 1 while indexes count from 0: GetOrder(0) is "Order1".
    order->ID = "Order" + std::to_string(i + 1);
    FOrders.push_back(std::move(order));
  }
}

TkyrTradeBarOrders::~TkyrTradeBarOrders() {
  // Removes the definitions from the back, so they are destroyed in reverse order of creation.
  while (!FOrders.empty()) {
    FOrders.pop_back();
  }
}

// The collection keeps ownership. The pointer stays valid for the collection's lifetime, because
// the list changes only in the constructor and the destructor.
TkyrTradeBarOrder* TkyrTradeBarOrders::GetOrder(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) {
    return nullptr;
  }
  return FOrders[static_cast<std::size_t>(aIndex)].get();
}

void TkyrTradeBarOrders::LoadSettings() {
  for (const auto& order : FOrders) {
    order->LoadSettings();
  }
}

TkyrTradeBarOrders& GetTradeBarOrders() {
  // Creating the collection reads no settings; the definitions hold their defaults until
  // LoadSettings is called.
  static TkyrTradeBarOrders orders(8);
  return orders;
}

}  // namespace tradebar
