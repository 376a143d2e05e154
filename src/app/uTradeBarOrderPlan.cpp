/*
 * Turns a button's order definition, the typed size and the latest prices into either a complete
 * order plan or a sentence saying why there is none. The button overload of PlanTradeBarOrder
 * checks the definition, works out the prices and has SizeOrder turn the size into a quantity; the
 * other overload holds the result against the symbol's filters and fills in the plan.
 * PreviewTradeBarSize runs the same path for both sides, so it shows what an order would get.
 * Nothing is sent from here, and the state kept between calls is the client order id's prefix and
 * counter.
 */
#include "app/uTradeBarOrderPlan.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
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
  // Twelve decimals no longer fit in 96 characters from about 1e83 up; such a value reads "?"
  // instead of being cut short.
  if (result.ec != std::errc()) return "?";
  std::string out(text.data(), result.ptr);
  // Infinity and NaN are written as words without a point and must skip the trimming. A number
  // goes from "5.000000000000" to "5." and then to "5".
  if (out.find('.') != std::string::npos) {
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') out.pop_back();
  }
  // A tiny negative such as -1e-13 rounds to "-0.000000000000" and is trimmed to "-0", which would
  // look odd in a sentence.
  return out == "-0" ? "0" : out;
}

std::string Base36(std::uint64_t aValue) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The loop runs at least once so that 0 gives "0" and not an empty text. Digits come out lowest
  // first and are put in front: 71 gives "z", then "1z".
  do {
    out.insert(out.begin(), kDigits[aValue % 36]);
    aValue /= 36;
  } while (aValue != 0);
  return out;
}

// Whole units of aStep within a millionth of one.
bool OnGrid(double aValue, double aStep) {
  // A step of 0 means the symbol sets no grid, so every value passes.
  if (!(aStep > 0)) return true;
  const double units = aValue / aStep;
  // The slack absorbs binary division: 0.3 / 0.1 is slightly under 3 and still passes, while 0.25
  // / 0.1 = 2.5 fails. Above 1e9 units the slack grows with the count, because a double's own
  // error grows too.
  return std::fabs(units - std::round(units)) <= 1e-6 * std::max(1.0, std::fabs(units) * 1e-9);
}

double Snap(double aValue, double aStep) {
  if (!(aStep > 0)) return aValue;
  // The inner rounding picks the whole number of steps, the outer one clears the noise of
  // multiplying back: 3 * 0.1 is 0.30000000000000004 and becomes 0.3.
  return std::round(std::round(aValue / aStep) * aStep * 1e12) / 1e12;
}

// The same order type has different names on spot and futures. Note that "STOP" on futures is the
// stop-limit order, not the plain stop. An unknown type gives an empty name.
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
  // Written as "not above 0" so that NaN, which fails every comparison, is refused as well.
  if (!(aPrice > 0) || !std::isfinite(aPrice))
    return std::string("The ") + aWhat + " " + Short(aPrice) + " is not above 0.";
  // Rounding comes before the limits are checked, so that they are applied to the price that goes
  // into the plan. The caller's variable is changed even when a refusal follows.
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
  // There is no default case: a number outside the enum falls through to the empty text, and the
  // button overload of PlanTradeBarOrder relies on that to detect an invalid type.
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
  // Built once per process, on the first call. The start time separates one run from the next, and
  // the process id separates two programs started in the same millisecond.
  static const std::string prefix = [] {
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return "tb" + Base36(static_cast<std::uint64_t>(start)) + "-" +
           Base36(static_cast<std::uint64_t>(getpid())) + "-";
  }();
  // Atomic, so that calls from several threads get different ids. The first id ends in "1".
  static std::atomic<std::uint64_t> counter{0};
  // "tb" + 8 + "-" + at most 5 + "-" + the counter: well within 36 characters.
  return prefix + Base36(++counter);
}

