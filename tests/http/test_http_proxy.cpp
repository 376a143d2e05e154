// Requests through a real HTTP CONNECT proxy on loopback (squid, from the network layer's peer fixture),
// with and without basic credentials, to the exchange simulator over TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/kyrHTTP_API.h"
#include "net_test_support.h"
#include "sim_process.h"

namespace {

// Members are destroyed in reverse order, so squid ends before the folder it was given is removed.
struct TPeers {
  kyr::test::TTempDir Dir;
  kyrtest::SimProcess Sim;
  std::unique_ptr<kyr::test::TSquid> Squid;

  TPeers() : Squid(std::make_unique<kyr::test::TSquid>(Dir)) {}
};

class HttpProxy : public ::testing::Test {
 protected:
  // The peers are started once for all tests of this fixture and ended after the last one.
  static void SetUpTestSuite() { Peers = new TPeers(); }
  static void TearDownTestSuite() {
    delete Peers;
    Peers = nullptr;
  }
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine where squid does not
    // start reports skipped tests instead of failures.
    if (!Peers->Squid->Started()) GTEST_SKIP() << "skipped: " << Peers->Squid->Error();
  }
  // A client of its own, so that no warm connection outlives a change of proxy.
  static std::unique_ptr<kyr::TkyrHTTPAPI_client> Through(std::uint16_t aPort, const std::string& aUser = "",
                                                          const std::string& aPassword = "") {
    auto client = std::make_unique<kyr::TkyrHTTPAPI_client>();
    client->TLSOptions.RootCertFile = Peers->Sim.CaFile;
    client->ConnectionOptions.ConnectTimeout = 5000;
    client->ConnectionOptions.Timeout = 10000;
    client->ProxyOptions.Enabled = true;
    client->ProxyOptions.ProxyType = kyr::pxyHTTP;
    client->ProxyOptions.Host = "127.0.0.1";
    client->ProxyOptions.Port = aPort;
    client->ProxyOptions.Username = aUser;
    client->ProxyOptions.Password = aPassword;
    return client;
  }
  // Goes to the simulator's address; the proxy comes in only through the client's own options.
  static std::string Ping(kyr::TkyrHTTPAPI_client& aClient) {
    return aClient.Get(Peers->Sim.HttpBase + "/api/v3/ping");
  }

  static TPeers* Peers;
};

TPeers* HttpProxy::Peers = nullptr;

TEST_F(HttpProxy, TunnelsTLSThroughAnOpenProxy) {
  // Leaves user and password at their empty defaults, as the open port asks for no login.
  auto client = Through(Peers->Squid->OpenPort());
  EXPECT_EQ(Ping(*client), "{}");
  // The second request takes the warm tunnel.
  EXPECT_EQ(client->Get(Peers->Sim.HttpBase + "/api/v3/time").find("serverTime"), 2U);
}

TEST_F(HttpProxy, SendsBasicCredentialsAndFailsClearlyWithoutThem) {
  auto good = Through(Peers->Squid->AuthPort(), kyr::test::TSquid::User, kyr::test::TSquid::Password);
  EXPECT_EQ(Ping(*good), "{}");

  struct TCase {
    const char* Name;
    std::string User, Password;
  };
  const TCase cases[] = {{"no credentials", "", ""}, {"a wrong password", kyr::test::TSquid::User, "not it"}};
  for (const TCase& c : cases) {
    auto client = Through(Peers->Squid->AuthPort(), c.User, c.Password);
    try {
      Ping(*client);
      ADD_FAILURE() << c.Name << ": the proxy let the request through";
    } catch (const kyr::TkyrHTTPException& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("407"), std::string::npos) << c.Name << ": " << message;
      // Refused before the tunnel: the request never reached the exchange.
      EXPECT_EQ(dynamic_cast<const kyr::TkyrHTTPUnknownOutcomeException*>(&error), nullptr) << c.Name;
      if (!c.Password.empty()) {
        EXPECT_EQ(message.find(c.Password), std::string::npos) << message;
      }
    }
  }
}

}  // namespace
