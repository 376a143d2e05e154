#include "websocket/testing/kyrWebSocket_Connection_Memory.h"

#include <algorithm>
#include <utility>

namespace kyr {

TkyrWSConnection_Memory::TkyrWSConnection_Memory() {
  Masked = true;
  SetTransport(trpRFC6455);
  SetEnabled(true);
}

TkyrWSConnection_Memory::~TkyrWSConnection_Memory() = default;

void TkyrWSConnection_Memory::Feed(const void* aData, std::size_t aSize) {
  const auto* data = static_cast<const std::uint8_t*>(aData);
  std::lock_guard guard(FInputLock);
  // Read bytes are dropped once they make up at least half of the queue, which keeps the cost of
  // moving the rest low: with 100 bytes queued, 40 read ones stay, while at 50 the unread 50 move
  // to the front.
  if (FInputPos > 0 && FInputPos >= FInput.size() / 2) {
    FInput.erase(FInput.begin(), FInput.begin() + static_cast<std::ptrdiff_t>(FInputPos));
    FInputPos = 0;
  }
  FInput.insert(FInput.end(), data, data + aSize);
  // Published after the bytes are in place, so the read loop can test for input without taking the
  // lock.
  FAvailable.store(FInput.size() - FInputPos, std::memory_order_release);
}

std::size_t TkyrWSConnection_Memory::GetInputBufferSize() const {
  const std::size_t peeked = FPeekClear.load(std::memory_order_acquire) ? 0 : FPeekAvailable.load();
  return peeked + FAvailable.load(std::memory_order_acquire);
}

std::size_t TkyrWSConnection_Memory::PeekBuffered(const std::uint8_t*& aData) {
  std::lock_guard guard(FInputLock);
  if (FPeekClear.load(std::memory_order_relaxed)) {
    FPeekClear.store(false, std::memory_order_relaxed);
    FPeek.clear();
    FPeekPos = 0;
  }
  // Only once the bytes shown before are all taken does the fed queue take their place, by a swap: no byte
  // is copied on its way to the reader, and the reader copes with bytes that come in pieces.
  if (FPeekPos == FPeek.size() && FInputPos < FInput.size()) {
    FPeek.clear();
    FPeek.swap(FInput);
    FPeekPos = FInputPos;
    FInputPos = 0;
    // The shown count first, so that another thread never sees both at 0 in between.
    FPeekAvailable.store(FPeek.size() - FPeekPos);
    FAvailable.store(0, std::memory_order_release);
  }
  aData = FPeek.data() + FPeekPos;
  return FPeek.size() - FPeekPos;
}

void TkyrWSConnection_Memory::SkipBuffered(std::size_t aCount) {
  const std::size_t count = std::min(aCount, FPeek.size() - FPeekPos);
  FPeekPos += count;
  FPeekAvailable.store(FPeek.size() - FPeekPos);
  // Only the read thread counts received bytes: no read-modify-write needed.
  RecBytes.store(RecBytes.load(std::memory_order_relaxed) + static_cast<std::int64_t>(count),
                 std::memory_order_relaxed);
}

std::size_t TkyrWSConnection_Memory::ReadBuffered(TBytes& aBuffer, std::size_t aCount) {
  const std::uint8_t* data = nullptr;
  const std::size_t count = std::min(aCount, PeekBuffered(data));
  aBuffer.insert(aBuffer.end(), data, data + count);
  SkipBuffered(count);
  return count;
}

void TkyrWSConnection_Memory::ReadData(bool aMustBeMasked) {
  if (!GetEnabled()) {
    ReadHandshake();
    FState = 0;
    return;
  }
  // The conditions are tested again after each frame, because handling one may close the
  // connection while bytes still wait.
  while (HasTCPConnection() && GetInputBufferSize() > 0 && !GetDisconnected() && !FMustDisconnect.load() &&
         !MustDisconnect.load()) {
    ReadFrame(aMustBeMasked);
  }
}

void TkyrWSConnection_Memory::ClearInputBuffer() {
  std::lock_guard guard(FInputLock);
  FPeekClear.store(true, std::memory_order_release);
  FInput.clear();
  FInputPos = 0;
  FAvailable.store(0, std::memory_order_release);
}

void TkyrWSConnection_Memory::DisconnectPeer() {
  if (!HasTCPConnection()) return;
  SetDisconnected(true);
  ClearInputBuffer();
  // FAttached stays as it is, so a second close is counted again and a test can notice it.
  FDisconnectPeerCount.fetch_add(1);
}

void TkyrWSConnection_Memory::SetWriteError(const std::string& aMessage) {
  std::lock_guard guard(FOutputLock);
  FWriteError = aMessage;
}

void TkyrWSConnection_Memory::WriteRaw(const TBytes& aBuffer) {
  if (!FInWriteBuffer.load(std::memory_order_relaxed)) FWritesOutsideBuffer.fetch_add(1);
  {
    std::lock_guard guard(FOutputLock);
    // Thrown before anything is stored, so a failed write leaves the output, FWriteCount and
    // SendBytes unchanged. An empty message means that writes succeed.
    if (!FWriteError.empty()) throw Exception(FWriteError);
    FOutput.insert(FOutput.end(), aBuffer.begin(), aBuffer.end());
  }
  // Writes come one at a time under the connection lock: no read-modify-write needed.
  FWriteCount.store(FWriteCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  SendBytes.store(SendBytes.load(std::memory_order_relaxed) + static_cast<std::int64_t>(aBuffer.size()),
                  std::memory_order_relaxed);
}

// The write bracket is always taken under the connection lock, so the flag needs no ordering of its own.
void TkyrWSConnection_Memory::OpenWriteBuffer() {
  FInWriteBuffer.store(true, std::memory_order_relaxed);
}

void TkyrWSConnection_Memory::FlushWriteBuffer() {}

void TkyrWSConnection_Memory::CloseWriteBuffer() {
  FInWriteBuffer.store(false, std::memory_order_relaxed);
}

TBytes TkyrWSConnection_Memory::GetOutput() const {
  std::lock_guard guard(FOutputLock);
  return FOutput;
}

void TkyrWSConnection_Memory::ClearOutput() {
  std::lock_guard guard(FOutputLock);
  FOutput.clear();
}

TBytes TkyrWSConnection_Memory::TakeOutput() {
  std::lock_guard guard(FOutputLock);
  TBytes result = std::move(FOutput);
  // A moved-from vector has unspecified content, so it is cleared to make sure that later writes
  // start from nothing.
  FOutput.clear();
  return result;
}

}  // namespace kyr
