#include "app/uTradeBarOrders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/uTradeBarHelpers.h"
#include "app/uTradeBarINIFiles.h"

namespace tradebar {

namespace {

long double DerivePrice(TkyrTradeBarOrderPrice aKind, TkyrTradeBarOrderOperator aOperator,
                        long double aMargin, long double aLastPrice) {
  switch (aKind) {
    case tbopValue:
      return aMargin;
    case tbopLast:
      if (aOperator == tbomSum) {
        return aLastPrice + aMargin;
      }
      if (aOperator == tbomMinus) {
        return aLastPrice - aMargin;
      }
      return aLastPrice;
  }
  return -1;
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

// Only a price taken from the last one has a direction to flip.
void MakeMarginNonNegative(TkyrTradeBarOrderPrice aKind, TkyrTradeBarOrderOperator& aOperator,
                           long double& aMargin) {
  if (aKind != tbopLast || !(aMargin < 0)) return;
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
  for (int decimals = 2; decimals <= 18; ++decimals) {
    std::snprintf(buffer.data(), buffer.size(), "%.*Lf", decimals, aValue);
    if (std::fabs(std::strtold(buffer.data(), nullptr) - aValue) <= tolerance) break;
  }
  std::string text = buffer.data();
  if (text.starts_with("-") && std::strtold(text.c_str(), nullptr) == 0) text.erase(0, 1);  // no "-0.00"
  return text;
}

long double TkyrTradeBarOrder::GetLimitPrice(long double aLastPrice) const {
  return DerivePrice(LimitPrice, LimitPriceOperator, LimitPriceMargin, aLastPrice);
}

long double TkyrTradeBarOrder::GetStopPrice(long double aLastPrice) const {
  return DerivePrice(StopPrice, StopPriceOperator, StopPriceMargin, aLastPrice);
}

void TkyrTradeBarOrder::LoadSettings() {
  const TkyrTradeBarINIFile& file = GetTradeBarINIFile();
  Description = file.ReadString(ID, "Description", "");
  OrderType = ReadByte<TkyrTradeBarOrderType>(file, ID, "OrderType");
  Side = ReadByte<TkyrTradeBarOrderSide>(file, ID, "Side");
  Confirmation = file.ReadBool(ID, "Confirmation", true);
  if (OrderType == tbotStop || OrderType == tbotStopLimit) {
    StopPrice = ReadByte<TkyrTradeBarOrderPrice>(file, ID, "StopPrice");
    StopPriceOperator = ReadByte<TkyrTradeBarOrderOperator>(file, ID, "StopPriceOperator");
    StopPriceMargin = ReadMargin(file, ID, "StopPriceMargin");
    MakeMarginNonNegative(StopPrice, StopPriceOperator, StopPriceMargin);
  }
  if (OrderType == tbotLimit || OrderType == tbotStopLimit) {
    LimitPrice = ReadByte<TkyrTradeBarOrderPrice>(file, ID, "LimitPrice");
    LimitPriceOperator = ReadByte<TkyrTradeBarOrderOperator>(file, ID, "LimitPriceOperator");
    LimitPriceMargin = ReadMargin(file, ID, "LimitPriceMargin");
    MakeMarginNonNegative(LimitPrice, LimitPriceOperator, LimitPriceMargin);
  }
  ReduceOnly = file.ReadBool(ID, "ReduceOnly", DefaultReduceOnly(OrderType));
}

void TkyrTradeBarOrder::SaveSettings() {
  TkyrTradeBarINIFile& file = GetTradeBarINIFile();
  file.WriteString(ID, "Description", Description);
  file.WriteInteger(ID, "OrderType", OrderType);
  file.WriteInteger(ID, "Side", Side);
  file.WriteBool(ID, "Confirmation", Confirmation);
  file.WriteBool(ID, "ReduceOnly", ReduceOnly);
  if (OrderType == tbotStop || OrderType == tbotStopLimit) {
    file.WriteInteger(ID, "StopPrice", StopPrice);
    file.WriteInteger(ID, "StopPriceOperator", StopPriceOperator);
    file.WriteString(ID, "StopPriceMargin", TradeBarFormatMargin(StopPriceMargin));
  }
  if (OrderType == tbotLimit || OrderType == tbotStopLimit) {
    file.WriteInteger(ID, "LimitPrice", LimitPrice);
    file.WriteInteger(ID, "LimitPriceOperator", LimitPriceOperator);
    file.WriteString(ID, "LimitPriceMargin", TradeBarFormatMargin(LimitPriceMargin));
  }
}

TkyrTradeBarOrders::TkyrTradeBarOrders(std::int16_t aSize) {
  for (int i = 0; i < aSize; ++i) {
    auto order = std::make_unique<TkyrTradeBarOrder>();
    order->ID = "Order" + std::to_string(i + 1);
    FOrders.push_back(std::move(order));
  }
}

TkyrTradeBarOrders::~TkyrTradeBarOrders() {
  while (!FOrders.empty()) {
    FOrders.pop_back();
  }
}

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
  static TkyrTradeBarOrders orders(8);
  return orders;
}

}  // namespace tradebar
