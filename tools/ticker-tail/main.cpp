// ticker-tail: follows a symbol's last price through the trade bar's exchange client, optionally places
// orders; the whole exchange path without the window.

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/uTradeBarBinance.h"
#include "app/uTradeBarController.h"
#include "base/kyrBase_SecureMemory.h"
#include "base/kyrBase_Version.h"

namespace {

constexpr int kExitOK = 0;
constexpr int kExitUsage = 2;
constexpr int kExitLogin = 3;
constexpr int kExitOrder = 4;

const char* const kUsage =
    "usage: ticker-tail [options] SYMBOL\n"
    "Prints each ticker update of SYMBOL as \"SYMBOL LAST\" on its own line.\n"
    "\n"
    "  --market spot|usdm|coinm   market (default spot; usdm: USDT-margined, coinm: coin-margined futures)\n"
    "  --testnet                  the exchange's test network\n"
    "  --rest URL                 REST base instead of the exchange's (futures: without /fapi or /dapi)\n"
    "  --stream URL               stream base instead of the exchange's, without route: the market's\n"
    "                             route and \"/ws\" are appended (a base that ends in /market, /public\n"
    "                             or /private names that route)\n"
    "  --ca-file PEM              an extra trusted root certificate\n"
    "  --count N                  exit after N updates (and after every order and cancel answer)\n"
    "  --log FILE                 traffic log (secrets masked)\n"
    "  --order SIDE,TYPE,QTY[,LIMIT[,STOP]]\n"
    "                             sent after the first update, each answer printed on one line;\n"
    "                             SIDE buy|sell, TYPE market|limit|stop; repeatable. Every order is\n"
    "                             checked against the symbol's rules first, as the bar checks it:\n"
    "                             one refused, none is sent.\n"
    "                             stop-market: sell,stop,0.01,0,STOP  stop-limit: sell,stop,0.01,LIMIT,STOP\n"
    "  --cancel-all               cancel the symbol's open orders after the orders\n"
    "  --help                     this text\n"
    "  --version                  the program's version\n"
    "\n"
    "The API key and secret come from TRADEBAR_API_KEY and TRADEBAR_API_SECRET (never from the command\n"
    "line, which other users can read). With a key the login checks the account; without one only market\n"
    "data is shown.\n"
    "\n"
    "Exit status: 0 success, 2 usage error, 3 login or connection failed (the exchange's answer on\n"
    "standard error), 4 an order was refused before sending (nothing sent), or an order or cancel failed.\n";

enum class TOrderType { Market, Limit, Stop };

struct TOrder {
  kyr::TkyrHTTPBinanceOrderSide Side = kyr::bosNone;
  TOrderType Type = TOrderType::Market;
  double Quantity = 0;
  double Limit = 0;
  double Stop = 0;
};

struct TOptions {
  std::string Symbol;
  tradebar::TkyrBinanceMarket Market = tradebar::bmSpot;
  bool TestNet = false;
  std::string REST, Stream, CaFile, LogFile;
  long long Count = 0;  // 0: until a signal
  std::vector<TOrder> Orders;
  bool CancelAll = false;
  bool Version = false;  // --version: print it and end
};

class TUsageError : public std::exception {
 public:
  explicit TUsageError(std::string aText) : FText(std::move(aText)) {}
  const char* what() const noexcept override { return FText.c_str(); }

 private:
  std::string FText;
};

std::optional<double> ParseNumber(std::string_view aText) {
  double value = 0;
  const auto [end, error] = std::from_chars(aText.data(), aText.data() + aText.size(), value);
  if (aText.empty() || error != std::errc() || end != aText.data() + aText.size() || !std::isfinite(value) ||
      std::fabs(value) > 1e15)
    return std::nullopt;
  return value;
}

std::vector<std::string> Split(const std::string& aText, char aSeparator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(aText);
  while (std::getline(in, part, aSeparator)) parts.push_back(part);
  if (!aText.empty() && aText.back() == aSeparator) parts.emplace_back();
  return parts;
}

TOrder ParseOrder(const std::string& aText) {
  const std::string bad = "--order " + aText + ": ";
  const std::vector<std::string> parts = Split(aText, ',');
  if (parts.size() < 3 || parts.size() > 5) throw TUsageError(bad + "expected SIDE,TYPE,QTY[,LIMIT[,STOP]]");
  TOrder order;
  if (parts[0] == "buy") {
    order.Side = kyr::bosBuy;
  } else if (parts[0] == "sell") {
    order.Side = kyr::bosSell;
  } else {
    throw TUsageError(bad + "SIDE is buy or sell");
  }
  std::vector<double> numbers;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const std::optional<double> number = ParseNumber(parts[i]);
    if (!number) throw TUsageError(bad + parts[i] + " is not a number (with . before the decimals)");
    numbers.push_back(*number);
  }
  order.Quantity = numbers[0];
  if (parts[1] == "market") {
    order.Type = TOrderType::Market;
    if (numbers.size() != 1) throw TUsageError(bad + "a market order takes only QTY");
  } else if (parts[1] == "limit") {
    order.Type = TOrderType::Limit;
    if (numbers.size() != 2) throw TUsageError(bad + "a limit order needs QTY,LIMIT");
    order.Limit = numbers[1];
  } else if (parts[1] == "stop") {
    order.Type = TOrderType::Stop;
    if (numbers.size() != 3)
      throw TUsageError(bad + "a stop order needs QTY,LIMIT,STOP (LIMIT 0 for a stop-market order)");
    order.Limit = numbers[1];
    order.Stop = numbers[2];
  } else {
    throw TUsageError(bad + "TYPE is market, limit or stop");
  }
  return order;
}

