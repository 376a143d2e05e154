// The simulator's listener and HTTP side, driven by libcurl and bare sockets.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sim_control.h"
#include "sim_options.h"
#include "test_sim_net_util.h"

namespace {

using namespace simtest;

TEST(SimOptions, ParsesAndRejects) {
  // Both spellings of a value are covered: as the next argument, and joined with "=" as in
  // --ca-out=ca.pem.
  auto ok = exsim::ParseOptions({"--port",
                                 "9443",
                                 "--tls",
                                 "--ca-out=ca.pem",
                                 "--symbols",
                                 "BTCUSDT,ETHUSDT",
                                 "--tick-ms",
                                 "250",
                                 "--blast",
                                 "1000",
                                 "--blast-rate",
                                 "0.5",
                                 "--legacy-api",
                                 "--ping-interval",
                                 "100",
                                 "--pong-timeout",
                                 "300",
                                 "--listen-key-validity",
                                 "5",
                                 "--connect-limit",
                                 "0",
                                 "--weight-limit",
                                 "0"});
  ASSERT_TRUE(ok.options) << ok.message;
  EXPECT_EQ(ok.options->port, 9443);
  EXPECT_TRUE(ok.options->tls);
  EXPECT_EQ(ok.options->caOut, "ca.pem");
  // The comma-separated value is split into single symbols, in the order given.
  EXPECT_EQ(ok.options->exchange.symbols, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(ok.options->exchange.tickMs, 250);
  EXPECT_EQ(ok.options->blastCount, 1000U);
  EXPECT_DOUBLE_EQ(ok.options->blastRate, 0.5);
  EXPECT_TRUE(ok.options->exchange.legacyApi);
  EXPECT_EQ(ok.options->pongTimeoutMs, 300);
  EXPECT_EQ(ok.options->exchange.listenKeyValiditySeconds, 5);
  // Zero is a legal value for the two limits, while --tick-ms refuses it below.
  EXPECT_EQ(ok.options->connectLimit, 0);
  EXPECT_EQ(ok.options->exchange.requestWeightLimit, 0);
  // With no arguments parsing still succeeds, and the connect limit falls back to 300.
  EXPECT_EQ(exsim::ParseOptions({}).options->connectLimit, 300);

  // The rows mix values out of range (port 70000 is above 65535), values that are no numbers, an
  // unknown option, a list without a symbol, and options lacking their partner, such as --ca-out
  // without --tls or --api-key without --api-secret.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"},   {"--port"},         {"--tick-ms", "0"},        {"--cert", "c.pem", "--tls"},
      {"--ca-out", "x.pem"}, {"--api-key", "k"}, {"--blast-rate", "-1"},    {"--what"},
      {"--symbols", ","},    {"--seed", "x"},    {"--connect-limit", "-1"},
  };
  for (const auto& args : bad) {
    auto parsed = exsim::ParseOptions(args);
    EXPECT_FALSE(parsed.options) << args.front();
    EXPECT_FALSE(parsed.message.empty());
  }
  // A request for help is reported by a flag of its own, apart from the options and the error
  // message.
  EXPECT_TRUE(exsim::ParseOptions({"--help"}).help);
}

// Holds one server and one HTTP client per test. The server is not created until a test calls
// Start, which leaves room to change the options first. Members are destroyed in reverse order, so
// the client goes before the server it talks to.
class SimServerTest : public ::testing::Test {
 protected:
  // The base address is read after the server has started and carries the scheme and port in use.
  // Tests build their URLs from base_, so this call has to come before any request.
  void Start(exsim::Options options = TestOptions()) {
    server_ = std::make_unique<exsim::Server>(std::move(options));
    server_->Start();
    base_ = server_->HttpBase();
  }
  std::unique_ptr<exsim::Server> server_;
  std::string base_;
  // Shared by the requests of a test, so they can reuse a kept-alive connection.
  Http http_;
};

TEST_F(SimServerTest, RestRoundTripOnOneKeptAliveConnection) {
  Start();
  auto ping = http_.Fetch(base_ + "/api/v3/ping");
  ASSERT_EQ(ping.code, CURLE_OK);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{}");
  EXPECT_NE(ping.headers.find("Content-Type: application/json"), std::string::npos) << ping.headers;

  auto time = http_.Fetch(base_ + "/api/v3/time");
  EXPECT_EQ(time.status, 200);
  // Counts the connections opened for this one request; zero proves that the server kept the first
  // one open.
  EXPECT_EQ(time.newConnections, 0) << "the second request should reuse the connection";
  EXPECT_TRUE(Json::parse(time.body).contains("serverTime")) << time.body;

  auto info = http_.Fetch(base_ + "/api/v3/exchangeInfo");
  EXPECT_EQ(info.status, 200);
  EXPECT_TRUE(Json::parse(info.body).contains("symbols"));

  auto unknown = http_.Fetch(base_ + "/no/such/path");
  EXPECT_EQ(unknown.status, 404);
}

TEST_F(SimServerTest, TlsWithTheGeneratedCertificate) {
  auto caFile =
      (std::filesystem::temp_directory_path() / ("exsim-ca-" + std::to_string(::getpid()) + ".pem")).string();
  // The server writes its generated certificate to caOut, and the clients below load that file as
  // their trusted root. The process id in the name keeps parallel runs apart.
  auto options = TestOptions();
  options.tls = true;
  options.caOut = caFile;
  Start(options);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  ASSERT_EQ(base_.rfind("https://127.0.0.1:", 0), 0U);

  auto verified = http_.Fetch(base_ + "/api/v3/ping", "GET", {}, {}, caFile);
  EXPECT_EQ(verified.code, CURLE_OK) << curl_easy_strerror(verified.code);
  EXPECT_EQ(verified.status, 200);
  // libcurl also compares the host in the URL with the certificate, so the certificate must cover
  // the name localhost as well as the address 127.0.0.1.
  auto byName = http_.Fetch("https://localhost:" + std::to_string(server_->Port()) + "/api/v3/ping", "GET",
                            {}, {}, caFile);
  EXPECT_EQ(byName.code, CURLE_OK) << curl_easy_strerror(byName.code);
  // Without the file the system store does not know the certificate.
  EXPECT_EQ(http_.Fetch(base_ + "/api/v3/ping").code, CURLE_PEER_FAILED_VERIFICATION);

  // The WebSocket client goes through OpenSSL directly, so it needs its own context with the same
  // root and with peer verification switched on.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(caFile);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  WssClient client(server_->Port(), "/ws/btcusdt@ticker", false, ctx);
  auto ticker = client.ReadJson();
  EXPECT_EQ(ticker.value("e", ""), "24hrTicker");

  // A cut mid-frame ends the TLS connection without close_notify.
  http_.Fetch(base_ + "/sim/fault/cut-frame", "GET", {}, {}, caFile);
  beast::error_code ec;
  // Frames sent before the cut may still arrive, so reading goes on until a read fails and leaves
  // its reason in ec.
  while (client.Read(&ec)) {
  }
  // Asio reports stream_truncated when the peer goes away without close_notify; an orderly TLS
  // shutdown would give a different error.
  EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();
  std::filesystem::remove(caFile);
}

TEST_F(SimServerTest, BadInputGetsAnAnswerOrACloseAndServingGoesOn) {
  Start();
  struct Case {
    const char* name;
    std::string bytes;
    const char* expectedStatus;  // nullptr: a close without answer is fine too
  };
  // The oversized header carries 9,000 bytes against a limit of 8,192. The oversized body is
  // merely announced: Content-Length says 2,000,000, above 1,048,576, and no body follows, so the
  // 413 has to come from the head alone.
  const std::vector<Case> cases = {
      {"garbage", "\x16\x03\x01 hello there\r\n\r\n", "400"},
      {"bad version", "GET / HTTP/9\r\n\r\n", "400"},
      {"header over 8 KiB",
       "GET /api/v3/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", "431"},
      {"body over 1 MiB", "POST /api/v3/order HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n", "413"},
      {"unknown method", "BREW /api/v3/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a new connection, since the server is expected to close the one that carried
    // broken input.
    RawConn conn(server_->Port());
    conn.Send(c.bytes);
    std::string answer = conn.ReceiveUntil("\r\n\r\n");
    if (c.expectedStatus) {
      // "HTTP/1.1 " is 9 characters and the status 3, hence the first 12.
      EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.expectedStatus)
          << c.name << ": " << answer;
    }
    // No request with a broken head may leave the connection half-parsed.
    if (std::string(c.name) != "unknown method") {
      // The text "never" is not expected in any answer, so this call reads on until the server
      // closes or five seconds pass.
      conn.ReceiveUntil("never", std::chrono::seconds(5));
      EXPECT_TRUE(conn.closed()) << c.name;
    }
  }
  // A request without a Host header is served.
  RawConn bare(server_->Port());
  bare.Send("GET /api/v3/ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bare.ReceiveUntil("{}").substr(0, 15), "HTTP/1.1 200 OK");
  // After all the broken input an ordinary client must still be served.
  EXPECT_EQ(http_.Fetch(base_ + "/api/v3/ping").status, 200);
}

TEST_F(SimServerTest, RecordsRequestsAsReceived) {
  auto recordFile =
      (std::filesystem::temp_directory_path() / ("exsim-rec-" + std::to_string(::getpid()) + ".jsonl"))
          .string();
  // A file left by an earlier process with the same id could otherwise supply the first line read
  // below.
  std::filesystem::remove(recordFile);
  auto options = TestOptions();
  options.recordFile = recordFile;
  Start(options);
  // The two clock readings enclose the request, so the recorded time of receipt must fall strictly
  // between them.
  const std::int64_t sent = exsim::MonotonicNanos();
  // The parameters are split between query and body to show that the record keeps the two apart.
  // The answer is not looked at: the record is about what arrived, not whether the exchange
  // accepted it.
  http_.Fetch(base_ + "/api/v3/order?symbol=BTCUSDT", "POST", "side=BUY&type=MARKET", {"X-MBX-APIKEY: AbC"});
  const std::int64_t answered = exsim::MonotonicNanos();
  auto record = http_.Fetch(base_ + "/sim/requests");
  ASSERT_EQ(record.status, 200);
  std::vector<Json> lines;
  std::istringstream in(record.body);
  // The record comes as JSON lines, one object per request.
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 1U) << record.body;  // control requests are not recorded
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["target"], "/api/v3/order?symbol=BTCUSDT");
  EXPECT_EQ(lines[0]["body"], "side=BUY&type=MARKET");
  // Headers are recorded as pairs of name and value with their letter case kept. dump() without
  // arguments writes no blanks, so the compact text can be searched for directly.
  EXPECT_NE(lines[0]["headers"].dump().find(R"(["X-MBX-APIKEY","AbC"])"), std::string::npos)
      << lines[0].dump();
  // When its last byte was read, on the clock a client here reads too.
  EXPECT_GT(lines[0]["receivedMonoNs"].get<std::int64_t>(), sent);
  EXPECT_LT(lines[0]["receivedMonoNs"].get<std::int64_t>(), answered);

