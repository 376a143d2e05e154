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
  const auto lEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (std::chrono::steady_clock::now() < lEnd) {
    if (aCondition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return aCondition();
}

inline void SendAll(int aFd, const std::string& aData) {
  std::size_t lDone = 0;
  while (lDone < aData.size()) {
    const ssize_t n = ::send(aFd, aData.data() + lDone, aData.size() - lDone, MSG_NOSIGNAL);
    if (n <= 0) return;
    lDone += static_cast<std::size_t>(n);
  }
}

// Reads until the empty line; empty when the peer went away first.
inline std::string ReadRequest(int aFd) {
  std::string lText;
  char c = 0;
  while (lText.find("\r\n\r\n") == std::string::npos) {
    if (::recv(aFd, &c, 1, 0) != 1) return {};
    lText.push_back(c);
  }
  return lText;
}

inline std::string HeaderValue(const std::string& aRequest, const std::string& aName) {
  const std::string lKey = "\r\n" + aName + ": ";
  const std::size_t lPos = aRequest.find(lKey);
  if (lPos == std::string::npos) return {};
  const std::size_t lStart = lPos + lKey.size();
  return aRequest.substr(lStart, aRequest.find("\r\n", lStart) - lStart);
}

inline std::string AcceptFor(const std::string& aRequest) {
  return kyr::GetAcceptKey(HeaderValue(aRequest, "Sec-WebSocket-Key"));
}

inline std::string Answer101(const std::string& aRequest, const std::string& aExtra = {}) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         AcceptFor(aRequest) + "\r\n" + aExtra + "\r\n";
}

// An unmasked server frame with a short payload.
inline std::string ServerFrame(std::uint8_t aOpcode, const std::string& aPayload) {
  std::string lFrame;
  lFrame.push_back(static_cast<char>(0x80 | aOpcode));
  lFrame.push_back(static_cast<char>(aPayload.size()));
  return lFrame + aPayload;
}

struct TClientFrame {
  int Opcode = -1;  // -1: the connection ended
  std::string Payload;
};

// One masked client frame (payloads up to 64 KiB).
inline TClientFrame ReadClientFrame(int aFd) {
  auto lRead = [aFd](void* aBuf, std::size_t aSize) {
    std::size_t lDone = 0;
    while (lDone < aSize) {
      const ssize_t n = ::recv(aFd, static_cast<char*>(aBuf) + lDone, aSize - lDone, 0);
      if (n <= 0) return false;
      lDone += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::uint8_t lHead[2];
  if (!lRead(lHead, 2)) return {};
  std::size_t lLength = lHead[1] & 0x7F;
  if (lLength == 126) {
    std::uint8_t lExt[2];
    if (!lRead(lExt, 2)) return {};
    lLength = (std::size_t{lExt[0]} << 8) | lExt[1];
  }
  std::uint8_t lMask[4];
  if (!lRead(lMask, 4)) return {};
  std::string lPayload(lLength, '\0');
  if (lLength > 0 && !lRead(lPayload.data(), lLength)) return {};
  for (std::size_t i = 0; i < lLength; ++i) lPayload[i] = static_cast<char>(lPayload[i] ^ lMask[i % 4]);
  return {lHead[0] & 0x0F, lPayload};
}

// Accepts connections on a free loopback port; each runs aHandler(fd) on its own thread.
class TScriptedServer {
 public:
  explicit TScriptedServer(std::function<void(int aFd)> aHandler) : FHandler(std::move(aHandler)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int lOne = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &lOne, sizeof lOne);
    sockaddr_in lAddr{};
    lAddr.sin_family = AF_INET;
    lAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListen, reinterpret_cast<sockaddr*>(&lAddr), sizeof lAddr);
    ::listen(FListen, 16);
    socklen_t lLen = sizeof lAddr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&lAddr), &lLen);
    FPort = ntohs(lAddr.sin_port);
    FAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TScriptedServer() {
    FStop.store(true);
    FAcceptor.join();
    ::close(FListen);
    std::lock_guard lGuard(FLock);
    for (int lFd : FClients) ::shutdown(lFd, SHUT_RDWR);
    for (auto& lThread : FThreads) lThread.join();
    for (int lFd : FClients) ::close(lFd);
  }
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  int Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  bool Stopping() const { return FStop.load(); }

 private:
  void AcceptLoop() {
    while (!FStop.load()) {
      pollfd lPoll{FListen, POLLIN, 0};
      if (::poll(&lPoll, 1, 20) <= 0) continue;
      const int lFd = ::accept(FListen, nullptr, nullptr);
      if (lFd < 0) continue;
      FAccepted.fetch_add(1);
      std::lock_guard lGuard(FLock);
      FClients.push_back(lFd);
      FThreads.emplace_back([this, lFd] { FHandler(lFd); });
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
  const int lFd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in lAddr{};
  lAddr.sin_family = AF_INET;
  lAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lFd, reinterpret_cast<sockaddr*>(&lAddr), sizeof lAddr);
  socklen_t lLen = sizeof lAddr;
  ::getsockname(lFd, reinterpret_cast<sockaddr*>(&lAddr), &lLen);
  ::close(lFd);
  return ntohs(lAddr.sin_port);
}

// Holds until the peer closes (or the server shuts the socket down).
inline void DrainUntilClosed(int aFd) {
  char lBuf[4096];
  while (::recv(aFd, lBuf, sizeof lBuf, 0) > 0) {
  }
}

}  // namespace kyrtest
