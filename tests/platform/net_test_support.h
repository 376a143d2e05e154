#pragma once

// Servers for the network layer's tests, each on a free loopback port and stopped by its destructor: an echo
// server, a SOCKS 4/4A server, a silent server, and the real peers nginx (TLS), squid (HTTP CONNECT) and
// microsocks (SOCKS 5) run unprivileged from a temporary folder; and the fixtures and checks the suites
// share.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/kyrNet_TCPClient.h"

namespace kyr::test {

// A folder removed with everything in it when the object goes.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return FPath + "/" + aName; }

 private:
  std::string FPath;
};

// A port nobody listens on right now.
std::uint16_t FreePort(bool aIPv6 = false);
bool HasIPv6Loopback();
// The full path of a program, looked for on PATH and in the sbin folders; empty when missing.
std::string FindProgram(const std::string& aName);
// Runs a command through the shell; true when it exited 0.
bool RunCommand(const std::string& aCommand);
// True once a TCP connect to host:port succeeds, trying for aTimeoutMs.
bool WaitForPort(const std::string& aHost, std::uint16_t aPort, int aTimeoutMs);
void WriteTextFile(const std::string& aPath, const std::string& aText);
std::string ReadTextFile(const std::string& aPath);

// A child process with its output in a log file; ended with SIGTERM by Stop, the destructor, or the end of
// this process however it ends.
class TProcess {
 public:
  TProcess(const std::vector<std::string>& aArguments, const std::string& aLogFile);
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;
  void Stop();

 private:
  pid_t FPid = -1;     // the shell that watches the lifeline
  int FLifeline = -1;  // write end of the pipe the shell reads until it closes
};

// Accepts connections on loopback and serves each on its own thread; stopped by the destructor.
class TLoopbackServer {
 public:
  TLoopbackServer();
  virtual ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;
  // Listens on 127.0.0.1 (and on ::1 at the same port when aIPv6 and it is available).
  void Start(bool aIPv6 = false);
  std::uint16_t Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }

 protected:
  // Serves one connection; the handle is closed afterwards. Stop() shuts it down to end the service.
  virtual void Serve(int aHandle) = 0;
  // Stops accepting and ends every connection; derived destructors call it first.
  void Stop();
  bool Stopping() const { return FStopping.load(); }

 private:
  void AcceptLoop(int aListener);

  std::uint16_t FPort = 0;
  std::vector<int> FListeners;
  std::vector<std::thread> FAcceptors;
  std::mutex FLock;
  std::vector<int> FConnections;
  std::vector<std::thread> FServers;
  std::atomic<int> FAccepted{0};
  std::atomic<bool> FStopping{false};
};

// Sends back every byte it receives.
class TEchoServer : public TLoopbackServer {
 public:
  ~TEchoServer() override { Stop(); }

 protected:
  void Serve(int aHandle) override;
};

// Says aGreeting and closes the connection in order.
class TGreetAndCloseServer : public TLoopbackServer {
 public:
  explicit TGreetAndCloseServer(std::string aGreeting) : FGreeting(std::move(aGreeting)) {}
  ~TGreetAndCloseServer() override { Stop(); }

 protected:
  void Serve(int aHandle) override;

 private:
  std::string FGreeting;
};

// Accepts and never says a word (a TLS server or proxy that hangs).
class TSilentServer : public TLoopbackServer {
 public:
  ~TSilentServer() override { Stop(); }

 protected:
  void Serve(int aHandle) override;
};

// A SOCKS 4 and 4A server (CONNECT only, no identd): relays to the requested address or name.
class TSocks4Server : public TLoopbackServer {
 public:
  ~TSocks4Server() override { Stop(); }
  // What the last request asked for: the user ID, and the host name of a 4A request (empty for SOCKS 4).
  std::string LastUserID();
  std::string LastHostName();

 protected:
  void Serve(int aHandle) override;

