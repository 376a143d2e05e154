// ticker-tail's account keys from the environment: an HMAC secret or a private key file, checked
// before anything is sent, and key pairs trading against the simulator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "../../binance/key_vectors.h"
#include "child_process.h"
#include "sim_process.h"

namespace {

namespace kv = key_vectors;
using kyrtest::SimProcess;

// Runs ticker-tail as a child process whose account keys arrive through environment variables,
// then checks its exit status and what it printed. Write turns a key text into a file with an
// exact mode, the file's path goes into a NAME=VALUE pair, and RunTail hands those pairs to the
// child. Both tests share one simulator that starts on first use and knows two public keys, as
// edKey1 and rsaKey1. A run therefore gets past the login only when its private key belongs to the
// key id it names.
std::string Write(const std::string& aName, std::string_view aText, mode_t aMode = 0600) {
  const std::string path = kyrtest::TempPath(aName);
  std::ofstream(path) << aText;
  // The temporary stream is closed at the end of the statement above, so the text is complete
  // here. An explicit chmod gives the mode whatever the umask is, and also when the file already
  // existed.
  chmod(path.c_str(), aMode);
  return path;
}

SimProcess& Sim() {
  // The public key files are written while the constructor's arguments are evaluated, so they
  // exist before the simulator starts.
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200", "--ed25519-key",
                         "edKey1=" + Write("tt-ed-public.pem", kv::kEd25519Public), "--rsa-key",
                         "rsaKey1=" + Write("tt-rsa-public.pem", kv::kRSAPublic)});
  return sim;
}

// aEnv: NAME=VALUE pairs of the key variables, every other one of them left out.
kyrtest::TChildRun RunTail(std::vector<std::string> aArgs, const std::vector<std::string>& aEnv) {
  std::vector<std::string> args{TICKER_TAIL_BINARY, "--rest", Sim().HttpBase, "--ca-file", Sim().CaFile};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  // Key variables inherited from the shell running the tests would change which combination a case
  // sets, so all four go first.
  std::vector<std::string> env =
      kyrtest::EnvironmentWithout({"TRADEBAR_API_KEY", "TRADEBAR_API_SECRET", "TRADEBAR_PRIVATE_KEY_FILE",
                                   "TRADEBAR_PRIVATE_KEY_PASSPHRASE"});
  env.insert(env.end(), aEnv.begin(), aEnv.end());
  return kyrtest::RunChild(std::move(args), std::move(env), std::chrono::seconds(60));
}

