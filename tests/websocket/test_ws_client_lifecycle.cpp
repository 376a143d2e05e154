// The client component against scripted loopback servers: connecting, the handshake request and the checks
// of the answer, disconnecting, handler failures.

#include <gtest/gtest.h>

#include <algorithm>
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
  // Guards Events, Messages and DisconnectThread. The two counters are atomic, so a test can poll
  // them without it.
  std::mutex Lock;
  std::vector<std::string> Events;
  std::vector<std::string> Messages;
  std::thread::id DisconnectThread;
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};

  // The handlers keep a pointer to this recorder, so it must outlive the client; the tests declare
  // it before the client. A test that wants its own handler has to set it after this call, or it
  // is overwritten here.
  void Attach(TkyrWebSocketClient& aClient) {
    aClient.SetNotifyEvents(neNoSync);
    aClient.OnConnect = [this](TkyrWSConnection*) { Add("connect", [this] { ++Connects; }); };
    aClient.OnDisconnect = [this](TkyrWSConnection*, int) {
      // The counter goes up before the thread id is stored, both under Lock. A reader that has
      // seen the count must therefore take Lock before it reads DisconnectThread.
      Add("disconnect", [this] {
        ++Disconnects;
        DisconnectThread = std::this_thread::get_id();
      });
    };
    aClient.OnMessage = [this](TkyrWSConnection*, const std::string& aText) {
      std::lock_guard guard(Lock);
      Messages.push_back(aText);
    };
    aClient.OnError = [this](TkyrWSConnection*, const std::string& aText) { Add("error: " + aText); };
    aClient.OnException = [this](TkyrWSConnection*, const std::exception& E) {
      Add(std::string("exception: ") + E.what());
    };
  }
  // aAlso runs while Lock is held, after the event is stored. It must not call Add, Has, Count or
  // All, since the mutex is not recursive and the thread would block on itself.
  void Add(const std::string& aEvent, const std::function<void()>& aAlso = {}) {
    std::lock_guard guard(Lock);
    Events.push_back(aEvent);
    if (aAlso) aAlso();
  }
  bool Has(const std::string& aEvent) {
    std::lock_guard guard(Lock);
    for (const auto& e : Events)
      if (e == aEvent) return true;
    return false;
  }
  // rfind with start position 0 can match at the beginning alone, so this is a "starts with" test:
  // "exception: " counts all exceptions whatever their text.
  int Count(const std::string& aPrefix) {
    std::lock_guard guard(Lock);
    int n = 0;
    for (const auto& e : Events)
      if (e.rfind(aPrefix, 0) == 0) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard guard(Lock);
    std::string text;
    for (const auto& e : Events) text += e + " | ";
    return text;
  }
};

std::string LocalURL(int aPort, const std::string& aPath = "/") {
  return "ws://127.0.0.1:" + std::to_string(aPort) + aPath;
}

}  // namespace

// The scheme decides TLS, the default port (443 or 80) and whether the RFC 6455 handshake is used;
// tcp and tcps switch that off. An explicit port wins, a query stays part of the path, and a
// missing path becomes "/".
TEST(WSClientURL, SchemeHostPortAndPath) {
  struct TCase {
    const char* URL;
    bool TLS;
    int Port;
    bool RFC6455;
    const char* Parameters;
  } const cases[] = {
      {"wss://stream.example.com/ws", true, 443, true, "/ws"},
      {"ws://stream.example.com", false, 80, true, "/"},
      // Schemes are case-insensitive: capitals never silently fall back to clear text.
      {"WSS://stream.example.com:9443/ws", true, 9443, true, "/ws"},
      {"Ws://h/a/b?x=1&y=2", false, 80, true, "/a/b?x=1&y=2"},
      {"tcp://h:7000", false, 7000, false, "/"},
      {"TCPS://h", true, 443, false, "/"},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that no setting left by the previous URL can make a case
    // pass.
    TkyrWebSocketClient client;
    client.SetURL(c.URL);
    EXPECT_EQ(client.TLS, c.TLS) << c.URL;
    EXPECT_EQ(client.Port, c.Port) << c.URL;
    EXPECT_EQ(client.Specifications.RFC6455, c.RFC6455) << c.URL;
    EXPECT_EQ(client.Options.GetParameters(), c.Parameters) << c.URL;
  }
  TkyrWebSocketClient client;
  EXPECT_THROW(client.SetURL("not a url"), Exception);
}

