// ticker-tail as a process against the exchange simulator over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;

// Runs the ticker-tail binary as a child process against an exchange simulator and judges it by
// exit status, output and error text. A test passes its own arguments through With, which puts the
// simulator's addresses and CA file in front, and RunTail adds credentials through the
// environment. The simulator is a function-local static: the first call starts it and later tests
// share it. Its record of requests is shared too, so a test that inspects requests calls
// Requests() before its run and drops the result.
SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

using TRun = kyrtest::TChildRun;

// Runs ticker-tail with aArgs; aKey empty: no key in the environment. Killed after 60 s.
TRun RunTail(std::vector<std::string> aArgs, const std::string& aKey = {}, const std::string& aSecret = {}) {
  std::vector<std::string> args{TICKER_TAIL_BINARY};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  // Both variables are taken out of the inherited environment first, so a key set in the
  // developer's shell cannot reach a run meant to have none.
  std::vector<std::string> env = kyrtest::EnvironmentWithout({"TRADEBAR_API_KEY", "TRADEBAR_API_SECRET"});
  if (!aKey.empty()) env.push_back("TRADEBAR_API_KEY=" + aKey);
  if (!aSecret.empty()) env.push_back("TRADEBAR_API_SECRET=" + aSecret);
  return kyrtest::RunChild(std::move(args), std::move(env), std::chrono::seconds(60));
}

std::vector<std::string> SimArgs() {
  return {"--rest", Sim().HttpBase, "--stream", Sim().WsBase, "--ca-file", Sim().CaFile};
}

// The test's arguments go last, which keeps the symbol at the end: ExitCodesForFailures labels its
// cases with Args.back().
std::vector<std::string> With(std::vector<std::string> aArgs) {
  std::vector<std::string> args = SimArgs();
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  return args;
}

bool IsAccountLine(const std::string& aLine) {
  return aLine.rfind("ORDER ", 0) == 0 || aLine.rfind("BALANCE ", 0) == 0 || aLine.rfind("POSITION ", 0) == 0;
}

// The ticker and answer lines, without the account's.
std::vector<std::string> WithoutAccount(const std::vector<std::string>& aLines) {
  std::vector<std::string> result;
  for (const std::string& line : aLines) {
    if (!IsAccountLine(line)) result.push_back(line);
  }
  return result;
}

TEST(TickerTail, PrintsUpdatesThenTheOrderAndCancelAnswers) {
  Sim().Requests();
  // The count is reached with the first update, before any order has gone out: the answers still come.
  const TRun run =
      RunTail(With({"--count", "1", "--order", "buy,limit,0.00123,50000.005", "--cancel-all", "BTCUSDT"}),
              Sim().ApiKey, Sim().ApiSecret);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> lines = WithoutAccount(run.Lines());
  int updates = 0;
  std::vector<std::string> answers;
  for (const std::string& line : lines) {
    if (std::regex_match(line, std::regex(R"(BTCUSDT [0-9]+\.[0-9]+)"))) {
      ++updates;
    } else {
      answers.push_back(line);
    }
  }
  EXPECT_GE(updates, 1);
  ASSERT_EQ(answers.size(), 2U) << run.Out;
  EXPECT_NE(answers[0].find(R"("orderId")"), std::string::npos) << answers[0];
  EXPECT_NE(answers[0].find(R"("price":"50000.00)"), std::string::npos) << answers[0];
  EXPECT_EQ(answers[1].front(), '[') << answers[1];
  // The first line is a price: orders wait for the first update.
  EXPECT_TRUE(lines.front().rfind("BTCUSDT ", 0) == 0) << run.Out;

  bool ordered = false;
  for (const auto& request : Sim().Requests()) {
    const std::string target = request["target"];
    if (request["method"] == "POST" && target.rfind("/api/v3/order", 0) == 0) {
      ordered = true;
      // On the symbol's grid and with its decimals, our own id, the full answer.
      EXPECT_NE(target.find("quantity=0.00123&price=50000.00&newClientOrderId=tb"), std::string::npos)
          << target;
      EXPECT_NE(target.find("&newOrderRespType=FULL"), std::string::npos) << target;
    }
  }
  EXPECT_TRUE(ordered);
}

// What the bar refuses, --order refuses with the same sentence: checked after the login, before anything is
// sent, so that one refused order sends none of the others and no cancel.
TEST(TickerTail, ARefusedOrderSendsNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"buy,limit,0.0012345,50000",
       "ticker-tail: Size 0.0012345 is not a multiple of BTCUSDT's step 0.00001."},
      {"sell,market,0", "ticker-tail: Size 0 must be above 0."},
      {"sell,market,-0.01", "ticker-tail: Size -0.01 must be above 0."},
      {"buy,limit,0.00001,50000", "ticker-tail: Order value 0.5 is below BTCUSDT's minimum 5."},
      {"buy,stop,1,0,-5", "ticker-tail: The stop price -5 is not above 0."},
  };
  for (const auto& [order, sentence] : cases) {
    Sim().Requests();
    const TRun run = RunTail(
        With({"--count", "1", "--order", "buy,market,0.001", "--order", order, "--cancel-all", "BTCUSDT"}),
        Sim().ApiKey, Sim().ApiSecret);
    EXPECT_EQ(run.Status, 4) << order << ": " << run.Err;
    EXPECT_NE(run.Err.find(sentence), std::string::npos) << run.Err;
    for (const auto& request : Sim().Requests()) {
      const std::string target = request["target"];
      EXPECT_FALSE(request["method"] == "DELETE" ||
                   (request["method"] == "POST" && target.find("rder") != std::string::npos))
          << order << ": " << target;
    }
  }
}

