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
      std::lock_guard lGuard(Lock);
      Exceptions.emplace_back(E.what());
    };
    aClient.OnBeforeWatchDog = [this](bool&) { ++WatchDogTicks; };
  }
  int ExceptionCount(const std::string& aText = {}) {
    std::lock_guard lGuard(Lock);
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
  std::mutex lLock;
  std::vector<std::string> lPings;
  TScriptedServer lServer([&](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)));
    for (;;) {  // never answers a ping
      const TClientFrame lFrame = ReadClientFrame(aFd);
      if (lFrame.Opcode < 0) return;
      if (lFrame.Opcode == 9) {
        std::lock_guard lGuard(lLock);
        lPings.push_back(lFrame.Payload);
      }
    }
  });
  TCounts lCounts;
  TkyrWebSocketClient lClient;
  lCounts.Attach(lClient);
  lClient.HeartBeat.Enabled = true;
  lClient.HeartBeat.Interval = 1;
  lClient.HeartBeat.Timeout = 1;
  lClient.SetURL(LocalURL(lServer.Port()));
  ASSERT_TRUE(lClient.Connect(3000));
  EXPECT_TRUE(WaitUntil([&] { return lCounts.ExceptionCount("HeartBeat Timeout exceeded.") == 1; }, 6000));
  EXPECT_TRUE(WaitUntil([&] { return lCounts.Disconnects.load() == 1; }));
  std::lock_guard lGuard(lLock);
  ASSERT_FALSE(lPings.empty());
  EXPECT_TRUE(std::regex_match(lPings.front(), std::regex("20[0-9]{15}"))) << lPings.front();
}

TEST(WSClientHeartBeat, AnsweredPingsKeepTheConnection) {
  std::atomic<int> lPings{0};
  TScriptedServer lServer([&](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)));
    for (;;) {
      const TClientFrame lFrame = ReadClientFrame(aFd);
      if (lFrame.Opcode < 0) return;
      if (lFrame.Opcode == 9) {
        ++lPings;
        SendAll(aFd, ServerFrame(10, lFrame.Payload));
      }
    }
  });
  TCounts lCounts;
  TkyrWebSocketClient lClient;
  lCounts.Attach(lClient);
  lClient.HeartBeat.Enabled = true;
  lClient.HeartBeat.Interval = 1;
  lClient.HeartBeat.Timeout = 1;
  lClient.SetURL(LocalURL(lServer.Port()));
  ASSERT_TRUE(lClient.Connect(3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_GE(lPings.load(), 2);
  EXPECT_EQ(lCounts.ExceptionCount(), 0);
  EXPECT_EQ(lCounts.Disconnects.load(), 0);
  EXPECT_TRUE(lClient.Disconnect(3000));
}

TEST(WSClientWatchDog, ThreeAttemptsAreExactlyThree) {
  TCounts lCounts;
  TkyrWebSocketClient lClient;
  lCounts.Attach(lClient);
  lClient.WatchDog.Enabled = true;
  lClient.WatchDog.Interval = 1;
  lClient.WatchDog.Attempts = 3;
  lClient.SetURL(LocalURL(RefusedPort()));
  EXPECT_FALSE(lClient.Connect(1000));
  // The first attempt comes one interval after the failure; each fails and is reported.
  EXPECT_TRUE(WaitUntil([&] { return lCounts.ExceptionCount() == 4; }, 6000)) << lCounts.ExceptionCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(lCounts.WatchDogTicks.load(), 3);
  EXPECT_EQ(lCounts.ExceptionCount(), 4);
  EXPECT_FALSE(lClient.GetWatchDogRunning());
}

TEST(WSClientWatchDog, ReconnectsAfterLossAndDeactivationDuringAnAttemptStaysOff) {
  // The first connection is dropped right after the handshake; later ones hang in the handshake.
  std::atomic<int> lConnections{0};
  TScriptedServer lServer([&](int aFd) {
    const std::string lReq = ReadRequest(aFd);
    if (++lConnections == 1) {
      SendAll(aFd, Answer101(lReq));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::shutdown(aFd, SHUT_RDWR);
      return;
    }
    DrainUntilClosed(aFd);
  });
  TCounts lCounts;
  TkyrWebSocketClient lClient;
  lCounts.Attach(lClient);
  lClient.WatchDog.Enabled = true;
  lClient.WatchDog.Interval = 1;
  lClient.SetURL(LocalURL(lServer.Port()));
  ASSERT_TRUE(lClient.Connect(3000));
  ASSERT_TRUE(WaitUntil([&] { return lCounts.Disconnects.load() == 1; }));
  // The watchdog's attempt is under way: the server holds its handshake.
  ASSERT_TRUE(WaitUntil([&] { return lServer.Accepted() == 2; }, 4000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(lClient.Disconnect(3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(lServer.Accepted(), 2);
  EXPECT_FALSE(lClient.GetActive());
  EXPECT_EQ(lCounts.Connects.load(), 1);
  EXPECT_FALSE(lClient.GetWatchDogRunning());
}

TEST(WSClientWatchDog, DeactivatedAfterAFailureMakesNoAttempt) {
  TCounts lCounts;
  TkyrWebSocketClient lClient;
  lCounts.Attach(lClient);
  lClient.WatchDog.Enabled = true;
  lClient.WatchDog.Interval = 1;
  lClient.SetURL(LocalURL(RefusedPort()));
  EXPECT_FALSE(lClient.Connect(1000));
  EXPECT_TRUE(lClient.Disconnect(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(lCounts.WatchDogTicks.load(), 0);
  EXPECT_EQ(lCounts.ExceptionCount(), 1);
}
