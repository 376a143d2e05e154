#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kyrWebSocket_Helpers.h"

namespace kyr::platform {

using TDeadline = std::chrono::steady_clock::time_point;

// Milliseconds left until aDeadline, at least 0; -1 stands for "no deadline" when aDeadline is max().
int RemainingMs(TDeadline aDeadline);

// One resolved address of a host.
struct TSocketAddress {
  sockaddr_storage Addr{};
  socklen_t Length = 0;

  std::string IP() const;
  std::uint16_t Port() const;
  TwsIPVersion IPVersion() const;
};

// aHost without the brackets a URL puts around an IPv6 literal ("[::1]" gives "::1").
std::string UnbracketedHost(std::string aHost);
// "host:port", with an IPv6 literal in brackets.
std::string HostPortText(const std::string& aHost, std::uint16_t aPort);

// Every stream address of aHost for the chosen family, in the resolver's order; aHost may be a literal.
std::vector<TSocketAddress> ResolveHost(const std::string& aHost, std::uint16_t aPort,
                                        TwsIPVersion aIPVersion);

// How a socket is set up before it connects.
struct TSocketOptions {
  bool UseNagle = false;
  // 0 or more: close lingers that many seconds; below 0: sending is shut down before the socket closes.
  int LingerState = -1;
  // Local port range to bind (0 and 0: any port the system picks).
  std::uint16_t BoundPortMin = 0;
  std::uint16_t BoundPortMax = 0;
};

// A connected, non-blocking TCP socket. Any thread may close it while others wait on it: Close wakes them,
// and the descriptor itself is released only when the last thread inside a call has left, so it is never
// reused under a reader's feet.
class TSocket {
 public:
  // Connects to the first address that accepts, within aDeadline; raises ESocketError or EConnectTimeout,
  // and EClosedSocket when another thread raises aAbort meanwhile.
  static std::unique_ptr<TSocket> Connect(const std::vector<TSocketAddress>& aAddresses,
                                          const TSocketOptions& aOptions, TDeadline aDeadline,
                                          const std::atomic<bool>* aAbort = nullptr);
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  // Marks a call that uses the descriptor; raises EClosedSocket once Close has begun.
  class TUse {
   public:
    explicit TUse(TSocket& aSocket);
    ~TUse();
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    int Handle() const;

   private:
    TSocket& FSocket;
  };

  // Takes at most aSize waiting bytes without waiting: the number taken, 0 when none are waiting. aEOF is set
  // when the peer has ended its side. A reset connection raises ESocketError.
  std::size_t Receive(std::uint8_t* aData, std::size_t aSize, bool& aEOF);
  // Like Receive but leaves the bytes in the socket.
  std::size_t Peek(std::uint8_t* aData, std::size_t aSize, bool& aEOF);
  // Sends every byte, waiting for room as long as the send time-out allows.
  void SendAll(const std::uint8_t* aData, std::size_t aSize);
  // Waits up to aTimeoutMs (-1: no limit) until bytes, an end or an error are waiting; false on time-out.
  bool WaitReadable(int aTimeoutMs);
  bool WaitWritable(int aTimeoutMs);
  // Waits like the two above for aEvents (POLLIN or POLLOUT) and also until aWakeFd (an eventfd, or
  // below 0 for none) becomes readable: a mask of WaitReady and WaitWoken, 0 on time-out.
  static constexpr unsigned WaitReady = 1U;
  static constexpr unsigned WaitWoken = 2U;
  unsigned WaitOrWake(short aEvents, int aTimeoutMs, int aWakeFd);

  // Shuts the connection down and wakes every thread waiting on it; safe to call from any thread, repeatedly.
  void Close();
  bool Closed() const { return FClosing.load(); }

  void SetKeepAlive(bool aEnabled, int aTimeMs, int aIntervalMs);
  // 0: sends wait as long as it takes.
  void SetSendTimeout(int aTimeoutMs) { FSendTimeoutMs.store(aTimeoutMs); }
  int SendTimeout() const { return FSendTimeoutMs.load(); }

  // Read once at connect.
  const std::string& PeerIP() const { return FPeerIP; }
  std::uint16_t PeerPort() const { return FPeerPort; }
  const std::string& LocalIP() const { return FLocalIP; }
  std::uint16_t LocalPort() const { return FLocalPort; }
  TwsIPVersion IPVersion() const { return FIPVersion; }

 private:
  TSocket(int aHandle, int aLingerState);
  void ReadBinding();
  void ReleaseHandle();
  // Receive and Peek: one non-blocking recv with aFlags.
  std::size_t ReceiveWith(std::uint8_t* aData, std::size_t aSize, bool& aEOF, int aFlags);
  bool WaitFor(short aEvents, int aTimeoutMs);

  std::atomic<int> FHandle;
  std::atomic<int> FUsers{0};
  std::atomic<bool> FClosing{false};
  std::atomic<int> FSendTimeoutMs{0};
  int FLingerState;
  std::string FPeerIP;
  std::uint16_t FPeerPort = 0;
  std::string FLocalIP;
  std::uint16_t FLocalPort = 0;
  TwsIPVersion FIPVersion = ipV4;
};

}  // namespace kyr::platform
