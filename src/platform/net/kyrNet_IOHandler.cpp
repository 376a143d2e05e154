#include "platform/net/kyrNet_IOHandler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/net/kyrNet_Exceptions.h"

namespace kyr::platform {

namespace {

// One call of CheckForDataOnSource takes at most this many chunks' worth: the input buffer then stays at
// about one chunk (what the reader has not consumed yet plus one read), which keeps it in cache and a fast
// sender from growing it before the reader consumes.
constexpr std::size_t MaxChunksPerCheck = 1;
// Without a wake-up descriptor a wait is cut into slices this long, so a stop is still seen.
constexpr int WakelessSliceMs = 10;

}  // namespace

TIOHandler::TIOHandler() : FWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TIOHandler::~TIOHandler() {
  if (FWakeFd >= 0) close(FWakeFd);
}

void TIOHandler::WakeReader() {
  if (FWakeFd < 0) return;
  const std::uint64_t one = 1;
  // A full counter (never reached) still leaves the descriptor readable, which is all a wake needs.
  [[maybe_unused]] const ssize_t written = write(FWakeFd, &one, sizeof one);
}

void TIOHandler::Open(std::unique_ptr<TSocket> aSocket, const std::string& aHost, TDeadline aDeadline) {
  FOpened.store(false);
  FClosedGracefully.store(false);
  FInputBuffer.Clear();
  WriteBufferCancel();
  FSocket = std::move(aSocket);
  // FOpened is still false here, so Close would return at once; a failed start has to close the
  // socket itself. The intercept then hears neither Connect nor Disconnect.
  try {
    StartSession(aHost, aDeadline);
  } catch (...) {
    FSocket->Close();
    throw;
  }
  FOpened.store(true);
  if (Intercept != nullptr) Intercept->Connect();
}

void TIOHandler::Close(bool aNotifyPeer) {
  // The exchange lets one caller through when several threads close at once, so the intercept gets
  // a single Disconnect per session.
  if (!FOpened.exchange(false)) return;
  try {
    EndSession(aNotifyPeer);
  } catch (const ENetError&) {
    // The goodbye is a courtesy; the socket closes either way.
  }
  if (FSocket) FSocket->Close();
  if (Intercept != nullptr) Intercept->Disconnect();
}

bool TIOHandler::Connected() const {
  if (!FOpened.load()) return false;
  return !FClosedGracefully.load() || !FInputBuffer.Empty();
}

void TIOHandler::StartSession(const std::string& /*aHost*/, TDeadline /*aDeadline*/) {}

void TIOHandler::EndSession(bool /*aNotifyPeer*/) {}

std::size_t TIOHandler::ReadFromSource(std::uint8_t* aData, std::size_t aSize, bool& aEOF) {
  return FSocket->Receive(aData, aSize, aEOF);
}

short TIOHandler::SourceWaitEvents() const {
  return POLLIN;
}

unsigned TIOHandler::WaitForSourceOrWake(int aTimeoutMs) {
  if (FWakeFd < 0) {
    const int slice = aTimeoutMs < 0 ? WakelessSliceMs : std::min(aTimeoutMs, WakelessSliceMs);
    const unsigned got = FSocket->WaitOrWake(SourceWaitEvents(), slice, -1);
    // A slice that ended early counts as a wake-up, so the caller looks at its stop flags.
    return got == 0 && slice != aTimeoutMs ? TSocket::WaitWoken : got;
  }
  const unsigned got = FSocket->WaitOrWake(SourceWaitEvents(), aTimeoutMs, FWakeFd);
  if ((got & TSocket::WaitWoken) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t taken = read(FWakeFd, &count, sizeof count);
  }
  return got;
}

void TIOHandler::WriteToDestination(const std::uint8_t* aData, std::size_t aSize) {
  FSocket->SendAll(aData, aSize);
}

std::size_t TIOHandler::ReadAvailable() {
  if (FClosedGracefully.load()) return 0;
  std::size_t total = 0;
  const bool shortReadDrains = ShortReadDrains();
  while (total < MaxChunksPerCheck * ReadChunkSize) {
    bool eof = false;
    // Straight into the input buffer: no copy on the way.
    std::uint8_t* target = FInputBuffer.PrepareAppend(ReadChunkSize);
    const std::size_t count = ReadFromSource(target, ReadChunkSize, eof);
    if (count > 0) {
      if (Intercept != nullptr) Intercept->Receive(target, count);
      FInputBuffer.CommitAppend(count);
      total += count;
    }
    if (eof) {
      FClosedGracefully.store(true);
      break;
    }
    // A TLS session goes on until a read finds nothing: what it has already decrypted or holds in whole
    // records is not in the socket, and a wait on the socket would sleep on it.
    if (count == 0 || (shortReadDrains && count < ReadChunkSize)) break;
  }
  return total;
}

bool TIOHandler::CheckForDataOnSource(int aTimeoutMs) {
  if (!FSocket) return false;
  if (!FOpened.load()) throw EClosedSocket();
  if (ReadAvailable() > 0) return true;
  const TDeadline deadline = aTimeoutMs < 0
                                 ? TDeadline::max()
                                 : std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  // Readable is not the same as data: a TLS record may carry only a session ticket or a key update, so the
  // wait goes on until bytes arrive, the time is up or WakeReader ends it.
  for (;;) {
    if (FClosedGracefully.load()) return false;
    const unsigned got = WaitForSourceOrWake(RemainingMs(deadline));
    if (got == 0) return false;
    if ((got & TSocket::WaitReady) == 0) return false;  // woken only
    if (ReadAvailable() > 0) return true;
    if ((got & TSocket::WaitWoken) != 0) return false;
    if (RemainingMs(deadline) == 0) return false;
  }
}

// One deadline covers the whole call: with ReadTimeout 5000, if the first bytes take 4 seconds,
// the rest have 1. On a time-out the bytes received so far stay in the input buffer.
void TIOHandler::ReadBytes(TBytes& aBuffer, std::size_t aCount) {
  const TDeadline deadline = ReadTimeout > 0
                                 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadTimeout)
                                 : TDeadline::max();
  while (FInputBuffer.Size() < aCount) {
    // The buffer is ignored because too few bytes are waiting and an ended peer sends no more;
    // otherwise the loop would spin.
    CheckForDisconnect(true, true);
    if (deadline != TDeadline::max() && RemainingMs(deadline) == 0) throw EReadTimeout("Read timed out.");
    CheckForDataOnSource(RemainingMs(deadline));
  }
  FInputBuffer.ExtractTo(aBuffer, aCount);
}