// Fills aOptions; true when --help or --version was asked for.
bool ParseArguments(int argc, char** argv, TOptions& aOptions) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw TUsageError(name + " needs a value");
      return args[++i];
    };
    if (name == "--help" || name == "-h") return true;
    if (name == "--version") {
      aOptions.Version = true;
      return true;
    }
    if (name == "--market") {
      const std::string market = value();
      if (market == "spot") {
        aOptions.Market = tradebar::bmSpot;
      } else if (market == "usdm") {
        aOptions.Market = tradebar::bmUSDT;
      } else if (market == "coinm") {
        aOptions.Market = tradebar::bmCOIN;
      } else {
        throw TUsageError("--market is spot, usdm or coinm");
      }
    } else if (name == "--testnet") {
      aOptions.TestNet = true;
    } else if (name == "--rest") {
      aOptions.REST = value();
    } else if (name == "--stream") {
      aOptions.Stream = value();
    } else if (name == "--ca-file") {
      aOptions.CaFile = value();
    } else if (name == "--log") {
      aOptions.LogFile = value();
    } else if (name == "--count") {
      const std::string text = value();
      long long count = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
      if (error != std::errc() || end != text.data() + text.size() || count <= 0)
        throw TUsageError("--count needs a number above 0");
      aOptions.Count = count;
    } else if (name == "--order") {
      aOptions.Orders.push_back(ParseOrder(value()));
    } else if (name == "--cancel-all") {
      aOptions.CancelAll = true;
    } else if (name.rfind('-', 0) == 0) {
      throw TUsageError("unknown option " + name);
    } else if (aOptions.Symbol.empty()) {
      aOptions.Symbol = name;
    } else {
      throw TUsageError("only one SYMBOL");
    }
  }
  if (aOptions.Symbol.empty()) throw TUsageError("SYMBOL is missing");
  return false;
}

std::string Environment(const char* aName) {
  const char* value = std::getenv(aName);
  return value != nullptr ? value : "";
}

// A variable's value moved into memory that core dumps leave out; the environment's copy is wiped.
kyr::TkyrSecureString TakeEnvironment(const char* aName) {
  char* value = std::getenv(aName);
  if (value == nullptr) return {};
  kyr::TkyrSecureString result{std::string_view(value)};
  explicit_bzero(value, std::strlen(value));
  unsetenv(aName);
  return result;
}

// One line per answer, however the exchange laid it out.
std::string OneLine(std::string aText) {
  for (char& c : aText) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return aText;
}

volatile std::sig_atomic_t gSignal = 0;

extern "C" void OnSignal(int aSignal) {
  gSignal = aSignal;
}

// Ticker lines are written on the stream's thread, answers on the main thread: one lock keeps lines whole.
struct TOutput {
  std::mutex Lock;
  std::condition_variable Changed;
  long long Updates = 0;

