/*
 * Merges account snapshots and stream events into one view of a symbol's orders, balances and
 * positions, and renders it as status text, notices and sizing figures. Snapshots and order events
 * meet in TakeOrder, which drops stale updates, fills gaps from what is known and queues fill
 * notices. Reading methods build their results from that state on request. FLock guards all of it,
 * and helpers that take no lock expect the caller to hold it. Writers release FLock before calling
 * Changed, so the callback can read the new state. FRules must be set before TakeAssets or
 * OfSymbol, which read it.
 */
#include "app/uTradeBarAccount.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <tuple>

#include "app/uTradeBarHelpers.h"

namespace tradebar {

namespace {

// The whole text must be a finite number, otherwise the result is 0: "", "1.5x" and an
// out-of-range value all read as 0. Callers therefore test for > 0 to tell a real price or
// quantity from an absent one. Parsing does not depend on the locale.
double Number(std::string_view aText) {
  double value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (error != std::errc() || end != aText.data() + aText.size() || !std::isfinite(value)) return 0;
  return value;
}

// The decimals a number was written with ("0.0000100" → 7).
int WrittenDecimals(std::string_view aText) {
  // Trailing zeros count and counting stops at the first character that is not a digit, so "1.50"
  // gives 2 and "12" gives 0.
  const std::size_t point = aText.find('.');
  if (point == std::string_view::npos) return 0;
  std::size_t digits = 0;
  while (point + 1 + digits < aText.size() && aText[point + 1 + digits] >= '0' &&
         aText[point + 1 + digits] <= '9')
    ++digits;
  return static_cast<int>(std::min<std::size_t>(digits, 16));
}

// How far an order has come: an update that ranks lower at the same time is older than what is known.
int StatusRank(const std::string& aStatus) {
  // A status not named here, an empty one included, ranks 3 and so counts as finished.
  if (aStatus == "NEW") return 0;
  if (aStatus == "PARTIALLY_FILLED" || aStatus == "TRIGGERING") return 1;
  if (aStatus == "TRIGGERED") return 2;
  return 3;  // filled, canceled, rejected, expired, finished: nothing follows
}

// Ranks 0 and 1 are open. TRIGGERED, rank 2, is not open, yet TakeOrder still accepts newer
// updates for it, because only rank 3 is final there.
bool IsOpen(const kyr::TkyrBinanceOrderUpdate& aOrder) {
  return StatusRank(aOrder.Status) < 2;
}

std::string Words(std::string aText) {
  std::replace(aText.begin(), aText.end(), '_', ' ');
  return aText;
}

// Changes only A to Z, so the result does not depend on the locale.
std::string Lower(std::string aText) {
  for (char& c : aText) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return aText;
}

// A reason the exchange gives, or "" where it gives the word for none.
std::string Reason(const std::string& aReason) {
  return aReason == "NONE" || aReason == "0" ? std::string() : aReason;
}

}  // namespace

// Cuts off any suffix from "_" on, then tries the well-known quotes, then pairs of names from
// aAssets. Matching is case-sensitive. When nothing fits, both strings come back empty, which
// callers must check.
std::pair<std::string, std::string> SplitSymbolAssets(const std::string& aSymbol,
                                                      const std::vector<std::string>& aAssets) {
  // Longest first, so that "FDUSD" wins over "USD" and "USDT" over "USD".
  static constexpr std::array<std::string_view, 16> kQuotes = {
      "FDUSD", "USDT", "USDC", "TUSD", "BUSD", "USDP", "EURI", "BTC",
      "ETH",   "BNB",  "EUR",  "TRY",  "BRL",  "JPY",  "USD",  "DAI"};
  std::string symbol = aSymbol;
  // Coin-margined contracts: "BTCUSD_PERP", "BTCUSD_250627".
  if (const std::size_t cut = symbol.find('_'); cut != std::string::npos) symbol.resize(cut);
  for (const std::string_view quote : kQuotes) {
    // The first match in list order wins. The strict size test keeps the base from being empty:
    // "USDT" alone does not split into "" and "USDT".
    if (symbol.size() > quote.size() && symbol.ends_with(quote))
      return {symbol.substr(0, symbol.size() - quote.size()), std::string(quote)};
  }
  for (const std::string& quote : aAssets) {
    // Here both halves must be in aAssets, since a matching end alone proves little. "ABCXYZ"
    // splits into "ABC" and "XYZ" only if both are listed.
    if (symbol.size() <= quote.size() || !symbol.ends_with(quote)) continue;
    const std::string base = symbol.substr(0, symbol.size() - quote.size());
    if (std::find(aAssets.begin(), aAssets.end(), base) != aAssets.end()) return {base, quote};
  }
  return {};
}

// The type falls back to the original type, and the price to the stop price when the limit price
// is absent or zero. An order with neither, such as a market order, gets no "@" part.
std::string DescribeAccountOrder(const kyr::TkyrBinanceOrderUpdate& aOrder, const TkyrSymbolFilters& aRules) {
  std::string text = aOrder.Side + " " + Words(aOrder.Type.empty() ? aOrder.OriginalType : aOrder.Type);
  if (!aOrder.Quantity.empty()) text += " " + TradeBarPriceText(aOrder.Quantity, aRules.QuantityDecimals());
  const std::string& price = Number(aOrder.Price) > 0 ? aOrder.Price : aOrder.StopPrice;
  if (Number(price) > 0) text += " @ " + TradeBarPriceText(price, aRules.PriceDecimals());
  return text;
}

// Names passed in win over those in FRules. If either is still missing, both are replaced by the
// split of the symbol, so that the pair comes from one source.
void TkyrTradeBarAccount::TakeAssets(const std::string& aBase, const std::string& aQuote) {
  FBase = !aBase.empty() ? aBase : FRules.BaseAsset;
  FQuote = !aQuote.empty() ? aQuote : FRules.QuoteAsset;
  // Only where the exchange named none: a name's end can mislead ("BNBUSDC" is no "BNBUSD" + "C").
  if (FBase.empty() || FQuote.empty()) std::tie(FBase, FQuote) = SplitSymbolAssets(FRules.Symbol);
  // Kept under the lower-case symbol so that RulesOf can still format an order of this symbol
  // after a switch to another.
  if (!FRules.Symbol.empty()) FSymbolRules[AsciiLowerCase(FRules.Symbol)] = FRules;
}

// Drops the orders of other symbols even if they were followed, unlike AccountSymbolSwitched.
// Balances stay, as they belong to the account and not to the symbol.
void TkyrTradeBarAccount::SetSymbol(TkyrBinanceMarket aMarket, const TkyrSymbolFilters& aRules,
                                    const std::string& aBase, const std::string& aQuote) {
  {
    const std::lock_guard lock(FLock);
    FMarket = aMarket;
    FRules = aRules;
    TakeAssets(aBase, aQuote);
    // Must come after FRules is replaced, because OfSymbol compares with the new symbol. With an
    // empty symbol everything matches and nothing is erased.
    std::erase_if(FOrders, [this](const auto& aEntry) { return !OfSymbol(aEntry.second.Last.Symbol); });
    std::erase_if(FPositions, [this](const auto& aEntry) { return !OfSymbol(aEntry.second.Symbol); });
  }
  Changed();
}

// Orders sent through TrackOrder survive the switch, so their fills are still announced. Positions
// of the earlier symbol do not.
void TkyrTradeBarAccount::AccountSymbolSwitched(const TkyrSymbolFilters& aRules) {
  {
    const std::lock_guard lock(FLock);
    FRules = aRules;
    // With no names passed, the assets come from the new rules or the symbol's name, and those of
    // the earlier symbol cannot linger.
    TakeAssets({}, {});
    std::erase_if(FOrders, [this](const auto& aEntry) {
      return !OfSymbol(aEntry.second.Last.Symbol) && !IsFollowed(aEntry.second.Last);
    });
    std::erase_if(FPositions, [this](const auto& aEntry) { return !OfSymbol(aEntry.second.Symbol); });
  }
  Changed();
}

// Waits for a callback that is running. Once this returns, the former callback is neither running
// nor called again by Changed, so what it captured can be released.
void TkyrTradeBarAccount::SetOnChange(std::function<void()> aOnChange) {
  const std::lock_guard lock(FCallbackLock);
  FOnChange = std::move(aOnChange);
}

void TkyrTradeBarAccount::Changed() {
  // The lock is held throughout the call, so the callback must not call SetOnChange or any method
  // that ends in Changed.
  const std::lock_guard lock(FCallbackLock);
  if (FOnChange) FOnChange();
}

bool TkyrTradeBarAccount::OfSymbol(const std::string& aSymbol) const {
  return FRules.Symbol.empty() || SameSymbol(aSymbol, FRules.Symbol);
}

// The original id is compared too, because a cancel's update carries the order's own id there. The
// symbol must match as well as the id.
bool TkyrTradeBarAccount::IsFollowed(const kyr::TkyrBinanceOrderUpdate& aUpdate) const {
  return std::any_of(FFollowed.begin(), FFollowed.end(), [&aUpdate](const auto& aClick) {
    const auto& [symbol, id] = aClick;
    return SameSymbol(aUpdate.Symbol, symbol) &&
           (aUpdate.ClientOrderId == id || aUpdate.OrigClientOrderId == id);
  });
}

// An unknown symbol falls back to the current rules. The reference points into FRules or
// FSymbolRules, so it may be used only while FLock is held.
const TkyrSymbolFilters& TkyrTradeBarAccount::RulesOf(const std::string& aSymbol) const {
  if (OfSymbol(aSymbol)) return FRules;
  const auto found = FSymbolRules.find(AsciiLowerCase(aSymbol));
  return found != FSymbolRules.end() ? found->second : FRules;
}

bool TkyrTradeBarAccount::IsTracked(const TKey& aKey, const kyr::TkyrBinanceOrderUpdate& aUpdate) const {
  // Without this test, an update with an empty client id would match when nothing is tracked.
  if (FTrackedId.empty()) return false;
  if (aUpdate.ClientOrderId == FTrackedId || aUpdate.OrigClientOrderId == FTrackedId) return true;
  // An update may carry neither id; the order stored under the same key then tells whose it is.
  const auto known = FOrders.find(aKey);
  return known != FOrders.end() && known->second.Last.ClientOrderId == FTrackedId;
}

// Returns true if the update was stored, false if it was ignored as foreign, repeated or outdated.
// A snapshot's orders are merged like events, but add no fees and announce no fill for an order
// not known before.
bool TkyrTradeBarAccount::TakeOrder(const kyr::TkyrBinanceOrderUpdate& aUpdate, bool aFromSnapshot) {
  // The Algo flag is part of the key, so an algo order and a plain one with the same number stay
  // apart.
  const TKey key{aUpdate.Algo, aUpdate.OrderId};
  auto found = FOrders.find(key);
  const bool known = found != FOrders.end();
  // An earlier symbol's order is one of the session's clicks, sent before a switch: it is still told.
  if (!OfSymbol(aUpdate.Symbol) && !known && !IsFollowed(aUpdate)) return false;
  const bool tracked = IsTracked(key, aUpdate);
  const TkyrSymbolFilters& rules = RulesOf(aUpdate.Symbol);
  double executedBefore = 0;
  if (known) {
    const kyr::TkyrBinanceOrderUpdate& last = found->second.Last;
    // Tuples compare time first, then rank, then executed quantity. At equal times NEW after
    // PARTIALLY_FILLED is dropped, while two partial fills with 0.2 and then 0.3 executed both
    // pass.
    const auto then = std::tuple(last.TransactionTime, StatusRank(last.Status), Number(last.ExecutedQty));
    const auto now =
        std::tuple(aUpdate.TransactionTime, StatusRank(aUpdate.Status), Number(aUpdate.ExecutedQty));
    // A repeat, or a late update older than what is known; and a finished order stays finished.
    if (now <= then || (StatusRank(last.Status) == 3 && !found->second.Gone)) return false;
    executedBefore = Number(last.ExecutedQty);
  } else {
    found = FOrders.emplace(key, TOrder{}).first;
  }
  TOrder& order = found->second;
  kyr::TkyrBinanceOrderUpdate update = aUpdate;
  // What an update does not carry (a snapshot's client id of a cancel, an algo update's prices) stays.
  if (known) {
    // This refers to the stored order, so the gaps must be filled before order.Last is overwritten
    // below.
    const kyr::TkyrBinanceOrderUpdate& last = order.Last;
    // When the original id is set, ClientOrderId names the cancel request and not the order.
    // Keeping the known id lets the comparisons with FTrackedId go on working.
    if (update.ClientOrderId.empty() || !update.OrigClientOrderId.empty())
      update.ClientOrderId = last.ClientOrderId;
    if (update.Quantity.empty()) update.Quantity = last.Quantity;
    if (update.Price.empty()) update.Price = last.Price;
    if (update.StopPrice.empty()) update.StopPrice = last.StopPrice;
    if (update.Type.empty()) update.Type = last.Type;
    if (update.AveragePrice.empty()) update.AveragePrice = last.AveragePrice;
  } else if (!update.OrigClientOrderId.empty()) {
    // The same rule for an order first seen through its cancel: its own id is the original one.
    update.ClientOrderId = update.OrigClientOrderId;
  }
  order.Last = update;
  order.Gone = false;
  // Each fill carries only its own commission, so they are summed, per asset since fills may be
  // charged in different ones. Repeats were turned away above and are not added twice.
  if (!aFromSnapshot && update.ExecutionType == "TRADE" && !update.CommissionAsset.empty()) {
    order.Fees[update.CommissionAsset] += Number(update.Commission);
    int& decimals = order.FeeDecimals[update.CommissionAsset];
    // The finest precision seen is kept: 0.001 plus 0.00025 is shown with 5 decimals, as 0.00125.
    decimals = std::max(decimals, WrittenDecimals(update.Commission));
  }
  // A fill to announce: more executed than known. What was filled before the login is no news.
  const double executed = Number(update.ExecutedQty);
  if (executed > executedBefore && (known || !aFromSnapshot)) {
    // Without the last fill's figures, as when a snapshot reveals progress missed while the stream
    // was down, the growth is announced instead: 0.2 known and 0.5 now gives "filled 0.3" at the
    // average price.
    const bool trade = Number(update.LastQty) > 0 && Number(update.LastPrice) > 0;
    const int qtyDecimals = rules.QuantityDecimals();
    const std::string qty = trade ? TradeBarPriceText(update.LastQty, qtyDecimals)
                                  : FormatDecimals(executed - executedBefore, qtyDecimals);
    const std::string& price = trade ? update.LastPrice : update.AveragePrice;
    std::string text = update.Symbol + " " + update.Side + " " + Words(update.Type) + " filled " + qty;
    if (Number(price) > 0) text += " @ " + TradeBarPriceText(price, rules.PriceDecimals());
    const double quantity = Number(update.Quantity);
    // Only a partial fill gets the progress, as in "(0.3 of 1)".
    if (quantity > executed)
      text += " (" + TradeBarPriceText(update.ExecutedQty, qtyDecimals) + " of " +
              TradeBarPriceText(update.Quantity, qtyDecimals) + ")";
    FNotices.push_back({text, tracked});
  }
  return true;
}

// Orders are merged one by one, so that fills can be noticed, while balances and positions are
// replaced outright.
void TkyrTradeBarAccount::AccountSnapshot(const kyr::TkyrBinanceAccountSnapshot& aSnapshot) {
  {
    const std::lock_guard lock(FLock);
    FHaveAccount = true;
    std::vector<TKey> listed;
    for (const kyr::TkyrBinanceOrderUpdate& order : aSnapshot.OpenOrders) {
      TakeOrder(order, true);
      // Listed even when TakeOrder ignored it as a repeat; otherwise an unchanged open order would
      // be taken for closed.
      listed.emplace_back(order.Algo, order.OrderId);
    }
    // An open order the snapshot no longer lists was closed while the stream was down. The snapshot is
    // the current symbol's: it says nothing of an earlier symbol's.
    for (auto& [key, order] : FOrders) {
      if (IsOpen(order.Last) && OfSymbol(order.Last.Symbol) &&
          std::find(listed.begin(), listed.end(), key) == listed.end())
        order.Gone = true;
    }
    std::erase_if(FOrders, [this](const auto& aEntry) {
      const auto& [key, order] = aEntry;
      // The tracked order stays even when closed, because OrderStatus still has to report how it
      // ended.
      return (order.Gone || !IsOpen(order.Last)) && order.Last.ClientOrderId != FTrackedId;
    });
    // An asset the snapshot leaves out reads as 0 afterwards. The times go too, so the next event
    // for an asset is not measured against one from before the snapshot.
    FBalances.clear();
    FBalanceTimes.clear();
    for (const kyr::TkyrBinanceBalance& balance : aSnapshot.Balances) FBalances[balance.Asset] = balance;
    FPositions.clear();
    for (const kyr::TkyrBinancePosition& position : aSnapshot.Positions) {
      // Keyed by side as well, so that a long and a short position in the same symbol can exist
      // side by side.
      if (OfSymbol(position.Symbol)) FPositions[{position.Symbol, position.PositionSide}] = position;
    }
  }
  Changed();
}

void TkyrTradeBarAccount::AccountEvent(const kyr::TkyrBinanceUserEvent& aEvent) {
  bool changed = false;
  {
    const std::lock_guard lock(FLock);
    switch (aEvent.Kind) {
      case kyr::bueOrder:
        changed = TakeOrder(aEvent.Order, false);
        break;
      case kyr::bueBalance:
        for (const kyr::TkyrBinanceBalance& balance : aEvent.Balances) {
          std::int64_t& time = FBalanceTimes[balance.Asset];
          // Times are kept per asset, and a new entry starts at 0. An equal time passes; only an
          // older event is skipped.
          if (aEvent.EventTime < time) continue;
          time = aEvent.EventTime;
          kyr::TkyrBinanceBalance& kept = FBalances[balance.Asset];
          kept.Asset = balance.Asset;
          // A full balance replaces the entry, while a bare delta is added to it: "10.50" with
          // "-0.125" becomes 10.375, using the larger number of decimals.
          if (!balance.Free.empty() || !balance.WalletBalance.empty()) {
            kept = balance;
            // Readers look only at Free, so the cross wallet balance stands in where an event
            // brings no free amount.
            if (kept.Free.empty()) kept.Free = kept.CrossWalletBalance;
          } else if (!balance.Delta.empty()) {
            // Spot balanceUpdate: a deposit or withdrawal moves the free amount.
            kept.Free = FormatDecimals(Number(kept.Free) + Number(balance.Delta),
                                       std::max(WrittenDecimals(kept.Free), WrittenDecimals(balance.Delta)));
          }
          changed = true;
        }
        FHaveAccount = true;
        break;
      case kyr::buePosition:
        for (const kyr::TkyrBinancePosition& position : aEvent.Positions) {
          if (!OfSymbol(position.Symbol)) continue;
          // A closed position is stored with amount 0 and not erased; AccountField skips it.
          FPositions[{position.Symbol, position.PositionSide}] = position;
          changed = true;
        }
        FHaveAccount = true;
        break;
      case kyr::bueStreamEnded:
        // The data stays, but counts as stale until AccountStreamState reports the stream up
        // again.
        changed = FUp;
        FUp = false;
        break;
    }
  }
  if (changed) Changed();
}

void TkyrTradeBarAccount::AccountStreamState(bool aUp) {
  {
    const std::lock_guard lock(FLock);
    // A repeated report of the same state returns before Changed, so listeners are not woken for
    // nothing.
    if (FUp == aUp) return;
    FUp = aUp;
  }
  Changed();
}

// Makes this order the one OrderStatus reports on, until the next call. Its symbol and description
// are fixed here, so a later symbol switch does not alter them.
void TkyrTradeBarAccount::TrackOrder(const TkyrOrderPlan& aPlan) {
  {
    const std::lock_guard lock(FLock);
    FTrackedId = aPlan.ClientOrderId;
    FTrackedSymbol = aPlan.Symbol;
    FFollowed.emplace_back(aPlan.Symbol, aPlan.ClientOrderId);
    // Enough for every click in flight; older ones are settled.
    constexpr std::size_t kFollowedCap = 32;
    // Removes from the front, where the oldest clicks are: the 33rd entry pushes out the first.
    if (FFollowed.size() > kFollowedCap)
      FFollowed.erase(FFollowed.begin(), FFollowed.end() - static_cast<std::ptrdiff_t>(kFollowedCap));
    FTrackedText = aPlan.SideText() + " " + aPlan.TypeText() + " " + aPlan.QuantityText;
    const std::string& price = !aPlan.LimitPriceText.empty() ? aPlan.LimitPriceText : aPlan.StopPriceText;
    if (!price.empty()) FTrackedText += " @ " + price;
    // An order of an earlier click that is no longer open is of no more use.
    std::erase_if(FOrders, [this](const auto& aEntry) {
      // FTrackedId is already the new one, so the previously tracked order goes too if it has
      // ended. An earlier symbol's order also goes once its click has dropped off FFollowed.
      return aEntry.second.Gone || !IsOpen(aEntry.second.Last) ||
             (!OfSymbol(aEntry.second.Last.Symbol) && !IsFollowed(aEntry.second.Last));
    });
  }
  Changed();
}

std::string TkyrTradeBarAccount::TrackedClientOrderId() const {
  const std::lock_guard lock(FLock);
  return FTrackedId;
}

std::string TkyrTradeBarAccount::FeeText(const TOrder& aOrder) const {
  std::string text;
  for (const auto& [asset, amount] : aOrder.Fees) {
    // The lookup cannot fail, as TakeOrder fills Fees and FeeDecimals together. Two assets read
    // like "0.001 BNB + 0.05 USDT".
    text += (text.empty() ? "" : " + ") + FormatDecimals(amount, aOrder.FeeDecimals.at(asset)) + " " + asset;
  }
  return text;
}

std::string TkyrTradeBarAccount::StatusText(const TOrder& aOrder) const {
  const kyr::TkyrBinanceOrderUpdate& o = aOrder.Last;
  const TkyrSymbolFilters& rules = RulesOf(o.Symbol);
  const int qtyDecimals = rules.QuantityDecimals();
  const double executed = Number(o.ExecutedQty);
  std::string filled;
  if (executed > 0) {
    filled = TradeBarPriceText(o.ExecutedQty, qtyDecimals);
    if (Number(o.AveragePrice) > 0)
      filled += " @ " + TradeBarPriceText(o.AveragePrice, rules.PriceDecimals());
    if (const std::string fee = FeeText(aOrder); !fee.empty()) filled += ", fee " + fee;
  }
  // Tested before the status, because an order that is gone still holds its last open status and
  // would read as "open".
  if (aOrder.Gone) return "no longer open";
  if (o.Status == "NEW") return "open";
  if (o.Status == "PARTIALLY_FILLED") return "partially filled " + filled;
  if (o.Status == "FILLED") return "filled " + filled;
  if (o.Status == "CANCELED") return executed > 0 ? "canceled after filling " + filled : "canceled";
  if (o.Status == "REJECTED") {
    const std::string reason = Reason(o.RejectReason);
    return reason.empty() ? "rejected" : "rejected: " + reason;
  }
  if (o.Status == "EXPIRED" || o.Status == "EXPIRED_IN_MATCH") {
    std::string text = "expired";
    if (const std::string reason = Reason(o.ExpiryReason); !reason.empty()) text += ": " + reason;
    if (executed > 0) text += " after filling " + filled;
    return text;
  }
  // Any other status is shown in its own words: "TRIGGERING" becomes "triggering".
  return Lower(Words(o.Status));
}

// Searches by client id, since FOrders is keyed by the exchange's order id. The text is empty
// until an update for the tracked order has been stored.
std::string TkyrTradeBarAccount::OrderStatus() const {
  const std::lock_guard lock(FLock);
  if (FTrackedId.empty()) return {};
  for (const auto& [key, order] : FOrders) {
    if (order.Last.ClientOrderId != FTrackedId) continue;
    // After a switch the status line would otherwise seem to speak of the symbol shown.
    const std::string symbol = OfSymbol(FTrackedSymbol) ? std::string() : FTrackedSymbol + " ";
    return symbol + FTrackedText + " - " + StatusText(order);
  }
  return {};
}

std::vector<TkyrAccountNotice> TkyrTradeBarAccount::TakeNotices() {
  const std::lock_guard lock(FLock);
  // Hands over the queue and leaves it empty, so each notice is delivered once.
  return std::exchange(FNotices, {});
}

// Spot shows the free amounts of both assets; the other markets show each position with its
// profit. Before any account data arrives the field is returned as constructed.
TkyrAccountField TkyrTradeBarAccount::AccountField() const {
  const std::lock_guard lock(FLock);
  TkyrAccountField field;
  if (!FHaveAccount) return field;
  field.Stale = !FUp;
  if (FMarket == bmSpot || FMarket == bmNone) {
    const auto freeOf = [this](const std::string& aAsset, int aDecimals) {
      const auto found = FBalances.find(aAsset);
      return FormatDecimals(found != FBalances.end() ? Number(found->second.Free) : 0, aDecimals);
    };
    std::string baseAsset = FBase;
    std::string quoteAsset = FQuote;
    // A quote asset the name does not give away: the two assets held whose names make the symbol's.
    if (baseAsset.empty() || quoteAsset.empty()) {
      std::vector<std::string> held;
      for (const auto& [asset, balance] : FBalances) held.push_back(asset);
      std::tie(baseAsset, quoteAsset) = SplitSymbolAssets(FRules.Symbol, held);
    }
    // With no asset pair found, the text stays empty, but Stale is already set.
    if (baseAsset.empty() || quoteAsset.empty()) return field;
    const std::string base = freeOf(baseAsset, FRules.QuantityDecimals());
    const std::string quote = freeOf(quoteAsset, FRules.PriceDecimals());
    field.Text = baseAsset + " " + base + " | " + quoteAsset + " " + quote;
    field.ToolTip = "Free: " + base + " " + baseAsset + ", " + quote + " " + quoteAsset;
  } else {
    // Unrealized profit is in the quote asset on USDⓈ-M (cents are enough), in the coin on COIN-M.
    const int profitDecimals = FMarket == bmCOIN ? 8 : 2;
    // The signed sum decides only the field's sign: long 2 and short 3 give -1, hence asShort,
    // though both are listed.
    double total = 0;
    for (const auto& [key, position] : FPositions) {
      const double amount = Number(position.Amount);
      if (amount == 0) continue;
      total += amount;
      const double profit = Number(position.UnrealizedProfit);
      const std::string size = FormatDecimals(std::fabs(amount), FRules.QuantityDecimals());
      const std::string entry = TradeBarPriceText(position.EntryPrice, FRules.PriceDecimals());
      // Only the plus is added by hand; a negative number brings its own sign and zero has none.
      const std::string pnl = (profit > 0 ? "+" : "") + FormatDecimals(profit, profitDecimals);
      const std::string word = amount > 0 ? "LONG" : "SHORT";
      if (!field.Text.empty()) field.Text += " | ";
      field.Text.append(word).append(" ").append(size).append(" @ ").append(entry).append(" PnL ").append(
          pnl);
      if (!field.ToolTip.empty()) field.ToolTip += "\n";
      field.ToolTip.append(amount > 0 ? "Long " : "Short ")
          .append(size)
          .append(" ")
          .append(FRules.Symbol)
          .append(" at ")
          .append(entry)
          .append(", unrealized profit ")
          .append(pnl);
    }
    if (field.Text.empty()) {
      field.Text = "No position";
      field.ToolTip = "No open position in " + FRules.Symbol;
    }
    field.Sign = total > 0 ? asLong : total < 0 ? asShort : asNone;
  }
  if (field.Stale) field.ToolTip += "\nNot live: the user data stream is down";
  return field;
}

// Returns copies, oldest first; orders with equal times keep the map's key order. Followed orders
// of an earlier symbol are left out.
std::vector<kyr::TkyrBinanceOrderUpdate> TkyrTradeBarAccount::OpenOrders() const {
  const std::lock_guard lock(FLock);
  std::vector<kyr::TkyrBinanceOrderUpdate> open;
  for (const auto& [key, order] : FOrders) {
    if (!order.Gone && IsOpen(order.Last) && OfSymbol(order.Last.Symbol)) open.push_back(order.Last);
  }
  std::stable_sort(open.begin(), open.end(),
                   [](const auto& a, const auto& b) { return a.TransactionTime < b.TransactionTime; });
  return open;
}

bool TkyrTradeBarAccount::UserDataUp() const {
  const std::lock_guard lock(FLock);
  return FUp;
}

TkyrSizeBasis TkyrTradeBarAccount::SizeBasis() const {
  const std::lock_guard lock(FLock);
  TkyrSizeBasis basis;
  // Here the names in FRules come first and FBase and FQuote are the fallback, the reverse of the
  // preference in TakeAssets.
  basis.BaseAsset = !FRules.BaseAsset.empty() ? FRules.BaseAsset : FBase;
  basis.QuoteAsset = !FRules.QuoteAsset.empty() ? FRules.QuoteAsset : FQuote;
  // A balance out of date is no base for a share of it.
  basis.Known = FHaveAccount && FUp;
  const auto freeOf = [this](const std::string& aAsset) {
    const auto found = FBalances.find(aAsset);
    return found != FBalances.end() ? Number(found->second.Free) : 0;
  };
  // Only spot fills the free amounts; otherwise the margin and position are filled. FreeBase and
  // FreeQuote are then left at their defaults.
  if (FMarket == bmSpot) {
    basis.FreeBase = freeOf(basis.BaseAsset);
    basis.FreeQuote = freeOf(basis.QuoteAsset);
  } else {
    // Where the rules name no margin asset, COIN-M uses the base coin and the others the quote
    // asset.
    basis.MarginAsset = !FRules.MarginAsset.empty() ? FRules.MarginAsset
                        : FMarket == bmCOIN         ? basis.BaseAsset
                                                    : basis.QuoteAsset;
    basis.AvailableMargin = freeOf(basis.MarginAsset);
    for (const auto& [key, position] : FPositions) {
      // Only the one-way position counts. Separate LONG and SHORT entries are left out, so
      // Position gains nothing from them.
      if (key.second == "BOTH" || key.second.empty()) basis.Position += Number(position.Amount);
    }
  }
  return basis;
}

}  // namespace tradebar
