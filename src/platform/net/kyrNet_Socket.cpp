/*
 * Resolves host names, connects non-blocking TCP sockets within a deadline, and moves bytes over
 * them while other threads may close them. ResolveHost yields addresses, and TSocket::Connect
 * tries them in turn through ConnectOne and wraps the first connected descriptor. From then on
 * each call that uses the descriptor holds a TUse, which counts in FUsers; Close sets FClosing and
 * shuts the connection down, and whoever brings the count to zero after that releases the
 * descriptor. Waits go through poll, and time limits are kept as a TDeadline that RemainingMs
 * turns into milliseconds.
 */
#include "platform/net/kyrNet_Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/kyrNet_Exceptions.h"

namespace kyr::platform {

namespace {

// Writers wait for room in slices so that a Close from another thread ends the wait soon.
constexpr int WriteWaitSliceMs = 50;

std::string ErrorText(int aError) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in buffer.
  return strerror_r(aError, buffer, sizeof(buffer));
}

void SetOption(int aHandle, int aLevel, int aName, int aValue) {
  if (setsockopt(aHandle, aLevel, aName, &aValue, sizeof(aValue)) != 0) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    throw ESocketError("Could not set a socket option: " + ErrorText(error), error);
  }
}

// Tries the ports upwards until one can be bound. The local address is the wildcard of the
// target's family, as bind needs the family of the socket.
void BindPortRange(int aHandle, const TSocketAddress& aTarget, std::uint16_t aMin, std::uint16_t aMax) {
  // A maximum below the minimum means just the minimum: 6000 and 0 tries port 6000 alone.
  const std::uint16_t last = std::max(aMin, aMax);
  int error = EADDRINUSE;
  // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0 and never
  // pass a last port of 65535.
  for (unsigned port = aMin; port <= last; ++port) {
    sockaddr_storage local{};
    socklen_t length = 0;
    if (aTarget.Addr.ss_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&local);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_any;
      a6->sin6_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&local);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      a4->sin_port = htons(static_cast<std::uint16_t>(port));
      length = sizeof(sockaddr_in);
    }
    if (bind(aHandle, reinterpret_cast<sockaddr*>(&local), length) == 0) return;
    error = errno;
    // Only a port that is taken or not permitted is worth a step to the next one; other errors
    // would repeat for the whole range.
    if (error != EADDRINUSE && error != EACCES) break;
  }
  throw ESocketError("Could not bind a local port in " + std::to_string(aMin) + "-" + std::to_string(last) +
                         ": " + ErrorText(error),
                     error);
}

// A connect waits in slices so that an abort from another thread is seen soon.
constexpr int ConnectWaitSliceMs = 50;

// One attempt; returns the connected handle, or -1 with aError set (ETIMEDOUT when the deadline passed,
// ECANCELED when aAbort was raised).
int ConnectOne(const TSocketAddress& aAddress, const TSocketOptions& aOptions, TDeadline aDeadline,
               const std::atomic<bool>* aAbort, int& aError) {
  // Non-blocking from the start, so connect returns at once and the wait below can watch the
  // deadline and aAbort.
  const int handle = socket(aAddress.Addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (handle < 0) {
    aError = errno;
    return -1;
  }
  try {
    // TCP_NODELAY turns Nagle's algorithm off, hence the inverted value.
    SetOption(handle, IPPROTO_TCP, TCP_NODELAY, aOptions.UseNagle ? 0 : 1);
    if (aOptions.LingerState >= 0) {
      const linger value{1, aOptions.LingerState};
      setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
    }
    if (aOptions.BoundPortMin != 0 || aOptions.BoundPortMax != 0) {
      BindPortRange(handle, aAddress, aOptions.BoundPortMin, aOptions.BoundPortMax);
    }
  } catch (...) {
    // No object owns the handle yet, so it is closed here before the exception goes on.
    close(handle);
    throw;
  }
  if (connect(handle, reinterpret_cast<const sockaddr*>(&aAddress.Addr), aAddress.Length) == 0) return handle;
  aError = errno;
  if (aError == EINPROGRESS) {
    pollfd entry{handle, POLLOUT, 0};
    int ready = 0;
    for (;;) {
      if (aAbort != nullptr && aAbort->load()) {
        // Takes the same path as a failed poll: ready below 0 makes the code below copy errno,
        // here ECANCELED, into aError.
        ready = -1;
        errno = ECANCELED;
        break;
      }
      const int left = RemainingMs(aDeadline);
      if (left == 0) break;
      // With 120 ms left and no event the waits are 50, 50 and 20 ms; without a deadline they are
      // 50 ms each.
      ready = poll(&entry, 1, left < 0 ? ConnectWaitSliceMs : std::min(left, ConnectWaitSliceMs));
      if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
      // After an interrupted poll ready is -1. Reset to 0, it lets an expired deadline in the next
      // round count as a time-out and not as an error.
      ready = 0;
    }
    if (ready == 0) {
      aError = ETIMEDOUT;
    } else if (ready < 0) {
      aError = errno;
    } else {
      // POLLOUT only says that the attempt is over, be it connected or refused; SO_ERROR holds the
      // outcome.
      int result = 0;
      socklen_t length = sizeof(result);
      getsockopt(handle, SOL_SOCKET, SO_ERROR, &result, &length);
      if (result == 0) return handle;
      aError = result;
    }
  }
  close(handle);
  return -1;
}

}  // namespace

