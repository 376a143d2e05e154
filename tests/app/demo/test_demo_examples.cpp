// Demo mode's example buttons: written into a demo settings file without buttons only, and each one
// accepted by the simulator on every market's demo symbol, with prices from the live book ticker.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/uTradeBarAccount.h"
#include "app/uTradeBarBinance.h"
#include "app/uTradeBarController.h"
#include "app/uTradeBarDemo.h"
#include "app/uTradeBarEndpoints.h"
#include "app/uTradeBarINIFiles.h"
#include "app/uTradeBarOrders.h"

namespace tradebar {
namespace {

namespace fs = std::filesystem;

class TDemoFolder {
 public:
  TDemoFolder()
      : FPath(fs::temp_directory_path() /
              ("demo-examples-" + std::to_string(getpid()) + "-" + std::to_string(++FCount))) {
    fs::create_directories(FPath);
  }
  ~TDemoFolder() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  TDemoFolder(const TDemoFolder&) = delete;
  TDemoFolder& operator=(const TDemoFolder&) = delete;
  fs::path File() const { return FPath / "tradebar-demo.ini"; }

 private:
  static inline int FCount = 0;
  fs::path FPath;
};

std::string ReadText(const fs::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  std::string text(static_cast<std::size_t>(fs::file_size(aFile)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

TEST(DemoExamples, WrittenOnlyIntoAFileWithoutButtons) {
  {
    TDemoFolder folder;
    TkyrTradeBarINIFile file(folder.File());
    file.WriteString("SETTINGS", "Symbol", "BTCUSDT");
    EXPECT_TRUE(WriteDemoExampleOrders(file));
    for (int i = 1; i <= 8; ++i) EXPECT_TRUE(file.ValueExists("Order" + std::to_string(i), "OrderType")) << i;
    // Once written (and maybe changed by the user) they stay as they are.
    file.WriteString("Order1", "Description", "Mine");
    EXPECT_FALSE(WriteDemoExampleOrders(file));
    EXPECT_EQ(file.ReadString("Order1", "Description", ""), "Mine");
  }
  {
    // One button section of the user's, in any case, keeps the whole file as it is.
    TDemoFolder folder;
    std::ofstream(folder.File()) << "[ order7 ]\nOrderType=1\n";
    TkyrTradeBarINIFile file(folder.File());
    const std::string before = ReadText(folder.File());
    EXPECT_FALSE(WriteDemoExampleOrders(file));
    EXPECT_EQ(ReadText(folder.File()), before);
  }
}

// The last price and the book ticker as the stream gives them.
struct TPrices {
  std::mutex Lock;
  std::condition_variable Changed;
  std::string Last, Bid, Ask;

  bool Wait() {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, std::chrono::seconds(20),
                            [this] { return !Last.empty() && !Bid.empty() && !Ask.empty(); });
  }
};

TEST(DemoExamples, EachIsAcceptedOnEveryMarketsDemoSymbol) {
  TTradeBarDemoExchange demo(EXCHANGE_SIM_BINARY);
  TDemoFolder folder;
  SetTradeBarINIFilePath(folder.File());
  PrepareDemoSettings(GetTradeBarINIFile(), demo);
  TkyrTradeBarOrders orders(8);
  orders.LoadSettings();
  const struct {
    TkyrBinanceMarket Market;
    bool Futures;
    int Contracts;
    const char* Size;
  } markets[] = {{bmSpot, false, 0, "0.01"}, {bmUSDT, true, 0, "0.01"}, {bmCOIN, true, 1, "1"}};
  for (const auto& market : markets) {
    SCOPED_TRACE(static_cast<int>(market.Market));
    TPrices prices;
    TkyrTradeBarAccount account;
    TkyrBinance client;
    client.SetAccountFeed(&account);
    ApplyTradeBarEndpoints(client, ResolveTradeBarEndpoints(GetTradeBarINIFile(), market.Market, false));
    client.OnTicker = [&prices](TkyrClient*, const std::string&, const std::string& aLast) {
      const std::lock_guard lock(prices.Lock);
      prices.Last = aLast;
      prices.Changed.notify_all();
    };
    client.OnBookTicker = [&prices](TkyrBinance*, const std::string& aSymbol, const std::string& aBid,
                                    const std::string& aAsk) {
      const std::lock_guard lock(prices.Lock);
      EXPECT_FALSE(aSymbol.empty());
      prices.Bid = aBid;
      prices.Ask = aAsk;
      prices.Changed.notify_all();
    };
    const std::string symbol = TradeBarDemoSymbol("", market.Futures, market.Contracts);
    ASSERT_TRUE(
        client.Initialize(symbol, demo.ApiKey(), demo.ApiSecret(), market.Futures, market.Contracts, false));
    ASSERT_TRUE(prices.Wait()) << "a ticker and a book ticker arrive";
    account.SetSymbol(client.GetMarket(), client.GetFilters());
    TkyrTradeBarController controller(client);
    controller.Sleep = [](std::chrono::milliseconds) {};
    controller.Account = &account;
    // Sizes in money and as a share, from the account's balances and the leverage the exchange reports.
    if (market.Market != bmSpot) {
      EXPECT_GT(client.GetLeverage(), 0);
      EXPECT_EQ(client.GetLeverageSource(), "positionRisk");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!account.SizeBasis().Known && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(account.SizeBasis().Known);
    for (const std::string& size :
         {std::string("1%"), std::string(market.Market == bmCOIN ? "200 USD" : "200 USDT")}) {
      SCOPED_TRACE(size);
      std::string last;
      {
        const std::lock_guard lock(prices.Lock);
        last = prices.Last;
      }
      const TkyrOrderPlanning planning = controller.Plan(orders.GetOrder(0), "Order1", size, last, "", "");
      ASSERT_TRUE(planning) << planning.Refusal;
      // Spot's market buy in money is sized by the exchange.
      EXPECT_EQ(planning.Plan->QuoteOrderQtyText.empty(), market.Market != bmSpot);
      const TkyrOrderOutcome outcome = controller.Execute(*planning.Plan);
      EXPECT_EQ(outcome.Kind, okSent) << outcome.Text;
      EXPECT_NE(outcome.ExecutedQty, "") << outcome.Answer;
    }
    // As a trader would: the market buy first, so that on futures the reduce-only stops have a long
    // position to protect; the market sell that closes it last.
    for (const int i : {0, 2, 3, 4, 5, 6, 7, 1}) {
      const TkyrTradeBarOrder* order = orders.GetOrder(i);
      SCOPED_TRACE(order->Description);
      std::string last, bid, ask;
      {
        const std::lock_guard lock(prices.Lock);
        last = prices.Last;
        bid = prices.Bid;
        ask = prices.Ask;
      }
      TkyrOrderPlanning planning = controller.Plan(order, order->ID, market.Size, last, bid, ask);
      ASSERT_TRUE(planning) << planning.Refusal;
      const TkyrOrderOutcome outcome = controller.Execute(*planning.Plan);
      EXPECT_EQ(outcome.Kind, okSent) << outcome.Text;
    }
    client.CancelAllOpenOrders(client.GetSymbol());
    client.SetAccountFeed(nullptr);
  }
}

}  // namespace
}  // namespace tradebar
