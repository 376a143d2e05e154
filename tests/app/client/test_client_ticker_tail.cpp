// ticker-tail as a process against the exchange simulator over TLS.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"

namespace {

using kyrtest::SimProcess;

SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

struct TRun {
  int Status = -1;
  std::string Out, Err;
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Runs ticker-tail with aArgs; aKey empty: no key in the environment. Killed after 60 s.
TRun RunTail(std::vector<std::string> aArgs, const std::string& aKey = {}, const std::string& aSecret = {}) {
  std::vector<std::string> args{TICKER_TAIL_BINARY};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    unsetenv("TRADEBAR_API_KEY");
    unsetenv("TRADEBAR_API_SECRET");
    if (!aKey.empty()) setenv("TRADEBAR_API_KEY", aKey.c_str(), 1);
    if (!aSecret.empty()) setenv("TRADEBAR_API_SECRET", aSecret.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  TRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.Out : run.Err).append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (open > 0) kill(pid, SIGKILL);
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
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
      RunTail(With({"--count", "1", "--order", "buy,limit,0.0012345,50000.005", "--cancel-all", "BTCUSDT"}),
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
      EXPECT_NE(target.find("quantity=0.00123000&price=50000.00000000"), std::string::npos) << target;
    }
  }
  EXPECT_TRUE(ordered);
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
      {With({"--order", "buy,stop,1,0,-5", "BTCUSDT"}), true, nullptr, 2, "not a number"},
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
