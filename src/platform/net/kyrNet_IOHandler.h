#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/kyrBase_Helpers.h"
#include "platform/net/kyrNet_InputBuffer.h"
#include "platform/net/kyrNet_Intercept.h"
#include "platform/net/kyrNet_Socket.h"

namespace kyr::platform {

// Moves the bytes of one connection between its socket and the caller: an input buffer filled by a
// non-blocking read of what has arrived, a wait for data with a time-out, and writes that may be buffered
// and sent in one piece. This class speaks plain TCP; the TLS handler replaces the source and destination.
//
// Threads: one thread reads (CheckForDataOnSource, ReadBuffered, ReadBytes) while another writes (Write and
// the write-buffer calls; writers are serialised by their caller). Close, Connected, the input buffer's size
// and emptying, WakeReader and WriteBufferCancel may be called from any thread.
class TIOHandler {
 public:
  // Bytes taken from the socket in one read.
  static constexpr std::size_t ReadChunkSize = 65536;

  TIOHandler();
  virtual ~TIOHandler();
  TIOHandler(const TIOHandler&) = delete;
  TIOHandler& operator=(const TIOHandler&) = delete;

  // Not owned; set before Open. Sees the plain bytes in both directions.
  TConnectionIntercept* Intercept = nullptr;
  // Milliseconds ReadBytes waits for its bytes; 0 or less: no limit.
  int ReadTimeout = -1;

  // Takes the connected socket and starts the session (the TLS handshake with aHost, within aDeadline).
  // On failure the socket is closed and the exception passed on.
  void Open(std::unique_ptr<TSocket> aSocket, const std::string& aHost, TDeadline aDeadline);
  // Ends the session (with aNotifyPeer a TLS handler says goodbye first) and closes the socket; wakes any
  // thread waiting on it. Repeated calls do nothing.
  void Close(bool aNotifyPeer);
  // Open succeeded and Close has not been called.
  bool Opened() const { return FOpened.load(); }
  // Opened, and the peer has not ended the connection or unread bytes are still waiting.
  bool Connected() const;
  // The socket of the current or last session, or null.
  TSocket* Socket() const { return FSocket.get(); }

  // Reading.
  std::size_t InputBufferSize() const { return FInputBuffer.Size(); }
  bool InputBufferIsEmpty() const { return FInputBuffer.Empty(); }
  TInputBuffer& InputBuffer() { return FInputBuffer; }
  // Moves min(aCount, waiting) received bytes to the end of aBuffer without waiting; the number moved.
  std::size_t ReadBuffered(TBytes& aBuffer, std::size_t aCount) {
    return FInputBuffer.ExtractTo(aBuffer, aCount);
  }
  // Reads what has arrived into the input buffer; when nothing has, waits up to aTimeoutMs (-1: no limit)
  // for bytes. True when bytes were added; false also when WakeReader ended the wait. A reset connection
  // raises ESocketError, a local close EClosedSocket; an orderly end by the peer is remembered for
  // CheckForDisconnect.
  bool CheckForDataOnSource(int aTimeoutMs);
  // Ends the reader's current or next wait in CheckForDataOnSource (any thread): a stop or a send
  // that the reading thread must see.
  void WakeReader();
  // Blocks until aCount bytes are waiting (ReadTimeout bounds the wait) and moves them to aBuffer.
  void ReadBytes(TBytes& aBuffer, std::size_t aCount);
  // Raises when the connection is over: EClosedSocket after a local close, EConnClosedGracefully after the
  // peer ended it and (unless aIgnoreBuffer) every received byte was taken. Without aRaise it only answers.
  bool CheckForDisconnect(bool aRaise = true, bool aIgnoreBuffer = false);

  // Writing. While the write buffer is open, writes are collected and leave together on flush.
  void Write(const std::uint8_t* aData, std::size_t aSize);
  void Write(const TBytes& aData) { Write(aData.data(), aData.size()); }
  void Write(std::string_view aText) {
    Write(reinterpret_cast<const std::uint8_t*>(aText.data()), aText.size());
  }
  void WriteBufferOpen();
  // Sends what was collected; the buffer stays open.
  void WriteBufferFlush();
  // Sends what was collected and stops collecting.
  void WriteBufferClose();
  // Drops what was collected and stops collecting.
  void WriteBufferCancel();
  bool WriteBufferingActive() const;

 protected:
  // The session over the socket: nothing for plain TCP.
  virtual void StartSession(const std::string& aHost, TDeadline aDeadline);
  virtual void EndSession(bool aNotifyPeer);
  // Takes at most aSize plain bytes that can be had without waiting (0: none); aEOF when the peer ended.
  virtual std::size_t ReadFromSource(std::uint8_t* aData, std::size_t aSize, bool& aEOF);
  // What ReadFromSource waits for when it found nothing: POLLIN, or POLLOUT for a TLS session that must
  // write first.
  virtual short SourceWaitEvents() const;
  // Whether a read shorter than asked for means the source is drained (a socket); false where one read
  // gives at most one piece (a TLS record) and only a read that finds nothing says so.
  virtual bool ShortReadDrains() const { return true; }
  // Sends every plain byte.
  virtual void WriteToDestination(const std::uint8_t* aData, std::size_t aSize);

  std::unique_ptr<TSocket> FSocket;

 private:
  // Reads without waiting into the input buffer; the number of bytes added.
  std::size_t ReadAvailable();
  void WriteDirect(const std::uint8_t* aData, std::size_t aSize);

  // Waits for the source or a wake-up: a mask of TSocket::WaitReady and WaitWoken, 0 on time-out.
  unsigned WaitForSourceOrWake(int aTimeoutMs);

  std::atomic<bool> FOpened{false};
  std::atomic<bool> FClosedGracefully{false};
  TInputBuffer FInputBuffer;
  int FWakeFd = -1;  // an eventfd; -1 when none could be made (waits are then cut into short slices)

  mutable std::mutex FWriteLock;  // guards FWriteBuffer and FWriteBuffering
  TBytes FWriteBuffer;
  bool FWriteBuffering = false;
  TBytes FFlushing;  // writer only: the collected bytes being sent
};

}  // namespace kyr::platform
