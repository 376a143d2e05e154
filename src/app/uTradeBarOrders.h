#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tradebar {

class TkyrTradeBarINIFile;

// Stored in the settings file by ordinal, one byte each: an item index of -1 from the editor is 255.
enum TkyrTradeBarOrderType : std::uint8_t {
  tbotNone = 0,
  tbotMarket = 1,
  tbotLimit = 2,
  tbotStop = 3,
  tbotStopLimit = 4
};
enum TkyrTradeBarOrderSide : std::uint8_t { tbosBuy = 0, tbosSell = 1 };
// Where a derived price starts. Value and Last are stored in LimitPrice/StopPrice as they always were; the
// others only in the new keys (LimitPriceSource/StopPriceSource), behind tbopFromKeys.
enum TkyrTradeBarOrderPrice : std::uint8_t {
  tbopValue = 0,
  tbopLast = 1,
  tbopBid = 2,
  tbopAsk = 3,
  tbopMid = 4,
  // In the file only: a value older bars do not know, so that they derive no price rather than a wrong one;
  // the source and the unit are in the new keys.
  tbopFromKeys = 5
};
enum TkyrTradeBarOrderOperator : std::uint8_t { tbomSum = 0, tbomMinus = 1 };
// What the margin of a derived price counts in.
enum TkyrTradeBarMarginUnit : std::uint8_t { tbmuPrice = 0, tbmuTicks = 1, tbmuPercent = 2 };

// The prices a derived price may start from; 0 where not known.
struct TkyrTradeBarQuote {
  long double Last = 0;
  long double Bid = 0;
  long double Ask = 0;
};

// What one order button does; it loads and saves itself in the settings section named by ID.
class TkyrTradeBarOrder {
 public:
  TkyrTradeBarOrder() = default;
  virtual ~TkyrTradeBarOrder() = default;
  TkyrTradeBarOrder(const TkyrTradeBarOrder&) = default;
  TkyrTradeBarOrder& operator=(const TkyrTradeBarOrder&) = default;
  TkyrTradeBarOrder(TkyrTradeBarOrder&&) = default;
  TkyrTradeBarOrder& operator=(TkyrTradeBarOrder&&) = default;

  bool Confirmation = true;
  std::string CurrencyMask = "0.00";
  std::string Description;
  std::string ID;
  TkyrTradeBarOrderType OrderType = tbotNone;
  TkyrTradeBarOrderPrice LimitPrice = tbopValue;
  long double LimitPriceMargin = 0;  // with tbopValue, the fixed limit price itself
  TkyrTradeBarOrderOperator LimitPriceOperator = tbomSum;
  TkyrTradeBarMarginUnit LimitPriceUnit = tbmuPrice;
  TkyrTradeBarOrderSide Side = tbosBuy;
  TkyrTradeBarOrderPrice StopPrice = tbopValue;
  long double StopPriceMargin = 0;  // with tbopValue, the fixed stop price itself
  TkyrTradeBarOrderOperator StopPriceOperator = tbomSum;
  TkyrTradeBarMarginUnit StopPriceUnit = tbmuPrice;
  // Futures only: the order may only reduce a position. A protective stop must never open the reverse one.
  bool ReduceOnly = false;

  // The fixed price, or the last price plus or minus the margin; -1 for an unknown price kind.
  long double GetLimitPrice(long double aLastPrice) const;
  long double GetStopPrice(long double aLastPrice) const;
  // The same from any source: the last price, the bid, the ask or their mid, plus or minus the margin in
  // price units, ticks of aTickSize or percent of the source. -1 for an unknown kind or unit, 0 when the
  // source is not known (or a margin in ticks has no tick).
  long double GetLimitPrice(const TkyrTradeBarQuote& aQuote, long double aTickSize) const;
  long double GetStopPrice(const TkyrTradeBarQuote& aQuote, long double aTickSize) const;
  // True when the definition needs more than the file's old keys can say (a source other than the value
  // or the last price, or a margin not in price units), for a price its type uses.
  bool UsesNewPriceKeys() const;

  // A margin that is not a number takes 0 and writes one warning line to standard error; the other
  // keys still load. A negative margin of a price from the last one loads as its absolute value with the
  // operator flipped (the same price): the operator alone gives the direction. A missing ReduceOnly is 1
  // for stop and stop-limit definitions, 0 otherwise. Margins are written with the decimals they have
  // (two at least), so that a fixed price of a low-priced symbol survives a save. A price from the value or
  // the last one with a margin in price units is written in the old keys alone, exactly as before; any
  // other writes tbopFromKeys into LimitPrice/StopPrice and the source and unit as words into
  // LimitPriceSource/LimitPriceUnit (StopPriceSource/StopPriceUnit). Throws
  // TkyrTradeBarINIFileException when the file refuses a write.
  virtual void LoadSettings();
  virtual void SaveSettings();
  // SaveSettings' keys into aFile.
  void SaveTo(TkyrTradeBarINIFile& aFile) const;
};

// The ReduceOnly a definition of aType has when its section names none.
bool DefaultReduceOnly(TkyrTradeBarOrderType aType);

// A margin as the settings file keeps it: "." and the decimals the value has, two at least, no exponent
// (1.5 → "1.50", 0.00012 → "0.00012", 25000 → "25000.00").
std::string TradeBarFormatMargin(long double aValue);

// The definitions behind the order buttons; definition i lives in section "Order<i+1>".
class TkyrTradeBarOrders {
 public:
  explicit TkyrTradeBarOrders(std::int16_t aSize);
  ~TkyrTradeBarOrders();
  TkyrTradeBarOrders(const TkyrTradeBarOrders&) = delete;
  TkyrTradeBarOrders& operator=(const TkyrTradeBarOrders&) = delete;
  TkyrTradeBarOrders(TkyrTradeBarOrders&&) = delete;
  TkyrTradeBarOrders& operator=(TkyrTradeBarOrders&&) = delete;

  // Null outside 0 .. Count() - 1.
  TkyrTradeBarOrder* GetOrder(int aIndex) const;
  int Count() const { return static_cast<int>(FOrders.size()); }
  void LoadSettings();

 private:
  std::vector<std::unique_ptr<TkyrTradeBarOrder>> FOrders;
};

// The process-wide definitions of the eight order buttons, created on first use.
TkyrTradeBarOrders& GetTradeBarOrders();

}  // namespace tradebar
