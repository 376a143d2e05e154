// The simulator's spot WebSocket API, from clients that are not ours: Python websockets with the
// documentation's worked signature, and Boost.Beast.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "child_process.h"
#include "sim_control.h"
#include "sim_wsapi.h"
#include "test_sim_net_util.h"

namespace {

using simtest::Json;
namespace asio = boost::asio;

// Runs a TLS server for each test. Its certificate is written to a file, and that file is what the
// HTTP helper, the Python peer and the Beast client use to verify the server.
class SimWsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exsim::Options options = simtest::TestOptions();
    options.tls = true;
    server_ = std::make_unique<exsim::Server>(options);
    server_->Start();
    ca_ = ::testing::TempDir() + "sim-wsapi-ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any client opens it.
    std::ofstream(ca_) << server_->CertificatePem();
  }
  void TearDown() override {
    server_->Stop();
    std::remove(ca_.c_str());
  }
  // Only the body is returned. A failed control request is therefore noticed by its missing
  // effect, not by its status.
  std::string Control(const std::string& path) {
    return http_.Fetch(server_->HttpBase() + path, "GET", {}, {}, ca_).body;
  }

  std::unique_ptr<exsim::Server> server_;
  std::string ca_;
  simtest::Http http_;
};

// A child process holds the whole conversation and prints one JSON line for each message, tagged
// with its step. The checks run afterwards on that output and then on the server's own record of
// the requests.
TEST_F(SimWsApiTest, ConversationWithAForeignClient) {
  // Empties the record first, so that the method list compared at the end starts with the peer's
  // first request.
  Control("/sim/requests?clear=1");
  auto run = kyrtest::RunChild(
      {"/usr/bin/python3", KYR_TEST_SOURCE_DIR "/wsapi_peer.py", server_->WsBase(), server_->HttpBase(), ca_},
      kyrtest::EnvironmentWithout({}), std::chrono::seconds(60));
  ASSERT_EQ(run.Status, 0) << run.Out << run.Err;
  // A step can have several messages, kept in the order printed. The helper below takes the last
  // one, and at() throws if the peer never reached the step.
  std::map<std::string, std::vector<Json>> steps;
  for (const auto& line : run.Lines()) {
    Json entry = Json::parse(line);
    steps[entry["step"].get<std::string>()].push_back(entry["message"]);
  }
  auto answer = [&](const std::string& step) { return steps.at(step).back(); };

  // The docs' worked example passes the signature check and the order is placed.
  const Json worked = answer("worked");
  EXPECT_EQ(worked["status"], 200) << worked;
  EXPECT_EQ(worked["id"], "worked");
  EXPECT_EQ(worked["result"]["symbol"], "BTCUSDT");
  EXPECT_EQ(worked["result"]["price"], "52000.00000000");
  ASSERT_TRUE(worked["rateLimits"].is_array());
  EXPECT_EQ(worked["rateLimits"][0]["rateLimitType"], "REQUEST_WEIGHT");
  EXPECT_EQ(worked["rateLimits"][1]["rateLimitType"], "ORDERS");
  const Json tampered = answer("tampered");
  EXPECT_EQ(tampered["status"], 400);
  EXPECT_EQ(tampered["error"],
            Json::parse(R"({"code":-1022,"msg":"Signature for this request is not valid."})"));

  EXPECT_EQ(answer("ping")["result"], Json::object());
  EXPECT_TRUE(answer("time")["result"]["serverTime"].is_number_integer());
  EXPECT_EQ(answer("logon")["error"]["code"], -4056);  // HMAC keys cannot log on
  // The first subscription gets id 0; the events and the termination message further down must
  // carry the same number.
  EXPECT_EQ(answer("subscribe")["result"], Json::parse(R"({"subscriptionId":0})"));
  EXPECT_EQ(answer("status")["result"]["userDataStream"], true);

  // The market order's events arrive wrapped with the subscription id.
  const auto& events = steps.at("market-events");
  std::vector<std::string> kinds;
  for (const auto& m : events) {
    // The step also contains messages without an event, and those have no subscription id to
    // check.
    if (m.contains("event")) {
      EXPECT_EQ(m["subscriptionId"], 0) << m;
      kinds.push_back(m["event"]["e"].get<std::string>());
    }
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "executionReport"), kinds.end());
  EXPECT_EQ(events.back()["event"]["z"], "0.00100000");
  EXPECT_NE(events.back()["event"]["Z"], "0.00000000");

  const Json shutdown = steps.at("shutdown").back();
  EXPECT_FALSE(shutdown.contains("subscriptionId"));
  EXPECT_TRUE(shutdown["event"]["E"].is_number_integer());
  EXPECT_EQ(answer("unsubscribe")["result"], Json::object());
  EXPECT_EQ(steps.at("terminated").back()["subscriptionId"], 0);
  const Json unknown = answer("unknown");
  // Even for an unknown method the request's id is returned, as a number because it was sent as
  // one.
  EXPECT_EQ(unknown["id"], 77);
  EXPECT_EQ(unknown["status"], 400);

  // Each request is one line of the record, the request text as its body.
  std::vector<std::string> methods;
  // TChildRun is borrowed only for its Lines(), which splits the record into single lines.
  for (const auto& line : kyrtest::TChildRun{0, Control("/sim/requests"), {}}.Lines()) {
    Json record = Json::parse(line);
    // The record covers other targets too, so only requests to the WebSocket API are kept.
    if (record["target"] != "/ws-api/v3") continue;
    methods.push_back(record["method"].get<std::string>());
    // The size is 1 only for the first recorded request, the worked example; the tampered order
    // that follows is another order.place.
    if (record["method"] == "order.place" && methods.size() == 1) {
      EXPECT_EQ(Json::parse(record["body"].get<std::string>())["params"]["signature"],
                "aa1b5712c094bc4e57c05a1a5c1fd8d88dcd628338ea863fec7b88e59fe2db24");
    }
  }
  // Refused requests are recorded as well: the tampered order, the logon and the unknown method
  // all appear, in the order sent.
  EXPECT_EQ(methods,
            (std::vector<std::string>{"order.place", "order.place", "ping", "time", "session.logon",
                                      "userDataStream.subscribe.signature", "session.status", "order.place",
                                      "userDataStream.unsubscribe", "no.such.method"}));
}

