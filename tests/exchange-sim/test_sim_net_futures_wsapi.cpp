// The simulator's futures WebSocket APIs (USDT-M and COIN-M) from a client that is not ours: Python
// websockets, signing as the exchange's documentation describes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "child_process.h"
#include "test_sim_net_util.h"

namespace {

using simtest::Json;

TEST(SimFuturesWsApi, ConversationWithAForeignClient) {
  exsim::Options options = simtest::TestOptions();
  options.tls = true;
  exsim::Server server(options);
  server.Start();
  const std::string ca = ::testing::TempDir() + "sim-futures-wsapi-ca.pem";
  std::ofstream(ca) << server.CertificatePem();
  simtest::Http http;
  const auto control = [&](const std::string& aPath) {
    return http.Fetch(server.HttpBase() + aPath, "GET", {}, {}, ca).body;
  };
  control("/sim/requests?clear=1");
  const auto run = kyrtest::RunChild({"/usr/bin/python3", KYR_TEST_SOURCE_DIR "/futures_wsapi_peer.py",
                                      server.WsBase(), server.HttpBase(), ca},
                                     kyrtest::EnvironmentWithout({}), std::chrono::seconds(60));
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  std::map<std::string, Json> steps;
  for (const auto& line : run.Lines()) {
    Json entry = Json::parse(line);
    steps[entry["step"].get<std::string>()] = entry;
  }

  for (const std::string market : {"usdm", "coinm"}) {
    SCOPED_TRACE(market);
    const bool usdm = market == "usdm";
    const auto answer = [&](const std::string& aStep) { return steps.at(market + ":" + aStep)["message"]; };
    const Json placed = answer("place");
    ASSERT_EQ(placed["status"], 200) << placed;
    EXPECT_EQ(placed["result"]["status"], "NEW");
    EXPECT_EQ(placed["result"]["clientOrderId"], "peer-" + market);
    EXPECT_TRUE(placed["rateLimits"].is_array());
    EXPECT_EQ(answer("status")["result"]["orderId"], placed["result"]["orderId"]);
    EXPECT_EQ(answer("cancel")["result"]["status"], "CANCELED");
    // Conditional orders: the conditional-order methods on USDT-M only; the order method refuses them on
    // both.
    EXPECT_EQ(answer("algo")["status"], usdm ? 200 : 400) << answer("algo");
    if (usdm) {
      EXPECT_EQ(answer("algo")["result"]["algoStatus"], "NEW") << answer("algo");
      EXPECT_EQ(answer("algo-cancel")["status"], 200) << answer("algo-cancel");
    } else {
      EXPECT_EQ(answer("algo")["error"]["code"], -1020);
    }
    EXPECT_EQ(answer("stop")["error"]["code"], -4120) << answer("stop");
    EXPECT_TRUE(answer("position")["result"].is_array()) << answer("position");
    EXPECT_TRUE(answer("balance")["result"].is_array()) << answer("balance");
    const Json started = answer("start");
    ASSERT_EQ(started["status"], 200) << started;
    EXPECT_FALSE(started["result"]["listenKey"].get<std::string>().empty());
    EXPECT_EQ(answer("keepalive")["status"], 200) << answer("keepalive");
    EXPECT_EQ(answer("stop-stream")["status"], 200) << answer("stop-stream");
    EXPECT_EQ(answer("tampered")["error"]["code"], -1022);
    // No cancel-all and no session logon on the futures WebSocket APIs.
    EXPECT_EQ(answer("cancel-all")["error"]["code"], -1020);
    EXPECT_EQ(answer("logon")["error"]["code"], -1020);
    // The dropped order was carried out: the next connection finds it.
    EXPECT_TRUE(steps.at(market + ":dropped").value("closed", false)) << steps.at(market + ":dropped");
    EXPECT_EQ(answer("resolved")["result"]["status"], "NEW") << answer("resolved");
  }

  // Every request is recorded under its path, the request text as its body.
  std::map<std::string, int> placed;
  for (const auto& line : kyrtest::TChildRun{0, control("/sim/requests"), {}}.Lines()) {
    const Json record = Json::parse(line);
    if (record["method"] == "order.place") ++placed[record["target"].get<std::string>()];
  }
  EXPECT_EQ(placed["/ws-fapi/v1"], 4);
  EXPECT_EQ(placed["/ws-dapi/v1"], 4);
  server.Stop();
  std::remove(ca.c_str());
}

}  // namespace
