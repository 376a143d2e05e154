#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kyrSocket_Classes.h"
#include "base/kyrWebSocket_Helpers.h"
#include "platform/net/kyrNet_IOHandler.h"
#include "platform/net/kyrNet_Intercept.h"

namespace kyr::platform {

// What a TCP client reports while it connects and disconnects.
enum TConnectionStatus : std::uint8_t {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected
};

// A TCP client connection: name resolution (IPv4 or IPv6), connect with a time-out, an optional HTTP CONNECT
// or SOCKS 4/4A/5 proxy, then the I/O handler's session (TLS when the handler is a TLS handler) to Host.
// Settings are read by Connect; the I/O handler and intercept are not owned (without a handler set, the
// client makes a plain one of its own).
class TTCPClient {
 public:
  // Bound on connecting (TCP, proxy, TLS handshake) when ConnectTimeout is 0 or less.
  static constexpr int DefaultConnectTimeout = 120000;

  using TConnectedEvent = std::function<void(TTCPClient& aSender)>;
  using TStatusEvent = std::function<void(TTCPClient& aSender, TConnectionStatus aStatus)>;

  TTCPClient();
  virtual ~TTCPClient();
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;

  std::string Host;
  std::uint16_t Port = 0;
  TwsIPVersion IPVersion = ipV4;
  // Milliseconds; 0 or less: DefaultConnectTimeout.
  int ConnectTimeout = 0;
  // Milliseconds for the handler's blocking reads; 0 or less: no limit.
  int ReadTimeout = -1;
  bool UseNagle = false;
  std::uint16_t BoundPortMin = 0;
  std::uint16_t BoundPortMax = 0;
  // 0 or more: close lingers that many seconds; below 0: sending is shut down before the socket closes.
  int LingerState = -1;
  // The proxy to tunnel through when Proxy.Enabled; Host and Port are then the proxy's target.
  TkyrSocketProxy_Options Proxy;

  // Raised on the connecting thread once the connection (proxy and TLS included) is up, before Connect
  // returns.
  TConnectedEvent OnConnected;
  // Raised on the thread that connects or disconnects.
  TStatusEvent OnStatus;

  // The handler must outlive the client or be detached (null) first: the destructor closes it.
  void SetIOHandler(TIOHandler* aHandler);
  // The attached handler (or the client's own plain one once Connect made it); null before that.
  TIOHandler* IOHandler() const { return FIOHandler.load(); }
  // The head of the intercept chain, not owned; set before Connect.
  void SetIntercept(TConnectionIntercept* aIntercept) { FIntercept = aIntercept; }
  TConnectionIntercept* Intercept() const { return FIntercept; }

  // Raises on failure (EResolveError, ESocketError, EConnectTimeout, EProxyError, ETLSError); the socket
  // is then closed. A Disconnect from another thread meanwhile ends it with EClosedSocket (name resolution
  // itself is not interrupted).
  virtual void Connect();
  // Closes the connection (a TLS handler says goodbye when aNotifyPeer) and ends a Connect under way on
  // another thread; reports hsDisconnecting and hsDisconnected when a connection was open. Any thread; a
  // second call does nothing.
  virtual void Disconnect(bool aNotifyPeer = true);
  // The handler is open and the peer has not ended the connection (or unread bytes remain).
  virtual bool Connected() const;

  // After Connect. WriteTimeout-style send limit in milliseconds (0: none) and TCP keep-alive.
  void SetSendTimeout(int aTimeoutMs);
  void SetKeepAlive(bool aEnabled, int aTimeMs, int aIntervalMs);
  void SetKeepAlive(const TkyrSocketKeepAlive& aKeepAlive) {
    SetKeepAlive(aKeepAlive.Enabled, aKeepAlive.Time, aKeepAlive.Interval);
  }

 protected:
  virtual void DoStatus(TConnectionStatus aStatus);
  virtual void DoConnected();

 private:
  // Publishes the socket of a Connect under way to Disconnect for as long as it lives.
  class TConnectingGuard {
   public:
    TConnectingGuard(TTCPClient& aClient, TSocket& aSocket);
    ~TConnectingGuard();
    TConnectingGuard(const TConnectingGuard&) = delete;
    TConnectingGuard& operator=(const TConnectingGuard&) = delete;

   private:
    TTCPClient& FClient;
  };

  // Atomic: the first Connect sets it to the client's own handler while Disconnect may read it elsewhere.
  std::atomic<TIOHandler*> FIOHandler{nullptr};
  std::unique_ptr<TIOHandler> FOwnIOHandler;
  TConnectionIntercept* FIntercept = nullptr;
  std::recursive_mutex FDisconnectLock;
  std::mutex FConnectLock;                 // guards FConnecting
  TSocket* FConnecting = nullptr;          // the socket of a Connect under way (proxy or TLS stage)
  std::atomic<bool> FAbortConnect{false};  // one Disconnect at a time; a status handler may call it again
};

}  // namespace kyr::platform
