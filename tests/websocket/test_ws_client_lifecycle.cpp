// The client component against scripted loopback servers: connecting, the handshake request and the checks
// of the answer, disconnecting, handler failures.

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

// Records the client's events.
struct TRecorder {
  std::mutex Lock;
  std::vector<std::string> Events;
  std::vector<std::string> Messages;
  std::thread::id DisconnectThread;
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};

  void Attach(TkyrWebSocketClient& aClient) {
    aClient.SetNotifyEvents(neNoSync);
    aClient.OnConnect = [this](TkyrWSConnection*) { Add("connect", [this] { ++Connects; }); };
    aClient.OnDisconnect = [this](TkyrWSConnection*, int) {
      Add("disconnect", [this] {
        ++Disconnects;
        DisconnectThread = std::this_thread::get_id();
      });
    };
    aClient.OnMessage = [this](TkyrWSConnection*, const std::string& aText) {
      std::lock_guard lGuard(Lock);
      Messages.push_back(aText);
    };
    aClient.OnError = [this](TkyrWSConnection*, const std::string& aText) { Add("error: " + aText); };
    aClient.OnException = [this](TkyrWSConnection*, const std::exception& E) {
      Add(std::string("exception: ") + E.what());
    };
  }
  void Add(const std::string& aEvent, const std::function<void()>& aAlso = {}) {
    std::lock_guard lGuard(Lock);
    Events.push_back(aEvent);
    if (aAlso) aAlso();
  }
  bool Has(const std::string& aEvent) {
    std::lock_guard lGuard(Lock);
    for (const auto& e : Events)
      if (e == aEvent) return true;
    return false;
  }
  int Count(const std::string& aPrefix) {
    std::lock_guard lGuard(Lock);
    int n = 0;
    for (const auto& e : Events)
      if (e.rfind(aPrefix, 0) == 0) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard lGuard(Lock);
    std::string lText;
    for (const auto& e : Events) lText += e + " | ";
    return lText;
  }
};

std::string LocalURL(int aPort, const std::string& aPath = "/") {
  return "ws://127.0.0.1:" + std::to_string(aPort) + aPath;
}

}  // namespace

TEST(WSClientURL, SchemeHostPortAndPath) {
  struct TCase {
    const char* URL;
    bool TLS;
    int Port;
    bool RFC6455;
    const char* Parameters;
  } const lCases[] = {
      {"wss://stream.example.com/ws", true, 443, true, "/ws"},
      {"ws://stream.example.com", false, 80, true, "/"},
      // Schemes are case-insensitive: capitals never silently fall back to clear text.
      {"WSS://stream.example.com:9443/ws", true, 9443, true, "/ws"},
      {"Ws://h/a/b?x=1&y=2", false, 80, true, "/a/b?x=1&y=2"},
      {"tcp://h:7000", false, 7000, false, "/"},
      {"TCPS://h", true, 443, false, "/"},
  };
  for (const auto& c : lCases) {
    TkyrWebSocketClient lClient;
    lClient.SetURL(c.URL);
    EXPECT_EQ(lClient.TLS, c.TLS) << c.URL;
    EXPECT_EQ(lClient.Port, c.Port) << c.URL;
    EXPECT_EQ(lClient.Specifications.RFC6455, c.RFC6455) << c.URL;
    EXPECT_EQ(lClient.Options.GetParameters(), c.Parameters) << c.URL;
  }
  TkyrWebSocketClient lClient;
  EXPECT_THROW(lClient.SetURL("not a url"), Exception);
}

TEST(WSClientLifecycle, RefusedPortReturnsFalseAtOnce) {
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.SetURL(LocalURL(RefusedPort()));
  const auto lStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(lClient.Connect(10000));
  EXPECT_LT(std::chrono::steady_clock::now() - lStart, std::chrono::seconds(2));
  EXPECT_EQ(lRec.Count("exception: "), 1) << lRec.All();
  EXPECT_FALSE(lClient.GetActive());
  EXPECT_TRUE(lClient.Disconnect(1000));
}

TEST(WSClientLifecycle, UnansweredHandshakeTimesOutAndLeavesAttemptRunning) {
  TScriptedServer lServer([](int aFd) { DrainUntilClosed(aFd); });
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.SetURL(LocalURL(lServer.Port()));
  const auto lStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(lClient.Connect(700));
  EXPECT_GE(std::chrono::steady_clock::now() - lStart, std::chrono::milliseconds(650));
  EXPECT_TRUE(lClient.GetActive());
  EXPECT_NE(lClient.Connection(), nullptr);
  EXPECT_FALSE(lClient.Connection()->GetEnabled());
  EXPECT_TRUE(lClient.Disconnect(2000));
  EXPECT_FALSE(lClient.GetActive());
  EXPECT_EQ(lRec.Connects, 0);
}

