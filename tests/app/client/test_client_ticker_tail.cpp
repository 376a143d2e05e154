// ticker-tail as a process against the exchange simulator over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;

SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

using TRun = kyrtest::TChildRun;

// Runs ticker-tail with aArgs; aKey empty: no key in the environment. Killed after 60 s.
TRun RunTail(std::vector<std::string> aArgs, const std::string& aKey = {}, const std::string& aSecret = {}) {
  std::vector<std::string> args{TICKER_TAIL_BINARY};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  std::vector<std::string> env = kyrtest::EnvironmentWithout({"TRADEBAR_API_KEY", "TRADEBAR_API_SECRET"});
  if (!aKey.empty()) env.push_back("TRADEBAR_API_KEY=" + aKey);
  if (!aSecret.empty()) env.push_back("TRADEBAR_API_SECRET=" + aSecret);
  return kyrtest::RunChild(std::move(args), std::move(env), std::chrono::seconds(60));
}

std::vector<std::string> SimArgs() {
  return {"--rest", Sim().HttpBase, "--stream", Sim().WsBase, "--ca-file", Sim().CaFile};
}

std::vector<std::string> With(std::vector<std::string> aArgs) {
  std::vector<std::string> args = SimArgs();
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  return args;
}

TEST(TickerTail, PrintsUpdatesThenTheOrderAndCancelAnswers) {
  Sim().Requests();
  // The count is reached with the first update, before any order has gone out: the answers still come.
  const TRun run =
      RunTail(With({"--count", "1", "--order", "buy,limit,0.00123,50000.005", "--cancel-all", "BTCUSDT"}),
              Sim().ApiKey, Sim().ApiSecret);
  ASSERT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> lines = run.Lines();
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
  const std::vector<std::string> lines = run.Lines();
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
  EXPECT_NE(text.find("/api/v3/account"), std::string::npos) << text;
  EXPECT_EQ(text.find(Sim().ApiKey), std::string::npos);
  EXPECT_EQ(text.find(Sim().ApiSecret), std::string::npos);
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