  std::ifstream file(recordFile);
  std::string fileLine;
  // The server is still running here, so the line must have reached the file by the time the
  // request was answered, not at shutdown.
  ASSERT_TRUE(std::getline(file, fileLine));
  EXPECT_EQ(Json::parse(fileLine)["target"], "/api/v3/order?symbol=BTCUSDT");

  // DELETE empties the record. The fetch that follows leaves no trace of its own, so the body is
  // truly empty.
  http_.Fetch(base_ + "/sim/requests", "DELETE");
  EXPECT_EQ(http_.Fetch(base_ + "/sim/requests").body, "");
  std::filesystem::remove(recordFile);
}

TEST_F(SimServerTest, RestFaults) {
  Start();
  // next: one answer replaced, the one after is the exchange's again.
  auto set =
      http_.Fetch(base_ + "/sim/fault/next?status=503", "POST", R"({"code":-1001,"msg":"Internal error."})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto faulted = http_.Fetch(base_ + "/api/v3/ping");
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, R"({"code":-1001,"msg":"Internal error."})");
  EXPECT_EQ(http_.Fetch(base_ + "/api/v3/ping").status, 200);

  // delay
  http_.Fetch(base_ + "/sim/fault/delay?ms=400");
  // Timing starts after the delay is set, so it covers the ping alone. The steady clock does not
  // jump when the system time is adjusted.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(http_.Fetch(base_ + "/api/v3/ping").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));

  // refuse: accepted and closed at once, then served again after the reset.
  http_.Fetch(base_ + "/sim/fault/refuse?seconds=60");
  // A new client is needed because the fault hits new connections; http_ still holds its open one
  // and could not show the refusal.
  Http fresh;
  EXPECT_NE(fresh.Fetch(base_ + "/api/v3/ping").code, CURLE_OK);
  RawConn refused(server_->Port());
  // A bare socket shows what libcurl's error code hides: the connection is accepted and then
  // closed by the server.
  refused.Receive(std::chrono::seconds(5));
  EXPECT_TRUE(refused.closed());
  http_.Fetch(base_ + "/sim/reset-faults");  // the kept-alive control connection still works
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(fresh.Fetch(base_ + "/api/v3/ping").status, 200);
  // The reset must also leave no delay behind: with the 400 ms from above still in force this
  // answer would be too late.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));

  // clock: the exchange's time moves by the offset.
  auto systemMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  ASSERT_EQ(http_.Fetch(base_ + "/sim/clock?offsetMs=60000").status, 200);
  auto serverTime = Json::parse(http_.Fetch(base_ + "/api/v3/time").body)["serverTime"].get<std::int64_t>();
  // The offset is 60,000 ms and the bound 50,000, which leaves ten seconds of slack. The local
  // time is read after the answer, so a slow round trip shrinks the difference.
  EXPECT_GT(serverTime, systemMs() + 50000);

  // bad control input and unknown control paths
  EXPECT_EQ(http_.Fetch(base_ + "/sim/fault/delay?ms=soon").status, 400);
  // A known control path with an unusable value gives 400, as with a status of 42 or an unknown
  // venue; a control path that does not exist gives 404.
  EXPECT_EQ(http_.Fetch(base_ + "/sim/fault/next?status=42").status, 400);
  EXPECT_EQ(http_.Fetch(base_ + "/sim/price?symbol=BTCUSDT&price=1&venue=moon").status, 400);
  EXPECT_EQ(http_.Fetch(base_ + "/sim/nothing").status, 404);
}

