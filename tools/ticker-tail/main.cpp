// ticker-tail: follows a symbol's last price through the trade bar's exchange client, optionally places
// orders; the whole exchange path without the window.

#include <atomic>
#include <cerrno>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/uTradeBarBinance.h"
#include "app/uTradeBarController.h"
#include "base/kyrBase_SecureMemory.h"
#include "base/kyrBase_Version.h"
#include "binance/kyrBinance_Signer.h"
#include "binance/kyrBinance_UserData.h"
#include "binance/kyrBinance_UserStream.h"
#include "binance/kyrBinance_WSAPI.h"

namespace {

// Prints a symbol's last price as it changes, with a key also the account's orders, balances and
// positions, and can send orders and cancels once a first price is known. main parses the options,
// takes the credentials from the environment and calls Run, which logs in, connects the user data,
// reads the account and then waits. Stream threads and the main thread meet in TOutput, whose lock
// guards the lines, the update count and the last price. REST reads of the account and the orders
// stay on the main thread. The shared client is freed only after Run has returned.
constexpr int kExitOK = 0;
constexpr int kExitUsage = 2;
constexpr int kExitLogin = 3;
constexpr int kExitOrder = 4;

const char* const kUsage =
    "usage: ticker-tail [options] SYMBOL\n"
    "Prints each ticker update of SYMBOL as \"SYMBOL LAST\" on its own line. With a key, the account's\n"
    "state at login and each of its updates follow on lines of their own:\n"
    "  ORDER SYMBOL SIDE TYPE STATUS EXECUTED_QTY AVERAGE_PRICE CLIENT_ORDER_ID\n"
    "  BALANCE ASSET FREE LOCKED            (futures: the wallet balance as FREE, LOCKED 0)\n"
    "  POSITION SYMBOL AMOUNT ENTRY_PRICE UNREALIZED_PNL   (futures)\n"
    "Numbers are printed as the exchange sent them; a conditional order shows its algo status.\n"
    "\n"
    "  --market spot|usdm|coinm   market (default spot; usdm: USDT-margined, coinm: coin-margined futures)\n"
    "  --testnet                  the exchange's test network\n"
    "  --rest URL                 REST base instead of the exchange's (futures: without /fapi or /dapi)\n"
    "  --stream URL               stream base instead of the exchange's: the venue's base without route\n"
    "                             (wss://fstream.binance.com, or a simulator's wss://HOST:PORT/fstream;\n"
    "                             .../dstream for coinm), to which each route and \"/ws\" are appended\n"
    "                             (a base that ends in /market, /public or /private names that route\n"
    "                             for market data)\n"
    "  --ws-api URL               WebSocket API base instead of the exchange's (spot user data); without\n"
    "                             a path /ws-api/v3 is appended. Without it, --stream's (or else\n"
    "                             --rest's) scheme, host and port are used when either is given\n"
    "  --ca-file PEM              an extra trusted root certificate\n"
    "  --count N                  exit after N ticker updates (and after every order and cancel answer)\n"
    "  --linger S                 exit only once S seconds have passed since the last order or cancel\n"
    "                             answer (since the login without orders), and N updates have arrived\n"
    "  --log FILE                 traffic log (secrets masked)\n"
    "  --order SIDE,TYPE,QTY[,LIMIT[,STOP]]\n"
    "                             sent after the first update, each answer printed on one line;\n"
    "                             SIDE buy|sell, TYPE market|limit|stop; repeatable. Every order is\n"
    "                             checked against the symbol's rules first, as the bar checks it:\n"
    "                             one refused, none is sent.\n"
    "                             stop-market: sell,stop,0.01,0,STOP  stop-limit: sell,stop,0.01,LIMIT,STOP\n"
    "  --cancel-all               cancel the symbol's open orders after the orders\n"
    "  --order-route rest|ws-api  orders and cancels by REST (the default) or over a WebSocket API session\n"
    "                             opened at login (--ws-api's host; the futures paths /ws-fapi/v1 and\n"
    "                             /ws-dapi/v1 on it); futures' Cancel Orders and COIN-M's conditional\n"
    "                             orders go by REST, which the session has not\n"
    "  --help                     this text\n"
    "  --version                  the program's version\n"
    "\n"
    "The API key comes from TRADEBAR_API_KEY with exactly one of TRADEBAR_API_SECRET (an HMAC key) or\n"
    "TRADEBAR_PRIVATE_KEY_FILE (an Ed25519 or RSA key: the file holds its PKCS#8 PEM private key, readable\n"
    "by its owner only; an encrypted one is opened with TRADEBAR_PRIVATE_KEY_PASSPHRASE), never from the\n"
    "command line, which other users can read. With a key the login checks the account; without one only\n"
    "market data is shown.\n"
    "\n"
    "Exit status: 0 success, 2 usage error, 3 login or connection failed (the exchange's answer on\n"
    "standard error), 4 an order was refused before sending (nothing sent), or an order or cancel failed.\n";

enum class TOrderType { Market, Limit, Stop };

// One parsed --order. Limit and Stop stay 0 when the type does not use them, and a stop order
// whose Limit is 0 is a stop-market order, which PlanOrder tells apart by that value.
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
  std::string REST, Stream, WSAPI, CaFile, LogFile;
  long long Count = 0;           // 0: until a signal
  // Not set differs from 0: with neither --linger nor --count the program runs until a signal,
  // while --linger 0 alone lets it end at the first check.
  std::optional<double> Linger;  // seconds
  std::vector<TOrder> Orders;
  bool CancelAll = false;
  bool OrderRouteWSAPI = false;
  bool Version = false;  // --version: print it and end
};

