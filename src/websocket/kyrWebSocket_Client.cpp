/*
 * Opens, runs and ends the client's connection. Activate builds a TCP client, with a TLS handler
 * when needed, and connects it; DoTCPConnected then creates the connection object, publishes it in
 * FWSConnection and installs its events, and DoTCPRead feeds it from the transport's thread. A
 * disconnect is reported through DispatchDisconnect, which clears FWSConnection atomically so that
 * one caller alone reports it. A replaced transport waits in FRetired until the next activation or
 * Shutdown frees it. FDeactivations, compared with the value noted when an attempt began, tells an
 * attempt that was switched off from one that failed.
 */
#include "websocket/kyrWebSocket_Client.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/kyrBase_Exception.h"
#include "base/kyrBase_Helpers.h"
#include "platform/net/kyrNet_Exceptions.h"
#include "websocket/kyrWebSocket_API_Base.h"

namespace kyr {

namespace {

// Monotonic, so a change of the wall clock cannot distort the connection time that
// DoEventDisconnect measures.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string LowerCase(std::string aText) {
  // The lambda takes unsigned char because std::tolower has undefined behaviour for the negative
  // values a plain char may hold.
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return aText;
}

}  // namespace

// ---- TClientThread ----------------------------------------------------------------------------------

TClientThread::TClientThread(TkyrWSClient* aClient, std::string aMethod)
    : TkyrIdThread(false, false, "ws-" + aMethod), FClient(aClient), FMethod(std::move(aMethod)) {
  {
    // Counted before the thread starts: Shutdown waits for this count to reach zero and would
    // otherwise miss a thread that had not reached Run yet.
    std::lock_guard guard(FClient->FThreadsLock);
    ++FClient->FClientThreads;
  }
  // Qualified because the static Start(TkyrWSClient*) of this class hides the base method.
  TkyrIdThread::Start();
}

TClientThread::~TClientThread() {
  TerminateAndWait();
}

void TClientThread::Start(TkyrWSClient* aClient) {
  if (aClient == nullptr || aClient->IsDestroying()) return;
  // While this flag is set, DoWatchDogAttempt reopens the connection through another such thread
  // instead of queueing an event.
  aClient->FThreadStart.store(true);
  new TClientThread(aClient, "start");  // frees itself when it ends
}

void TClientThread::Stop(TkyrWSClient* aClient) {
  if (aClient == nullptr || aClient->IsDestroying()) return;
  new TClientThread(aClient, "stop");  // frees itself when it ends
}

void TClientThread::Run() {
  TkyrWSClient* client = FClient;
  if (client->AssignedCS()) {
    // Held for the whole of SetActive, so the start and stop threads of one client take effect one
    // after the other. Without an assigned lock the thread does nothing but count itself out.
    client->EnterCS();
    try {
      client->SetActive(FMethod == "start");
    } catch (...) {  // activation reports its own failures
    }
    client->LeaveCS();
  }
  {
    // Notified under the lock: once it is released the client may be gone, its condition included.
    std::lock_guard guard(client->FThreadsLock);
    --client->FClientThreads;
    client->FThreadsDone.notify_all();
  }
  // From here on the client may be gone; the thread object frees itself when the thread ends.
  std::unique_ptr<TClientThread> self(this);
  FreeIdThread(self);
}

// ---- TkyrWSClient -----------------------------------------------------------------------------------

void TkyrWSClient::TTransport::Free() {
  // The TCP client, its read thread with it, goes before the handler that thread reads through.
  TCPClient.reset();
  HandlerSSL.reset();
}

TkyrWSClient::TkyrWSClient() {
  // A disconnect may be raised while the connection's own code is still on the stack of another thread
  // in every notify mode, so each connection is freed one disconnect later.
  SetFreeConnectionOnDestroy(true);
}

TkyrWSClient::~TkyrWSClient() {
  Shutdown();
}

