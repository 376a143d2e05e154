// The published client against real peers on loopback: a Python websockets echo server (with and without
// permessage-deflate) and the exchange simulator over TLS.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/kyrHTTP_SessionRequester.h"
#include "integration_support.h"
#include "platform/net/kyrNet_SSLIOHandler.h"
#include "platform/net/kyrNet_TCPClient.h"
#include "test_ws_client_support.h"
#include "websocket/kyrWebSocket.h"
#include "ws_client_inbox.h"

using namespace kyr;
using namespace kyrtest;
namespace fs = std::filesystem;

TEST(WSClientPeers, PythonEchoWithAndWithoutDeflate) {
  // Each round starts a peer of its own, because the peer gets its deflate setting on the command
  // line.
  for (const bool deflate : {false, true}) {
    SCOPED_TRACE(deflate ? "permessage-deflate" : "plain");
    TPeerProcess peer(PythonPeerArgs("ws_echo_peer.py", deflate));
    const auto [word, port] = ReadListening(peer);
    ASSERT_EQ(word, "listening");

    TInbox inbox;
    TkyrWebSocketClient client;
    inbox.Attach(client);
    client.Extensions.PerMessage_Deflate().Enabled = deflate;
    client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/echo");
    ASSERT_TRUE(client.Connect(5000)) << (inbox.Exceptions.empty() ? "" : inbox.Exceptions.front())
                                      << " port " << port << " disconnects " << inbox.Disconnects.load();
    // Checked in both directions: agreed on when asked for, and absent when not.
    EXPECT_EQ(client.Connection()->Extensions.Compression(), deflate);

    // Longer than 65535 bytes, the most that the 16-bit length field of a WebSocket frame can
    // state, so the plain round goes beyond the short length forms.
    const std::string large(200000, 'x');
    // Holds a zero byte, which would cut a C string short, and 0xFF and 0x80, which are not valid
    // UTF-8 here. The message only survives if it is handled as bytes.
    const TBytes binary{0, 1, 2, 0xFF, 0x80};
    client.WriteData("hello");
    client.WriteData(large);
    client.WriteData(binary);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard guard(inbox.Lock);
      return inbox.Texts.size() == 2 && inbox.Binaries.size() == 1;
    }));
    {
      // The block gives the lock back before Disconnect, so that no handler that needs the inbox
      // has to wait for this thread.
      std::lock_guard guard(inbox.Lock);
      EXPECT_EQ(inbox.Texts[0], "hello");
      EXPECT_EQ(inbox.Texts[1], large);
      EXPECT_EQ(inbox.Binaries[0], binary);
      EXPECT_TRUE(inbox.Exceptions.empty());
    }
    EXPECT_TRUE(client.Disconnect(3000));
    EXPECT_EQ(inbox.Disconnects.load(), 1);
  }
}