TEST_F(SimWsApiTest, DropStreamsAndUnreadableRequestsReachTheApi) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(ca_);
  tls.set_verify_mode(asio::ssl::verify_peer);
  simtest::WssClient ws(server_->Port(), exsim::kWsApiPath, false, tls);
  // Cleared after the handshake, so that the next request is the only line left and the record
  // parses as a single JSON document.
  Control("/sim/requests?clear=1");
  // Client and server share one process and one monotonic clock, so the server's receive time must
  // fall strictly between these two readings.
  const std::int64_t sent = exsim::MonotonicNanos();
  const Json broken = ws.Call("{not json");
  const std::int64_t answered = exsim::MonotonicNanos();
  // Each request is recorded with when its last byte was read.
  const Json record = Json::parse(Control("/sim/requests"));
  EXPECT_EQ(record["body"], "{not json");
  EXPECT_GT(record["receivedMonoNs"].get<std::int64_t>(), sent);
  EXPECT_LT(record["receivedMonoNs"].get<std::int64_t>(), answered);
  EXPECT_EQ(broken["status"], 400);
  // No id can be read from broken JSON, so the answer carries null.
  EXPECT_TRUE(broken["id"].is_null());
  const Json noKey =
      ws.Call(R"({"id":1,"method":"order.status","params":{"symbol":"BTCUSDT","timestamp":1}})");
  EXPECT_EQ(noKey["error"]["code"], -1102);
  // The signature is false as well, but the unknown key decides the answer: -2015 and not the
  // -1022 of a bad signature.
  const Json unknownKey = ws.Call(
      R"({"id":2,"method":"userDataStream.subscribe.signature","params":{"apiKey":"abc","timestamp":1,"signature":"00"}})");
  EXPECT_EQ(unknownKey["status"], 401);
  EXPECT_EQ(unknownKey["error"]["code"], -2015);
  EXPECT_EQ(
      ws.Call(R"({"id":3,"method":"userDataStream.unsubscribe","params":{"subscriptionId":5}})")["status"],
      400);

  // None of the refused requests has closed the connection, and the API connection is listed among
  // the streams, so dropping streams has to end it too.
  EXPECT_EQ(Json::parse(Control("/sim/streams"))["connections"].size(), 1U);
  Control("/sim/fault/drop-streams");
  simtest::beast::error_code ec;
  EXPECT_FALSE(ws.Read(&ec));
  EXPECT_TRUE(ec);
}

}  // namespace