TEST(WSClientLifecycle, RefusedPortReturnsFalseAtOnce) {
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(RefusedPort()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Connect(10000));
  // Far below the 10 s given to Connect: the failure itself has to end the wait, not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(rec.Count("exception: "), 1) << rec.All();
  EXPECT_FALSE(client.GetActive());
  // Disconnecting a client that is already inactive counts as success.
  EXPECT_TRUE(client.Disconnect(1000));
}

TEST(WSClientLifecycle, UnansweredHandshakeTimesOutAndLeavesAttemptRunning) {
  TScriptedServer server([](int aFd) { DrainUntilClosed(aFd); });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(server.Port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Connect(700));
  // The lower bound is 50 ms under the requested 700 ms, as tolerance for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(650));
  // Connect's time-out limits the caller's wait, not the attempt. The client stays active and has
  // a connection object, but that is not enabled while the handshake is unfinished, and it takes
  // Disconnect to end it.
  EXPECT_TRUE(client.GetActive());
  EXPECT_NE(client.Connection(), nullptr);
  EXPECT_FALSE(client.Connection()->GetEnabled());
  EXPECT_TRUE(client.Disconnect(2000));
  EXPECT_FALSE(client.GetActive());
  EXPECT_EQ(rec.Connects, 0);
}

// Frames that arrive together with the answer header must be kept and delivered in order once the
// handshake is done. The same run checks the request's lines.
TEST(WSClientLifecycle, RequestLinesAndFramesInTheAnswerPacket) {
  std::mutex lock;
  std::string request;
  TScriptedServer server([&](int aFd) {
    const std::string req = ReadRequest(aFd);
    {
      std::lock_guard guard(lock);
      request = req;
    }
    // The answer and two frames leave in one packet.
    SendAll(aFd, Answer101(req) + ServerFrame(1, "first") + ServerFrame(1, "second"));
    DrainUntilClosed(aFd);
  });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(server.Port(), "/ws/stream?x=1"));
  client.Authentication.Enabled = true;
  // URL authentication has to be switched off here: with authentication enabled it would otherwise
  // replace the path, as the next test shows, and the request line checked below would differ.
  client.Authentication.URL.Enabled = false;
  client.Authentication.Basic.Enabled = true;
  // Basic authentication sends user and password joined by a colon in base64, so "u:p" becomes
  // "dTpw" in the request.
  client.Authentication.User = "u";
  client.Authentication.Password = "p";
  client.Authentication.Token.Enabled = true;
  client.Authentication.Token.AuthToken = "tok";
  ASSERT_TRUE(client.Connect(3000)) << rec.All();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(rec.Lock);
    return rec.Messages.size() == 2;
  }));
  EXPECT_EQ(rec.Messages[0], "first");
  EXPECT_EQ(rec.Messages[1], "second");
  std::string req;
  {
    std::lock_guard guard(lock);
    req = request;
  }
  const std::string port = std::to_string(server.Port());
  // The match is tied to position 0, so the request line must come first and Host directly after
  // it, with the port because it is not the default one.
  EXPECT_EQ(req.rfind("GET /ws/stream?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", 0), 0u) << req;
  EXPECT_EQ(HeaderValue(req, "Origin"), "127.0.0.1");
  const std::string key = HeaderValue(req, "Sec-WebSocket-Key");
  // The key is 16 bytes in base64: five groups of three bytes give 20 characters, the last byte
  // gives two more and "==", 24 in all.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  EXPECT_EQ(HeaderValue(req, "Sec-WebSocket-Version"), "13");
  // Basic first, then the token.
  const std::size_t basic = req.find("Authorization: Basic dTpw\r\n");
  const std::size_t bearer = req.find("Authorization: Bearer tok\r\n");
  EXPECT_NE(basic, std::string::npos);
  EXPECT_NE(bearer, std::string::npos);
  EXPECT_LT(basic, bearer);
  EXPECT_TRUE(client.Disconnect(2000));
}

