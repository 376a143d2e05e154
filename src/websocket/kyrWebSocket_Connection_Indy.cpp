/*
 * Carries bytes between the WebSocket frame layer and the I/O handler of the attached TCP client.
 * The handler is looked up again on each call, so once the client is detached reads yield 0 and
 * WriteRaw and WriteText throw EClosedSocket. ReadData drives the receiving side, first the
 * handshake and then frames, while received and sent bytes are counted as they pass through.
 */
#include "websocket/kyrWebSocket_Connection_Indy.h"

#include "base/kyrBase_Exception.h"
#include "platform/net/kyrNet_Exceptions.h"

namespace kyr {

TkyrWSConnection_Indy::~TkyrWSConnection_Indy() = default;

// Null means either no client or a client without a handler, so callers need one test. The pointer
// is loaded once, because a second load could already see a detach from another thread.
platform::TIOHandler* TkyrWSConnection_Indy::Handler() const {
  TkyrIdTCPClient* client = FTCPConnection.load();
  return client == nullptr ? nullptr : client->IOHandler();
}

// Detaching clears only the pointer: the cached addresses remain, so GetIP and the other getters
// still answer afterwards.
void TkyrWSConnection_Indy::SetTCPConnection(TkyrIdTCPClient* aConnection) {
  if (aConnection == nullptr) {
    // Under the connection lock, so that no frame write is half-way through the transport.
    std::lock_guard guard(FCS);
    FTCPConnection.store(nullptr);
    return;
  }
  // Published before the addresses are read, so the connection counts as attached even when there
  // is no socket or reading them throws.
  FTCPConnection.store(aConnection);
  try {
    platform::TIOHandler* handler = aConnection->IOHandler();
    platform::TSocket* socket = handler == nullptr ? nullptr : handler->Socket();
    if (socket == nullptr) return;
    std::lock_guard guard(FAddressLock);
    FIP = socket->PeerIP();
    FPort = socket->PeerPort();
    FLocalIP = socket->LocalIP();
    FLocalPort = socket->LocalPort();
    FIPVersion.store(socket->IPVersion());
  } catch (...) {  // the addresses stay empty
  }
}

// An exception while asking the client counts as not active and never reaches the caller.
bool TkyrWSConnection_Indy::GetActive() const {
  try {
    TkyrIdTCPClient* client = FTCPConnection.load();
    if (client == nullptr || client->IOHandler() == nullptr) return false;
    return client->Connected();
  } catch (...) {
    return false;
  }
}

std::string TkyrWSConnection_Indy::GetIP() {
  std::lock_guard guard(FAddressLock);
  return FIP;
}

std::string TkyrWSConnection_Indy::GetLocalIP() {
  std::lock_guard guard(FAddressLock);
  return FLocalIP;
}

int TkyrWSConnection_Indy::GetLocalPort() {
  std::lock_guard guard(FAddressLock);
  return FLocalPort;
}

int TkyrWSConnection_Indy::GetPort() {
  std::lock_guard guard(FAddressLock);
  return FPort;
}

TwsIPVersion TkyrWSConnection_Indy::GetIPVersion() {
  return FIPVersion.load();
}

std::size_t TkyrWSConnection_Indy::GetInputBufferSize() const {
  platform::TIOHandler* handler = Handler();
  return handler == nullptr ? 0 : handler->InputBufferSize();
}

std::size_t TkyrWSConnection_Indy::ReadBuffered(TBytes& aBuffer, std::size_t aCount) {
  platform::TIOHandler* handler = Handler();
  if (handler == nullptr) return 0;
  // Counts what was delivered, not what was asked for: a request for 100 bytes that yields 40 adds
  // 40.
  const std::size_t got = handler->ReadBuffered(aBuffer, aCount);
  // The read thread is the counter's only writer: no read-modify-write is needed for others to see it.
  RecBytes.store(RecBytes.load(std::memory_order_relaxed) + static_cast<std::int64_t>(got),
                 std::memory_order_relaxed);
  return got;
}

// Peeked bytes are not counted until SkipBuffered drops them. Without a handler aData is left
// untouched, so test the result for 0 before using it.
std::size_t TkyrWSConnection_Indy::PeekBuffered(const std::uint8_t*& aData) {
  platform::TIOHandler* handler = Handler();
  if (handler == nullptr) return 0;
  return handler->InputBuffer().Front(aData);
}

void TkyrWSConnection_Indy::SkipBuffered(std::size_t aCount) {
  platform::TIOHandler* handler = Handler();
  if (handler == nullptr || aCount == 0) return;
  handler->InputBuffer().Skip(aCount);
  // The read thread is the counter's only writer: no read-modify-write is needed for others to see it.
  RecBytes.store(RecBytes.load(std::memory_order_relaxed) + static_cast<std::int64_t>(aCount),
                 std::memory_order_relaxed);
}

void TkyrWSConnection_Indy::WriteRaw(const TBytes& aBuffer) {
  platform::TIOHandler* handler = Handler();
  if (handler == nullptr) throw platform::EClosedSocket();
  handler->Write(aBuffer);
  // Reached only when Write returns, so a write that throws adds nothing.
  SendBytes.fetch_add(static_cast<std::int64_t>(aBuffer.size()));
}

void TkyrWSConnection_Indy::WakeSender() {
  if (TkyrIdTCPClient* client = FTCPConnection.load()) client->WakeReadThread();
}

void TkyrWSConnection_Indy::WriteText(const std::string& aText) {
  platform::TIOHandler* handler = Handler();
  if (handler == nullptr) throw platform::EClosedSocket();
  handler->Write(aText);
  SendBytes.fetch_add(static_cast<std::int64_t>(aText.size()));
}

void TkyrWSConnection_Indy::OpenWriteBuffer() {
  DoLogWriteBegin();
  if (platform::TIOHandler* handler = Handler()) handler->WriteBufferOpen();
}

void TkyrWSConnection_Indy::FlushWriteBuffer() {
  if (platform::TIOHandler* handler = Handler()) handler->WriteBufferFlush();
}

void TkyrWSConnection_Indy::CloseWriteBuffer() {
  if (platform::TIOHandler* handler = Handler()) {
    // A failed write leaves bytes behind; they must not go out ahead of the next frame.
    if (handler->WriteBufferingActive()) handler->WriteBufferCancel();
  }
  DoLogWriteEnd();
}

void TkyrWSConnection_Indy::ClearInputBuffer() {
  platform::TIOHandler* handler = Handler();
  if (handler != nullptr && !handler->InputBufferIsEmpty()) handler->InputBuffer().Clear();
}

// Until the connection is enabled, a call handles only the handshake and returns; frames are left
// to later calls.
void TkyrWSConnection_Indy::ReadData(bool aMustBeMasked) {
  if (!GetEnabled()) {
    ReadHandshake();
    FState = 0;
    return;
  }
  const auto goOn = [this] {
    return HasTCPConnection() && !GetDisconnected() && !FMustDisconnect.load() && !MustDisconnect.load();
  };
  while (goOn() && GetInputBufferSize() > 0) {
    ReadFrame(aMustBeMasked);
    // Waits for more only once the buffer is empty: two buffered frames are read back to back,
    // then the source gets up to ReadTimeOut ms. If nothing arrives, the outer loop ends. The
    // conditions are tested again because they may have changed during ReadFrame.
    if (goOn() && GetInputBufferSize() == 0) {
      platform::TIOHandler* handler = Handler();
      if (handler == nullptr) break;
      handler->CheckForDataOnSource(ReadTimeOut);
    }
  }
}

// The client stays attached here; only SetTCPConnection with null detaches it. Marking the
// connection disconnected first also makes a running ReadData loop stop at its next check.
void TkyrWSConnection_Indy::DisconnectPeer() {
  TkyrIdTCPClient* client = FTCPConnection.load();
  if (client == nullptr || client->IOHandler() == nullptr) return;
  SetDisconnected(true);  // also drops every held send
  platform::TIOHandler* handler = client->IOHandler();
  // Unsent buffered output is dropped rather than flushed before the close.
  handler->WriteBufferCancel();
  if (!handler->InputBufferIsEmpty()) handler->InputBuffer().Clear();
  try {
    client->Disconnect(false);
  } catch (const platform::ESilentException&) {
    // Only silent exceptions can be swallowed here; other types reach the caller whatever the
    // setting.
    if (RaiseDisconnectExceptions) throw;
  }
}

}  // namespace kyr