  void Line(const std::string& aText) {
    std::fwrite(aText.data(), 1, aText.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

// The order as the bar would plan it: the same checks, the same sentence when it is refused.
tradebar::TkyrOrderPlanning PlanOrder(const tradebar::TkyrBinance& aClient, const TOrder& aOrder,
                                      double aLast) {
  tradebar::TkyrTradeBarOrderType type = tradebar::tbotMarket;
  switch (aOrder.Type) {
    case TOrderType::Market:
      break;
    case TOrderType::Limit:
      type = tradebar::tbotLimit;
      break;
    case TOrderType::Stop:
      type = aOrder.Limit == 0 ? tradebar::tbotStop : tradebar::tbotStopLimit;
      break;
  }
  return tradebar::PlanTradeBarOrder(aClient.GetMarket(), aClient.GetFilters(),
                                     aOrder.Side == kyr::bosSell ? tradebar::tbosSell : tradebar::tbosBuy,
                                     type, aOrder.Quantity, aOrder.Limit, aOrder.Stop, false, aLast);
}

int Run(const TOptions& aOptions, const std::string& aKey, const kyr::TkyrSecureString& aSecret) {
  // The stream's thread writes these until main frees the client, after Run has returned.
  static TOutput output;
  tradebar::TkyrBinance& client = tradebar::GetBinanceClient();
  client.RESTURL = aOptions.REST;
  client.StreamURL = aOptions.Stream;
  client.RootCertFile = aOptions.CaFile;
  client.LogFileName = aOptions.LogFile;
  static std::string last;  // under output.Lock
  client.OnTicker = [](tradebar::TkyrClient*, const std::string& aSymbol, const std::string& aLast) {
    std::lock_guard<std::mutex> guard(output.Lock);
    last = aLast;
    output.Line(aSymbol + " " + aLast);
    ++output.Updates;
    output.Changed.notify_all();
  };

  const bool futures = aOptions.Market != tradebar::bmSpot;
  const int contracts = aOptions.Market == tradebar::bmCOIN ? 1 : 0;
  bool connected = false;
  // The client takes the secret as a plain string: this copy is wiped once it has its own.
  std::string secret(aSecret.View());
  try {
    connected = aKey.empty()
                    ? client.InitializeMarketData(aOptions.Symbol, futures, contracts, aOptions.TestNet)
                    : client.Initialize(aOptions.Symbol, aKey, secret, futures, contracts, aOptions.TestNet);
  } catch (const std::exception& e) {
    explicit_bzero(secret.data(), secret.size());
    std::cerr << "ticker-tail: login failed: " << e.what() << std::endl;
    return kExitLogin;
  }
  explicit_bzero(secret.data(), secret.size());
  if (!connected) {
    std::cerr << "ticker-tail: Cannot connect to Server API." << std::endl;
    return kExitLogin;
  }

  const auto finished = [&] {
    return gSignal != 0 || (aOptions.Count > 0 && output.Updates >= aOptions.Count);
  };
  const auto waitUntil = [&](const auto& aCondition) {
    std::unique_lock<std::mutex> lock(output.Lock);
    while (!aCondition() && gSignal == 0) output.Changed.wait_for(lock, std::chrono::milliseconds(100));
  };

  if (!aOptions.Orders.empty() || aOptions.CancelAll) {
    waitUntil([&] { return output.Updates > 0; });
    if (gSignal != 0) return kExitOK;
    double lastPrice = 0;
    {
      std::lock_guard<std::mutex> guard(output.Lock);
      lastPrice = std::strtod(last.c_str(), nullptr);
    }
    // Every order is planned and checked before the first leaves: one refused, nothing is sent.
    std::vector<tradebar::TkyrOrderPlan> plans;
    for (const TOrder& order : aOptions.Orders) {
      tradebar::TkyrOrderPlanning planning = PlanOrder(client, order, lastPrice);
      if (!planning) {
        std::cerr << "ticker-tail: " << planning.Refusal << std::endl;
        return kExitOrder;
      }
      for (const std::string& warning : planning.Plan->Warnings)
        std::cerr << "ticker-tail: " << warning << "\n";
      plans.push_back(std::move(*planning.Plan));
    }
    tradebar::TkyrTradeBarController controller(client);
    for (const tradebar::TkyrOrderPlan& plan : plans) {
      const tradebar::TkyrOrderOutcome outcome = controller.Execute(plan);
      if (outcome.Kind != tradebar::okSent) {
        std::cerr << "ticker-tail: " << outcome.Text << std::endl;
        return kExitOrder;
      }
      std::lock_guard<std::mutex> guard(output.Lock);
      output.Line(OneLine(outcome.Answer.empty() ? outcome.Text : outcome.Answer));
    }
    if (aOptions.CancelAll) {
      const tradebar::TkyrOrderOutcome outcome = controller.CancelAll(client.GetSymbol());
      if (outcome.Kind != tradebar::okSent && outcome.Kind != tradebar::okNothing) {
        std::cerr << "ticker-tail: " << outcome.Text << std::endl;
        return kExitOrder;
      }
      std::lock_guard<std::mutex> guard(output.Lock);
      output.Line(OneLine(outcome.Kind == tradebar::okNothing ? outcome.Text : outcome.Answer));
    }
  }
  waitUntil(finished);
  return kExitOK;
}

}  // namespace

int main(int argc, char** argv) {
  // Credentials and keys live in this process: no core file may carry them to disk.
  kyr::ExcludeFromCoreDumps();
  TOptions options;
  try {
    if (ParseArguments(argc, argv, options)) {
      // The project's version, set by the build.
      std::cout << (options.Version ? std::string("ticker-tail ") + KYR_VERSION + "\n" : std::string(kUsage));
      return kExitOK;
    }
  } catch (const TUsageError& e) {
    std::cerr << "ticker-tail: " << e.what() << "\n" << kUsage;
    return kExitUsage;
  }
  const std::string key = Environment("TRADEBAR_API_KEY");
  const kyr::TkyrSecureString secret = TakeEnvironment("TRADEBAR_API_SECRET");
  if (key.empty() != secret.empty()) {
    std::cerr << "ticker-tail: set both TRADEBAR_API_KEY and TRADEBAR_API_SECRET, or neither\n";
    return kExitUsage;
  }
  if (key.empty() && (!options.Orders.empty() || options.CancelAll)) {
    std::cerr << "ticker-tail: orders and --cancel-all need TRADEBAR_API_KEY and TRADEBAR_API_SECRET\n";
    return kExitUsage;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  int status = kExitOK;
  try {
    status = Run(options, key, secret);
  } catch (const std::exception& e) {
    std::cerr << "ticker-tail: " << e.what() << std::endl;
    status = kExitLogin;
  }
  tradebar::FreeBinanceClient();
  return status;
}