// The exchange lists symbols with letters beyond ASCII: typed in any ASCII case, percent-encoded in the
// query, streamed under the encoded lower-case name, and traded.
TEST(TickerTail, ASymbolBeyondASCIIIsFollowedAndTraded) {
  SimProcess sim({"--weight-limit", "0", "--tick-ms", "200", "--symbols", "BTCUSDT,币安人生USDT"});
  const TRun run = RunTail({"--rest", sim.HttpBase, "--stream", sim.WsBase, "--ca-file", sim.CaFile,
                            "--count", "1", "--order", "buy,market,1", "币安人生usdt"},
                           sim.ApiKey, sim.ApiSecret);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> lines = WithoutAccount(run.Lines());
  ASSERT_EQ(lines.size(), 2U) << run.Out;
  EXPECT_EQ(lines[0].rfind("币安人生USDT ", 0), 0U) << lines[0];
  EXPECT_NE(lines[1].find(R"("status":"FILLED")"), std::string::npos) << lines[1];
  bool info = false;
  for (const auto& request : sim.Requests()) {
    info =
        info || request["target"] == "/api/v3/exchangeInfo?symbol=%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9FUSDT";
  }
  EXPECT_TRUE(info);
}

TEST(TickerTail, WithoutAKeyShowsMarketDataOnly) {
  // Earlier runs with a key sent the header, so their requests must not reach the loop below.
  Sim().Requests();
  const TRun run = RunTail(With({"--count", "2", "ETHUSDT"}));
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_GE(run.Lines().size(), 2U);
  for (const auto& request : Sim().Requests()) {
    EXPECT_EQ(SimProcess::Header(request, "X-MBX-APIKEY"), "<absent>") << request["target"];
  }
}

TEST(TickerTail, TrafficLogKeepsTheCredentialsOut) {
  const std::string log = kyrtest::TempPath("ticker-tail.log");
  const TRun run = RunTail(With({"--count", "1", "--log", log, "BTCUSDT"}), Sim().ApiKey, Sim().ApiSecret);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::string text = kyrtest::ReadFile(log);
  // The account request is a signed one. Finding it shows that the log covers such traffic; an
  // empty log would pass the two checks that follow.
  EXPECT_NE(text.find("/api/v3/account"), std::string::npos) << text;
  EXPECT_EQ(text.find(Sim().ApiKey), std::string::npos);
  EXPECT_EQ(text.find(Sim().ApiSecret), std::string::npos);
}

// The account's lines of one market, against a simulator of their own so that no other test's orders
// show up among them.
struct TMarket {
  std::string Name;   // --market
  std::string Venue;  // the simulator's
  std::string Symbol;
  std::string Stream;  // appended to the simulator's stream base
  std::string Qty;
  bool Futures;
};

