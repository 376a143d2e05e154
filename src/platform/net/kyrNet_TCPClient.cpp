/*
 * Runs the life of one client connection: resolve, connect, optional proxy negotiation, then hand
 * the socket to an I/O handler that carries the session. Connect works on the calling thread, and
 * Disconnect may come from another one at any stage. The two meet in FAbortConnect and FConnecting
 * under FConnectLock: the flag stops a connect still under way, and the pointer lets Disconnect
 * close a socket the handler has not opened yet. Once the handler is open, Disconnect closes it
 * directly.
 */
#include "platform/net/kyrNet_TCPClient.h"

#include <chrono>

#include "platform/net/kyrNet_Exceptions.h"
#include "platform/net/kyrNet_Proxy.h"
#include "platform/net/kyrNet_Socket.h"

namespace kyr::platform {

TTCPClient::TTCPClient() = default;

TTCPClient::~TTCPClient() {
  // Without a notification: the owner is going away and must not be called back.
  if (TIOHandler* handler = FIOHandler.load()) handler->Close(false);
}

// The client owns only a handler it made itself and drops it when another takes its place. A
// handler passed in stays the caller's and must outlive the client, whose destructor closes it.
// After null, the next Connect makes a new one.
void TTCPClient::SetIOHandler(TIOHandler* aHandler) {
  FIOHandler.store(aHandler);
  if (aHandler != FOwnIOHandler.get()) FOwnIOHandler.reset();
}

void TTCPClient::Connect() {
  TIOHandler* handler = FIOHandler.load();
  if (handler == nullptr) {
    FOwnIOHandler = std::make_unique<TIOHandler>();
    handler = FOwnIOHandler.get();
    FIOHandler.store(handler);
  }
  if (handler->Opened()) throw ENetError("Already connected.");
  FAbortConnect.store(false);
  const auto timeout = std::chrono::milliseconds(ConnectTimeout > 0 ? ConnectTimeout : DefaultConnectTimeout);
  // Fixed before resolving, so time spent on the name lookup is taken from what connect, proxy and
  // session start have left.
  const TDeadline deadline = std::chrono::steady_clock::now() + timeout;

  DoStatus(hsResolving);
  const bool viaProxy = Proxy.Enabled;
  // Checked before the cast to 16 bits, which would quietly turn 65616 into port 80.
  if (viaProxy && (Proxy.Port <= 0 || Proxy.Port > 0xFFFF)) {
    throw EProxyError("The proxy port " + std::to_string(Proxy.Port) + " is not valid.");
  }
  const std::vector<TSocketAddress> addresses =
      viaProxy ? ResolveHost(Proxy.Host, static_cast<std::uint16_t>(Proxy.Port), IPVersion)
               : ResolveHost(Host, Port, IPVersion);

  DoStatus(hsConnecting);
  const TSocketOptions options{UseNagle, LingerState, BoundPortMin, BoundPortMax};
  std::unique_ptr<TSocket> socket = TSocket::Connect(addresses, options, deadline, &FAbortConnect);
  // Declared after the socket, so it is gone before the socket is, whichever way this function ends.
  const TConnectingGuard guard(*this, *socket);
  if (viaProxy) {
    const auto negotiation = CreateProxyNegotiation(Proxy, Host, Port);
    RunProxyNegotiation(*socket, *negotiation, deadline);
  }
  handler->Intercept = FIntercept;
  handler->ReadTimeout = ReadTimeout;
  handler->Open(std::move(socket), Host, deadline);
  // A Disconnect that closed the socket just before Open saw no open handler to close; this one did not
  // connect either. A Disconnect after this check finds the handler open and closes it itself.
  bool aborted = false;
  {
    std::lock_guard<std::mutex> lock(FConnectLock);
    aborted = FAbortConnect.load();
  }
  if (aborted) {
    handler->Close(false);
    throw EClosedSocket();
  }

  DoStatus(hsConnected);
  DoConnected();
}

TTCPClient::TConnectingGuard::TConnectingGuard(TTCPClient& aClient, TSocket& aSocket) : FClient(aClient) {
  std::lock_guard<std::mutex> lock(FClient.FConnectLock);
  // Flag and pointer are handled under the same lock as in Disconnect, so an abort is either seen
  // here or finds FConnecting set and closes the socket.
  if (FClient.FAbortConnect.load()) throw EClosedSocket();
  FClient.FConnecting = &aSocket;
}

TTCPClient::TConnectingGuard::~TConnectingGuard() {
  std::lock_guard<std::mutex> lock(FClient.FConnectLock);
  FClient.FConnecting = nullptr;
}

void TTCPClient::Disconnect(bool aNotifyPeer) {
  {
    // Held only for this block: the guard in Connect needs the same lock to finish, and status
    // callbacks run further down.
    std::lock_guard<std::mutex> lock(FConnectLock);
    FAbortConnect.store(true);
    if (FConnecting != nullptr) FConnecting->Close();
  }
  // Recursive, because OnStatus is raised while it is held and may call Disconnect on the same
  // thread.
  std::lock_guard<std::recursive_mutex> lock(FDisconnectLock);
  TIOHandler* handler = FIOHandler.load();
  if (handler == nullptr || !handler->Opened()) return;
  DoStatus(hsDisconnecting);
  handler->Close(aNotifyPeer);
  DoStatus(hsDisconnected);
}

bool TTCPClient::Connected() const {
  const TIOHandler* handler = FIOHandler.load();
  return handler != nullptr && handler->Connected();
}

// Does nothing without a socket, whereas SetKeepAlive raises EClosedSocket.
void TTCPClient::SetSendTimeout(int aTimeoutMs) {
  const TIOHandler* handler = FIOHandler.load();
  if (handler != nullptr && handler->Socket() != nullptr) handler->Socket()->SetSendTimeout(aTimeoutMs);
}

void TTCPClient::SetKeepAlive(bool aEnabled, int aTimeMs, int aIntervalMs) {
  const TIOHandler* handler = FIOHandler.load();
  if (handler == nullptr || handler->Socket() == nullptr) throw EClosedSocket();
  handler->Socket()->SetKeepAlive(aEnabled, aTimeMs, aIntervalMs);
}

void TTCPClient::DoStatus(TConnectionStatus aStatus) {
  if (OnStatus) OnStatus(*this, aStatus);
}

void TTCPClient::DoConnected() {
  if (OnConnected) OnConnected(*this);
}

}  // namespace kyr::platform