// An order sent by amount is named by the typed size, such as "250 USDT", because its quantity is
// only the bar's estimate. In other orders the quantity is exact and is shown.
std::string TkyrOrderPlan::Describe() const {
  std::string text = SideText() + " " + TypeText() + " " +
                     (QuoteOrderQtyText.empty() ? QuantityText : SizeTyped) + " " + Symbol;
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

// The checks run in order and the first failure ends the planning with its sentence. Warnings
// gather in the plan and do not stop it. A price of 0 in aLast means that the last price is not
// known.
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
  // Spot has no reduce-only orders, so the flag is dropped there. The plan's flag, not the
  // argument, decides the notional exemption below.
  plan.ReduceOnly = aMarket != bmSpot && aReduceOnly;
  if (!aRules.AllowsOrderType(plan.ExchangeType))
    return Refuse(symbol + " does not take " + plan.ExchangeType + " orders.");

  // The size.
  const bool market = aType == tbotMarket;
  if (!(aQuantity > 0) || !std::isfinite(aQuantity))
    return Refuse("Size " + Short(aQuantity) + " must be above 0.");
  // Market orders can have their own lot limits. Each of the three values falls back separately to
  // the general one when the market value is 0, that is, not set.
  const double minQty = market && aRules.MarketMinQty > 0 ? aRules.MarketMinQty : aRules.MinQty;
  const double maxQty = market && aRules.MarketMaxQty > 0 ? aRules.MarketMaxQty : aRules.MaxQty;
  const double step = market && aRules.MarketStepSize > 0 ? aRules.MarketStepSize : aRules.StepSize;
  // The slack of 1e-12 keeps a size equal to the limit from being refused over the last bits of a
  // double.
  if (minQty > 0 && aQuantity < minQty * (1 - 1e-12))
    return Refuse("Size " + Short(aQuantity) + " is below " + symbol + "'s minimum " + Short(minQty) + ".");
  if (maxQty > 0 && aQuantity > maxQty * (1 + 1e-12))
    return Refuse("Size " + Short(aQuantity) + " is above " + symbol + "'s maximum " + Short(maxQty) + ".");
  // A size off the grid is refused, not rounded: with a step of 0.001, 0.0015 is one and a half
  // steps, and the user must choose which way to go.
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
    // A stop is a trigger and not a price paid, so it goes to the nearest tick whatever the side.
    if (std::string refusal = CheckPrice("stop price", plan.StopPrice, trNearest, aRules); !refusal.empty())
      return Refuse(refusal);
    plan.StopPriceText = aRules.PriceText(plan.StopPrice);
  }

  // The order's value. A limit price is what the exchange checks it at; a market order is valued at the
  // exchange's average (spot) or mark (futures) price, which the bar does not have: it warns only.
  // Reduce-only futures orders are exempt, and coin-margined contracts have no notional filter.
  const bool notionalApplies = !(aMarket == bmCOIN) && !plan.ReduceOnly;
  if (notionalApplies && HasLimit(aType)) {
    // Uses the quantity and price after rounding, as they stand in the plan: 0.001 at 50000 is
    // worth 50 and is refused when the minimum is 100.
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
    // A plain stop has no limit price, so its trigger price is the best guess of where it fills; a
    // market order takes the last price.
    const double reference = aType == tbotStop ? plan.StopPrice : aLast;
    if (reference > 0 && plan.Quantity * reference < aRules.MinNotional) {
      plan.Warnings.push_back("Its value, about " + Short(plan.Quantity * reference) + ", is below " +
                              symbol + "'s minimum " + Short(aRules.MinNotional) +
                              ": the exchange may refuse it.");
    } else if (reference <= 0) {
      // Without a reference price no value can be estimated, so the warning names the minimum
      // alone.
      plan.Warnings.push_back("The exchange checks its value against the minimum " +
                              Short(aRules.MinNotional) + " at its own price.");
    }
  }
  // The price band around the exchange's average price, estimated at the last price.
  const double up = aSide == tbosBuy ? aRules.BidMultiplierUp : aRules.AskMultiplierUp;
  // Buys and sells have separate multipliers, and a multiplier of 0 means that this end of the
  // band is not set.
  const double down = aSide == tbosBuy ? aRules.BidMultiplierDown : aRules.AskMultiplierDown;
  if (HasLimit(aType) && aLast > 0 && (up > 0 || down > 0)) {
    const double high = up > 0 ? aLast * up : 0;
    const double low = aLast * down;
    // With a last price of 50000 and multipliers 1.2 and 0.8 the band is 40000 to 60000. An unset
    // upper end leaves high at 0 and is skipped; an unset lower end makes low 0, which no checked
    // price falls below.
    if ((high > 0 && plan.LimitPrice > high) || plan.LimitPrice < low) {
      plan.Warnings.push_back("The limit price " + plan.LimitPriceText + " is outside " + Short(low) +
                              " to " + Short(high) + " around the last price: the exchange may refuse it.");
    }
  }
  // The number of orders already open is not among the inputs, so the cap can only be mentioned,
  // not checked.
  if (aRules.MaxNumOrders > 0 && aType != tbotMarket) {
    plan.Warnings.push_back("The exchange takes at most " + std::to_string(aRules.MaxNumOrders) +
                            " open orders for " + symbol + ".");
  }
  // The id is taken last, so a refused order uses none. Previews that succeed take one too, so the
  // ids of the orders sent may have gaps.
  plan.ClientOrderId = NewTradeBarClientOrderId();
  TkyrOrderPlanning planning;
  planning.Plan = std::move(plan);
  return planning;
}

