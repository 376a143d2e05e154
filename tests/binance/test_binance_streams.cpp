// The stream components against the exchange simulator over TLS, in its today's and legacy modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>

#include "binance/kyrWebSocket_APIs.h"
#include "sim_process.h"
#include "websocket/kyrWebSocket.h"

namespace {

using kyrtest::SimProcess;
using namespace std::chrono_literals;

// Started by the first test that asks for it and shared by the later ones, so its request record
// and a prepared fault carry over. Seen therefore empties the record when it is made.
SimProcess& TodaySim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

// This one hands out spot listen keys, while TodaySim refuses them, so the spot row of the
// user-data test runs here.
SimProcess& LegacySim() {
  // The older exchange, with the expiry event in the connector's compact form.
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200", "--legacy-api", "--compact-expiry"});
  return sim;
}

// Every endpoint on the simulator: its path prefixes stand for the exchange's stream hosts. The
// user-data modes are the product's defaults.
void PointAt(kyr::TkyrWS_API_Binance_Base& aAPI, const SimProcess& aSim) {
  auto& e = aAPI.Endpoints;
  e.SpotLive.RESTURL = e.SpotTestNet.RESTURL = e.USDTLive.RESTURL = e.USDTTestNet.RESTURL =
      e.COINLive.RESTURL = e.COINTestNet.RESTURL = aSim.HttpBase;
  e.SpotLive.StreamURL = e.SpotTestNet.StreamURL = aSim.WsBase;
  // This path carries market streams only. A test that needs user data or the public kinds on the
  // live USDT-margined endpoint has to set StreamURL again after this call.
  e.USDTLive.StreamURL = aSim.WsBase + "/fstream/market";
  e.USDTTestNet.StreamURL = aSim.WsBase + "/fstream";
  e.COINLive.StreamURL = e.COINTestNet.StreamURL = aSim.WsBase + "/dstream";
  aAPI.TLSOptions.RootCertFile = aSim.CaFile;
}

// A client with the trade bar's notify mode that records what it receives.
class Recorder {
 public:
  explicit Recorder(const SimProcess& aSim) {
    Client.SetNotifyEvents(kyr::neNoSync);
    Client.TLSOptions.RootCertFile = aSim.CaFile;
    // Messages arrive while the test thread waits, so each callback changes its member under FLock
    // and then wakes the waiters, which look at the whole record again.
    Client.OnMessage = [this](kyr::TkyrWSConnection*, const std::string& aText) {
      std::lock_guard guard(FLock);
      FMessages.push_back(aText);
      FChanged.notify_all();
    };
    Client.OnConnect = [this](kyr::TkyrWSConnection*) {
      std::lock_guard guard(FLock);
      ++FConnects;
      FChanged.notify_all();
    };
    Client.OnException = [this](kyr::TkyrWSConnection*, const std::exception& E) {
      std::lock_guard guard(FLock);
      FErrors.push_back(E.what());
      FChanged.notify_all();
    };
  }
  // The disconnection has to happen here, while the other members still exist: Client is declared
  // first and so destroyed last, but its callbacks use the lock and the lists declared after it.
  ~Recorder() { Client.Disconnect(10000); }
  // The callbacks hold this, so the object can be neither copied nor moved.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Waits until a received message contains every part; returns it, or "" after the time-out.
  std::string WaitMessage(const std::vector<std::string>& aParts, std::chrono::milliseconds aTimeout = 10s) {
    std::unique_lock lock(FLock);
    std::string found;
    // Every wake searches the full list from the start, so a message that came before the call
    // counts too. To wait for a new message of the same kind, call ClearMessages before causing
    // it.
    FChanged.wait_for(lock, aTimeout, [&] {
      for (const auto& m : FMessages) {
        // All parts have to occur in one and the same message, in whatever order.
        bool all = true;
        for (const auto& p : aParts) all = all && m.find(p) != std::string::npos;
        if (all) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits for the answer to request aId; returns its "result", or a string saying none came.
  nlohmann::json WaitAnswer(int aId, std::chrono::milliseconds aTimeout = 10s) {
    std::unique_lock lock(FLock);
    // An accepted subscription is answered with a null result, so the starting value has to differ
    // from null; otherwise a missing answer would look like success.
    nlohmann::json found = "no answer";
    FChanged.wait_for(lock, aTimeout, [&] {
      for (const auto& m : FMessages) {
        // With exceptions switched off, text that is not JSON gives a discarded value, which is no
        // object and is passed over.
        const auto answer = nlohmann::json::parse(m, nullptr, false);
        // Events of a stream lack the "result" member and are skipped. An answer without an id
        // counts as 0, which matches no request, since ids begin at 1.
        if (answer.is_object() && answer.contains("result") && answer.value("id", 0) == aId) {
          found = answer["result"];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // FConnects counts from the creation of the recorder and is not reset by a disconnection, so
  // callers pass the total: 2 waits for the first reconnection.
  bool WaitConnects(int aCount, std::chrono::milliseconds aTimeout = 10s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, aTimeout, [&] { return FConnects >= aCount; });
  }
  // Only the messages go; the errors and the number of connections stay.
  void ClearMessages() {
    std::lock_guard guard(FLock);
    FMessages.clear();
  }
  // Hands out a copy made under the lock, because the connection may add an error while the caller
  // is still reading.
  std::vector<std::string> Errors() {
    std::lock_guard guard(FLock);
    return FErrors;
  }

  kyr::TkyrWebSocketClient Client;

 private:
  // Guards the two lists and the counter below.
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FMessages;
  std::vector<std::string> FErrors;
  int FConnects = 0;
};

// The requests a simulator recorded, gathered across polls (each poll empties the simulator's record).
class Seen {
 public:
  // Throws away what earlier steps left in the shared record, so make the object before the action
  // whose requests are to be counted.
  explicit Seen(const SimProcess& aSim) : FSim(aSim) { FSim.Requests(); }
  // "METHOD target" of every request so far.
  std::vector<std::string> All() {
    for (const auto& request : FSim.Requests()) {
      // The two lists grow in step, so that an index into FLines also fits FKeys; KeyOf relies on
      // it.
      FLines.push_back(std::string(request["method"]) + " " + std::string(request["target"]));
      FKeys.push_back(SimProcess::Header(request, "X-MBX-APIKEY"));
    }
    return FLines;
  }
  // Polls the simulator first and then counts over everything since this object was made, not just
  // over the new requests.
  int Count(const std::string& aLine) {
    const auto lines = All();
    return static_cast<int>(std::count(lines.begin(), lines.end(), aLine));
  }
  bool WaitFor(const std::string& aLine, std::chrono::milliseconds aTimeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + aTimeout;
    // The record is looked at before the clock, so a request that is already there is found even
    // with a time-out of zero.
    while (Count(aLine) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The API-key header of the first request with that line.
  std::string KeyOf(const std::string& aLine) {
    const auto lines = All();
    const auto it = std::find(lines.begin(), lines.end(), aLine);
    // All() has just brought both lists up to date, so the position found in the returned copy is
    // valid in FKeys.
    return it == lines.end() ? "<no such request>" : FKeys[static_cast<std::size_t>(it - lines.begin())];
  }

 private:
  // Polling takes the requests away from the simulator, so two of these objects on one simulator
  // at the same time would each get only a part of them.
  const SimProcess& FSim;
  std::vector<std::string> FLines;
  std::vector<std::string> FKeys;
};

template <class F>
bool WaitUntil(F aCondition, std::chrono::milliseconds aTimeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (!aCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct TMarket {
  const char* Name;
  bool Futures;
  kyr::TkyrWSBinanceFuturesContracts Contracts;
  const char* Path;    // the stream path the client must use
  const char* Symbol;  // as the venue lists it
};

// The result is held through the common base. FuturesContracts is set while the pointer still has
// the futures type, and for spot the second argument has no effect.
std::unique_ptr<kyr::TkyrWS_API_Binance_Base> MakeAPI(bool aFutures,
                                                      kyr::TkyrWSBinanceFuturesContracts aContracts) {
  if (!aFutures) return std::make_unique<kyr::TkyrWSAPI_Binance>();
  auto api = std::make_unique<kyr::TkyrWSAPI_Binance_Futures>();
  api->FuturesContracts = aContracts;
  return api;
}

int SubscribeTicker(kyr::TkyrWS_API_Binance_Base& aAPI, std::string_view aSymbol) {
  // The pointer cast gives null for a futures component and falls through to the next line, where
  // the cast to a reference throws std::bad_cast if the object is of neither kind.
  if (auto* spot = dynamic_cast<kyr::TkyrWS_API_Binance*>(&aAPI)) return spot->SubscribeTicker(aSymbol);
  return dynamic_cast<kyr::TkyrWS_API_Binance_Futures&>(aAPI).SubscribeTicker(aSymbol);
}

std::string Lower(std::string aText) {
  // tolower is defined only for EOF and the values of unsigned char, hence the inner cast: a plain
  // char may be negative.
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

std::string LastError(Recorder& aRecorder) {
  const auto errors = aRecorder.Errors();
  return errors.empty() ? std::string() : errors.back();
}

TEST(BinanceStreams, MarketStreamWithoutKeyDeliversTheTicker) {
  const TMarket markets[] = {
      {"spot", false, kyr::bfcUSDT, "/ws", "BTCUSDT"},
      {"usdt", true, kyr::bfcUSDT, "/fstream/market/ws", "BTCUSDT"},
      {"coin", true, kyr::bfcCOIN, "/dstream/market/ws", "BTCUSD_PERP"},
  };
  for (const auto& market : markets) {
    SCOPED_TRACE(market.Name);
    auto api = MakeAPI(market.Futures, market.Contracts);
    Recorder r(TodaySim());
    PointAt(*api, TodaySim());
    EXPECT_EQ(SubscribeTicker(*api, "btcusdt"), 0) << "nothing is sent without a client";
    r.Client.RegisterAPI(api.get());
    EXPECT_EQ(api->GetURL(), TodaySim().WsBase + market.Path);
    Seen seen(TodaySim());
    ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
    // No REST request: the handshake is all the simulator saw.
    EXPECT_EQ(seen.All(), std::vector<std::string>{std::string("GET ") + market.Path});
    const std::string symbol = market.Symbol;
    EXPECT_EQ(SubscribeTicker(*api, Lower(symbol)), 1);
    EXPECT_NE(r.WaitMessage({R"("e":"24hrTicker")", R"("s":")" + symbol + "\""}), "");
    EXPECT_EQ(r.WaitAnswer(1), nullptr);
  }
}

TEST(BinanceStreams, StreamNamesAreOnesTheExchangeServes) {
  kyr::TkyrWSAPI_Binance spot;
  kyr::TkyrWSAPI_Binance_Futures futures;
  using kyr::TkyrWSBinanceStreamKind;
  // The rows need no connection. Each is asked with the symbol btcusdt, which the all-market kinds
  // leave out of the name. The parameter is put in as it stands: level 10 with "@100ms" gives
  // depth10@100ms. Case matters in intervals, so a month has to be written 1M.
  const struct {
    kyr::TkyrWS_API_Binance_Base* API;
    TkyrWSBinanceStreamKind Kind;
    std::string Parameter;
    std::string Name;
  } cases[] = {
      {&spot, kyr::bskAggregateTrades, "", "btcusdt@aggTrade"},
      {&spot, kyr::bskKLine, spot.GetChartIntervalText(kyr::bci1h), "btcusdt@kline_1h"},
      {&spot, kyr::bskKLine, spot.GetChartIntervalText(kyr::bci1Mo), "btcusdt@kline_1M"},
      {&spot, kyr::bskAllBookTickers, "", "!bookTicker"},
      {&spot, kyr::bskAllMiniTickers, "", "!miniTicker@arr"},
      // The exchange has no 15-level stream: bde15 asks for 20 levels.
      {&spot, kyr::bskPartialBookDepth, spot.GetDepthLevelText(kyr::bde15), "btcusdt@depth20"},
      {&spot, kyr::bskPartialBookDepth, spot.GetDepthLevelText(kyr::bde5), "btcusdt@depth5"},
      {&spot, kyr::bskDiffDepth, "", "btcusdt@depth"},
      {&futures, kyr::bskPartialBookDepth, futures.GetDepthLevelText(kyr::bde10) + "@100ms",
       "btcusdt@depth10@100ms"},
      {&futures, kyr::bskDiffDepth, "@500ms", "btcusdt@depth@500ms"},
      {&futures, kyr::bskMarkPrice, "@1s", "btcusdt@markPrice@1s"},
      {&futures, kyr::bskMarkPriceAllMarket, "", "!markPrice@arr"},
      {&futures, kyr::bskLiquidationOrders, "", "btcusdt@forceOrder"},
      {&futures, kyr::bskAllMarketLiquidationOrders, "", "!forceOrder@arr"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.API->GetStreamName(c.Kind, "btcusdt", c.Parameter), c.Name);

  // The operations name the same streams, and the exchange takes and lists them.
  Recorder r(TodaySim());
  PointAt(futures, TodaySim());
  futures.Endpoints.USDTLive.StreamURL = TodaySim().WsBase + "/fstream";  // public and market kinds alike
  r.Client.RegisterAPI(&futures);
  ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
  EXPECT_EQ(futures.SubscribeKLine("btcusdt", kyr::bci15m), 1);
  EXPECT_EQ(futures.SubscribePartialBookDepth("btcusdt", kyr::bde15, "@100ms"), 2);
  EXPECT_EQ(futures.SubscribeDiffDepth("btcusdt", ""), 3);
  EXPECT_EQ(futures.SubscribeMarkPriceAllMarket("ignored", "@ignored"), 4);
  EXPECT_EQ(futures.UnSubscribePartialBookDepth("btcusdt", kyr::bde15), 5);  // not the one with the speed
  EXPECT_EQ(futures.UnSubscribeKLine("btcusdt", kyr::bci15m), 6);
  // All six are confirmed with null, even number 5, which names a stream without the speed suffix
  // that was never subscribed.
  for (int id = 1; id <= 6; ++id) EXPECT_EQ(r.WaitAnswer(id), nullptr) << id;
  kyr::TkyrWSAPI_Binance listing;
  PointAt(listing, TodaySim());
  Recorder spotClient(TodaySim());
  spotClient.Client.RegisterAPI(&listing);
  ASSERT_TRUE(spotClient.Client.Connect(10000)) << LastError(spotClient);
  EXPECT_EQ(listing.SubscribePartialBookDepth("btcusdt", kyr::bde15), 1);
  EXPECT_EQ(listing.SubscribeKLine("btcusdt", kyr::bci1h), 2);
  EXPECT_EQ(listing.ListSubscriptions(), 3);
  // The listing shows the names the exchange took, which proves that bde15 went out as depth20.
  // The listing request takes an id of its own, the 3 waited for here.
  EXPECT_EQ(spotClient.WaitAnswer(3), nlohmann::json::parse(R"(["btcusdt@depth20","btcusdt@kline_1h"])"));
}

// python3-websockets sending every message back: the requests' exact bytes.
class EchoPeer {
 public:
  EchoPeer() {
    // The child prints one line, "listening " and its port, and this pipe brings it back, so the
    // test needs no fixed port number.
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Its complaints about connections closed without a close frame are no test's business.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn takes its arguments as pointers to non-const char, so the texts are kept in
    // strings that can be written to.
    std::string python = "/usr/bin/python3";
    std::string script = KYR_TEST_SOURCE_DIR "/../integration/ws_echo_peer.py";
    char* argv[] = {python.data(), script.data(), nullptr};
    if (posix_spawn(&FPid, argv[0], &actions, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to close its copy of the write end: if the child ended before printing its
    // line, the read below would otherwise wait for ever instead of meeting the end of the file.
    close(out[1]);
    std::string text;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') text += c;
    close(out[0]);
    // A child that ended early leaves the text empty or cut short, and the exception then shows
    // what was received.
    if (text.rfind("listening ", 0) != 0) throw std::runtime_error("echo peer did not start: " + text);
    // "listening " has 10 characters, so "listening 45123" gives the port 45123.
    Port = text.substr(10);
  }
  ~EchoPeer() {
    kill(FPid, SIGTERM);
    int status = 0;
    // Collects the ended child, so that no zombie process is left behind.
    waitpid(FPid, &status, 0);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;
  std::string Port;

 private:
  pid_t FPid = -1;
};

TEST(BinanceStreams, RequestTextsByteForByteWithIdsFromOnePerActivation) {
  EchoPeer peer;
  kyr::TkyrWSAPI_Binance api;
  Recorder r(TodaySim());
  // The peer returns each message unchanged, so what the recorder receives is the request exactly
  // as it was sent.
  api.Endpoints.SpotLive.StreamURL = "ws://127.0.0.1:" + peer.Port;
  r.Client.RegisterAPI(&api);
  // The second round expects the same ids as the first: the numbering starts again at 1 with each
  // activation.
  for (int activation = 0; activation < 2; ++activation) {
    SCOPED_TRACE(activation);
    ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
    // The echoes of the first round have the same texts and would satisfy the waits of the second
    // at once.
    r.ClearMessages();
    EXPECT_EQ(api.SubscribeTicker("btcusdt"), 1);
    EXPECT_EQ(api.ListSubscriptions(), 2);
    EXPECT_EQ(api.UnSubscribeKLine("btcusdt", kyr::bci1h), 3);
    // A symbol typed by a user cannot add streams or members of its own.
    EXPECT_EQ(api.SubscribeTrades(R"(x","btcusdt@depth"],"id":9,"p":[")"), 4);
    EXPECT_NE(r.WaitMessage({R"({"method": "SUBSCRIBE", "params":["btcusdt@ticker"], "id": 1})"}), "");
    EXPECT_NE(r.WaitMessage({R"({"method": "LIST_SUBSCRIPTIONS", "id": 2})"}), "");
    EXPECT_NE(r.WaitMessage({R"({"method": "UNSUBSCRIBE", "params":["btcusdt@kline_1h"], "id": 3})"}), "");
    EXPECT_NE(
        r.WaitMessage(
            {R"({"method": "SUBSCRIBE", "params":["x\",\"btcusdt@depth\"],\"id\":9,\"p\":[\"@trade"], "id": 4})"}),
        "");
    ASSERT_TRUE(r.Client.Disconnect(10000));
  }
  // An expiry event on a connection without a listen key of ours changes nothing.
  ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
  // The peer sends this back, so the client receives it as if the exchange had reported an expiry.
  r.Client.WriteData(R"({"e":"listenKeyExpired","E":1,"listenKey":"x"})");
  EXPECT_NE(r.WaitMessage({"listenKeyExpired"}), "");
  // Two rounds and the connection just made give 3, so a fourth within two seconds could only be a
  // reconnection.
  EXPECT_FALSE(r.WaitConnects(4, 2s)) << "reconnected";
}

struct TUserCase {
  const char* Name;
  // A function rather than an object, so that a simulator is started only when a row that needs it
  // is reached.
  SimProcess& (*Sim)();
  bool Futures;
  kyr::TkyrWSBinanceFuturesContracts Contracts;
  const char* StreamPath;  // the stream host's prefix on the simulator
  const char* ListenKeyPath;
  const char* Transfer;  // control query of a deposit
  const char* Event;     // the user event it brings
};

TEST(BinanceStreams, UserDataStreamLivesAndIsReplacedAfterExpiry) {
  const TUserCase cases[] = {
      {"spot legacy", LegacySim, false, kyr::bfcUSDT, "", "/api/v3/userDataStream", "venue=spot&asset=USDT",
       "balanceUpdate"},
      {"usdt legacy", LegacySim, true, kyr::bfcUSDT, "/fstream", "/fapi/v1/listenKey",
       "venue=usdm&asset=USDT", "ACCOUNT_UPDATE"},
      {"coin legacy", LegacySim, true, kyr::bfcCOIN, "/dstream", "/dapi/v1/listenKey",
       "venue=coinm&asset=BTC", "ACCOUNT_UPDATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SimProcess& sim = c.Sim();
    auto api = MakeAPI(c.Futures, c.Contracts);
    Recorder r(sim);
    PointAt(*api, sim);
    // The shared listen key on the un-routed path, as the older exchange (and the test networks) serve it;
    // today's user data has a connection of its own (StartUserData).
    api->Endpoints.SpotLive.UserData = api->Endpoints.USDTLive.UserData = kyr::budShared;
    api->Endpoints.COINLive.UserData = kyr::budShared;
    api->Endpoints.USDTLive.StreamURL = sim.WsBase + "/fstream";
    api->Endpoints.USDTLive.StreamRoute.clear();
    api->Endpoints.COINLive.StreamRoute.clear();
    api->Binance().ApiKey = sim.ApiKey;
    api->KeepAliveInterval = 300;
    std::mutex failuresLock;
    std::vector<std::string> failures;
    api->OnBinanceHTTPException = [&](kyr::TkyrWS_API_Binance_Base* aSender, const std::exception& E) {
      EXPECT_EQ(aSender, api.get());
      // A keep-alive that meets the expired key is answered "This listenKey does not exist.".
      if (std::string(E.what()).find("-1125") != std::string::npos) return;
      std::lock_guard guard(failuresLock);
      failures.push_back(E.what());
    };
    r.Client.RegisterAPI(api.get());
    Seen seen(sim);
    const std::string base = std::string(c.StreamPath) + "/ws/";

    ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
    const std::string key = api->GetListenKey();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(r.Client.Options.Parameters, base + key);
    EXPECT_EQ(seen.KeyOf(std::string("POST ") + c.ListenKeyPath), sim.ApiKey);
    EXPECT_EQ(seen.Count("GET " + base + key), 1);
    // Kept alive on the shortened interval.
    EXPECT_TRUE(seen.WaitFor(std::string("PUT ") + c.ListenKeyPath + "?listenKey=" + key));
    EXPECT_EQ(seen.KeyOf(std::string("PUT ") + c.ListenKeyPath + "?listenKey=" + key), sim.ApiKey);
    sim.Control(std::string("/sim/transfer?amount=1&") + c.Transfer);
    EXPECT_NE(r.WaitMessage({std::string(R"("e":")") + c.Event + "\""}), "");

    // Expiry: a new key and a reconnection with it; user events flow again.
    r.ClearMessages();
    sim.Control("/sim/expire-listen-keys");
    ASSERT_TRUE(r.WaitConnects(2)) << LastError(r);
    const std::string fresh = api->GetListenKey();
    EXPECT_NE(fresh, key);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(r.Client.Options.Parameters, base + fresh);
    EXPECT_NE(r.WaitMessage({"listenKeyExpired", key}), "") << "the application sees the event too";
    EXPECT_TRUE(seen.WaitFor("GET " + base + fresh));
    sim.Control(std::string("/sim/transfer?amount=2&") + c.Transfer);
    EXPECT_NE(r.WaitMessage({std::string(R"("e":")") + c.Event + "\""}), "");
    EXPECT_EQ(seen.Count(std::string("DELETE ") + c.ListenKeyPath + "?listenKey=" + fresh), 0)
        << "the reconnection keeps its key";

    // Closed on disconnect, and not kept alive any more.
    ASSERT_TRUE(r.Client.Disconnect(10000));
    EXPECT_EQ(seen.Count(std::string("DELETE ") + c.ListenKeyPath + "?listenKey=" + fresh), 1);
    EXPECT_EQ(api->GetListenKey(), "");
    const int puts = seen.Count(std::string("PUT ") + c.ListenKeyPath + "?listenKey=" + fresh);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(seen.Count(std::string("PUT ") + c.ListenKeyPath + "?listenKey=" + fresh), puts);
    std::lock_guard guard(failuresLock);
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

TEST(BinanceStreams, CreateAnswerWithoutListenKeyStopsTheActivation) {
  kyr::TkyrWSAPI_Binance_Futures api;
  Recorder r(TodaySim());
  api.FuturesContracts = kyr::bfcCOIN;
  PointAt(api, TodaySim());
  api.Endpoints.COINLive.UserData = kyr::budShared;  // the key on the market connection, as of old
  api.Binance().ApiKey = TodaySim().ApiKey;
  r.Client.RegisterAPI(&api);
  TodaySim().Control("/sim/fault/next?status=200", "POST", R"({"code":0})");
  EXPECT_FALSE(r.Client.Connect(10000));
  const auto errors = r.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "ListenKey cannot be empty.");
  // The next activation tries again.
  ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
  EXPECT_FALSE(api.GetListenKey().empty());
}

TEST(BinanceStreams, RetiredSpotListenKeyGivesAConnectedMarketOnlyClient) {
  // Once with the default mode (no request at all), once with user data asked for (answered 410 Gone).
  for (const kyr::TkyrWSBinanceUserData mode : {kyr::budOff, kyr::budShared}) {
    SCOPED_TRACE(mode == kyr::budOff ? "off" : "shared");
    kyr::TkyrWSAPI_Binance api;
    Recorder r(TodaySim());
    PointAt(api, TodaySim());
    api.Endpoints.SpotLive.UserData = mode;
    api.Binance().ApiKey = TodaySim().ApiKey;
    std::vector<std::string> failures;
    api.OnBinanceHTTPException = [&failures](kyr::TkyrWS_API_Binance_Base*, const std::exception& E) {
      failures.emplace_back(E.what());
    };
    r.Client.RegisterAPI(&api);
    Seen seen(TodaySim());
    ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
    EXPECT_EQ(seen.Count("POST /api/v3/userDataStream"), mode == kyr::budOff ? 0 : 1);
    // No key was obtained, so the path ends at /ws, without a key behind it, and market streams
    // still work over it.
    EXPECT_EQ(r.Client.Options.Parameters, "/ws");
    EXPECT_EQ(api.GetListenKey(), "");
    EXPECT_FALSE(api.UserDataEnabled());
    // The refusal counts as an expected outcome: neither the component's handler nor the client's
    // reports it.
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
    EXPECT_EQ(api.SubscribeTicker("btcusdt"), 1);
    EXPECT_NE(r.WaitMessage({R"("e":"24hrTicker")"}), "");
    // The rest of the process does without: a later activation asks no more.
    ASSERT_TRUE(r.Client.Disconnect(10000));
    ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
    // The count runs from before the first activation, so 1 after the second means that the
    // refusal was remembered.
    EXPECT_EQ(seen.Count("POST /api/v3/userDataStream"), mode == kyr::budOff ? 0 : 1);
  }
}

TEST(BinanceStreams, RESTClientsCarryTheComponentsSettings) {
  kyr::TkyrWSAPI_Binance spot;
  PointAt(spot, TodaySim());
  spot.Binance().ApiKey = TodaySim().ApiKey;
  spot.Binance().ApiSecret = TodaySim().ApiSecret;
  // No client is registered and no stream is open here: the REST side works by itself with the
  // component's address, key and secret.
  EXPECT_NE(spot.REST_API().GetAccountInformation(), "");
  EXPECT_EQ(spot.REST_API().GetBaseURL(), TodaySim().HttpBase);

  kyr::TkyrWSAPI_Binance_Futures futures;
  PointAt(futures, TodaySim());
  futures.Binance().ApiKey = TodaySim().ApiKey;
  futures.Binance().ApiSecret = "wrong";
  std::vector<std::string> failures;
  futures.OnBinanceHTTPException = [&](kyr::TkyrWS_API_Binance_Base* aSender, const std::exception& E) {
    EXPECT_EQ(aSender, &futures);
    failures.emplace_back(E.what());
  };
  // The stream and the REST side have enumerations of their own, so bfcUSDT has to be translated
  // to bfchUSDT. The change to bfcCOIN below shows at the next REST_API() call without any further
  // step.
  EXPECT_EQ(futures.REST_API().FuturesContracts, kyr::bfchUSDT);
  futures.FuturesContracts = kyr::bfcCOIN;
  EXPECT_EQ(futures.REST_API().FuturesContracts, kyr::bfchCOIN);
  // The error goes to the component's own handler, which names the component as the sender, and
  // the caller gets an empty string.
  EXPECT_EQ(futures.REST_API().GetAccountInformation(), "");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_NE(failures[0].find("-1022"), std::string::npos) << failures[0];
  futures.Binance().ApiSecret = TodaySim().ApiSecret;
  // PointAt gave the test-net endpoints the same address as the live ones, so the switch changes
  // the chosen endpoint and the request still reaches the simulator.
  futures.Binance().TestNet = true;
  EXPECT_TRUE(futures.REST_API().BinanceOptions().TestNet);
  // Succeeds only if the corrected secret has reached a REST client that was already in use with
  // the wrong one.
  EXPECT_NE(futures.REST_API().GetAccountInformation(), "") << failures.back();
}

// The component's one user-data surface on every kind of network: the WebSocket API (spot), the private
// route's own connection (today's futures) and the listen key shared with the market connection (the
// test networks' un-routed path, played by the legacy simulator). Events come typed; StopUserData ends
// them and closes what the component opened.
TEST(BinanceStreams, UserDataReachesTheComponentsUsersOnEveryNetwork) {
  struct TCase {
    const char* Name;
    SimProcess& (*Sim)();
    bool Futures;
    kyr::TkyrWSBinanceFuturesContracts Contracts;
    bool TestNet;
    const char* Transfer;
    const char* Event;
    const char* Closed;  // the request that ends the own connection's subscription or key
  };
  const TCase cases[] = {
      {"spot", TodaySim, false, kyr::bfcUSDT, false, "venue=spot&asset=USDT", "outboundAccountPosition",
       "userDataStream.unsubscribe /ws-api/v3"},
      {"usdt private", TodaySim, true, kyr::bfcUSDT, false, "venue=usdm&asset=USDT", "ACCOUNT_UPDATE",
       "DELETE /fapi/v1/listenKey"},
      {"coin private", TodaySim, true, kyr::bfcCOIN, false, "venue=coinm&asset=BTC", "ACCOUNT_UPDATE",
       "DELETE /dapi/v1/listenKey"},
      {"usdt shared", LegacySim, true, kyr::bfcUSDT, true, "venue=usdm&asset=USDT", "ACCOUNT_UPDATE", ""},
      {"coin shared", LegacySim, true, kyr::bfcCOIN, true, "venue=coinm&asset=BTC", "ACCOUNT_UPDATE", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    SimProcess& sim = c.Sim();
    auto api = MakeAPI(c.Futures, c.Contracts);
    PointAt(*api, sim);
    api->Binance().ApiKey = sim.ApiKey;
    api->Binance().ApiSecret = sim.ApiSecret;
    api->Binance().TestNet = c.TestNet;
    if (auto* spot = dynamic_cast<kyr::TkyrWS_API_Binance*>(api.get()))
      spot->WSAPIEndpoints.SpotWSAPILive = sim.WsBase + "/ws-api/v3";
    std::mutex lock;
    std::vector<std::string> events;
    int connected = 0;
    api->OnUserEvent = [&](const kyr::TkyrBinanceUserEvent& aEvent) {
      std::lock_guard guard(lock);
      events.push_back(aEvent.EventType);
    };
    api->OnUserDataConnected = [&] {
      std::lock_guard guard(lock);
      ++connected;
    };
    const auto seenEvent = [&] {
      std::lock_guard guard(lock);
      return std::find(events.begin(), events.end(), c.Event) != events.end();
    };
    Recorder r(sim);
    r.Client.RegisterAPI(api.get());
    ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
    // The shared key is on the market connection from its connect on; the others have none there.
    EXPECT_EQ(api->GetListenKey().empty(), std::string(c.Closed) != "");
    Seen seen(sim);
    ASSERT_TRUE(api->StartUserData(10000));
    EXPECT_TRUE(api->UserDataStarted());
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard guard(lock);
      return connected == 1;
    }));
    sim.Control(std::string("/sim/transfer?amount=1&") + c.Transfer);
    EXPECT_TRUE(WaitUntil(seenEvent));

    api->StopUserData(10000);
    EXPECT_FALSE(api->UserDataStarted());
    if (std::string(c.Closed) != "") {
      const auto lines = seen.All();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& aLine) {
        return aLine.rfind(c.Closed, 0) == 0;
      })) << c.Closed;
    }
    {
      std::lock_guard guard(lock);
      events.clear();
    }
    sim.Control(std::string("/sim/transfer?amount=1&") + c.Transfer);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(seenEvent()) << "no event after StopUserData";
    r.Client.Disconnect(10000);
    r.Client.UnRegisterAPI(api.get());
  }
}

// On the market route, depth and book ticker names go to the public route's connection, which the
// component opens with the first of them and whose messages reach the attached client as the market
// connection's do; other names stay on the market connection. Un-routed, everything stays on one.
TEST(BinanceStreams, PublicNamesGoToThePublicRoute) {
  SimProcess& sim = TodaySim();
  for (const auto contracts : {kyr::bfcUSDT, kyr::bfcCOIN}) {
    const bool coin = contracts == kyr::bfcCOIN;
    SCOPED_TRACE(coin ? "coin" : "usdt");
    kyr::TkyrWSAPI_Binance_Futures api;
    PointAt(api, sim);
    api.FuturesContracts = contracts;
    api.Endpoints.USDTLive.StreamURL = sim.WsBase + "/fstream";
    api.PublicClient().TLSOptions.RootCertFile = sim.CaFile;
    const std::string venue = coin ? "/dstream" : "/fstream";
    const std::string symbol = coin ? "btcusd_perp" : "btcusdt";
    EXPECT_EQ(api.GetPublicURL(), sim.WsBase + venue + "/public/ws");
    Recorder r(sim);
    Seen seen(sim);
    r.Client.RegisterAPI(&api);
    ASSERT_TRUE(r.Client.Connect(10000)) << LastError(r);
    EXPECT_GT(api.SubscribeTicker(symbol), 0);
    EXPECT_GT(api.SubscribeBookTicker(symbol), 0);
    EXPECT_NE(r.WaitMessage({R"("e":"24hrTicker")"}), "");
    EXPECT_NE(r.WaitMessage({R"("e":"bookTicker")"}), "") << "the book ticker reaches the client's OnMessage";
    EXPECT_TRUE(seen.WaitFor("GET " + venue + "/public/ws"));
    EXPECT_EQ(seen.Count("GET " + venue + "/market/ws"), 1);
    // A dropped public connection comes back with its names subscribed again.
    sim.Control("/sim/fault/drop-streams");
    r.ClearMessages();
    EXPECT_NE(r.WaitMessage({R"("e":"bookTicker")"}, 20s), "") << "no book ticker after the reconnection";
    r.Client.Disconnect(10000);
    r.Client.UnRegisterAPI(&api);
  }
  // The test networks' un-routed path carries every stream itself.
  kyr::TkyrWSAPI_Binance_Futures testNet;
  testNet.Binance().TestNet = true;
  EXPECT_EQ(testNet.GetPublicURL(), "");
}

}  // namespace
