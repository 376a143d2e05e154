#include "websocket/kyrWebSocket_Connection_Indy.h"

#include "base/kyrBase_Exception.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr {

TkyrWSConnection_Indy::~TkyrWSConnection_Indy() = default;

platform::TIOHandler* TkyrWSConnection_Indy::Handler() const {
  TkyrIdTCPClient* lClient = FTCPConnection.load();
  return lClient == nullptr ? nullptr : lClient->IOHandler();
}

void TkyrWSConnection_Indy::SetTCPConnection(TkyrIdTCPClient* aConnection) {
  if (aConnection == nullptr) {
    // Under the connection lock, so that no frame write is half-way through the transport.
    std::lock_guard lGuard(FCS);
    FTCPConnection.store(nullptr);
    return;
  }
  FTCPConnection.store(aConnection);
  try {
    platform::TIOHandler* lHandler = aConnection->IOHandler();
    platform::TSocket* lSocket = lHandler == nullptr ? nullptr : lHandler->Socket();
    if (lSocket == nullptr) return;
    std::lock_guard lGuard(FAddressLock);
    FIP = lSocket->PeerIP();
    FPort = lSocket->PeerPort();
    FLocalIP = lSocket->LocalIP();
    FLocalPort = lSocket->LocalPort();
    FIPVersionCached = lSocket->IPVersion();
    FIPVersion.store(FIPVersionCached);
  } catch (...) {  // the addresses stay empty
  }
}

bool TkyrWSConnection_Indy::GetActive() const {
  try {
    TkyrIdTCPClient* lClient = FTCPConnection.load();
    if (lClient == nullptr || lClient->IOHandler() == nullptr) return false;
    return lClient->Connected();
  } catch (...) {
    return false;
  }
}

std::string TkyrWSConnection_Indy::GetIP() {
  std::lock_guard lGuard(FAddressLock);
  return FIP;
}

std::string TkyrWSConnection_Indy::GetLocalIP() {
  std::lock_guard lGuard(FAddressLock);
  return FLocalIP;
}

int TkyrWSConnection_Indy::GetLocalPort() {
  std::lock_guard lGuard(FAddressLock);
  return FLocalPort;
}

int TkyrWSConnection_Indy::GetPort() {
  std::lock_guard lGuard(FAddressLock);
  return FPort;
}

TwsIPVersion TkyrWSConnection_Indy::GetIPVersion() {
  std::lock_guard lGuard(FAddressLock);
  return FIPVersionCached;
}

std::size_t TkyrWSConnection_Indy::GetInputBufferSize() const {
  platform::TIOHandler* lHandler = Handler();
  return lHandler == nullptr ? 0 : lHandler->InputBufferSize();
}

std::size_t TkyrWSConnection_Indy::ReadBuffered(TBytes& aBuffer, std::size_t aCount) {
  platform::TIOHandler* lHandler = Handler();
  if (lHandler == nullptr) return 0;
  const std::size_t lGot = lHandler->ReadBuffered(aBuffer, aCount);
  RecBytes.fetch_add(static_cast<std::int64_t>(lGot));
  return lGot;
}

void TkyrWSConnection_Indy::WriteRaw(const TBytes& aBuffer) {
  platform::TIOHandler* lHandler = Handler();
  if (lHandler == nullptr) throw platform::EClosedSocket();
  lHandler->Write(aBuffer);
  SendBytes.fetch_add(static_cast<std::int64_t>(aBuffer.size()));
}

void TkyrWSConnection_Indy::WriteText(const std::string& aText) {
  platform::TIOHandler* lHandler = Handler();
  if (lHandler == nullptr) throw platform::EClosedSocket();
  lHandler->Write(aText);
  SendBytes.fetch_add(static_cast<std::int64_t>(aText.size()));
}

void TkyrWSConnection_Indy::OpenWriteBuffer() {
  DoLogWriteBegin();
  if (platform::TIOHandler* lHandler = Handler()) lHandler->WriteBufferOpen();
}

void TkyrWSConnection_Indy::FlushWriteBuffer() {
  if (platform::TIOHandler* lHandler = Handler()) lHandler->WriteBufferFlush();
}

void TkyrWSConnection_Indy::CloseWriteBuffer() {
  if (platform::TIOHandler* lHandler = Handler()) {
    // A failed write leaves bytes behind; they must not go out ahead of the next frame.
    if (lHandler->WriteBufferingActive()) lHandler->WriteBufferCancel();
  }
  DoLogWriteEnd();
}

void TkyrWSConnection_Indy::ClearInputBuffer() {
  platform::TIOHandler* lHandler = Handler();
  if (lHandler != nullptr && !lHandler->InputBufferIsEmpty()) lHandler->InputBuffer().Clear();
}

void TkyrWSConnection_Indy::ReadData(bool aMustBeMasked) {
  if (!GetEnabled()) {
    ReadHandshake();
    FState = 0;
    return;
  }
  const auto lGoOn = [this] {
    return HasTCPConnection() && !GetDisconnected() && !FMustDisconnect.load() && !MustDisconnect.load();
  };
  while (lGoOn() && GetInputBufferSize() > 0) {
    ReadFrame(aMustBeMasked);
    if (lGoOn() && GetInputBufferSize() == 0) {
      platform::TIOHandler* lHandler = Handler();
      if (lHandler == nullptr) break;
      lHandler->CheckForDataOnSource(ReadTimeOut);
    }
  }
}

void TkyrWSConnection_Indy::DisconnectPeer() {
  TkyrIdTCPClient* lClient = FTCPConnection.load();
  if (lClient == nullptr || lClient->IOHandler() == nullptr) return;
  SetDisconnected(true);  // also drops every held send
  platform::TIOHandler* lHandler = lClient->IOHandler();
  lHandler->WriteBufferCancel();
  if (!lHandler->InputBufferIsEmpty()) lHandler->InputBuffer().Clear();
  try {
    lClient->Disconnect(false);
  } catch (const platform::ESilentException&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

}  // namespace kyr