// Tries the readings from plain to marked: the whole text as a number, then a percentage, then a
// number with a unit. Kind is set only once the number has been read, so a failed reading leaves
// it at its initial value.
TkyrSizeText ParseTradeBarSize(std::string_view aText) {
  TkyrSizeText size;
  auto number = [](std::string_view aNumber, double& aValue) {
    try {
      aValue = static_cast<double>(TradeBarStrToFloat(aNumber));
      return true;
    } catch (const TkyrTradeBarConvertError&) {
      return false;
    }
  };
  if (number(aText, size.Value)) {
    size.Kind = skQuantity;
    return size;
  }
  std::string_view text = aText;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The part before the sign must itself be a number: "12.5%" gives 12.5, and the range up to 100
  // is checked later in SizeOrder.
  if (text.ends_with('%')) {
    if (number(text.substr(0, text.size() - 1), size.Value)) size.Kind = skPercent;
    return size;
  }
  // The unit is the letters at the end ("250 USDT", "250usdt").
  std::size_t cut = text.size();
  while (cut > 0 && std::isalpha(static_cast<unsigned char>(text[cut - 1])) != 0) --cut;
  // Either no letters at the end or nothing but letters ("USDT"): there is no amount with a unit
  // to read.
  if (cut == text.size() || cut == 0) return size;
  if (number(text.substr(0, cut), size.Value)) {
    size.Kind = skQuote;
    // The unit is kept as typed; SizeOrder decides whether it is the symbol's quote asset.
    size.Unit = std::string(text.substr(cut));
  }
  return size;
}