// The order matters: the destroying mark keeps new client threads from starting and makes most
// callbacks return early, then the running threads are waited for, then the transports go with
// their read threads, and the connection those threads use is freed last.
void TkyrWSClient::Shutdown() {
  SetDestroying();
  FreeTimers();
  {
    std::unique_lock lock(FThreadsLock);
    while (FClientThreads > 0) {
      // Waits in slices of 5 ms rather than until notified, because a client thread may itself be
      // waiting for a call that only the main thread can run, which the next lines serve.
      FThreadsDone.wait_for(lock, std::chrono::milliseconds(5));
      if (IsMainThread() && GetMainThreadDispatcher() == nullptr) {
        // Released while the synchronized calls run: a finishing client thread needs this lock to
        // count itself out.
        lock.unlock();
        CheckSynchronize(0);
        lock.lock();
      }
    }
  }
  // A read thread in the connection's read loop leaves it at its next check, however fast data comes:
  // ending the thread alone would wait for a pause in the data that may never come.
  AskToDisconnect(FWSConnection.load());
  // Moved out under the lock but freed after it is released. Freeing ends a read thread, and that
  // thread may be inside a callback that wants FTransportLock, as GetActive does.
  TTransport transport;
  TTransport retired;
  {
    std::lock_guard guard(FTransportLock);
    transport = std::move(FTransport);
    retired = std::move(FRetired);
  }
  transport.Free();
  retired.Free();
  if (TkyrWSConnectionClient* connection = FWSConnection.exchange(nullptr)) FreeConnection(connection);
}

// Parsing comes first, so an address that ParseURL rejects leaves the settings untouched. With
// protocol "wss", no port, path "/chat" and params "x=1", the result is TLS on, port 443 and
// Parameters "/chat?x=1".
void TkyrWSClient::SetURL(const std::string& aURL) {
  std::string protocol;
  std::string host;
  std::string port;
  std::string path;
  std::string params;
  if (!ParseURL(aURL, protocol, host, port, path, params)) throw Exception("Invalid URL: " + aURL);
  TkyrWSComponent_Client::SetURL(aURL);
  // Schemes are case-insensitive (RFC 3986): "WSS://" is as secure as "wss://".
  const std::string scheme = LowerCase(protocol);
  Host = host;
  TLS = scheme == "wss" || scheme == "tcps";
  Port = port.empty() ? (TLS ? 443 : 80) : std::stoi(port);
  // Off for the raw TCP schemes, which makes DoTCPConnected choose trpTCP unless RFC8441 is set.
  Specifications.RFC6455 = !(scheme == "tcp" || scheme == "tcps");
  Options.Parameters = params.empty() ? path : path + "?" + params;
}

// The transport keeps ownership. The next activation retires this object and the one after frees
// it, so the pointer must not be kept across activations.
TkyrWSCustomClient* TkyrWSClient::TCPClient() {
  std::lock_guard guard(FTransportLock);
  return FTransport.TCPClient.get();
}

// True as soon as the socket is connected, even if the handshake is still pending;
// Connect(aTimeout) looks at GetEnabled for that.
bool TkyrWSClient::GetActive() {
  std::lock_guard guard(FTransportLock);
  return FTransport.TCPClient != nullptr && FTransport.TCPClient->Connected();
}

void TkyrWSClient::SetActive(bool aValue) {
  if (IsDestroying()) return;
  if (aValue) {
    Activate();
  } else {
    Deactivate();
  }
}

std::unique_ptr<platform::TIOHandler> TkyrWSClient::GetSSLHandler() {
  platform::TSSLHandlerHooks hooks;
  hooks.OnGetHandler = OnSSLGetHandler;
  hooks.OnAfterCreateHandler = OnSSLAfterCreateHandler;
  hooks.OnVerifyPeer = OnSSLVerifyPeer;
  return platform::CreateSSLIOHandler(TLSOptions, hooks, platform::sslClient);
}

// Builds the chain the traffic passes through: the throttle first with the log behind it as Next,
// or the log alone, or null for neither. The intercepts belong to this object and are reused by
// later attempts, while aClient is only given pointers to them.
void TkyrWSClient::AttachIntercepts(TkyrWSCustomClient& aClient) {
  platform::TConnectionIntercept* log = nullptr;
  if (LogFile.Enabled && !LogFile.FileName.empty()) {
    if (!FInterceptLogFile) FInterceptLogFile = std::make_unique<TkyrWSIdLogFileClient>();
    // The name is handed over only while the log is inactive, so a changed FileName has no effect
    // on a log that is already open.
    if (!FInterceptLogFile->Active()) FInterceptLogFile->SetFileName(LogFile.FileName);
    if (!FInterceptLogFile->Activate()) {
      throw Exception("Cannot open the traffic log file " + FInterceptLogFile->FileName() + ": " +
                      std::strerror(errno));
    }
    FInterceptLogFile->SetUnMaskFrames(LogFile.UnMaskFrames);
    log = FInterceptLogFile.get();
  } else if (FInterceptLogFile) {
    FInterceptLogFile->Deactivate();
  }
  if (Throttle.Enabled) {
    if (!FInterceptThrottle) FInterceptThrottle = std::make_unique<platform::TThrottleIntercept>();
    FInterceptThrottle->SetBitsPerSec(Throttle.BitsPerSec);
    // The previous attempt's read thread may still pass through the throttle; the link rarely changes.
    if (FInterceptThrottle->Next != log) FInterceptThrottle->Next = log;
    aClient.SetIntercept(FInterceptThrottle.get());
  } else {
    aClient.SetIntercept(log);
  }
}