// The size test comes first, so front and back are never asked of an empty string, and "[]" is
// returned as it is.
std::string UnbracketedHost(std::string aHost) {
  if (aHost.size() > 2 && aHost.front() == '[' && aHost.back() == ']')
    return aHost.substr(1, aHost.size() - 2);
  return aHost;
}

// "::1" and 443 give "[::1]:443"; a host that already starts with a bracket gets no second pair.
std::string HostPortText(const std::string& aHost, std::uint16_t aPort) {
  const bool bracket = aHost.find(':') != std::string::npos && aHost.front() != '[';
  return (bracket ? "[" + aHost + "]" : aHost) + ":" + std::to_string(aPort);
}

// The -1 and the upper bound both suit poll: a negative time-out means no limit there, so a very
// distant deadline must not wrap into one. Fractions are cut off, so with 0.6 ms left the result
// is already 0.
int RemainingMs(TDeadline aDeadline) {
  if (aDeadline == TDeadline::max()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now())
          .count();
  return static_cast<int>(std::clamp<long long>(left, 0, 0x7FFFFFFF));
}

// Gives an empty string for a family other than IPv4 and IPv6, since text starts out zeroed.
std::string TSocketAddress::IP() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (Addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Addr)->sin6_addr, text, sizeof(text));
  } else if (Addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Addr)->sin_addr, text, sizeof(text));
  }
  return text;
}

std::uint16_t TSocketAddress::Port() const {
  if (Addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&Addr)->sin6_port);
  if (Addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&Addr)->sin_port);
  return 0;
}

// An address that was never filled in also counts as ipV4.
TwsIPVersion TSocketAddress::IPVersion() const {
  return Addr.ss_family == AF_INET6 ? ipV6 : ipV4;
}

// Asks for one family only and does not fall back to the other. The port goes to getaddrinfo as
// text, so the returned addresses already carry it and can be passed to connect unchanged.
std::vector<TSocketAddress> ResolveHost(const std::string& aHost, std::uint16_t aPort,
                                        TwsIPVersion aIPVersion) {
  if (aHost.empty()) throw EResolveError("No host name given.");
  const std::string host = UnbracketedHost(aHost);
  addrinfo hints{};
  hints.ai_family = aIPVersion == ipV6 ? AF_INET6 : AF_INET;
  // Without a socket type the resolver could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(aPort);
  const int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (result != 0) {
    throw EResolveError("Could not resolve host \"" + aHost + "\" (" +
                        (aIPVersion == ipV6 ? "IPv6" : "IPv4") + "): " + gai_strerror(result));
  }
  std::vector<TSocketAddress> addresses;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    TSocketAddress address;
    // The copy is bounded by the size of the storage. The list belongs to the resolver and is
    // freed below, so the addresses must be copied out.
    std::memcpy(&address.Addr, entry->ai_addr,
                std::min<std::size_t>(entry->ai_addrlen, sizeof(address.Addr)));
    address.Length = static_cast<socklen_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(list);
  return addresses;
}