namespace {

// The quantity a size comes to, on the grid; a refusal's sentence in aRefusal when it cannot be had.
struct TSizing {
  double Quantity = 0;
  // Stays 0 for every other order, which then goes by Quantity.
  double QuoteOrderQty = 0;  // spot market buys in the quote asset
  // Filled for amounts and percentages only; a plain quantity leaves it empty.
  std::string Typed;
  // What a percentage was taken of, in words; empty for the other kinds of size.
  std::string Basis;
  std::string Refusal;
};

// Amounts and percentages are converted and put on the step here. The result still passes through
// the planner's own limits, so a quantity from here can be refused later for being too small or
// too large.
TSizing SizeOrder(const TkyrOrderPlanInput& aInput, TkyrTradeBarOrderSide aSide, TkyrTradeBarOrderType aType,
                  double aLimit, double aStop, double aLast) {
  TSizing sizing;
  const TkyrSymbolFilters& rules = aInput.Rules;
  const TkyrSizeBasis& basis = aInput.Basis;
  const TkyrSizeText size = ParseTradeBarSize(aInput.SizeText);
  const bool market = aType == tbotMarket;
  // Must be the same choice of step as in PlanTradeBarOrder, or a quantity rounded here could fail
  // the grid check there.
  const double step = market && rules.MarketStepSize > 0 ? rules.MarketStepSize : rules.StepSize;
  const std::string quoteAsset = !rules.QuoteAsset.empty() ? rules.QuoteAsset : basis.QuoteAsset;
  const std::string baseAsset = !rules.BaseAsset.empty() ? rules.BaseAsset : basis.BaseAsset;
  switch (size.Kind) {
    case skInvalid:
      sizing.Refusal = "Size \"" + aInput.SizeText + "\" is not a number.";
      return sizing;
    case skQuantity:
      // Handed on exactly as typed, without rounding, so that the planner can refuse a quantity
      // that is off the grid or not above 0.
      sizing.Quantity = size.Value;
      return sizing;
    case skQuote:
    case skPercent:
      break;
  }
  sizing.Typed = aInput.SizeText;
  if (!(size.Value > 0) || !std::isfinite(size.Value)) {
    sizing.Refusal = "Size " + aInput.SizeText + " must be above 0.";
    return sizing;
  }
  // The price the amount buys at: the order's own price, or the last one for a market order.
  const double price = (aType == tbotLimit || aType == tbotStopLimit) ? aLimit
                       : aType == tbotStop                            ? aStop
                                                                      : aLast;
  const bool coin = aInput.Market == bmCOIN;
  // An amount in the quote asset (USD on COIN-M, whose quantity counts contracts) to a quantity.
  auto fromQuote = [&](double aAmount) {
    // A contract has a fixed value in USD, so no price is needed: 300 USD in contracts of 100 is 3
    // contracts.
    if (coin) {
      if (!(rules.ContractSize > 0)) {
        sizing.Refusal = rules.Symbol + "'s contract size is not known: give the size in contracts.";
        return;
      }
      sizing.Quantity = RoundToStep(aAmount / rules.ContractSize, step);
      return;
    }
    if (!(price > 0)) {
      sizing.Refusal = "No last price yet: a size in " + quoteAsset + " needs one.";
      return;
    }
    // 250 USDT at a price of 50000 comes to 0.005.
    sizing.Quantity = RoundToStep(aAmount / price, step);
    // Only a spot market buy can be sent as an amount to spend, so only there is the amount kept
    // beside the estimated quantity.
    if (aInput.Market == bmSpot && market && aSide == tbosBuy) sizing.QuoteOrderQty = aAmount;
  };
  if (size.Kind == skQuote) {
    // An amount in any other asset is refused, the base asset included: "2 BTC" is no size for
    // BTCUSDT, where the plain "2" means that.
    if (quoteAsset.empty() || !SameSymbol(size.Unit, quoteAsset)) {
      sizing.Refusal = "Size " + aInput.SizeText + ": an amount is given in " +
                       (quoteAsset.empty() ? std::string("the quote asset") : quoteAsset) + ", " +
                       rules.Symbol + "'s quote asset.";
      return sizing;
    }
    fromQuote(size.Value);
  } else {
    if (size.Value > 100) {
      sizing.Refusal = "Size " + aInput.SizeText + " is more than 100%.";
      return sizing;
    }
    if (!basis.Known) {
      sizing.Refusal =
          "A size in % needs the account's balances, and they are not known yet (the account's "
          "user data is not connected): give a quantity or an amount.";
      return sizing;
    }
    const double share = size.Value / 100;
    const std::string percent = Short(size.Value) + "%";
    if (aInput.Market == bmSpot) {
      // A buy spends the quote asset and so needs a price; a sell gives away the base asset, and
      // its share is already a quantity. At 50000, 25% of 1000 USDT free buys 0.005.
      if (aSide == tbosBuy) {
        sizing.Basis = percent + " of " + Short(basis.FreeQuote) + " " + quoteAsset + " free";
        fromQuote(basis.FreeQuote * share);
      } else {
        sizing.Basis = percent + " of " + Short(basis.FreeBase) + " " + baseAsset + " free";
        sizing.Quantity = RoundToStep(basis.FreeBase * share, step);
      }
    } else if (aInput.Definition != nullptr && aInput.Definition->ReduceOnly) {
      // A reduce-only buy reduces a short position, a sell a long one.
      const double position = aSide == tbosBuy ? -basis.Position : basis.Position;
      if (!(position > 0)) {
        sizing.Refusal = std::string("A reduce-only ") + (aSide == tbosBuy ? "buy" : "sell") + " of " +
                         percent + " needs a " + (aSide == tbosBuy ? "short" : "long") + " position in " +
                         rules.Symbol + ", and there is none.";
        return sizing;
      }
      sizing.Basis =
          percent + " of the " + Short(position) + " " + (aSide == tbosBuy ? "short" : "long") + " position";
      // The share is of the position itself, so neither leverage nor a price is needed: 50% of 0.5
      // is 0.25.
      sizing.Quantity = RoundToStep(position * share, step);
    } else {
      if (basis.Leverage <= 0) {
        sizing.Refusal = "A size in % needs the leverage of " + rules.Symbol +
                         ", and the exchange has not reported it: give a quantity or an amount.";
        return sizing;
      }
      // The percentage is of the margin and leverage multiplies it: 25% of 1000 at leverage 10 is
      // an order worth 2500.
      const double notional = basis.AvailableMargin * basis.Leverage * share;
      sizing.Basis = percent + " of " + Short(basis.AvailableMargin) + " " + basis.MarginAsset +
                     " available × " + std::to_string(basis.Leverage) + " leverage (" + basis.LeverageSource +
                     ")";
      if (coin) {
        // The margin is in the coin: its value in USD at the order's price, in contracts.
        if (!(price > 0)) {
          sizing.Refusal = "No last price yet: a size in % needs one.";
          return sizing;
        }
        // For example, 10% of 0.5 coin at leverage 10 is 0.5 coin; at 50000 that is 25000 USD, or
        // 250 contracts of 100 USD.
        fromQuote(notional * price);
      } else {
        fromQuote(notional);
        sizing.QuoteOrderQty = 0;
      }
    }
  }
  // Catches an empty balance as well as an amount too small for the step. An earlier refusal is
  // kept, since it names the real cause.
  if (sizing.Refusal.empty() && !(sizing.Quantity > 0)) {
    sizing.Refusal = "Size " + aInput.SizeText + (sizing.Basis.empty() ? "" : " (" + sizing.Basis + ")") +
                     " comes to less than one step (" + Short(step) + ") of " + rules.Symbol + ".";
  }
  return sizing;
}

struct TPrices {
  TkyrTradeBarQuote Quote;
  double Last = 0;
  std::string Refusal;
};

// Text that cannot be read, and any price not above 0, becomes 0, which the code below takes as
// "no price yet".
long double ReadPriceText(const std::string& aText) {
  try {
    const long double value = TradeBarStrToFloat(aText);
    return value > 0 ? value : 0;
  } catch (const TkyrTradeBarConvertError&) {
    return 0;
  }
}

}  // namespace