namespace {

// A user name or password goes into one path segment: anything that could end the segment or the path
// ("/", "?", "#", "%", blanks, controls) or is not plain ASCII travels percent-encoded.
std::string PathSegment(std::string_view aText) {
  std::string result;
  result.reserve(aText.size());
  // The listed characters are those which RFC 3986 allows in a path segment besides the unreserved
  // ones. A "/" is not among them, so "a/b" stays one segment as "a%2Fb".
  AppendPercentEncoded(result, aText, "!$&'()*+,;=:@");
  return result;
}

// The body's lines as a string list reads them: CR LF, LF or CR end a line, a final break adds none.
std::vector<std::string> BodyLines(const std::string& aBody) {
  // "a\r\nb\n" gives "a" and "b"; "\n\n" gives two empty lines; an empty body gives none.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < aBody.size()) {
    const std::size_t end = aBody.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(aBody.substr(start));
      break;
    }
    lines.push_back(aBody.substr(start, end - start));
    // CR LF counts as one break and is skipped as a pair. The size test keeps a CR at the very end
    // from reading past the body.
    start = end + ((aBody[end] == '\r' && end + 1 < aBody.size() && aBody[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

}  // namespace

bool TkyrWSClient::RequestSession() {
  // A colon in Host means an IPv6 literal, which needs brackets to keep its colons apart from the
  // port: "::1" with port 80 becomes "[::1]:80".
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  const std::string url = std::string(TLS ? "https://" : "http://") + host + ":" + std::to_string(Port) +
                          "/kyr/req/auth/session/" + PathSegment(Authentication.User) + "/" +
                          PathSegment(Authentication.Password);
  const TkyrSessionRequester requester = GetSessionRequester();
  if (!requester) {
    throw TkyrWSException(
        "Session authentication needs an HTTP client: call kyr::UseHTTPForSessionRequests() (kyr::http).");
  }
  TkyrSessionRequest request;
  request.URL = url;
  request.Proxy.Assign(Proxy);
  request.TLS.Assign(TLSOptions);
  request.TimeoutMs = cSessionRequestTimeout;
  const std::vector<std::string> lines = BodyLines(requester(request));
  // All three lines must be present, though the second and third may be empty: "id\n\n\n" yields
  // three lines and passes, "id\n\n" yields two and leaves the stored session unchanged.
  if (lines.size() <= 2) return false;
  Authentication.Session.ID = lines[0];
  Authentication.Session.Extensions = lines[1];
  Authentication.Session.Protocols = lines[2];
  return !Authentication.Session.ID.empty();
}

// One method applies, in the order token, session, URL. The last two replace Options.Parameters,
// so this must run before DoTCPConnected hands Options to the connection. When RequestSession
// returns false, the parameters stay as they were and the connect goes on.
void TkyrWSClient::PrepareAuthentication() {
  if (!Authentication.Enabled) return;
  // Token sources (OAuth, JWT) are not part of this build: a token is sent as it is stored.
  if (Authentication.Token.Enabled) return;
  if (Authentication.Session.Enabled) {
    if (RequestSession()) Options.Parameters = "/kyr/auth/session/" + Authentication.Session.ID;
    return;
  }
  if (Authentication.URL.Enabled) {
    Options.Parameters =
        "/kyr/auth/url/" + PathSegment(Authentication.User) + "/" + PathSegment(Authentication.Password);
  }
}

void TkyrWSClient::ReportActivationFailure(const std::exception& E) {
  // Cleared first, so that a Connect(aTimeout) polling on another thread sees that the attempt is
  // over.
  FConnecting.store(false);
  if (IsDestroying()) return;
  NotifyException(FWSConnection.load(), E.what(), &E);
  NoteFailedAttempt();
  StartWatchDogIfArmed();
}

void TkyrWSClient::Activate() {
  try {
    if (GetActive()) return;
    if (auto* api = dynamic_cast<TkyrWSAPI_client*>(GetAPI())) api->DoBeforeConnect();
    // Notes the count this attempt starts from. If Deactivate raises it from 4 to 5 meanwhile,
    // DoTCPConnected abandons the new socket, and the handler at the end of this method reports no
    // failure.
    FAttemptDeactivations.store(FDeactivations.load());
    StopHeartBeatTimeout();
    StopHeartBeat();
    TTransport old;
    {
      // Transports retire in two stages because the last one's read thread may still be running.
      // The third activation frees the first transport and parks the second.
      std::lock_guard guard(FTransportLock);
      old = std::move(FRetired);
      FRetired = std::move(FTransport);
      if (FRetired.TCPClient) {
        // Detached so that a late status or connect of the retired client is not taken for one of
        // the new attempt.
        FRetired.TCPClient->OnStatus = nullptr;
        FRetired.TCPClient->OnConnected = nullptr;
      }
    }
    old.Free();

    if (OnBeforeConnect) OnBeforeConnect();

    // Kept local until it is fully set up: an exception before the move below, from the log file
    // or the session request for example, discards it and leaves FTransport empty. The reference
    // client outlives the move, since only the owning pointer changes place.
    TTransport fresh;
    fresh.TCPClient = std::make_unique<TkyrWSCustomClient>();
    TkyrWSCustomClient& client = *fresh.TCPClient;
    if (TLS) {
      fresh.HandlerSSL = GetSSLHandler();
      client.SetIOHandler(fresh.HandlerSSL.get());
    }
    client.Host = Host;
    client.Port = static_cast<std::uint16_t>(Port);
    client.UseNagle = UseNagle;
    client.IPVersion = IPVersion;
    client.ConnectTimeout = ConnectTimeout;
    client.ReadTimeout = ReadTimeout;
    client.BoundPortMin = BoundPortMin;
    client.BoundPortMax = BoundPortMax;
    client.LingerState = LingerState;
    client.Proxy.Assign(Proxy);
    AttachIntercepts(client);
    client.OnConnected = [this](platform::TTCPClient& aSender) {
      DoTCPConnected(static_cast<TkyrWSCustomClient&>(aSender));
    };
    client.OnStatus = [this](platform::TTCPClient& aSender, platform::TConnectionStatus aStatus) {
      DoTCPStatus(static_cast<TkyrWSCustomClient&>(aSender), aStatus);
    };
    client.OnThread = [this] { DoTCPThread(); };
    client.OnRead = [this] { DoTCPRead(); };
    client.OnReadException = [this](const std::exception& E) { DoTCPReadException(E); };

    FWatchDogEnabled.store(WatchDog.Enabled);
    PrepareAuthentication();

    {
      // Published before FConnecting is set, so that a Deactivate which sees the flag finds the
      // client it has to disconnect.
      std::lock_guard guard(FTransportLock);
      FTransport = std::move(fresh);
    }
    FConnecting.store(true);
    client.Connect();
    FConnecting.store(false);
  } catch (const std::exception& e) {
    FConnecting.store(false);
    // A connect that a deactivation ended is no failure to report: the client was switched off.
    if (FDeactivations.load() != FAttemptDeactivations.load()) return;
    ReportActivationFailure(e);
  }
}

void TkyrWSClient::Deactivate() {
  if (IsDesigning() || IsLoading()) return;
  // The watch dog is switched off before the connection is closed, because the disconnect event
  // calls StartWatchDogIfArmed.
  FWatchDogEnabled.store(false);
  // Marks an attempt under way as ended on purpose; see FAttemptDeactivations in Activate.
  FDeactivations.fetch_add(1);
  StopWatchDog();
  FWatchDogStep.store(0);  // the next activation's failures back off from the start
  try {
    if (FConnecting.load()) {
      // A connect under way on another thread ends now.
      std::lock_guard guard(FTransportLock);
      if (FTransport.TCPClient) FTransport.TCPClient->Disconnect(false);
    }
    TkyrWSConnectionClient* connection = FWSConnection.load();
    // The second test also ends a Deactivate called from a disconnect handler, while
    // DispatchDisconnect is still notifying.
    if (connection == nullptr || FDisconnecting.load()) return;
    if (Options.CleanDisconnect) {
      try {
        // 1000 is the normal closure code of RFC 6455. The close frame has to go out before the
        // write buffer is cancelled and the socket closed.
        connection->Close(1000);
      } catch (...) {  // the socket is closed below either way
      }
    }
    StopHeartBeatTimeout();
    StopHeartBeat();
    // The read loop is told to stop before the input buffer it works on is cleared.
    StopReadThread(connection);
    TkyrIdTCPClient* client = connection->GetTCPConnection();
    if (client != nullptr) {
      if (platform::TIOHandler* handler = client->IOHandler()) {
        handler->WriteBufferCancel();
        handler->InputBuffer().Clear();
      }
      client->Disconnect(false);
    }
    // Normally the disconnected status dispatched it already; a connection whose socket was gone before
    // is dispatched here.
    DispatchDisconnect(nullptr);
  } catch (const std::exception& e) {
    ReportActivationFailure(e);
  }
}

// Activates on the calling thread, then polls every millisecond until the handshake is done, the
// attempt is over or aTimeout milliseconds have passed.
bool TkyrWSClient::Connect(int aTimeout) {
  const std::uint64_t handshakes = FHandshakes.load();
  SetActive(true);
  const auto succeeded = [&] {
    TkyrWSConnectionClient* connection = FWSConnection.load();
    // The counter catches a connection that was enabled and lost between two polls: 4 before and 5
    // now means success even though FWSConnection is null again. GetEnabled covers a client that
    // was already connected, where the counter does not move.
    return FHandshakes.load() != handshakes || (connection != nullptr && connection->GetEnabled());
  };
  if (!FConnecting.load() && FWSConnection.load() == nullptr) return succeeded();
  if (aTimeout <= 0) return false;
  const std::uint64_t start = GetTicks();
  for (;;) {
    if (succeeded()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (GetTickDiff(start, GetTicks()) >= aTimeout) return false;
    // Nothing is connecting and no connection is left, so waiting longer is pointless. Success is
    // tested once more because the handshake may have come and gone during the sleep.
    if (!FConnecting.load() && FWSConnection.load() == nullptr) return succeeded();
  }
}

bool TkyrWSClient::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  const std::uint64_t start = GetTicks();
  for (;;) {
    // DispatchDisconnect clears this pointer before it notifies, so true may be returned while a
    // disconnect handler on another thread is still running.
    if (FWSConnection.load() == nullptr) return true;
    if (GetTickDiff(start, GetTicks()) >= aTimeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TkyrWSClient::Start() {
  TClientThread::Start(this);
}

void TkyrWSClient::Stop() {
  TClientThread::Stop(this);
}

// ---- Connection life --------------------------------------------------------------------------------

void TkyrWSClient::InstallConnectionHandlers(TkyrWSConnectionClient& aConnection) {
  aConnection.OnHandshake = [this](TkyrWSConnection* aSender, std::vector<std::string>& /*aHeaders*/) {
    DoNotifyHandshake(aSender);
  };
  aConnection.OnMessage = [this](TkyrWSConnection* aSender, const std::string& aText) {
    if (IsDestroying()) return;
    // An exception from an application handler becomes an error event here instead of unwinding
    // through the connection's reading code. The binary and fragment events do the same.
    try {
      DoNotifyMessageText(aSender, aText);
    } catch (const std::exception& e) {
      NotifyError(aSender, e.what());
    }
  };
  aConnection.OnBinary = [this](TkyrWSConnection* aSender, const TBytes& /*aData*/) {
    if (IsDestroying()) return;
    try {
      DoNotifyBinary(aSender);
    } catch (const std::exception& e) {
      NotifyError(aSender, e.what());
    }
  };
  aConnection.OnFragmented = [this](TkyrWSConnection* aSender, const TBytes& aData, TOpcode aOpCode,
                                    bool aContinuation) {
    if (IsDestroying()) return;
    try {
      DoNotifyFragmented(aSender, aData, aOpCode, aContinuation);
    } catch (const std::exception& e) {
      NotifyError(aSender, e.what());
    }
  };
  aConnection.OnEnabled = [this](TkyrWSConnectionClient* aSender) {
    if (IsDestroying()) return;
    // Raised before the event, so that Connect(aTimeout) counts the handshake even when the
    // handler throws or closes the connection at once.
    FHandshakes.fetch_add(1);
    try {
      DoNotifyConnect(aSender);
    } catch (const std::exception& e) {
      NotifyException(aSender, e.what(), &e);
    }
  };
  aConnection.OnBeforeDisconnect = [this](TkyrWSConnectionClient* aSender) {
    if (IsDestroying()) return;
    StopHeartBeatTimeout();
    StopHeartBeat();
    // Disconnecting may start on the read thread itself; StopReadThread then only flags it and
    // does not wait.
    StopReadThread(aSender);
  };
}

void TkyrWSClient::DoTCPConnected(TkyrWSCustomClient& aClient) {
  FConnecting.store(false);
  if (IsDestroying()) return;
  if (FDeactivations.load() != FAttemptDeactivations.load()) {
    // Ends the connect with an exception; Activate compares the same two counters and returns
    // without reporting it.
    throw Exception("The connection attempt was ended by a deactivation.");
  }
  if (WriteTimeout > 0) aClient.SetSendTimeout(WriteTimeout);
  if (TCPKeepAlive.Enabled) aClient.SetKeepAlive(TCPKeepAlive);

  // FWSConnection holds this raw pointer from the store below on. DispatchDisconnect passes the
  // object to DoNotifyDisconnect, and Shutdown frees one that is still current.
  auto* connection = new TkyrWSConnectionClient();
  connection->SetOwner(this);
  connection->Specification = spRFC6455;
  // RFC8441 takes precedence when both flags are set; raw TCP is what remains when neither is.
  connection->SetTransport(Specifications.RFC8441   ? trpRFC8441
                           : Specifications.RFC6455 ? trpRFC6455
                                                    : trpTCP);
  connection->SetExtensions(Extensions);
  // RFC 6455 requires a client to mask the frames it sends. Those of the server come unmasked,
  // hence the false that DoTCPRead passes to ReadData.
  connection->Masked = true;
  connection->Protocol.Set(GetProtocol());
  connection->Host = aClient.Host;
  connection->Port = aClient.Port;
  connection->FOptions.Assign(Options);
  connection->ValidateUTF8 = Options.ValidateUTF8;
  connection->CleanDisconnect = Options.CleanDisconnect;
  connection->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
  connection->FragmentedMessages = Options.FragmentedMessages;
  connection->SetQueueOptions(QueueOptions);
  connection->FAuthentication.Assign(Authentication);
  if (auto* tLS = dynamic_cast<platform::TSSLIOHandlerOpenSSL*>(aClient.IOHandler())) {
    connection->ALPNProtocol = tLS->ALPNProtocol();
  }
  // Handlers and FWSConnection are in place before DoInitialize, so events raised from there on
  // find both.
  InstallConnectionHandlers(*connection);
  FWSConnection.store(connection);
  try {
    connection->DoInitialize(&aClient);
    StartHeartBeat();
  } catch (const std::exception& e) {
    NotifyError(connection, e.what());
  }
}

void TkyrWSClient::DoTCPStatus(TkyrWSCustomClient& aClient, platform::TConnectionStatus aStatus) {
  if (aStatus != platform::hsDisconnected || IsDestroying()) return;
  try {
    TkyrWSConnectionClient* connection = FWSConnection.load();
    // A status from a client that does not belong to the current connection, such as a retired
    // one, is ignored.
    if (connection == nullptr || connection->GetTCPConnection() != &aClient) return;
    if (aClient.Connected()) aClient.Disconnect(false);
    DispatchDisconnect(&aClient);
  } catch (const std::exception& e) {
    NotifyError(nullptr, e.what());
  }
}

// Several paths can arrive here for the same loss: the socket status, Deactivate and a read
// exception. A null aClient means whichever connection is current; otherwise the connection must
// belong to that client.
void TkyrWSClient::DispatchDisconnect(TkyrIdTCPClient* aClient) {
  TkyrWSConnectionClient* connection = FWSConnection.load();
  if (connection == nullptr) return;
  if (aClient != nullptr && connection->GetTCPConnection() != aClient) return;
  // Only the caller that swaps the pointer to null goes on, so the disconnect is notified once.
  // The others return here.
  if (!FWSConnection.compare_exchange_strong(connection, nullptr)) return;
  FDisconnecting.store(true);
  StopHeartBeatTimeout();
  StopHeartBeat();
  connection->SetDisconnected(true);
  // The transport is retired with its attempt; the connection must not reach it afterwards.
  connection->SetTCPConnection(nullptr);
  try {
    DoNotifyDisconnect(connection);
  } catch (...) {
    // Reset on this path too; a flag left set would make later Deactivate calls return before
    // closing anything.
    FDisconnecting.store(false);
    throw;
  }
  FDisconnecting.store(false);
}

void TkyrWSClient::AskToDisconnect(TkyrWSConnectionClient* aConnection) {
  if (aConnection == nullptr) return;
  aConnection->MustDisconnect.store(true);
  aConnection->FMustDisconnect.store(true);
}

// Asks the read thread to end and waits for it only where that cannot block on the caller itself
// or on a read still in progress.
void TkyrWSClient::StopReadThread(TkyrWSConnectionClient* aConnection) {
  if (aConnection == nullptr) return;
  AskToDisconnect(aConnection);
  TkyrIdTCPClient* client = aConnection->GetTCPConnection();
  TkyrTCPReadThread* readThread = client == nullptr ? nullptr : client->ReadThread();
  if (readThread == nullptr) return;
  if (!readThread->Terminated()) readThread->Terminate();
  // Called from an event on the read thread: waiting for itself would never end. The thread leaves
  // once the event returns.
  if (readThread->IsCurrentThread()) return;
  if (FReadingThread.load()) {
    // Gives a running DoTCPRead about 11 ms to finish. Its event handler may be waiting for the
    // calling thread, so after that the method returns and leaves the thread to end later.
    for (int i = 0; i < 11 && FReadingThread.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (FReadingThread.load()) return;
  }
  if (readThread->IsExecuting()) return;
  readThread->WaitFor();
}

void TkyrWSClient::DoTCPThread() {
  TkyrWSConnectionClient* connection = FWSConnection.load();
  // AnyQueued looks at the queue options, not at waiting items: with no kind of send assigned to a
  // queue there is nothing to process.
  if (connection == nullptr || IsDestroying() || !connection->QueueOptions.AnyQueued()) return;
  try {
    connection->ProcessQueues();
  } catch (const std::exception& e) {
    NotifyError(connection, e.what());
  }
}

void TkyrWSClient::DoTCPRead() {
  if (IsDestroying()) return;
  TkyrWSConnectionClient* connection = FWSConnection.load();
  if (connection == nullptr || connection->GetDisconnected()) return;
  // Tells StopReadThread that a read, including the events it raises, is in progress.
  FReadingThread.store(true);
  try {
    connection->ReadData(false);
  } catch (const std::exception& e) {
    NotifyException(connection, e.what(), &e);
  }
  FReadingThread.store(false);
}

void TkyrWSClient::DoTCPReadException(const std::exception& aException) {
  if (IsDestroying()) return;
  TkyrWSConnectionClient* connection = FWSConnection.load();
  // An EClosedSocket that is also silent is not reported; another silent exception is reported
  // only with RaiseDisconnectExceptions; one that is not silent is reported, unless it is an
  // EClosedSocket and no connection is left.
  const bool silent = dynamic_cast<const platform::ESilentException*>(&aException) != nullptr;
  const bool localClose = dynamic_cast<const platform::EClosedSocket*>(&aException) != nullptr;
  // A socket we closed ourselves is no news; an orderly end by the peer is reported when asked for.
  const bool report = silent ? (!localClose && Options.RaiseDisconnectExceptions) : true;
  if (report && !(localClose && connection == nullptr))
    NotifyException(connection, aException.what(), &aException);
  if (connection == nullptr) return;
  if (TkyrIdTCPClient* client = connection->GetTCPConnection()) {
    if (platform::TIOHandler* handler = client->IOHandler()) handler->InputBuffer().Clear();
    client->Disconnect(false);
  }
  // Usually the disconnected status has dispatched this already and the call finds nothing to do.
  // After a local close, the dispatch is left to the side that closed the socket.
  if (!localClose) DispatchDisconnect(nullptr);
}

// ---- Events -------------------------------------------------------------------------------------------

void TkyrWSClient::DoEventConnect(TkyrWSConnection* aConnection) {
  // The attempt counter is reset after the event on both paths, so it still holds the attempts
  // made while the handlers run.
  StopWatchDog();
  FConnectedAt.store(SteadyMs());
  try {
    TkyrWSComponent_Client_Indy::DoEventConnect(aConnection);
  } catch (...) {
    FWatchDogAttempts.store(0);
    throw;
  }
  FWatchDogAttempts.store(0);
}

void TkyrWSClient::DoEventDisconnect(TkyrWSConnection* aConnection, int aCloseCode) {
  StopHeartBeatTimeout();
  StopHeartBeat();
  if (auto* connection = dynamic_cast<TkyrWSConnectionClient*>(aConnection)) {
    if (!connection->GetEnabled()) {
      // A refused or broken handshake is a failed attempt, not the loss of a connection.
      NoteFailedAttempt();
      NoteRetryAfter(connection->GetRetryAfter());
    } else if (SteadyMs() - FConnectedAt.load() >= std::int64_t{WatchDog.Interval} * 1000) {
      // Only a connection that lasted starts the back-off over; one that keeps ending at once would
      // otherwise be reopened as fast as the server accepts it.
      FWatchDogStep.store(0);
    }
  }
  try {
    TkyrWSComponent_Client_Indy::DoEventDisconnect(aConnection, aCloseCode);
  } catch (...) {
    // Armed on this path as well, so an exception from a disconnect handler does not prevent the
    // reconnect.
    StartWatchDogIfArmed();
    throw;
  }
  StartWatchDogIfArmed();
}

// Reopens the connection in one of two ways: as a queued event when events are synchronized and
// the client was not started by a thread, otherwise on a new client thread.
void TkyrWSClient::DoWatchDogAttempt() {
  if (GetNotifyEvents() != neNoSync && !FThreadStart.load()) {
    if (GetActive()) return;
    // The queued event may run after the client is destroyed. The weak pointer lets it notice that
    // before it touches this.
    std::weak_ptr<int> life = FLife;
    QueueEvent([this, life] {
      if (life.expired()) return;
      try {
        SetActive(true);
      } catch (const std::exception& e) {
        NotifyException(FWSConnection.load(), e.what(), &e);
      }
    });
    return;
  }
  if (FWSConnection.load() == nullptr) Start();
}

// ---- Sending ------------------------------------------------------------------------------------------

void TkyrWSClient::Ping(const std::string& aText) {
  TkyrWSConnectionClient* connection = FWSConnection.load();
  if (connection == nullptr) return;
  try {
    // An empty text is replaced by the current time in the heartbeat's format.
    connection->Ping(aText.empty() ? FormatHeartBeatTime(std::chrono::system_clock::now()) : aText);
  } catch (const std::exception& e) {
    NotifyError(connection, e.what());
  }
}

// False covers a missing connection and a failed send as well as the connection's own negative
// answer; a failed send also raises the error event.
bool TkyrWSClient::Ping(int aTimeout, const std::string& aText) {
  TkyrWSConnectionClient* connection = FWSConnection.load();
  if (connection == nullptr) return false;
  try {
    return connection->Ping(aText.empty() ? FormatHeartBeatTime(std::chrono::system_clock::now()) : aText,
                            aTimeout);
  } catch (const std::exception& e) {
    NotifyError(connection, e.what());
    return false;
  }
}

void TkyrWSClient::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  // Loaded once and used throughout, since another thread may clear FWSConnection at any moment.
  // The object itself outlasts that, as connections are freed one disconnect later (see the
  // constructor).
  TkyrWSConnectionClient* connection = FWSConnection.load();
  if (connection == nullptr) return;
  try {
    connection->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& e) {
    NotifyError(connection, e.what());
  }
}

void TkyrWSClient::WriteData(const TBytes& aStream, int aSize, TwsStreaming aStreaming) {
  TkyrWSConnectionClient* connection = FWSConnection.load();
  if (connection == nullptr) return;
  try {
    connection->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& e) {
    NotifyError(connection, e.what());
  }
}

// An empty result also stands for no connection or a failed send, so the caller cannot tell these
// from an empty answer.
std::string TkyrWSClient::WriteAndWaitData(const std::string& aText, int aTimeout) {
  TkyrWSConnectionClient* connection = FWSConnection.load();
  if (connection == nullptr) return {};
  try {
    return connection->WriteAndWaitData(aText, aTimeout);
  } catch (const std::exception& e) {
    NotifyError(connection, e.what());
    return {};
  }
}

}  // namespace kyr
