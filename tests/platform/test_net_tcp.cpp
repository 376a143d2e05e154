// The TCP client and its plain I/O handler against the fixture's servers on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "platform/net/kyrNet_Exceptions.h"
#include "platform/net/kyrNet_TCPClient.h"

using namespace kyr::platform;
using kyr::TBytes;
using kyr::test::TEchoServer;
using kyr::test::TGreetAndCloseServer;

namespace {

using TClock = std::chrono::steady_clock;

long long MsSince(TClock::time_point aStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - aStart).count();
}

std::string ReadText(TIOHandler& aHandler, std::size_t aCount) {
  TBytes bytes;
  aHandler.ReadBytes(bytes, aCount);
  return {bytes.begin(), bytes.end()};
}

class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    Echo.Start(kyr::test::HasIPv6Loopback());
    Client.Host = "127.0.0.1";
    Client.Port = Echo.Port();
    Client.ReadTimeout = 5000;
  }
  int SocketOption(int aLevel, int aName) {
    TSocket::TUse use(*Client.IOHandler()->Socket());
    int value = -1;
    socklen_t length = sizeof(value);
    getsockopt(use.Handle(), aLevel, aName, &value, &length);
    return value;
  }

  TEchoServer Echo;
  TTCPClient Client;
};

TEST_F(TcpClient, EchoesOverIPv4AndIPv6ByAddressOrName) {
  struct TCase {
    std::string Host;
    kyr::TwsIPVersion Version;
    std::string PeerIP;
  };
  std::vector<TCase> cases{{"127.0.0.1", kyr::ipV4, "127.0.0.1"}, {"localhost", kyr::ipV4, "127.0.0.1"}};
  if (kyr::test::HasIPv6Loopback()) {
    cases.push_back({"::1", kyr::ipV6, "::1"});
    cases.push_back({"[::1]", kyr::ipV6, "::1"});
  } else {
    std::cout << "note: no IPv6 loopback here, the IPv6 cases are left out\n";
  }
  for (const TCase& test : cases) {
    TTCPClient client;
    client.Host = test.Host;
    client.Port = Echo.Port();
    client.IPVersion = test.Version;
    client.ReadTimeout = 5000;
    client.Connect();
    ASSERT_TRUE(client.Connected()) << test.Host;
    const TSocket& socket = *client.IOHandler()->Socket();
    EXPECT_EQ(socket.PeerIP(), test.PeerIP);
    EXPECT_EQ(socket.PeerPort(), Echo.Port());
    EXPECT_EQ(socket.IPVersion(), test.Version);
    EXPECT_NE(socket.LocalPort(), 0);
    client.IOHandler()->Write(std::string_view("ping " + test.Host));
    EXPECT_EQ(ReadText(*client.IOHandler(), 5 + test.Host.size()), "ping " + test.Host);
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
  }
}

TEST_F(TcpClient, RefusedPortAndUnresolvableHostFailAtOnce) {
  Client.Port = kyr::test::FreePort();
  const auto start = TClock::now();
  try {
    Client.Connect();
    FAIL() << "connected to a closed port";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.ErrorCode, ECONNREFUSED);
    EXPECT_NE(std::string(error.what()).find("127.0.0.1:" + std::to_string(Client.Port)), std::string::npos);
  }
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_FALSE(Client.Connected());
  Client.Host = "::1";  // an IPv6 literal cannot be had as IPv4
  EXPECT_THROW(Client.Connect(), EResolveError);
}

