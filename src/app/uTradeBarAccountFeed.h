// What the trade bar learns of the account after a click. The exchange client feeds the account's user
// data to one receiver as it arrives, with a snapshot of the symbol's state whenever the user data
// stream starts or comes back, so that what happened while it was down is not missed.
#pragma once

#include "app/uTradeBarSymbolRules.h"
#include "binance/kyrBinance_UserData.h"

namespace tradebar {

// Called on the exchange client's threads (a stream's read thread, the connecting thread), one call at a
// time and in the order the exchange sent them: the receiver must not touch windows directly.
class TkyrTradeBarAccountFeed {
 public:
  TkyrTradeBarAccountFeed() = default;
  virtual ~TkyrTradeBarAccountFeed() = default;
  TkyrTradeBarAccountFeed(const TkyrTradeBarAccountFeed&) = delete;
  TkyrTradeBarAccountFeed& operator=(const TkyrTradeBarAccountFeed&) = delete;
  TkyrTradeBarAccountFeed(TkyrTradeBarAccountFeed&&) = delete;
  TkyrTradeBarAccountFeed& operator=(TkyrTradeBarAccountFeed&&) = delete;

  // The logged-in symbol's open orders (conditional ones included), the balances and, on futures, the
  // positions: at login and after every reconnection of the user data stream. Events already delivered
  // may be repeated in it.
  virtual void AccountSnapshot(const kyr::TkyrBinanceAccountSnapshot& aSnapshot) = 0;
  // One typed user data event (order update, balance, position, stream ended).
  virtual void AccountEvent(const kyr::TkyrBinanceUserEvent& aEvent) = 0;
  // The user data stream went down (false) or is up again (true; a snapshot follows).
  virtual void AccountStreamState(bool aUp) = 0;
  // The bar switched to another symbol of the same market (aRules, as read from the exchange): the
  // snapshot that follows is that symbol's; order updates of an earlier symbol of the session may still
  // come, for orders sent before the switch.
  virtual void AccountSymbolSwitched(const TkyrSymbolFilters& aRules) { (void)aRules; }
};

}  // namespace tradebar
