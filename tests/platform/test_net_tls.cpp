// The OpenSSL I/O handler against nginx terminating TLS in front of the fixture's echo server.

#include <gtest/gtest.h>
#include <link.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "platform/net/kyrNet_Exceptions.h"
#include "platform/net/kyrNet_SSLIOHandler.h"
#include "platform/net/kyrNet_TCPClient.h"
#include "platform/net/kyrNet_TLSContext.h"

using namespace kyr::platform;
using kyr::TBytes;

namespace {

using TClock = std::chrono::steady_clock;

// Members are built in the order they are declared: Certificates takes Dir, so Dir has to come
// first. Destruction runs the other way, so nginx goes before the echo server it forwards to and
// before the folder.
struct TPeers {
  kyr::test::TTempDir Dir;
  kyr::test::TTestCertificates Certificates{Dir};
  kyr::test::TEchoServer Echo;
  std::unique_ptr<kyr::test::TNginx> Nginx;
  bool IPv6 = kyr::test::HasIPv6Loopback();

  // nginx needs the echo server's port, which is asked for after Start; Nginx is therefore a
  // pointer filled here and not a member with an initialiser.
  TPeers() {
    Echo.Start();
    Nginx = std::make_unique<kyr::test::TNginx>(Dir, Certificates, Echo.Port(), IPv6);
  }
};

class Tls : public kyr::test::TSharedPeersTest<TPeers> {
 protected:
  // The peers are shared between tests, while Handler and Client are new for each one because
  // gtest builds a fresh fixture object per test, so options a test changes do not reach the next.
  // If nginx did not start, the skip returns here and the test body is not run.
  void SetUp() override {
    if (!Peers->Nginx->Started()) GTEST_SKIP() << "skipped: " << Peers->Nginx->Error();
    Handler.SSLOptions.RootCertFile = Peers->Certificates.CAFile;
    Client.Host = "localhost";
    Client.Port = Peers->Nginx->Port();
    Client.ConnectTimeout = 5000;
    Client.ReadTimeout = 5000;
    Client.SetIOHandler(&Handler);
  }
  void ExpectEcho(const std::string& aText) {
    Handler.Write(aText);
    TBytes bytes;
    Handler.ReadBytes(bytes, aText.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), aText);
  }
  // Connect must fail with ETLSError whose message holds aPart.
  void ExpectRefused(const std::string& aPart) {
    kyr::test::ExpectConnectRefused<ETLSError>(Client, aPart, "the TLS connection was accepted");
  }

  TSSLIOHandlerOpenSSL Handler;
  TTCPClient Client;
};

TEST_F(Tls, EchoesThroughATrustedServerWithSNIAndALPN) {
  // h2 comes first in the offer, yet kyr-echo is expected, so the result has to be the protocol
  // agreed with the server and not merely the first name offered.
  Handler.SSLOptions.ALPNProtocols = {"h2", "kyr-echo"};
  Client.Connect();
  EXPECT_EQ(Handler.ALPNProtocol(), "kyr-echo");
  EXPECT_FALSE(Handler.CipherName().empty());
  ExpectEcho("over TLS");
  Client.Disconnect();
  EXPECT_FALSE(Client.Connected());
}

TEST_F(Tls, EchoesOverIPv6) {
  if (!Peers->IPv6) GTEST_SKIP() << "skipped: no IPv6 loopback here";
  Client.IPVersion = kyr::ipV6;
  Client.Host = "::1";  // named in the certificate
  Client.Connect();
  EXPECT_EQ(Client.IOHandler()->Socket()->PeerIP(), "::1");
  ExpectEcho("over TLS and IPv6");
}

TEST_F(Tls, VersionPinningOffersOnlyThatVersion) {
  Handler.SSLOptions.Version = kyr::tls1_2;
  Client.Connect();
  EXPECT_EQ(Handler.ProtocolVersion(), "TLSv1.2");
  ExpectEcho("pinned");
  Client.Disconnect();

  // Client is a fixture member and outlives this local handler, so it has to be pointed back at
  // Handler before the test body ends.
  TSSLIOHandlerOpenSSL modern;
  modern.SSLOptions.RootCertFile = Peers->Certificates.CAFile;
  modern.SSLOptions.Version = kyr::tls1_3;
  Client.SetIOHandler(&modern);
  Client.Connect();
  EXPECT_EQ(modern.ProtocolVersion(), "TLSv1.3");
  Client.Disconnect();

  // A TLS 1.3-only server refuses a client pinned to 1.2.
  Client.SetIOHandler(&Handler);
  Client.Port = Peers->Nginx->Tls13Port();
  ExpectRefused("handshake");
}

