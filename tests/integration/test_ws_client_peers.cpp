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

#include "../websocket/test_ws_client_support.h"
#include "integration_support.h"
#include "platform/net/kyrNet_SSLIOHandler.h"
#include "platform/net/kyrNet_TCPClient.h"
#include "websocket/kyrWebSocket.h"

using namespace kyr;
using namespace kyrtest;
namespace fs = std::filesystem;

namespace {

struct TInbox {
  std::mutex Lock;
  std::vector<std::string> Texts;
  std::vector<TBytes> Binaries;
  std::vector<std::string> Exceptions;
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};

  void Attach(TkyrWebSocketClient& aClient) {
    aClient.SetNotifyEvents(neNoSync);
    aClient.OnConnect = [this](TkyrWSConnection*) { ++Connects; };
    aClient.OnDisconnect = [this](TkyrWSConnection*, int) { ++Disconnects; };
    aClient.OnMessage = [this](TkyrWSConnection*, const std::string& aText) {
      std::lock_guard lGuard(Lock);
      Texts.push_back(aText);
    };
    aClient.OnBinary = [this](TkyrWSConnection*, const TBytes& aData) {
      std::lock_guard lGuard(Lock);
      Binaries.push_back(aData);
    };
    aClient.OnException = [this](TkyrWSConnection*, const std::exception& E) {
      std::lock_guard lGuard(Lock);
      Exceptions.emplace_back(E.what());
    };
  }
  std::size_t TextCount() {
    std::lock_guard lGuard(Lock);
    return Texts.size();
  }
};

}  // namespace

TEST(WSClientPeers, PythonEchoWithAndWithoutDeflate) {
  const fs::path lScript = fs::path(KYR_TEST_SOURCE_DIR) / "ws_echo_peer.py";
  for (const bool lDeflate : {false, true}) {
    SCOPED_TRACE(lDeflate ? "permessage-deflate" : "plain");
    std::vector<std::string> lArgs{"/usr/bin/python3", lScript.string()};
    if (lDeflate) lArgs.emplace_back("--deflate");
    TPeerProcess lPeer(lArgs);
    std::istringstream lLine(lPeer.ReadLine());
    std::string lWord;
    int lPort = 0;
    lLine >> lWord >> lPort;
    ASSERT_EQ(lWord, "listening");

    TInbox lInbox;
    TkyrWebSocketClient lClient;
    lInbox.Attach(lClient);
    lClient.Extensions.PerMessage_Deflate().Enabled = lDeflate;
    lClient.SetURL("ws://127.0.0.1:" + std::to_string(lPort) + "/echo");
    ASSERT_TRUE(lClient.Connect(5000)) << (lInbox.Exceptions.empty() ? "" : lInbox.Exceptions.front())
                                       << " port " << lPort << " disconnects " << lInbox.Disconnects.load();
    EXPECT_EQ(lClient.Connection()->Extensions.Compression(), lDeflate);

    const std::string lLarge(200000, 'x');
    const TBytes lBinary{0, 1, 2, 0xFF, 0x80};
    lClient.WriteData("hello");
    lClient.WriteData(lLarge);
    lClient.WriteData(lBinary);
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard lGuard(lInbox.Lock);
      return lInbox.Texts.size() == 2 && lInbox.Binaries.size() == 1;
    }));
    {
      std::lock_guard lGuard(lInbox.Lock);
      EXPECT_EQ(lInbox.Texts[0], "hello");
      EXPECT_EQ(lInbox.Texts[1], lLarge);
      EXPECT_EQ(lInbox.Binaries[0], lBinary);
      EXPECT_TRUE(lInbox.Exceptions.empty());
    }
    EXPECT_TRUE(lClient.Disconnect(3000));
    EXPECT_EQ(lInbox.Disconnects.load(), 1);
  }
}

