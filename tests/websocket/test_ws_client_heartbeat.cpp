// Heartbeat pings with their time-out, and the watchdog's reconnection attempts, with short intervals against
// scripted loopback servers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_ws_client_support.h"
#include "websocket/kyrWebSocket.h"

using namespace kyr;
using namespace kyrtest;

namespace {

// Shared by the handlers and the test: the handlers may run on other threads, so the counters are
// atomic and the exception texts sit behind Lock. The handlers capture this, so the object has to
// outlive the client; the tests declare it first, which destroys it last.
struct TCounts {
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> WatchDogTicks{0};
  std::mutex Lock;
  std::vector<std::string> Exceptions;

  void Attach(TkyrWebSocketClient& aClient) {
    aClient.SetNotifyEvents(neNoSync);
    aClient.OnConnect = [this](TkyrWSConnection*) { ++Connects; };
    aClient.OnDisconnect = [this](TkyrWSConnection*, int) { ++Disconnects; };
    aClient.OnException = [this](TkyrWSConnection*, const std::exception& E) {
      std::lock_guard guard(Lock);
      Exceptions.emplace_back(E.what());
    };
    aClient.OnBeforeWatchDog = [this](bool&) { ++WatchDogTicks; };
  }
  // An empty text counts all exceptions. Any other text must match a message in full, not just its
  // beginning.
  int ExceptionCount(const std::string& aText = {}) {
    std::lock_guard guard(Lock);
    int n = 0;
    for (const auto& e : Exceptions)
      if (aText.empty() || e == aText) ++n;
    return n;
  }
};

std::string LocalURL(int aPort) {
  return "ws://127.0.0.1:" + std::to_string(aPort) + "/";
}

}  // namespace

TEST(WSClientHeartBeat, PingsCarryTheTimeAndUnansweredPingsEndTheConnection) {
  std::mutex lock;
  std::vector<std::string> pings;
  TScriptedServer server([&](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)));
    for (;;) {  // never answers a ping
      const TClientFrame frame = ReadClientFrame(aFd);
      // A negative opcode means no further frame could be read, so the handler ends and the server
      // can shut down.
      if (frame.Opcode < 0) return;
      if (frame.Opcode == 9) {
        std::lock_guard guard(lock);
        pings.push_back(frame.Payload);
      }
    }
  });
  TCounts counts;
  TkyrWebSocketClient client;
  counts.Attach(client);
  client.HeartBeat.Enabled = true;
  client.HeartBeat.Interval = 1;
  client.HeartBeat.Timeout = 1;
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000));
  // The wait leaves room for one interval and one time-out on a slow machine. The exact text
  // matters: another exception would not satisfy it.
  EXPECT_TRUE(WaitUntil([&] { return counts.ExceptionCount("HeartBeat Timeout exceeded.") == 1; }, 6000));
  EXPECT_TRUE(WaitUntil([&] { return counts.Disconnects.load() == 1; }));
  // The server thread may still be adding a ping, so the list is read under the lock. Declared
  // last, the guard is released before the client and server are destroyed.
  std::lock_guard guard(lock);
  ASSERT_FALSE(pings.empty());
  // regex_match covers the whole payload: exactly 17 digits starting with 20, with no separators.
  EXPECT_TRUE(std::regex_match(pings.front(), std::regex("20[0-9]{15}"))) << pings.front();
}

TEST(WSClientHeartBeat, AnsweredPingsKeepTheConnection) {
  std::atomic<int> pings{0};
  TScriptedServer server([&](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)));
    for (;;) {
      const TClientFrame frame = ReadClientFrame(aFd);
      if (frame.Opcode < 0) return;
      if (frame.Opcode == 9) {
        ++pings;
        // Opcode 10 is a pong. RFC 6455 wants it to return the ping's payload unchanged.
        SendAll(aFd, ServerFrame(10, frame.Payload));
      }
    }
  });
  TCounts counts;
  TkyrWebSocketClient client;
  counts.Attach(client);
  client.HeartBeat.Enabled = true;
  client.HeartBeat.Interval = 1;
  client.HeartBeat.Timeout = 1;
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000));
  // With one second for both interval and time-out, 3.5 s is long enough for an unanswered ping to
  // end the connection. Two pings are required rather than three, to allow for late timers.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_GE(pings.load(), 2);
  EXPECT_EQ(counts.ExceptionCount(), 0);
  EXPECT_EQ(counts.Disconnects.load(), 0);
  EXPECT_TRUE(client.Disconnect(3000));
}

// Four exceptions are expected from three attempts: one from the explicit Connect, then one from
// each watchdog attempt.
TEST(WSClientWatchDog, ThreeAttemptsAreExactlyThree) {
  TCounts counts;
  TkyrWebSocketClient client;
  counts.Attach(client);
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 1;
  client.WatchDog.Attempts = 3;
  client.SetURL(LocalURL(RefusedPort()));
  EXPECT_FALSE(client.Connect(1000));
  // The first attempt comes one interval after the failure; each fails and is reported.
  EXPECT_TRUE(WaitUntil([&] { return counts.ExceptionCount() == 4; }, 6000)) << counts.ExceptionCount();
  // Waits for more than two further intervals, so that a fourth attempt would show up in the
  // counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(counts.WatchDogTicks.load(), 3);
  EXPECT_EQ(counts.ExceptionCount(), 4);
  EXPECT_FALSE(client.GetWatchDogRunning());
}

TEST(WSClientWatchDog, ReconnectsAfterLossAndDeactivationDuringAnAttemptStaysOff) {
  // The first connection is dropped right after the handshake; later ones hang in the handshake.
  std::atomic<int> connections{0};
  TScriptedServer server([&](int aFd) {
    const std::string req = ReadRequest(aFd);
    if (++connections == 1) {
      SendAll(aFd, Answer101(req));
      // The pause lets the client finish its handshake, so that Connect returns true before the
      // loss.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::shutdown(aFd, SHUT_RDWR);
      return;
    }
    DrainUntilClosed(aFd);
  });
  TCounts counts;
  TkyrWebSocketClient client;
  counts.Attach(client);
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 1;
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000));
  ASSERT_TRUE(WaitUntil([&] { return counts.Disconnects.load() == 1; }));
  // The watchdog's attempt is under way: the server holds its handshake.
  ASSERT_TRUE(WaitUntil([&] { return server.Accepted() == 2; }, 4000));
  // Gives the second connection time to get from TCP accept into the handshake, the state in which
  // Disconnect is to be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(client.Disconnect(3000));
  // Over two intervals long: a watchdog still armed would have made a third connection by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_FALSE(client.GetActive());
  EXPECT_EQ(counts.Connects.load(), 1);
  EXPECT_FALSE(client.GetWatchDogRunning());
}

// The failed Connect would start the watchdog's wait, and Disconnect comes before the first
// interval is over. The one exception is that of Connect itself.
TEST(WSClientWatchDog, DeactivatedAfterAFailureMakesNoAttempt) {
  TCounts counts;
  TkyrWebSocketClient client;
  counts.Attach(client);
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 1;
  client.SetURL(LocalURL(RefusedPort()));
  EXPECT_FALSE(client.Connect(1000));
  EXPECT_TRUE(client.Disconnect(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(counts.WatchDogTicks.load(), 0);
  EXPECT_EQ(counts.ExceptionCount(), 1);
}
