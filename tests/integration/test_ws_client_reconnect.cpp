// The gap in a stream after the exchange simulator drops every stream connection, with the trade bar's
// watchdog settings (every 10 s, no attempt limit): the first reconnection starts at once, so the stream
// is back well inside one watchdog interval.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sim_process.h"
#include "test_ws_client_support.h"
#include "websocket/kyrWebSocket.h"

using namespace kyr;
using namespace kyrtest;

#ifdef EXCHANGE_SIM_BINARY
TEST(WSClientReconnect, StreamIsBackWithinThreeSecondsOfADrop) {
  SimProcess sim({"--tick-ms", "100"}, false);

  using TClock = std::chrono::steady_clock;
  std::mutex lock;
  std::vector<TClock::time_point> afterDrop;  // arrival of each message on the second connection
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> messages{0};
  TkyrWebSocketClient client;
  client.SetNotifyEvents(neNoSync);
  client.HeartBeat.Enabled = true;
  client.HeartBeat.Interval = 30;
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 10;
  client.OnConnect = [&](TkyrWSConnection*) { ++connects; };
  client.OnDisconnect = [&](TkyrWSConnection*, int) { ++disconnects; };
  client.OnMessage = [&](TkyrWSConnection*, const std::string&) {
    ++messages;
    if (connects.load() < 2) return;
    std::lock_guard guard(lock);
    afterDrop.push_back(TClock::now());
  };
  client.SetURL(sim.WsBase + "/ws/btcusdt@ticker");
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return messages.load() > 0; }));

  const TClock::time_point drop = TClock::now();
  sim.Control("/sim/fault/drop-streams", "POST");
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard guard(lock);
        return !afterDrop.empty();
      },
      15000));
  EXPECT_EQ(disconnects.load(), 1);
  {
    std::lock_guard guard(lock);
    EXPECT_LT(afterDrop.front() - drop, std::chrono::seconds(3));
  }
  client.Disconnect(3000);
}
#endif
