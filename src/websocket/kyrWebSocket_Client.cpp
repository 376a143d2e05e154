#include "websocket/kyrWebSocket_Client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

#include "base/kyrBase_Exception.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr {

namespace {

std::string LowerCase(std::string aText) {
  std::transform(aText.begin(), aText.end(), aText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return aText;
}

}  // namespace

// ---- TClientThread ----------------------------------------------------------------------------------

TClientThread::TClientThread(TkyrWSClient* aClient, std::string aMethod)
    : TkyrIdThread(false, false, "ws-" + aMethod), FClient(aClient), FMethod(std::move(aMethod)) {
  {
    std::lock_guard lGuard(FClient->FThreadsLock);
    ++FClient->FClientThreads;
  }
  TkyrIdThread::Start();
}

TClientThread::~TClientThread() {
  TerminateAndWait();
}

void TClientThread::Start(TkyrWSClient* aClient) {
  if (aClient == nullptr || aClient->IsDestroying()) return;
  aClient->FThreadStart.store(true);
  new TClientThread(aClient, "start");  // frees itself when it ends
}

void TClientThread::Stop(TkyrWSClient* aClient) {
  if (aClient == nullptr || aClient->IsDestroying()) return;
  new TClientThread(aClient, "stop");  // frees itself when it ends
}

void TClientThread::Run() {
  TkyrWSClient* lClient = FClient;
  if (lClient->AssignedCS()) {
    lClient->EnterCS();
    try {
      lClient->SetActive(FMethod == "start");
    } catch (...) {  // activation reports its own failures
    }
    lClient->LeaveCS();
  }
  {
    // Notified under the lock: once it is released the client may be gone, its condition included.
    std::lock_guard lGuard(lClient->FThreadsLock);
    --lClient->FClientThreads;
    lClient->FThreadsDone.notify_all();
  }
  // From here on the client may be gone; the thread object frees itself when the thread ends.
  std::unique_ptr<TClientThread> lSelf(this);
  FreeIdThread(lSelf);
}

// ---- TkyrWSClient -----------------------------------------------------------------------------------

void TkyrWSClient::TTransport::Free() {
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

void TkyrWSClient::Shutdown() {
  SetDestroying();
  FreeTimers();
  {
    std::unique_lock lLock(FThreadsLock);
    while (FClientThreads > 0) {
      FThreadsDone.wait_for(lLock, std::chrono::milliseconds(5));
      if (IsMainThread() && GetMainThreadDispatcher() == nullptr) {
        lLock.unlock();
        CheckSynchronize(0);
        lLock.lock();
      }
    }
  }
  TTransport lTransport;
  TTransport lRetired;
  {
    std::lock_guard lGuard(FTransportLock);
    lTransport = std::move(FTransport);
    lRetired = std::move(FRetired);
  }
  lTransport.Free();
  lRetired.Free();
  if (TkyrWSConnectionClient* lConnection = FWSConnection.exchange(nullptr)) FreeConnection(lConnection);
}

void TkyrWSClient::SetURL(const std::string& aURL) {
  std::string lProtocol;
  std::string lHost;
  std::string lPort;
  std::string lPath;
  std::string lParams;
  if (!ParseURL(aURL, lProtocol, lHost, lPort, lPath, lParams)) throw Exception("Invalid URL: " + aURL);
  TkyrWSComponent_Client::SetURL(aURL);
  // Schemes are case-insensitive (RFC 3986): "WSS://" is as secure as "wss://".
  const std::string lScheme = LowerCase(lProtocol);
  Host = lHost;
  TLS = lScheme == "wss" || lScheme == "tcps";
  Port = lPort.empty() ? (TLS ? 443 : 80) : std::stoi(lPort);
  Specifications.RFC6455 = !(lScheme == "tcp" || lScheme == "tcps");
  Options.Parameters = lParams.empty() ? lPath : lPath + "?" + lParams;
}

TkyrWSCustomClient* TkyrWSClient::TCPClient() {
  std::lock_guard lGuard(FTransportLock);
  return FTransport.TCPClient.get();
}

bool TkyrWSClient::GetActive() {
  std::lock_guard lGuard(FTransportLock);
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
  platform::TSSLHandlerHooks lHooks;
  lHooks.OnGetHandler = OnSSLGetHandler;
  lHooks.OnAfterCreateHandler = OnSSLAfterCreateHandler;
  lHooks.OnVerifyPeer = OnSSLVerifyPeer;
  return platform::CreateSSLIOHandler(TLSOptions, lHooks, platform::sslClient);
}

void TkyrWSClient::AttachIntercepts(TkyrWSCustomClient& aClient) {
  if (Throttle.Enabled) {
    if (!FInterceptThrottle) FInterceptThrottle = std::make_unique<platform::TThrottleIntercept>();
    FInterceptThrottle->SetBitsPerSec(Throttle.BitsPerSec);
    aClient.SetIntercept(FInterceptThrottle.get());
  } else {
    aClient.SetIntercept(nullptr);
  }
}

bool TkyrWSClient::RequestSession() {
  throw Exception(
      "Session authentication is not available: the session request needs the HTTP request client, "
      "which this build does not include yet.");
}

void TkyrWSClient::PrepareAuthentication() {
  if (!Authentication.Enabled) return;
  // Token sources (OAuth, JWT) are not part of this build: a token is sent as it is stored.
  if (Authentication.Token.Enabled) return;
  if (Authentication.Session.Enabled) {
    if (RequestSession()) Options.Parameters = "/kyr/auth/session/" + Authentication.Session.ID;
    return;
  }
  if (Authentication.URL.Enabled) {
    Options.Parameters = "/kyr/auth/url/" + Authentication.User + "/" + Authentication.Password;
  }
}

void TkyrWSClient::ReportActivationFailure(const std::exception& E) {
  FConnecting.store(false);
  if (IsDestroying()) return;
  NotifyException(FWSConnection.load(), E.what(), &E);
  StartWatchDogIfArmed();
}

void TkyrWSClient::Activate() {
  try {
    if (GetActive()) return;
    FAttemptDeactivations.store(FDeactivations.load());
    StopHeartBeatTimeout();
    StopHeartBeat();
    TTransport lOld;
    {
      std::lock_guard lGuard(FTransportLock);
      lOld = std::move(FRetired);
      FRetired = std::move(FTransport);
      if (FRetired.TCPClient) {
        FRetired.TCPClient->OnStatus = nullptr;
        FRetired.TCPClient->OnConnected = nullptr;
      }
    }
    lOld.Free();

    if (OnBeforeConnect) OnBeforeConnect();

    TTransport lNew;
    lNew.TCPClient = std::make_unique<TkyrWSCustomClient>();
    TkyrWSCustomClient& lClient = *lNew.TCPClient;
    if (TLS) {
      lNew.HandlerSSL = GetSSLHandler();
      lClient.SetIOHandler(lNew.HandlerSSL.get());
    }
    lClient.Host = Host;
    lClient.Port = static_cast<std::uint16_t>(Port);
    lClient.UseNagle = UseNagle;
    lClient.IPVersion = IPVersion;
    lClient.ConnectTimeout = ConnectTimeout;
    lClient.ReadTimeout = ReadTimeout;
    lClient.BoundPortMin = BoundPortMin;
    lClient.BoundPortMax = BoundPortMax;
    lClient.LingerState = LingerState;
    lClient.Proxy.Assign(Proxy);
    AttachIntercepts(lClient);
    lClient.OnConnected = [this](platform::TTCPClient& aSender) {
      DoTCPConnected(static_cast<TkyrWSCustomClient&>(aSender));
    };
    lClient.OnStatus = [this](platform::TTCPClient& aSender, platform::TConnectionStatus aStatus) {
      DoTCPStatus(static_cast<TkyrWSCustomClient&>(aSender), aStatus);
    };
    lClient.OnThread = [this] { DoTCPThread(); };
    lClient.OnRead = [this] { DoTCPRead(); };
    lClient.OnReadException = [this](const std::exception& E) { DoTCPReadException(E); };

    FWatchDogEnabled.store(WatchDog.Enabled);
    PrepareAuthentication();

    {
      std::lock_guard lGuard(FTransportLock);
      FTransport = std::move(lNew);
    }
    FConnecting.store(true);
    lClient.Connect();
    FConnecting.store(false);
  } catch (const std::exception& E) {
    FConnecting.store(false);
    // A connect that a deactivation ended is no failure to report: the client was switched off.
    if (FDeactivations.load() != FAttemptDeactivations.load()) return;
    ReportActivationFailure(E);
  }
}

void TkyrWSClient::Deactivate() {
  if (IsDesigning() || IsLoading()) return;
  FWatchDogEnabled.store(false);
  FDeactivations.fetch_add(1);
  StopWatchDog();
  try {
    if (FConnecting.load()) {
      // A connect under way on another thread ends now.
      std::lock_guard lGuard(FTransportLock);
      if (FTransport.TCPClient) FTransport.TCPClient->Disconnect(false);
    }
    TkyrWSConnectionClient* lConnection = FWSConnection.load();
    if (lConnection == nullptr || FDisconnecting.load()) return;
    if (Options.CleanDisconnect) {
      try {
        lConnection->Close(1000);
      } catch (...) {  // the socket is closed below either way
      }
    }
    StopHeartBeatTimeout();
    StopHeartBeat();
    StopReadThread(lConnection);
    TkyrIdTCPClient* lClient = lConnection->GetTCPConnection();
    if (lClient != nullptr) {
      if (platform::TIOHandler* lHandler = lClient->IOHandler()) {
        lHandler->WriteBufferCancel();
        lHandler->InputBuffer().Clear();
      }
      lClient->Disconnect(false);
    }
    // Normally the disconnected status dispatched it already; a connection whose socket was gone before
    // is dispatched here.
    DispatchDisconnect(nullptr);
  } catch (const std::exception& E) {
    ReportActivationFailure(E);
  }
}

bool TkyrWSClient::Connect(int aTimeout) {
  const std::uint64_t lHandshakes = FHandshakes.load();
  SetActive(true);
  const auto lSucceeded = [&] {
    TkyrWSConnectionClient* lConnection = FWSConnection.load();
    return FHandshakes.load() != lHandshakes || (lConnection != nullptr && lConnection->GetEnabled());
  };
  if (!FConnecting.load() && FWSConnection.load() == nullptr) return lSucceeded();
  if (aTimeout <= 0) return false;
  const std::uint64_t lStart = GetTicks();
  for (;;) {
    if (lSucceeded()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (GetTickDiff(lStart, GetTicks()) >= aTimeout) return false;
    if (!FConnecting.load() && FWSConnection.load() == nullptr) return lSucceeded();
  }
}

bool TkyrWSClient::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  const std::uint64_t lStart = GetTicks();
  for (;;) {
    if (FWSConnection.load() == nullptr) return true;
    if (GetTickDiff(lStart, GetTicks()) >= aTimeout) return false;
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
  aConnection.OnMessage = [this](TkyrWSConnection* aSender, const std::string& /*aText*/) {
    if (IsDestroying()) return;
    try {
      DoNotifyMessage(aSender);
    } catch (const std::exception& E) {
      NotifyError(aSender, E.what());
    }
  };
  aConnection.OnBinary = [this](TkyrWSConnection* aSender, const TBytes& /*aData*/) {
    if (IsDestroying()) return;
    try {
      DoNotifyBinary(aSender);
    } catch (const std::exception& E) {
      NotifyError(aSender, E.what());
    }
  };
  aConnection.OnFragmented = [this](TkyrWSConnection* aSender, const TBytes& aData, TOpcode aOpCode,
                                    bool aContinuation) {
    if (IsDestroying()) return;
    try {
      DoNotifyFragmented(aSender, aData, aOpCode, aContinuation);
    } catch (const std::exception& E) {
      NotifyError(aSender, E.what());
    }
  };
  aConnection.OnEnabled = [this](TkyrWSConnectionClient* aSender) {
    if (IsDestroying()) return;
    FHandshakes.fetch_add(1);
    try {
      DoNotifyConnect(aSender);
    } catch (const std::exception& E) {
      NotifyException(aSender, E.what(), &E);
    }
  };
  aConnection.OnBeforeDisconnect = [this](TkyrWSConnectionClient* aSender) {
    if (IsDestroying()) return;
    StopHeartBeatTimeout();
    StopHeartBeat();
    StopReadThread(aSender);
  };
}

void TkyrWSClient::DoTCPConnected(TkyrWSCustomClient& aClient) {
  FConnecting.store(false);
  if (IsDestroying()) return;
  if (FDeactivations.load() != FAttemptDeactivations.load()) {
    throw Exception("The connection attempt was ended by a deactivation.");
  }
  if (WriteTimeout > 0) aClient.SetSendTimeout(WriteTimeout);
  if (TCPKeepAlive.Enabled) aClient.SetKeepAlive(TCPKeepAlive);

  auto* lConnection = new TkyrWSConnectionClient();
  lConnection->SetOwner(this);
  lConnection->Specification = spRFC6455;
  lConnection->SetTransport(Specifications.RFC8441   ? trpRFC8441
                            : Specifications.RFC6455 ? trpRFC6455
                                                     : trpTCP);
  lConnection->SetExtensions(Extensions);
  lConnection->Masked = true;
  lConnection->Protocol.Set(GetProtocol());
  lConnection->Host = aClient.Host;
  lConnection->Port = aClient.Port;
  lConnection->FOptions.Assign(Options);
  lConnection->ValidateUTF8 = Options.ValidateUTF8;
  lConnection->CleanDisconnect = Options.CleanDisconnect;
  lConnection->RaiseDisconnectExceptions = Options.RaiseDisconnectExceptions;
  lConnection->FragmentedMessages = Options.FragmentedMessages;
  lConnection->SetQueueOptions(QueueOptions);
  lConnection->FAuthentication.Assign(Authentication);
  if (auto* lTLS = dynamic_cast<platform::TSSLIOHandlerOpenSSL*>(aClient.IOHandler())) {
    lConnection->ALPNProtocol = lTLS->ALPNProtocol();
  }
  InstallConnectionHandlers(*lConnection);
  FWSConnection.store(lConnection);
  try {
    lConnection->DoInitialize(&aClient);
    StartHeartBeat();
  } catch (const std::exception& E) {
    NotifyError(lConnection, E.what());
  }
}

void TkyrWSClient::DoTCPStatus(TkyrWSCustomClient& aClient, platform::TConnectionStatus aStatus) {
  if (aStatus != platform::hsDisconnected || IsDestroying()) return;
  try {
    TkyrWSConnectionClient* lConnection = FWSConnection.load();
    if (lConnection == nullptr || lConnection->GetTCPConnection() != &aClient) return;
    if (aClient.Connected()) aClient.Disconnect(false);
    DispatchDisconnect(&aClient);
  } catch (const std::exception& E) {
    NotifyError(nullptr, E.what());
  }
}

void TkyrWSClient::DispatchDisconnect(TkyrIdTCPClient* aClient) {
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr) return;
  if (aClient != nullptr && lConnection->GetTCPConnection() != aClient) return;
  if (!FWSConnection.compare_exchange_strong(lConnection, nullptr)) return;
  FDisconnecting.store(true);
  StopHeartBeatTimeout();
  StopHeartBeat();
  lConnection->SetDisconnected(true);
  // The transport is retired with its attempt; the connection must not reach it afterwards.
  lConnection->SetTCPConnection(nullptr);
  try {
    DoNotifyDisconnect(lConnection);
  } catch (...) {
    FDisconnecting.store(false);
    throw;
  }
  FDisconnecting.store(false);
}

void TkyrWSClient::StopReadThread(TkyrWSConnectionClient* aConnection) {
  if (aConnection == nullptr) return;
  aConnection->MustDisconnect.store(true);
  aConnection->FMustDisconnect.store(true);
  TkyrIdTCPClient* lClient = aConnection->GetTCPConnection();
  TkyrTCPReadThread* lThread = lClient == nullptr ? nullptr : lClient->ReadThread();
  if (lThread == nullptr) return;
  if (!lThread->Terminated()) lThread->Terminate();
  if (lThread->IsCurrentThread()) return;
  if (FReadingThread.load()) {
    for (int i = 0; i < 11 && FReadingThread.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (FReadingThread.load()) return;
  }
  if (lThread->IsExecuting()) return;
  lThread->WaitFor();
}

void TkyrWSClient::DoTCPThread() {
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr || IsDestroying()) return;
  if (lConnection->QueueOptions.Text.Level == qmNone && lConnection->QueueOptions.Binary.Level == qmNone &&
      lConnection->QueueOptions.Ping.Level == qmNone)
    return;
  try {
    lConnection->ProcessQueues();
  } catch (const std::exception& E) {
    NotifyError(lConnection, E.what());
  }
}

void TkyrWSClient::DoTCPRead() {
  if (IsDestroying()) return;
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr || lConnection->GetDisconnected()) return;
  FReadingThread.store(true);
  try {
    lConnection->ReadData(false);
  } catch (const std::exception& E) {
    NotifyException(lConnection, E.what(), &E);
  }
  FReadingThread.store(false);
}

void TkyrWSClient::DoTCPReadException(const std::exception& aException) {
  if (IsDestroying()) return;
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  const bool lSilent = dynamic_cast<const platform::ESilentException*>(&aException) != nullptr;
  const bool lLocalClose = dynamic_cast<const platform::EClosedSocket*>(&aException) != nullptr;
  // A socket we closed ourselves is no news; an orderly end by the peer is reported when asked for.
  const bool lReport = lSilent ? (!lLocalClose && Options.RaiseDisconnectExceptions) : true;
  if (lReport && !(lLocalClose && lConnection == nullptr))
    NotifyException(lConnection, aException.what(), &aException);
  if (lConnection == nullptr) return;
  if (TkyrIdTCPClient* lClient = lConnection->GetTCPConnection()) {
    if (platform::TIOHandler* lHandler = lClient->IOHandler()) lHandler->InputBuffer().Clear();
    lClient->Disconnect(false);
  }
  if (!lLocalClose) DispatchDisconnect(nullptr);
}

// ---- Events -------------------------------------------------------------------------------------------

void TkyrWSClient::DoEventConnect(TkyrWSConnection* aConnection) {
  StopWatchDog();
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
  try {
    TkyrWSComponent_Client_Indy::DoEventDisconnect(aConnection, aCloseCode);
  } catch (...) {
    StartWatchDogIfArmed();
    throw;
  }
  StartWatchDogIfArmed();
}

void TkyrWSClient::DoWatchDogAttempt() {
  if (GetNotifyEvents() != neNoSync && !FThreadStart.load()) {
    if (GetActive()) return;
    std::weak_ptr<int> lLife = FLife;
    QueueEvent([this, lLife] {
      if (lLife.expired()) return;
      try {
        SetActive(true);
      } catch (const std::exception& E) {
        NotifyException(FWSConnection.load(), E.what(), &E);
      }
    });
    return;
  }
  if (FWSConnection.load() == nullptr) Start();
}

// ---- Sending ------------------------------------------------------------------------------------------

void TkyrWSClient::Ping(const std::string& aText) {
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr) return;
  try {
    lConnection->Ping(aText.empty() ? FormatHeartBeatTime(std::chrono::system_clock::now()) : aText);
  } catch (const std::exception& E) {
    NotifyError(lConnection, E.what());
  }
}

bool TkyrWSClient::Ping(int aTimeout, const std::string& aText) {
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr) return false;
  try {
    return lConnection->Ping(aText.empty() ? FormatHeartBeatTime(std::chrono::system_clock::now()) : aText,
                             aTimeout);
  } catch (const std::exception& E) {
    NotifyError(lConnection, E.what());
    return false;
  }
}

void TkyrWSClient::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr) return;
  try {
    lConnection->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& E) {
    NotifyError(lConnection, E.what());
  }
}

void TkyrWSClient::WriteData(const TBytes& aStream, int aSize, TwsStreaming aStreaming) {
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr) return;
  try {
    lConnection->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& E) {
    NotifyError(lConnection, E.what());
  }
}

std::string TkyrWSClient::WriteAndWaitData(const std::string& aText, int aTimeout) {
  TkyrWSConnectionClient* lConnection = FWSConnection.load();
  if (lConnection == nullptr) return {};
  try {
    return lConnection->WriteAndWaitData(aText, aTimeout);
  } catch (const std::exception& E) {
    NotifyError(lConnection, E.what());
    return {};
  }
}

}  // namespace kyr
