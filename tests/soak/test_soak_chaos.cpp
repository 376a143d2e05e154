// Soak and chaos: the trade bar's exchange client against the exchange simulator over TLS while the
// simulator injects every fault it knows at seeded random moments, and orders and cancels go out at
// random. KYR_SOAK_SECONDS sets the length (the build's default otherwise), KYR_SOAK_SEED replays a run.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/uTradeBarBinance.h"
#include "sim_process.h"

#ifndef KYR_SOAK_DEFAULT_SECONDS
// The length runs from the construction of TSoak, so the login and the wait for the first ticker
// count towards it.
#define KYR_SOAK_DEFAULT_SECONDS 180
#endif
#ifndef KYR_SOAK_RECOVERY_GRACE_MS
// Added to the end of the fault and one watchdog interval to give the limit for a recovery. A
// dropped stream thus has 1 s + 4 s = 5 s to deliver tickers again.
#define KYR_SOAK_RECOVERY_GRACE_MS 4000
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using kyrtest::SimProcess;

constexpr const char* kSymbol = "BTCUSD_PERP";
constexpr const char* kStream = "btcusd_perp@ticker";
// Order prices are spaced by this step. PriceText prints one decimal, so a smaller step would give
// several orders the same text and break the search in Tags.
constexpr double kTick = 0.1;
// Shortened so that a hundred reconnections fit a CI run: a ping every second, a connection without an
// answer for two is dropped, the watchdog tries every second.
constexpr int kHeartBeatInterval = 1;
constexpr int kHeartBeatTimeout = 2;
constexpr int kWatchDogInterval = 1;
// Must stay longer than the longest wait that does not call Progress. A control call may take 20 s
// by itself; the 60 s wait after a missed recovery reports progress in each round.
constexpr auto kHangLimit = std::chrono::seconds(90);

// An unset or empty variable gives the default. Text that does not start with a number gives 0, as
// strtol does.
long EnvNumber(const char* aName, long aDefault) {
  const char* text = std::getenv(aName);
  if (text == nullptr || *text == '\0') return aDefault;
  return std::strtol(text, nullptr, 10);
}

std::int64_t MsSince(Clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - aStart).count();
}

// ---- the process's resources ----------------------------------------------------------------------

struct TResources {
  long RssKb = 0;
  long Threads = 0;
  long Fds = 0;
  std::size_t HeapBytes = 0;  // in use by malloc
};

// Parses "VmRSS:" and "Threads:" by prefix; strtol skips the blanks after the colon and stops
// before the unit. The status file and the directory iterator are themselves open during the
// count, so each sample has the same extra descriptors and comparisons between samples still hold.
TResources Sample() {
  TResources r;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.RssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) r.Threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++r.Fds;
  // malloc keeps ordinary blocks in its arenas and maps large ones directly, so both figures are
  // needed for the bytes in use.
  const struct mallinfo2 info = mallinfo2();
  r.HeapBytes = info.uordblks + info.hblkhd;
  return r;
}

std::string Describe(const TResources& r) {
  // The sanitizers' allocators report no heap.
  const std::string heap = r.HeapBytes > 0 ? "heap " + std::to_string(r.HeapBytes / 1024) + " kB, " : "";
  return "RSS " + std::to_string(r.RssKb) + " kB, " + heap + std::to_string(r.Threads) + " threads, " +
         std::to_string(r.Fds) + " descriptors";
}

