// The stream components against the exchange simulator over TLS, in its today's and legacy modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binance/kyrWebSocket_APIs.h"
#include "sim_process.h"
#include "websocket/kyrWebSocket.h"

namespace {

using kyrtest::SimProcess;
using namespace std::chrono_literals;

SimProcess& TodaySim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

SimProcess& LegacySim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200", "--legacy-api"});
  return sim;
}

// Every endpoint on the simulator: its path prefixes stand for the exchange's stream hosts. The
// user-data modes are the product's defaults.
void PointAt(kyr::TkyrWS_API_Binance_Base& aAPI, const SimProcess& aSim) {
  auto& e = aAPI.Endpoints;
  e.SpotLive.RESTURL = e.SpotTestNet.RESTURL = e.USDTLive.RESTURL = e.USDTTestNet.RESTURL =
      e.COINLive.RESTURL = e.COINTestNet.RESTURL = aSim.HttpBase;
  e.SpotLive.StreamURL = e.SpotTestNet.StreamURL = aSim.WsBase;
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
  ~Recorder() { Client.Disconnect(10000); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Waits until a received message contains every part; returns it, or "" after the time-out.
  std::string WaitMessage(const std::vector<std::string>& aParts, std::chrono::milliseconds aTimeout = 10s) {
    std::unique_lock lock(FLock);
    std::string found;
    FChanged.wait_for(lock, aTimeout, [&] {
      for (const auto& m : FMessages) {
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
  bool WaitConnects(int aCount, std::chrono::milliseconds aTimeout = 10s) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, aTimeout, [&] { return FConnects >= aCount; });
  }
  void ClearMessages() {
    std::lock_guard guard(FLock);
    FMessages.clear();
  }
  std::vector<std::string> Errors() {
    std::lock_guard guard(FLock);
    return FErrors;
  }

  kyr::TkyrWebSocketClient Client;

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FMessages;
  std::vector<std::string> FErrors;
  int FConnects = 0;
};

struct TMarket {
  const char* Name;
  bool Futures;
  kyr::TkyrWSBinanceFuturesContracts Contracts;
  const char* Path;    // the stream path the client must use
  const char* Symbol;  // as the venue lists it
};

std::unique_ptr<kyr::TkyrWS_API_Binance_Base> MakeAPI(const TMarket& aMarket) {
  if (!aMarket.Futures) return std::make_unique<kyr::TkyrWSAPI_Binance>();
  auto api = std::make_unique<kyr::TkyrWSAPI_Binance_Futures>();
  api->FuturesContracts = aMarket.Contracts;
  return api;
}

int SubscribeTicker(kyr::TkyrWS_API_Binance_Base& aAPI, std::string_view aSymbol) {
  if (auto* spot = dynamic_cast<kyr::TkyrWS_API_Binance*>(&aAPI)) return spot->SubscribeTicker(aSymbol);
  return dynamic_cast<kyr::TkyrWS_API_Binance_Futures&>(aAPI).SubscribeTicker(aSymbol);
}

std::string Lower(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

TEST(BinanceStreams, MarketStreamWithoutKeyDeliversTheTicker) {
  const TMarket markets[] = {
      {"spot", false, kyr::bfcUSDT, "/ws", "BTCUSDT"},
      {"usdt", true, kyr::bfcUSDT, "/fstream/market/ws", "BTCUSDT"},
      {"coin", true, kyr::bfcCOIN, "/dstream/ws", "BTCUSD_PERP"},
  };
  for (const auto& market : markets) {
    SCOPED_TRACE(market.Name);
    Recorder r(TodaySim());
    auto api = MakeAPI(market);
    PointAt(*api, TodaySim());
    EXPECT_EQ(SubscribeTicker(*api, "btcusdt"), 0) << "nothing is sent without a client";
    r.Client.RegisterAPI(api.get());
    EXPECT_EQ(api->GetURL(), TodaySim().WsBase + market.Path);
    TodaySim().Requests();
    ASSERT_TRUE(r.Client.Connect(10000)) << (r.Errors().empty() ? "" : r.Errors().back());
    EXPECT_EQ(r.Client.Options.Parameters, market.Path);
    for (const auto& request : TodaySim().Requests()) {
      EXPECT_EQ(std::string(request["target"]).find("listenKey"), std::string::npos) << request.dump();
    }
    const std::string symbol = market.Symbol;
    EXPECT_EQ(SubscribeTicker(*api, Lower(symbol)), 1);
    EXPECT_NE(r.WaitMessage({R"("e":"24hrTicker")", R"("s":")" + symbol + "\""}), "");
    r.Client.Disconnect(10000);
    api.reset();
  }
}

}  // namespace

namespace {

TEST(BinanceStreams, RetiredSpotListenKeyGivesAConnectedMarketOnlyClient) {
  // Once with the default mode (no request at all), once with user data asked for (answered 410 Gone).
  for (const kyr::TkyrWSBinanceUserData mode : {kyr::budOff, kyr::budShared}) {
    SCOPED_TRACE(mode == kyr::budOff ? "off" : "shared");
    Recorder r(TodaySim());
    kyr::TkyrWSAPI_Binance api;
    PointAt(api, TodaySim());
    api.Endpoints.SpotLive.UserData = mode;
    api.Binance().ApiKey = TodaySim().ApiKey;
    std::vector<std::string> failures;
    api.OnBinanceHTTPException = [&failures](kyr::TkyrWS_API_Binance_Base*, const std::exception& E) {
      failures.emplace_back(E.what());
    };
    r.Client.RegisterAPI(&api);
    TodaySim().Requests();
    ASSERT_TRUE(r.Client.Connect(10000)) << (r.Errors().empty() ? "" : r.Errors().back());
    int listenKeyRequests = 0;
    for (const auto& request : TodaySim().Requests())
      listenKeyRequests += std::string(request["target"]).find("userDataStream") != std::string::npos ? 1 : 0;
    EXPECT_EQ(listenKeyRequests, mode == kyr::budOff ? 0 : 1);
    EXPECT_EQ(r.Client.Options.Parameters, "/ws");
    EXPECT_EQ(api.GetListenKey(), "");
    EXPECT_FALSE(api.UserDataEnabled());
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(r.Errors().empty()) << r.Errors().front();
    EXPECT_EQ(api.SubscribeTicker("btcusdt"), 1);
    EXPECT_NE(r.WaitMessage({R"("e":"24hrTicker")"}), "");
  }
}

}  // namespace
