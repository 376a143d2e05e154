// Demo mode's exchange: a real simulator over TLS, trusted through the certificate it wrote, and gone
// (process and files) when the bar lets it go.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <curl/curl.h>

#include "app/uTradeBarAccountFeed.h"
#include "app/uTradeBarBinance.h"
#include "app/uTradeBarDemo.h"
#include "app/uTradeBarEndpoints.h"
#include "app/uTradeBarINIFiles.h"

namespace {

// libcurl hands the body over in chunks that are not null-terminated, so the length is passed
// along. Returning anything but the full byte count would make libcurl abort the transfer.
std::size_t Collect(char* aData, std::size_t aSize, std::size_t aCount, void* aTarget) {
  static_cast<std::string*>(aTarget)->append(aData, aSize * aCount);
  return aSize * aCount;
}

// GET through libcurl trusting only aCaFile; "" when the request fails.
std::string Get(const std::string& aURL, const std::string& aCaFile) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, aURL.c_str());
  // Peer verification stays on by default, so a request succeeds only if the server's certificate
  // checks out against this file.
  curl_easy_setopt(curl, CURLOPT_CAINFO, aCaFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // The L matters: curl_easy_setopt is variadic and reads this option as a long.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // A transfer that breaks off may leave part of a body; it is dropped so that callers see either
  // a whole answer or "". An HTTP error status still counts as an answer.
  return code == CURLE_OK ? body : std::string();
}

// Counts the snapshots it is given.
class TSnapshotCount : public tradebar::TkyrTradeBarAccountFeed {
 public:
  // Counting under the lock lets the snapshot arrive on another thread than the one waiting.
  void AccountSnapshot(const kyr::TkyrBinanceAccountSnapshot& /*aSnapshot*/) override {
    std::lock_guard guard(FLock);
    ++FSnapshots;
    FChanged.notify_all();
  }
  void AccountEvent(const kyr::TkyrBinanceUserEvent& /*aEvent*/) override {}
  void AccountStreamState(bool /*aUp*/) override {}
  bool WaitSnapshot() {
    std::unique_lock lock(FLock);
    // The predicate is checked before sleeping, so a snapshot that came earlier is not missed.
    // After 20 seconds without one the result is false.
    return FChanged.wait_for(lock, std::chrono::seconds(20), [this] { return FSnapshots > 0; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  int FSnapshots = 0;
};

}  // namespace

// The demo's settings point every market, the spot WebSocket API included, at the simulator: a login
// there gets its account's user data on each market.
TEST(DemoExchange, SettingsCarryTheUserDataOfEveryMarket) {
  tradebar::TTradeBarDemoExchange demo(EXCHANGE_SIM_BINARY);
  // The process id keeps test processes running side by side out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("demo-ini-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  {
    tradebar::TkyrTradeBarINIFile file(folder / "tradebar-demo.ini");
    // The loop takes its addresses from this file rather than from demo, so the way through the
    // settings is what gets tested.
    tradebar::PrepareDemoSettings(file, demo);
    const struct {
      tradebar::TkyrBinanceMarket Market;
      bool Futures;
      int Contracts;
    } markets[] = {{tradebar::bmSpot, false, 0}, {tradebar::bmUSDT, true, 0}, {tradebar::bmCOIN, true, 1}};
    for (const auto& market : markets) {
      SCOPED_TRACE(static_cast<int>(market.Market));
      const tradebar::TTradeBarLoginEndpoints endpoints =
          tradebar::ResolveTradeBarEndpoints(file, market.Market, false);
      if (market.Market == tradebar::bmSpot) EXPECT_EQ(endpoints.WSAPIURL, demo.WsBase() + "/ws-api/v3");
      // Declared before the client, so it is destroyed after it; the client holds a pointer to it.
      TSnapshotCount feed;
      tradebar::TkyrBinance client;
      tradebar::ApplyTradeBarEndpoints(client, endpoints);
      // Set before Initialize so that the login's first snapshot already has a receiver.
      client.SetAccountFeed(&feed);
      // An empty symbol gives the market's default: "BTCUSDT" for the first two rows,
      // "BTCUSD_PERP" for the third.
      const std::string symbol = tradebar::TradeBarDemoSymbol("", market.Futures, market.Contracts);
      ASSERT_TRUE(client.Initialize(symbol, demo.ApiKey(), demo.ApiSecret(), market.Futures, market.Contracts,
                                    false));
      EXPECT_TRUE(feed.WaitSnapshot());
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(DemoExchange, StartsOverTLSAndIsGoneAfterwards) {
  // Lives outside the block so that the path can still be checked once the exchange is destroyed.
  std::string caFile;
  {
    tradebar::TTradeBarDemoExchange demo(EXCHANGE_SIM_BINARY);
    // rfind with position 0 can match only at the very start, so this is a prefix test; the port
    // after it varies.
    EXPECT_EQ(demo.HttpBase().rfind("https://127.0.0.1:", 0), 0U) << demo.HttpBase();
    EXPECT_EQ(demo.WsBase().rfind("wss://127.0.0.1:", 0), 0U) << demo.WsBase();
    EXPECT_FALSE(demo.ApiKey().empty());
    EXPECT_FALSE(demo.ApiSecret().empty());
    caFile = demo.CaFile();
    // Get returns "" on any transfer error, so "{}" proves that the simulator answers and that its
    // certificate file is enough to verify it.
    EXPECT_EQ(Get(demo.HttpBase() + "/api/v3/ping", caFile), "{}");
  }
  EXPECT_FALSE(std::filesystem::exists(caFile));
}

TEST(DemoExchange, AMissingOrFailingSimulatorIsAClearError) {
  EXPECT_THROW(tradebar::TTradeBarDemoExchange(""), std::runtime_error);
  // This program starts but exits at once with a failure status, unlike the empty path above,
  // which names nothing to start.
  EXPECT_THROW(tradebar::TTradeBarDemoExchange("/bin/false"), std::runtime_error);
}