// Each case is one combination of the variables with the exit status and a part of the message it
// must give. Status 2 covers variables that do not go together and files refused for their kind,
// mode or absence; status 3 covers key contents that cannot be used and a signature the exchange
// rejects.
TEST(TickerTailKeys, TheKeyVariablesGoTogetherOneWay) {
  const std::string ed = Write("tt-ed.pem", kv::kEd25519Private);
  const std::string encrypted = Write("tt-ed-encrypted.pem", kv::kEd25519PrivateEncrypted);
  // The key itself is valid, so only the group's read bit can cause the refusal.
  const std::string open = Write("tt-ed-open.pem", kv::kEd25519Private, 0640);
  // A named pipe that nobody writes to.
  const std::string pipe = kyrtest::TempPath("tt-key.fifo");
  // A pipe left by an earlier run serves as well. Opening a pipe without a writer for plain
  // reading blocks, so a check made only after such an open would hang until the time limit.
  ASSERT_TRUE(mkfifo(pipe.c_str(), 0600) == 0 || errno == EEXIST);
  const std::string key = "TRADEBAR_API_KEY=edKey1";
  const std::string file = "TRADEBAR_PRIVATE_KEY_FILE=" + ed;
  struct TCase {
    std::vector<std::string> Env;
    int Status;
    const char* Err;
  };
  const std::vector<TCase> cases{
      {{key, "TRADEBAR_API_SECRET=s", file}, 2, "not both"},
      {{file}, 2, "set TRADEBAR_API_KEY with one of"},
      {{"TRADEBAR_API_SECRET=s"}, 2, "set TRADEBAR_API_KEY with one of"},
      {{key}, 2, "set TRADEBAR_API_KEY with one of"},
      {{key, "TRADEBAR_API_SECRET=s", "TRADEBAR_PRIVATE_KEY_PASSPHRASE=p"},
       2,
       "goes with TRADEBAR_PRIVATE_KEY_FILE"},
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + open}, 2, "readable by its owner only"},
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + kyrtest::TempPath("no-such.pem")}, 2, "cannot open"},
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + kyrtest::TempPath("")}, 2, "not a regular file"},
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + pipe}, 2, "not a regular file"},
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + encrypted}, 3, "a pass phrase is needed"},
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + encrypted, "TRADEBAR_PRIVATE_KEY_PASSPHRASE=wrong"},
       3,
       "pass phrase does not open"},
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + Write("tt-ec.pem", kv::kECPrivate)},
       3,
       "neither Ed25519 nor RSA"},
      // The exchange's check: a key registered with another public key.
      {{key, "TRADEBAR_PRIVATE_KEY_FILE=" + Write("tt-other.pem", kv::kOtherEd25519Private)},
       3,
       "Signature for this request is not valid."},
  };
  // No --stream is passed, since every case has to end at the login at the latest.
  for (const TCase& c : cases) {
    const auto run = RunTail({"--market", "usdm", "--count", "1", "BTCUSDT"}, c.Env);
    EXPECT_EQ(run.Status, c.Status) << c.Env.back() << ": " << run.Err;
    EXPECT_NE(run.Err.find(c.Err), std::string::npos) << run.Err;
    // Neither the key nor the pass phrase is ever echoed.
    EXPECT_EQ((run.Out + run.Err).find("MC4CAQAw"), std::string::npos);
    // This is the pass phrase of one case but is searched for in all of them, so an error message
    // that happened to use the word would fail here too.
    EXPECT_EQ((run.Out + run.Err).find("wrong"), std::string::npos) << run.Err;
  }
}

TEST(TickerTailKeys, KeyPairsTradeOnTheFuturesMarkets) {
  const std::string ed = Write("tt-ed-trade.pem", kv::kEd25519PrivateEncrypted);
  const std::string rsa = Write("tt-rsa-trade.pem", kv::kRSAPrivate);
  struct TCase {
    const char* Market;
    const char* Symbol;
    const char* Stream;
    // Passed as text into --order: an amount of BTC for BTCUSDT, a number of contracts for
    // BTCUSD_PERP.
    const char* Qty;
    std::vector<std::string> Env;
  };
  const std::vector<TCase> cases{
      {"usdm",
       "BTCUSDT",
       "/fstream",
       "0.01",
       {"TRADEBAR_API_KEY=edKey1", "TRADEBAR_PRIVATE_KEY_FILE=" + ed,
        "TRADEBAR_PRIVATE_KEY_PASSPHRASE=" + std::string(kv::kPassphrase)}},
      {"coinm",
       "BTCUSD_PERP",
       "/dstream",
       "1",
       {"TRADEBAR_API_KEY=edKey1", "TRADEBAR_PRIVATE_KEY_FILE=" + ed,
        "TRADEBAR_PRIVATE_KEY_PASSPHRASE=" + std::string(kv::kPassphrase)}},
      {"usdm",
       "BTCUSDT",
       "/fstream",
       "0.01",
       {"TRADEBAR_API_KEY=rsaKey1", "TRADEBAR_PRIVATE_KEY_FILE=" + rsa}},
  };
  for (const TCase& c : cases) {
    const auto run = RunTail({"--market", c.Market, "--stream", Sim().WsBase + c.Stream, "--count", "1",
                              "--order", std::string("buy,market,") + c.Qty, "--cancel-all", c.Symbol},
                             c.Env);
    EXPECT_EQ(run.Status, 0) << c.Market << " " << c.Env.front() << ": " << run.Err;
    // The quoted form is found in the exchange's JSON answer; the ORDER lines carry the status
    // without quotes and do not match.
    EXPECT_NE(run.Out.find("\"status\":\"FILLED\""), std::string::npos) << run.Out;
  }
}

}  // namespace
