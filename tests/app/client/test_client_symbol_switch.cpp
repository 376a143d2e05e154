// Switching the logged-in symbol in place against the simulator over TLS, on every market: the ticks, the
// subscriptions, the rules, the account and the open orders move; a refused symbol changes nothing; an
// order sent before the switch finishes and reports under its own symbol.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/uTradeBarAccount.h"
#include "app/uTradeBarBinance.h"
#include "app/uTradeBarController.h"
#include "app/uTradeBarOrders.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;
using tradebar::TkyrBinance;
using tradebar::TkyrTradeBarAccount;
using namespace std::chrono_literals;

SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0", "--tick-ms", "200"});
  return sim;
}

bool WaitFor(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every ticker and book ticker the client raised, in order.
class TTicks {
 public:
  void Bind(TkyrBinance& aClient) {
    aClient.OnTicker = [this](tradebar::TkyrClient* /*Sender*/, const std::string& aSymbol,
                              const std::string& /*aLast*/) { Add("ticker " + aSymbol); };
    aClient.OnBookTicker = [this](TkyrBinance* /*Sender*/, const std::string& aSymbol, const std::string&,
                                  const std::string&) { Add("book " + aSymbol); };
  }
  std::size_t Size() {
    std::lock_guard guard(FLock);
    return FSeen.size();
  }
  bool Has(const std::string& aWhat, std::size_t aFrom) {
    std::lock_guard guard(FLock);
    for (std::size_t i = aFrom; i < FSeen.size(); ++i) {
      if (FSeen[i] == aWhat) return true;
    }
    return false;
  }

 private:
  void Add(std::string aWhat) {
    std::lock_guard guard(FLock);
    FSeen.push_back(std::move(aWhat));
  }
  std::mutex FLock;
  std::vector<std::string> FSeen;
};

struct TMarket {
  const char* Name;
  tradebar::TkyrBinanceMarket Market;
  const char* Venue;
  const char* Stream;
  const char* Old;
  const char* New;
  const char* OrderPath;
  // A limit buy of the new symbol as typed, and the quantity it goes out with under the new symbol's rules:
  // the old symbol's step (spot) or tick (futures) would send something else.
  double Qty;
  const char* SentQty;
  double Price;
  double SentPrice;
};

const TMarket kMarkets[] = {
    {"spot", tradebar::bmSpot, "spot", "", "BTCUSDT", "ETHUSDT", "/api/v3/order", 0.00255, "0.0025", 2900.05,
     2900.05},
    {"usdm", tradebar::bmUSDT, "usdm", "/fstream", "BTCUSDT", "ETHUSDT", "/fapi/v1/order", 0.01, "0.010",
     2900.05, 2900.05},
    {"coinm", tradebar::bmCOIN, "coinm", "/dstream", "BTCUSD_PERP", "ETHUSD_PERP", "/dapi/v1/order", 1, "1",
     2900.05, 2900.05},
};

void SetPrice(const TMarket& aMarket, const std::string& aSymbol, const char* aPrice) {
  Sim().Control("/sim/price?symbol=" + aSymbol + "&venue=" + aMarket.Venue + "&price=" + aPrice);
}

// How many of the venue's connections carry the stream now.
int Subscriptions(const TMarket& aMarket, const std::string& aStream) {
  int count = 0;
  const auto streams = nlohmann::json::parse(Sim().Control("/sim/streams"));
  for (const auto& connection : streams["connections"]) {
    if (connection["venue"] != aMarket.Venue) continue;
    for (const auto& stream : connection["streams"]) count += stream == aStream ? 1 : 0;
  }
  return count;
}

std::size_t Connections() {
  return nlohmann::json::parse(Sim().Control("/sim/streams"))["connections"].size();
}

std::string Lower(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

// Logged in with the account model as the feed, the way the bar is.
struct TSession {
  explicit TSession(const TMarket& aMarket) {
    Ticks.Bind(Client);
    Client.RESTURL = Sim().HttpBase;
    Client.StreamURL = Sim().WsBase + aMarket.Stream;
    Client.WSAPIURL = Sim().WsBase + "/ws-api/v3";
    Client.RootCertFile = Sim().CaFile;
    Client.SetAccountFeed(&Account);
    LoggedIn =
        Client.Initialize(aMarket.Old, Sim().ApiKey, Sim().ApiSecret, aMarket.Market != tradebar::bmSpot,
                          aMarket.Market == tradebar::bmCOIN ? 1 : 0, false);
    Account.SetSymbol(Client.GetMarket(), Client.GetFilters());
  }
  ~TSession() { Client.SetAccountFeed(nullptr); }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  TTicks Ticks;
  TkyrTradeBarAccount Account;
  TkyrBinance Client;
  bool LoggedIn = false;
};

bool ListsOnly(const TkyrTradeBarAccount& aAccount, std::int64_t aOrderId) {
  const auto open = aAccount.OpenOrders();
  return open.size() == 1 && open.front().OrderId == aOrderId;
}

// A refused symbol first (nothing moves), then the switch: ticks of the new symbol on the same connections
// and none of the old, the new symbol's rules in the orders, its open orders and its account field.
TEST(ExchangeClientSymbolSwitch, MovesEverythingOnEveryMarketAndRefusesAnUnknownSymbol) {
  for (const TMarket& market : kMarkets) {
    SCOPED_TRACE(market.Name);
    SetPrice(market, market.Old, "50000");
    SetPrice(market, market.New, "3000");
    TSession session(market);
    ASSERT_TRUE(session.LoggedIn);
    TkyrBinance& client = session.Client;
    ASSERT_TRUE(WaitFor([&] { return !session.Account.AccountField().Text.empty(); }));
    ASSERT_TRUE(WaitFor([&] { return session.Ticks.Has(std::string("ticker ") + market.Old, 0); }));
    const tradebar::TkyrSymbolFilters before = client.GetFilters();
    const std::size_t connections = Connections();

    // Resting orders of both symbols, placed before the switch.
    const std::string oldOrder =
        client.PlaceLimitOrder(kyr::bosBuy, market.Old, market.Market == tradebar::bmCOIN ? 1 : 0.01, 40000);
    const std::string newOrder =
        client.PlaceLimitOrder(kyr::bosBuy, market.New, std::stod(market.SentQty), 2000);
    const std::int64_t oldId = nlohmann::json::parse(oldOrder)["orderId"];
    const std::int64_t newId = nlohmann::json::parse(newOrder)["orderId"];
    ASSERT_TRUE(WaitFor([&] { return ListsOnly(session.Account, oldId); }));

    for (const char* refused : {"NOPEUSDT", "BTC/USDT", ""}) {
      SCOPED_TRACE(refused);
      try {
        client.SwitchSymbol(refused);
        ADD_FAILURE() << "switched";
      } catch (const tradebar::TkyrTradeBarException& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid symbol"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(client.GetSymbol(), market.Old);
    EXPECT_EQ(client.GetFilters().TickSize, before.TickSize);
    EXPECT_EQ(Subscriptions(market, Lower(market.Old) + "@ticker"), 1);
    const std::size_t afterRefusal = session.Ticks.Size();
    EXPECT_TRUE(
        WaitFor([&] { return session.Ticks.Has(std::string("ticker ") + market.Old, afterRefusal); }));
    EXPECT_TRUE(ListsOnly(session.Account, oldId));

    // Case as typed: the exchange's listing comes back.
    const tradebar::TkyrSymbolFilters switched = client.SwitchSymbol(Lower(market.New));
    const std::size_t mark = session.Ticks.Size();
    EXPECT_EQ(switched.Symbol, market.New);
    EXPECT_EQ(client.GetSymbol(), market.New);
    EXPECT_EQ(client.GetFilters().Symbol, market.New);
    EXPECT_EQ(client.GetMarket(), market.Market);
    // Futures: the new symbol's leverage, read from its position entry.
    if (market.Market != tradebar::bmSpot) EXPECT_GT(client.GetLeverage(), 0);
    EXPECT_TRUE(WaitFor([&] { return session.Ticks.Has(std::string("ticker ") + market.New, mark); }));
    EXPECT_TRUE(WaitFor([&] { return session.Ticks.Has(std::string("book ") + market.New, mark); }));
    std::this_thread::sleep_for(600ms);  // three more ticks of the simulator
    EXPECT_FALSE(session.Ticks.Has(std::string("ticker ") + market.Old, mark));
    EXPECT_FALSE(session.Ticks.Has(std::string("book ") + market.Old, mark));
    for (const char* kind : {"@ticker", "@bookTicker"}) {
      EXPECT_EQ(Subscriptions(market, Lower(market.Old) + kind), 0) << kind;
      EXPECT_EQ(Subscriptions(market, Lower(market.New) + kind), 1) << kind;
    }
    EXPECT_EQ(Connections(), connections);

    // The open orders are the new symbol's, from its snapshot; the account field names its assets.
    EXPECT_TRUE(WaitFor([&] { return ListsOnly(session.Account, newId); }));
    if (market.Market == tradebar::bmSpot) {
      EXPECT_EQ(session.Account.AccountField().Text.rfind("ETH ", 0), 0U)
          << session.Account.AccountField().Text;
    } else {
      EXPECT_EQ(session.Account.AccountField().Text, "No position");
    }

    // An order of the new symbol goes out on its grid.
    Sim().Requests();
    client.PlaceLimitOrder(kyr::bosBuy, market.New, market.Qty, market.Price);
    std::string sent;
    for (const auto& request : Sim().Requests()) {
      const std::string target = request["target"];
      if (request["method"] == "POST" && target.rfind(market.OrderPath, 0) == 0) sent = target + "&";
      if (request["method"] == "POST" && target == market.OrderPath)
        sent = std::string(request["body"]) + "&";
    }
    EXPECT_NE(sent.find("quantity=" + std::string(market.SentQty) + "&"), std::string::npos) << sent;
    const double price = std::stod(sent.substr(sent.find("price=") + 6));
    EXPECT_DOUBLE_EQ(price, market.SentPrice) << sent;
    client.CancelAllOpenOrders(market.Old);
    client.CancelAllOpenOrders(market.New);
  }
}

// An order whose answer is lost is resolved after the switch: asked for under its own symbol, told with it,
// and its fill after the switch still reaches the status line and the notices with its own decimals.
TEST(ExchangeClientSymbolSwitch, AnOrderInFlightFinishesUnderItsOwnSymbol) {
  const TMarket& market = kMarkets[0];
  SetPrice(market, market.Old, "50000");
  SetPrice(market, market.New, "3000");
  TSession session(market);
  ASSERT_TRUE(session.LoggedIn);
  ASSERT_TRUE(WaitFor([&] { return !session.Account.AccountField().Text.empty(); }));

  tradebar::TkyrTradeBarController controller(session.Client);
  controller.Account = &session.Account;
  tradebar::TkyrTradeBarOrder limit;
  limit.OrderType = tradebar::tbotLimit;
  limit.Side = tradebar::tbosBuy;
  limit.LimitPrice = tradebar::tbopLast;
  limit.LimitPriceOperator = tradebar::tbomMinus;
  limit.LimitPriceMargin = 1000;
  const tradebar::TkyrOrderPlanning planning = controller.Plan(&limit, "Order1", "0.001", "50000");
  ASSERT_TRUE(planning) << planning.Refusal;
  const tradebar::TkyrOrderPlan plan = *planning.Plan;
  session.Account.TrackOrder(plan);

  // Taken by the exchange, its answer lost: the switch happens while the bar waits to ask for it.
  Sim().Control("/sim/fault/exchange-error?status=503&executed=1&path=" + std::string(market.OrderPath));
  std::string switchedTo;
  controller.Sleep = [&](std::chrono::milliseconds /*aTime*/) {
    if (switchedTo.empty()) switchedTo = session.Client.SwitchSymbol(market.New).Symbol;
  };
  const tradebar::TkyrOrderOutcome outcome = controller.Execute(plan);
  EXPECT_EQ(switchedTo, market.New);
  EXPECT_TRUE(outcome.Resolved);
  EXPECT_EQ(outcome.Kind, tradebar::okSent) << outcome.Text;
  EXPECT_NE(outcome.Text.find("BUY LIMIT 0.00100 BTCUSDT at 49000.00: open"), std::string::npos)
      << outcome.Text;
  bool asked = false;
  for (const auto& request : Sim().Requests()) {
    const std::string target = request["target"];
    if (request["method"] == "GET" && target.rfind("/api/v3/order?", 0) == 0)
      asked = target.find("symbol=BTCUSDT&") != std::string::npos;
  }
  EXPECT_TRUE(asked);

  // Not in the new symbol's list; its status line names its symbol.
  EXPECT_TRUE(WaitFor([&] { return session.Account.OrderStatus().find("open") != std::string::npos; }));
  EXPECT_TRUE(session.Account.OpenOrders().empty());
  EXPECT_EQ(session.Account.OrderStatus(), "BTCUSDT BUY LIMIT 0.00100 @ 49000.00 - open");
  session.Account.TakeNotices();
  SetPrice(market, market.Old, "48000");
  std::vector<tradebar::TkyrAccountNotice> notices;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& notice : session.Account.TakeNotices()) notices.push_back(notice);
    return !notices.empty();
  }));
  EXPECT_EQ(notices.front().Text, "BTCUSDT BUY LIMIT filled 0.00100 @ 49000.00");
  EXPECT_TRUE(notices.front().Tracked);
  EXPECT_EQ(session.Account.OrderStatus().rfind("BTCUSDT BUY LIMIT 0.00100 @ 49000.00 - filled 0.00100", 0),
            0U)
      << session.Account.OrderStatus();
}

}  // namespace