// A mistake of the user in the command line or in the key variables. main turns it into exit
// status 2, adding the usage text only for the command line.
class TUsageError : public std::exception {
 public:
  explicit TUsageError(std::string aText) : FText(std::move(aText)) {}
  const char* what() const noexcept override { return FText.c_str(); }

 private:
  std::string FText;
};

// Reads the whole text or nothing, with a point before the decimals whatever the locale is. "0.01"
// and "1e3" pass; an empty text, "0,01", "5x", a leading blank or plus sign, infinities, NaN and
// magnitudes above 1e15 give nullopt. Negative numbers pass, so a caller with a lower bound checks
// it itself.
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
  // getline gives no part for what follows a final separator. Adding the empty one makes
  // "buy,market,1," four parts, whose last is then refused as a number; otherwise the stray comma
  // would go unnoticed.
  if (!aText.empty() && aText.back() == aSeparator) parts.emplace_back();
  return parts;
}

// Checks the form only; the symbol's rules are applied later through PlanOrder, when its filters
// and a price are known. For "sell,stop,0.01,0,95" the numbers are 0.01, 0 and 95, giving Quantity
// 0.01, Limit 0 and Stop 95: a stop-market order.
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
  // The first two parts are side and type, so numbers[0] is the quantity. It exists because fewer
  // than three parts were refused above.
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const std::optional<double> number = ParseNumber(parts[i]);
    if (!number) throw TUsageError(bad + parts[i] + " is not a number (with . before the decimals)");
    numbers.push_back(*number);
  }
  order.Quantity = numbers[0];
  if (parts[1] == "market") {
    order.Type = TOrderType::Market;
    // The count must fit the type exactly, so that a price typed for a market order is refused
    // rather than dropped.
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

// "scheme://host:port" of an address, "" when it has none.
std::string Origin(const std::string& aURL) {
  const std::size_t scheme = aURL.find("://");
  if (scheme == std::string::npos) return {};
  const std::size_t end = aURL.find_first_of("/?#", scheme + 3);
  return aURL.substr(0, end);
}

// The spot WebSocket API's address: --ws-api, or the host of the streams or REST in use, so that a local
// exchange is never mixed with the real one (a local key must not reach the exchange's host). "" keeps
// the component's own.
std::string WSAPIAddress(const TOptions& aOptions) {
  const std::string path = "/ws-api/v3";
  if (!aOptions.WSAPI.empty()) {
    std::string url = aOptions.WSAPI;
    const std::string origin = Origin(url);
    if (origin.empty()) throw TUsageError("--ws-api " + url + ": expected wss://HOST[:PORT][/PATH]");
    // A bare host, with or without the final slash, gets the standard path. Any other path is the
    // user's choice and stays as typed.
    if (url.size() == origin.size() || url.substr(origin.size()) == "/") return origin + path;
    return url;
  }
  // The stream address comes before the REST one because it already has a WebSocket scheme. One
  // without "://" has no origin and falls through to REST.
  if (!aOptions.Stream.empty()) {
    const std::string origin = Origin(aOptions.Stream);
    if (!origin.empty()) return origin + path;
  }
  if (!aOptions.REST.empty()) {
    std::string origin = Origin(aOptions.REST);
    if (origin.rfind("https://", 0) == 0) return "wss://" + origin.substr(8) + path;
    if (origin.rfind("http://", 0) == 0) return "ws://" + origin.substr(7) + path;
  }
  return {};
}

// Fills aOptions; true when --help or --version was asked for.
bool ParseArguments(int argc, char** argv, TOptions& aOptions) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Moves i onto the value, so the loop does not read it again as an option. name stays bound to
    // the option itself and is right in the message.
    const auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw TUsageError(name + " needs a value");
      return args[++i];
    };
    // Ends the parse at once: what follows is not looked at, and a missing SYMBOL is no error
    // then. A mistake standing before it is still reported.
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
    } else if (name == "--ws-api") {
      aOptions.WSAPI = value();
    } else if (name == "--linger") {
      const std::optional<double> seconds = ParseNumber(value());
      if (!seconds || *seconds < 0 || *seconds > 86400)
        throw TUsageError("--linger needs seconds from 0 to 86400");
      aOptions.Linger = seconds;
    } else if (name == "--ca-file") {
      aOptions.CaFile = value();
    } else if (name == "--log") {
      aOptions.LogFile = value();
    } else if (name == "--count") {
      const std::string text = value();
      long long count = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
      // The whole text must be a number that fits long long. 0 is refused because Count uses it
      // for no limit.
      if (error != std::errc() || end != text.data() + text.size() || count <= 0)
        throw TUsageError("--count needs a number above 0");
      aOptions.Count = count;
    } else if (name == "--order") {
      aOptions.Orders.push_back(ParseOrder(value()));
    } else if (name == "--cancel-all") {
      aOptions.CancelAll = true;
    } else if (name == "--order-route") {
      const std::string route = value();
      if (route != "rest" && route != "ws-api") throw TUsageError("--order-route takes rest or ws-api");
      aOptions.OrderRouteWSAPI = route == "ws-api";
    } else if (name.rfind('-', 0) == 0) {
      throw TUsageError("unknown option " + name);
    } else if (aOptions.Symbol.empty()) {
      aOptions.Symbol = name;
    } else {
      throw TUsageError("only one SYMBOL");
    }
  }
  if (aOptions.Symbol.empty()) throw TUsageError("SYMBOL is missing");
  WSAPIAddress(aOptions);  // a malformed --ws-api is a usage error
  return false;
}