TEST(WSClientPeers, PythonEchoThroughSocks5Proxy) {
  if (!fs::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const fs::path lScript = fs::path(KYR_TEST_SOURCE_DIR) / "ws_echo_peer.py";
  TPeerProcess lPeer({"/usr/bin/python3", lScript.string()});
  std::istringstream lLine(lPeer.ReadLine());
  std::string lWord;
  int lPort = 0;
  lLine >> lWord >> lPort;
  ASSERT_EQ(lWord, "listening");
  const int lProxyPort = RefusedPort();
  TPeerProcess lProxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(lProxyPort)});
  // Ready once it accepts.
  ASSERT_TRUE(WaitUntil([&] {
    const int lFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in lAddr{};
    lAddr.sin_family = AF_INET;
    lAddr.sin_port = htons(static_cast<std::uint16_t>(lProxyPort));
    lAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool lUp = ::connect(lFd, reinterpret_cast<sockaddr*>(&lAddr), sizeof lAddr) == 0;
    ::close(lFd);
    return lUp;
  }));

  TInbox lInbox;
  TkyrWebSocketClient lClient;
  lInbox.Attach(lClient);
  lClient.Proxy.Enabled = true;
  lClient.Proxy.ProxyType = pxySocks5;
  lClient.Proxy.Host = "127.0.0.1";
  lClient.Proxy.Port = lProxyPort;
  lClient.SetURL("ws://127.0.0.1:" + std::to_string(lPort) + "/");
  ASSERT_TRUE(lClient.Connect(5000));
  lClient.WriteData("through the proxy");
  ASSERT_TRUE(WaitUntil([&] { return lInbox.TextCount() == 1; }));
  std::lock_guard lGuard(lInbox.Lock);
  EXPECT_EQ(lInbox.Texts[0], "through the proxy");
}

#ifdef KYR_EXCHANGE_SIM
class WSClientSim : public ::testing::Test {
 protected:
  void SetUp() override {
    FCAFile = (fs::temp_directory_path() / ("kyr-ws-ca-" + std::to_string(::getpid()) + ".pem")).string();
    FSim = std::make_unique<TPeerProcess>(std::vector<std::string>{
        KYR_EXCHANGE_SIM, "--tls", "--ca-out", FCAFile, "--port", "0", "--tick-ms", "100"});
    // "exchange-sim listening https://127.0.0.1:P wss://127.0.0.1:P", after other lines.
    std::string lText;
    for (int i = 0; i < 20 && lText.find(" listening ") == std::string::npos; ++i) lText = FSim->ReadLine();
    std::istringstream lLine(lText);
    std::string lName, lWord, lHttp;
    lLine >> lName >> lWord >> lHttp;
    ASSERT_EQ(lWord, "listening");
    FPort = lHttp.substr(lHttp.rfind(':') + 1);
  }
  void TearDown() override {
    FSim.reset();
    std::error_code lError;
    fs::remove(FCAFile, lError);
  }
  std::string FCAFile;
  std::string FPort;
  std::unique_ptr<TPeerProcess> FSim;
};

TEST_F(WSClientSim, TLSStreamAndWatchDogReconnectAfterDrop) {
  TInbox lInbox;
  TkyrWebSocketClient lClient;
  lInbox.Attach(lClient);
  lClient.TLSOptions.Version = tls1_2;
  lClient.TLSOptions.RootCertFile = FCAFile;
  lClient.WatchDog.Enabled = true;
  lClient.WatchDog.Interval = 1;
  lClient.SetURL("wss://localhost:" + FPort + "/ws/btcusdt@ticker");
  ASSERT_TRUE(lClient.Connect(5000));
  ASSERT_TRUE(WaitUntil([&] { return lInbox.TextCount() > 0; }));

  {
    // The simulator's fault switch, asked over its own TLS port.
    TkyrSocketTLS_Options_Base lTLS;
    lTLS.RootCertFile = FCAFile;
    std::unique_ptr<platform::TIOHandler> lHandler = platform::CreateSSLIOHandler(lTLS, {});
    platform::TTCPClient lHttp;
    lHttp.SetIOHandler(lHandler.get());
    lHttp.Host = "localhost";
    lHttp.Port = static_cast<std::uint16_t>(std::stoi(FPort));
    lHttp.Connect();
    lHandler->Write(std::string_view("GET /sim/fault/drop-streams HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(lHandler->CheckForDataOnSource(3000));
    lHttp.Disconnect(false);
  }
  EXPECT_TRUE(WaitUntil([&] { return lInbox.Disconnects.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return lInbox.Connects.load() == 2; }, 6000));
  const std::size_t lBefore = lInbox.TextCount();
  EXPECT_TRUE(WaitUntil([&] { return lInbox.TextCount() > lBefore; }));
  EXPECT_TRUE(lClient.Disconnect(3000));
}

TEST_F(WSClientSim, UntrustedCertificateIsRefused) {
  TInbox lInbox;
  TkyrWebSocketClient lClient;
  lInbox.Attach(lClient);
  lClient.SetURL("wss://localhost:" + FPort + "/ws/btcusdt@ticker");
  EXPECT_FALSE(lClient.Connect(5000));
  std::lock_guard lGuard(lInbox.Lock);
  ASSERT_EQ(lInbox.Exceptions.size(), 1u);
  EXPECT_EQ(lInbox.Connects.load(), 0);
}
#endif
