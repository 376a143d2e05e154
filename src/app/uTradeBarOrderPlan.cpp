#include "app/uTradeBarOrderPlan.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <tuple>

#include "app/uTradeBarHelpers.h"

namespace tradebar {

namespace {

// Without an exponent or trailing zeros: how a sentence names a number ("0.0001", "5", "49950.5").
std::string Short(double aValue) {
  std::array<char, 96> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), aValue, std::chars_format::fixed, 12);
  if (result.ec != std::errc()) return "?";
  std::string out(text.data(), result.ptr);
  if (out.find('.') != std::string::npos) {
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
  }
  return out == "-0" ? "0" : out;
}

std::string Base36(std::uint64_t aValue) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[aValue % 36]);
    aValue /= 36;
  } while (aValue != 0);
  return out;
}

// Whole units of aStep within a millionth of one.
bool OnGrid(double aValue, double aStep) {
  if (!(aStep > 0)) return true;
  const double units = aValue / aStep;
  return std::fabs(units - std::round(units)) <= 1e-6 * std::max(1.0, std::fabs(units) * 1e-9);
}

double Snap(double aValue, double aStep) {
  if (!(aStep > 0)) return aValue;
  return std::round(std::round(aValue / aStep) * aStep * 1e12) / 1e12;
}

std::string ExchangeTypeOf(TkyrBinanceMarket aMarket, TkyrTradeBarOrderType aType) {
  const bool spot = aMarket == bmSpot;
  switch (aType) {
    case tbotMarket:
      return "MARKET";
    case tbotLimit:
      return "LIMIT";
    case tbotStop:
      return spot ? "STOP_LOSS" : "STOP_MARKET";
    case tbotStopLimit:
      return spot ? "STOP_LOSS_LIMIT" : "STOP";
    case tbotNone:
      break;
  }
  return {};
}

bool HasLimit(TkyrTradeBarOrderType aType) {
  return aType == tbotLimit || aType == tbotStopLimit;
}

bool HasStop(TkyrTradeBarOrderType aType) {
  return aType == tbotStop || aType == tbotStopLimit;
}

TkyrOrderPlanning Refuse(std::string aSentence) {
  TkyrOrderPlanning planning;
  planning.Refusal = std::move(aSentence);
  return planning;
}

// Moves a price onto the tick and checks it against the price filter; the refusal when it fails.
std::string CheckPrice(const char* aWhat, double& aPrice, TkyrTickRounding aRounding,
                       const TkyrSymbolFilters& aRules) {
  if (!(aPrice > 0) || !std::isfinite(aPrice))
    return std::string("The ") + aWhat + " " + Short(aPrice) + " is not above 0.";
  aPrice = RoundToTick(aPrice, aRules.TickSize, aRounding);
  if (aRules.MinPrice > 0 && aPrice < aRules.MinPrice)
    return std::string("The ") + aWhat + " " + Short(aPrice) + " is below " + aRules.Symbol +
           "'s minimum price " + Short(aRules.MinPrice) + ".";
  if (aRules.MaxPrice > 0 && aPrice > aRules.MaxPrice)
    return std::string("The ") + aWhat + " " + Short(aPrice) + " is above " + aRules.Symbol +
           "'s maximum price " + Short(aRules.MaxPrice) + ".";
  return {};
}

}  // namespace

std::string GetTradeBarSideText(TkyrTradeBarOrderSide aSide) {
  if (aSide == tbosBuy) return "BUY";
  if (aSide == tbosSell) return "SELL";
  return {};
}

std::string GetTradeBarOrderTypeText(TkyrTradeBarOrderType aType) {
  switch (aType) {
    case tbotMarket:
      return "MARKET";
    case tbotLimit:
      return "LIMIT";
    case tbotStop:
      return "STOP";
    case tbotStopLimit:
      return "STOP LIMIT";
    case tbotNone:
      break;
  }
  return {};
}

std::string NewTradeBarClientOrderId() {
  static const std::string prefix = [] {
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return "tb" + Base36(static_cast<std::uint64_t>(start)) + "-" +
           Base36(static_cast<std::uint64_t>(getpid())) + "-";
  }();
  static std::atomic<std::uint64_t> counter{0};
  // "tb" + 8 + "-" + at most 5 + "-" + the counter: well within 36 characters.
  return prefix + Base36(++counter);
}

