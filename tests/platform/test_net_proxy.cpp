// Tunnels through real proxies on loopback: squid (HTTP CONNECT), microsocks (SOCKS 5) and the fixture's
// SOCKS 4/4A server, to the fixture's echo server and to nginx for TLS inside the tunnel.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net_test_support.h"
#include "platform/net/kyrNet_Exceptions.h"
#include "platform/net/kyrNet_SSLIOHandler.h"
#include "platform/net/kyrNet_TCPClient.h"

using namespace kyr::platform;
using kyr::TBytes;

namespace {

struct TPeers {
  kyr::test::TTempDir Dir;
  kyr::test::TEchoServer Echo;
  kyr::test::TSocks4Server Socks4;
  std::unique_ptr<kyr::test::TSquid> Squid;
  std::unique_ptr<kyr::test::TMicrosocks> Socks5;
  std::unique_ptr<kyr::test::TMicrosocks> Socks5Auth;

  TPeers() {
    Echo.Start(kyr::test::HasIPv6Loopback());
    Socks4.Start();
    Squid = std::make_unique<kyr::test::TSquid>(Dir);
    Socks5 = std::make_unique<kyr::test::TMicrosocks>(Dir, "", "");
    Socks5Auth = std::make_unique<kyr::test::TMicrosocks>(Dir, "carol", "s3cret pass");
  }
};

class Proxy : public kyr::test::TSharedPeersTest<TPeers> {
 protected:
  void SetUp() override {
    Client.Host = "127.0.0.1";
    Client.Port = Peers->Echo.Port();
    Client.ConnectTimeout = 5000;
    Client.ReadTimeout = 5000;
    Client.Proxy.Enabled = true;
    Client.Proxy.Host = "127.0.0.1";
  }
  void Use(kyr::TwsProxy aType, std::uint16_t aPort, const std::string& aUser = "",
           const std::string& aPassword = "") {
    Client.Proxy.ProxyType = aType;
    Client.Proxy.Port = aPort;
    Client.Proxy.Username = aUser;
    Client.Proxy.Password = aPassword;
  }
  void ExpectEcho(const std::string& aText) {
    Client.Connect();
    Client.IOHandler()->Write(aText);
    TBytes bytes;
    Client.IOHandler()->ReadBytes(bytes, aText.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), aText);
    Client.Disconnect();
  }
  void ExpectRefused(const std::string& aPart) {
    kyr::test::ExpectConnectRefused<EProxyError>(Client, aPart, "the proxy opened the tunnel");
  }

  TTCPClient Client;
};

TEST_F(Proxy, HttpConnectWithAndWithoutBasicCredentials) {
  if (!Peers->Squid->Started()) GTEST_SKIP() << "skipped: " << Peers->Squid->Error();
  Use(kyr::pxyHTTP, Peers->Squid->OpenPort());
  ExpectEcho("through squid");

  Use(kyr::pxyHTTP, Peers->Squid->AuthPort());
  ExpectRefused("407");
  Use(kyr::pxyHTTP, Peers->Squid->AuthPort(), kyr::test::TSquid::User, "not it");
  ExpectRefused("did not accept the user name and password");
  Use(kyr::pxyHTTP, Peers->Squid->AuthPort(), kyr::test::TSquid::User, kyr::test::TSquid::Password);
  ExpectEcho("through squid with a login");
}

TEST_F(Proxy, TlsRunsInsideAnHttpTunnel) {
  if (!Peers->Squid->Started()) GTEST_SKIP() << "skipped: " << Peers->Squid->Error();
  kyr::test::TTestCertificates certificates(Peers->Dir);
  kyr::test::TNginx nginx(Peers->Dir, certificates, Peers->Echo.Port(), false);
  if (!nginx.Started()) GTEST_SKIP() << "skipped: " << nginx.Error();
  TSSLIOHandlerOpenSSL handler;
  handler.SSLOptions.RootCertFile = certificates.CAFile;
  Client.SetIOHandler(&handler);
  Client.Host = "localhost";  // the name the certificate is checked against, not the proxy's
  Client.Port = nginx.Port();
  Use(kyr::pxyHTTP, Peers->Squid->AuthPort(), kyr::test::TSquid::User, kyr::test::TSquid::Password);
  ExpectEcho("TLS inside CONNECT");
  Client.SetIOHandler(nullptr);  // the handler goes before the fixture's client
}

TEST_F(Proxy, Socks5WithAndWithoutUserAndPassword) {
  if (!Peers->Socks5->Started() || !Peers->Socks5Auth->Started()) {
    GTEST_SKIP() << "skipped: microsocks (Debian microsocks) is not installed";
  }
  Use(kyr::pxySocks5, Peers->Socks5->Port());
  ExpectEcho("through SOCKS 5 by address");
  Client.Host = "localhost";  // resolved by the proxy
  ExpectEcho("through SOCKS 5 by name");

  Client.Host = "127.0.0.1";
  Use(kyr::pxySocks5, Peers->Socks5Auth->Port());
  ExpectRefused("needs a user name and password");
  Use(kyr::pxySocks5, Peers->Socks5Auth->Port(), "carol", "wrong");
  ExpectRefused("did not accept");
  Use(kyr::pxySocks5, Peers->Socks5Auth->Port(), "carol", "s3cret pass");
  ExpectEcho("through SOCKS 5 with a login");
}

TEST_F(Proxy, Socks4ByAddressAndSocks4AByName) {
  Use(kyr::pxySocks4, Peers->Socks4.Port(), "dave");
  Client.Host = "localhost";  // SOCKS 4 resolves here and sends the address
  ExpectEcho("through SOCKS 4");
  EXPECT_EQ(Peers->Socks4.LastUserID(), "dave");
  EXPECT_EQ(Peers->Socks4.LastHostName(), "");

  Use(kyr::pxySocks4A, Peers->Socks4.Port());
  ExpectEcho("through SOCKS 4A");
  EXPECT_EQ(Peers->Socks4.LastHostName(), "localhost");

  Client.Host = "no-such-host.invalid";
  ExpectRefused("rejected or failed");
}

TEST_F(Proxy, AProxyThatNeverAnswersTimesOut) {
  kyr::test::TSilentServer silent;
  silent.Start();
  Use(kyr::pxySocks5, silent.Port());
  Client.ConnectTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Client.Connect(), EConnectTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