// Control calls on a kept-alive connection of their own: a refusal of new connections must not stop
// the test's own calls. One per thread.
class TControl {
 public:
  // The handle lives as long as the object, which lets libcurl reuse its connection from call to
  // call. The simulator is held by reference and must outlive this object.
  explicit TControl(const SimProcess& aSim) : FSim(aSim), FCurl(curl_easy_init()) {}
  ~TControl() { curl_easy_cleanup(FCurl); }
  // A copy would free the same curl handle twice.
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  std::string operator()(const std::string& aPathAndQuery) {
    std::string body;
    const std::string url = FSim.HttpBase + aPathAndQuery;
    // The options are set on each call because the address and the target buffer are locals of
    // that call; the connection survives the change of options.
    curl_easy_setopt(FCurl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(FCurl, CURLOPT_CAINFO, FSim.CaFile.c_str());
    curl_easy_setopt(FCurl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(FCurl, CURLOPT_WRITEFUNCTION, &TControl::Append);
    curl_easy_setopt(FCurl, CURLOPT_WRITEDATA, &body);
    // A failed transfer gives an empty string. An HTTP error status is no failure here: its body
    // is returned like any other.
    if (curl_easy_perform(FCurl) != CURLE_OK) return {};
    return body;
  }

 private:
  // libcurl may deliver a body in several pieces, so each is appended. Returning less than the
  // size received would make it abort the transfer.
  static size_t Append(char* aData, size_t aSize, size_t aCount, void* aTarget) {
    static_cast<std::string*>(aTarget)->append(aData, aSize * aCount);
    return aSize * aCount;
  }
  const SimProcess& FSim;
  CURL* FCurl;
};

// ---- what the client showed ----------------------------------------------------------------------

// Which connection the stream thread is delivering for, so that a ticker can be traced to it.
thread_local kyr::TkyrWSConnection* tDelivering = nullptr;

// Collects the client's stream events from its callbacks while the test threads poll the result,
// hence the lock in each method. The connect count serves as the number of the current connection:
// a fault notes it beforehand, and recovery means a ticker under a higher one.
struct TStreamWatch {
  std::mutex Lock;
  // Entries stay after a disconnect, marked false, so that a late ticker can be recognised. If a
  // new connection gets the address of an old one, its connect event marks the entry open again.
  std::map<kyr::TkyrWSConnection*, bool> Open;  // connection -> open since its last connect event
  int Connects = 0;
  int Disconnects = 0;
  // Starts at -1 so that it does not equal the connect count of 0 before anything has happened.
  int TickerConnect = -1;  // the connect count at the last ticker
  long Tickers = 0;
  long TickersAfterDisconnect = 0;

  void Connected(kyr::TkyrWSConnection* aConnection) {
    if (std::getenv("KYR_SOAK_VERBOSE") != nullptr) std::printf("soak: connect\n");
    std::lock_guard<std::mutex> guard(Lock);
    Open[aConnection] = true;
    ++Connects;
  }
  void Disconnected(kyr::TkyrWSConnection* aConnection) {
    if (std::getenv("KYR_SOAK_VERBOSE") != nullptr) std::printf("soak: disconnect\n");
    std::lock_guard<std::mutex> guard(Lock);
    Open[aConnection] = false;
    ++Disconnects;
  }
  // Relies on the client raising the ticker inside the message handler on the same thread, because
  // tDelivering is set there. A ticker without a known open connection is counted as late and
  // leaves TickerConnect alone, so it can not pass for a recovery.
  void Ticker() {
    std::lock_guard<std::mutex> guard(Lock);
    ++Tickers;
    auto it = Open.find(tDelivering);
    if (it == Open.end() || !it->second) {
      ++TickersAfterDisconnect;
      return;
    }
    TickerConnect = Connects;
  }
  int ConnectCount() {
    std::lock_guard<std::mutex> guard(Lock);
    return Connects;
  }
  struct TCounts {
    int Disconnects;
    long Tickers;
    long TickersAfterDisconnect;
  };
  // Copies the three under one lock, so they belong to the same moment.
  TCounts Counts() {
    std::lock_guard<std::mutex> guard(Lock);
    return {Disconnects, Tickers, TickersAfterDisconnect};
  }
  // A ticker has come on a connection opened after aConnects connect events.
  bool TickerSince(int aConnects) {
    std::lock_guard<std::mutex> guard(Lock);
    // With aConnects 3, a reconnection makes Connects 4 while TickerConnect is still 3, so the
    // answer is false; the first ticker on the new connection sets it to 4 and the answer is true.
    // A further connect event makes it false again until its own ticker arrives.
    return Connects > aConnects && TickerConnect == Connects;
  }
};

// ---- the faults ------------------------------------------------------------------------------------

enum TFault { fDrop, fRefuse, fDelay, fServerError, fRateLimit, fMalformed, fExpiry, fStall, fCut, fCount };
// In the order of TFault, which indexes it. The texts also serve as phases, so they must last for
// the whole run.
const char* const kFaultNames[fCount] = {
    "dropped stream",  "refused connections", "delayed REST",  "HTTP 5xx",         "HTTP 429",
    "malformed frame", "expired listen key",  "silent server", "TLS cut mid-frame"};

// Both the chaos side and the order thread write here, so the methods lock. At the end each kind
// must have as many survivals as injections, and each stored problem becomes a test failure.
struct TFigures {
  std::mutex Lock;
  int Injected[fCount] = {};
  int Survived[fCount] = {};
  std::int64_t LongestRecoveryMs = 0;
  std::string LongestRecoveryKind;
  std::vector<std::string> Problems;

  void Inject(TFault aFault) {
    std::lock_guard<std::mutex> guard(Lock);
    ++Injected[aFault];
  }
  void Survive(TFault aFault) {
    std::lock_guard<std::mutex> guard(Lock);
    ++Survived[aFault];
  }
  void Problem(const std::string& aText) {
    std::lock_guard<std::mutex> guard(Lock);
    // The cap keeps a run in which everything fails from flooding the report.
    if (Problems.size() < 50) Problems.push_back(aText);
  }
};

// ---- the order side --------------------------------------------------------------------------------

struct TOrderFigures {
  long Calls = 0;
  long Accepted = 0;
  long Refused = 0;  // a TkyrTradeBarException without an injected fault (a refused connection, say)
  long Cancels = 0;
  long Injected = 0;  // exchange errors injected on the order path and seen in the exception
  std::vector<std::int64_t> AcceptedIds;  // plain orders (stop orders live in the conditional service)
  // The value counts how often CheckOrders has met that price in the simulator's record; it is 0
  // when the order is sent.
  std::map<std::string, int> Tags;        // the unique price of each limit or stop order sent
};

// Prices sent and prices read back both go through this, so 35999.9 and 35999.90, or a double
// slightly off either, end up as the same key.
std::string PriceText(double aValue) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", aValue);
  return text;
}

// Returns the raw value of a query parameter, without percent-decoding, or an empty string if it
// is absent. The name must follow the start or an ampersand, so a parameter that merely ends in it
// is not taken: "side=BUY&price=100.0" gives "100.0" for "price".
std::string Param(const std::string& aQuery, const std::string& aName) {
  std::smatch match;
  if (!std::regex_search(aQuery, match, std::regex("(^|&)" + aName + "=([^&]*)"))) return {};
  return match[2];
}

// Holds what the threads of the test share. The test's main thread injects the stream faults
// through Inject, a second one runs OrderLoop, and the client's callbacks feed Stream and
// LastPrice. Setup comes before the client is initialised, OrderLoop starts after the first
// AwaitRecovery, and CheckOrders needs the order thread to have ended.
class TSoak {
 public:
  // Each thread has a generator of its own, as a shared one would need a lock and its draws would
  // depend on how the threads interleave. The second seed is derived from the first, so one number
  // sets both: seed 5 gives 39596 for the orders.
  TSoak(SimProcess& aSim, std::uint64_t aSeed)
      : FSim(aSim), FChaos(aSim), FOrderControl(aSim), FChaosRandom(aSeed), FOrderRandom(aSeed * 7919 + 1) {}