const std::vector<TMarket>& Markets() {
  static const std::vector<TMarket> markets{
      {"spot", "spot", "BTCUSDT", "", "0.001", false},
      {"usdm", "usdm", "BTCUSDT", "/fstream", "0.010", true},
      {"coinm", "coinm", "BTCUSD_PERP", "/dstream", "1", true},
  };
  return markets;
}

SimProcess& AccountSim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

std::vector<std::string> AccountArgs(const TMarket& aMarket, std::vector<std::string> aArgs) {
  SimProcess& sim = AccountSim();
  std::vector<std::string> args{"--market",   aMarket.Name, "--rest",
                                sim.HttpBase, "--stream",   sim.WsBase + aMarket.Stream,
                                "--ca-file",  sim.CaFile};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  args.push_back(aMarket.Symbol);
  return args;
}

std::vector<std::string> Starting(const std::vector<std::string>& aLines, const std::string& aPrefix) {
  std::vector<std::string> result;
  for (const std::string& line : aLines) {
    if (line.rfind(aPrefix, 0) == 0) result.push_back(line);
  }
  return result;
}

std::size_t IndexOf(const std::vector<std::string>& aLines, const std::string& aPrefix,
                    std::size_t aFrom = 0) {
  for (std::size_t i = aFrom; i < aLines.size(); ++i) {
    if (aLines[i].rfind(aPrefix, 0) == 0) return i;
  }
  return std::string::npos;
}

