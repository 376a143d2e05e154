// COIN-M stream routes: market and public data on their routes, user data on its own, and the un-routed
// paths silent when the simulator is told so.
#include <gtest/gtest.h>

#include "sim_streams.h"
#include "test_sim_net_util.h"

namespace {

using simtest::Json;
using simtest::WsClient;

bool IsTicker(const Json& m) {
  return m.is_object() && m.value("e", "") == "24hrTicker";
}

TEST(SimCoinMRoutes, PathScheme) {
  using exsim::ParseStreamRoute;
  EXPECT_EQ(ParseStreamRoute("/dstream/ws", "", false)->kinds, exsim::kStreamAll);
  EXPECT_EQ(ParseStreamRoute("/dstream/ws", "", false, true)->kinds, 0U);
  EXPECT_EQ(ParseStreamRoute("/dstream/ws", "", true, true)->kinds, exsim::kStreamAll);  // legacy
  // The market route carries a listen key's user data beside market data (unconfirmed on live).
  EXPECT_EQ(ParseStreamRoute("/dstream/market/ws/btcusd_perp@ticker", "", false, true)->kinds,
            exsim::kStreamMarket | exsim::kStreamUser);
  EXPECT_EQ(ParseStreamRoute("/dstream/public/stream", "streams=btcusd_perp@bookTicker", false, true)->kinds,
            exsim::kStreamPublic);
  const auto user = ParseStreamRoute("/dstream/private/ws", "listenKey=k", false, true);
  EXPECT_EQ(user->venue, exsim::Venue::CoinM);
  EXPECT_EQ(user->kinds, exsim::kStreamUser);
  EXPECT_EQ(user->names, std::vector<std::string>{"k"});
  EXPECT_FALSE(ParseStreamRoute("/dstream/other/ws", "", false));
}

TEST(SimCoinMRoutes, EachRouteCarriesItsKindAndTheUnroutedPathIsSilent) {
  exsim::Options options = simtest::TestOptions();
  options.silentUnroutedCoinM = true;
  exsim::Server server(options);
  server.Start();
  simtest::Http http;
  const std::string base = server.HttpBase();

  WsClient unrouted(server.Port(), "/dstream/ws", false);
  EXPECT_EQ(unrouted.Call(R"({"method":"SUBSCRIBE","params":["btcusd_perp@ticker"],"id":1})"),
            Json::parse(R"({"result":null,"id":1})"));
  EXPECT_EQ(unrouted.Call(R"({"method":"LIST_SUBSCRIPTIONS","id":2})")["result"],
            Json::parse(R"(["btcusd_perp@ticker"])"));
  WsClient market(server.Port(), "/dstream/market/ws/btcusd_perp@ticker", false);
  EXPECT_TRUE(market.ReadUntil(IsTicker));

  const std::string key = server.GetExchange().Config().apiKey;
  const auto created = http.Fetch(base + "/dapi/v1/listenKey", "POST", {}, {"X-MBX-APIKEY: " + key});
  const std::string listenKey = Json::parse(created.body)["listenKey"];
  WsClient user(server.Port(), "/dstream/private/ws?listenKey=" + listenKey, false);
  WsClient oldUser(server.Port(), "/dstream/ws/" + listenKey, false);
  ASSERT_EQ(http.Fetch(base + "/sim/transfer?asset=BTC&amount=0.5&venue=coinm", "POST").status, 200);
  const auto update = user.ReadUntil([](const Json& m) { return m.value("e", "") == "ACCOUNT_UPDATE"; });
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["a"]["m"], "DEPOSIT");
  // A request ends the wait: nothing came before its answer on the un-routed connections.
  for (WsClient* silent : {&unrouted, &oldUser}) {
    silent->Send(R"({"method":"LIST_SUBSCRIPTIONS","id":9})");
    const auto first = silent->ReadJson();
    EXPECT_EQ(first.value("id", 0), 9) << first;
  }
  server.Stop();
}

}  // namespace