TEST(WSClientLifecycle, RequestLinesAndFramesInTheAnswerPacket) {
  std::mutex lLock;
  std::string lRequest;
  TScriptedServer lServer([&](int aFd) {
    const std::string lReq = ReadRequest(aFd);
    {
      std::lock_guard lGuard(lLock);
      lRequest = lReq;
    }
    // The answer and two frames leave in one packet.
    SendAll(aFd, Answer101(lReq) + ServerFrame(1, "first") + ServerFrame(1, "second"));
    DrainUntilClosed(aFd);
  });
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.SetURL(LocalURL(lServer.Port(), "/ws/stream?x=1"));
  lClient.Authentication.Enabled = true;
  lClient.Authentication.URL.Enabled = false;
  lClient.Authentication.Basic.Enabled = true;
  lClient.Authentication.User = "u";
  lClient.Authentication.Password = "p";
  lClient.Authentication.Token.Enabled = true;
  lClient.Authentication.Token.AuthToken = "tok";
  ASSERT_TRUE(lClient.Connect(3000)) << lRec.All();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lGuard(lRec.Lock);
    return lRec.Messages.size() == 2;
  }));
  EXPECT_EQ(lRec.Messages[0], "first");
  EXPECT_EQ(lRec.Messages[1], "second");
  std::string lReq;
  {
    std::lock_guard lGuard(lLock);
    lReq = lRequest;
  }
  const std::string lPort = std::to_string(lServer.Port());
  EXPECT_EQ(lReq.rfind("GET /ws/stream?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + lPort + "\r\n", 0), 0u) << lReq;
  EXPECT_EQ(HeaderValue(lReq, "Origin"), "127.0.0.1");
  const std::string lKey = HeaderValue(lReq, "Sec-WebSocket-Key");
  EXPECT_EQ(lKey.size(), 24u);
  EXPECT_EQ(lKey.substr(22), "==");
  EXPECT_EQ(HeaderValue(lReq, "Sec-WebSocket-Version"), "13");
  // Basic first, then the token.
  const std::size_t lBasic = lReq.find("Authorization: Basic dTpw\r\n");
  const std::size_t lBearer = lReq.find("Authorization: Bearer tok\r\n");
  EXPECT_NE(lBasic, std::string::npos);
  EXPECT_NE(lBearer, std::string::npos);
  EXPECT_LT(lBasic, lBearer);
  EXPECT_TRUE(lClient.Disconnect(2000));
}

TEST(WSClientLifecycle, URLAuthenticationReplacesThePath) {
  std::mutex lLock;
  std::string lRequest;
  TScriptedServer lServer([&](int aFd) {
    const std::string lReq = ReadRequest(aFd);
    std::lock_guard lGuard(lLock);
    lRequest = lReq;
  });
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.SetURL(LocalURL(lServer.Port(), "/ws"));
  lClient.Authentication.Enabled = true;
  lClient.Authentication.User = "alice";
  lClient.Authentication.Password = "secret";
  lClient.Connect(0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lGuard(lLock);
    return !lRequest.empty();
  }));
  std::lock_guard lGuard(lLock);
  EXPECT_EQ(lRequest.rfind("GET /kyr/auth/url/alice/secret HTTP/1.1\r\n", 0), 0u);
}

TEST(WSClientLifecycle, SessionAuthenticationFailsClearly) {
  TScriptedServer lServer([](int aFd) { DrainUntilClosed(aFd); });
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.SetURL(LocalURL(lServer.Port()));
  lClient.Authentication.Enabled = true;
  lClient.Authentication.Session.Enabled = true;
  EXPECT_FALSE(lClient.Connect(1000));
  EXPECT_EQ(lRec.Count("exception: Session authentication is not available"), 1) << lRec.All();
  EXPECT_EQ(lServer.Accepted(), 0);
}