bool TIOHandler::CheckForDisconnect(bool aRaise, bool aIgnoreBuffer) {
  if (!FOpened.load()) {
    if (aRaise) throw EClosedSocket();
    return true;
  }
  if (FClosedGracefully.load() && (aIgnoreBuffer || FInputBuffer.Empty())) {
    if (aRaise) throw EConnClosedGracefully();
    return true;
  }
  return false;
}

void TIOHandler::Write(const std::uint8_t* aData, std::size_t aSize) {
  {
    // The lock covers only the choice and the collecting, so a slow send does not hold up
    // WriteBufferCancel on another thread.
    std::lock_guard<std::mutex> lock(FWriteLock);
    if (FWriteBuffering) {
      FWriteBuffer.insert(FWriteBuffer.end(), aData, aData + aSize);
      return;
    }
  }
  WriteDirect(aData, aSize);
}

void TIOHandler::WriteDirect(const std::uint8_t* aData, std::size_t aSize) {
  if (!FOpened.load() || !FSocket) throw EClosedSocket();
  const std::size_t chunk = Intercept != nullptr ? Intercept->SendChunkSize() : 0;
  while (aSize > 0) {
    // With a limit of 1000, a write of 2500 bytes leaves as 1000, 1000 and 500, each shown to the
    // intercept before it is sent.
    const std::size_t count = chunk == 0 ? aSize : std::min(chunk, aSize);
    if (Intercept != nullptr) Intercept->Send(aData, count);
    WriteToDestination(aData, count);
    aData += count;
    aSize -= count;
  }
}

void TIOHandler::WriteBufferOpen() {
  std::lock_guard<std::mutex> lock(FWriteLock);
  FWriteBuffering = true;
}

void TIOHandler::WriteBufferFlush() {
  {
    std::lock_guard<std::mutex> lock(FWriteLock);
    // FFlushing is empty between flushes, so the swap leaves an empty write buffer and the send
    // can run without the lock. A cancel no longer reaches these bytes.
    FFlushing.swap(FWriteBuffer);
  }
  if (FFlushing.empty()) return;
  try {
    WriteDirect(FFlushing.data(), FFlushing.size());
  } catch (...) {
    // Part of the bytes may have left already, so they are dropped rather than sent twice.
    FFlushing.clear();
    throw;
  }
  FFlushing.clear();
}

void TIOHandler::WriteBufferClose() {
  WriteBufferFlush();
  std::lock_guard<std::mutex> lock(FWriteLock);
  FWriteBuffering = false;
}

void TIOHandler::WriteBufferCancel() {
  std::lock_guard<std::mutex> lock(FWriteLock);
  FWriteBuffer.clear();
  FWriteBuffering = false;
}

bool TIOHandler::WriteBufferingActive() const {
  std::lock_guard<std::mutex> lock(FWriteLock);
  return FWriteBuffering;
}

}  // namespace kyr::platform
