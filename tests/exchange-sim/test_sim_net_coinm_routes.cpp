// COIN-M stream routes: market and public data on their routes, user data on its own, and the un-routed
// paths silent unless the simulator plays the legacy exchange.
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
  EXPECT_EQ(ParseStreamRoute("/dstream/ws", "", false)->kinds, 0U);
  EXPECT_EQ(ParseStreamRoute("/dstream/stream", "streams=btcusd_perp@ticker", false)->kinds, 0U);
  EXPECT_EQ(ParseStreamRoute("/dstream/ws", "", true)->kinds, exsim::kStreamAll);  // legacy
  // User data has a route of its own: the market route carries none, in either mode.
  for (const bool legacy : {false, true}) {
    EXPECT_EQ(ParseStreamRoute("/dstream/market/ws/btcusd_perp@ticker", "", legacy)->kinds,
              exsim::kStreamMarket);
  }
  EXPECT_EQ(ParseStreamRoute("/dstream/public/stream", "streams=btcusd_perp@bookTicker", false)->kinds,
            exsim::kStreamPublic);
  const auto user = ParseStreamRoute("/dstream/private/ws", "listenKey=k", false);
  EXPECT_EQ(user->venue, exsim::Venue::CoinM);
  EXPECT_EQ(user->kinds, exsim::kStreamUser);
  EXPECT_EQ(user->names, std::vector<std::string>{"k"});
  EXPECT_FALSE(ParseStreamRoute("/dstream/other/ws", "", false));
}

TEST(SimCoinMRoutes, EachRouteCarriesItsKindAndTheUnroutedPathIsSilent) {
  exsim::Server server(simtest::TestOptions());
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
  WsClient marketUser(server.Port(), "/dstream/market/ws/" + listenKey, false);
  ASSERT_EQ(http.Fetch(base + "/sim/transfer?asset=BTC&amount=0.5&venue=coinm", "POST").status, 200);
  const auto update = user.ReadUntil([](const Json& m) { return m.value("e", "") == "ACCOUNT_UPDATE"; });
  ASSERT_TRUE(update);
  EXPECT_EQ((*update)["a"]["m"], "DEPOSIT");
  // A request ends the wait: nothing came before its answer on the un-routed connections.
  for (WsClient* silent : {&unrouted, &oldUser, &marketUser}) {
    silent->Send(R"({"method":"LIST_SUBSCRIPTIONS","id":9})");
    const auto first = silent->ReadJson();
    EXPECT_EQ(first.value("id", 0), 9) << first;
  }
  server.Stop();
}

}  // namespace