std::string TkyrOrderPlan::Describe() const {
  std::string text = SideText() + " " + TypeText() + " " + QuantityText + " " + Symbol;
  switch (Type) {
    case tbotLimit:
      text += " at " + LimitPriceText;
      break;
    case tbotStop:
      text += " stop " + StopPriceText;
      break;
    case tbotStopLimit:
      text += " stop " + StopPriceText + " limit " + LimitPriceText;
      break;
    case tbotMarket:
    case tbotNone:
      break;
  }
  return text;
}

TkyrOrderPlanning PlanTradeBarOrder(TkyrBinanceMarket aMarket, const TkyrSymbolFilters& aRules,
                                    TkyrTradeBarOrderSide aSide, TkyrTradeBarOrderType aType,
                                    double aQuantity, double aLimit, double aStop, bool aReduceOnly,
                                    double aLast) {
  if (aMarket == bmNone || aRules.Symbol.empty()) return Refuse("Not logged in: nothing can be sent.");
  const std::string& symbol = aRules.Symbol;
  if (!aRules.IsTrading()) return Refuse(symbol + " is not trading now (status " + aRules.Status + ").");
  if (aMarket != bmSpot && aRules.HedgeMode) {
    return Refuse(
        "The futures account is in hedge mode, and the bar trades one-way (positionSide=BOTH): switch the "
        "position mode to one-way to trade from the bar.");
  }
  TkyrOrderPlan plan;
  plan.Market = aMarket;
  plan.Symbol = symbol;
  plan.Type = aType;
  plan.Side = aSide;
  plan.ExchangeType = ExchangeTypeOf(aMarket, aType);
  plan.Conditional = aMarket != bmSpot && HasStop(aType);
  plan.ReduceOnly = aMarket != bmSpot && aReduceOnly;
  if (!aRules.AllowsOrderType(plan.ExchangeType))
    return Refuse(symbol + " does not take " + plan.ExchangeType + " orders.");

  // The size.
  const bool market = aType == tbotMarket;
  if (!(aQuantity > 0) || !std::isfinite(aQuantity))
    return Refuse("Size " + Short(aQuantity) + " must be above 0.");
  const double minQty = market && aRules.MarketMinQty > 0 ? aRules.MarketMinQty : aRules.MinQty;
  const double maxQty = market && aRules.MarketMaxQty > 0 ? aRules.MarketMaxQty : aRules.MaxQty;
  const double step = market && aRules.MarketStepSize > 0 ? aRules.MarketStepSize : aRules.StepSize;
  if (minQty > 0 && aQuantity < minQty * (1 - 1e-12))
    return Refuse("Size " + Short(aQuantity) + " is below " + symbol + "'s minimum " + Short(minQty) + ".");
  if (maxQty > 0 && aQuantity > maxQty * (1 + 1e-12))
    return Refuse("Size " + Short(aQuantity) + " is above " + symbol + "'s maximum " + Short(maxQty) + ".");
  if (!OnGrid(aQuantity, step))
    return Refuse("Size " + Short(aQuantity) + " is not a multiple of " + symbol + "'s step " + Short(step) +
                  ".");
  plan.Quantity = Snap(aQuantity, step);
  plan.QuantityText = aRules.QuantityText(plan.Quantity);

  // The prices, on the tick: a buy limit never pays more than asked, a sell limit never takes less.
  if (HasLimit(aType)) {
    plan.LimitPrice = aLimit;
    if (std::string refusal =
            CheckPrice("limit price", plan.LimitPrice, aSide == tbosSell ? trUp : trDown, aRules);
        !refusal.empty())
      return Refuse(refusal);
    plan.LimitPriceText = aRules.PriceText(plan.LimitPrice);
  }
  if (HasStop(aType)) {
    plan.StopPrice = aStop;
    if (std::string refusal = CheckPrice("stop price", plan.StopPrice, trNearest, aRules); !refusal.empty())
      return Refuse(refusal);
    plan.StopPriceText = aRules.PriceText(plan.StopPrice);
  }

  // The order's value. A limit price is what the exchange checks it at; a market order is valued at the
  // exchange's average (spot) or mark (futures) price, which the bar does not have: it warns only.
  // Reduce-only futures orders are exempt, and coin-margined contracts have no notional filter.
  const bool notionalApplies = !(aMarket == bmCOIN) && !plan.ReduceOnly;
  if (notionalApplies && HasLimit(aType)) {
    const double value = plan.Quantity * plan.LimitPrice;
    if (aRules.MinNotional > 0 && value < aRules.MinNotional * (1 - 1e-12)) {
      return Refuse("Order value " + Short(value) + " is below " + symbol + "'s minimum " +
                    Short(aRules.MinNotional) + ".");
    }
    if (aRules.MaxNotional > 0 && value > aRules.MaxNotional * (1 + 1e-12)) {
      return Refuse("Order value " + Short(value) + " is above " + symbol + "'s maximum " +
                    Short(aRules.MaxNotional) + ".");
    }
  } else if (notionalApplies && aRules.MinNotional > 0 && aRules.ApplyMinToMarket) {
    const double reference = aType == tbotStop ? plan.StopPrice : aLast;
    if (reference > 0 && plan.Quantity * reference < aRules.MinNotional) {
      plan.Warnings.push_back("Its value, about " + Short(plan.Quantity * reference) + ", is below " +
                              symbol + "'s minimum " + Short(aRules.MinNotional) +
                              ": the exchange may refuse it.");
    } else if (reference <= 0) {
      plan.Warnings.push_back("The exchange checks its value against the minimum " +
                              Short(aRules.MinNotional) + " at its own price.");
    }
  }
  // The price band around the exchange's average price, estimated at the last price.
  const double up = aSide == tbosBuy ? aRules.BidMultiplierUp : aRules.AskMultiplierUp;
  const double down = aSide == tbosBuy ? aRules.BidMultiplierDown : aRules.AskMultiplierDown;
  if (HasLimit(aType) && aLast > 0 && (up > 0 || down > 0)) {
    const double high = up > 0 ? aLast * up : 0;
    const double low = aLast * down;
    if ((high > 0 && plan.LimitPrice > high) || plan.LimitPrice < low) {
      plan.Warnings.push_back("The limit price " + plan.LimitPriceText + " is outside " + Short(low) +
                              " to " + Short(high) + " around the last price: the exchange may refuse it.");
    }
  }
  if (aRules.MaxNumOrders > 0 && aType != tbotMarket) {
    plan.Warnings.push_back("The exchange takes at most " + std::to_string(aRules.MaxNumOrders) +
                            " open orders for " + symbol + ".");
  }
  plan.ClientOrderId = NewTradeBarClientOrderId();
  TkyrOrderPlanning planning;
  planning.Plan = std::move(plan);
  return planning;
}