TEST_F(SimServerTest, ExchangeErrorsCarryTheExchangeBodies) {
  Start();
  struct Case {
    const char* query;
    long status;
    int code;
    const char* retryAfter;  // nullptr: no such header
  };
  // Without a code in the query the status decides it: 503 gives -1001, 408 gives -1007, 429 and
  // 418 give -1003. An explicit code wins, as in the second row. Retry-After comes with 429 and
  // 418, and is "1" when the query does not set it.
  const Case cases[] = {
      {"status=503", 503, -1001, nullptr}, {"status=500&code=-1007", 500, -1007, nullptr},
      {"status=408", 408, -1007, nullptr}, {"status=429&retryAfter=7", 429, -1003, "7"},
      {"status=418", 418, -1003, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_EQ(http_.Fetch(base_ + "/sim/fault/exchange-error?" + c.query).status, 200);
    // One ping uses up the fault set just before, so each round starts from a server that answers
    // normally.
    auto answer = http_.Fetch(base_ + "/api/v3/ping");
    EXPECT_EQ(answer.status, c.status);
    Json body = Json::parse(answer.body);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_FALSE(body["msg"].get<std::string>().empty());
    if (c.retryAfter != nullptr) {
      EXPECT_NE(answer.headers.find(std::string("Retry-After: ") + c.retryAfter), std::string::npos)
          << answer.headers;
    } else {
      EXPECT_EQ(answer.headers.find("Retry-After"), std::string::npos);
    }
  }
  // The fault of the last row is spent too: the plain empty object is back.
  EXPECT_EQ(Json::parse(http_.Fetch(base_ + "/api/v3/ping").body), Json::object());
  // A status or code this fault does not offer is refused when it is set, not when the next
  // request arrives.
  EXPECT_EQ(http_.Fetch(base_ + "/sim/fault/exchange-error?status=404").status, 400);
  EXPECT_EQ(http_.Fetch(base_ + "/sim/fault/exchange-error?status=503&code=-2").status, 400);

  // path: other requests pass; executed: the exchange acts, only the answer is lost.
  const std::vector<std::string> key{"X-MBX-APIKEY: " + server_->GetExchange().Config().apiKey};
  // A listen key has to exist first, as the loop deletes it and then tries to renew it.
  ASSERT_EQ(http_.Fetch(base_ + "/fapi/v1/listenKey", "POST", {}, key).status, 200);
  // The order matters. In the first round the DELETE is lost without effect, so the key lives on
  // for the second, where it is really deleted behind the same 502.
  for (const bool executed : {false, true}) {
    SCOPED_TRACE(executed ? "executed" : "not executed");
    http_.Fetch(base_ + "/sim/fault/exchange-error?status=502&path=/fapi/v1/listenKey" +
                (executed ? "&executed=1" : ""));
    // A request to another path passes untouched and does not use up the fault waiting for the
    // listen key.
    EXPECT_EQ(http_.Fetch(base_ + "/api/v3/ping").status, 200);
    auto lost = http_.Fetch(base_ + "/fapi/v1/listenKey", "DELETE", {}, key);
    EXPECT_EQ(lost.status, 502);
    EXPECT_EQ(Json::parse(lost.body)["msg"],
              "Internal error; unable to process your request. Please try again.");
    // The renewal reveals what the 502 hid: 200 means the key is still there, 400 that the DELETE
    // was carried out.
    EXPECT_EQ(http_.Fetch(base_ + "/fapi/v1/listenKey", "PUT", {}, key).status, executed ? 400 : 200);
  }
}

#ifdef EXCHANGE_SIM_BINARY
// Runs the real program as a child process with its standard output on a pipe, takes the port from
// what it prints, makes one request and then asks it to stop.
TEST(SimBinary, PrintsTheListeningLineAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child turns its standard output into the pipe and becomes the simulator. If execl returns,
  // it has failed, and _exit ends the copy at once without running the test program's own exit
  // handlers.
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(EXCHANGE_SIM_BINARY, EXCHANGE_SIM_BINARY, "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // Waits for a complete line, as a read may end in the middle of the port number. back() is
  // reached once "listening" has been found, so the text is not empty there. The parent has closed
  // its write end, so a child that dies early shows up as end of file, not as a hang.
  while (text.find("listening") == std::string::npos || text.back() != '\n') {
    pollfd p{out[0], POLLIN, 0};
    // The 20 seconds apply to each wait, not to the loop as a whole.
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto at = text.find("exchange-sim listening http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("exchange-sim api-key "), std::string::npos);
  // The searched text is 40 characters long, so the port begins right after it; stoi stops at the
  // first character that is no digit. The child was started with port 0, so the number is known
  // from this line alone.
  unsigned short port = static_cast<unsigned short>(std::stoi(text.substr(at + 40)));
  EXPECT_NE(text.find(" ws://127.0.0.1:" + std::to_string(port)), std::string::npos) << text;
  Http http;
  EXPECT_EQ(http.Fetch("http://127.0.0.1:" + std::to_string(port) + "/api/v3/ping").status, 200);

  ::kill(child, SIGTERM);
  int status = 0;
  // Blocks until the child is gone and collects its status, so no zombie process remains.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // By default SIGTERM kills a process, and WIFEXITED would then be false. Passing here means the
  // program caught the signal and returned 0 by itself.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[0]);
}
#endif

}  // namespace