// The definition is checked before its prices are worked out, and the prices before the size,
// because an amount may be converted at the order's own price. The filter checks come last, in the
// other overload.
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
  const TkyrTradeBarQuote quote{ReadPriceText(aInput.LastText), ReadPriceText(aInput.BidText),
                                ReadPriceText(aInput.AskText)};
  // The same checks run for the limit and the stop price; one that the order type does not use is
  // skipped, so leftover settings in it do no harm.
  for (const auto& [needed, kind, unit, what] :
       {std::tuple{HasLimit(type), definition->LimitPrice, definition->LimitPriceUnit, "limit"},
        std::tuple{HasStop(type), definition->StopPrice, definition->StopPriceUnit, "stop"}}) {
    if (!needed) continue;
    // Must stay ahead of the kNames lookup below, which uses the kind as its index.
    if (kind > tbopMid) {
      return Refuse(button + " has no valid " + what + " price kind (" +
                    std::to_string(static_cast<int>(kind)) + "): edit the button.");
    }
    // A fixed price follows no quote and has no margin, so the remaining checks do not concern it.
    if (kind == tbopValue) continue;
    if (unit > tbmuPercent)
      return Refuse(button + " has no valid " + what + " price margin unit: edit the button.");
    if (unit == tbmuTicks && !(aInput.Rules.TickSize > 0))
      return Refuse(button + "'s " + what + " price margin is in ticks, and " + aInput.Rules.Symbol +
                    "'s tick is not known.");
    // The mid needs both bid and ask; each other kind needs just its own price.
    const bool missing = (kind == tbopLast && !(quote.Last > 0)) || (kind == tbopBid && !(quote.Bid > 0)) ||
                         (kind == tbopAsk && !(quote.Ask > 0)) ||
                         (kind == tbopMid && !(quote.Bid > 0 && quote.Ask > 0));
    if (missing && kind == tbopLast) return Refuse("No last price yet: " + button + "'s prices follow it.");
    if (missing) {
      // Indexed by the price kind, so the names must keep the order of that enum.
      static constexpr std::array<const char*, 5> kNames = {"", "last price", "bid", "ask", "bid and ask"};
      return Refuse(std::string("No ") + kNames[kind] + " yet: " + button + "'s " + what + " price follows " +
                    (kind == tbopMid ? "their mid" : "it") + ".");
    }
  }
  // Checked before SizeOrder, which would call a blank size "not a number" instead of asking for
  // one.
  if (aInput.SizeText.find_first_not_of(" \t") == std::string::npos) return Refuse("Enter the order size.");
  const long double tick = aInput.Rules.TickSize;
  // A price the type does not use is 0, and neither SizeOrder nor the planner reads it. The
  // planner may still move the price onto the tick, so amounts are converted at the price before
  // that step.
  const double limit = HasLimit(type) ? static_cast<double>(definition->GetLimitPrice(quote, tick)) : 0;
  const double stop = HasStop(type) ? static_cast<double>(definition->GetStopPrice(quote, tick)) : 0;
  const auto last = static_cast<double>(quote.Last);
  const TSizing sizing = SizeOrder(aInput, definition->Side, type, limit, stop, last);
  if (!sizing.Refusal.empty()) return Refuse(sizing.Refusal);
  TkyrOrderPlanning planning = PlanTradeBarOrder(aInput.Market, aInput.Rules, definition->Side, type,
                                                 sizing.Quantity, limit, stop, definition->ReduceOnly, last);
  if (planning.Plan) {
    planning.Plan->SizeTyped = sizing.Typed;
    planning.Plan->SizeBasisText = sizing.Basis;
    // The exchange sizes the order from the amount; the bar does not send its own estimate.
    if (sizing.QuoteOrderQty > 0)
      planning.Plan->QuoteOrderQtyText = FormatDecimals(std::floor(sizing.QuoteOrderQty * 1e8) / 1e8, 8);
  }
  return planning;
}

