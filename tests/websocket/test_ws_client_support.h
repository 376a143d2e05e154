/*
 * Blocking POSIX socket helpers that let a test play the server side of a WebSocket connection by
 * hand. TScriptedServer accepts on one thread and hands each raw socket to the test's handler on
 * another. A handler typically calls ReadRequest, sends Answer101 through SendAll, then trades
 * ServerFrame and ReadClientFrame, and may end in DrainUntilClosed. Failed reads come back as
 * empty values, not exceptions, so handlers must check for them. Destroying the server shuts the
 * sockets down, which is what frees handlers still blocked in recv.
 */
#pragma once
// A scripted WebSocket server on loopback for the client's tests: each accepted connection runs a handler on
// its own thread with the raw socket, so a test can answer the handshake exactly as it wants.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websocket/kyrWebSocket_ConnectionClient.h"

namespace kyrtest {

inline bool WaitUntil(const std::function<bool()>& aCondition, int aMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (std::chrono::steady_clock::now() < end) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return aCondition();
}

inline void SendAll(int aFd, const std::string& aData) {
  std::size_t done = 0;
  while (done < aData.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // kill the test process.
    const ssize_t n = ::send(aFd, aData.data() + done, aData.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until the empty line; empty when the peer went away first.
inline std::string ReadRequest(int aFd) {
  std::string text;
  char c = 0;
  while (text.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so nothing past the empty line is consumed: a frame sent right behind
    // the request stays in the socket for ReadClientFrame.
    if (::recv(aFd, &c, 1, 0) != 1) return {};
    text.push_back(c);
  }
  return text;
}

inline std::string HeaderValue(const std::string& aRequest, const std::string& aName) {
  // The leading line break keeps the name from matching inside another header's name or value. The
  // match is case-sensitive and expects exactly one space after the colon.
  const std::string key = "\r\n" + aName + ": ";
  const std::size_t pos = aRequest.find(key);
  if (pos == std::string::npos) return {};
  const std::size_t start = pos + key.size();
  return aRequest.substr(start, aRequest.find("\r\n", start) - start);
}

inline std::string AcceptFor(const std::string& aRequest) {
  return kyr::GetAcceptKey(HeaderValue(aRequest, "Sec-WebSocket-Key"));
}

// aExtra must consist of whole header lines, each with its own line break, because the final one
// appended here ends the response head.
inline std::string Answer101(const std::string& aRequest, const std::string& aExtra = {}) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         AcceptFor(aRequest) + "\r\n" + aExtra + "\r\n";
}

// An unmasked server frame with a short payload.
inline std::string ServerFrame(std::uint8_t aOpcode, const std::string& aPayload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | aOpcode));
  // Holds for payloads up to 125 bytes: 126 and 127 announce an extended length, and larger values
  // would set the mask bit.
  frame.push_back(static_cast<char>(aPayload.size()));
  return frame + aPayload;
}

struct TClientFrame {
  int Opcode = -1;  // -1: the connection ended
  std::string Payload;
};

// One masked client frame (payloads up to 64 KiB).
inline TClientFrame ReadClientFrame(int aFd) {
  auto read = [aFd](void* aBuf, std::size_t aSize) {
    std::size_t done = 0;
    while (done < aSize) {
      const ssize_t n = ::recv(aFd, static_cast<char*>(aBuf) + done, aSize - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::uint8_t head[2];
  if (!read(head, 2)) return {};
  // The top bit is the mask flag. A value of 126 means the length follows in two big-endian bytes,
  // so 01 00 gives 256.
  std::size_t length = head[1] & 0x7F;
  if (length == 126) {
    std::uint8_t ext[2];
    if (!read(ext, 2)) return {};
    length = (std::size_t{ext[0]} << 8) | ext[1];
  }
  std::uint8_t mask[4];
  if (!read(mask, 4)) return {};
  std::string payload(length, '\0');
  if (length > 0 && !read(payload.data(), length)) return {};
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  // Only the opcode is kept; FIN and the RSV bits are dropped.
  return {head[0] & 0x0F, payload};
}

// Accepts connections on a free loopback port; each runs aHandler(fd) on its own thread.
class TScriptedServer {
 public:
  explicit TScriptedServer(std::function<void(int aFd)> aHandler) : FHandler(std::move(aHandler)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed address leaves port 0, so the kernel picks a free port and getsockname reports
    // which. The accept thread starts last, once FListen and FPort are set.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(FListen, 16);
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  // The order matters. Joining the acceptor first means neither list can grow any more; shutdown
  // then wakes handlers blocked on their sockets, and descriptors are closed only after those
  // threads end, so no number is reused under a running handler. Handlers must return once their
  // socket fails, and must not close it themselves.
  ~TScriptedServer() {
    FStop.store(true);
    FAcceptor.join();
    ::close(FListen);
    std::lock_guard guard(FLock);
    for (int fd : FClients) ::shutdown(fd, SHUT_RDWR);
    for (auto& worker : FThreads) worker.join();
    for (int fd : FClients) ::close(fd);
  }
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  int Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  bool Stopping() const { return FStop.load(); }

 private:
  void AcceptLoop() {
    while (!FStop.load()) {
      pollfd pfd{FListen, POLLIN, 0};
      // The 20 ms timeout is what lets the loop notice FStop when nobody connects.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) continue;
      FAccepted.fetch_add(1);
      std::lock_guard guard(FLock);
      FClients.push_back(fd);
      FThreads.emplace_back([this, fd] { FHandler(fd); });
    }
  }

  std::function<void(int)> FHandler;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<int> FAccepted{0};
  std::mutex FLock;
  std::vector<int> FClients;
  std::vector<std::thread> FThreads;
  std::thread FAcceptor;
};

// A loopback port on which nothing listens.
inline int RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Holds until the peer closes (or the server shuts the socket down).
inline void DrainUntilClosed(int aFd) {
  char buf[4096];
  // Ends on an orderly close (0) as well as on an error (-1); whatever arrives is thrown away.
  while (::recv(aFd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace kyrtest