  SimProcess& FSim;
  TControl FChaos;         // the chaos thread's control calls
  TControl FOrderControl;  // the order thread's
  TStreamWatch Stream;
  TFigures Figures;
  TOrderFigures Orders;
  std::mt19937_64 FChaosRandom;
  std::mt19937_64 FOrderRandom;
  std::atomic<bool> Stop{false};
  std::atomic<bool> RestDisturbed{false};  // a refusal or delay runs: order failures are expected
  // In milliseconds since Start, the same clock the hang watchdog compares it with.
  std::atomic<std::int64_t> LastProgress{0};
  // Only the pointer is stored, so a phase must be a literal or another text that outlives the
  // run.
  std::atomic<const char*> Phase{"start"};
  std::atomic<double> LastPrice{0};
  Clock::time_point Start = Clock::now();
  // Last: it goes first, and its final events still reach the members above.
  tradebar::TkyrBinance Client;

  void Progress(const char* aPhase) {
    Phase.store(aPhase);
    LastProgress.store(MsSince(Start));
  }

  int Pick(std::mt19937_64& aRandom, int aFrom, int aTo) {
    return std::uniform_int_distribution<int>(aFrom, aTo)(aRandom);
  }

  // ---- stream ----

  void Setup() {
    Client.RESTURL = FSim.HttpBase;
    Client.StreamURL = FSim.WsBase + "/dstream";
    Client.RootCertFile = FSim.CaFile;
    kyr::TkyrWebSocketClient& ws = Client.GetWSClient();
    ws.HeartBeat.Interval = kHeartBeatInterval;
    ws.HeartBeat.Timeout = kHeartBeatTimeout;
    ws.WatchDog.Interval = kWatchDogInterval;
    // The client's own handlers are kept and called from the wrappers; replacing them outright
    // would cut the client off from its stream. The watch is told first, so a connection is
    // already marked open or closed when the client reacts to the event.
    auto connect = ws.OnConnect;
    ws.OnConnect = [this, connect](kyr::TkyrWSConnection* aConnection) {
      Stream.Connected(aConnection);
      if (connect) connect(aConnection);
    };
    auto disconnect = ws.OnDisconnect;
    ws.OnDisconnect = [this, disconnect](kyr::TkyrWSConnection* aConnection, int aCode) {
      Stream.Disconnected(aConnection);
      if (disconnect) disconnect(aConnection, aCode);
    };
    auto message = ws.OnMessage;
    ws.OnMessage = [message](kyr::TkyrWSConnection* aConnection, const std::string& aText) {
      tDelivering = aConnection;
      if (message) message(aConnection, aText);
      // Cleared so that a ticker raised outside a message is not credited to the last connection.
      tDelivering = nullptr;
    };
    Client.OnTicker = [this](tradebar::TkyrClient*, const std::string&, const std::string& aLast) {
      Stream.Ticker();
      // Text that is not a number gives 0, which OrderLoop treats as no price yet.
      LastPrice.store(std::strtod(aLast.c_str(), nullptr));
    };
  }

