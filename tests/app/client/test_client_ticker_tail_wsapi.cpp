// ticker-tail's WebSocket API order route as a process against the exchange simulator over TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;

// Places and cancels orders with --order-route ws-api and judges the route by the simulator's
// request log, not by what ticker-tail prints. For each market the test sets a price, discards the
// log so far, runs the program once, then sorts the new entries into WebSocket methods and REST
// order requests. Both lists are compared with what that market should use. The simulator is
// shared by all runs, so the log has to be discarded before each one.
SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

kyrtest::TChildRun RunTail(std::vector<std::string> aArgs) {
  std::vector<std::string> args{TICKER_TAIL_BINARY};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  std::vector<std::string> env = kyrtest::EnvironmentWithout({"TRADEBAR_API_KEY", "TRADEBAR_API_SECRET"});
  env.push_back("TRADEBAR_API_KEY=" + Sim().ApiKey);
  env.push_back("TRADEBAR_API_SECRET=" + Sim().ApiSecret);
  return kyrtest::RunChild(std::move(args), std::move(env), std::chrono::seconds(60));
}

// Name serves both as the --market value and as the simulator's venue. WsPath is the target under
// which the log lists requests made over the session.
struct TMarket {
  const char* Name;
  const char* Symbol;
  const char* Stream;
  const char* Qty;
  const char* WsPath;
  const char* RestPrefix;
};

// Orders and their cancels over the session; what the futures WebSocket APIs lack (Cancel Orders, and
// COIN-M's conditional orders) by REST.
TEST(TickerTailWSAPI, OrdersGoOverTheSessionOnEveryMarket) {
  for (const TMarket& m : {TMarket{"spot", "BTCUSDT", "", "0.001", "/ws-api/v3", "/api/v3"},
                           TMarket{"usdm", "BTCUSDT", "/fstream", "0.010", "/ws-fapi/v1", "/fapi"},
                           TMarket{"coinm", "BTCUSD_PERP", "/dstream", "1", "/ws-dapi/v1", "/dapi"}}) {
    SCOPED_TRACE(m.Name);
    const bool futures = std::string(m.Name) != "spot";
    // At 50000 the limit buy at 49000 rests and the sell stop at 45000 is not triggered, so both
    // are still open when --cancel-all runs.
    Sim().Control(std::string("/sim/price?symbol=") + m.Symbol + "&venue=" + m.Name + "&price=50000");
    Sim().Requests();
    std::vector<std::string> args{"--market",      m.Name,
                                  "--rest",        Sim().HttpBase,
                                  "--stream",      Sim().WsBase + m.Stream,
                                  "--ca-file",     Sim().CaFile,
                                  "--order-route", "ws-api",
                                  "--count",       "1",
                                  "--order",       std::string("buy,market,") + m.Qty,
                                  "--order",       std::string("buy,limit,") + m.Qty + ",49000"};
    // The fields are side, type, size, limit price and stop price; a limit price of 0 makes it a
    // stop order without limit.
    if (futures) args.insert(args.end(), {"--order", std::string("sell,stop,") + m.Qty + ",0,45000"});
    args.insert(args.end(), {"--cancel-all", m.Symbol});
    const kyrtest::TChildRun run = RunTail(args);
    ASSERT_EQ(run.Status, 0) << run.Err << run.Out;

    std::vector<std::string> methods, rest;
    for (const auto& r : Sim().Requests()) {
      const std::string target = r["target"];
      if (target == m.WsPath) methods.push_back(r["method"]);
      // The shortened word matches both "order" and "Order", as in allOpenOrders and algoOrder.
      // Reads are left out because only placing and canceling are compared, and the query is cut
      // off because it differs from run to run.
      if (target.find("rder") != std::string::npos && r["method"] != "GET")
        rest.push_back(std::string(r["method"]) + " " + target.substr(0, target.find('?')));
    }
    // The market and the limit order; a conditional order has a method of its own and is not
    // counted here.
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "order.place"), 2) << run.Out;
    std::vector<std::string> expectedRest;
    if (std::string(m.Name) == "usdm") {
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "algoOrder.place"), 1);
    }
    if (std::string(m.Name) == "coinm") expectedRest.push_back("POST /dapi/v1/algoOrder");
    // Ordinary and conditional orders are canceled by separate requests, so the futures markets
    // need both.
    if (futures) {
      expectedRest.push_back(std::string("DELETE ") + m.RestPrefix + "/v1/allOpenOrders");
      expectedRest.push_back(std::string("DELETE ") + m.RestPrefix + "/v1/algoOpenOrders");
    } else {
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "openOrders.cancelAll"), 1);
    }
    // The comparison includes the order of the requests: for coinm the POST comes first, then the
    // two DELETEs. For spot the list must be empty, so a single order request by REST fails the
    // test.
    EXPECT_EQ(rest, expectedRest) << run.Out;
  }
}

// No simulator address is passed, as the run has to end at its arguments.
TEST(TickerTailWSAPI, AnUnknownRouteIsAUsageError) {
  const kyrtest::TChildRun run = RunTail({"--order-route", "fix", "BTCUSDT"});
  EXPECT_EQ(run.Status, 2);
  EXPECT_NE(run.Err.find("--order-route takes rest or ws-api"), std::string::npos) << run.Err;
}

}  // namespace
