// An order as it will be sent: planned from a button's definition, the size typed and the last price, and
// checked against the symbol's rules before anything leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/uTradeBarOrders.h"
#include "app/uTradeBarSymbolRules.h"

namespace tradebar {

// "BUY", "SELL"; "" outside the two.
std::string GetTradeBarSideText(TkyrTradeBarOrderSide aSide);
// "MARKET", "LIMIT", "STOP", "STOP LIMIT"; "" outside the four.
std::string GetTradeBarOrderTypeText(TkyrTradeBarOrderType aType);

// A client order id of ours: unique across runs and concurrent processes (start time in base 36, process
// id, a counter), within the exchange's ^[\.A-Z\:/a-z0-9_-]{1,36}$.
std::string NewTradeBarClientOrderId();

struct TkyrOrderPlan {
  TkyrBinanceMarket Market = bmNone;
  std::string Symbol;
  TkyrTradeBarOrderType Type = tbotNone;
  TkyrTradeBarOrderSide Side = tbosBuy;
  // On the symbol's grid, and as the texts that are sent (empty: the order type sends none).
  double Quantity = 0;
  double LimitPrice = 0;
  double StopPrice = 0;
  std::string QuantityText;
  // Spot market buys sized in the quote asset: the amount sent as quoteOrderQty in place of the quantity
  // (which is then the estimate at the last price, for the confirmation).
  std::string QuoteOrderQtyText;
  // The size as typed when it was not a plain quantity, and what it was turned into ("25% of 1000 USDT
  // free"); empty for a quantity.
  std::string SizeTyped;
  std::string SizeBasisText;
  std::string LimitPriceText;
  std::string StopPriceText;
  // The exchange's order type ("STOP_LOSS_LIMIT", "STOP_MARKET", …); conditional futures orders go to the
  // conditional-order service, with the client id as clientAlgoId.
  std::string ExchangeType;
  bool Conditional = false;
  bool ReduceOnly = false;  // futures only
  std::string ClientOrderId;
  // What the bar cannot check and the exchange will; shown in the confirmation.
  std::vector<std::string> Warnings;

  std::string SideText() const { return GetTradeBarSideText(Side); }
  std::string TypeText() const { return GetTradeBarOrderTypeText(Type); }
  // "BUY LIMIT 0.001 BTCUSDT at 50000.00", the way the status line and the outcome name the order.
  std::string Describe() const;
};

// What planning gives: the plan, or the sentence that says why nothing is sent.
struct TkyrOrderPlanning {
  std::optional<TkyrOrderPlan> Plan;
  std::string Refusal;

  explicit operator bool() const { return Plan.has_value(); }
};

// What a size given as a share is taken of; from the account model and the exchange.
struct TkyrSizeBasis {
  bool Known = false;  // the account's balances and positions are known (the user data runs)
  std::string BaseAsset;
  std::string QuoteAsset;
  // Spot: the free balances of the symbol's two assets.
  double FreeBase = 0;
  double FreeQuote = 0;
  // Futures: the available balance of the margin asset (USDT-M the quote asset, COIN-M the base asset)
  // and the one-way position of the symbol (negative: short).
  std::string MarginAsset;
  double AvailableMargin = 0;
  double Position = 0;
  // The leverage the exchange reports for the symbol (0: not reported) and where it was read.
  int Leverage = 0;
  std::string LeverageSource;
};

// How the size field was filled in.
enum TkyrSizeKind : std::uint8_t { skQuantity, skQuote, skPercent, skInvalid };
struct TkyrSizeText {
  TkyrSizeKind Kind = skInvalid;
  double Value = 0;
  std::string Unit;  // the asset named after the number ("USDT"), as typed
};
// "0.01" (a quantity), "250 USDT" / "250usdt" (an amount in an asset), "25%" / "25 %" (a share).
TkyrSizeText ParseTradeBarSize(std::string_view aText);

struct TkyrOrderPlanInput {
  const TkyrTradeBarOrder* Definition = nullptr;
  std::string ButtonName;  // "Order3": named by a refusal of the definition itself
  std::string SizeText;
  std::string LastText;  // the last ticker's price; needed by the price kinds that follow it
  std::string BidText;   // the book ticker's best bid and ask; needed by the prices taken from them
  std::string AskText;
  TkyrSizeBasis Basis;  // needed by a size given as a share
  TkyrBinanceMarket Market = bmSpot;
  TkyrSymbolFilters Rules;  // the symbol's, read at login
};

// Plans and checks one order; never throws for what a user typed or a settings file holds.
TkyrOrderPlanning PlanTradeBarOrder(const TkyrOrderPlanInput& aInput);

// "= 0.00500 BTC": what the size field comes to for a buy and a sell of aDefinition's type ("= 0.00500
// BTC (buy) / 0.01000 (sell)" when they differ); the refusal's sentence when it cannot be worked out; ""
// for a plain quantity.
std::string PreviewTradeBarSize(const TkyrOrderPlanInput& aInput);

// Checks an order given by its side, type and numbers (ticker-tail's --order) against the same rules.
// aLimit 0 on a stop order: stop-market. aLast 0: no last price known.
TkyrOrderPlanning PlanTradeBarOrder(TkyrBinanceMarket aMarket, const TkyrSymbolFilters& aRules,
                                    TkyrTradeBarOrderSide aSide, TkyrTradeBarOrderType aType,
                                    double aQuantity, double aLimit, double aStop, bool aReduceOnly,
                                    double aLast);

}  // namespace tradebar