// An unset variable and an empty one look the same to the caller.
std::string Environment(const char* aName) {
  const char* value = std::getenv(aName);
  return value != nullptr ? value : "";
}

// A variable's value moved into memory that core dumps leave out; the environment's copy is wiped.
kyr::TkyrSecureString TakeEnvironment(const char* aName) {
  char* value = std::getenv(aName);
  if (value == nullptr) return {};
  kyr::TkyrSecureString result{std::string_view(value)};
  // Wiped while value still points at the environment's text, so before unsetenv, and after the
  // copy above was made. A plain memset could be dropped by the compiler as a store nobody reads.
  explicit_bzero(value, std::strlen(value));
  unsetenv(aName);
  return result;
}

// The account's key as the environment gives it; Signer is set for a key pair.
struct TCredentials {
  std::string Key;
  kyr::TkyrSecureString Secret;
  // Null for an HMAC secret or no key at all; Run chooses the kind of login by it.
  std::shared_ptr<const kyr::TkyrBinanceSigner> Signer;
};

// The private key file's text, refused when the file is not the owner's alone: it is the account.
// Throws TUsageError.
kyr::TkyrSecureString ReadPrivateKeyFile(const std::string& aPath) {
  // Without O_NONBLOCK a named pipe would hold the program at open() until some writer came, rather
  // than be refused below; reads of a regular file are not affected by it.
  const int fd = open(aPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    throw TUsageError("cannot open TRADEBAR_PRIVATE_KEY_FILE " + aPath + ": " + std::strerror(errno));
  // Closes the descriptor on each way out, including the throws below.
  struct FdCloser {
    int Fd;
    ~FdCloser() { close(Fd); }
  } closer{fd};
  struct stat info {};
  // The checks ask the open descriptor, not the path, so they hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw TUsageError("TRADEBAR_PRIVATE_KEY_FILE " + aPath + " is not a regular file");
  // Any permission bit for group or others is enough to refuse: 0600 and 0400 pass, 0640 and 0604
  // do not.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw TUsageError("TRADEBAR_PRIVATE_KEY_FILE " + aPath +
                      " is open to group or others: make it readable by its owner only (chmod 600)");
  constexpr off_t kMaxSize = 64 * 1024;  // an RSA key of 16384 bits is about 13 kB
  if (info.st_size > kMaxSize)
    throw TUsageError("TRADEBAR_PRIVATE_KEY_FILE " + aPath + " is too large for a key");
  kyr::TkyrSecureString text;
  // The file's text passes only through memory of the secure allocator, not through a stream's own
  // buffer.
  std::vector<char, kyr::TkyrSecureAllocator<char>> buffer(static_cast<std::size_t>(kMaxSize));
  std::size_t size = 0;
  // One read may return less than asked for, so it goes on until the end of the file or a full
  // buffer. A read interrupted by a signal is repeated. The buffer's size also bounds a file that
  // grows after the size check.
  while (size < buffer.size()) {
    const ssize_t got = read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw TUsageError("cannot read TRADEBAR_PRIVATE_KEY_FILE " + aPath + ": " + std::strerror(errno));
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  text = std::string_view(buffer.data(), size);
  return text;
}

// Reads and checks the key variables (taking the secret ones out of the environment). A wrong
// combination or an unsafe key file throws TUsageError, a key that cannot be read kyr::Exception.
TCredentials ReadCredentials() {
  TCredentials result;
  result.Key = Environment("TRADEBAR_API_KEY");
  // The secret and the pass phrase leave the environment before any check can throw. The API key
  // and the file's path are only read and stay there.
  result.Secret = TakeEnvironment("TRADEBAR_API_SECRET");
  const std::string keyFile = Environment("TRADEBAR_PRIVATE_KEY_FILE");
  const kyr::TkyrSecureString passphrase = TakeEnvironment("TRADEBAR_PRIVATE_KEY_PASSPHRASE");
  if (!result.Secret.empty() && !keyFile.empty())
    throw TUsageError("set TRADEBAR_API_SECRET or TRADEBAR_PRIVATE_KEY_FILE, not both");
  if (!passphrase.empty() && keyFile.empty())
    throw TUsageError("TRADEBAR_PRIVATE_KEY_PASSPHRASE goes with TRADEBAR_PRIVATE_KEY_FILE");
  // Compares two absences: no key on one side, neither secret nor key file on the other. Both true
  // means no account and both false a complete one; a key alone or a secret alone makes them
  // differ and is refused. With the check above against having both, exactly one kind of secret is
  // left.
  if (result.Key.empty() != (result.Secret.empty() && keyFile.empty()))
    throw TUsageError(
        "set TRADEBAR_API_KEY with one of TRADEBAR_API_SECRET or TRADEBAR_PRIVATE_KEY_FILE, or none");
  // Without a key file Signer stays null, and the private key's text lives only as long as this
  // statement.
  if (!keyFile.empty())
    result.Signer = kyr::TkyrBinanceSigner::FromPrivateKeyPEM(ReadPrivateKeyFile(keyFile), passphrase);
  return result;
}

// One line per answer, however the exchange laid it out.
std::string OneLine(std::string aText) {
  for (char& c : aText) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return aText;
}

// The type a signal handler may write. Nothing can be notified from a handler, so the waiting
// loops look at it themselves whenever they wake.
volatile std::sig_atomic_t gSignal = 0;

extern "C" void OnSignal(int aSignal) {
  gSignal = aSignal;
}

// Ticker lines are written on the stream's thread, answers on the main thread: one lock keeps lines whole.
struct TOutput {
  std::mutex Lock;
  // Notified after a ticker update, a user data error and a user data connection. A waiter must
  // therefore test its own condition again after waking.
  std::condition_variable Changed;
  // Counts ticker lines only, for --count and for the wait before the first order. Guarded by
  // Lock.
  long long Updates = 0;

  // The caller holds Lock. It is not taken here because callers print several lines, or change
  // other guarded state, under one lock, and a std::mutex cannot be locked twice by one thread.
  // The flush lets a reader at a pipe see each line at once.
  void Line(const std::string& aText) {
    std::fwrite(aText.data(), 1, aText.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

// Keeps the number of columns fixed when a report leaves a figure out.
std::string OrZero(const std::string& aNumber) {
  return aNumber.empty() ? std::string("0") : aNumber;
}

// The account's lines. The snapshot and the stream report the same updates: each is printed once, and an
// order's state older than one already printed is not printed again.
class TAccount {
 public:
  explicit TAccount(bool aFutures) : FFutures(aFutures) {}

  // Under the output's lock.
  void Event(TOutput& aOutput, const kyr::TkyrBinanceUserEvent& aEvent) {
    switch (aEvent.Kind) {
      case kyr::bueOrder:
        Order(aOutput, aEvent.Order);
        break;
      case kyr::bueBalance:
        for (const kyr::TkyrBinanceBalance& balance : aEvent.Balances) Balance(aOutput, balance);
        break;
      case kyr::buePosition:
        for (const kyr::TkyrBinancePosition& position : aEvent.Positions) Position(aOutput, position);
        break;
      case kyr::bueStreamEnded:
        break;
    }
  }

  // The caller holds the output's lock. Open orders take the same path as those of the stream, so
  // one already printed from there is left out. Balances and positions have no such filter and are
  // printed whenever they are reported.
  void Snapshot(TOutput& aOutput, const kyr::TkyrBinanceAccountSnapshot& aSnapshot) {
    for (const kyr::TkyrBinanceOrderUpdate& order : aSnapshot.OpenOrders) Order(aOutput, order);
    for (const kyr::TkyrBinanceBalance& balance : aSnapshot.Balances) Balance(aOutput, balance);
    for (const kyr::TkyrBinancePosition& position : aSnapshot.Positions) Position(aOutput, position);
  }

 private:
  void Order(TOutput& aOutput, const kyr::TkyrBinanceOrderUpdate& aOrder) {
    const std::string executed = OrZero(aOrder.ExecutedQty);
    // The Algo flag is part of the key, so a conditional order and an ordinary one with the same
    // number stay two orders.
    const std::pair<bool, std::int64_t> order{aOrder.Algo, aOrder.OrderId};
    // A market order's NEW and FILLED may share their time: the state tells them apart.
    if (!FSeen.emplace(aOrder.Algo, aOrder.OrderId, aOrder.TransactionTime, aOrder.Status, executed).second)
      return;
    // Only a strictly older time is dropped. After NEW and FILLED, both at time 100, have been
    // printed, a late report of time 90 is left out, while another state at time 100 would still
    // pass here. A repeat of either one was stopped by the check above.
    const auto latest = FLatest.find(order);
    if (latest != FLatest.end() && aOrder.TransactionTime < latest->second) return;
    FLatest[order] = aOrder.TransactionTime;
    // A spot cancel names the order it cancels in "C"; its own "c" is the cancel request's.
    const std::string& client =
        !FFutures && !aOrder.OrigClientOrderId.empty() ? aOrder.OrigClientOrderId : aOrder.ClientOrderId;
    aOutput.Line("ORDER " + aOrder.Symbol + " " + aOrder.Side + " " + aOrder.Type + " " + aOrder.Status +
                 " " + executed + " " + OrZero(aOrder.AveragePrice) + " " + client);
  }

  void Balance(TOutput& aOutput, const kyr::TkyrBinanceBalance& aBalance) const {
    if (FFutures) {
      // A futures wallet has no amount on hold: its balance is the one figure every report carries.
      aOutput.Line("BALANCE " + aBalance.Asset + " " + OrZero(aBalance.WalletBalance) + " 0");
      return;
    }
    // A spot balanceUpdate carries only the change; the account's new state follows it.
    if (aBalance.Free.empty() && aBalance.Locked.empty()) return;
    aOutput.Line("BALANCE " + aBalance.Asset + " " + OrZero(aBalance.Free) + " " + OrZero(aBalance.Locked));
  }

  static void Position(TOutput& aOutput, const kyr::TkyrBinancePosition& aPosition) {
    aOutput.Line("POSITION " + aPosition.Symbol + " " + OrZero(aPosition.Amount) + " " +
                 OrZero(aPosition.EntryPrice) + " " + OrZero(aPosition.UnrealizedProfit));
  }

  bool FFutures;
  // Reports already handled, by algo flag, order id, time, status and executed quantity. With the
  // quantity in it, two partial fills in the same millisecond count as two.
  std::set<std::tuple<bool, std::int64_t, std::int64_t, std::string, std::string>> FSeen;
  // The newest transaction time printed for each order. Both containers are used under the
  // output's lock, and no entry is removed during the run.
  std::map<std::pair<bool, std::int64_t>, std::int64_t> FLatest;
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
      // The comparison with 0 is exact on purpose: a typed "0" is parsed to exactly that value,
      // and it is how the command line asks for a stop-market order.
      type = aOrder.Limit == 0 ? tradebar::tbotStop : tradebar::tbotStopLimit;
      break;
  }
  return tradebar::PlanTradeBarOrder(aClient.GetMarket(), aClient.GetFilters(),
                                     aOrder.Side == kyr::bosSell ? tradebar::tbosSell : tradebar::tbosBuy,
                                     type, aOrder.Quantity, aOrder.Limit, aOrder.Stop, false, aLast);
}

// Applies to each step by itself. Start can use it twice, up to 10 seconds for connecting and up
// to 10 more until the user data is ready.
constexpr int kConnectTimeout = 10000;  // ms

// The account's user data beside the ticker: the spot WebSocket API, or the futures private route.
class TUserData {
 public:
  // Sets up one of the two clients by market and leaves connecting to Start. The handlers keep
  // references to aOutput and aAccount, so both must outlive this object.
  TUserData(const TOptions& aOptions, TOutput& aOutput, TAccount& aAccount) : FOutput(aOutput) {
    const auto event = [this, &aAccount](const kyr::TkyrBinanceUserEvent& aEvent) {
      std::lock_guard<std::mutex> guard(FOutput.Lock);
      aAccount.Event(FOutput, aEvent);
    };
    const auto error = [this](const std::string& aError) {
      // Ends the wait in Start. Only Start reads the flag, so an error after a successful start is
      // printed and the program goes on.
      FFailed.store(true);
      std::lock_guard<std::mutex> guard(FOutput.Lock);
      std::cerr << "ticker-tail: user data: " << aError << std::endl;
      FOutput.Changed.notify_all();
    };
    if (aOptions.Market == tradebar::bmSpot) {
      FSpot = std::make_unique<kyr::TkyrBinanceWSAPI>();
      FSpot->TestNet = aOptions.TestNet;
      // The address is set for the live and the test network alike, so it is used whichever of
      // them TestNet selects.
      if (const std::string url = WSAPIAddress(aOptions); !url.empty())
        FSpot->Endpoints.SpotWSAPILive = FSpot->Endpoints.SpotWSAPITestNet = url;
      FSpot->Client().TLSOptions.RootCertFile = aOptions.CaFile;
      FSpot->OnUserEvent = event;
      // For spot the account is due once the subscription is confirmed, not at the mere
      // connection; the futures stream below reports it with its connection.
      FSpot->OnSubscribed = [this](std::int64_t) { Due(); };
      FSpot->OnError = error;
    } else {
      FFutures = std::make_unique<kyr::TkyrBinanceUserStream>();
      FFutures->Endpoint = kyr::BinanceUserStreamEndpoint(
          aOptions.Market == tradebar::bmCOIN ? kyr::busCOIN : kyr::busUSDT, aOptions.TestNet);
      if (!aOptions.REST.empty()) FFutures->Endpoint.RESTURL = aOptions.REST;
      // The venue's base: a base given with the market route still finds the private one beside it.
      if (!aOptions.Stream.empty()) FFutures->Endpoint.StreamURL = kyr::SplitStreamBase(aOptions.Stream).Base;
      FFutures->TLSOptions.RootCertFile = aOptions.CaFile;
      FFutures->Client().TLSOptions.RootCertFile = aOptions.CaFile;
      FFutures->OnUserEvent = event;
      FFutures->OnConnected = [this] { Due(); };
      FFutures->OnError = error;
    }
  }
  TUserData(const TUserData&) = delete;
  TUserData& operator=(const TUserData&) = delete;
  // Ends the connection while the handlers' targets still exist: the flags here, and the output
  // and the account that Run declared earlier.
  ~TUserData() {
    if (FSpot) FSpot->Disconnect(kConnectTimeout);
    if (FFutures) FFutures->Disconnect(kConnectTimeout);
  }

  // Connects and waits until the user data flows; false (said on standard error) when it does not.
  bool Start(const std::string& aKey, const kyr::TkyrSecureString& aSecret,
             const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner) {
    bool connected = false;
    if (FSpot) {
      FSpot->ApiKey = aKey;
      FSpot->ApiSecret = std::string(aSecret.View());
      FSpot->Signer = aSigner;
      connected = FSpot->Connect(kConnectTimeout);
    } else {
      // Only the key is handed over: requesting a futures listen key takes no signature, so
      // neither the secret nor the signer is needed here.
      FFutures->ApiKey = aKey;
      connected = FFutures->Connect(kConnectTimeout);
    }
    if (!connected) {
      std::cerr << "ticker-tail: Cannot connect to the user data stream." << std::endl;
      return false;
    }
    std::unique_lock<std::mutex> lock(FOutput.Lock);
    // One fixed moment for the whole wait. Ticker updates notify the same condition, and a timeout
    // counted anew after each wake-up might never run out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeout);
    while (!FSnapshotDue.load() && !FFailed.load() && gSignal == 0) {
      if (FOutput.Changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // A signal counts as success here, so that Run goes on to its own checks and ends with status
    // 0 instead of reporting a failed subscription.
    if (FSnapshotDue.load() || gSignal != 0) return true;
    std::cerr << "ticker-tail: the user data subscription failed." << std::endl;
    return false;
  }

  // True once after each (re)connection: the account is to be read again.
  bool TakeSnapshotDue() { return FSnapshotDue.exchange(false); }

 private:
  void Due() {
    // Set before the lock is taken. A waiter holds the lock from testing the flag until it sleeps,
    // so it either sees the flag or is already asleep when the notification comes; the wake-up
    // cannot be lost between the two.
    FSnapshotDue.store(true);
    std::lock_guard<std::mutex> guard(FOutput.Lock);
    FOutput.Changed.notify_all();
  }

  TOutput& FOutput;
  // Set by the user data's thread, taken and cleared in one step by the main thread. A connection
  // made during an account read sets it again and so leads to another read.
  std::atomic<bool> FSnapshotDue{false};
  std::atomic<bool> FFailed{false};
  // Exactly one of the two is set. They stand behind the flags because members are destroyed in
  // reverse order: the clients go first, and their handlers write the flags.
  std::unique_ptr<kyr::TkyrBinanceWSAPI> FSpot;
  std::unique_ptr<kyr::TkyrBinanceUserStream> FFutures;
};

// Does the whole work between login and exit, and returns the exit status. The order matters:
// endpoints and handler are set before the login, the user data flows before the account is read,
// and orders wait for a first price. The client stays connected on return, and main frees it.
int Run(const TOptions& aOptions, const std::string& aKey, const kyr::TkyrSecureString& aSecret,
        const std::shared_ptr<const kyr::TkyrBinanceSigner>& aSigner) {
  // The stream's thread writes these until main frees the client, after Run has returned.
  static TOutput output;
  tradebar::TkyrBinance& client = tradebar::GetBinanceClient();
  client.RESTURL = aOptions.REST;
  client.StreamURL = aOptions.Stream;
  client.RootCertFile = aOptions.CaFile;
  client.LogFileName = aOptions.LogFile;
  client.OrderRouteWebSocketAPI = aOptions.OrderRouteWSAPI;
  // Gives the order session the same address rule as the user data, so that orders follow a local
  // --stream or --rest host too.
  if (aOptions.OrderRouteWSAPI) client.WSAPIURL = WSAPIAddress(aOptions);
  static std::string last;  // under output.Lock
  // Captures nothing and uses only the two statics, because it stays installed after Run's locals
  // are gone.
  client.OnTicker = [](tradebar::TkyrClient*, const std::string& aSymbol, const std::string& aLast) {
    std::lock_guard<std::mutex> guard(output.Lock);
    last = aLast;
    output.Line(aSymbol + " " + aLast);
    ++output.Updates;
    output.Changed.notify_all();
  };

  const bool futures = aOptions.Market != tradebar::bmSpot;
  // The market goes to the login as two values: spot is false and 0, usdm true and 0, coinm true
  // and 1.
  const int contracts = aOptions.Market == tradebar::bmCOIN ? 1 : 0;
  const bool account = !aKey.empty();
  if (account) {
    // The user data has its own connection: the market data's carries no listen key beside it.
    kyr::TkyrWSBinanceEndpoints& endpoints =
        futures ? client.Client_Futures().Endpoints : client.Client().Endpoints;
    // Must happen before the login, which opens the connection. All six are switched, so it does
    // not matter which network and market the login picks.
    for (kyr::TkyrWSBinanceEndpoint* endpoint :
         {&endpoints.SpotLive, &endpoints.SpotTestNet, &endpoints.USDTLive, &endpoints.USDTTestNet,
          &endpoints.COINLive, &endpoints.COINTestNet})
      endpoint->UserData = kyr::budOff;
  }
  bool connected = false;
  // The client takes the secret as a plain string: this copy is wiped once it has its own.
  std::string secret(aSecret.View());
  try {
    // Three kinds of login: without a key market data only, with a signer by key pair, otherwise
    // by HMAC secret.
    connected = !account ? client.InitializeMarketData(aOptions.Symbol, futures, contracts, aOptions.TestNet)
                : aSigner
                    ? client.Initialize(aOptions.Symbol, aKey, aSigner, futures, contracts, aOptions.TestNet)
                    : client.Initialize(aOptions.Symbol, aKey, secret, futures, contracts, aOptions.TestNet);
  } catch (const std::exception& e) {
    // The return below would skip the wipe that follows the try block, so the copy is wiped here
    // as well.
    explicit_bzero(secret.data(), secret.size());
    std::cerr << "ticker-tail: login failed: " << e.what() << std::endl;
    return kExitLogin;
  }
  explicit_bzero(secret.data(), secret.size());
  if (!connected) {
    std::cerr << "ticker-tail: Cannot connect to Server API." << std::endl;
    return kExitLogin;
  }

  // Declared before the user data, whose threads print through it until it is gone.
  TAccount state(futures);
  // Stays empty without a key, and then the snapshot function below does nothing.
  std::optional<TUserData> userData;
  if (account) {
    userData.emplace(aOptions, output, state);
    if (!userData->Start(aKey, aSecret, aSigner)) return kExitLogin;
  }
  // On the main thread, as the orders: the REST client is used by one thread at a time.
  const auto snapshot = [&] {
    // The mark is cleared before the read, so a failed read is reported and not repeated until the
    // user data connects again.
    if (!userData || !userData->TakeSnapshotDue()) return;
    try {
      const std::string symbol = client.GetSymbol();
      const kyr::TkyrBinanceAccountSnapshot taken =
          futures ? client.Client_Futures().REST_API().GetAccountSnapshot(symbol)
                  : client.Client().REST_API().GetAccountSnapshot(symbol);
      // Taken only after the REST answer is there, so that ticker lines and account events go on
      // being printed while the request runs.
      std::lock_guard<std::mutex> guard(output.Lock);
      state.Snapshot(output, taken);
    } catch (const std::exception& e) {
      std::cerr << "ticker-tail: account snapshot failed: " << e.what() << std::endl;
    }
  };
  // Read after the user data has started, so a change in between shows up in the snapshot, in the
  // stream or in both. The other way round, one could fall into the gap. Orders reported twice are
  // filtered by TAccount.
  snapshot();

  // The start of the --linger time: now, right after the login, and later each answer to an order
  // or cancel. Only the main thread uses it.
  std::chrono::steady_clock::time_point lastAnswer = std::chrono::steady_clock::now();
  // Called with output.Lock held, for Updates. --count 3 ends at the third update; --count 3
  // --linger 5 needs the third update and five seconds since the last answer; --linger 5 alone
  // needs only the time.
  const auto finished = [&] {
    if (gSignal != 0) return true;
    const bool counted = aOptions.Count > 0 && output.Updates >= aOptions.Count;
    if (!aOptions.Linger) return counted;
    return (aOptions.Count == 0 || counted) &&
           std::chrono::steady_clock::now() - lastAnswer >= std::chrono::duration<double>(*aOptions.Linger);
  };
  const auto waitUntil = [&](const auto& aCondition) {
    std::unique_lock<std::mutex> lock(output.Lock);
    while (!aCondition() && gSignal == 0) {
      // The limit of 100 ms is needed because neither a signal nor the passing of the linger time
      // notifies the condition.
      output.Changed.wait_for(lock, std::chrono::milliseconds(100));
      // snapshot takes the same lock to print and may wait for the network, so it has to run
      // without it. It is called here so that a reconnection during the wait gets its new account
      // read.
      lock.unlock();
      snapshot();
      lock.lock();
    }
  };

  if (!aOptions.Orders.empty() || aOptions.CancelAll) {
    // The plans are checked against the last price, and before the first update there is none.
    waitUntil([&] { return output.Updates > 0; });
    // A signal before the orders means that none is sent, and it ends the program normally.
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
      // Warnings are printed but do not hold the order back; only a refusal does.
      for (const std::string& warning : planning.Plan->Warnings)
        std::cerr << "ticker-tail: " << warning << "\n";
      plans.push_back(std::move(*planning.Plan));
    }
    tradebar::TkyrTradeBarController controller(client);
    // Sent in the order given, one after the other. The first failure ends Run: later orders and
    // --cancel-all are not carried out, and what was already sent stays at the exchange.
    for (const tradebar::TkyrOrderPlan& plan : plans) {
      const tradebar::TkyrOrderOutcome outcome = controller.Execute(plan);
      if (outcome.Kind != tradebar::okSent) {
        std::cerr << "ticker-tail: " << outcome.Text << std::endl;
        return kExitOrder;
      }
      // Locked only for printing. Execute ran without the lock, so ticker lines were not held up
      // while the exchange answered.
      std::lock_guard<std::mutex> guard(output.Lock);
      output.Line(OneLine(outcome.Answer.empty() ? outcome.Text : outcome.Answer));
      lastAnswer = std::chrono::steady_clock::now();
    }
    if (aOptions.CancelAll) {
      const tradebar::TkyrOrderOutcome outcome = controller.CancelAll(client.GetSymbol());
      // Having nothing to cancel is a success too; its text is then printed in place of an answer.
      if (outcome.Kind != tradebar::okSent && outcome.Kind != tradebar::okNothing) {
        std::cerr << "ticker-tail: " << outcome.Text << std::endl;
        return kExitOrder;
      }
      std::lock_guard<std::mutex> guard(output.Lock);
      output.Line(OneLine(outcome.Kind == tradebar::okNothing ? outcome.Text : outcome.Answer));
      lastAnswer = std::chrono::steady_clock::now();
    }
  }
  // The condition is tested before the first wait, so if enough updates came in while the orders
  // were sent, it returns at once.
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
  TCredentials credentials;
  try {
    credentials = ReadCredentials();
  } catch (const TUsageError& e) {
    std::cerr << "ticker-tail: " << e.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    // The key is there but cannot sign (a wrong pass phrase, a kind the exchange does not take).
    std::cerr << "ticker-tail: login failed: " << e.what() << std::endl;
    return kExitLogin;
  }
  const std::string& key = credentials.Key;
  // Testing the key alone is enough, since ReadCredentials refuses a key without a secret and a
  // secret without a key.
  if (key.empty() && (!options.Orders.empty() || options.CancelAll)) {
    std::cerr << "ticker-tail: orders and --cancel-all need TRADEBAR_API_KEY and its secret or private key\n";
    return kExitUsage;
  }
  // Installed only before Run: until then a signal ends the program in the default way, and there
  // is no connection yet to close.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  int status = kExitOK;
  try {
    status = Run(options, key, credentials.Secret, credentials.Signer);
  } catch (const std::exception& e) {
    std::cerr << "ticker-tail: " << e.what() << std::endl;
    status = kExitLogin;
  }
  // Reached after an exception too. By now Run's locals, with the user data and the order
  // controller, are gone, while the statics its ticker handler writes still exist, so a late
  // update finds them valid.
  tradebar::FreeBinanceClient();
  return status;
}