TEST_F(Tls, CertificatesThatDoNotMatchOrAreNotTrustedAreRefused) {
  // The CA is still the right one, so it is the name check that fails here. The next two cases
  // restore the name and take away the trust instead. The same Client is used throughout, so a
  // refused Connect has to leave it able to try again.
  Client.Host = "127.0.0.1";  // the certificate names localhost only
  ExpectRefused("IP address mismatch");
  Client.Host = "localhost";
  Handler.SSLOptions.RootCertFile = Peers->Certificates.OtherCAFile;
  ExpectRefused("verification failed");
  Handler.SSLOptions.RootCertFile.clear();  // the system's roots alone
  ExpectRefused("verification failed");
  Handler.SSLOptions.RootCertFile = Peers->Dir.File("missing.pem");
  ExpectRefused("missing.pem");
}

// The roots are read once per source and shared; a different file, the same file rewritten or a file
// that could not be read is a source of its own, and verification follows the store each one gives.
TEST_F(Tls, TrustedRootsAreReadOncePerSourceAndShared) {
  kyr::TkyrSocketTLS_Options_Base options;
  options.RootCertFile = Peers->Certificates.CAFile;
  TTLSContext first(options);
  TTLSContext second(options);
  ASSERT_NE(first.TrustStore(), nullptr);
  EXPECT_EQ(first.TrustStore(), second.TrustStore());

  // Contexts made on several threads at once share the one store too.
  std::vector<std::thread> threads;
  std::atomic<int> shared{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      const TTLSContext context(options);
      if (context.TrustStore() == first.TrustStore()) ++shared;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared.load(), 4);

  options.RootCertFile.clear();
  const TTLSContext system(options);
  EXPECT_NE(system.TrustStore(), first.TrustStore());

  // The same path rewritten with another CA: read again, and the server it no longer vouches for is
  // refused; written back, trusted again.
  const std::string path = Peers->Dir.File("roots.pem");
  kyr::test::WriteTextFile(path, kyr::test::ReadTextFile(Peers->Certificates.CAFile));
  options.RootCertFile = path;
  const TTLSContext before(options);
  Handler.SSLOptions.RootCertFile = path;
  Client.Connect();
  ExpectEcho("trusted by the file");
  Client.Disconnect();
  kyr::test::WriteTextFile(path, kyr::test::ReadTextFile(Peers->Certificates.OtherCAFile) + "\n");
  const TTLSContext after(options);
  EXPECT_NE(after.TrustStore(), before.TrustStore());
  ExpectRefused("verification failed");
  kyr::test::WriteTextFile(path, kyr::test::ReadTextFile(Peers->Certificates.CAFile) + "\n\n");
  Client.Connect();
  ExpectEcho("trusted again");
  Client.Disconnect();

  // A file that is missing fails every time, and is read once it exists.
  const std::string missing = Peers->Dir.File("later.pem");
  options.RootCertFile = missing;
  EXPECT_THROW(TTLSContext{options}, ETLSError);
  EXPECT_THROW(TTLSContext{options}, ETLSError);
  kyr::test::WriteTextFile(missing, kyr::test::ReadTextFile(Peers->Certificates.CAFile));
  const TTLSContext found(options);
  EXPECT_NE(found.TrustStore(), nullptr);
}

