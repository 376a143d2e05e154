// The gap in a stream after the exchange simulator drops every stream connection, with the trade bar's
// watchdog settings (every 10 s, no attempt limit): the first reconnection starts at once, so the stream
// is back well inside one watchdog interval.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../websocket/test_ws_client_support.h"
#include "integration_support.h"
#include "websocket/kyrWebSocket.h"

using namespace kyr;
using namespace kyrtest;

#ifdef KYR_EXCHANGE_SIM
namespace {

// Sends one HTTP request to the simulator's control port and waits for the start of its answer.
void Control(int aPort, const std::string& aPath) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(aPort));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SendAll(fd,
          "POST " + aPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 1);
  ::close(fd);
}

}  // namespace

TEST(WSClientReconnect, StreamIsBackWithinThreeSecondsOfADrop) {
  TPeerProcess sim({KYR_EXCHANGE_SIM, "--port", "0", "--tick-ms", "100"});
  // "exchange-sim listening http://127.0.0.1:P ws://127.0.0.1:P", after other lines.
  std::string text;
  for (int i = 0; i < 20 && text.find(" listening ") == std::string::npos; ++i) text = sim.ReadLine();
  std::istringstream line(text);
  std::string name, word, http;
  line >> name >> word >> http;
  ASSERT_EQ(word, "listening");
  const int port = std::stoi(http.substr(http.rfind(':') + 1));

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
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/ws/btcusdt@ticker");
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return messages.load() > 0; }));

  const TClock::time_point drop = TClock::now();
  Control(port, "/sim/fault/drop-streams");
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
