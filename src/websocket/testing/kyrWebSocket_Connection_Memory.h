#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kyrBase_Helpers.h"
#include "websocket/kyrWebSocket_Classes_Indy.h"

namespace kyr {

// A WebSocket connection over memory instead of a socket: received bytes are fed into an input queue,
// frames written go to an output buffer. For tests, fuzzing and benchmarks. One thread may read while
// others feed and write. A new connection is a client one: Masked and Enabled.
class TkyrWSConnection_Memory : public TkyrWSConnection_Base_Indy {
 public:
  TkyrWSConnection_Memory();
  ~TkyrWSConnection_Memory() override;

  // Appends bytes to what the peer has "sent".
  void Feed(const void* aData, std::size_t aSize);
  void Feed(std::string_view aData) { Feed(aData.data(), aData.size()); }
  void Feed(const TBytes& aData) { Feed(aData.data(), aData.size()); }
  // Received bytes not read yet.
  std::size_t GetInputBufferSize() const;

  // Runs the frame reader while bytes are waiting, like the transport's read loop.
  void ReadAvailable() { ReadData(false); }
  void ReadData(bool aMustBeMasked) override;

  // Everything written so far; TakeOutput empties it.
  TBytes GetOutput() const;
  TBytes TakeOutput();
  // Forgets what was written, keeping the buffer for what follows.
  void ClearOutput();

  // Detaches (false) or re-attaches the pretended transport.
  void SetHasTCPConnection(bool aValue) { FAttached.store(aValue); }
  bool HasTCPConnection() override { return FAttached.load(); }
  void DisconnectPeer() override;
  void ClearInputBuffer() override;

  // How often the transport was closed, and how many raw writes came outside a write bracket.
  int GetDisconnectPeerCount() const { return FDisconnectPeerCount.load(); }
  int GetWritesOutsideBuffer() const { return FWritesOutsideBuffer.load(); }
  int GetWriteCount() const { return FWriteCount.load(); }
  // When set, WriteRaw fails with this message (to test the write error path).
  void SetWriteError(const std::string& aMessage);

  bool GetActive() const override { return FAttached.load() && !GetDisconnected(); }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int GetLocalPort() override { return 0; }
  int GetPort() override { return 0; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  std::string GetURL() override { return "/"; }

 protected:
  void ReadHandshake() override {}
  std::size_t ReadBuffered(TBytes& aBuffer, std::size_t aCount) override;
  std::size_t PeekBuffered(const std::uint8_t*& aData) override;
  void SkipBuffered(std::size_t aCount) override;
  void WriteRaw(const TBytes& aBuffer) override;
  void OpenWriteBuffer() override;
  void FlushWriteBuffer() override;
  void CloseWriteBuffer() override;

 private:
  mutable std::mutex FInputLock;
  TBytes FInput;
  std::size_t FInputPos = 0;
  std::atomic<std::size_t> FAvailable{0};  // FInput.size() - FInputPos, for the read loop's check
  // The bytes PeekBuffered shows, taken over from FInput (by a swap, under FInputLock) once the previous ones
  // are all taken, so that a Feed from another thread cannot move them while the reader looks at them;
  // [FPeekPos, FPeek.size()) still waits. The read thread's alone; a clear from any thread is asked for
  // through FPeekClear, set under FInputLock and served under it by the next PeekBuffered.
  TBytes FPeek;
  std::size_t FPeekPos = 0;
  std::atomic<std::size_t> FPeekAvailable{0};
  std::atomic<bool> FPeekClear{false};

  mutable std::mutex FOutputLock;
  TBytes FOutput;
  std::string FWriteError;

  std::atomic<bool> FAttached{true};
  std::atomic<bool> FInWriteBuffer{false};
  std::atomic<int> FDisconnectPeerCount{0};
  std::atomic<int> FWritesOutsideBuffer{0};
  std::atomic<int> FWriteCount{0};
};

}  // namespace kyr