TEST_F(Tls, VerifyPeerSeesEachCertificateAndHasTheLastWord) {
  struct TSeen {
    int Depth;
    bool Ok;
    std::string Subject;
  };
  std::vector<TSeen> seen;
  Handler.SSLOptions.VerifyCertificate = true;
  Handler.SSLOptions.VerifyDepth = 2;
  // The last parameter is left alone, so the verdict already reached stands. Certificates are
  // expected from the CA down: depth 1 is the CA and depth 0 the server's own, hence front and
  // back below.
  Handler.OnVerifyPeer = [&seen](TSSLIOHandlerOpenSSL&, const TX509Certificate& aCertificate, bool aOk,
                                 int aDepth, int, bool&) {
    seen.push_back({aDepth, aOk, aCertificate.Subject()});
  };
  Client.Connect();
  // Has to be an ASSERT, since front() and back() on an empty vector are undefined behaviour.
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen.front().Depth, 1);
  EXPECT_EQ(seen.front().Subject, "CN=kyr test CA");
  EXPECT_EQ(seen.back().Depth, 0);
  EXPECT_EQ(seen.back().Subject, "CN=localhost");
  EXPECT_TRUE(seen.back().Ok);
  Client.Disconnect();

  // The handler refuses the server's own certificate.
  Handler.OnVerifyPeer = [](TSSLIOHandlerOpenSSL&, const TX509Certificate&, bool, int aDepth, int,
                            bool& aAccept) {
    // The CA at depth 1 keeps its verdict; one refusal at depth 0 has to be enough to fail a chain
    // that is otherwise good.
    if (aDepth == 0) aAccept = false;
  };
  ExpectRefused("verification failed");

  // The application accepts a chain the roots do not vouch for (pinning the CA by fingerprint, say).
  Handler.SSLOptions.RootCertFile.clear();
  int errors = 0;
  Handler.OnVerifyPeer = [&errors](TSSLIOHandlerOpenSSL&, const TX509Certificate& aCertificate, bool aOk, int,
                                   int, bool& aAccept) {
    if (!aOk) ++errors;
    // SHA-256 gives 32 bytes, so 64 hex digits without separators. The comparison yields true for
    // a fingerprint of that length, which overrules aOk = false; the count of errors shows that
    // there was something to overrule.
    aAccept = aCertificate.FingerprintSHA256().size() == 64;
  };
  Client.Connect();
  EXPECT_GT(errors, 0);
  ExpectEcho("accepted by the application");
  Client.Disconnect();

  // Without VerifyCertificate the event is not consulted and verification stands.
  Handler.SSLOptions.VerifyCertificate = false;
  // The accepting callback is still set and the root file is still cleared, so a connection here
  // would mean the callback had been asked.
  ExpectRefused("verification failed");
}

// Whether a library whose file name starts with aName is mapped into this process.
bool Mapped(const char* aName) {
  struct TLook {
    const char* Name;
    bool Found = false;
  } look{aName};
  dl_iterate_phdr(
      [](dl_phdr_info* aInfo, std::size_t, void* aLook) {
        auto* wanted = static_cast<TLook*>(aLook);
        const std::string path = aInfo->dlpi_name != nullptr ? aInfo->dlpi_name : "";
        if (path.find(std::string("/") + wanted->Name) != std::string::npos) wanted->Found = true;
        return 0;
      },
      &look);
  return look.Found;
}

