/*
 * Turns JSON from the exchange into the records of the header, for pushed messages and for REST
 * answers alike. A pushed message is unwrapped by ParseBinanceUserEvents and handed to Read, which
 * picks a reader by the event's type and appends finished events. The REST readers walk an
 * answer's list and append one record per object they keep. Both ways fetch fields through the
 * same small helpers, which turn missing or null members into empty texts or defaults instead of
 * failing. No state outlives a call, and amounts stay text except where an average price is
 * computed or a zero is tested.
 */
#include "binance/kyrBinance_UserData.h"

#include <charconv>
#include <optional>

#include "json/kyrJSON.h"

namespace kyr {

namespace {

constexpr int kScale = 8;
// Exact decimal arithmetic on 1e-8 units: a quote total times 1e8 exceeds 64 bits.
__extension__ using TWide = unsigned __int128;

// A non-negative decimal text as an integer count of 1e-8; nothing for what is no such number.
std::optional<TWide> Scaled(std::string_view aText) {
  // "0.015" gives the digits 15 with 3 decimals, and the last loop multiplies by ten five more
  // times to reach 1500000. A sign, an exponent or a second point fails the digit test, so
  // negative texts yield nothing. Digits past the eighth place are dropped but must still be
  // digits.
  TWide value = 0;
  int decimals = -1;
  bool digits = false;
  for (const char c : aText) {
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits = true;
    if (decimals >= kScale) continue;  // finer than the exchange's 8 places: cut
    // Tested before the digit is added, so that value * 10 plus a digit cannot wrap around.
    if (value > (~static_cast<TWide>(0)) / 100) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (decimals >= 0) ++decimals;
  }
  // Refuses an empty text and a lone point, while "5." still reads as 5.
  if (!digits) return std::nullopt;
  for (int d = decimals < 0 ? 0 : decimals; d < kScale; ++d) value *= 10;
  return value;
}

std::string Text(const TkyrObjectJSON* aNode) {
  // A JSON null becomes the same empty text as a missing member, so callers need not tell them
  // apart.
  if (aNode == nullptr || aNode->GetJSONType() == kyrJSONNull) return {};
  return aNode->GetValueText();
}

// The reads below take a node or a whole document: both answer GetNode.
template <class N>
std::string Member(const N* aObject, std::string_view aName) {
  return aObject == nullptr ? std::string() : Text(aObject->GetNode(aName));
}

template <class N>
std::int64_t Integer(const N* aObject, std::string_view aName, std::int64_t aDefault = 0) {
  const std::string text = Member(aObject, aName);  // a number, or a number in a string
  std::int64_t value = aDefault;
  // The whole text must be one integer: "12.5", an empty text or a value beyond 64 bits gives the
  // default, not a partly read number.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : aDefault;
}

template <class N>
bool Flag(const N* aObject, std::string_view aName) {
  // Compares text, so a missing member or anything other than exactly "true" reads as false.
  return Member(aObject, aName) == "true";
}

template <class N>
const TkyrObjectJSON* Object(const N* aObject, std::string_view aName) {
  // A null parent gives null again, so nested lookups can be chained without a check at each
  // level.
  if (aObject == nullptr) return nullptr;
  const TkyrObjectJSON* node = aObject->GetNode(aName);
  return node != nullptr && node->GetJSONType() == kyrJSONObject ? node : nullptr;
}

template <class N, class F>
void EachItem(const N* aObject, std::string_view aName, F&& aVisit) {
  const TkyrObjectJSON* list = aObject == nullptr ? nullptr : aObject->GetNode(aName);
  if (list == nullptr || list->GetJSONType() != kyrJSONList) return;
  for (std::int64_t i = 0; i < list->GetCount(); ++i) {
    const TkyrObjectJSON* item = list->GetItem(i);
    // Entries that are not objects are skipped, and the rest are still visited in list order.
    if (item != nullptr && item->GetJSONType() == kyrJSONObject) aVisit(item);
  }
}

template <class N>
void ReadSpotOrder(const N* e, TkyrBinanceOrderUpdate& o) {
  // Keys that differ only in case are different fields: "l" is the last quantity, "L" the last
  // price.
  o.Symbol = Member(e, "s");
  o.ClientOrderId = Member(e, "c");
  o.Side = Member(e, "S");
  o.Type = Member(e, "o");
  o.TimeInForce = Member(e, "f");
  o.Quantity = Member(e, "q");
  o.Price = Member(e, "p");
  o.StopPrice = Member(e, "P");
  o.OrigClientOrderId = Member(e, "C");
  o.ExecutionType = Member(e, "x");
  o.Status = Member(e, "X");
  o.RejectReason = Member(e, "r");
  o.OrderId = Integer(e, "i");
  o.LastQty = Member(e, "l");
  o.ExecutedQty = Member(e, "z");
  o.LastPrice = Member(e, "L");
  o.Commission = Member(e, "n");
  o.CommissionAsset = Member(e, "N");
  o.TransactionTime = Integer(e, "T");
  // Without a readable id the trade id stays -1, the record's default, because 0 would look like
  // an id.
  o.TradeId = Integer(e, "t", -1);
  o.Maker = Flag(e, "m");
  o.CumulativeQuote = Member(e, "Z");
  o.ExpiryReason = Member(e, "eR");
  // Must follow the reads of "z" and "Z", since it divides the two texts just stored.
  o.AveragePrice = BinanceAveragePrice(o.CumulativeQuote, o.ExecutedQty);
}

template <class N>
void ReadFuturesOrder(const N* e, TkyrBinanceOrderUpdate& o) {
  const TkyrObjectJSON* x = Object(e, "o");
  o.Symbol = Member(x, "s");
  o.ClientOrderId = Member(x, "c");
  o.Side = Member(x, "S");
  o.Type = Member(x, "o");
  o.OriginalType = Member(x, "ot");
  o.TimeInForce = Member(x, "f");
  o.Quantity = Member(x, "q");
  o.Price = Member(x, "p");
  o.AveragePrice = Member(x, "ap");
  o.StopPrice = Member(x, "sp");
  o.ExecutionType = Member(x, "x");
  o.Status = Member(x, "X");
  o.OrderId = Integer(x, "i");
  o.LastQty = Member(x, "l");
  o.ExecutedQty = Member(x, "z");
  o.LastPrice = Member(x, "L");
  o.CommissionAsset = Member(x, "N");
  o.Commission = Member(x, "n");
  // Prefers the order's own time and falls back to the one on the enclosing event.
  o.TransactionTime = Integer(x, "T", Integer(e, "T"));
  o.TradeId = Integer(x, "t", -1);
  o.Maker = Flag(x, "m");
  o.ReduceOnly = Flag(x, "R");
  o.PositionSide = Member(x, "ps");
  o.RealizedProfit = Member(x, "rp");
  o.ExpiryReason = Member(x, "er");
}

// The conditional-order service's update: its id, client id, status and trigger price.
template <class N>
void ReadAlgoOrder(const N* e, TkyrBinanceOrderUpdate& o) {
  const TkyrObjectJSON* x = Object(e, "o");
  o.Algo = true;
  o.Symbol = Member(x, "s");
  o.ClientOrderId = Member(x, "caid");
  o.OrderId = Integer(x, "aid");
  o.Side = Member(x, "S");
  o.Type = Member(x, "o");
  // The update is read for one type only, so both type fields get it.
  o.OriginalType = o.Type;
  o.Status = Member(x, "X");
  o.TimeInForce = Member(x, "f");
  o.Quantity = Member(x, "q");
  o.Price = Member(x, "p");
  o.StopPrice = Member(x, "tp");
  o.AveragePrice = Member(x, "ap");
  o.ExecutedQty = Member(x, "aq");
  o.PositionSide = Member(x, "ps");
  o.ReduceOnly = Flag(x, "R");
  o.TransactionTime = Integer(x, "ut", Integer(e, "T"));
}

template <class N>
void Read(const N* e, std::int64_t aSubscription, std::vector<TkyrBinanceUserEvent>& aOut) {
  // Kind starts as bueOrder, which is why the order branches below do not set it.
  TkyrBinanceUserEvent event;
  event.EventType = Member(e, "e");
  event.EventTime = Integer(e, "E");
  event.SubscriptionId = aSubscription;
  // Refers into the event itself, so it must not be read once the event has been moved into the
  // output.
  const std::string& type = event.EventType;
  if (type == "executionReport") {
    ReadSpotOrder(e, event.Order);
  } else if (type == "ORDER_TRADE_UPDATE") {
    // Without its order object the message gives no event, rather than an order with empty fields.
    if (Object(e, "o") == nullptr) return;
    ReadFuturesOrder(e, event.Order);
  } else if (type == "ALGO_UPDATE") {
    if (Object(e, "o") == nullptr) return;
    ReadAlgoOrder(e, event.Order);
  } else if (type == "outboundAccountPosition") {
    event.Kind = bueBalance;
    EachItem(e, "B", [&](const TkyrObjectJSON* b) {
      event.Balances.push_back({Member(b, "a"), Member(b, "f"), Member(b, "l"), {}, {}, {}});
    });
  } else if (type == "balanceUpdate") {
    event.Kind = bueBalance;
    // This message carries a change and no totals, so only Delta is filled; the braces follow the
    // field order of TkyrBinanceBalance.
    event.Balances.push_back({Member(e, "a"), {}, {}, Member(e, "d"), {}, {}});
  } else if (type == "ACCOUNT_UPDATE") {
    const TkyrObjectJSON* a = Object(e, "a");
    if (a == nullptr) return;
    event.Reason = Member(a, "m");
    // Copied after type, time, subscription and reason are set but before balances are added: both
    // events share these and the position event carries no balances.
    TkyrBinanceUserEvent positions = event;
    event.Kind = bueBalance;
    EachItem(a, "B", [&](const TkyrObjectJSON* b) {
      event.Balances.push_back({Member(b, "a"), {}, {}, Member(b, "bc"), Member(b, "wb"), Member(b, "cw")});
    });
    positions.Kind = buePosition;
    EachItem(a, "P", [&](const TkyrObjectJSON* p) {
      positions.Positions.push_back({Member(p, "s"), Member(p, "ps"), Member(p, "pa"), Member(p, "ep"),
                                     Member(p, "bep"), Member(p, "up"), Member(p, "cr"), Member(p, "mt"),
                                     Member(p, "iw")});
    });
    // A part without entries is left out: two balances and no position give one event, both parts
    // give two with the balances first.
    if (!event.Balances.empty()) aOut.push_back(std::move(event));
    if (!positions.Positions.empty()) aOut.push_back(std::move(positions));
    return;
  } else if (type == "eventStreamTerminated" || type == "listenKeyExpired") {
    event.Kind = bueStreamEnded;
    event.ListenKey = Member(e, "listenKey");
  } else {
    return;
  }
  aOut.push_back(std::move(event));
}

template <class F>
void EachAnswerItem(std::string_view aAnswer, F&& aVisit) {
  // The document lives only for this call, so a visitor must copy what it needs and keep no node
  // pointer.
  TkyrJSON document;
  try {
    document.Read(aAnswer);
  } catch (...) {
    return;
  }
  // An answer that is a single object, such as an error with code and message, therefore adds
  // nothing.
  if (!document.GetIsArray()) return;
  for (std::int64_t i = 0; i < document.GetCount(); ++i) {
    const TkyrObjectJSON* item = document.GetItem(i);
    if (item != nullptr && item->GetJSONType() == kyrJSONObject) aVisit(item);
  }
}

bool IsZero(std::string_view aText) {
  const auto value = Scaled(aText);
  // Text that Scaled cannot read counts as zero, and so does an amount below 1e-8, whose digits
  // are cut.
  return !value || *value == 0;
}

}  // namespace

void ReadBinanceOpenOrders(std::string_view aAnswer, std::vector<TkyrBinanceOrderUpdate>& aOut) {
  EachAnswerItem(aAnswer, [&](const TkyrObjectJSON* o) {
    TkyrBinanceOrderUpdate u;
    u.Symbol = Member(o, "symbol");
    u.OrderId = Integer(o, "orderId");
    u.ClientOrderId = Member(o, "clientOrderId");
    u.Side = Member(o, "side");
    u.Type = Member(o, "type");
    u.OriginalType = Member(o, "origType");
    u.Status = Member(o, "status");
    u.TimeInForce = Member(o, "timeInForce");
    u.Quantity = Member(o, "origQty");
    u.Price = Member(o, "price");
    u.StopPrice = Member(o, "stopPrice");
    u.ExecutedQty = Member(o, "executedQty");
    u.CumulativeQuote = Member(o, "cummulativeQuoteQty");
    // The member's presence decides, not its value: an average that was sent is kept as it is,
    // even "0", and only an answer without one has it computed.
    u.AveragePrice = o->GetNode("avgPrice") != nullptr
                         ? Member(o, "avgPrice")
                         : BinanceAveragePrice(u.CumulativeQuote, u.ExecutedQty);
    u.PositionSide = Member(o, "positionSide");
    u.ReduceOnly = Flag(o, "reduceOnly");
    // The creation time stands in when no update time can be read.
    u.TransactionTime = Integer(o, "updateTime", Integer(o, "time"));
    aOut.push_back(std::move(u));
  });
}

void ReadBinanceOpenAlgoOrders(std::string_view aAnswer, std::vector<TkyrBinanceOrderUpdate>& aOut) {
  EachAnswerItem(aAnswer, [&](const TkyrObjectJSON* o) {
    TkyrBinanceOrderUpdate u;
    u.Algo = true;
    u.Symbol = Member(o, "symbol");
    u.OrderId = Integer(o, "algoId");
    u.ClientOrderId = Member(o, "clientAlgoId");
    u.Side = Member(o, "side");
    u.Type = Member(o, "orderType");
    u.OriginalType = u.Type;
    u.Status = Member(o, "algoStatus");
    u.TimeInForce = Member(o, "timeInForce");
    u.Quantity = Member(o, "quantity");
    u.Price = Member(o, "price");
    u.StopPrice = Member(o, "triggerPrice");
    u.PositionSide = Member(o, "positionSide");
    u.ReduceOnly = Flag(o, "reduceOnly");
    u.TransactionTime = Integer(o, "updateTime", Integer(o, "createTime"));
    aOut.push_back(std::move(u));
  });
}

void ReadBinanceSpotBalances(std::string_view aAnswer, std::vector<TkyrBinanceBalance>& aOut) {
  TkyrJSON document;
  try {
    document.Read(aAnswer);
  } catch (...) {
    return;
  }
  // Here the list sits inside an object, so EachAnswerItem, which wants an array at the top, does
  // not fit.
  EachItem(&document, "balances", [&](const TkyrObjectJSON* b) {
    TkyrBinanceBalance balance{Member(b, "asset"), Member(b, "free"), Member(b, "locked"), {}, {}, {}};
    // One non-zero amount is enough: an asset that is wholly locked in orders is still kept.
    if (!IsZero(balance.Free) || !IsZero(balance.Locked)) aOut.push_back(std::move(balance));
  });
}

void ReadBinanceFuturesBalances(std::string_view aAnswer, std::vector<TkyrBinanceBalance>& aOut) {
  EachAnswerItem(aAnswer, [&](const TkyrObjectJSON* b) {
    // Values go by position: the two empty ones are Locked and Delta, which are not filled from
    // this answer.
    aOut.push_back({Member(b, "asset"),
                    Member(b, "availableBalance"),
                    {},
                    {},
                    Member(b, "balance"),
                    Member(b, "crossWalletBalance")});
  });
}

void ReadBinancePositions(std::string_view aAnswer, std::vector<TkyrBinancePosition>& aOut) {
  EachAnswerItem(aAnswer, [&](const TkyrObjectJSON* p) {
    // Filled in field order; the empty seventh value is AccumulatedRealized.
    aOut.push_back({Member(p, "symbol"),
                    Member(p, "positionSide"),
                    Member(p, "positionAmt"),
                    Member(p, "entryPrice"),
                    Member(p, "breakEvenPrice"),
                    Member(p, "unRealizedProfit"),
                    {},
                    Member(p, "marginType"),
                    Member(p, "isolatedWallet")});
  });
}

std::string BinanceAveragePrice(std::string_view aCumulativeQuote, std::string_view aExecutedQty) {
  const auto quote = Scaled(aCumulativeQuote);
  const auto qty = Scaled(aExecutedQty);
  // Also keeps the division below from dividing by zero.
  if (!quote || !qty || *qty == 0) return "0";
  TWide scale = 1;
  for (int i = 0; i < kScale; ++i) scale *= 10;
  // Keeps the product *quote * scale within 128 bits; a larger quote gives "0".
  if (*quote > (~static_cast<TWide>(0)) / scale) return "0";
  // Both inputs carry the factor 1e8, which cancels out, so the quote is scaled once more. For 2 ÷
  // 3: (2e16 + 1.5e8) / 3e8 = 66666667, which prints as "0.66666667".
  TWide average = (*quote * scale + *qty / 2) / *qty;  // half up, in 1e-8
  std::string digits;
  // Runs at least once, so an average of zero still gets a digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(average % 10)));
    average /= 10;
  } while (average > 0);
  // Guarantees one digit before the point: 66666667 has eight digits and becomes "066666667",
  // split below into "0" and "66666667".
  if (digits.size() <= kScale) digits.insert(0, kScale + 1 - digits.size(), '0');
  std::string out = digits.substr(0, digits.size() - kScale);
  std::string fraction = digits.substr(digits.size() - kScale);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // With its trailing zeros gone, 1.50000000 prints as "1.5" and a whole number prints without a
  // point.
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

std::vector<TkyrBinanceUserEvent> ParseBinanceUserEvents(std::string_view aText) {
  TkyrJSON document;
  try {
    document.Read(aText);
  } catch (...) {  // not JSON: nothing to tell
    return {};
  }
  return ParseBinanceUserEvents(document);
}

std::vector<TkyrBinanceUserEvent> ParseBinanceUserEvents(const TkyrJSON& document) {
  std::vector<TkyrBinanceUserEvent> out;
  std::int64_t subscription = -1;
  // The wrappers are tried in turn, "event" then "data", and each counts only if it holds an
  // object.
  const TkyrObjectJSON* event = document.GetNode("event");
  if (event != nullptr && event->GetJSONType() == kyrJSONObject) {
    const std::string id = Text(document.GetNode("subscriptionId"));
    // Without a number to read, from_chars leaves the -1 in place.
    std::from_chars(id.data(), id.data() + id.size(), subscription);
  } else if (event = document.GetNode("data"); event == nullptr || event->GetJSONType() != kyrJSONObject) {
    // A "data" member that is no object is dropped here, so that the message itself is read as the
    // event.
    event = nullptr;
  }
  if (event != nullptr) {
    Read(event, subscription, out);
    return out;
  }
  Read(&document, subscription, out);  // a bare event
  return out;
}

}  // namespace kyr