TEST(WSClientPeers, PythonEchoThroughSocks5Proxy) {
  if (!fs::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  TPeerProcess peer(PythonPeerArgs("ws_echo_peer.py"));
  const auto [word, port] = ReadListening(peer);
  ASSERT_EQ(word, "listening");
  // The proxy takes its port as an argument, so a number has to be chosen before it starts.
  const int proxyPort = RefusedPort();
  TPeerProcess proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)});
  // Ready once it accepts.
  ASSERT_TRUE(WaitUntil([&] {
    // Each try opens a new socket and closes it again, whether or not it connected, so that
    // polling neither reuses a failed socket nor leaks descriptors.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(proxyPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  }));

  TInbox inbox;
  TkyrWebSocketClient client;
  inbox.Attach(client);
  client.Proxy.Enabled = true;
  client.Proxy.ProxyType = pxySocks5;
  client.Proxy.Host = "127.0.0.1";
  client.Proxy.Port = proxyPort;
  client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(client.Connect(5000));
  client.WriteData("through the proxy");
  ASSERT_TRUE(WaitUntil([&] { return inbox.TextCount() == 1; }));
  // Held to the end of the test, but as the last local it is released before the client is
  // destroyed.
  std::lock_guard guard(inbox.Lock);
  EXPECT_EQ(inbox.Texts[0], "through the proxy");
}

// Session authentication: the session request goes to the same server first, its ID becomes the path.
TEST(WSClientPeers, SessionAuthentication) {
  UseHTTPForSessionRequests();
  struct TCase {
    const char* Name;
    const char* PeerPassword;  // the password the peer accepts
    bool ShortAnswer;          // the peer answers with the ID line alone
    bool Connects;
    const char* WSPath;  // the path the handshake asked for
  };
  // The password holds characters that would end a path segment if they were not encoded.
  const std::string password = "p/w?x#%1 ";
  // The middle case gets no new path from the session answer, so the handshake keeps the path and
  // query of the URL. The last one is refused at the session request and never gets as far as a
  // handshake.
  const TCase cases[] = {
      {"session granted", "p/w?x#%1 ", false, true, "/kyr/auth/session/s-42"},
      {"answer without extensions and protocols", "p/w?x#%1 ", true, true, "/orig?q=1"},
      {"credentials refused", "other", false, false, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The peer prints one line for each request it sees, and the test reads them in order. In the
    // cases without "--short" an empty argument is still passed.
    TPeerProcess peer({"/usr/bin/python3", std::string(KYR_TEST_SOURCE_DIR) + "/ws_session_peer.py", "al ice",
                       c.PeerPassword, c.ShortAnswer ? "--short" : ""});
    const auto [word, port] = ReadListening(peer);
    ASSERT_EQ(word, "listening");

    TInbox inbox;
    TkyrWebSocketClient client;
    inbox.Attach(client);
    client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/orig?q=1");
    client.Authentication.Enabled = true;
    client.Authentication.Session.Enabled = true;
    client.Authentication.User = "al ice";
    client.Authentication.Password = password;
    EXPECT_EQ(client.Connect(5000), c.Connects);
    // Slash, question mark, hash, percent and space become %2F, %3F, %23, %25 and %20. The "%1" in
    // the password therefore reads "%251", and the space in the user name is encoded the same way.
    EXPECT_EQ(peer.ReadLine(), "http /kyr/req/auth/session/al%20ice/p%2Fw%3Fx%23%251%20");
    if (!c.Connects) {
      std::lock_guard guard(inbox.Lock);
      ASSERT_EQ(inbox.Exceptions.size(), 1u);
      EXPECT_NE(inbox.Exceptions[0].find("403"), std::string::npos) << inbox.Exceptions[0];
      // Goes on before the next ReadLine, which would block: a refused client sends no handshake,
      // so the peer has no "ws" line to print.
      continue;
    }
    EXPECT_EQ(peer.ReadLine(), std::string("ws ") + c.WSPath);
    // The test writes nothing itself; the peer sends the path it was asked for as its first
    // message.
    ASSERT_TRUE(WaitUntil([&] { return inbox.TextCount() == 1; }));
    {
      std::lock_guard guard(inbox.Lock);
      EXPECT_EQ(inbox.Texts[0], c.WSPath);
    }
    if (!c.ShortAnswer) {
      EXPECT_EQ(client.Authentication.Session.ID, "s-42");
      EXPECT_EQ(client.Authentication.Session.Extensions, "permessage-deflate");
      EXPECT_EQ(client.Authentication.Session.Protocols, "chat");
    }
    EXPECT_TRUE(client.Disconnect(3000));
  }
}

#ifdef EXCHANGE_SIM_BINARY
// Runs one TLS simulator for each test. SetUp learns the port from the simulator's output, and the
// tests choose whether to trust the CA file it is told to write.
class WSClientSim : public ::testing::Test {
 protected:
  void SetUp() override {
    FCAFile = (fs::temp_directory_path() / ("kyr-ws-ca-" + std::to_string(::getpid()) + ".pem")).string();
    // Port 0 lets the system pick a free port, which is why the port has to be read from the
    // output.
    FSim = std::make_unique<TPeerProcess>(std::vector<std::string>{
        EXCHANGE_SIM_BINARY, "--tls", "--ca-out", FCAFile, "--port", "0", "--tick-ms", "100"});
    // "exchange-sim listening https://127.0.0.1:P wss://127.0.0.1:P", after other lines.
    std::string text;
    // The limit of 20 lines keeps a simulator that died from looping forever, since ReadLine then
    // returns empty strings at once. The assertion below reports that case.
    for (int i = 0; i < 20 && text.find(" listening ") == std::string::npos; ++i) text = FSim->ReadLine();
    std::istringstream line(text);
    std::string name, word, http;
    line >> name >> word >> http;
    ASSERT_EQ(word, "listening");
    FPort = http.substr(http.rfind(':') + 1);
  }
  void TearDown() override {
    // Ends the process and waits for it before its file is removed. The error_code overload below
    // keeps a file that was never written from throwing.
    FSim.reset();
    std::error_code error;
    fs::remove(FCAFile, error);
  }
  std::string FCAFile;
  std::string FPort;
  std::unique_ptr<TPeerProcess> FSim;
};

TEST_F(WSClientSim, TLSStreamAndWatchDogReconnectAfterDrop) {
  TInbox inbox;
  TkyrWebSocketClient client;
  inbox.Attach(client);
  client.TLSOptions.Version = tls1_2;
  client.TLSOptions.RootCertFile = FCAFile;
  client.WatchDog.Enabled = true;
  client.WatchDog.Interval = 1;
  client.SetURL("wss://localhost:" + FPort + "/ws/btcusdt@ticker");
  ASSERT_TRUE(client.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return inbox.TextCount() > 0; }));

  {
    // The simulator's fault switch, asked over its own TLS port.
    TkyrSocketTLS_Options_Base tLS;
    tLS.RootCertFile = FCAFile;
    // The handler stays owned here, as the TCP client gets only a raw pointer. Declared first, it
    // is destroyed after the client that uses it.
    std::unique_ptr<platform::TIOHandler> handler = platform::CreateSSLIOHandler(tLS, {});
    platform::TTCPClient http;
    http.SetIOHandler(handler.get());
    http.Host = "localhost";
    http.Port = static_cast<std::uint16_t>(std::stoi(FPort));
    http.Connect();
    handler->Write(std::string_view("GET /sim/fault/drop-streams HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Waits for the answer to begin before hanging up, so that the connection is not closed while
    // the request is still on its way.
    EXPECT_TRUE(handler->CheckForDataOnSource(3000));
    http.Disconnect(false);
  }
  EXPECT_TRUE(WaitUntil([&] { return inbox.Disconnects.load() == 1; }));
  // Two counts the first connection and the watchdog's. The limit leaves room for several of its
  // one-second intervals.
  EXPECT_TRUE(WaitUntil([&] { return inbox.Connects.load() == 2; }, 6000));
  // Taken after the reconnection, so that any growth shows that messages flow again, not just that
  // a connection was made.
  const std::size_t before = inbox.TextCount();
  EXPECT_TRUE(WaitUntil([&] { return inbox.TextCount() > before; }));
  EXPECT_TRUE(client.Disconnect(3000));
}

// Same server and URL as above, but without RootCertFile, so the simulator's own CA is unknown to
// the client. The attempt must end with one exception and without OnConnect having been counted.
TEST_F(WSClientSim, UntrustedCertificateIsRefused) {
  TInbox inbox;
  TkyrWebSocketClient client;
  inbox.Attach(client);
  client.SetURL("wss://localhost:" + FPort + "/ws/btcusdt@ticker");
  EXPECT_FALSE(client.Connect(5000));
  std::lock_guard guard(inbox.Lock);
  ASSERT_EQ(inbox.Exceptions.size(), 1u);
  EXPECT_EQ(inbox.Connects.load(), 0);
}
#endif