// The network layer links no OpenSSL: a program that never speaks TLS never maps it, and the first
// session loads it. Checked in a fresh process of its own (re-run, not forked), so that whatever ran before
// in this one does not count.
TEST_F(Tls, OpenSSLIsLoadedByTheFirstSessionOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto firstSession = [this]() -> std::string {
    if (Mapped("libssl.so") || Mapped("libcrypto.so")) return "OpenSSL was mapped before any session";
    // Asking for the error text, as a failed plain connection's report may, loads nothing.
    if (OpenSSLErrorText() != "unknown error") return "an error text without a session";
    if (Mapped("libssl.so")) return "asking for the error text mapped libssl";
    try {
      Client.Connect();
      Handler.Write(std::string("loaded now"));
      TBytes bytes;
      Handler.ReadBytes(bytes, 10);
      if (std::string(bytes.begin(), bytes.end()) != "loaded now") return "the echo differs";
    } catch (const std::exception& e) {
      return std::string("the session failed: ") + e.what();
    }
    if (!Mapped("libssl.so") || !Mapped("libcrypto.so")) return "the session did not map OpenSSL";
    return {};
  };
  EXPECT_EXIT(
      {
        const std::string failure = firstSession();
        std::fprintf(stderr, "%s\n", failure.empty() ? "loaded by the first session" : failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "loaded by the first session");
}

TEST_F(Tls, ClientCertificateWithItsPassPhrase) {
  Client.Port = Peers->Nginx->ClientCertPort();
  // nginx judges the client's certificate after the handshake and then drops the connection.
  try {
    // The refusal may surface in Connect, Write or ReadBytes, depending on when it arrives, so all
    // three sit in the try. It may come as a TLS error or as a graceful close, and both count.
    Client.Connect();
    Handler.Write(std::string_view("no certificate"));
    TBytes bytes;
    Handler.ReadBytes(bytes, 1);
    ADD_FAILURE() << "a client without a certificate was served";
  } catch (const ENetError& error) {
    EXPECT_TRUE(dynamic_cast<const ETLSError*>(&error) != nullptr ||
                dynamic_cast<const EConnClosedGracefully*>(&error) != nullptr)
        << error.what();
  }
  Client.Disconnect();

  Handler.SSLOptions.CertFile = Peers->Certificates.ClientCertFile;
  Handler.SSLOptions.KeyFile = Peers->Certificates.ClientKeyFile;
  Handler.SSLOptions.Password = "wrong";
  ExpectRefused("private key");

  Handler.SSLOptions.Password = kyr::test::TTestCertificates::ClientKeyPassword;
  Client.Connect();
  ExpectEcho("with a client certificate");
}

TEST_F(Tls, OneThreadReadsWhileAnotherWrites) {
  Client.Connect();
  kyr::test::ExpectConcurrentEcho(Handler, 2 << 20, 253);
}

TEST_F(Tls, DisconnectWakesAReaderWaitingOnTheSession) {
  Client.Connect();
  std::atomic<long long> woke{-1};
  // CheckForDataOnSource may return without an exception, so the loop goes back to waiting until
  // five seconds are up. A reader that is not woken therefore stores about 5000 and fails the
  // limit of 1000. The 100 ms pause before the disconnect is part of the measured time.
  std::thread reader([this, &woke] {
    const auto start = TClock::now();
    try {
      while (TClock::now() - start < std::chrono::seconds(5)) Handler.CheckForDataOnSource(5000);
    } catch (const EClosedSocket&) {
    }
    woke = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client.Disconnect(true);
  reader.join();
  EXPECT_LT(woke.load(), 1000);
}

// A TLS client in front of a server that accepts and never says a word.
class TlsHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server accepts the TCP connection, so Connect gets as far as the TLS handshake and waits
    // there for an answer.
    Silent.Start();
    Client.Host = "127.0.0.1";
    Client.Port = Silent.Port();
    Client.SetIOHandler(&Handler);
  }

  kyr::test::TSilentServer Silent;
  TSSLIOHandlerOpenSSL Handler;
  TTCPClient Client;
};

TEST_F(TlsHandshake, AServerThatNeverAnswersTimesOut) {
  Client.ConnectTimeout = 300;
  const auto start = TClock::now();
  EXPECT_THROW(Client.Connect(), EConnectTimeout);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
  EXPECT_GE(elapsed, 250);
  EXPECT_LT(elapsed, 2000);
}

TEST_F(TlsHandshake, ADisconnectFromAnotherThreadEndsAHandshakeUnderWay) {
  // Far above the two second limit below, so the timeout cannot be what ends Connect within it.
  Client.ConnectTimeout = 10000;
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client.Disconnect();
  });
  const auto start = TClock::now();
  EXPECT_THROW(Client.Connect(), EClosedSocket);
  // EXPECT_THROW carries on after a failure, so the join is reached either way; destroying a
  // thread that is still joinable would call std::terminate.
  stopper.join();
  EXPECT_LT(TClock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(Client.Connected());
}

TEST(TlsHandlerFactory, HooksSupplyOrSeeTheHandlerAndSChannelIsRefused) {
  kyr::TkyrSocketTLS_Options_Base options;
  options.Version = kyr::tls1_2;
  options.RootCertFile = "roots.pem";
  options.ALPNProtocols = {"http/1.1"};
  TSSLHandlerHooks hooks;
  TIOHandler* seen = nullptr;
  hooks.OnAfterCreateHandler = [&seen](TSSLHandlerType aType, TIOHandler& aHandler) {
    EXPECT_EQ(aType, sslClient);
    seen = &aHandler;
  };
  hooks.OnVerifyPeer = [](TSSLIOHandlerOpenSSL&, const TX509Certificate&, bool, int, int, bool&) {};
  const std::unique_ptr<TIOHandler> made = CreateSSLIOHandler(options, hooks);
  auto* openSSL = dynamic_cast<TSSLIOHandlerOpenSSL*>(made.get());
  ASSERT_NE(openSSL, nullptr);
  EXPECT_EQ(seen, made.get());
  EXPECT_EQ(openSSL->SSLOptions.Version, kyr::tls1_2);
  EXPECT_EQ(openSSL->SSLOptions.RootCertFile, "roots.pem");
  EXPECT_EQ(openSSL->SSLOptions.ALPNProtocols, std::vector<std::string>{"http/1.1"});
  EXPECT_TRUE(static_cast<bool>(openSSL->OnVerifyPeer));

  // The application's own handler is taken as it is.
  TIOHandler* own = nullptr;
  hooks.OnGetHandler = [&own](TSSLHandlerType, std::unique_ptr<TIOHandler>& aHandler) {
    aHandler = std::make_unique<TIOHandler>();
    own = aHandler.get();
  };
  // Cleared because the first creation set it; staying null shows that OnAfterCreateHandler is not
  // called for a handler the application supplied.
  seen = nullptr;
  EXPECT_EQ(CreateSSLIOHandler(options, hooks).get(), own);
  EXPECT_EQ(seen, nullptr);

  hooks.OnGetHandler = nullptr;
  options.IOHandler = kyr::iohSChannel;
  EXPECT_THROW(CreateSSLIOHandler(options, hooks), ETLSError);
}

}  // namespace
