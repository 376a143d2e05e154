// The account snapshot of the REST clients against the simulator over TLS, in its today's and legacy
// modes: open orders (conditional ones included), balances and positions, and the readers' edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "binance/kyrHTTP_API_Binance.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;

template <class T>
void PointAt(T& aClient, const SimProcess& aSim) {
  aClient.Endpoints.SpotLive = aClient.Endpoints.USDTLive = aClient.Endpoints.COINLive = aSim.HttpBase;
  aClient.TLSOptions.RootCertFile = aSim.CaFile;
  aClient.BinanceOptions().ApiKey = aSim.ApiKey;
  aClient.BinanceOptions().ApiSecret = aSim.ApiSecret;
}

const kyr::TkyrBinanceOrderUpdate* Find(const kyr::TkyrBinanceAccountSnapshot& aSnapshot, std::int64_t aId,
                                        bool aAlgo) {
  for (const auto& o : aSnapshot.OpenOrders) {
    if (o.OrderId == aId && o.Algo == aAlgo) return &o;
  }
  return nullptr;
}

std::int64_t IdOf(const std::string& aAnswer, const char* aMember) {
  return nlohmann::json::parse(aAnswer).value(aMember, std::int64_t{0});
}

class BinanceSnapshot : public ::testing::TestWithParam<bool> {
 protected:
  SimProcess& Sim() {
    static SimProcess today({"--weight-limit", "0"});
    static SimProcess legacy({"--weight-limit", "0", "--legacy-api"});
    return GetParam() ? legacy : today;
  }
};

TEST_P(BinanceSnapshot, SpotOpenOrdersAndAssets) {
  kyr::TkyrHTTP_API_Binance_Rest spot;
  PointAt(spot, Sim());
  const auto id = IdOf(spot.PlaceLimitOrder(kyr::bosBuy, "ETHUSDT", 0.01, 1000), "orderId");
  const auto snapshot = spot.GetAccountSnapshot("ETHUSDT");
  const auto* order = Find(snapshot, id, false);
  ASSERT_NE(order, nullptr);
  EXPECT_EQ(order->Status, "NEW");
  EXPECT_EQ(order->Side, "BUY");
  EXPECT_EQ(order->AveragePrice, "0");
  EXPECT_GT(order->TransactionTime, 0);
  const auto usdt = std::find_if(snapshot.Balances.begin(), snapshot.Balances.end(),
                                 [](const auto& b) { return b.Asset == "USDT"; });
  ASSERT_NE(usdt, snapshot.Balances.end());
  EXPECT_NE(usdt->Locked, "0.00000000");  // the resting order holds its quote
  spot.CancelOrder("ETHUSDT", id, "");
}

TEST_P(BinanceSnapshot, FuturesOrdersConditionalOrdersWalletsAndPositions) {
  for (const bool coin : {false, true}) {
    SCOPED_TRACE(coin ? "coin" : "usdt");
    kyr::TkyrHTTP_API_Binance_Futures_Rest futures;
    PointAt(futures, Sim());
    if (coin) futures.FuturesContracts = kyr::bfchCOIN;
    const std::string symbol = coin ? "BTCUSD_PERP" : "BTCUSDT";
    const double qty = coin ? 1 : 0.01;
    futures.PlaceMarketOrder(kyr::bosBuy, symbol, qty);
    const auto resting = IdOf(futures.PlaceLimitOrder(kyr::bosBuy, symbol, qty, 20000), "orderId");
    // The older coin-margined exchange has no conditional-order service: its stops are orders.
    const std::string stop = coin && GetParam() ? futures.NewOrder(symbol, "SELL", "", "STOP_MARKET", "", qty,
                                                                   "", 0, "", 20000, "", 0, 0, "", "")
                                                : futures.PlaceStopOrder(kyr::bosSell, symbol, qty, 20000, 0);
    // The conditional-order service answers with an algoId; the older exchange rests it as an order.
    const bool algo = nlohmann::json::parse(stop).contains("algoId");
    const auto stopId = IdOf(stop, algo ? "algoId" : "orderId");

    const auto snapshot = futures.GetAccountSnapshot(symbol);
    ASSERT_NE(Find(snapshot, resting, false), nullptr);
    const auto* conditional = Find(snapshot, stopId, algo);
    ASSERT_NE(conditional, nullptr);
    EXPECT_EQ(conditional->Type, "STOP_MARKET");
    EXPECT_EQ(conditional->Status, "NEW");
    EXPECT_FALSE(snapshot.Balances.empty());
    ASSERT_FALSE(snapshot.Positions.empty());
    EXPECT_EQ(snapshot.Positions[0].Symbol, symbol);
    EXPECT_GT(std::stod(snapshot.Positions[0].Amount), 0);
    futures.CancelOrder(symbol, resting, "");
    if (algo) {
      futures.CancelAlgoOrder(stopId, "");
    } else {
      futures.CancelOrder(symbol, stopId, "");
    }
    futures.PlaceMarketOrder(kyr::bosSell, symbol, qty);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BinanceSnapshot, ::testing::Values(false, true),
                         [](const auto& aInfo) { return aInfo.param ? "Legacy" : "Today"; });

TEST(BinanceSnapshotReaders, OtherFormsAddNothing) {
  std::vector<kyr::TkyrBinanceOrderUpdate> orders;
  kyr::ReadBinanceOpenOrders(R"({"code":-1121,"msg":"Invalid symbol."})", orders);
  kyr::ReadBinanceOpenOrders("", orders);
  kyr::ReadBinanceOpenAlgoOrders("[1,\"x\"]", orders);
  EXPECT_TRUE(orders.empty());
  std::vector<kyr::TkyrBinanceBalance> balances;
  kyr::ReadBinanceSpotBalances(
      R"({"balances":[{"asset":"BTC","free":"0.00000000","locked":"0.00000000"},{"asset":"ETH","free":"0","locked":"1.5"}]})",
      balances);
  ASSERT_EQ(balances.size(), 1U);  // only what is held
  EXPECT_EQ(balances[0].Asset, "ETH");
  kyr::ReadBinanceOpenOrders(
      R"([{"symbol":"BTCUSDT","orderId":7,"status":"PARTIALLY_FILLED","executedQty":"0.5","cummulativeQuoteQty":"50","updateTime":9}])",
      orders);
  ASSERT_EQ(orders.size(), 1U);
  EXPECT_EQ(orders[0].AveragePrice, "100");
  EXPECT_EQ(orders[0].TransactionTime, 9);
}

}  // namespace
