/*
 * Runs the HTTP client against a simulator process and compares both ends: what a call returns,
 * throws or logs, and what the simulator recorded as received. The tests share one simulator, and
 * reading its request list also empties it, so a test that counts requests reads it once
 * beforehand. Failure cases use further peers, such as a silent server, a closed port, a second
 * simulator with a foreign certificate and a real SOCKS5 proxy. Bearer tokens come from a small
 * source class that can answer late, fail or stay silent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "http/kyrHTTP_API.h"
#include "http/kyrHTTP_Client.h"
#include "sim_process.h"

namespace {

using kyrtest::CountOf;
using kyrtest::SimProcess;

SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0"});
  return sim;
}

// Trusts the given root certificate file and makes SetLogSettings callable from the tests. An
// empty file name leaves the simulator's certificate untrusted, which one failure case needs.
class Client : public kyr::TkyrHTTPAPI_client {
 public:
  explicit Client(const std::string& aCaFile) { TLSOptions.RootCertFile = aCaFile; }
  using kyr::TkyrHTTPAPI_client::SetLogSettings;
};

// The steady clock keeps the measured time right even if the system time is changed meanwhile.
long long MillisSince(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aStart)
      .count();
}

TEST(HttpClient, MethodsBodiesAndHeadersAsSent) {
  Client client(Sim().CaFile);
  // The order paths answer 401 without a key; what was sent is what counts here.
  client.OnHTTPAPIException = [](kyr::TkyrHTTPAPI_client*, const std::exception&) {};
  Sim().Requests();
  // An empty value is sent too (a signed request with an empty API key still carries the header).
  const kyr::TkyrHTTPHeaders headers{"X-Test: one two", "X-Empty: "};
  EXPECT_EQ(client.Get(Sim().HttpBase + "/api/v3/ping", &headers), "{}");
  // Replaces the five letters "https" with capitals: the scheme has to be accepted in any case.
  EXPECT_EQ(client.Get("HTTPS" + Sim().HttpBase.substr(5) + "/api/v3/ping"), "{}");
  client.Post(Sim().HttpBase + "/api/v3/order/test", "");
  client.Delete(Sim().HttpBase + "/api/v3/openOrders?symbol=BTCUSDT");
  // The same parameter as in the call before, but as a body instead of in the URL.
  client.Delete(Sim().HttpBase + "/api/v3/openOrders", nullptr, "symbol=BTCUSDT");
  const auto requests = Sim().Requests();
  // An assertion rather than an expectation, because the lines below index up to element 4.
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(SimProcess::Header(requests[0], "X-Test"), "one two");
  EXPECT_EQ(SimProcess::Header(requests[0], "X-Empty"), "");
  EXPECT_EQ(SimProcess::Header(requests[0], "User-Agent"), "Mozilla/5.0 (Skylane 4.5.0)");
  // Headers given to one call must not stick to the client and turn up in the next.
  EXPECT_EQ(SimProcess::Header(requests[1], "X-Test"), "<absent>");
  EXPECT_EQ(requests[2]["method"], "POST");
  EXPECT_EQ(requests[2]["body"], "");
  // An empty POST still states its length, while the DELETE without a body below must send no such
  // header.
  EXPECT_EQ(SimProcess::Header(requests[2], "Content-Length"), "0");
  EXPECT_EQ(requests[3]["method"], "DELETE");
  EXPECT_EQ(SimProcess::Header(requests[3], "Content-Length"), "<absent>");
  EXPECT_EQ(requests[4]["body"], "symbol=BTCUSDT");
}

// The same 401 is looked at twice: without a handler it is thrown; with one, the handler gets the
// exception and the call returns an empty string.
TEST(HttpClient, ErrorStatusRaisesOrGoesToTheHandler) {
  Client client(Sim().CaFile);
  const std::string url = Sim().HttpBase + "/api/v3/account";
  try {
    client.Get(url);
    FAIL() << "no exception";
  } catch (const kyr::TkyrHTTPProtocolException& E) {
    const std::string message = E.what();
    EXPECT_EQ(E.ErrorCode, 401);
    EXPECT_EQ(message.rfind("HTTP/1.1 401", 0), 0U) << message;
    ASSERT_FALSE(E.ErrorMessage.empty());
    // The message is the status line, then ". ", then the body. With a body of 50 characters its
    // last 52 must therefore be the separator and the body.
    EXPECT_EQ(message.substr(message.size() - E.ErrorMessage.size() - 2), ". " + E.ErrorMessage);
    EXPECT_NE(E.ErrorMessage.find("\"code\":-2014"), std::string::npos) << E.ErrorMessage;
  }
  std::string seen;
  client.OnHTTPAPIException = [&seen](kyr::TkyrHTTPAPI_client*, const std::exception& E) { seen = E.what(); };
  EXPECT_EQ(client.Get(url), "");
  EXPECT_NE(seen.find("-2014"), std::string::npos);
}

// Each case fails at a different stage: connecting, waiting for the answer, checking the
// certificate's issuer, checking its name. Just the silent server has received a request, so that
// case alone expects an unknown outcome.
TEST(HttpClient, FailuresAreClearAndBounded) {
  struct TCase {
    std::string Name, URL, Expect;
    std::string RootCert;
    bool Unknown = false;  // the request left: the peer may have carried it out
  };
  kyrtest::SilentServer silent;
  const std::string otherCA = kyrtest::TempPath("other-ca.pem");
  const std::string otherKey = kyrtest::TempPath("other-key.pem");
  // Makes a self-signed certificate for example.test, so the same file serves as the server's
  // certificate and as the root the client trusts.
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=example.test "
      "-addext subjectAltName=DNS:example.test -keyout " +
      otherKey + " -out " + otherCA + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The issuer is trusted in this case, so the host name is the one thing left to object to.
  SimProcess wrongHost({"--cert", otherCA, "--key", otherKey});
  const std::vector<TCase> cases = {
      {"refused", "https://127.0.0.1:" + std::to_string(kyrtest::ClosedPort()) + "/api/v3/ping", "connect",
       Sim().CaFile},
      {"silent", "http://127.0.0.1:" + std::to_string(silent.Port) + "/api/v3/ping", "Timeout", Sim().CaFile,
       true},
      {"untrusted", Sim().HttpBase + "/api/v3/ping", "certificate", ""},
      {"wrong host", wrongHost.HttpBase + "/api/v3/ping", "subject name", otherCA},
  };
  for (const TCase& c : cases) {
    Client client(c.RootCert);
    // Even added up, 2000 + 800 ms stay below the 3000 ms that each case may take.
    client.ConnectionOptions.ConnectTimeout = 2000;
    client.ConnectionOptions.Timeout = 800;
    const auto start = std::chrono::steady_clock::now();
    try {
      client.Get(c.URL);
      ADD_FAILURE() << c.Name << ": no exception";
    } catch (const kyr::TkyrHTTPProtocolException& E) {
      // This type means that an HTTP status came back, and none of these peers may get that far.
      ADD_FAILURE() << c.Name << ": " << E.what();
    } catch (const kyr::TkyrHTTPException& E) {
      EXPECT_NE(std::string(E.what()).find(c.Expect), std::string::npos) << c.Name << ": " << E.what();
      // Checked in both directions: a failure before the request left must not be reported as an
      // unknown outcome either.
      EXPECT_EQ(dynamic_cast<const kyr::TkyrHTTPUnknownOutcomeException*>(&E) != nullptr, c.Unknown)
          << c.Name;
    }
    EXPECT_LT(MillisSince(start), 3000) << c.Name;
  }
}

TEST(HttpClient, SchannelAndProxyOptionsTakeEffect) {
  Client client(Sim().CaFile);
  client.TLSOptions.IOHandler = kyr::iohSChannel;
  // A backend that cannot be used here has to raise an error instead of being quietly replaced by
  // another.
  EXPECT_THROW(client.Get(Sim().HttpBase + "/api/v3/ping"), kyr::TkyrHTTPException);
  Client proxied(Sim().CaFile);
  proxied.ProxyOptions.Enabled = true;
  proxied.ProxyOptions.Host = "127.0.0.1";
  // Nothing listens on this port. The error naming it proves that the client dialled the proxy and
  // did not go straight to the simulator.
  const int proxyPort = kyrtest::ClosedPort();
  proxied.ProxyOptions.Port = proxyPort;
  proxied.ProxyOptions.ProxyType = kyr::pxySocks5;
  try {
    proxied.Post(Sim().HttpBase + "/api/v3/order", "");
    FAIL() << "the proxy was not used";
  } catch (const kyr::TkyrHTTPUnknownOutcomeException& E) {
    FAIL() << "a request that never left: " << E.what();
  } catch (const kyr::TkyrHTTPException& E) {
    EXPECT_NE(std::string(E.what()).find("port " + std::to_string(proxyPort)), std::string::npos) << E.what();
  }
}

// A SOCKS5 proxy with a login (microsocks); the exchange's name is resolved by the proxy.
TEST(HttpClient, ThroughASocks5ProxyWithCredentials) {
  if (std::system("command -v microsocks >/dev/null") != 0) GTEST_SKIP() << "microsocks is not installed";
  const int port = kyrtest::ClosedPort();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", std::to_string(port).c_str(), "-u", "bob",
           "-P", "s3cret", static_cast<char*>(nullptr));
    // Reached just when execlp fails. _exit skips the static destructors and exit handlers the
    // child copied from the test program.
    _exit(127);
  }
  Client client(Sim().CaFile);
  client.ProxyOptions.Enabled = true;
  client.ProxyOptions.Host = "127.0.0.1";
  client.ProxyOptions.Port = port;
  client.ProxyOptions.ProxyType = kyr::pxySocks5;
  client.ProxyOptions.Username = "bob";
  client.ProxyOptions.Password = "s3cret";
  std::string answer;
  // Up to 50 tries with 50 ms between them give the proxy about 2.5 seconds to start listening.
  for (int attempt = 0; attempt < 50 && answer.empty(); ++attempt) {
    try {
      answer = client.Get(Sim().HttpBase + "/api/v3/ping");
    } catch (const kyr::TkyrHTTPException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the proxy is still starting
    }
  }
  EXPECT_EQ(answer, "{}");
  client.ProxyOptions.Password = "wrong";
  // The connection kept from the successful call has already passed the login; a new one makes the
  // proxy check the wrong password.
  client.ConnectionOptions.ReuseConnections = false;
  try {
    client.Post(Sim().HttpBase + "/api/v3/order", "");
    // ADD_FAILURE carries on, whereas FAIL would return here and leave the proxy process running.
    ADD_FAILURE() << "the proxy let a wrong password through";
  } catch (const kyr::TkyrHTTPUnknownOutcomeException& E) {
    ADD_FAILURE() << "refused by the proxy, yet unknown: " << E.what();
  } catch (const kyr::TkyrHTTPException&) {
  }
  kill(pid, SIGTERM);
  // Collects the ended child, which would otherwise remain as a zombie.
  waitpid(pid, nullptr, 0);
}

TEST(HttpClient, WarmConnectionIsReusedAndLoggedOnce) {
  const std::string log = kyrtest::TempPath("warm.log");
  {
    // The inner scope ends the client before the log is read again for its closing line.
    Client client(Sim().CaFile);
    client.SetLogSettings(true, log);
    EXPECT_EQ(client.Get(Sim().HttpBase + "/api/v3/ping"), "{}");
    // Index 2 is right behind the opening brace and quote, so the answer starts with this field.
    EXPECT_EQ(client.Get(Sim().HttpBase + "/api/v3/time").find("serverTime"), 2U);
    EXPECT_EQ(client.IdleConnections(), 1U);
    const std::string text = kyrtest::ReadFile(log);
    EXPECT_EQ(CountOf(text, "Stat Connected.\r\n"), 1U) << text;
    EXPECT_EQ(CountOf(text, "Stat Disconnected."), 0U);
    EXPECT_EQ(CountOf(text, "Sent "), 2U);
    EXPECT_EQ(CountOf(text, "Recv "), 2U);
  }
  // The component's end closes its idle connection.
  EXPECT_EQ(CountOf(kyrtest::ReadFile(log), "Stat Disconnected.\r\n"), 1U);

  const std::string cold = kyrtest::TempPath("cold.log");
  Client client(Sim().CaFile);
  // The counterpart without reuse: two requests must open and close two connections.
  client.ConnectionOptions.ReuseConnections = false;
  client.SetLogSettings(true, cold);
  client.Get(Sim().HttpBase + "/api/v3/ping");
  client.Get(Sim().HttpBase + "/api/v3/ping");
  const std::string text = kyrtest::ReadFile(cold);
  EXPECT_EQ(CountOf(text, "Stat Connected."), 2U);
  EXPECT_EQ(CountOf(text, "Stat Disconnected."), 2U);
  // The answer is logged before its connection closes.
  EXPECT_LT(text.find("Recv "), text.find("Stat Disconnected."));
}

TEST(HttpClient, IdleConnectionsCloseAfterTheTimeOut) {
  Client client(Sim().CaFile);
  client.ConnectionOptions.IdleTimeout = 200;
  client.Get(Sim().HttpBase + "/api/v3/ping");
  EXPECT_EQ(client.IdleConnections(), 1U);
  // Three times the idle limit. No request is made in between, so the connection has to go without
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(client.IdleConnections(), 0U);
}

TEST(HttpClient, LogHoldsBothRequestsAndNoSecret) {
  const std::string log = kyrtest::TempPath("secrets.log");
  Client client(Sim().CaFile);
  client.SetLogSettings(true, log);
  const kyr::TkyrHTTPHeaders key{"X-MBX-APIKEY: " + Sim().ApiKey};
  const std::string listenKey = client.Post(Sim().HttpBase + "/fapi/v1/listenKey", "", &key);
  ASSERT_NE(listenKey.find("listenKey"), std::string::npos);
  // Cuts the value out of the JSON. In {"listenKey":"abc"} the colon is at 12 and the last quote
  // at 17, so 17 - 12 - 2 = 3 characters are taken from index 14.
  const std::string keyValue =
      listenKey.substr(listenKey.find(':') + 2, listenKey.rfind('"') - listenKey.find(':') - 2);
  client.OnHTTPAPIException = [](kyr::TkyrHTTPAPI_client*, const std::exception&) {};
  client.Get(Sim().HttpBase + "/api/v3/account?timestamp=1&signature=0123456789abcdef0123", &key);
  // Sends the listen key in a body, so masking is tested there as well as in headers, the URL and
  // the answer.
  client.Delete(Sim().HttpBase + "/fapi/v1/listenKey", &key, "listenKey=" + keyValue);
  const std::string text = kyrtest::ReadFile(log);
  // request heads, and the one body
  EXPECT_EQ(CountOf(text, "Sent "), 4U);
  EXPECT_NE(text.find("POST /fapi/v1/listenKey"), std::string::npos);
  EXPECT_NE(text.find("GET /api/v3/account?timestamp=1&signature=****"), std::string::npos);
  for (const std::string& secret : {Sim().ApiKey, keyValue, std::string("0123456789abcdef0123")}) {
    ASSERT_GE(secret.size(), 10U);
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The first ten characters must be missing too, so a log that shows a shortened secret also
    // fails. The size check above keeps this prefix meaningful.
    EXPECT_EQ(text.find(secret.substr(0, 10)), std::string::npos) << secret;
  }
}

TEST(HttpClient, LogSwitchedOffWritesNothingMore) {
  const std::string log = kyrtest::TempPath("switch.log");
  kyr::TkyrIdHTTP http;
  http.TLSOptions().RootCertFile = Sim().CaFile;
  http.LogOptions().FileName = log;
  http.SetLog(true);
  http.Get(Sim().HttpBase + "/api/v3/ping");
  const std::string before = kyrtest::ReadFile(log);
  EXPECT_EQ(CountOf(before, "Sent "), 1U);
  http.SetLog(false);
  http.Get(Sim().HttpBase + "/api/v3/ping");
  // Comparing the whole text catches any further line, not just those of the request.
  EXPECT_EQ(kyrtest::ReadFile(log), before);
}

// A token source that answers from its own thread after a while, fails, or never answers.
class TokenSource : public kyr::TkyrHTTPComponentClient_OAuth {
 public:
  enum TMode { Answer, Fail, Never } Mode = Answer;
  // Destroying a std::thread that is still joinable ends the program, and the thread uses this
  // object until it has delivered its token.
  ~TokenSource() override {
    if (FThread.joinable()) FThread.join();
  }
  void Start() override {
    ++Starts;
    // Assigning over a joinable thread would end the program, so an earlier one is finished first.
    if (FThread.joinable()) FThread.join();
    if (Mode == Never) return;
    if (Mode == Fail) {
      // Reported from within Start itself, so the caller must cope with an answer that arrives
      // before Start returns.
      DoAuthTokenError("invalid_client", "unknown client", "");
      return;
    }
    FThread = std::thread([this] {
      // The delay forces the request to wait for the token instead of finding it ready.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      DoAuthToken("Bearer", "tok-123", "");
    });
  }
  std::atomic<int> Starts{0};

 private:
  std::thread FThread;
};

TEST(HttpClient, BearerTokenFromASource) {
  // Declared before the client that points to it, so it is destroyed after the client.
  TokenSource source;
  kyr::TkyrIdHTTP http;
  http.TLSOptions().RootCertFile = Sim().CaFile;
  http.Authentication().Token.OAuth = &source;
  Sim().Requests();
  http.Get(Sim().HttpBase + "/api/v3/ping");
  http.Get(Sim().HttpBase + "/api/v3/ping");
  auto requests = Sim().Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(SimProcess::Header(requests[0], "Authorization"), "Bearer tok-123");
  EXPECT_EQ(SimProcess::Header(requests[1], "Authorization"), "Bearer tok-123");
  // The second request must use the token already obtained instead of starting the source again.
  EXPECT_EQ(source.Starts.load(), 1);

  TokenSource silent;
  silent.Mode = TokenSource::Never;
  kyr::TkyrIdHTTP waiting;
  waiting.TLSOptions().RootCertFile = Sim().CaFile;
  waiting.Authentication().Token.OAuth = &silent;
  waiting.Authentication().Token.ReadTimeout = 150;
  const auto start = std::chrono::steady_clock::now();
  waiting.Get(Sim().HttpBase + "/api/v3/ping");
  // The client waits out its token timeout and then sends the request without an Authorization
  // header.
  EXPECT_GE(MillisSince(start), 150);
  requests = Sim().Requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(SimProcess::Header(requests[0], "Authorization"), "<absent>");

  TokenSource failing;
  failing.Mode = TokenSource::Fail;
  // No root certificate is set here. The token error is the expected text, so it has to come
  // before any certificate check.
  kyr::TkyrIdHTTP refused;
  refused.Authentication().Token.OAuth = &failing;
  try {
    refused.Get(Sim().HttpBase + "/api/v3/ping");
    FAIL() << "no exception";
  } catch (const kyr::Exception& E) {
    EXPECT_STREQ(E.what(), "Error invalid_client. unknown client");
  }
}

TEST(HttpClient, CallsFromSeveralThreadsOnOneComponent) {
  const std::string log = kyrtest::TempPath("threads.log");
  Client client(Sim().CaFile);
  client.SetLogSettings(true, log);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (client.Get(Sim().HttpBase + "/api/v3/ping") == "{}") ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads with 15 calls each. The joins above must come first, or the count could still be
  // growing.
  EXPECT_EQ(good.load(), 60);
  EXPECT_LE(client.IdleConnections(), 4U);
  const std::string text = kyrtest::ReadFile(log);
  EXPECT_EQ(CountOf(text, "Sent "), 60U);
  // At most 4 calls run at once, so with reuse no more than 4 connections are ever needed for the
  // 60 requests.
  EXPECT_LE(CountOf(text, "Stat Connected."), 4U);
}

}  // namespace
