#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/kyrBase_Classes.h"
#include "base/kyrWebSocket_Options.h"
#include "platform/net/kyrNet_LogFile.h"
#include "platform/net/kyrNet_SSLIOHandler.h"
#include "platform/net/kyrNet_Throttle.h"
#include "websocket/kyrTCP_Client.h"
#include "websocket/kyrWebSocket_ConnectionClient.h"
#include "websocket/kyrWebSocket_HeartBeat.h"

namespace kyr {

using TkyrWSBeforeConnectEvent = std::function<void()>;
using TkyrSSLGetHandlerEvent =
    std::function<void(platform::TSSLHandlerType aType, std::unique_ptr<platform::TIOHandler>& aHandler)>;
using TkyrSSLAfterCreateHandlerEvent =
    std::function<void(platform::TSSLHandlerType aType, platform::TIOHandler& aHandler)>;

// The transport-level settings of the client component; a base of TkyrWSClient only.
class TkyrWSComponent_Client_Indy : public TkyrWSComponent_WSClient {
 public:
  TkyrWSThrottle Throttle;
  TkyrWSTLS_Options TLSOptions;
  TkyrWSProxy_Options Proxy;

 private:
  friend class TkyrWSClient;
  TkyrWSComponent_Client_Indy() = default;
};

class TkyrWSClient;

// The client's traffic-log intercept.
using TkyrWSIdLogFileClient = platform::TLogFileIntercept;

// Activates ("start") or deactivates ("stop") a client from a thread of its own, under the component lock.
class TClientThread : public TkyrIdThread {
 public:
  static void Start(TkyrWSClient* aClient);
  static void Stop(TkyrWSClient* aClient);

  TClientThread(TkyrWSClient* aClient, std::string aMethod);
  ~TClientThread() override;
  TClientThread(const TClientThread&) = delete;
  TClientThread& operator=(const TClientThread&) = delete;

 protected:
  void Run() override;

 private:
  TkyrWSClient* FClient;
  std::string FMethod;
};

// The WebSocket client component: URL, activation and deactivation, the connection's events, heartbeat and
// watchdog. Setting Active never raises: failures are reported through OnException.
//
// Its threads (the read thread, the timers, the start and stop threads) make virtual calls on the whole
// component, so they must end before its dynamic type changes, that is before any destructor below the
// most derived one runs. The chain is closed for that: it is made only as TkyrWebSocketClient, which is
// final and ends the threads in its destructor (Shutdown); no other class can derive from it or its bases
// and run a destructor of its own while a thread still calls in.
class TkyrWSClient : public TkyrWSComponent_Client_Indy {
 public:
  ~TkyrWSClient() override;
  TkyrWSClient(const TkyrWSClient&) = delete;
  TkyrWSClient& operator=(const TkyrWSClient&) = delete;

  std::string Host;
  int Port = 80;
  int ConnectTimeout = 0;
  int ReadTimeout = -1;
  int WriteTimeout = 0;
  bool TLS = false;
  TwsIPVersion IPVersion = ipV4;
  std::uint16_t BoundPortMin = 0;
  std::uint16_t BoundPortMax = 0;
  int LingerState = -1;
  bool UseNagle = false;
  TkyrWSOptionsClient Options;
  TkyrWSAuthenticationClient_Options Authentication;
  TkyrWSQueueClient_Options QueueOptions;

  TkyrWSBeforeConnectEvent OnBeforeConnect;
  TkyrSSLGetHandlerEvent OnSSLGetHandler;
  TkyrSSLAfterCreateHandlerEvent OnSSLAfterCreateHandler;
  platform::TSSLIOHandlerOpenSSL::TVerifyPeerEvent OnSSLVerifyPeer;

  // Sets Host, Port, TLS, Specifications.RFC6455 and Options.Parameters. Schemes are compared without
  // regard to case. Raises kyr::Exception for text that is not a URL.
  void SetURL(const std::string& aURL) override;