// "ORDER <symbol> <side> <type> <status> <qty> <average> <client id>" split at its spaces.
std::vector<std::string> Fields(const std::string& aLine) {
  std::vector<std::string> fields;
  std::istringstream in(aLine);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// A market order fills at once; a resting limit order reports NEW, then FILLED once the price is moved
// through it, then nothing more. The account is printed at login and again as it changes, every update
// once.
TEST(TickerTailAccount, FillsOfMarketAndRestingOrdersOnEveryMarket) {
  SimProcess& sim = AccountSim();
  for (const TMarket& market : Markets()) {
    SCOPED_TRACE(market.Name);
    const std::string price = "/sim/price?symbol=" + market.Symbol + "&venue=" + market.Venue + "&price=";
    sim.Control(price + "50000");
    sim.Requests();
    // The price goes through the limit once the order rests.
    std::atomic<bool> done{false};
    std::thread mover([&] {
      while (!done.load()) {
        for (const auto& request : sim.Requests()) {
          const std::string text = request["target"].get<std::string>() + request["body"].get<std::string>();
          if (request["method"] == "POST" && text.find("type=LIMIT") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            sim.Control(price + "48000");
            return;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const TRun run =
        RunTail(AccountArgs(market, {"--count", "1", "--linger", "4", "--order", "buy,market," + market.Qty,
                                     "--order", "buy,limit," + market.Qty + ",48500"}),
                sim.ApiKey, sim.ApiSecret);
    done.store(true);
    mover.join();
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::vector<std::string> lines = run.Lines();
    const std::vector<std::string> orders = Starting(lines, "ORDER ");
    EXPECT_EQ(std::set<std::string>(orders.begin(), orders.end()).size(), orders.size()) << run.Out;

    std::vector<std::string> marketOrder, limitOrder;
    for (const std::string& line : orders) {
      const std::vector<std::string> f = Fields(line);
      ASSERT_EQ(f.size(), 8U) << line;
      EXPECT_EQ(f[1], market.Symbol);
      EXPECT_EQ(f[2], "BUY");
      EXPECT_EQ(f[7].rfind("tb", 0), 0U) << "our client id: " << line;
      if (f[3] == "MARKET") marketOrder.push_back(f[4] + " " + f[5] + " " + f[6]);
      if (f[3] == "LIMIT") limitOrder.push_back(f[4] + " " + f[5] + " " + f[6]);
    }
    // The fill's quantity as the exchange writes it, at the price the simulator was set to.
    ASSERT_FALSE(marketOrder.empty()) << run.Out;
    const std::vector<std::string> fill = Fields(marketOrder.back());
    ASSERT_EQ(fill.size(), 3U);
    EXPECT_EQ(fill[0], "FILLED");
    EXPECT_TRUE(std::regex_match(fill[1], std::regex(market.Qty + R"(\.?0*)"))) << fill[1];
    EXPECT_NEAR(std::stod(fill[2]), 50000, 1000) << fill[2];
    ASSERT_EQ(limitOrder.size(), 2U) << run.Out;
    EXPECT_EQ(limitOrder[0].rfind("NEW 0", 0), 0U) << limitOrder[0];
    EXPECT_TRUE(std::regex_match(limitOrder[1], std::regex("FILLED " + market.Qty + R"(\.?0* 48500(\.0+)?)")))
        << limitOrder[1];

    // The account at login, before the first answer, and again after the limit order's fill.
    const std::size_t firstAnswer = IndexOf(lines, "{");
    const std::size_t limitFilled = IndexOf(lines, "ORDER " + market.Symbol + " BUY LIMIT FILLED");
    ASSERT_NE(limitFilled, std::string::npos);
    EXPECT_LT(IndexOf(lines, "BALANCE "), firstAnswer) << run.Out;
    EXPECT_NE(IndexOf(lines, "BALANCE ", limitFilled), std::string::npos) << run.Out;
    if (market.Futures) {
      EXPECT_LT(IndexOf(lines, "POSITION " + market.Symbol + " "), firstAnswer) << run.Out;
      const std::size_t after = IndexOf(lines, "POSITION " + market.Symbol + " ", limitFilled);
      ASSERT_NE(after, std::string::npos) << run.Out;
      EXPECT_NE(Fields(lines[after])[2].find_first_of("123456789"), std::string::npos) << lines[after];
    } else {
      EXPECT_EQ(IndexOf(lines, "POSITION "), std::string::npos) << run.Out;
    }
  }
}

// Canceling the symbol's orders reports each as CANCELED, a conditional one by its algo status. The next
// login shows no open order of the symbol any more.
TEST(TickerTailAccount, CanceledOrdersOnEveryMarket) {
  SimProcess& sim = AccountSim();
  for (const TMarket& market : Markets()) {
    SCOPED_TRACE(market.Name);
    sim.Control("/sim/price?symbol=" + market.Symbol + "&venue=" + market.Venue + "&price=50000");
    std::vector<std::string> args{"--count", "1",       "--linger",
                                  "1",       "--order", "buy,limit," + market.Qty + ",49000"};
    if (market.Futures) {
      args.insert(args.end(), {"--order", "sell,stop," + market.Qty + ",0,45000"});
    } else {
      // The WebSocket API named explicitly, by its host only.
      args.insert(args.end(), {"--ws-api", sim.WsBase});
    }
    args.emplace_back("--cancel-all");
    const TRun run = RunTail(AccountArgs(market, args), sim.ApiKey, sim.ApiSecret);
    ASSERT_EQ(run.Status, 0) << run.Err;
    const std::vector<std::string> orders = Starting(run.Lines(), "ORDER ");
    // Each cancel names the order it ended by that order's client id (spot: "C", not the cancel's own).
    std::set<std::string> canceled;
    std::set<std::string> placedIds, canceledIds;
    for (const std::string& line : orders) {
      const std::vector<std::string> f = Fields(line);
      ASSERT_EQ(f.size(), 8U) << line;
      if (f[4] == "NEW") placedIds.insert(f[7]);
      if (f[4] == "CANCELED") {
        canceled.insert(f[3]);
        canceledIds.insert(f[7]);
      }
    }
    EXPECT_EQ(canceledIds, placedIds) << run.Out;
    std::set<std::string> expected{"LIMIT"};
    if (market.Futures) expected.insert("STOP_MARKET");
    EXPECT_EQ(canceled, expected) << run.Out;

    const TRun again = RunTail(AccountArgs(market, {"--count", "1"}), sim.ApiKey, sim.ApiSecret);
    ASSERT_EQ(again.Status, 0) << again.Err;
    EXPECT_TRUE(Starting(again.Lines(), "ORDER ").empty()) << again.Out;
    EXPECT_FALSE(Starting(again.Lines(), "BALANCE ").empty()) << again.Out;
  }
}

// An order resting from an earlier run is part of the snapshot at login; after a dropped connection and a
// maintenance notice the new snapshots print it no second time, and its fill comes once.
TEST(TickerTailAccount, SnapshotAndReconnectionsPrintEachUpdateOnce) {
  SimProcess& sim = AccountSim();
  const TMarket& market = Markets()[0];
  sim.Control("/sim/price?symbol=BTCUSDT&venue=spot&price=50000");
  const TRun placed = RunTail(AccountArgs(market, {"--count", "1", "--order", "buy,limit,0.001,48000"}),
                              sim.ApiKey, sim.ApiSecret);
  ASSERT_EQ(placed.Status, 0) << placed.Err;
  std::atomic<bool> done{false};
  std::thread faults([&] {
    const auto step = [&](int aSeconds, const std::string& aPath) {
      std::this_thread::sleep_for(std::chrono::seconds(aSeconds));
      if (!done.load()) sim.Control(aPath);
    };
    step(2, "/sim/fault/drop-streams");
    step(2, "/sim/server-shutdown?venue=spot");
    step(2, "/sim/price?symbol=BTCUSDT&venue=spot&price=47000");
  });
  const TRun run = RunTail(AccountArgs(market, {"--linger", "8"}), sim.ApiKey, sim.ApiSecret);
  done.store(true);
  faults.join();
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> orders = Starting(run.Lines(), "ORDER ");
  ASSERT_EQ(orders.size(), 2U) << run.Out;
  EXPECT_EQ(orders[0].rfind("ORDER BTCUSDT BUY LIMIT NEW 0", 0), 0U) << orders[0];
  EXPECT_EQ(orders[1].rfind("ORDER BTCUSDT BUY LIMIT FILLED 0.001", 0), 0U) << orders[1];
  // Each connection's snapshot prints the balances again: the login's and two reconnections'.
  EXPECT_GE(Starting(run.Lines(), "BALANCE USDT ").size(), 3U) << run.Out;
}

TEST(TickerTail, ExitCodesForFailures) {
  struct TCase {
    std::vector<std::string> Args;
    bool Key;
    const char* Secret;
    int Status;
    const char* Err;
  };
  const std::vector<TCase> cases{
      {With({"--count", "1", "BTCUSDT"}), true, "wrong-secret", 3,
       "Signature for this request is not valid."},
      {With({"--count", "1", "NOSUCHUSDT"}), true, nullptr, 3, "Invalid symbol."},
      {With({"--count", "1", "--order", "sell,market,1000", "BTCUSDT"}), true, nullptr, 4,
       "insufficient balance"},
      {With({}), false, nullptr, 2, "SYMBOL is missing"},
      {With({"--market", "options", "BTCUSDT"}), false, nullptr, 2, "--market"},
      {With({"--order", "buy,limit,1", "BTCUSDT"}), true, nullptr, 2, "LIMIT"},
      {With({"--order", "buy,stop,1,0,x", "BTCUSDT"}), true, nullptr, 2, "not a number"},
      {With({"--count", "0", "BTCUSDT"}), false, nullptr, 2, "--count"},
      {With({"--cancel-all", "BTCUSDT"}), false, nullptr, 2, "TRADEBAR_API_KEY"},
      {With({"--api-secret", "s", "BTCUSDT"}), false, nullptr, 2, "unknown option"},
      {With({"--linger", "-1", "BTCUSDT"}), false, nullptr, 2, "--linger"},
      {With({"--ws-api", "127.0.0.1:9", "BTCUSDT"}), false, nullptr, 2, "--ws-api"},
  };
  for (const TCase& c : cases) {
    const TRun run = RunTail(c.Args, c.Key ? Sim().ApiKey : "",
                             c.Key ? (c.Secret != nullptr ? c.Secret : Sim().ApiSecret) : "");
    EXPECT_EQ(run.Status, c.Status) << c.Args.back() << ": " << run.Err;
    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
  }
  const TRun help = RunTail({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Out.rfind("usage: ticker-tail", 0), 0U) << help.Out;
}

}  // namespace