// Each credential stays one path segment: "/", "?", "#" and blanks in it travel percent-encoded.
TEST(WSClientLifecycle, URLAuthenticationReplacesThePath) {
  std::mutex lock;
  std::string request;
  TScriptedServer server([&](int aFd) {
    const std::string req = ReadRequest(aFd);
    std::lock_guard guard(lock);
    request = req;
  });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(server.Port(), "/ws"));
  client.Authentication.Enabled = true;
  client.Authentication.User = "alice";
  client.Authentication.Password = "se/cr?et #1";
  // The result is ignored: the server closes without answering, and the test needs nothing but the
  // request it received.
  client.Connect(0);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return !request.empty();
  }));
  std::lock_guard guard(lock);
  // "/" becomes %2F, "?" %3F, the blank %20 and "#" %23; the last "1" belongs to the password. The
  // "/ws" of the URL is gone.
  EXPECT_EQ(request.rfind("GET /kyr/auth/url/alice/se%2Fcr%3Fet%20%231 HTTP/1.1\r\n", 0), 0u) << request;
}

TEST(WSClientLifecycle, SessionAuthenticationWithoutAnHTTPClientFailsClearlyAndSendsNothing) {
  std::atomic<bool> contacted{false};
  // The flag is set as soon as a connection is accepted, before anything is read, so even a bare
  // TCP connection would be noticed.
  TScriptedServer server([&](int) { contacted.store(true); });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(server.Port(), "/ws"));
  client.Authentication.Enabled = true;
  client.Authentication.Session.Enabled = true;
  EXPECT_FALSE(client.Connect(2000));
  EXPECT_EQ(rec.Count("exception: Session authentication needs an HTTP client"), 1) << rec.All();
  EXPECT_FALSE(contacted.load());
}