  bool GetActive();
  void SetActive(bool aValue);
  // Activates and waits up to aTimeout ms for the handshake; false on failure or time-out.
  bool Connect(int aTimeout);
  // Deactivates and waits up to aTimeout ms for the connection to be gone.
  bool Disconnect(int aTimeout);
  // Activate or deactivate on a TClientThread; return at once.
  void Start();
  void Stop();

  // The current connection, or null.
  TkyrWSConnectionClient* Connection() const { return FWSConnection.load(); }

  void Ping(const std::string& aText);
  bool Ping(int aTimeout, const std::string& aText);
  void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(const TBytes& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone);
  std::string WriteAndWaitData(const std::string& aText, int aTimeout);

 protected:
  friend class TClientThread;

  // Ends every thread of the component (timers, helper threads, the read thread) and frees the transport;
  // TkyrWebSocketClient's destructor calls it, and a second call finds nothing left to do.
  void Shutdown();

  TkyrWSConnection* CurrentConnection() override { return FWSConnection.load(); }
  void DoWatchDogAttempt() override;
  void DoEventConnect(TkyrWSConnection* aConnection) override;
  void DoEventDisconnect(TkyrWSConnection* aConnection, int aCloseCode) override;

  // The session request of session authentication: GET /kyr/req/auth/session/USER/PASSWORD on the
  // server, through the component's proxy and TLS options. True when the answer gave a session ID; an
  // HTTP failure raises.
  virtual bool RequestSession();
  static constexpr int cSessionRequestTimeout = 10000;  // ms

 private:
  friend class TkyrWebSocketClient;
  TkyrWSClient();

  // One attempt's transport; Free ends the TCP client (and its read thread) before its handler.
  struct TTransport {
    std::unique_ptr<platform::TIOHandler> HandlerSSL;
    std::unique_ptr<TkyrWSCustomClient> TCPClient;
    void Free();
  };

  void Activate();
  void Deactivate();
  void PrepareAuthentication();
  void AttachIntercepts(TkyrWSCustomClient& aClient);
  std::unique_ptr<platform::TIOHandler> GetSSLHandler();
  TkyrWSCustomClient* TCPClient();

  // Handlers of the TCP client.
  void DoTCPConnected(TkyrWSCustomClient& aClient);
  void DoTCPStatus(TkyrWSCustomClient& aClient, platform::TConnectionStatus aStatus);
  void DoTCPThread();
  void DoTCPRead();
  void DoTCPReadException(const std::exception& aException);

  // Takes the current connection and raises its disconnect; once per connection.
  void DispatchDisconnect(TkyrIdTCPClient* aClient);
  // Tells the connection's read loop to leave at its next check; null is fine.
  static void AskToDisconnect(TkyrWSConnectionClient* aConnection);
  void StopReadThread(TkyrWSConnectionClient* aConnection);
  void InstallConnectionHandlers(TkyrWSConnectionClient& aConnection);
  void ReportActivationFailure(const std::exception& E);

  std::mutex FTransportLock;  // guards FTransport and FRetired (never held across a connect)
  TTransport FTransport;
  // The previous attempt's transport, kept until the next attempt: its read thread may still be on its
  // way out.
  TTransport FRetired;
  std::unique_ptr<TkyrWSIdLogFileClient> FInterceptLogFile;
  std::unique_ptr<platform::TThrottleIntercept> FInterceptThrottle;

  std::atomic<TkyrWSConnectionClient*> FWSConnection{nullptr};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FThreadStart{false};
  std::atomic<bool> FConnecting{false};
  // Counts deactivations: an attempt that sees it change while it connects gives up.
  std::atomic<std::uint64_t> FDeactivations{0};
  std::atomic<std::uint64_t> FAttemptDeactivations{0};  // FDeactivations when the attempt began
  // Counts completed handshakes, so that Connect sees one whose connection ended at once.
  std::atomic<std::uint64_t> FHandshakes{0};
  // Steady-clock ms of the last connect event: a loss soon after it continues the watchdog's back-off.
  std::atomic<std::int64_t> FConnectedAt{0};

  std::mutex FThreadsLock;
  std::condition_variable FThreadsDone;
  int FClientThreads = 0;  // running TClientThread objects, under FThreadsLock
};

}  // namespace kyr