TEST(WSClientHandshake, AnswersThatAreRefusedOrAccepted) {
  struct TCase {
    const char* Name;
    std::function<std::string(const std::string&)> Answer;
    const char* Expected;  // exception text; empty: accepted
    const char* Protocol = "";
  };
  const auto lWith = [](const std::string& aStatus, const std::string& aAccept, const std::string& aExtra) {
    return "HTTP/1.1 " + aStatus + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + aAccept + aExtra +
           "\r\n";
  };
  const TCase lCases[] = {
      {"status 200",
       [&](const std::string& r) {
         return lWith("200 OK", "Sec-WebSocket-Accept: " + AcceptFor(r) + "\r\n", "");
       },
       "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
      {"wrong accept",
       [&](const std::string&) {
         return lWith("101 Switching Protocols", "Sec-WebSocket-Accept: x\r\n", "");
       },
       "Handshake Error: Invalid Accept Key"},
      {"accept with trailing blank",
       [&](const std::string& r) {
         return lWith("101 Switching Protocols", "Sec-WebSocket-Accept: " + AcceptFor(r) + " \r\n", "");
       },
       "Handshake Error: Invalid Accept Key"},
      {"accept without blank",
       [&](const std::string& r) {
         return lWith("101 Switching Protocols", "Sec-WebSocket-Accept:" + AcceptFor(r) + "\r\n", "");
       },
       "Handshake Error: Invalid Accept Key"},
      {"missing accept", [&](const std::string&) { return lWith("101 Switching Protocols", "", ""); },
       "Handshake Error: Invalid Accept Key"},
      {"upgrade to something else",
       [&](const std::string& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nSec-WebSocket-Accept: " + AcceptFor(r) +
                "\r\n\r\n";
       },
       "Error Decoding Header: Upgrade"},
      {"subprotocol not offered",
       [&](const std::string& r) { return Answer101(r, "Sec-WebSocket-Protocol: chat\r\n"); },
       "Protocol not supported chat."},
      {"no subprotocol although offered", [&](const std::string& r) { return Answer101(r); },
       "Protocol not supported .", "chat"},
      {"extension not offered",
       [&](const std::string& r) { return Answer101(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
       "Handshake Error: Extension not offered permessage-deflate."},
      {"lower-case names, offered subprotocol",
       [&](const std::string& r) {
         return "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                "sec-websocket-accept: " +
                AcceptFor(r) + "\r\nsec-websocket-protocol: CHAT\r\n\r\n";
       },
       "", "chat"},
      {"no upgrade and connection lines (kept leniency)",
       [&](const std::string& r) {
         return "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + AcceptFor(r) + "\r\n\r\n";
       },
       ""},
  };
  for (const auto& c : lCases) {
    SCOPED_TRACE(c.Name);
    TScriptedServer lServer([&](int aFd) {
      const std::string lReq = ReadRequest(aFd);
      if (lReq.empty()) return;
      SendAll(aFd, c.Answer(lReq));
      DrainUntilClosed(aFd);
    });
    TRecorder lRec;
    TkyrWebSocketClient lClient;
    lRec.Attach(lClient);
    if (*c.Protocol != '\0') lClient.RegisterProtocol(c.Protocol);
    lClient.SetURL(LocalURL(lServer.Port()));
    const bool lConnected = lClient.Connect(3000);
    if (*c.Expected == '\0') {
      EXPECT_TRUE(lConnected) << lRec.All();
      EXPECT_TRUE(WaitUntil([&] { return lRec.Connects == 1; }));
    } else {
      EXPECT_FALSE(lConnected);
      EXPECT_TRUE(WaitUntil([&] { return lRec.Has(std::string("exception: ") + c.Expected); })) << lRec.All();
      EXPECT_TRUE(WaitUntil([&] { return lRec.Disconnects == 1; })) << lRec.All();
      EXPECT_EQ(lRec.Connects, 0);
    }
    lClient.Disconnect(2000);
  }
}

TEST(WSClientLifecycle, DisconnectNoSyncRaisesOnDisconnectOnTheCallingThread) {
  TScriptedServer lServer([](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)));
    DrainUntilClosed(aFd);
  });
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.SetURL(LocalURL(lServer.Port()));
  ASSERT_TRUE(lClient.Connect(3000)) << lRec.All();
  ASSERT_TRUE(WaitUntil([&] { return lRec.Connects == 1; }));
  EXPECT_TRUE(lClient.Disconnect(5000));
  EXPECT_EQ(lRec.Count("exception"), 0) << lRec.All();
  std::lock_guard lGuard(lRec.Lock);
  EXPECT_EQ(lRec.Disconnects, 1);
  EXPECT_EQ(lRec.DisconnectThread, std::this_thread::get_id());
}

TEST(WSClientLifecycle, ThrowingMessageHandlerReportsErrorAndDrops) {
  TScriptedServer lServer([](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)) + ServerFrame(1, "boom"));
    DrainUntilClosed(aFd);
  });
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.OnMessage = [](TkyrWSConnection*, const std::string&) { throw Exception("handler failed"); };
  lClient.SetURL(LocalURL(lServer.Port()));
  ASSERT_TRUE(lClient.Connect(3000));
  EXPECT_TRUE(WaitUntil([&] { return lRec.Has("error: handler failed"); })) << lRec.All();
  EXPECT_TRUE(WaitUntil([&] { return lRec.Disconnects == 1; })) << lRec.All();
  EXPECT_TRUE(WaitUntil([&] { return !lClient.GetActive(); }));
}

TEST(WSClientLifecycle, PeerCloseFrameEndsTheConnectionOnce) {
  TScriptedServer lServer([](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)) + ServerFrame(8, std::string("\x03\xe8", 2)));
    DrainUntilClosed(aFd);
  });
  TRecorder lRec;
  TkyrWebSocketClient lClient;
  lRec.Attach(lClient);
  lClient.SetURL(LocalURL(lServer.Port()));
  ASSERT_TRUE(lClient.Connect(3000));
  EXPECT_TRUE(WaitUntil([&] { return lRec.Disconnects == 1; })) << lRec.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lRec.Disconnects, 1);
  EXPECT_EQ(lClient.Connection(), nullptr);
}

TEST(WSClientReadThread, StopBeforeFirstPassTakesEffect) {
  TkyrIdTCPClient lClient;
  TkyrTCPReadThread* lThread = lClient.TCPRead();
  lThread->Terminate();
  EXPECT_TRUE(lThread->Terminated());
  lThread->WaitFor();  // returns: the early stop was kept
  EXPECT_TRUE(lThread->Stopped());
}
