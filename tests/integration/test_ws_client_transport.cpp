// The published client over the transport's real peers: nginx terminating TLS in front of a Python
// websockets echo server (version pinning, host name and trust checks), squid for HTTP CONNECT with and
// without credentials (also carrying the session request), and the throttle. A small OpenSSL server
// shapes TLS records as the read thread must handle them: it sleeps until data or a wake-up comes, so
// nothing it has already been given may wait for more.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/kyrHTTP_SessionRequester.h"
#include "integration_support.h"
#include "net_test_support.h"
#include "platform/net/kyrNet_SSLIOHandler.h"
#include "test_ws_client_support.h"
#include "websocket/kyrWebSocket.h"
#include "ws_client_inbox.h"

using namespace kyr;
using namespace kyrtest;

namespace {

using TClock = std::chrono::steady_clock;

// Members are built from top to bottom and destroyed in reverse, and the order matters: the
// certificates need the directory, the port comes from the running echo peer, and nginx needs all
// three.
struct TPeers {
  kyr::test::TTempDir Dir;
  kyr::test::TTestCertificates Certificates{Dir};
  TPeerProcess Echo{PythonPeerArgs("ws_echo_peer.py")};
  // The word is dropped here, so SetUp checks that the port is above zero before a test uses it.
  int EchoPort = ReadListening(Echo).Port;
  std::unique_ptr<kyr::test::TNginx> Nginx =
      std::make_unique<kyr::test::TNginx>(Dir, Certificates, static_cast<std::uint16_t>(EchoPort), false);
  std::unique_ptr<kyr::test::TSquid> Squid = std::make_unique<kyr::test::TSquid>(Dir);
};

// The peers come from the base class, while gtest builds a new fixture object for each test, so
// Inbox and Client start fresh and settings made in one test do not reach the next.
class WSClientTransport : public kyr::test::TSharedPeersTest<TPeers> {
 protected:
  void SetUp() override {
    ASSERT_GT(Peers->EchoPort, 0);
    Inbox.Attach(Client);
    Client.ConnectTimeout = 5000;
  }
  // Runs even when an assertion ended the test early, so tests may leave their connection open.
  void TearDown() override { Client.Disconnect(3000); }

  // A message goes to the echo server and comes back.
  void ExpectEcho(const std::string& aText) {
    // Counting from the present size lets a test call this several times on one inbox.
    const std::size_t before = Inbox.TextCount();
    Client.WriteData(aText);
    ASSERT_TRUE(WaitUntil([&] { return Inbox.TextCount() == before + 1; }, 10000));
    std::lock_guard guard(Inbox.Lock);
    EXPECT_EQ(Inbox.Texts.back(), aText);
  }
  // Connect fails, reporting one exception that holds aPart.
  void ExpectRefused(const std::string& aPart) {
    // An earlier connection in the same test may have counted already, so the number must stay the
    // same rather than be zero.
    const int connects = Inbox.Connects.load();
    EXPECT_FALSE(Client.Connect(5000));
    std::lock_guard guard(Inbox.Lock);
    // Needs an inbox without exceptions on entry, since one left from before would make two.
    ASSERT_EQ(Inbox.Exceptions.size(), 1u);
    EXPECT_NE(Inbox.Exceptions[0].find(aPart), std::string::npos) << Inbox.Exceptions[0];
    // Leaves the inbox empty so that a test can call this again with other settings.
    Inbox.Exceptions.clear();
    EXPECT_EQ(Inbox.Connects.load(), connects);
  }
  std::string NginxURL(const std::string& aHost, std::uint16_t aPort) const {
    return "wss://" + aHost + ":" + std::to_string(aPort) + "/";
  }