 private:
  std::mutex FLock;
  std::string FLastUserID;
  std::string FLastHostName;
};

// Copies bytes both ways between two connected sockets until either side ends.
void Relay(int aFirst, int aSecond);

// A test CA with a server certificate for "localhost" and ::1 (not 127.0.0.1) and a client certificate
// whose key is encrypted with ClientKeyPassword, all made with the openssl command.
struct TTestCertificates {
  static constexpr const char* ClientKeyPassword = "client pass phrase";
  explicit TTestCertificates(const TTempDir& aDir);
  bool Made = false;
  std::string CAFile, ServerCertFile, ServerKeyFile, ClientCertFile, ClientKeyFile, OtherCAFile;
};

// nginx terminating TLS in front of an echo server: Port() serves TLS 1.2 and 1.3 (with ALPN "kyr-echo"),
// Tls13Port() TLS 1.3 only, ClientCertPort() TLS 1.2 and requires a client certificate of the test CA.
class TNginx {
 public:
  TNginx(const TTempDir& aDir, const TTestCertificates& aCertificates, std::uint16_t aEchoPort, bool aIPv6);
  bool Started() const { return FStarted; }
  std::string Error() const { return FError; }
  std::uint16_t Port() const { return FPort; }
  std::uint16_t Tls13Port() const { return FTls13Port; }
  std::uint16_t ClientCertPort() const { return FClientCertPort; }

 private:
  bool FStarted = false;
  std::string FError;
  std::uint16_t FPort = 0, FTls13Port = 0, FClientCertPort = 0;
  std::unique_ptr<TProcess> FProcess;
};

// squid with two ports: OpenPort() lets anyone CONNECT, AuthPort() wants basic credentials User/Password.
class TSquid {
 public:
  static constexpr const char* User = "alice";
  static constexpr const char* Password = "wonder land";
  explicit TSquid(const TTempDir& aDir);
  ~TSquid();
  bool Started() const { return FStarted; }
  std::string Error() const { return FError; }
  std::uint16_t OpenPort() const { return FOpenPort; }
  std::uint16_t AuthPort() const { return FAuthPort; }

 private:
  bool FStarted = false;
  std::string FError;
  std::string FService;
  std::uint16_t FOpenPort = 0, FAuthPort = 0;
  std::unique_ptr<TProcess> FProcess;
};

// microsocks, with user name and password when aUser is not empty.
class TMicrosocks {
 public:
  TMicrosocks(const TTempDir& aDir, const std::string& aUser, const std::string& aPassword);
  bool Started() const { return FStarted; }
  std::uint16_t Port() const { return FPort; }

 private:
  bool FStarted = false;
  std::uint16_t FPort = 0;
  std::unique_ptr<TProcess> FProcess;
};

// Over a connected handler whose peer echoes: a second thread writes aTotal bytes (byte i is i % aModulus)
// in buffered blocks while this thread reads them back, and every byte must return in order.
void ExpectConcurrentEcho(kyr::platform::TIOHandler& aHandler, std::size_t aTotal, unsigned aModulus);

// A suite whose peers (TPeers, started by its constructor) run once for all of its tests.
template <class TPeers>
class TSharedPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Peers = new TPeers(); }
  static void TearDownTestSuite() {
    delete Peers;
    Peers = nullptr;
  }
  static inline TPeers* Peers = nullptr;
};

// aClient.Connect() must fail with TError whose message holds aPart (aWhenConnected is the failure
// otherwise), and leave the client unconnected.
template <class TError>
void ExpectConnectRefused(kyr::platform::TTCPClient& aClient, const std::string& aPart,
                          const char* aWhenConnected) {
  try {
    aClient.Connect();
    ADD_FAILURE() << aWhenConnected;
  } catch (const TError& error) {
    EXPECT_NE(std::string(error.what()).find(aPart), std::string::npos) << error.what();
  }
  EXPECT_FALSE(aClient.Connected());
}

}  // namespace kyr::test