// The side is not known while the size is being typed, so both are planned. A plain quantity needs
// no preview and gives an empty text.
std::string PreviewTradeBarSize(const TkyrOrderPlanInput& aInput) {
  const TkyrSizeText size = ParseTradeBarSize(aInput.SizeText);
  if (size.Kind == skQuantity || aInput.Definition == nullptr) return {};
  auto quantity = [&](TkyrTradeBarOrderSide aSide, std::string& aRefusal) {
    // Works on copies, so the caller's definition keeps its side. The input points at the local
    // copy, which lives as long as the planning call needs it.
    TkyrTradeBarOrder definition = *aInput.Definition;
    definition.Side = aSide;
    TkyrOrderPlanInput input = aInput;
    input.Definition = &definition;
    const TkyrOrderPlanning planning = PlanTradeBarOrder(input);
    if (!planning) aRefusal = planning.Refusal;
    return planning ? planning.Plan->QuantityText : std::string();
  };
  std::string buyRefusal, sellRefusal;
  const std::string buy = quantity(tbosBuy, buyRefusal);
  const std::string sell = quantity(tbosSell, sellRefusal);
  const std::string base = !aInput.Rules.BaseAsset.empty() ? aInput.Rules.BaseAsset : aInput.Basis.BaseAsset;
  const std::string unit = aInput.Market == bmCOIN ? "contracts" : base;
  // When both sides are refused only the buy's reason is shown, which keeps the preview to one
  // sentence.
  if (buy.empty() && sell.empty()) return buyRefusal;
  // Equal quantities are shown once, as in "= 0.005 BTC". They often differ for a percentage on
  // spot, where a buy draws on the quote asset and a sell on the base; a refused side then shows a
  // dash.
  if (buy == sell) return "= " + buy + (unit.empty() ? "" : " " + unit);
  return "= " + (buy.empty() ? "—" : buy) + (unit.empty() ? "" : " " + unit) + " (buy) / " +
         (sell.empty() ? "—" : sell) + " (sell)";
}

}  // namespace tradebar