TEST_F(TcpClient, SocketOptionsFollowTheSettings) {
  Client.UseNagle = false;
  Client.LingerState = 3;
  Client.BoundPortMin = kyr::test::FreePort();
  Client.BoundPortMax = static_cast<std::uint16_t>(Client.BoundPortMin + 5);
  Client.Connect();
  EXPECT_EQ(SocketOption(IPPROTO_TCP, TCP_NODELAY), 1);
  {
    TSocket::TUse use(*Client.IOHandler()->Socket());
    linger value{};
    socklen_t length = sizeof(value);
    getsockopt(use.Handle(), SOL_SOCKET, SO_LINGER, &value, &length);
    EXPECT_EQ(value.l_onoff, 1);
    EXPECT_EQ(value.l_linger, 3);
  }
  const std::uint16_t local = Client.IOHandler()->Socket()->LocalPort();
  EXPECT_GE(local, Client.BoundPortMin);
  EXPECT_LE(local, Client.BoundPortMax);
  kyr::TkyrSocketKeepAlive keepAlive;
  keepAlive.Enabled = true;
  keepAlive.Time = 2500;
  keepAlive.Interval = 1000;
  Client.SetKeepAlive(keepAlive);
  EXPECT_EQ(SocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SocketOption(IPPROTO_TCP, TCP_KEEPIDLE), 2);
  EXPECT_EQ(SocketOption(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  Client.Disconnect();

  TTCPClient nagle;
  nagle.Host = "127.0.0.1";
  nagle.Port = Echo.Port();
  nagle.UseNagle = true;
  nagle.Connect();
  TSocket::TUse use(*nagle.IOHandler()->Socket());
  int value = -1;
  socklen_t length = sizeof(value);
  getsockopt(use.Handle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
  EXPECT_EQ(value, 0);
}

TEST_F(TcpClient, InputBufferReadsWhatArrivedAndWaitsWithATimeOut) {
  Client.Connect();
  TIOHandler& handler = *Client.IOHandler();
  TBytes bytes;
  EXPECT_EQ(handler.ReadBuffered(bytes, 10), 0U);
  auto start = TClock::now();
  EXPECT_FALSE(handler.CheckForDataOnSource(80));
  EXPECT_GE(MsSince(start), 70);

  handler.Write(std::string_view("hello"));
  start = TClock::now();
  while (handler.InputBufferSize() < 5 && MsSince(start) < 2000) handler.CheckForDataOnSource(100);
  EXPECT_EQ(handler.ReadBuffered(bytes, 3), 3U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hel");
  EXPECT_EQ(handler.InputBufferSize(), 2U);
  EXPECT_EQ(handler.ReadBuffered(bytes, 100), 2U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
  EXPECT_TRUE(handler.InputBufferIsEmpty());
}

TEST_F(TcpClient, WakeReaderEndsAnUnlimitedWaitAndAnEarlierWakeIsKept) {
  Client.Connect();
  TIOHandler& handler = *Client.IOHandler();
  auto start = TClock::now();
  std::thread waker([&handler] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handler.WakeReader();
  });
  EXPECT_FALSE(handler.CheckForDataOnSource(-1));
  waker.join();
  EXPECT_GE(MsSince(start), 90);
  // A wake that comes while nobody waits ends the next wait, once.
  handler.WakeReader();
  start = TClock::now();
  EXPECT_FALSE(handler.CheckForDataOnSource(-1));
  EXPECT_FALSE(handler.CheckForDataOnSource(50));
  EXPECT_GE(MsSince(start), 40);
  handler.Write(std::string_view("after"));
  EXPECT_EQ(ReadText(handler, 5), "after");
}

TEST(InputBuffer, BytesKeepTheirOrderAcrossPartialTakesAndDirectReads) {
  TInputBuffer buffer;
  std::string expected;
  std::string taken;
  char next = 0;
  // Takes of different sizes between appends move the waiting bytes to the front at different points.
  for (const std::size_t take : {60U, 1U, 150U, 99U, 0U, 400U}) {
    std::uint8_t* room = buffer.PrepareAppend(100);
    for (int i = 0; i < 100; ++i) {
      room[i] = static_cast<std::uint8_t>(next);
      expected += next++;
    }
    buffer.CommitAppend(100);
    TBytes bytes;
    buffer.ExtractTo(bytes, take);
    taken.append(bytes.begin(), bytes.end());
  }
  TBytes rest;
  buffer.ExtractTo(rest, 1000);
  taken.append(rest.begin(), rest.end());
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(buffer.Size(), 0U);
}

TEST(InputBuffer, AClearFromAnotherThreadDropsOnlyTheBytesThatWereThere) {
  TInputBuffer buffer;
  const std::string first = "abc";
  buffer.Append(reinterpret_cast<const std::uint8_t*>(first.data()), first.size());
  std::thread([&buffer] { buffer.Clear(); }).join();
  EXPECT_EQ(buffer.Size(), 0U);
  TBytes bytes;
  EXPECT_EQ(buffer.ExtractTo(bytes, 10), 0U);
  const std::string second = "de";
  buffer.Append(reinterpret_cast<const std::uint8_t*>(second.data()), second.size());
  EXPECT_EQ(buffer.Size(), 2U);
  EXPECT_EQ(buffer.ExtractTo(bytes, 10), 2U);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "de");
}

TEST_F(TcpClient, BufferedWritesLeaveTogetherOnFlush) {
  Client.Connect();
  TIOHandler& handler = *Client.IOHandler();
  handler.WriteBufferOpen();
  handler.Write(std::string_view("ab"));
  handler.Write(std::string_view("cd"));
  EXPECT_FALSE(handler.CheckForDataOnSource(100)) << "nothing was sent before the flush";
  handler.WriteBufferFlush();
  EXPECT_EQ(ReadText(handler, 4), "abcd");
  handler.Write(std::string_view("ef"));
  handler.WriteBufferClose();
  EXPECT_FALSE(handler.WriteBufferingActive());
  handler.Write(std::string_view("gh"));
  EXPECT_EQ(ReadText(handler, 4), "efgh");
  // Dropped collected bytes never leave.
  handler.WriteBufferOpen();
  handler.Write(std::string_view("lost"));
  handler.WriteBufferCancel();
  handler.Write(std::string_view("kept"));
  EXPECT_EQ(ReadText(handler, 4), "kept");
  EXPECT_FALSE(handler.CheckForDataOnSource(100));
}

TEST(TcpClientPeer, OrderlyCloseByThePeerIsSilentAndComesAfterTheLastByte) {
  TGreetAndCloseServer server("bye");
  server.Start();
  TTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Connect();
  TIOHandler& handler = *client.IOHandler();
  const auto start = TClock::now();
  while (handler.InputBufferSize() < 3 && MsSince(start) < 2000) handler.CheckForDataOnSource(50);
  handler.CheckForDataOnSource(50);
  EXPECT_FALSE(handler.CheckForDisconnect(false)) << "unread bytes keep the connection readable";
  EXPECT_TRUE(client.Connected());
  TBytes bytes;
  handler.ReadBuffered(bytes, 3);
  EXPECT_THROW(handler.CheckForDisconnect(), EConnClosedGracefully);
  EXPECT_FALSE(client.Connected());
  try {
    handler.CheckForDisconnect();
  } catch (const ESilentException& error) {
    EXPECT_STREQ(error.what(), "Connection Closed Gracefully.");
  }
}

TEST_F(TcpClient, DisconnectFromAnotherThreadWakesTheReaderAndReportsOnce) {
  std::vector<TConnectionStatus> statuses;
  Client.OnStatus = [&statuses](TTCPClient&, TConnectionStatus aStatus) { statuses.push_back(aStatus); };
  bool connectedRaised = false;
  Client.OnConnected = [&connectedRaised](TTCPClient& aClient) { connectedRaised = aClient.Connected(); };
  // Without linger the sending side is shut down at once; with it, close() finishes the sending later.
  for (const int linger : {-1, 0, 2}) {
    Client.LingerState = linger;
    statuses.clear();
    Client.Connect();
    EXPECT_TRUE(connectedRaised);
    EXPECT_EQ(statuses, (std::vector<TConnectionStatus>{hsResolving, hsConnecting, hsConnected}));
    statuses.clear();

    std::atomic<long long> woke{-1};
    std::thread reader([this, &woke] {
      const auto start = TClock::now();
      try {
        while (MsSince(start) < 5000) Client.IOHandler()->CheckForDataOnSource(5000);
      } catch (const EClosedSocket&) {
      }
      woke = MsSince(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client.Disconnect();
    reader.join();
    EXPECT_LT(woke.load(), 1000) << "linger " << linger;
    Client.Disconnect();
    EXPECT_EQ(statuses, (std::vector<TConnectionStatus>{hsDisconnecting, hsDisconnected}));
    EXPECT_THROW(Client.IOHandler()->CheckForDisconnect(), EClosedSocket);
    EXPECT_THROW(Client.IOHandler()->Write(std::string_view("x")), EClosedSocket);
  }
  // The same client connects again.
  Client.Connect();
  Client.IOHandler()->Write(std::string_view("again"));
  EXPECT_EQ(ReadText(*Client.IOHandler(), 5), "again");
}

// A client without a handler makes its own on the first Connect, while another thread may already call
// Disconnect and Connected (tsan watches the handover).
TEST_F(TcpClient, DisconnectMayRaceTheFirstConnectOfAClientWithoutAHandler) {
  for (int round = 0; round < 20; ++round) {
    TTCPClient client;
    client.Host = "127.0.0.1";
    client.Port = Echo.Port();
    std::atomic<bool> stop{false};
    std::thread closer([&client, &stop] {
      while (!stop.load()) {
        client.Disconnect();
        (void)client.Connected();
      }
    });
    try {
      client.Connect();
    } catch (const EClosedSocket&) {
      // the Disconnect came first
    }
    stop.store(true);
    closer.join();
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
  }
}

// Disconnects its client from another thread while the session starts: the socket is closed, and the
// handler is not open yet.
class TDisconnectingHandler : public TIOHandler {
 public:
  TTCPClient* Client = nullptr;

 protected:
  void StartSession(const std::string& /*aHost*/, TDeadline /*aDeadline*/) override {
    std::thread([this] { Client->Disconnect(); }).join();
  }
};

TEST_F(TcpClient, ADisconnectJustBeforeTheSessionOpensEndsTheConnect) {
  TDisconnectingHandler handler;
  TTCPClient client;
  handler.Client = &client;
  client.Host = "127.0.0.1";
  client.Port = Echo.Port();
  client.SetIOHandler(&handler);
  bool connected = false;
  client.OnConnected = [&connected](TTCPClient&) { connected = true; };
  EXPECT_THROW(client.Connect(), EClosedSocket);
  EXPECT_FALSE(connected);
  EXPECT_FALSE(client.Connected());
}

TEST_F(TcpClient, OneThreadReadsWhileAnotherWrites) {
  Client.Connect();
  kyr::test::ExpectConcurrentEcho(*Client.IOHandler(), 4 << 20, 251);
}

}  // namespace
