#pragma once
// Accounts of the simulated exchange: spot balances, futures wallets and positions, orders and trades.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim_auth.h"
#include "sim_interface.h"
#include "sim_market.h"

namespace exsim {

struct Balance {
  Dec free = 0;
  Dec locked = 0;
};

struct Position {
  std::string symbol;
  std::string positionSide = "BOTH";
  Dec amount = 0;  // signed: long > 0; contracts on COIN-M
  Dec entryPrice = 0;
  Dec realized = 0;  // accumulated realized profit
  Dec isolatedMargin = 0;
  std::int64_t updateTime = 0;
};

struct Order {
  std::int64_t id = 0;
  Venue venue = Venue::Spot;
  std::string symbol;
  std::string clientId;
  std::string side;      // BUY / SELL
  std::string type;      // what it is now (a triggered STOP_MARKET becomes MARKET)
  std::string origType;  // what was sent
  std::string timeInForce = "GTC";
  std::string positionSide = "BOTH";
  std::string status = "NEW";
  std::string workingType = "CONTRACT_PRICE";
  std::string stpMode = "NONE";
  Dec qty = 0;
  Dec price = 0;
  Dec stopPrice = 0;
  Dec executed = 0;
  Dec cumQuote = 0;
  Dec avgPrice = 0;  // average fill price
  Dec quoteOrderQty = 0;
  Dec locked = 0;        // spot: amount of the locked asset still held for the order
  Dec callbackRate = 0;  // trailing stop, percent
  Dec activatePrice = 0;
  Dec trailExtreme = 0;  // best price since activation
  Dec lastRealized = 0;
  bool triggered = true;  // stop orders wait untriggered
  bool reduceOnly = false;
  bool closePosition = false;
  bool priceProtect = false;
  std::int64_t listId = -1;
  std::int64_t time = 0;
  std::int64_t updateTime = 0;
  std::int64_t workingTime = -1;
  std::int64_t goodTillDate = 0;

  bool IsOpen() const { return status == "NEW" || status == "PARTIALLY_FILLED"; }
  bool IsBuy() const { return side == "BUY"; }
};

// A conditional order of the USD-M algo service; becomes a regular order when it triggers.
struct AlgoOrder {
  Order order;  // order.id is the algoId, order.clientId the clientAlgoId
  std::string algoStatus = "NEW";
  std::int64_t triggerTime = 0;
  std::int64_t actualOrderId = 0;
};

struct OrderList {
  std::int64_t id = 0;
  std::string symbol;
  std::string clientId;
  std::string listStatusType = "EXEC_STARTED";
  std::string listOrderStatus = "EXECUTING";
  std::int64_t transactionTime = 0;
  std::vector<std::int64_t> orderIds;
};

struct UserTrade {
  std::int64_t id = 0;
  Venue venue = Venue::Spot;
  std::string symbol;
  std::int64_t orderId = 0;
  std::int64_t listId = -1;
  std::string side;
  std::string positionSide = "BOTH";
  Dec price = 0;
  Dec qty = 0;
  Dec quoteQty = 0;
  Dec commission = 0;
  std::string commissionAsset;
  Dec realizedPnl = 0;
  std::int64_t time = 0;
  bool maker = false;
};

struct Income {
  std::int64_t tranId = 0;
  Venue venue = Venue::UsdM;
  std::string symbol;
  std::string incomeType;
  Dec income = 0;
  std::string asset;
  std::string info;
  std::int64_t time = 0;
  std::int64_t tradeId = 0;
};

struct MarginChange {
  Venue venue = Venue::UsdM;
  std::string symbol;
  Dec amount = 0;
  std::string asset;
  int type = 1;
  std::string positionSide = "BOTH";
  std::int64_t time = 0;
};

struct FuturesBook {
  std::map<std::string, Dec> wallet;          // asset → wallet balance
  std::map<std::string, Position> positions;  // symbol + "|" + positionSide
  std::map<std::string, int> leverage;        // symbol → leverage
  std::map<std::string, bool> isolated;       // symbol → ISOLATED margin
  bool dualSide = false;
  std::map<std::string, std::int64_t> countdownDeadline;  // symbol → auto-cancel time
};

struct Account {
  std::string apiKey;  // the HMAC key, which the WebSocket API's forwarded calls sign with
  std::string apiSecret;
  std::map<std::string, SigningKey> keys;  // every API key of the account (the HMAC one too)
  const SigningKey* KeyFor(const std::string& key) const {
    const auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
  std::int64_t uid = 0;
  std::map<std::string, Balance> spot;
  FuturesBook usdm;
  FuturesBook coinm;
  std::map<std::int64_t, Order> orders;     // every order of every venue, by id
  std::set<std::int64_t> openOrders;        // ids of the open ones (including untriggered stops)
  std::map<std::int64_t, AlgoOrder> algos;  // by algoId
  std::map<std::int64_t, OrderList> lists;  // spot order lists, by id
  std::vector<UserTrade> trades;
  std::vector<Income> incomes;
  std::vector<MarginChange> marginChanges;
  std::int64_t updateTime = 0;

  FuturesBook& Book(Venue v) { return v == Venue::CoinM ? coinm : usdm; }
  const FuturesBook& Book(Venue v) const { return v == Venue::CoinM ? coinm : usdm; }
  Position& PositionOf(Venue v, const std::string& symbol, const std::string& side);
  int LeverageOf(Venue v, const std::string& symbol) const;
  Order* FindOrder(Venue v, const std::string& symbol, std::int64_t orderId, const std::string& clientId);
};

}  // namespace exsim
