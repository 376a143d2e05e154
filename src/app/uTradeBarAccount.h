// The account as the bar shows it, kept from the user data without a window: the symbol's open orders,
// the balances and positions, whether the user data is live, the fate of the order of the last click and
// the fills to announce. The exchange client feeds it on its own threads; the window reads it on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/uTradeBarAccountFeed.h"
#include "app/uTradeBarOrderPlan.h"
#include "app/uTradeBarSymbolRules.h"

namespace tradebar {

// The account field's colour: a futures position's side (long, short); none for spot and no position.
enum TkyrAccountSign : std::int8_t { asShort = -1, asNone = 0, asLong = 1 };

struct TkyrAccountField {
  std::string Text;     // "" while nothing is known (the field is not shown)
  std::string ToolTip;  // the same in words
  TkyrAccountSign Sign = asNone;
  bool Stale = false;  // the user data is down: what the field shows may be out of date
};

// A fill of any order of the symbol, to be shown for a few seconds (and on the desktop when the bar is
// out of sight).
struct TkyrAccountNotice {
  std::string Text;      // "BTCUSDT BUY LIMIT filled 0.010 @ 64208.90"
  bool Tracked = false;  // of the order of the last click, whose status line says it too
};

// The base and quote assets of a symbol from its name: a known quote asset at its end ("BTCUSDT" →
// "BTC", "USDT"), or a split into two of the assets given (the account's). {"", ""} when neither works.
std::pair<std::string, std::string> SplitSymbolAssets(const std::string& aSymbol,
                                                      const std::vector<std::string>& aAssets = {});

// "BUY LIMIT 0.010 @ 64210.50": side, type (the exchange's words with blanks), quantity and the limit
// price (the trigger price when there is none; none for a market order), with the symbol's decimals.
std::string DescribeAccountOrder(const kyr::TkyrBinanceOrderUpdate& aOrder, const TkyrSymbolFilters& aRules);

// Thread-safe: every member takes FLock (the model's state); the change callback runs under
// FCallbackLock alone, so that it may read the model and SetOnChange can wait for a running call.
class TkyrTradeBarAccount : public TkyrTradeBarAccountFeed {
 public:
  TkyrTradeBarAccount() = default;

  // The logged-in symbol, market and rules (decimals); the base and quote assets are aBase and aQuote when
  // given, else the rules' (the exchange's), else taken from the symbol's name. What the feed gave before (a
  // login's snapshot may come before the login returns) is kept for this symbol; other symbols' orders and
  // positions are dropped.
  void SetSymbol(TkyrBinanceMarket aMarket, const TkyrSymbolFilters& aRules, const std::string& aBase = "",
                 const std::string& aQuote = "");
  // Called on the feeding thread after each change; it must not block. Null: none.
  void SetOnChange(std::function<void()> aOnChange);

  void AccountSnapshot(const kyr::TkyrBinanceAccountSnapshot& aSnapshot) override;
  void AccountEvent(const kyr::TkyrBinanceUserEvent& aEvent) override;
  void AccountStreamState(bool aUp) override;
  // The same market's new symbol: its orders and positions from now on. Orders of the bar's clicks on an
  // earlier symbol stay followed, so that their fate is still told (with their own symbol and decimals);
  // they are in no list of open orders.
  void AccountSymbolSwitched(const TkyrSymbolFilters& aRules) override;

  // The order of a click, followed by its client order id from now on (before it is sent, so that no
  // update is missed).
  void TrackOrder(const TkyrOrderPlan& aPlan);
  std::string TrackedClientOrderId() const;
  // "BUY LIMIT 0.010 @ 64210.50 - open", "… - filled 0.010 @ 64208.90, fee 0.0000100 BNB", "… - canceled",
  // "… - rejected: <reason>"; "" until the user data has said something of it.
  std::string OrderStatus() const;
  // The fills since the last call, oldest first.
  std::vector<TkyrAccountNotice> TakeNotices();
  TkyrAccountField AccountField() const;
  // The current symbol's open orders (conditional ones included), oldest first.
  std::vector<kyr::TkyrBinanceOrderUpdate> OpenOrders() const;
  bool UserDataUp() const;
  // What a size given as a share is taken of: the free base and quote balances (spot), the margin asset's
  // available balance and the symbol's one-way position (futures). Known only once the account was
  // read and while its user data runs; the leverage is the exchange client's to give.
  TkyrSizeBasis SizeBasis() const;

 private:
  struct TOrder {
    kyr::TkyrBinanceOrderUpdate Last;        // the newest update taken
    std::map<std::string, double> Fees;      // by asset, summed over the fills taken
    std::map<std::string, int> FeeDecimals;  // the most decimals the exchange wrote them with
    bool Gone = false;                       // missing from a snapshot: closed while the stream was down
  };
  using TKey = std::pair<bool, std::int64_t>;  // algo service, order id

  mutable std::mutex FLock;
  TkyrBinanceMarket FMarket = bmNone;
  TkyrSymbolFilters FRules;
  std::string FBase, FQuote;
  std::map<TKey, TOrder> FOrders;
  std::map<std::string, kyr::TkyrBinanceBalance> FBalances;  // by asset
  std::map<std::string, std::int64_t> FBalanceTimes;         // the newest event applied, by asset
  std::map<std::pair<std::string, std::string>, kyr::TkyrBinancePosition> FPositions;  // by symbol, side
  bool FHaveAccount = false;
  bool FUp = true;
  std::string FTrackedId;
  std::string FTrackedText;  // the plan's description
  std::string FTrackedSymbol;
  // The session's clicks (symbol, client id), newest last: their updates are taken whatever the symbol
  // shown.
  std::vector<std::pair<std::string, std::string>> FFollowed;
  // The rules of each symbol of the session, for the decimals of orders of an earlier one.
  std::map<std::string, TkyrSymbolFilters> FSymbolRules;
  std::vector<TkyrAccountNotice> FNotices;

  std::mutex FCallbackLock;
  std::function<void()> FOnChange;

  // Under FLock; true when the update changed what is known.
  bool TakeOrder(const kyr::TkyrBinanceOrderUpdate& aUpdate, bool aFromSnapshot);
  bool IsTracked(const TKey& aKey, const kyr::TkyrBinanceOrderUpdate& aUpdate) const;
  std::string StatusText(const TOrder& aOrder) const;
  std::string FeeText(const TOrder& aOrder) const;
  void Changed();
  bool OfSymbol(const std::string& aSymbol) const;
  bool IsFollowed(const kyr::TkyrBinanceOrderUpdate& aUpdate) const;
  const TkyrSymbolFilters& RulesOf(const std::string& aSymbol) const;
  // The rules' assets, else the name's.
  void TakeAssets(const std::string& aBase, const std::string& aQuote);
};

}  // namespace tradebar
