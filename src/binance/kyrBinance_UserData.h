// The account's user data events as typed records: order updates, balances, positions and the end of a
// stream, read once from the exchange's text (spot, USDT-margined and coin-margined futures alike).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyr {

enum TkyrBinanceUserEventKind : std::uint8_t {
  bueOrder,        // executionReport, ORDER_TRADE_UPDATE, ALGO_UPDATE
  bueBalance,      // outboundAccountPosition, balanceUpdate, ACCOUNT_UPDATE.a.B
  buePosition,     // ACCOUNT_UPDATE.a.P
  bueStreamEnded,  // eventStreamTerminated, listenKeyExpired
};

// Numbers stay the texts the exchange sent ("0.01000000"); members an event does not carry stay empty.
struct TkyrBinanceOrderUpdate {
  std::string Symbol;
  std::string Side;
  std::string Type;           // as it is now (a triggered conditional order's new type)
  std::string OriginalType;   // futures "ot"; the algo order's type
  std::string Status;         // the order status; an algo update's algo status
  std::string ExecutionType;  // "x": NEW, TRADE, CANCELED, …; empty for an algo update
  std::string TimeInForce;
  std::string ClientOrderId;      // "c"; an algo update's client algo id
  std::string OrigClientOrderId;  // spot "C": the order a cancel names ("" otherwise)
  std::int64_t OrderId = 0;       // an algo update's algo id
  std::string Quantity;
  std::string Price;
  std::string StopPrice;        // spot "P", futures "sp", an algo order's trigger price
  std::string LastQty;          // "l"
  std::string LastPrice;        // "L"
  std::string ExecutedQty;      // "z"
  std::string CumulativeQuote;  // spot "Z"
  std::string AveragePrice;     // futures "ap"; spot: Z ÷ z, "0" when nothing executed
  std::string Commission;       // "n"
  std::string CommissionAsset;  // "N"
  std::string RejectReason;     // spot "r"
  std::string ExpiryReason;     // spot "eR", futures "er"
  std::string PositionSide;     // futures "ps"
  std::string RealizedProfit;   // futures "rp"
  std::int64_t TradeId = -1;
  std::int64_t TransactionTime = 0;
  bool Maker = false;
  bool ReduceOnly = false;
  bool Algo = false;  // ALGO_UPDATE
};

struct TkyrBinanceBalance {
  std::string Asset;
  std::string Free;                // spot "f"
  std::string Locked;              // spot "l"
  std::string Delta;               // spot balanceUpdate "d"; futures "bc"
  std::string WalletBalance;       // futures "wb"
  std::string CrossWalletBalance;  // futures "cw"
};

struct TkyrBinancePosition {
  std::string Symbol;
  std::string PositionSide;
  std::string Amount;               // "pa"
  std::string EntryPrice;           // "ep"
  std::string BreakEvenPrice;       // "bep"
  std::string UnrealizedProfit;     // "up"
  std::string AccumulatedRealized;  // "cr"
  std::string MarginType;           // "mt"
  std::string IsolatedWallet;       // "iw"
};

struct TkyrBinanceUserEvent {
  TkyrBinanceUserEventKind Kind = bueOrder;
  std::string EventType;  // "executionReport", "ACCOUNT_UPDATE", …
  std::int64_t EventTime = 0;
  std::int64_t SubscriptionId = -1;  // of a WebSocket API subscription; -1 on a listen-key stream
  std::string Reason;                // ACCOUNT_UPDATE "m"
  std::string ListenKey;             // listenKeyExpired
  TkyrBinanceOrderUpdate Order;
  std::vector<TkyrBinanceBalance> Balances;
  std::vector<TkyrBinancePosition> Positions;
};

// The typed events of one user data message, bare or wrapped ({"subscriptionId":N,"event":…} of the
// WebSocket API, {"stream":…,"data":…} of a combined stream). ACCOUNT_UPDATE gives a balance event and a
// position event for what it carries. Other events, unknown members and text that is no JSON give nothing
// and never raise.
std::vector<TkyrBinanceUserEvent> ParseBinanceUserEvents(std::string_view aText);
// The same for a message already read (so that a connection reads each message once).
class TkyrJSON;
std::vector<TkyrBinanceUserEvent> ParseBinanceUserEvents(const TkyrJSON& aDocument);

// The account's state from REST, in the records of the events, so that a snapshot and the events that
// follow it read alike.
struct TkyrBinanceAccountSnapshot {
  std::vector<TkyrBinanceOrderUpdate> OpenOrders;  // conditional orders of the algo service with Algo set
  std::vector<TkyrBinanceBalance> Balances;        // spot: the assets held; futures: the wallets
  std::vector<TkyrBinancePosition> Positions;      // futures
};

// Readers of the answers a snapshot is made of; an answer of another form adds nothing.
// Open orders, spot or futures (Status, ExecutedQty, AveragePrice, TransactionTime = updateTime).
void ReadBinanceOpenOrders(std::string_view aAnswer, std::vector<TkyrBinanceOrderUpdate>& aOut);
// The futures conditional-order service's open orders.
void ReadBinanceOpenAlgoOrders(std::string_view aAnswer, std::vector<TkyrBinanceOrderUpdate>& aOut);
// Spot /api/v3/account: the assets with a free or locked amount.
void ReadBinanceSpotBalances(std::string_view aAnswer, std::vector<TkyrBinanceBalance>& aOut);
// Futures balance (WalletBalance, CrossWalletBalance, Free = availableBalance).
void ReadBinanceFuturesBalances(std::string_view aAnswer, std::vector<TkyrBinanceBalance>& aOut);
// Futures positionRisk.
void ReadBinancePositions(std::string_view aAnswer, std::vector<TkyrBinancePosition>& aOut);

// Z ÷ z of a spot execution report as a decimal text ("0" when nothing executed), exact to 8 places.
std::string BinanceAveragePrice(std::string_view aCumulativeQuote, std::string_view aExecutedQty);

}  // namespace kyr