TEST(WSClientHandshake, AcceptKeyOfTheRFCExample) {
  // The accept value is the base64 form of the SHA-1 hash over the key followed by the protocol's
  // fixed GUID.
  EXPECT_EQ(kyr::GetAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WSClientHandshake, AnswersThatAreRefusedOrAccepted) {
  struct TCase {
    const char* Name;
    // Builds the answer from the request, because a valid accept value depends on the key the
    // client has just sent.
    std::function<std::string(const std::string&)> Answer;
    const char* Expected;  // exception text; empty: accepted
    const char* Protocol = "";
  };
  // aAccept and aExtra are whole header lines and must bring their own line ends. The last "\r\n"
  // is the empty line that closes the header.
  const auto with = [](const std::string& aStatus, const std::string& aAccept, const std::string& aExtra) {
    return "HTTP/1.1 " + aStatus + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + aAccept + aExtra +
           "\r\n";
  };
  const TCase cases[] = {
      {"status 200",
       [&](const std::string& r) {
         // The accept value is right, so the status alone can cause the refusal.
         return with("200 OK", "Sec-WebSocket-Accept: " + AcceptFor(r) + "\r\n", "");
       },
       "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]"},
      {"wrong accept",
       [&](const std::string&) { return with("101 Switching Protocols", "Sec-WebSocket-Accept: x\r\n", ""); },
       "Handshake Error: Invalid Accept Key"},
      {"accept with trailing blank",
       [&](const std::string& r) {
         // The key is correct except for the blank behind it: the value is not trimmed before it
         // is compared.
         return with("101 Switching Protocols", "Sec-WebSocket-Accept: " + AcceptFor(r) + " \r\n", "");
       },
       "Handshake Error: Invalid Accept Key"},
      {"accept without blank",
       [&](const std::string& r) {
         // The blank after the colon is required too; without it a correct key is still refused.
         return with("101 Switching Protocols", "Sec-WebSocket-Accept:" + AcceptFor(r) + "\r\n", "");
       },
       "Handshake Error: Invalid Accept Key"},
      {"missing accept", [&](const std::string&) { return with("101 Switching Protocols", "", ""); },
       "Handshake Error: Invalid Accept Key"},
      {"upgrade to something else",
       [&](const std::string& r) {
         // Written out by hand because the helper above always puts in "Upgrade: websocket".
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
         // Header names match in any case, and so does the subprotocol: "CHAT" is accepted for the
         // offered "chat".
         return "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                "sec-websocket-accept: " +
                AcceptFor(r) + "\r\nsec-websocket-protocol: CHAT\r\n\r\n";
       },
       "", "chat"},
      {"no upgrade and connection lines (kept leniency)",
       [&](const std::string& r) {
         // Shows that the reason phrase is free and that the status 101 with a correct accept
         // value is enough.
         return "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + AcceptFor(r) + "\r\n\r\n";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedServer server([&](int aFd) {
      const std::string req = ReadRequest(aFd);
      if (req.empty()) return;
      SendAll(aFd, c.Answer(req));
      DrainUntilClosed(aFd);
    });
    TRecorder rec;
    TkyrWebSocketClient client;
    rec.Attach(client);
    // The protocol must be registered before Connect, since the offer travels in the handshake
    // request.
    if (*c.Protocol != '\0') client.RegisterProtocol(c.Protocol);
    client.SetURL(LocalURL(server.Port()));
    const bool connected = client.Connect(3000);
    if (*c.Expected == '\0') {
      EXPECT_TRUE(connected) << rec.All();
      EXPECT_TRUE(WaitUntil([&] { return rec.Connects == 1; }));
    } else {
      EXPECT_FALSE(connected);
      EXPECT_TRUE(WaitUntil([&] { return rec.Has(std::string("exception: ") + c.Expected); })) << rec.All();
      // A refused handshake still raises OnDisconnect, although OnConnect was never raised. Code
      // that pairs the two events must allow for this.
      EXPECT_TRUE(WaitUntil([&] { return rec.Disconnects == 1; })) << rec.All();
      EXPECT_EQ(rec.Connects, 0);
    }
    client.Disconnect(2000);
  }
}

TEST(WSClientLifecycle, DisconnectNoSyncRaisesOnDisconnectOnTheCallingThread) {
  TScriptedServer server([](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)));
    DrainUntilClosed(aFd);
  });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000)) << rec.All();
  ASSERT_TRUE(WaitUntil([&] { return rec.Connects == 1; }));
  EXPECT_TRUE(client.Disconnect(5000));
  EXPECT_EQ(rec.Count("exception"), 0) << rec.All();
  // DisconnectThread is written under this lock after the counter, so it is read under it as well.
  std::lock_guard guard(rec.Lock);
  EXPECT_EQ(rec.Disconnects, 1);
  EXPECT_EQ(rec.DisconnectThread, std::this_thread::get_id());
}

TEST(WSClientLifecycle, ThrowingMessageHandlerReportsErrorAndDrops) {
  TScriptedServer server([](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)) + ServerFrame(1, "boom"));
    DrainUntilClosed(aFd);
  });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  // Replaces the recorder's own message handler, which is why it comes after Attach. The exception
  // is expected in OnError, not in OnException.
  client.OnMessage = [](TkyrWSConnection*, const std::string&) { throw Exception("handler failed"); };
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000));
  EXPECT_TRUE(WaitUntil([&] { return rec.Has("error: handler failed"); })) << rec.All();
  EXPECT_TRUE(WaitUntil([&] { return rec.Disconnects == 1; })) << rec.All();
  // Polled, because the client may turn inactive a little later than OnDisconnect is raised.
  EXPECT_TRUE(WaitUntil([&] { return !client.GetActive(); }));
}

