// What the exchange allows for one symbol, read from its exchange information at login, and the grid that
// prices and quantities are moved onto before they are sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tradebar {

enum TkyrBinanceMarket : std::uint8_t { bmNone, bmSpot, bmUSDT, bmCOIN };

// How a price is moved onto the symbol's tick: a buy limit never pays more than asked (down), a sell limit
// never takes less (up), a stop triggers as close as the exchange allows (nearest).
enum TkyrTickRounding : std::uint8_t { trDown, trUp, trNearest };

double RoundToTick(double aPrice, double aTickSize, TkyrTickRounding aRounding);
// Down to a whole number of steps: an order never grows beyond the size typed.
double RoundToStep(double aQuantity, double aStepSize);

// The number of decimals of a grid text ("0.01000000" → 2, "1" → 0); -1 when it is no number.
int GridDecimals(std::string_view aText);
// aValue with exactly aDecimals decimals (0 … 16), "." whatever the locale.
std::string FormatDecimals(double aValue, int aDecimals);

// The symbol's filters; a value of 0 (or an empty list) means that the answer gave none.
struct TkyrSymbolFilters {
  std::string Symbol;  // as the exchange lists it
  std::string Status;  // "TRADING", "BREAK", …; empty when not given
  // As the exchange names them ("BTC", "USDT"; COIN-M "USD" and the margin asset "BTC"); empty when not
  // given.
  std::string BaseAsset;
  std::string QuoteAsset;
  std::string MarginAsset;
  double TickSize = 0;
  double MinPrice = 0;
  double MaxPrice = 0;
  double StepSize = 0;
  double MinQty = 0;
  double MaxQty = 0;
  // MARKET_LOT_SIZE: what a market order may size; a step of 0 falls back to the LOT_SIZE step.
  double MarketStepSize = 0;
  double MarketMinQty = 0;
  double MarketMaxQty = 0;
  double MinNotional = 0;  // spot NOTIONAL/MIN_NOTIONAL minNotional, futures MIN_NOTIONAL notional
  double MaxNotional = 0;
  bool ApplyMinToMarket = true;
  bool ApplyMaxToMarket = false;
  // PERCENT_PRICE_BY_SIDE (spot) or PERCENT_PRICE (futures): a price band around the exchange's average or
  // mark price, which the bar does not have; 0 where not given.
  double BidMultiplierUp = 0;
  double BidMultiplierDown = 0;
  double AskMultiplierUp = 0;
  double AskMultiplierDown = 0;
  int MaxNumOrders = 0;
  std::vector<std::string> OrderTypes;
  // Futures: the decimals the exchange accepts (-1 when not given); COIN-M: one contract's value.
  int PricePrecision = -1;
  int QuantityPrecision = -1;
  double ContractSize = 0;
  // Decimals of the tick and the step as written by the exchange (-1 when not given).
  int TickDecimals = -1;
  int StepDecimals = -1;
  // Futures: the account trades both sides of a position separately (the bar sends one-way orders).
  bool HedgeMode = false;

  // False when the answer does not list aSymbol (compared without regard to ASCII case).
  bool Read(std::string_view aExchangeInfo, std::string_view aSymbol);

  bool IsTrading() const { return Status.empty() || Status == "TRADING"; }
  bool AllowsOrderType(std::string_view aType) const;
  // The decimals prices and quantities are written with: futures precision, else the grid's; 8 by default.
  int PriceDecimals() const;
  int QuantityDecimals() const;
  std::string PriceText(double aPrice) const { return FormatDecimals(aPrice, PriceDecimals()); }
  std::string QuantityText(double aQuantity) const { return FormatDecimals(aQuantity, QuantityDecimals()); }
};

// "ab", "AB" and "aB" are one symbol; bytes beyond ASCII are compared as they are.
bool SameSymbol(std::string_view a, std::string_view b);
// Lower case in ASCII only (stream names); other bytes are kept.
std::string AsciiLowerCase(std::string aText);
// Upper case in ASCII only (the exchange's and the settings' form of a symbol); other bytes are kept.
std::string AsciiUpperCase(std::string aText);
// A symbol the exchange could list: 1 to 64 bytes of valid UTF-8 without controls, blanks or the characters
// that separate a query, a path or a stream name. Letters beyond ASCII are accepted.
bool IsSymbolText(std::string_view aSymbol);

}  // namespace tradebar
