// The client against peers that misbehave during the opening handshake: one that never answers, one that
// refuses with a wait, one whose answer header never ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_ws_client_support.h"
#include "websocket/kyrWebSocket.h"

using namespace kyr;
using namespace kyrtest;

namespace {

std::string LocalURL(int aPort) {
  return "ws://127.0.0.1:" + std::to_string(aPort) + "/";
}

// Everything a peer received after the request's empty line, until the client closed TCP.
struct TAfterRequest {
  std::mutex Lock;
  std::string Bytes;
  std::atomic<bool> Closed{false};

  void Serve(int aFd) {
    if (ReadRequest(aFd).empty()) return;
    char buf[256];
    for (;;) {
      const ssize_t n = ::recv(aFd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard guard(Lock);
      Bytes.append(buf, static_cast<std::size_t>(n));
    }
    Closed.store(true);
  }
  std::string Get() {
    std::lock_guard guard(Lock);
    return Bytes;
  }
};

}  // namespace

// A handshake that never completed ends with TCP alone (RFC 6455 4.1: nothing goes out before the answer),
// whether the client gives up by its read time-out or by being switched off after Connect's time-out.
TEST(WSClientHandshakeFaults, TimedOutHandshakeSendsNothingAfterTheRequest) {
  struct TCase {
    const char* Name;
    bool CleanDisconnect;
    int ReadTimeout;
  };
  for (const TCase& c : {TCase{"deactivated", false, -1}, TCase{"deactivated, clean", true, -1},
                         TCase{"read time-out", false, 400}, TCase{"read time-out, clean", true, 400}}) {
    SCOPED_TRACE(c.Name);
    TAfterRequest peer;
    TScriptedServer server([&](int aFd) { peer.Serve(aFd); });
    TkyrWebSocketClient client;
    client.SetNotifyEvents(neNoSync);
    client.Options.CleanDisconnect = c.CleanDisconnect;
    client.ReadTimeout = c.ReadTimeout;
    client.SetURL(LocalURL(server.Port()));
    EXPECT_FALSE(client.Connect(600));
    client.Disconnect(2000);
    EXPECT_TRUE(WaitUntil([&] { return peer.Closed.load(); }, 3000));
    EXPECT_EQ(peer.Get(), "");
  }
}

// An answer whose header never ends is refused once it passes the bound, with a message that says so.
TEST(WSClientHandshakeFaults, EndlessAnswerHeaderIsReportedAsTooLong) {
  for (const bool oneLine : {true, false}) {
    SCOPED_TRACE(oneLine ? "one 10 MB line" : "many short lines");
    TScriptedServer server([&](int aFd) {
      if (ReadRequest(aFd).empty()) return;
      SendAll(aFd, "HTTP/1.1 101 Switching Protocols\r\nX-Long: ");
      const std::string chunk = oneLine ? std::string(64 * 1024, 'a') : std::string(4096, 'a') + "\r\nX: ";
      for (int i = 0; i < 160 && !server.Stopping(); ++i) SendAll(aFd, chunk);
      DrainUntilClosed(aFd);
    });
    std::mutex lock;
    std::vector<std::string> exceptions;
    TkyrWebSocketClient client;
    client.SetNotifyEvents(neNoSync);
    client.OnException = [&](TkyrWSConnection*, const std::exception& E) {
      std::lock_guard guard(lock);
      exceptions.emplace_back(E.what());
    };
    client.SetURL(LocalURL(server.Port()));
    EXPECT_FALSE(client.Connect(5000));
    client.Disconnect(2000);
    std::lock_guard guard(lock);
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_NE(exceptions[0].find("header is too long"), std::string::npos) << exceptions[0];
  }
}

TEST(WSClientWatchDogBackOff, ScheduleStartsAtOnceDoublesAndStaysWithinTheInterval) {
  struct TCase {
    int Step;
    int IntervalMs;
    double Jitter;
    int Expected;
  };
  for (const TCase& c :
       {TCase{0, 10000, 0.5, 0}, TCase{1, 10000, 0.5, 500}, TCase{2, 10000, 0.5, 1000},
        TCase{3, 10000, 0.5, 2000}, TCase{4, 10000, 0.5, 4000}, TCase{5, 10000, 0.5, 8000},
        TCase{6, 10000, 0.5, 10000}, TCase{1000, 10000, 1.0, 10000}, TCase{1, 10000, 0.0, 400},
        TCase{1, 10000, 1.0, 600}, TCase{2, 800, 1.0, 800}, TCase{3, 1000, 0.0, 1000}, TCase{1, 0, 0.5, 0}}) {
    EXPECT_EQ(WatchDogDelay(c.Step, c.IntervalMs, c.Jitter), c.Expected)
        << "step " << c.Step << ", interval " << c.IntervalMs << ", jitter " << c.Jitter;
  }
}

TEST(WSClientWatchDogBackOff, RetryAfterInSecondsOrAsADate) {
  // 2026-01-01 00:00:00 UTC
  const auto now = std::chrono::system_clock::from_time_t(1767225600);
  struct TCase {
    const char* Value;
    int Expected;
  };
  for (const TCase& c : {TCase{"120", 120000}, TCase{" 0 ", 0}, TCase{"99999999999999999999", 259200000},
                         TCase{"Thu, 01 Jan 2026 00:00:30 GMT", 30000},
                         TCase{"Wed, 31 Dec 2025 23:00:00 GMT", 0}, TCase{"", -1}, TCase{"-5", -1},
                         TCase{"1.5", -1}, TCase{"soon", -1}, TCase{"Thu, 01 Jan 2026 00:00:30 GMT x", -1}}) {
    EXPECT_EQ(ParseRetryAfter(c.Value, now), c.Expected) << c.Value;
  }
}

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Records when each connection was accepted.
struct TAcceptTimes {
  std::mutex Lock;
  std::vector<std::int64_t> Times;
  int Add() {
    std::lock_guard guard(Lock);
    Times.push_back(NowMs());
    return static_cast<int>(Times.size());
  }
  std::vector<std::int64_t> Get() {
    std::lock_guard guard(Lock);
    return Times;
  }
};

}  // namespace

