#pragma once
// Demo mode's exchange: the local exchange simulator started as a child of the bar, on a free loopback
// port with TLS, trusted for this run only through the certificate it writes.

#include <sys/types.h>
#include <string>

namespace tradebar {

class TTradeBarDemoExchange {
 public:
  // Starts the simulator at aSimulatorPath and waits (up to aTimeoutMs) for its "listening" line.
  // Throws std::runtime_error with the reason when it cannot be started or does not answer.
  explicit TTradeBarDemoExchange(const std::string& aSimulatorPath, int aTimeoutMs = 20000);
  ~TTradeBarDemoExchange();
  TTradeBarDemoExchange(const TTradeBarDemoExchange&) = delete;
  TTradeBarDemoExchange& operator=(const TTradeBarDemoExchange&) = delete;

  const std::string& HttpBase() const { return FHttpBase; }  // "https://127.0.0.1:PORT"
  const std::string& WsBase() const { return FWsBase; }      // "wss://127.0.0.1:PORT"
  const std::string& CaFile() const { return FCaFile; }      // the certificate to trust for this run
  // The key pair the simulator accepts, as it announced it (its own, published demo pair).
  const std::string& ApiKey() const { return FApiKey; }
  const std::string& ApiSecret() const { return FApiSecret; }

 private:
  void Stop();

  pid_t FPid = -1;
  int FOutput = -1;
  std::string FFolder;
  std::string FCaFile;
  std::string FHttpBase;
  std::string FWsBase;
  std::string FApiKey;
  std::string FApiSecret;
};

// Where the simulator is: beside the running program ("exchange-sim"), else where this build put it.
std::string FindDemoSimulator();

// Demo mode for the whole process: its own credential entries (the user's stored keys are never read
// or overwritten) and its own settings file.
void SetTradeBarDemoMode(bool aDemo);
bool IsTradeBarDemoMode();

// The demo settings file beside the user's: "tradebar-demo.ini" in the folder of aUserSettings.
std::string DemoSettingsPath(const std::string& aUserSettings);

// The demo's symbols: the simulator lists BTCUSDT on spot and USDT-margined futures, BTCUSD_PERP on
// coin-margined ones.
inline constexpr const char* kDemoSymbol = "BTCUSDT";
inline constexpr const char* kDemoCOINSymbol = "BTCUSD_PERP";
// The symbol a demo login of the market proposes: an empty symbol or another market's demo default becomes
// the chosen market's default; any other symbol is the user's and stays.
std::string TradeBarDemoSymbol(const std::string& aSymbol, bool aFutures, int aFuturesContracts);

// Points every endpoint of the settings file at the demo exchange, trusts its certificate, proposes the
// demo symbol of the market last chosen ([SETTINGS] Futures, FuturesContracts), pre-fills the login
// with the simulator's key pair and writes the example buttons (WriteDemoExampleOrders).
class TkyrTradeBarINIFile;
void PrepareDemoSettings(TkyrTradeBarINIFile& aFile, const TTradeBarDemoExchange& aExchange);

// Eight example buttons that show what the bar can do: market buy and sell, a limit buy 2 ticks under
// the bid and a limit sell 2 ticks over the ask, a stop sell and a stop-limit sell 1% under the last price,
// a take-profit limit sell 10 ticks over the ask and a limit buy 0.5% under the bid. Written only when the
// file has none of the sections Order1 to Order8, so that buttons the user changed stay as they are; true
// when it wrote them.
bool WriteDemoExampleOrders(TkyrTradeBarINIFile& aFile);

}  // namespace tradebar