// Tries the addresses one after another under a single deadline, so a slow first address leaves
// less time for the rest. If none accepts, the error of the last attempt decides which exception
// is raised.
std::unique_ptr<TSocket> TSocket::Connect(const std::vector<TSocketAddress>& aAddresses,
                                          const TSocketOptions& aOptions, TDeadline aDeadline,
                                          const std::atomic<bool>* aAbort) {
  // What an empty list reports, as no attempt then replaces it.
  int error = EHOSTUNREACH;
  std::string target;
  for (const TSocketAddress& address : aAddresses) {
    target = HostPortText(address.IP(), address.Port());
    const int handle = ConnectOne(address, aOptions, aDeadline, aAbort, error);
    if (handle >= 0) {
      // The constructor is private, out of reach for make_unique.
      std::unique_ptr<TSocket> result(new TSocket(handle, aOptions.LingerState));
      result->ReadBinding();
      return result;
    }
    if (error == ECANCELED) throw EClosedSocket();
    // The system can also give up on an address with ETIMEDOUT by itself. Then time is left and
    // the next address gets its turn; only our own deadline ends the loop.
    if (error == ETIMEDOUT && RemainingMs(aDeadline) == 0) break;
  }
  if (error == ETIMEDOUT) throw EConnectTimeout("Connect timed out (" + target + ").");
  throw ESocketError("Could not connect to " + target + ": " + ErrorText(error) + ".", error);
}

TSocket::TSocket(int aHandle, int aLingerState) : FHandle(aHandle), FLingerState(aLingerState) {}

// Close normally releases the handle already, and the second release then finds -1. No TUse may
// outlive the socket, since it would count down in a destroyed object.
TSocket::~TSocket() {
  Close();
  ReleaseHandle();
}

// Runs before Connect hands the socket out, so the getters can read these fields without a lock.
// If a query fails, its fields keep their defaults.
void TSocket::ReadBinding() {
  TSocketAddress peer;
  peer.Length = sizeof(peer.Addr);
  if (getpeername(FHandle.load(), reinterpret_cast<sockaddr*>(&peer.Addr), &peer.Length) == 0) {
    FPeerIP = peer.IP();
    FPeerPort = peer.Port();
    FIPVersion = peer.IPVersion();
  }
  TSocketAddress local;
  local.Length = sizeof(local.Addr);
  if (getsockname(FHandle.load(), reinterpret_cast<sockaddr*>(&local.Addr), &local.Length) == 0) {
    FLocalIP = local.IP();
    FLocalPort = local.Port();
  }
}

// Counts first and looks at FClosing second; Close sets the flag first and looks at the count
// second. So either this call sees the flag or Close sees the user. The other order would let the
// handle be released between the check and the count.
TSocket::TUse::TUse(TSocket& aSocket) : FSocket(aSocket) {
  FSocket.FUsers.fetch_add(1);
  if (FSocket.FClosing.load()) {
    // A constructor that throws gets no destructor call, so the count is taken back here, with the
    // same duty to release if it was the last.
    if (FSocket.FUsers.fetch_sub(1) == 1) FSocket.ReleaseHandle();
    throw EClosedSocket();
  }
}

TSocket::TUse::~TUse() {
  // The flag is checked as well, because the count also falls to zero between ordinary calls, when
  // the handle must stay open.
  if (FSocket.FUsers.fetch_sub(1) == 1 && FSocket.FClosing.load()) FSocket.ReleaseHandle();
}

int TSocket::TUse::Handle() const {
  return FSocket.FHandle.load();
}

// The exchange gives the number to one caller alone; others get -1, so the descriptor is closed
// once even if two threads arrive together.
void TSocket::ReleaseHandle() {
  const int handle = FHandle.exchange(-1);
  if (handle >= 0) close(handle);
}

void TSocket::Close() {
  // Close counts as a user while it shuts the socket down, so no other thread releases the handle (and the
  // system hands its number to a new socket) between the load and the shutdown.
  FUsers.fetch_add(1);
  // Only the first Close shuts down; later ones just count in and out.
  if (!FClosing.exchange(true)) {
    const int handle = FHandle.load();
    // Reading is shut down to wake waiting readers; sending too unless a linger time asks close() to finish
    // it.
    if (handle >= 0) shutdown(handle, FLingerState < 0 ? SHUT_RDWR : SHUT_RD);
  }
  // With one reader in poll the count goes from 1 to 2. The shutdown wakes the reader, this line
  // brings the count to 1 and releases nothing, and the reader's own TUse then releases the
  // handle.
  if (FUsers.fetch_sub(1) == 1) ReleaseHandle();
}

std::size_t TSocket::Receive(std::uint8_t* aData, std::size_t aSize, bool& aEOF) {
  return ReceiveWith(aData, aSize, aEOF, MSG_DONTWAIT);
}

std::size_t TSocket::Peek(std::uint8_t* aData, std::size_t aSize, bool& aEOF) {
  return ReceiveWith(aData, aSize, aEOF, MSG_DONTWAIT | MSG_PEEK);
}