  // The simulator's view: the connections that receive the ticker, and their listen keys.
  bool SimSubscribed(std::set<std::string>* aKeys = nullptr) {
    Json list;
    try {
      // A failed control call returns an empty string, on which parse throws. That counts as not
      // subscribed, and AwaitRecovery simply asks again.
      list = Json::parse(FChaos("/sim/streams"))["connections"];
    } catch (const std::exception&) {
      return false;
    }
    bool found = false;
    for (const auto& conn : list) {
      const auto& streams = conn["streams"];
      if (std::find(streams.begin(), streams.end(), kStream) == streams.end()) continue;
      found = true;
      if (aKeys != nullptr) {
        for (const auto& key : conn["listenKeys"]) aKeys->insert(key.get<std::string>());
      }
    }
    return found;
  }

  // Waits until a connection opened after aConnects delivers tickers and the simulator has it
  // subscribed (with a listen key outside aOldKeys when given). Returns when that held, or -1.
  std::int64_t AwaitRecovery(int aConnects, Clock::time_point aDeadline,
                             const std::set<std::string>* aOldKeys) {
    while (Clock::now() < aDeadline) {
      Progress("awaiting recovery");
      // The local check comes first, so the simulator is asked over HTTP only once a ticker has
      // arrived on a new connection.
      if (Stream.TickerSince(aConnects)) {
        std::set<std::string> keys;
        if (SimSubscribed(&keys)) {
          bool freshKey = aOldKeys == nullptr;
          // One key outside the old set is enough: with old keys {A}, {A} fails and {A, B} passes,
          // while no key at all fails too. Without aOldKeys the flag is true from the start, so
          // the null pointer is not followed.
          for (const auto& key : keys) freshKey = freshKey || aOldKeys->count(key) == 0;
          if (freshKey) return MsSince(Start);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void Inject(TFault aFault) {
    Figures.Inject(aFault);
    if (std::getenv("KYR_SOAK_VERBOSE") != nullptr)
      std::printf("soak: %lld ms %s\n", static_cast<long long>(MsSince(Start)), kFaultNames[aFault]);
    // Read before the fault goes out. Afterwards the client might already have reconnected, and
    // the wait would then ask for yet another connection.
    const int before = Stream.ConnectCount();
    std::set<std::string> oldKeys;
    // The keys from before an expiry; AwaitRecovery must see one that is not among them.
    SimSubscribed(&oldKeys);
    Clock::time_point due = Clock::now();  // when the fault is over for the client
    bool reconnects = true;
    switch (aFault) {
      case fDrop:
        FChaos("/sim/fault/drop-streams");
        break;
      case fMalformed:
        FChaos("/sim/fault/malformed-frame");
        break;
      case fCut:
        FChaos("/sim/fault/cut-frame");
        break;
      case fExpiry:
        FChaos("/sim/expire-listen-keys");
        break;
      case fStall:
        // It ends for the client when its heartbeat gives the connection up.
        FChaos("/sim/fault/stall?seconds=15");
        // The stall is asked to last 15 s, but the client should notice after 1 s of ping interval
        // and 2 s of timeout, so the fault counts as over after 3 s.
        due += std::chrono::seconds(kHeartBeatInterval + kHeartBeatTimeout);
        break;
      case fRefuse: {
        const int seconds = Pick(FChaosRandom, 1, 3);
        // Raised before the fault starts, so that the order thread stops arming errors whose text
        // a refused or delayed call would not show.
        RestDisturbed.store(true);
        FChaos("/sim/fault/refuse?seconds=" + std::to_string(seconds));
        // The refusal concerns new connections, so the running stream is dropped to make the
        // client try to reconnect during it.
        FChaos("/sim/fault/drop-streams");
        due += std::chrono::seconds(seconds);
        break;
      }
      case fDelay: {
        RestDisturbed.store(true);
        FChaos("/sim/fault/delay?ms=" + std::to_string(Pick(FChaosRandom, 200, 1500)));
        // The delay is in force during this sleep and is then lifted with ms=0. As due was taken
        // before it, up to 3 s of the 5 s limit are already used when WaitStill begins.
        Sleep(std::chrono::milliseconds(Pick(FChaosRandom, 1000, 3000)));
        FChaos("/sim/fault/delay?ms=0");
        reconnects = false;
        break;
      }
      // The HTTP error kinds are injected by the order thread through Arm, not here.
      default:
        return;
    }
    // Refusing connections for 3 s gives 3 + 1 + 4 = 8 s from the injection: the refusal, one
    // watchdog interval for the next attempt, and the grace.
    const auto bound =
        due + std::chrono::seconds(kWatchDogInterval) + std::chrono::milliseconds(KYR_SOAK_RECOVERY_GRACE_MS);
    // A delay must leave the stream alone: the same connection keeps delivering.
    const std::int64_t recovered = reconnects
                                       ? AwaitRecovery(before, bound, aFault == fExpiry ? &oldKeys : nullptr)
                                       : (WaitStill(before, bound) ? MsSince(Start) : -1);
    Sleep(std::chrono::milliseconds(100));
    // Lowered after the recovery rather than at the end of the refusal, so no exchange error is
    // armed while the client is still finding its way back.
    RestDisturbed.store(false);
    if (recovered < 0) {
      Figures.Problem(std::string(kFaultNames[aFault]) + " at " + std::to_string(MsSince(Start)) +
                      " ms: the stream was not back and subscribed in time (state " +
                      tradebar::GetConnectionStateText(Client.GetConnectionState()) + ", active " +
                      std::to_string(static_cast<int>(Client.GetWSClient().GetActive())) + ", watchdog " +
                      std::to_string(static_cast<int>(Client.GetWSClient().GetWatchDogRunning())) +
                      ", tickers " + std::to_string(Stream.Counts().Tickers) + ", simulator " +
                      FChaos("/sim/streams") + ")");
      // Let it come back before the next fault, however long that takes.
      AwaitRecovery(before, Clock::now() + std::chrono::seconds(60), nullptr);
      // Leaves without counting a survival, so the totals for this kind differ at the end as well.
      return;
    }
    const std::int64_t dueMs = std::chrono::duration_cast<std::chrono::milliseconds>(due - Start).count();
    // Measured from the end of the fault, not from its injection. A client back at 13400 ms after
    // a fault due to end at 13000 took 400 ms; one back before the due time counts as 0.
    const std::int64_t recovery = std::max<std::int64_t>(0, recovered - dueMs);
    // Raises the count directly instead of calling Survive, which would lock the same
    // non-recursive mutex again.
    std::lock_guard<std::mutex> guard(Figures.Lock);
    ++Figures.Survived[aFault];
    if (reconnects && recovery > Figures.LongestRecoveryMs) {
      Figures.LongestRecoveryMs = recovery;
      Figures.LongestRecoveryKind = kFaultNames[aFault];
    }
  }

  // The counterpart of AwaitRecovery for a fault that must not cost the connection. The first
  // ticker newer than the call decides: with aConnects 4 it passes if the count is still 4 and the
  // simulator has the subscription, and fails at once if it is 5. No ticker before the deadline
  // fails too.
  bool WaitStill(int aConnects, Clock::time_point aDeadline) {
    const long tickers = [&] {
      std::lock_guard<std::mutex> guard(Stream.Lock);
      return Stream.Tickers;
    }();
    while (Clock::now() < aDeadline) {
      bool moved = false;
      bool same = false;
      {
        std::lock_guard<std::mutex> guard(Stream.Lock);
        moved = Stream.Tickers > tickers;
        same = Stream.Connects == aConnects;
      }
      if (moved) return same && SimSubscribed();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Sleep(std::chrono::milliseconds aTime) {
    const auto until = Clock::now() + aTime;
    // Sleeps in slices of at most 50 ms and reports progress between them under the current phase,
    // so a long pause is not taken for a hang.
    while (Clock::now() < until) {
      Progress(Phase.load());
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
  }

  // ---- orders ----

  struct TArmed {
    // fCount stands for nothing armed.
    TFault Kind = fCount;
    std::string Expected;  // the exchange's text the exception must carry
  };

  // Arms an exchange error on the path of the next call of the order thread.
  TArmed Arm(const std::string& aPath) {
    TArmed armed;
    // Even odds between a 5xx status and a 429. The path ties the fault to the call the order
    // thread is about to make, and Expected is the part of the message that OrderLoop looks for.
    if (Pick(FOrderRandom, 0, 1) == 0) {
      static const int kStatuses[] = {500, 502, 503, 504};
      const int status = kStatuses[Pick(FOrderRandom, 0, 3)];
      const bool timeout = Pick(FOrderRandom, 0, 1) == 1;
      FOrderControl("/sim/fault/exchange-error?status=" + std::to_string(status) + "&path=" + aPath +
                    (timeout ? "&code=-1007" : "") + (Pick(FOrderRandom, 0, 1) == 1 ? "&executed=1" : ""));
      armed.Kind = fServerError;
      armed.Expected = timeout ? "Timeout waiting for response from backend server."
                               : "Internal error; unable to process your request. Please try again.";
    } else {
      FOrderControl("/sim/fault/exchange-error?status=429&retryAfter=2&path=" + aPath);
      armed.Kind = fRateLimit;
      armed.Expected = "Too much request weight used;";
    }
    // From here on the total expects a survival, which only a matching exception on this call
    // provides.
    Figures.Inject(armed.Kind);
    return armed;
  }

  void OrderLoop() {
    long serial = 0;
    double base = 0;
    while (!Stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Pick(FOrderRandom, 30, 300)));
      const double last = LastPrice.load();
      // No order goes out before the first ticker has given a price.
      if (last <= 0) continue;
      // Of 100 values, 0 to 59 place a limit order, 60 to 69 a market order, 70 to 84 a stop
      // order, and 85 to 99 cancel all open orders.
      const int action = Pick(FOrderRandom, 0, 99);
      ++serial;
      // Limit and stop prices far from the market, each one different, so that every order can be found
      // in the simulator's record.
      if (base == 0) base = std::floor(last * 0.6 / kTick) * kTick;
      // The base is fixed at the first price seen, so later market moves can not make two prices
      // meet. With a last price of 60000 it is 36000.0, the first call gets 35999.9 and the second
      // 35999.8. Market orders and cancels use up a number too, which only leaves gaps.
      const double price = base - static_cast<double>(serial) * kTick;
      std::string path = "/dapi/v1/order";
      if (action >= 70 && action < 85) path = "/dapi/v1/algoOrder";
      if (action >= 85) path = "/dapi/v1/allOpenOrders";
      TArmed armed;
      // About one call in ten, and not while a refusal or delay runs, as the call could then fail
      // with a different text than the armed one.
      if (!RestDisturbed.load() && Pick(FOrderRandom, 0, 9) == 0) armed = Arm(path);
      Progress("order");
      std::string answer;
      bool failed = false;
      std::string text;
      ++Orders.Calls;
      try {
        if (action < 60) {
          // Noted before the call, because an order may reach the simulator even if the call then
          // throws; CheckOrders would otherwise report it as one the test did not place.
          Orders.Tags[PriceText(price)] = 0;
          answer = Client.PlaceLimitOrder(kyr::bosBuy, kSymbol, 1, price);
        } else if (action < 70) {
          answer = Client.PlaceMarketOrder(action % 2 == 0 ? kyr::bosBuy : kyr::bosSell, kSymbol, 1);
        } else if (action < 85) {
          Orders.Tags[PriceText(price)] = 0;
          answer = Client.PlaceStopOrder(kyr::bosSell, kSymbol, 1, price, 0);
        } else {
          ++Orders.Cancels;
          answer = Client.CancelAllOpenOrders(kSymbol);
        }
      } catch (const tradebar::TkyrTradeBarException& e) {
        failed = true;
        text = e.what();
      } catch (const std::exception& e) {
        // Failures are meant to arrive as TkyrTradeBarException. Another type is recorded as a
        // problem, but the loop goes on, as an exception leaving the thread would end the process.
        Figures.Problem(std::string("a request failed with another exception: ") + e.what());
        failed = true;
      } catch (...) {
        Figures.Problem("a request failed with an unknown exception");
        failed = true;
      }
      Progress("order done");
      if (armed.Kind != fCount) {
        // An armed error must both throw and carry the exchange's own text. A success or another
        // message is a problem, since the caller would not learn what the exchange said.
        if (failed && text.find(armed.Expected) != std::string::npos) {
          ++Orders.Injected;
          Figures.Survive(armed.Kind);
        } else {
          Figures.Problem(std::string(kFaultNames[armed.Kind]) + " on " + path + " surfaced as " +
                          (failed ? "\"" + text + "\"" : "success: " + answer.substr(0, 200)));
          FOrderControl("/sim/fault/next?status=200&path=/nothing");  // replaces an unused fault
        }
        // An armed call counts neither as accepted nor as refused.
        continue;
      }
      if (failed) {
        ++Orders.Refused;
        if (text.empty()) Figures.Problem("a refused request without text");
        continue;
      }
      if (answer.empty()) {
        Figures.Problem("an empty answer reported as success on " + path);
        continue;
      }
      if (action < 85) ++Orders.Accepted;
      if (action < 70) {
        try {
          Orders.AcceptedIds.push_back(Json::parse(answer).at("orderId").get<std::int64_t>());
        } catch (const std::exception&) {
          Figures.Problem("an accepted order without orderId: " + answer.substr(0, 200));
        }
      }
    }
  }

  // Every plain order reported accepted exists on the exchange; no order was sent twice.
  void CheckOrders() {
    // Asks the exchange through the client itself, so it must run after the last fault and with
    // the stream recovered.
    auto& rest = Client.Client_Futures().REST_API();
    long missing = 0;
    for (const std::int64_t id : Orders.AcceptedIds) {
      const std::string answer = rest.QueryOrder(kSymbol, id, "");
      if (answer.find("\"orderId\":" + std::to_string(id)) == std::string::npos) ++missing;
    }
    EXPECT_EQ(missing, 0) << "accepted orders the simulator does not know";
    long sent = 0;
    for (const auto& request : FSim.Requests()) {
      if (request["method"] != "POST") continue;
      const std::string target = request["target"];
      const std::string path = target.substr(0, target.find('?'));
      if (path != "/dapi/v1/order" && path != "/dapi/v1/algoOrder") continue;
      ++sent;
      // Parameters may travel in the query or in the body, so both are joined. The ampersand
      // between them lets Param find the first body parameter too.
      const std::string all =
          (target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1)) + "&" +
          std::string(request["body"]);
      // The three names under which an order may carry its price are tried in turn.
      std::string price = Param(all, "price");
      if (price.empty()) price = Param(all, "triggerPrice");
      if (price.empty()) price = Param(all, "stopPrice");
      if (price.empty()) continue;  // a market order
      auto it = Orders.Tags.find(PriceText(std::strtod(price.c_str(), nullptr)));
      if (it == Orders.Tags.end()) {
        ADD_FAILURE() << "an order the test never placed: " << all;
        continue;
      }
      // The first sight of a price raises its count to 1; a second request with the same price
      // makes it 2 and fails, which is how a repeated send shows.
      EXPECT_EQ(++it->second, 1) << "sent twice: " << all;
    }
    // A call sends one order request at most, and a refused connection may send none, hence the
    // inequality. With 100 calls of which 15 are cancels, at most 85 may arrive. This also covers
    // market orders, which have no price to trace.
    EXPECT_LE(sent, Orders.Calls - Orders.Cancels);
    std::printf("soak: %ld order requests reached the simulator, %zu accepted orders checked there\n", sent,
                Orders.AcceptedIds.size());
  }
};

TEST(Soak, ExchangeClientSurvivesFaultsAndLoad) {
  const long seconds = EnvNumber("KYR_SOAK_SECONDS", KYR_SOAK_DEFAULT_SECONDS);
  // The mask keeps a random seed within 31 bits and positive, so the printed number reads back
  // unchanged through EnvNumber.
  const auto seed = static_cast<std::uint64_t>(
      EnvNumber("KYR_SOAK_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::printf("soak: seed %llu, %ld s (replay with KYR_SOAK_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), seconds, static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  // The listen key shared with the ticker connection, whose expiry the faults include, is the test
  // network's un-routed path, which the legacy exchange serves.
  SimProcess sim({"--weight-limit", "0", "--tick-ms", "100", "--legacy-api"});
  TSoak soak(sim, seed);

  // The process must never hang: without progress for this long it ends with a message.
  std::atomic<bool> done{false};
  // Started before the login so that a hang there is caught as well. It aborts rather than fails
  // the test, because a stuck thread could not be joined.
  std::thread watchdog([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::int64_t idle = MsSince(soak.Start) - soak.LastProgress.load();
      if (idle > std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit).count()) {
        std::fprintf(stderr, "soak: no progress for %lld ms in phase \"%s\" (seed %llu); aborting\n",
                     static_cast<long long>(idle), soak.Phase.load(), static_cast<unsigned long long>(seed));
        std::fflush(stderr);
        std::abort();
      }
    }
  });

  soak.Setup();
  soak.Progress("login");
  ASSERT_TRUE(soak.Client.Initialize(kSymbol, sim.ApiKey, sim.ApiSecret, true, 1, true));
  // With 0 as the earlier count, the first connection qualifies. Orders and faults start only once
  // it delivers.
  ASSERT_GE(soak.AwaitRecovery(0, Clock::now() + std::chrono::seconds(30), nullptr), 0);

  std::thread orders([&] { soak.OrderLoop(); });
  // Weighted towards the faults that cost a reconnection: the resource check wants many of them.
  const TFault streamFaults[] = {fDrop,   fDrop,   fMalformed, fMalformed, fCut,  fCut,
                                 fExpiry, fExpiry, fRefuse,    fStall,     fDelay};
  // Each entry is drawn with equal chance, so a repeated kind comes up in 2 of 11 draws and a
  // single one in 1 of 11.
  constexpr int kKinds = static_cast<int>(sizeof streamFaults / sizeof streamFaults[0]);
  const auto end = soak.Start + std::chrono::seconds(seconds);
  std::vector<std::pair<int, TResources>> samples;  // reconnections, resources after a recovery
  TResources baseline;
  bool haveBaseline = false;
  constexpr int kWarmUp = 10;
  while (Clock::now() < end) {
    soak.Sleep(std::chrono::milliseconds(soak.Pick(soak.FChaosRandom, 20, 250)));
    const TFault fault = streamFaults[soak.Pick(soak.FChaosRandom, 0, kKinds - 1)];
    soak.Phase.store(kFaultNames[fault]);
    soak.Inject(fault);
    // The first connect event is the login, not a reconnection.
    const int reconnections = soak.Stream.ConnectCount() - 1;
    // Taken only after ten reconnections, so that one-time allocations and lazily started threads
    // are already part of the baseline and only growth after it counts.
    if (!haveBaseline && reconnections >= kWarmUp) {
      baseline = Sample();
      haveBaseline = true;
      std::printf("soak: baseline after %d reconnections: %s\n", reconnections, Describe(baseline).c_str());
      std::fflush(stdout);
    }
    if (haveBaseline) samples.emplace_back(reconnections, Sample());
  }
  // The order thread finishes its current call and ends. After the join its figures can be read
  // without a lock.
  soak.Stop.store(true);
  soak.Progress("stopping orders");
  orders.join();
  soak.Progress("final recovery");
  // One less than the current count accepts the present connection if it has delivered: with 40
  // connects it asks for a ticker on the 40th, not for a 41st.
  EXPECT_GE(
      soak.AwaitRecovery(soak.Stream.ConnectCount() - 1, Clock::now() + std::chrono::seconds(30), nullptr),
      0);

  // Threads and descriptors of ended connections may take a moment to go.
  TResources last = Sample();
  // At most 50 rounds of 200 ms, so 10 s; it ends as soon as both counts are down to the baseline.
  for (int i = 0; i < 50 && haveBaseline && (last.Threads > baseline.Threads || last.Fds > baseline.Fds);
       ++i) {
    soak.Sleep(std::chrono::milliseconds(200));
    last = Sample();
  }
  soak.Progress("checking orders");
  soak.CheckOrders();
  const int reconnections = soak.Stream.ConnectCount() - 1;

  const TStreamWatch::TCounts counts = soak.Stream.Counts();
  std::printf("soak: %d reconnections, %d disconnect events, %ld tickers\n", reconnections,
              counts.Disconnects, counts.Tickers);
  std::printf(
      "soak: %ld order calls: %ld accepted, %ld cancels, %ld refused without an injected fault, %ld "
      "injected exchange errors surfaced\n",
      soak.Orders.Calls, soak.Orders.Accepted, soak.Orders.Cancels, soak.Orders.Refused,
      soak.Orders.Injected);
  for (int f = 0; f < fCount; ++f) {
    std::printf("soak: %-20s injected %4d survived %4d\n", kFaultNames[f], soak.Figures.Injected[f],
                soak.Figures.Survived[f]);
  }
  std::printf("soak: longest recovery %lld ms (%s)\n", static_cast<long long>(soak.Figures.LongestRecoveryMs),
              soak.Figures.LongestRecoveryKind.c_str());
  if (haveBaseline) std::printf("soak: start %s\n", Describe(baseline).c_str());
  std::printf("soak: end   %s\n", Describe(last).c_str());
  std::fflush(stdout);

  for (const auto& problem : soak.Figures.Problems) ADD_FAILURE() << problem;
  EXPECT_EQ(counts.TickersAfterDisconnect, 0) << "tickers delivered from a connection after its disconnect";
  for (int f = 0; f < fCount; ++f) {
    // A fault that was injected but not recovered from, or whose text did not surface, leaves the
    // two counts apart.
    EXPECT_EQ(soak.Figures.Survived[f], soak.Figures.Injected[f]) << kFaultNames[f];
  }
  if (haveBaseline) {
    // Threads and descriptors get no allowance: an ended connection must give back all of its own,
    // so one left over already fails.
    EXPECT_LE(last.Threads, baseline.Threads) << "threads grew across " << reconnections << " reconnections";
    EXPECT_LE(last.Fds, baseline.Fds) << "descriptors grew across " << reconnections << " reconnections";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Allocator caches settle unevenly; a leak per reconnection grows without bound.
    EXPECT_LE(last.HeapBytes, baseline.HeapBytes + (4U << 20U) + baseline.HeapBytes / 10) << "heap grew";
    EXPECT_LE(last.RssKb, baseline.RssKb + 16 * 1024 + baseline.RssKb / 5) << "RSS grew";
#endif
  } else {
    std::printf("soak: fewer than %d reconnections, no resource baseline\n", kWarmUp);
  }
  // Must come before the join, as the watchdog loop ends only on this flag; it looks again within
  // about 200 ms.
  done.store(true);
  watchdog.join();
}

}  // namespace