  // Must stay above Client, so that it is destroyed later than the handlers that point to it.
  TInbox Inbox;
  TkyrWebSocketClient Client;
};

TEST_F(WSClientTransport, TLSPinnedTo12ThroughNginx) {
  if (!Peers->Nginx->Started()) GTEST_SKIP() << "skipped: " << Peers->Nginx->Error();
  platform::TIOHandler* handler = nullptr;
  // Keeps a pointer to the handler that the client made, so the test can ask it for the TLS
  // version in use. The client owns it, so the pointer is used only while the connection is open.
  Client.OnSSLAfterCreateHandler = [&](platform::TSSLHandlerType, platform::TIOHandler& aHandler) {
    handler = &aHandler;
  };
  Client.TLSOptions.RootCertFile = Peers->Certificates.CAFile;
  Client.TLSOptions.Version = tls1_2;
  Client.SetURL(NginxURL("localhost", Peers->Nginx->Port()));
  ASSERT_TRUE(Client.Connect(5000)) << (Inbox.Exceptions.empty() ? "" : Inbox.Exceptions[0]);
  auto* tLS = dynamic_cast<platform::TSSLIOHandlerOpenSSL*>(handler);
  ASSERT_NE(tLS, nullptr);
  // Read from the live session, so it shows what was negotiated and not just what was set.
  EXPECT_EQ(tLS->ProtocolVersion(), "TLSv1.2");
  ExpectEcho("pinned to TLS 1.2");
  EXPECT_TRUE(Client.Disconnect(3000));

  // The TLS 1.3-only server refuses the pinned client.
  Client.SetURL(NginxURL("localhost", Peers->Nginx->Tls13Port()));
  ExpectRefused("handshake");
}

TEST_F(WSClientTransport, WrongHostAndUntrustedCertificateAreRefused) {
  if (!Peers->Nginx->Started()) GTEST_SKIP() << "skipped: " << Peers->Nginx->Error();
  // The right CA is trusted here, so the host name is the one thing that can fail. Further down it
  // is the reverse: the right name with another CA.
  Client.TLSOptions.RootCertFile = Peers->Certificates.CAFile;
  Client.SetURL(NginxURL("127.0.0.1", Peers->Nginx->Port()));  // the certificate names localhost only
  ExpectRefused("IP address mismatch");
  Client.TLSOptions.RootCertFile = Peers->Certificates.OtherCAFile;
  Client.SetURL(NginxURL("localhost", Peers->Nginx->Port()));
  ExpectRefused("verification failed");
}

TEST_F(WSClientTransport, HttpConnectThroughSquidWithAndWithoutCredentials) {
  if (!Peers->Squid->Started()) GTEST_SKIP() << "skipped: " << Peers->Squid->Error();
  Client.SetURL("ws://127.0.0.1:" + std::to_string(Peers->EchoPort) + "/");
  Client.Proxy.Enabled = true;
  Client.Proxy.ProxyType = pxyHTTP;
  Client.Proxy.Host = "127.0.0.1";
  Client.Proxy.Port = Peers->Squid->OpenPort();
  ASSERT_TRUE(Client.Connect(5000));
  ExpectEcho("through squid");
  // The proxy settings change next, and they can only show their effect on a new connection.
  EXPECT_TRUE(Client.Disconnect(3000));

  Client.Proxy.Port = Peers->Squid->AuthPort();
  // No login is set yet, so squid answers the CONNECT with 407, Proxy Authentication Required, and
  // the client must pass that code on.
  ExpectRefused("407");
  Client.Proxy.Username = kyr::test::TSquid::User;
  Client.Proxy.Password = kyr::test::TSquid::Password;
  ASSERT_TRUE(Client.Connect(5000)) << (Inbox.Exceptions.empty() ? "" : Inbox.Exceptions[0]);
  ExpectEcho("through squid with a login");
}

TEST_F(WSClientTransport, SessionRequestAndConnectionBothTakeTheProxy) {
  UseHTTPForSessionRequests();
  if (!Peers->Squid->Started()) GTEST_SKIP() << "skipped: " << Peers->Squid->Error();
  TPeerProcess peer({"/usr/bin/python3", std::string(KYR_TEST_SOURCE_DIR) + "/ws_session_peer.py", "u", "p"});
  const auto [word, port] = ReadListening(peer);
  ASSERT_EQ(word, "listening");
  Client.SetURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  Client.Authentication.Enabled = true;
  Client.Authentication.Session.Enabled = true;
  Client.Authentication.User = "u";
  Client.Authentication.Password = "p";
  Client.Proxy.Enabled = true;
  Client.Proxy.Host = "127.0.0.1";
  Client.Proxy.Port = Peers->Squid->AuthPort();
  Client.Proxy.Username = kyr::test::TSquid::User;
  Client.Proxy.Password = kyr::test::TSquid::Password;
  ASSERT_TRUE(Client.Connect(5000)) << (Inbox.Exceptions.empty() ? "" : Inbox.Exceptions[0]);
  EXPECT_EQ(peer.ReadLine(), "http /kyr/req/auth/session/u/p via");
  EXPECT_EQ(peer.ReadLine(), "ws /kyr/auth/session/s-42");
}

TEST_F(WSClientTransport, ThrottleLimitsBothDirections) {
  Client.SetURL("ws://127.0.0.1:" + std::to_string(Peers->EchoPort) + "/");
  Client.Throttle.Enabled = true;
  Client.Throttle.BitsPerSec = 8000;  // 1000 bytes a second each way
  ASSERT_TRUE(Client.Connect(5000));
  // As an uncompressed frame this is 1000 bytes of text plus 8 of header and mask, so about 1.01
  // seconds at 1000 bytes a second.
  const std::string message(1000, 'x');
  const auto start = TClock::now();
  Client.WriteData(message);
  // Taken as soon as WriteData returns, so the lower bound holds only if the call blocks while the
  // frame is paced out.
  const auto written = TClock::now() - start;
  ASSERT_TRUE(WaitUntil([&] { return Inbox.TextCount() == 1; }, 10000));
  // Measured from the same start, so it includes the sending time: about one second out and one
  // back.
  const auto echoed = TClock::now() - start;
  // About a second to send the frame and another to take in its echo; loose bounds for a busy machine.
  EXPECT_GE(written, std::chrono::milliseconds(800));
  EXPECT_LT(written, std::chrono::milliseconds(3000));
  EXPECT_GE(echoed, std::chrono::milliseconds(1700));
  EXPECT_LT(echoed, std::chrono::milliseconds(6000));
}

TEST_F(WSClientTransport, HeldSendWakesTheSleepingReadThread) {
  Client.SetURL("ws://127.0.0.1:" + std::to_string(Peers->EchoPort) + "/");
  Client.QueueOptions.Text.Level = qmLevel0;  // sent by the read thread
  ASSERT_TRUE(Client.Connect(5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing arrives: the thread sleeps
  ExpectEcho("held until the read thread sends it");
}

// The opening handshake's answer (the accept key from aRequest) for a server.
std::string HandshakeAnswer(const std::string& aRequest) {
  static constexpr std::string_view kField = "Sec-WebSocket-Key: ";
  const std::size_t at = aRequest.find(kField);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kField.size();
  const std::string key =
      aRequest.substr(from, aRequest.find("\r\n", from) - from) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char accept[64] = {};
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<const char*>(accept)) + "\r\n\r\n";
}

// Two text messages in one TLS record and nothing after them while the connection stays open: after the
// handshake answer in a record of its own, or in the same record as the answer.
TEST_F(WSClientTransport, TwoMessagesInOneTLSRecordAreBothDelivered) {
  const std::string frames = std::string("\x81\x05") + "first" + "\x81\x06" + "second";
  for (const bool sameRecord : {false, true}) {
    SCOPED_TRACE(sameRecord ? "in the answer's record" : "in a record after the answer");
    const std::string cert = Peers->Certificates.ServerCertFile;
    const std::string key = Peers->Certificates.ServerKeyFile;
    TScriptedServer server([&](int aFd) {
      std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
      SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
      SSL_set_fd(ssl.get(), aFd);
      if (SSL_accept(ssl.get()) != 1) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int count = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (count <= 0) return;
        request.append(buffer, static_cast<std::size_t>(count));
      }
      std::string answer = HandshakeAnswer(request);
      if (sameRecord) {
        answer += frames;
      } else {
        SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the client is past its handshake
        answer = frames;
      }
      SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));  // one record
      while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
      }
    });
    TkyrWebSocketClient client;
    TInbox inbox;
    inbox.Attach(client);
    client.TLSOptions.RootCertFile = Peers->Certificates.CAFile;
    client.SetURL("wss://localhost:" + std::to_string(server.Port()) + "/");
    ASSERT_TRUE(client.Connect(5000));
    EXPECT_TRUE(WaitUntil([&] { return inbox.TextCount() == 2; }, 5000));
    {
      std::lock_guard guard(inbox.Lock);
      EXPECT_EQ(inbox.Texts, (std::vector<std::string>{"first", "second"}));
    }
    client.Disconnect(3000);
  }
}

}  // namespace