// A result of 0 has two meanings that aEOF tells apart: nothing is waiting, or the peer has ended
// its side.
std::size_t TSocket::ReceiveWith(std::uint8_t* aData, std::size_t aSize, bool& aEOF, int aFlags) {
  TUse use(*this);
  aEOF = false;
  for (;;) {
    const ssize_t count = recv(use.Handle(), aData, aSize, aFlags);
    if (count > 0) return static_cast<std::size_t>(count);
    if (count == 0) {
      // recv also returns 0 when asked for no bytes, which says nothing about the peer.
      aEOF = aSize > 0;
      return 0;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return 0;
    // An error that follows our own Close is reported as a closed socket, not as a failed
    // connection.
    if (FClosing.load()) throw EClosedSocket();
    throw ESocketError("Could not read from the connection: " + ErrorText(error) + ".", error);
  }
}

// The send time-out is read once and covers the whole call. If it runs out, some of the bytes may
// already have been sent, and the exception does not say how many.
void TSocket::SendAll(const std::uint8_t* aData, std::size_t aSize) {
  TUse use(*this);
  const int timeout = FSendTimeoutMs.load();
  const TDeadline deadline =
      timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout) : TDeadline::max();
  while (aSize > 0) {
    // MSG_NOSIGNAL turns a broken connection into an error code; without it SIGPIPE could end the
    // process.
    const ssize_t count = send(use.Handle(), aData, aSize, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) {
      aData += count;
      aSize -= static_cast<std::size_t>(count);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      if (FClosing.load()) throw EClosedSocket();
      throw ESocketError("Could not write to the connection: " + ErrorText(error) + ".", error);
    }
    // When a linger time is set, Close leaves sending open and send may report just a full buffer,
    // so the flag is checked in each round.
    if (FClosing.load()) throw EClosedSocket();
    if (deadline != TDeadline::max() && RemainingMs(deadline) == 0) {
      throw ESocketError("Could not write to the connection: " + ErrorText(ETIMEDOUT) + ".", ETIMEDOUT);
    }
    const int left = RemainingMs(deadline);
    WaitFor(POLLOUT, left < 0 ? WriteWaitSliceMs : std::min(left, WriteWaitSliceMs));
  }
}

// Errors and hang-ups count as ready too, even if not asked for, so true does not promise that the
// next call succeeds.
bool TSocket::WaitFor(short aEvents, int aTimeoutMs) {
  TUse use(*this);
  pollfd entry{use.Handle(), aEvents, 0};
  for (;;) {
    const int ready = poll(&entry, 1, aTimeoutMs);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // the next call on the socket reports the failure
  }
}

// Both bits can be set at once, giving 3. The wake descriptor is only watched, not read: the
// caller has to empty it, or the next wait returns at once.
unsigned TSocket::WaitOrWake(short aEvents, int aTimeoutMs, int aWakeFd) {
  TUse use(*this);
  pollfd entries[2] = {{use.Handle(), aEvents, 0}, {aWakeFd, POLLIN, 0}};
  for (;;) {
    // Without a wake descriptor only the first entry is polled; the second keeps revents 0 and
    // adds no WaitWoken.
    const int ready = poll(entries, aWakeFd >= 0 ? 2 : 1, aTimeoutMs);
    if (ready == 0) return 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WaitReady;  // the next call on the socket reports the failure
    }
    return (entries[0].revents != 0 ? WaitReady : 0U) | (entries[1].revents != 0 ? WaitWoken : 0U);
  }
}

bool TSocket::WaitReadable(int aTimeoutMs) {
  return WaitFor(POLLIN, aTimeoutMs);
}

bool TSocket::WaitWritable(int aTimeoutMs) {
  return WaitFor(POLLOUT, aTimeoutMs);
}

// Times are in milliseconds and ignored when aEnabled is false. 2500 becomes 2 seconds, and 400
// would become 0, which the kernel refuses, so 1 is the least.
void TSocket::SetKeepAlive(bool aEnabled, int aTimeMs, int aIntervalMs) {
  TUse use(*this);
  SetOption(use.Handle(), SOL_SOCKET, SO_KEEPALIVE, aEnabled ? 1 : 0);
  if (!aEnabled) return;
  // The kernel counts whole seconds.
  SetOption(use.Handle(), IPPROTO_TCP, TCP_KEEPIDLE, std::max(1, aTimeMs / 1000));
  SetOption(use.Handle(), IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, aIntervalMs / 1000));
}

}  // namespace kyr::platform
