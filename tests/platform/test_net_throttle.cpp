// The throttling intercept on a real connection: transfers take the time their size and rate ask for.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "net_test_support.h"
#include "platform/net/kyrNet_Exceptions.h"
#include "platform/net/kyrNet_TCPClient.h"
#include "platform/net/kyrNet_Throttle.h"

using namespace kyr::platform;
using kyr::TBytes;

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point aStart) {
  return std::chrono::duration<double>(TClock::now() - aStart).count();
}

// Counts the bytes that pass, behind the throttle in the chain.
class TCounter : public TConnectionIntercept {
 public:
  void Receive(const std::uint8_t* aData, std::size_t aSize) override {
    Received += aSize;
    TConnectionIntercept::Receive(aData, aSize);
  }
  void Send(const std::uint8_t* aData, std::size_t aSize) override {
    Sent += aSize;
    TConnectionIntercept::Send(aData, aSize);
  }
  std::atomic<std::size_t> Received{0};
  std::atomic<std::size_t> Sent{0};
};

TEST(Throttle, SendAndReceiveEachTakeSizeTimesEightOverTheRate) {
  kyr::test::TEchoServer echo;
  echo.Start();
  // The client is handed a raw pointer to the throttle, which in turn points at the counter, so
  // both are declared before the client and are destroyed after it.
  TThrottleIntercept throttle(80000);
  TCounter counter;
  throttle.Next = &counter;
  TTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = echo.Port();
  client.ReadTimeout = 10000;
  client.SetIntercept(&throttle);
  client.Connect();
  TIOHandler& handler = *client.IOHandler();

  // 10000 bytes at 80000 bits per second: one second each way.
  const std::string message(10000, 'x');
  // The clock spans WriteBufferClose as well as Write, so bytes held back until the buffer closes
  // are still timed. The expected 10000 * 8 / 80000 = 1.0 s gets a little slack below and more
  // above for a busy machine.
  auto start = TClock::now();
  handler.WriteBufferOpen();
  handler.Write(message);
  handler.WriteBufferClose();
  const double sending = SecondsSince(start);
  EXPECT_GT(sending, 0.9);
  EXPECT_LT(sending, 3.0);
  EXPECT_EQ(counter.Sent.load(), message.size());

  // The wait comes before the clock restarts, so the time the echo needs to come back is not
  // mistaken for the throttle's delay on receiving.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the echo is back in the socket
  start = TClock::now();
  TBytes bytes;
  handler.ReadBytes(bytes, message.size());
  const double receiving = SecondsSince(start);
  EXPECT_GT(receiving, 0.9);
  EXPECT_LT(receiving, 3.0);
  EXPECT_EQ(counter.Received.load(), message.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), message);
}

TEST(Throttle, DisconnectEndsAThrottledWriteEarly) {
  kyr::test::TEchoServer echo;
  echo.Start();
  TThrottleIntercept throttle(8000);  // 1000 bytes a second
  TTCPClient client;
  client.Host = "127.0.0.1";
  client.Port = echo.Port();
  client.SetIntercept(&throttle);
  client.Connect();
  const auto start = TClock::now();
  // An ENetError from the interrupted Write has to be caught inside the thread, since an exception
  // that escapes a thread function calls std::terminate.
  std::thread writer([&client] {
    try {
      client.IOHandler()->Write(std::string(20000, 'y'));  // twenty seconds unhindered
    } catch (const ENetError&) {
    }
  });
  // Gives the writer time to get into its Write; at this rate about 200 of the 20000 bytes are due
  // by then, so the disconnect lands in the middle.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client.Disconnect();
  writer.join();
  EXPECT_LT(SecondsSince(start), 2.0);
}

}  // namespace