TkyrOrderPlanning PlanTradeBarOrder(const TkyrOrderPlanInput& aInput) {
  const TkyrTradeBarOrder* definition = aInput.Definition;
  const std::string& button = aInput.ButtonName;
  if (definition == nullptr) return Refuse(button + " has no order definition.");
  if (definition->Side != tbosBuy && definition->Side != tbosSell) {
    return Refuse(button + " has no valid side (" + std::to_string(static_cast<int>(definition->Side)) +
                  "): edit the button.");
  }
  const TkyrTradeBarOrderType type = definition->OrderType;
  if (type == tbotNone) return Refuse(button + " has no order type: edit the button.");
  if (GetTradeBarOrderTypeText(type).empty()) {
    return Refuse(button + " has no valid order type (" + std::to_string(static_cast<int>(type)) +
                  "): edit the button.");
  }
  for (const auto& [needed, kind, what] : {std::tuple{HasLimit(type), definition->LimitPrice, "limit"},
                                           std::tuple{HasStop(type), definition->StopPrice, "stop"}}) {
    if (needed && kind != tbopValue && kind != tbopLast) {
      return Refuse(button + " has no valid " + what + " price kind (" +
                    std::to_string(static_cast<int>(kind)) + "): edit the button.");
    }
  }

  if (aInput.SizeText.find_first_not_of(" \t") == std::string::npos) return Refuse("Enter the order size.");
  long double size = 0;
  try {
    size = TradeBarStrToFloat(aInput.SizeText);
  } catch (const TkyrTradeBarConvertError&) {
    return Refuse("Size \"" + aInput.SizeText + "\" is not a number.");
  }
  long double last = 0;
  bool haveLast = false;
  try {
    last = TradeBarStrToFloat(aInput.LastText);
    haveLast = last > 0;
  } catch (const TkyrTradeBarConvertError&) {
  }
  const bool followsLast = (HasLimit(type) && definition->LimitPrice == tbopLast) ||
                           (HasStop(type) && definition->StopPrice == tbopLast);
  if (followsLast && !haveLast) return Refuse("No last price yet: " + button + "'s prices follow it.");
  const long double limit = HasLimit(type) ? definition->GetLimitPrice(last) : 0;
  const long double stop = HasStop(type) ? definition->GetStopPrice(last) : 0;
  return PlanTradeBarOrder(aInput.Market, aInput.Rules, definition->Side, type, static_cast<double>(size),
                           static_cast<double>(limit), static_cast<double>(stop), definition->ReduceOnly,
                           haveLast ? static_cast<double>(last) : 0);
}

}  // namespace tradebar