// The first attempt after a loss starts at once, not one interval later; a connection that keeps ending at
// once is reopened with growing waits.
TEST(WSClientWatchDogBackOff, LostConnectionIsReopenedAtOnceThenWithGrowingWaits) {
  TAcceptTimes accepts;
  std::atomic<std::int64_t> lostAt{0};
  TScriptedServer server([&](int aFd) {
    accepts.Add();
    const std::string request = ReadRequest(aFd);
    if (request.empty()) return;
    SendAll(aFd, Answer101(request));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::shutdown(aFd, SHUT_RDWR);
  });
  std::atomic<int> disconnects{0};
  TkyrWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.OnDisconnect = [&](TkyrWSConnection*, int) {
    if (++disconnects == 1) lostAt.store(NowMs());
  };
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 10;
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000));
  ASSERT_TRUE(WaitUntil([&] { return accepts.Get().size() >= 4; }, 8000));
  client.Disconnect(2000);
  const std::vector<std::int64_t> times = accepts.Get();
  // The first reconnection follows the loss at once; the next waits about 0.5 s, then about 1 s.
  EXPECT_LT(times[1] - lostAt.load(), 300);
  EXPECT_GE(times[2] - times[1], 350);
  EXPECT_LT(times[2] - times[1], 1500);
  EXPECT_GE(times[3] - times[2], 750);
  EXPECT_LT(times[3] - times[2], 2500);
}

// A refused handshake that asks for a wait (429 or 418 with Retry-After) is not tried again before the wait
// is over, although the watchdog's interval is shorter; attempts are still counted as attempts.
TEST(WSClientWatchDogBackOff, RefusalWithRetryAfterHoldsTheNextAttempt) {
  for (const char* status : {"429 Too Many Requests", "418 I'm a teapot"}) {
    SCOPED_TRACE(status);
    TAcceptTimes accepts;
    TScriptedServer server([&](int aFd) {
      const int number = accepts.Add();
      const std::string request = ReadRequest(aFd);
      if (request.empty()) return;
      if (number == 1) {
        SendAll(aFd, std::string("HTTP/1.1 ") + status + "\r\nRetry-After: 2\r\nContent-Length: 0\r\n\r\n");
        DrainUntilClosed(aFd);
        return;
      }
      SendAll(aFd, Answer101(request));
      DrainUntilClosed(aFd);
    });
    std::atomic<int> connects{0};
    TkyrWebSocketClient client;
    client.SetNotifyEvents(neNoSync);
    client.OnConnect = [&](TkyrWSConnection*) { ++connects; };
    client.WatchDog.Enabled = true;
    client.WatchDog.Interval = 1;
    client.WatchDog.Attempts = 1;
    client.SetURL(LocalURL(server.Port()));
    EXPECT_FALSE(client.Connect(1500));
    ASSERT_TRUE(WaitUntil([&] { return connects.load() == 1; }, 5000));
    const std::vector<std::int64_t> times = accepts.Get();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GE(times[1] - times[0], 1900);
    client.Disconnect(2000);
  }
}
