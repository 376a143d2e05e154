// Requests whose answer is lost on the way back, through a keep-alive relay in front of the simulator:
// an order, a cancel or a new listen key goes out once and ends as an unknown outcome.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "http/kyrHTTP_API.h"
#include "sim_process.h"

namespace {

using kyrtest::SimProcess;

// One simulator serves every test of this program: the static starts it at the first call and
// keeps it until the program ends. The relay reads and forwards plain text, so this simulator has
// to be reached without TLS.
SimProcess& Sim() {
  static SimProcess sim({"--weight-limit", "0"}, false);
  return sim;
}

// What the client gets in place of the answer: an orderly end without a byte, a TCP reset, the
// whole head with no body, or the head with half the body.
enum class TLoss { Close, Reset, AfterHeaders, MidBody };

const char* LossName(TLoss aLoss) {
  switch (aLoss) {
    case TLoss::Close:
      return "closed";
    case TLoss::Reset:
      return "reset";
    case TLoss::AfterHeaders:
      return "cut after the headers";
    case TLoss::MidBody:
      return "cut mid-body";
  }
  return "";
}

// send may take just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a vanished peer
// into an error instead of a SIGPIPE that would end the test program. On an error the remaining
// bytes are dropped silently; Serve notices the dead peer at its next read.
void SendAll(int aFd, std::string_view aData) {
  while (!aData.empty()) {
    const ssize_t n = send(aFd, aData.data(), aData.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    aData.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A keep-alive HTTP relay to 127.0.0.1:aUpstreamPort, one upstream connection per client connection.
// The first answer to a request whose request line starts with aTrigger is lost in the given way, and
// its client connection ends; everything else passes.
class LossRelay {
 public:
  // The address keeps port 0, so the kernel picks a free port, which getsockname then reads back
  // into Port. The thread starts last because Accept uses the listening socket.
  LossRelay(int aUpstreamPort, TLoss aLoss, std::string aTrigger)
      : FUpstreamPort(aUpstreamPort), FLoss(aLoss), FTrigger(std::move(aTrigger)) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FListen, 8) != 0)
      throw std::runtime_error("listen failed");
    socklen_t length = sizeof address;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
  }
  // The order matters. Joining the acceptor first means no thread can be added to FConnections
  // while it is walked. Serve does not take FLock, so holding it during the joins cannot deadlock.
  // The listening socket closes last, since Accept polls it.
  ~LossRelay() {
    FStop = true;
    FAcceptor.join();
    std::lock_guard<std::mutex> guard(FLock);
    for (std::thread& thread : FConnections) thread.join();
    close(FListen);
  }
  LossRelay(const LossRelay&) = delete;
  LossRelay& operator=(const LossRelay&) = delete;

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port); }
  // The number (from 1) of the client connection whose answer was lost; 0 before.
  int LostOn() const { return FLostOn; }

  int Port = 0;

 private:
  void Accept() {
    // The 20 ms poll bounds how long a stop goes unnoticed; a blocking accept could hold up the
    // destructor's join forever.
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> guard(FLock);
      // Finished threads stay in the vector until the destructor, so its size counts all
      // connections so far and the first client gets number 1.
      const int number = static_cast<int>(FConnections.size()) + 1;
      FConnections.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  // One whole message (Content-Length framing) from aFd into aMessage; aHeaderEnd is the size of its
  // head. False when the peer ends first or the relay stops.
  bool ReadMessage(int aFd, std::string& aPending, std::string& aMessage, std::size_t& aHeaderEnd) const {
    while (!FStop) {
      const std::size_t end = aPending.find("\r\n\r\n");
      if (end != std::string::npos) {
        aHeaderEnd = end + 4;
        std::string head = aPending.substr(0, aHeaderEnd);
        // Header names are case-insensitive, so the search runs on a lower-case copy; the message
        // itself is passed on unchanged.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        // The searched text is 17 characters with its line break, so stoul starts right behind the
        // colon, skips the blank and stops at the line end. Without the header the length stays 0
        // and the message ends with its head.
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
          length = std::stoul(head.substr(at + 17));
        // With a head of 120 bytes and Content-Length 2, the message is complete at 122 bytes.
        // Whatever follows stays in aPending for the next call.
        if (aPending.size() >= aHeaderEnd + length) {
          aMessage = aPending.substr(0, aHeaderEnd + length);
          aPending.erase(0, aHeaderEnd + length);
          return true;
        }
      }
      pollfd p{aFd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[16384];
      const ssize_t n = read(aFd, buffer, sizeof buffer);
      // 0 is the peer's orderly end, a negative value an error; a partly received message is given
      // up in both cases.
      if (n <= 0) return false;
      aPending.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Requests and answers strictly alternate on a connection. When either side ends, both sockets
  // are closed, so the client cannot go on over half a relay.
  void Serve(int aClient, int aNumber) {
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(FUpstreamPort));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string fromClient, fromUpstream, request, answer;
      std::size_t head = 0;
      while (ReadMessage(aClient, fromClient, request, head)) {
        // The prefix test comes first, so a warm-up ping does not use up the loss. The exchange
        // then lets exactly one matching request lose its answer, even with several connections at
        // once; a repeat passes.
        const bool lose = request.rfind(FTrigger, 0) == 0 && !FLost.exchange(true);
        SendAll(upstream, request);
        // The answer is read in full before anything is lost, so the simulator has already handled
        // the request. head now holds the size of the answer's head, which the cuts below rely on.
        if (!ReadMessage(upstream, fromUpstream, answer, head)) break;
        if (!lose) {
          SendAll(aClient, answer);
          continue;
        }
        // Set before the client's connection ends, so a test that has seen the failure also reads
        // the number.
        FLostOn = aNumber;
        if (FLoss == TLoss::Reset) {
          // Lingering with a time of zero makes the close below send a reset instead of an orderly
          // end.
          const linger abort{1, 0};
          setsockopt(aClient, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (FLoss == TLoss::AfterHeaders) {
          SendAll(aClient, std::string_view(answer).substr(0, head));
        } else if (FLoss == TLoss::MidBody) {
          // With a head of 120 bytes and a body of 50, 145 bytes go out, fewer than Content-Length
          // promises.
          SendAll(aClient, std::string_view(answer).substr(0, head + (answer.size() - head) / 2));
        }
        break;
      }
    }
    close(upstream);
    close(aClient);
  }

  int FUpstreamPort;
  TLoss FLoss;
  std::string FTrigger;
  // These three are atomic because the test's thread, the acceptor and the connection threads
  // touch them without FLock.
  std::atomic<bool> FStop{false};
  std::atomic<bool> FLost{false};
  std::atomic<int> FLostOn{0};
  int FListen = -1;
  std::thread FAcceptor;
  std::mutex FLock;  // FConnections
  std::vector<std::thread> FConnections;
};

// The signature covers the query including its timestamp, so it is computed last and nothing may
// be changed afterwards. aQuery must not be empty, as the timestamp is joined with "&".
std::string Signed(std::string aQuery) {
  aQuery += "&timestamp=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  std::string signature;
  kyr::AppendHMACSHA256(signature, aQuery, Sim().ApiSecret);
  return aQuery + "&signature=" + signature;
}

std::size_t CountRequests(const std::vector<nlohmann::json>& aRequests, const std::string& aMethod,
                          const std::string& aPath) {
  std::size_t count = 0;
  for (const nlohmann::json& request : aRequests) {
    const std::string target = request["target"];
    // The query is cut off and the rest compared whole, so "/api/v3/order/test" does not count as
    // "/api/v3/order". Without a "?" the whole target is the path.
    if (request["method"] == aMethod && target.substr(0, target.find('?')) == aPath) ++count;
  }
  return count;
}

struct TRequestCase {
  const char* Name;
  std::string Method, Path, Query;  // Query: a fresh order's client id replaces "{id}"
};

// Each of the 4 losses meets each of the 5 requests, with a new relay and client every time, so
// the trigger is unused and connection numbers restart at 1.
TEST(HttpAnswerLoss, NonIdempotentRequestsGoOutOnceAndEndUnknown) {
  const std::vector<TRequestCase> requests = {
      {"spot market order", "POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.001"},
      {"spot limit order", "POST", "/api/v3/order",
       "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.001&price=20000"},
      {"USD-M market order", "POST", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.002"},
      {"spot cancel", "DELETE", "/api/v3/order", "symbol=BTCUSDT&origClientOrderId={id}"},
      {"USD-M listen key", "POST", "/fapi/v1/listenKey", ""},
  };
  const kyr::TkyrHTTPHeaders key{"X-MBX-APIKEY: " + Sim().ApiKey};
  int orders = 0;
  for (const TLoss loss : {TLoss::Close, TLoss::Reset, TLoss::AfterHeaders, TLoss::MidBody}) {
    for (const TRequestCase& c : requests) {
      SCOPED_TRACE(std::string(c.Name) + ", answer " + LossName(loss));
      LossRelay relay(std::stoi(Sim().Port), loss, c.Method + " " + c.Path);
      kyr::TkyrHTTPAPI_client client;
      // The request under test goes out on a warm connection, where libcurl would resend it.
      ASSERT_EQ(client.Get(relay.Base() + "/api/v3/ping"), "{}");
      std::string query = c.Query;
      // A cancel needs an open order of its own. It is placed through the same relay, whose
      // trigger is the DELETE here, so this POST is answered normally.
      if (const std::size_t at = query.find("{id}"); at != std::string::npos) {
        const std::string id = "loss" + std::to_string(++orders);
        client.Post(relay.Base() + "/api/v3/order",
                    Signed("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.001&price=20000&"
                           "newClientOrderId=" +
                           id),
                    &key);
        query.replace(at, 4, id);
      }
      // Signed after the id is filled in, because the signature covers it.
      if (!query.empty()) query = Signed(query);
      // Drops what was recorded so far, so the count below starts with the request under test.
      Sim().Requests();
      try {
        if (c.Method == "POST") {
          client.Post(relay.Base() + c.Path, query, &key);
        } else {
          client.Delete(relay.Base() + c.Path + "?" + query, &key);
        }
        ADD_FAILURE() << "the lost answer went unnoticed";
      } catch (const kyr::TkyrHTTPUnknownOutcomeException&) {
      } catch (const kyr::TkyrHTTPException& E) {
        ADD_FAILURE() << "a known failure: " << E.what();
      }
      // A silent resend would show up as 2: the relay passes the second try.
      EXPECT_EQ(CountRequests(Sim().Requests(), c.Method, c.Path), 1U);
      // Connection 1 is the one the ping opened, which proves the request really went out on the
      // warm connection.
      EXPECT_EQ(relay.LostOn(), 1);
      // The component goes on with a fresh connection.
      EXPECT_EQ(client.Get(relay.Base() + "/api/v3/ping"), "{}");
    }
  }
}

TEST(HttpAnswerLoss, FreshConnectionAndIdempotentRequests) {
  const kyr::TkyrHTTPHeaders key{"X-MBX-APIKEY: " + Sim().ApiKey};
  {
    // Without a warm connection libcurl does not resend; the outcome is just as open.
    LossRelay relay(std::stoi(Sim().Port), TLoss::Close, "POST /api/v3/order");
    kyr::TkyrHTTPAPI_client client;
    client.ConnectionOptions.ReuseConnections = false;
    Sim().Requests();
    EXPECT_THROW(client.Post(relay.Base() + "/api/v3/order",
                             Signed("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.001"), &key),
                 kyr::TkyrHTTPUnknownOutcomeException);
    EXPECT_EQ(CountRequests(Sim().Requests(), "POST", "/api/v3/order"), 1U);
  }
  for (const TLoss loss : {TLoss::Close, TLoss::Reset}) {
    // A GET on a connection that died unanswered is sent again, as before.
    LossRelay relay(std::stoi(Sim().Port), loss, "GET /api/v3/time");
    kyr::TkyrHTTPAPI_client client;
    ASSERT_EQ(client.Get(relay.Base() + "/api/v3/ping"), "{}");
    Sim().Requests();
    EXPECT_NE(client.Get(relay.Base() + "/api/v3/time").find("serverTime"), std::string::npos)
        << LossName(loss);
    // The simulator saw both tries: the first, whose answer was lost, and the repeat, which the
    // relay let through.
    EXPECT_EQ(CountRequests(Sim().Requests(), "GET", "/api/v3/time"), 2U) << LossName(loss);
  }
  // A request that never left stays a plain failure.
  kyr::TkyrHTTPAPI_client client;
  try {
    client.Post("http://127.0.0.1:" + std::to_string(kyrtest::ClosedPort()) + "/api/v3/order", "x", &key);
    FAIL() << "no exception";
  } catch (const kyr::TkyrHTTPUnknownOutcomeException& E) {
    // The unknown outcome has to be caught before its base class, or it would pass as a plain
    // failure.
    FAIL() << E.what();
  } catch (const kyr::TkyrHTTPException& E) {
    EXPECT_NE(std::string(E.what()).find("connect"), std::string::npos) << E.what();
  }
}

}  // namespace
