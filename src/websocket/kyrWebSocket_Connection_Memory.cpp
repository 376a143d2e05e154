/*
 * Replaces the socket with two byte vectors: Feed supplies what the peer would send, and WriteRaw
 * collects what the connection sends for GetOutput or TakeOutput. ReadData parses the bytes
 * already fed and does not wait for more. Input and output have separate locks, and counters
 * record writes, writes outside an open buffer and disconnects.
 */
#include "websocket/kyrWebSocket_Connection_Memory.h"

#include <algorithm>
#include <utility>

namespace kyr {

TkyrWSConnection_Memory::TkyrWSConnection_Memory() {
  Masked = true;
  SetTransport(trpRFC6455);
  // Enabled from the start, so ReadData goes straight to frames and expects no handshake.
  SetEnabled(true);
}

TkyrWSConnection_Memory::~TkyrWSConnection_Memory() = default;

void TkyrWSConnection_Memory::Feed(const void* aData, std::size_t aSize) {
  const auto* lData = static_cast<const std::uint8_t*>(aData);
  std::lock_guard lGuard(FInputLock);
  // Consumed bytes are removed only once they make up half the vector, so small feeds do not shift
  // the data each time. With 10 bytes and FInputPos 6, the 4 unread ones move to the front; with
  // FInputPos 4 nothing moves.
  if (FInputPos > 0 && FInputPos >= FInput.size() / 2) {
    FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos));
    FInputPos = 0;
  }
  FInput.insert(FInput.end(), lData, lData + aSize);
}

std::size_t TkyrWSConnection_Memory::GetInputBufferSize() const {
  std::lock_guard lGuard(FInputLock);
  return FInput.size() - FInputPos;
}

std::size_t TkyrWSConnection_Memory::ReadBuffered(TBytes& aBuffer, std::size_t aCount) {
  std::size_t lCount = 0;
  {
    std::lock_guard lGuard(FInputLock);
    // Asking for more than is buffered gives a short count, not a wait. The bytes are appended to
    // what aBuffer already holds.
    lCount = std::min(aCount, FInput.size() - FInputPos);
    const auto* lStart = FInput.data() + FInputPos;
    aBuffer.insert(aBuffer.end(), lStart, lStart + lCount);
    FInputPos += lCount;
    if (FInputPos == FInput.size()) {
      FInput.clear();
      FInputPos = 0;
    }
  }
  RecBytes.fetch_add(static_cast<std::int64_t>(lCount), std::memory_order_relaxed);
  return lCount;
}

void TkyrWSConnection_Memory::ReadData(bool aMustBeMasked) {
  if (!GetEnabled()) {
    ReadHandshake();
    FState = 0;
    return;
  }
  while (HasTCPConnection() && GetInputBufferSize() > 0 && !GetDisconnected() && !FMustDisconnect.load() &&
         !MustDisconnect.load()) {
    ReadFrame(aMustBeMasked);
  }
}

void TkyrWSConnection_Memory::ClearInputBuffer() {
  std::lock_guard lGuard(FInputLock);
  FInput.clear();
  FInputPos = 0;
}

void TkyrWSConnection_Memory::DisconnectPeer() {
  if (!HasTCPConnection()) return;
  SetDisconnected(true);
  ClearInputBuffer();
  FDisconnectPeerCount.fetch_add(1);
}

void TkyrWSConnection_Memory::SetWriteError(const std::string& aMessage) {
  std::lock_guard lGuard(FOutputLock);
  FWriteError = aMessage;
}

void TkyrWSConnection_Memory::WriteRaw(const TBytes& aBuffer) {
  // Counted before the error test, so a refused write outside the buffer shows up here, though not
  // in FWriteCount or SendBytes.
  if (!FInWriteBuffer.load()) FWritesOutsideBuffer.fetch_add(1);
  {
    std::lock_guard lGuard(FOutputLock);
    if (!FWriteError.empty()) throw Exception(FWriteError);
    FOutput.insert(FOutput.end(), aBuffer.begin(), aBuffer.end());
  }
  FWriteCount.fetch_add(1);
  SendBytes.fetch_add(static_cast<std::int64_t>(aBuffer.size()), std::memory_order_relaxed);
}

void TkyrWSConnection_Memory::OpenWriteBuffer() { FInWriteBuffer.store(true); }

void TkyrWSConnection_Memory::FlushWriteBuffer() {}

void TkyrWSConnection_Memory::CloseWriteBuffer() { FInWriteBuffer.store(false); }

TBytes TkyrWSConnection_Memory::GetOutput() const {
  std::lock_guard lGuard(FOutputLock);
  return FOutput;
}

TBytes TkyrWSConnection_Memory::TakeOutput() {
  std::lock_guard lGuard(FOutputLock);
  TBytes lResult = std::move(FOutput);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  FOutput.clear();
  return lResult;
}

}  // namespace kyr