// WriteAndWaitData over a real read thread: an answer counts whether it comes while the call waits or in
// one TCP read behind another message, and a message from before the call never does.
TEST(WSClientLifecycle, WriteAndWaitDataTakesTheNextTextMessage) {
  TScriptedServer server([](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)) + ServerFrame(1, "before"));
    while (true) {
      const TClientFrame frame = ReadClientFrame(aFd);
      // Anything but a text frame ends the script, including the client's close frame and a failed
      // read.
      if (frame.Opcode != 1) return;
      if (frame.Payload == "slow") {
        // The delay makes sure the call is already waiting when its answer arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        SendAll(aFd, ServerFrame(1, "slow answer"));
      } else if (frame.Payload == "pair") {
        SendAll(aFd, ServerFrame(1, "earlier") + ServerFrame(1, "pair answer"));
      }  // "silent" gets no answer
    }
  });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000)) << rec.All();
  const auto received = [&](const std::string& aText) {
    return WaitUntil([&] {
      std::lock_guard guard(rec.Lock);
      return std::find(rec.Messages.begin(), rec.Messages.end(), aText) != rec.Messages.end();
    });
  };
  // "before" must have been delivered before the first call starts, or it could arrive during the
  // wait and be taken for the answer.
  ASSERT_TRUE(received("before"));

  EXPECT_EQ(client.WriteAndWaitData("slow", 5000), "slow answer");
  const std::string pair = client.WriteAndWaitData("pair", 5000);
  // Two messages follow closely, and which of them the caller gets depends on timing, so both are
  // accepted.
  EXPECT_TRUE(pair == "earlier" || pair == "pair answer") << pair;
  // Without this wait a late "pair answer" could fall into the next call, which expects to get
  // nothing.
  ASSERT_TRUE(received("pair answer"));
  // A wait that runs out returns an empty string.
  EXPECT_EQ(client.WriteAndWaitData("silent", 200), "");
  EXPECT_TRUE(client.Disconnect(2000));
}

TEST(WSClientLifecycle, PeerCloseFrameEndsTheConnectionOnce) {
  TScriptedServer server([](int aFd) {
    // The two bytes are the close code in network order: 0x03E8 is 1000, normal closure.
    SendAll(aFd, Answer101(ReadRequest(aFd)) + ServerFrame(8, std::string("\x03\xe8", 2)));
    DrainUntilClosed(aFd);
  });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000));
  EXPECT_TRUE(WaitUntil([&] { return rec.Disconnects == 1; })) << rec.All();
  // Leaves time for a second OnDisconnect, which the next check would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rec.Disconnects, 1);
  EXPECT_EQ(client.Connection(), nullptr);
}

// With CleanDisconnect the server's close is answered and the server may end TCP; one that never does is
// given a bounded time.
TEST(WSClientLifecycle, CleanDisconnectAnswersAndWaitsBoundedForTheServer) {
  std::atomic<int> answered{0};
  TScriptedServer server([&](int aFd) {
    SendAll(aFd, Answer101(ReadRequest(aFd)) + ServerFrame(8, std::string("\x03\xe8", 2)));
    const TClientFrame frame = ReadClientFrame(aFd);
    // The client has to send back the same close code, not just any close frame.
    if (frame.Opcode == 8 && frame.Payload == std::string("\x03\xe8", 2)) answered.store(1);
    DrainUntilClosed(aFd);
  });
  TRecorder rec;
  TkyrWebSocketClient client;
  rec.Attach(client);
  client.Options.CleanDisconnect = true;
  client.SetURL(LocalURL(server.Port()));
  ASSERT_TRUE(client.Connect(3000));
  const auto start = std::chrono::steady_clock::now();
  // This limit has to stay above cPeerCloseWait, or the test would give up before the client does.
  EXPECT_TRUE(WaitUntil([&] { return rec.Disconnects == 1; }, 8000)) << rec.All();
  const auto waited = std::chrono::steady_clock::now() - start;
  // The server keeps TCP open, so the client's own wait must end the connection. The clock starts
  // after Connect returns, when the close frame may already have been handled; hence the 500 ms
  // taken off.
  EXPECT_GE(waited, std::chrono::milliseconds(TkyrWSConnectionClient::cPeerCloseWait - 500));
  EXPECT_LT(waited, std::chrono::milliseconds(TkyrWSConnectionClient::cPeerCloseWait + 3000));
  EXPECT_EQ(answered.load(), 1);
}

// A stop requested before the thread's first pass must not be reset when the thread starts. If it
// were lost, WaitFor would block the test for good.
TEST(WSClientReadThread, StopBeforeFirstPassTakesEffect) {
  TkyrIdTCPClient client;
  TkyrTCPReadThread* readThread = client.TCPRead();
  readThread->Terminate();
  EXPECT_TRUE(readThread->Terminated());
  readThread->WaitFor();  // returns: the early stop was kept
  EXPECT_TRUE(readThread->Stopped());
}
