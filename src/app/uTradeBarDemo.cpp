/*
 * Runs a simulator as a child process and turns a settings file into one that talks to it. The
 * constructor forks the child, reads its standard output until it announces its addresses and
 * keeps what it said; PrepareDemoSettings then copies those values into the file, so it needs a
 * constructed exchange. The port and the certificate's folder belong to one run, so the file has
 * to be prepared again for each new exchange. Stop undoes the start and serves both the destructor
 * and the constructor's failure paths. The process-wide demo flag is separate from all this and is
 * merely stored and read here.
 */
#include "app/uTradeBarDemo.h"

#include <atomic>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarOrders.h"
#include "app/uTradeBarSymbolRules.h"

namespace tradebar {

namespace fs = std::filesystem;

namespace {

// Follows the kernel's link to the running binary, so the result does not depend on the working
// directory. A failure gives an empty string, which leaves FindDemoSimulator without candidates.
std::string ExecutableFolder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

bool IsExecutable(const fs::path& aPath) {
  std::error_code error;
  // Folders usually carry the execute bit too, so access alone would accept one; a missing path is
  // simply false, without an exception.
  return fs::is_regular_file(aPath, error) && ::access(aPath.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindDemoSimulator() {
  const std::string folder = ExecutableFolder();
  std::vector<fs::path> candidates;
  if (!folder.empty()) {
    candidates.push_back(fs::path(folder) / "exchange-sim");
    // The build tree: build/<preset>/src/app/tradebar beside build/<preset>/tools/exchange-sim/.
    candidates.push_back(fs::path(folder) / ".." / ".." / "tools" / "exchange-sim" / "exchange-sim");
  }
  for (const fs::path& candidate : candidates) {
    if (IsExecutable(candidate)) return fs::weakly_canonical(candidate).string();
  }
  // The constructor turns this empty path into its "not found" error.
  return {};
}

TTradeBarDemoExchange::TTradeBarDemoExchange(const std::string& aSimulatorPath, int aTimeoutMs) {
  if (aSimulatorPath.empty())
    throw std::runtime_error("The exchange simulator was not found beside the program.");
  std::string folder = (fs::temp_directory_path() / "tradebar-demo-XXXXXX").string();
  // mkdtemp replaces the six X's in place, hence the writable string, and creates a folder only
  // this user can enter.
  if (::mkdtemp(folder.data()) == nullptr) {
    throw std::runtime_error("Cannot create a folder for the demo exchange: " +
                             std::system_category().message(errno));
  }
  FFolder = folder;
  FCaFile = FFolder + "/demo-ca.pem";

  int pipeEnds[2];
  // Close-on-exec keeps both pipe ends from leaking into the simulator; the copy dup2 makes as its
  // standard output does not inherit the flag and survives execv.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    const int error = errno;
    // The destructor does not run for a constructor that throws, so each failure from here on
    // calls Stop itself. errno is saved first because Stop's own calls may change it.
    Stop();
    throw std::runtime_error("Cannot start the demo exchange: " + std::system_category().message(error));
  }
  // Port 0 lets the system choose a free port, which is why the address has to be read back from
  // the output.
  std::vector<std::string> args{aSimulatorPath, "--port", "0", "--tls", "--ca-out", FCaFile};
  // These pointers lead into the strings of args, which must stay unchanged until execv. The list
  // is built before the fork so that the child needs no allocation.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Taken before the fork, as the child compares it with its own parent.
  const pid_t parent = ::getpid();
  FPid = ::fork();
  if (FPid == 0) {
    // The simulator ends with the bar, even when the bar is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Had the bar died between fork and prctl, the death signal would never come; a changed parent
    // id reveals that case.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  // The parent's copy of the write end is closed by now, so a simulator that dies makes read
  // return 0 instead of leaving the bar to wait for the deadline. This end stays open until Stop,
  // so later output does not hit a closed pipe.
  FOutput = pipeEnds[0];
  if (FPid < 0) {
    const int error = errno;
    Stop();
    throw std::runtime_error("Cannot start the demo exchange: " + std::system_category().message(error));
  }

  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  // Output can arrive in pieces, so the loop also waits for a final newline; otherwise an address
  // could be cut short. On empty text the first test is already true and back() is not reached.
  while (text.find("exchange-sim listening") == std::string::npos || text.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) {
      Stop();
      throw std::runtime_error("The demo exchange did not start in time.");
    }
    pollfd poll{FOutput, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew
    // and decides.
    if (::poll(&poll, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[1024];
    const ssize_t read = ::read(FOutput, buffer, sizeof buffer);
    // Zero means the child closed its output, as when execv failed and it left with 127.
    if (read <= 0) {
      Stop();
      throw std::runtime_error("The demo exchange ended at its start.");
    }
    text.append(buffer, static_cast<std::size_t>(read));
  }
  std::istringstream lines(text);
  std::string line;
  // Each line is split into words: "exchange-sim listening A B" gives the key "listening", A as
  // the HTTP base and B as the stream base. Credential lines have to come no later than the
  // listening line, because reading stops there.
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string tag;
    std::string key;
    std::string first;
    std::string second;
    words >> tag >> key >> first >> second;
    if (key == "api-key") FApiKey = first;
    if (key == "api-secret") FApiSecret = first;
    if (key == "listening") {
      FHttpBase = first;
      FWsBase = second;
    }
  }
  if (FHttpBase.empty() || FWsBase.empty() || FApiKey.empty()) {
    Stop();
    throw std::runtime_error("The demo exchange did not say where it listens.");
  }
}

TTradeBarDemoExchange::~TTradeBarDemoExchange() {
  Stop();
}

// May be called repeatedly, as each part is reset once released. The child is waited for before
// its folder is removed, so it can no longer write there and leaves no zombie.
void TTradeBarDemoExchange::Stop() {
  // The test matters beyond tidiness: kill with -1 would signal every process the user may signal.
  if (FPid > 0) {
    ::kill(FPid, SIGTERM);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
  }
  if (FOutput >= 0) {
    ::close(FOutput);
    FOutput = -1;
  }
  if (!FFolder.empty()) {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(FFolder, ignored);
    FFolder.clear();
  }
}

namespace {
// Atomic, so that threads can read the mode while another sets it.
std::atomic<bool> gDemoMode{false};
}  // namespace

void SetTradeBarDemoMode(bool aDemo) {
  gDemoMode.store(aDemo);
}

bool IsTradeBarDemoMode() {
  return gDemoMode.load();
}

std::string DemoSettingsPath(const std::string& aUserSettings) {
  // For "/home/u/bar.ini" this gives "/home/u/tradebar-demo.ini"; a bare file name gives a path
  // relative to the working directory.
  return (fs::path(aUserSettings).parent_path() / "tradebar-demo.ini").string();
}

std::string TradeBarDemoSymbol(const std::string& aSymbol, bool aFutures, int aFuturesContracts) {
  // The contracts index counts only with futures on: spot with index 1 still gets BTCUSDT. A saved
  // BTCUSD_PERP becomes BTCUSDT on spot, while ETHUSDT stays.
  std::string chosen = aFutures && aFuturesContracts == 1 ? kDemoCOINSymbol : kDemoSymbol;
  // Another market's demo default is no choice of the user's: the simulator lists it on that market only.
  if (aSymbol.empty() || aSymbol == kDemoSymbol || aSymbol == kDemoCOINSymbol) return chosen;
  return aSymbol;
}

void PrepareDemoSettings(TkyrTradeBarINIFile& aFile, const TTradeBarDemoExchange& aExchange) {
  const std::string section(kEndpointsSection);
  // Live and test keys get the same address, so either choice in the login reaches the simulator.
  for (const char* key : {"SpotLive", "SpotTestNet", "USDTLive", "COINLive", "FuturesTestNet"}) {
    aFile.WriteString(section, key, aExchange.HttpBase());
  }
  // Stream bases without routes, as the exchange's: the simulator stands for each venue's host with a
  // path prefix of its own, and the client adds the market's route and "/ws".
  for (const char* key : {"SpotStreamLive", "SpotStreamTestNet"}) {
    aFile.WriteString(section, key, aExchange.WsBase());
  }
  for (const char* key : {"USDTStreamLive", "USDTStreamTestNet"}) {
    aFile.WriteString(section, key, aExchange.WsBase() + "/fstream");
  }
  for (const char* key : {"COINStreamLive", "COINStreamTestNet"}) {
    aFile.WriteString(section, key, aExchange.WsBase() + "/dstream");
  }
  // The spot user data comes through the WebSocket API, which the simulator serves on the same port.
  for (const char* key : {"SpotWSAPILive", "SpotWSAPITestNet"}) {
    aFile.WriteString(section, key, aExchange.WsBase() + "/ws-api/v3");
  }
  // The certificate lies in the exchange's temporary folder, so this path is good only while
  // aExchange lives.
  aFile.WriteString(section, "RootCertFile", aExchange.CaFile());
  const bool futures = aFile.ReadBool("SETTINGS", "Futures", false);
  const int contracts = aFile.ReadInteger("SETTINGS", "FuturesContracts", 0);
  const std::string symbol = aFile.ReadString("SETTINGS", "Symbol", "");
  const std::string demoSymbol = TradeBarDemoSymbol(symbol, futures, contracts);
  if (demoSymbol != symbol) aFile.WriteString("SETTINGS", "Symbol", demoSymbol);
  // The simulator's own published pair, not a secret: the login shows it from here and never asks the
  // desktop's credential store for it.
  aFile.WriteString("SETTINGS", "ApiKey", aExchange.ApiKey());
  aFile.WriteString("SETTINGS", "ApiSecret", aExchange.ApiSecret());
  WriteDemoExampleOrders(aFile);
}

namespace {

// True when the file has a section named like one of the order buttons' (any case, blanks around).
bool HasOrderSections(const fs::path& aFile) {
  // A file that cannot be opened has no lines and so counts as having no order sections.
  std::ifstream in(aFile);
  std::string line;
  while (std::getline(in, line)) {
    // The skipped set includes the three bytes of a UTF-8 byte order mark, so a section on the
    // very first line is still recognised.
    const std::size_t open = line.find_first_not_of(" \t\xEF\xBB\xBF");
    if (open == std::string::npos || line[open] != '[') continue;
    const std::size_t close = line.find(']', open);
    if (close == std::string::npos) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    for (int i = 1; i <= 8; ++i) {
      if (SameSymbol(name, "Order" + std::to_string(i))) return true;
    }
  }
  return false;
}

}  // namespace

bool WriteDemoExampleOrders(TkyrTradeBarINIFile& aFile) {
  // Checked before anything is written: a lone "[ order3 ]" is enough to hold back all eight
  // examples.
  if (HasOrderSections(aFile.FileName())) return false;
  struct TExample {
    const char* Description;
    TkyrTradeBarOrderType Type;
    TkyrTradeBarOrderSide Side;
    TkyrTradeBarOrderPrice LimitSource;
    TkyrTradeBarOrderOperator LimitOperator;
    long double LimitMargin;
    TkyrTradeBarMarginUnit LimitUnit;
    TkyrTradeBarOrderPrice StopSource;
    long double StopMargin;  // under the source, in percent
  };
  // The position sets the section, so the first entry becomes Order1. The stop-limit sell puts its
  // limit below its stop: with a last price of 100 the stop is 99 and the limit 98.8, which leaves
  // room to fill once triggered.
  static constexpr std::array<TExample, 8> kExamples = {{
      {"Buy", tbotMarket, tbosBuy, tbopValue, tbomSum, 0, tbmuPrice, tbopValue, 0},
      {"Sell", tbotMarket, tbosSell, tbopValue, tbomSum, 0, tbmuPrice, tbopValue, 0},
      {"Buy bid-2", tbotLimit, tbosBuy, tbopBid, tbomMinus, 2, tbmuTicks, tbopValue, 0},
      {"Sell ask+2", tbotLimit, tbosSell, tbopAsk, tbomSum, 2, tbmuTicks, tbopValue, 0},
      {"Stop -1%", tbotStop, tbosSell, tbopValue, tbomSum, 0, tbmuPrice, tbopLast, 1},
      {"Stop limit -1%", tbotStopLimit, tbosSell, tbopLast, tbomMinus, 1.2L, tbmuPercent, tbopLast, 1},
      {"Take profit", tbotLimit, tbosSell, tbopAsk, tbomSum, 10, tbmuTicks, tbopValue, 0},
      {"Buy dip -0.5%", tbotLimit, tbosBuy, tbopBid, tbomMinus, 0.5L, tbmuPercent, tbopValue, 0},
  }};
  // Through the definitions' own writer, so that the file reads back as any saved button does.
  for (std::size_t i = 0; i < kExamples.size(); ++i) {
    const TExample& example = kExamples[i];
    TkyrTradeBarOrder order;
    order.ID = "Order" + std::to_string(i + 1);
    order.Description = example.Description;
    order.OrderType = example.Type;
    order.Side = example.Side;
    order.Confirmation = true;
    order.LimitPrice = example.LimitSource;
    order.LimitPriceOperator = example.LimitOperator;
    order.LimitPriceMargin = example.LimitMargin;
    order.LimitPriceUnit = example.LimitUnit;
    order.StopPrice = example.StopSource;
    // The table holds stop margins only as a percentage under the source, so operator and unit are
    // the same for each entry; a margin of 0 shifts nothing.
    order.StopPriceOperator = tbomMinus;
    order.StopPriceMargin = example.StopMargin;
    order.StopPriceUnit = tbmuPercent;
    order.ReduceOnly = DefaultReduceOnly(example.Type);
    order.SaveTo(aFile);
  }
  return true;
}

}  // namespace tradebar
