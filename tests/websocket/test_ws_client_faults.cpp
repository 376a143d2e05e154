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
