// The exchange client's own pieces: the tick and step grid, the symbol's filters, ticker parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/uTradeBarBinance.h"

namespace {

using tradebar::RoundToStep;
using tradebar::RoundToTick;

TEST(ClientGrid, PricesMoveOntoTheTickTheSideAllows) {
  struct TCase {
    double Price, Tick;
    tradebar::TkyrTickRounding Rounding;
    double Expected;
  };
  const TCase cases[] = {
      {60000.037, 0.1, tradebar::trDown, 60000.0},
      {60000.037, 0.1, tradebar::trUp, 60000.1},
      {60000.037, 0.1, tradebar::trNearest, 60000.0},
      {60000.07, 0.1, tradebar::trNearest, 60000.1},
      // Already on the tick, though the division says 2.9999999999999996 or 3.0000000000000004.
      {0.3, 0.1, tradebar::trDown, 0.3},
      {0.3, 0.1, tradebar::trUp, 0.3},
      {0.000123, 0.000001, tradebar::trUp, 0.000123},
      {100.005, 0.01, tradebar::trDown, 100.0},
      {100.005, 0.01, tradebar::trUp, 100.01},
      // A trillion ticks: the slack for the division's error must not reach the next tick (found by the
      // exchange-answer fuzz target: a sell limit was moved down, a buy limit up).
      {12345678901.23, 0.01, tradebar::trUp, 12345678901.23},
      {12345678901.23, 0.01, tradebar::trDown, 12345678901.23},
      // A sell limit far below one tick still goes up to the tick, not down to 0.
      {1e-8, 21, tradebar::trUp, 21},
      // No tick known, or no price: left alone (a stop order without limit passes 0).
      {123.456, 0, tradebar::trDown, 123.456},
      {0, 0.1, tradebar::trUp, 0},
  };
  for (const TCase& c : cases) {
    EXPECT_DOUBLE_EQ(RoundToTick(c.Price, c.Tick, c.Rounding), c.Expected)
        << c.Price << " tick " << c.Tick << " mode " << int(c.Rounding);
  }
}

TEST(ClientGrid, SizesRoundDownToTheStep) {
  EXPECT_DOUBLE_EQ(RoundToStep(0.0012345, 0.00001), 0.00123);
  EXPECT_DOUBLE_EQ(RoundToStep(0.003, 0.001), 0.003);
  EXPECT_DOUBLE_EQ(RoundToStep(1.7, 1), 1);
  EXPECT_DOUBLE_EQ(RoundToStep(0.0004, 0.001), 0);
  EXPECT_DOUBLE_EQ(RoundToStep(2.5, 0), 2.5);
  EXPECT_DOUBLE_EQ(RoundToStep(12345678901.23, 0.01), 12345678901.23);
}

TEST(ClientFilters, ReadsTheListedSymbolOnly) {
  const std::string answer =
      R"({"timezone":"UTC","symbols":[{"symbol":"ETHUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.01"}]},)"
      R"({"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","minPrice":"0.10","tickSize":"0.10"},)"
      R"({"filterType":"LOT_SIZE","stepSize":"0.001"},{"filterType":"MARKET_LOT_SIZE","stepSize":"0"}]}]})";
  tradebar::TkyrSymbolFilters filters;
  ASSERT_TRUE(filters.Read(answer, "BTCUSDT"));
  EXPECT_DOUBLE_EQ(filters.TickSize, 0.1);
  EXPECT_DOUBLE_EQ(filters.StepSize, 0.001);
  EXPECT_FALSE(filters.Read(answer, "BNBBTC"));
  EXPECT_FALSE(filters.Read(R"({"code":-1121,"msg":"Invalid symbol."})", "BTCUSDT"));
  // A symbol without readable filters trades unrounded.
  ASSERT_TRUE(filters.Read(
      R"({"symbols":[{"symbol":"X","filters":[{"filterType":"PRICE_FILTER","tickSize":"abc"}]}]})", "X"));
  EXPECT_EQ(filters.TickSize, 0);
}

TEST(ClientStream, TheWebSocketClientsSettingsAreForced) {
  tradebar::TkyrBinance client;
  kyr::TkyrWebSocketClient& ws = client.GetWSClient();
  EXPECT_EQ(&ws, &client.GetWSClient()) << "created once";
  EXPECT_EQ(ws.GetNotifyEvents(), kyr::neNoSync);
  EXPECT_TRUE(ws.HeartBeat.Enabled);
  EXPECT_EQ(ws.HeartBeat.Interval, 30);
  // A half-open connection is given up after two unanswered heartbeats.
  EXPECT_EQ(ws.HeartBeat.Timeout, 60);
  EXPECT_TRUE(ws.WatchDog.Enabled);
  EXPECT_EQ(ws.WatchDog.Interval, 10);
  EXPECT_EQ(ws.TLSOptions.Version, kyr::tls1_2);
  EXPECT_EQ(client.GetConnectionState(), tradebar::csStopped);
}

class TTickerProbe : public tradebar::TkyrBinance {
 public:
  using tradebar::TkyrBinance::DoMessage;
};

TEST(ClientTicker, OnlyATickerWithASymbolRaisesTheEvent) {
  struct TCase {
    const char* Text;
    const char* Expected;  // "" for no event
  };
  const TCase cases[] = {
      {R"({"e":"24hrTicker","E":1,"s":"BTCUSDT","p":"1.0","c":"60000.10","Q":"0.1"})", "BTCUSDT 60000.10"},
      {R"({ "e" : "24hrTicker" , "c" : "1.5", "s" : "ETHUSDT" })", "ETHUSDT 1.5"},
      {R"({"e":"24hrTicker","s":"BTCUSDT"})", "BTCUSDT "},
      {R"({"e":"24hrTicker","s":"","c":"1"})", ""},
      {R"({"e":"24hrTicker","c":"1"})", ""},
      {R"({"e":"24hrMiniTicker","s":"BTCUSDT","c":"1"})", ""},
      {R"({"e":"24HRTICKER","s":"BTCUSDT","c":"1"})", ""},
      {R"({"result":null,"id":1})", ""},
      {R"({"stream":"btcusdt@ticker","data":{"e":"24hrTicker","s":"BTCUSDT","c":"1"}})", ""},
      {"not json", ""},
  };
  TTickerProbe probe;
  std::vector<std::string> seen;
  probe.OnTicker = [&seen](tradebar::TkyrClient*, const std::string& aSymbol, const std::string& aLast) {
    seen.push_back(aSymbol + " " + aLast);
  };
  for (const TCase& c : cases) {
    seen.clear();
    probe.DoMessage(nullptr, c.Text);
    if (*c.Expected == '\0') {
      EXPECT_TRUE(seen.empty()) << c.Text;
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{c.Expected}) << c.Text;
    }
  }
}

}  // namespace
