#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "base/kyrBase_Classes.h"
#include "platform/net/kyrNet_TCPClient.h"
#include "websocket/kyrWebSocket_Classes_SyncObjs.h"
#include "websocket/kyrWebSocket_OwnedThread.h"

namespace kyr {

enum TkyrTCPMode : std::uint8_t { tcpmDefault, tcpmCommands };

using TkyrNotifyEvent = std::function<void()>;
using TkyrReadThreadExceptionEvent = std::function<void(const std::exception& aException)>;

class TkyrIdTCPClient;

// The read thread of a TCP client: each pass sleeps until data arrives or something wakes it (a stop, a
// close, a held send; TIOHandler::WakeReader), outside any writer's lock, hands waiting bytes to the
// owner, and ends the thread when the connection is over.
class TkyrTCPReadThread : public TkyrIdThread {
 public:
  // Started by the client (Start) once the events are assigned.
  explicit TkyrTCPReadThread(TkyrIdTCPClient* aClient);
  ~TkyrTCPReadThread() override;
  TkyrTCPReadThread(const TkyrTCPReadThread&) = delete;
  TkyrTCPReadThread& operator=(const TkyrTCPReadThread&) = delete;

  // False: the thread idles instead of reading.
  std::atomic<bool> ReadSocket{false};
  TkyrTCPMode TCPMode = tcpmDefault;

  // Assigned by the client before ReadSocket is set.
  TkyrNotifyEvent OnReadMessage;
  TkyrNotifyEvent OnReadThread;
  TkyrReadThreadExceptionEvent OnReadException;

  // Takes effect also before the first pass: a caller that then waits for the thread is not left waiting.
  // Wakes the thread from its wait for data.
  void Terminate() override;
  bool Executed() const { return FExecuted.load(); }

 protected:
  void Run() override;
  virtual void DoReadMessage();
  virtual void DoReadException(const std::exception& aException);

 private:
  void Pass();

  TkyrIdTCPClient* FClient;
  std::atomic<bool> FExecuted{false};
};

// The TCP client of a WebSocket client: the platform client plus a read thread that starts once the
// connection (and whatever the connected event wrote) is up.
class TkyrIdTCPClient : public platform::TTCPClient {
 public:
  TkyrIdTCPClient() = default;
  ~TkyrIdTCPClient() override = default;
  TkyrIdTCPClient(const TkyrIdTCPClient&) = delete;
  TkyrIdTCPClient& operator=(const TkyrIdTCPClient&) = delete;

  // Raised on the read thread: at the start of every pass, when bytes are waiting, when a pass failed.
  TkyrNotifyEvent OnThread;
  TkyrNotifyEvent OnRead;
  TkyrReadThreadExceptionEvent OnReadException;
  TkyrTCPMode TCPMode = tcpmDefault;

  // The read thread, made when absent.
  TkyrTCPReadThread* TCPRead();
  // The read thread when one exists (it may have ended).
  TkyrTCPReadThread* ReadThread();

  void Connect() override;
  void Disconnect(bool aNotifyPeer = true) override;

  // Held by the read thread around its wait for data only.
  virtual void EnterCS() { FCS.Acquire(); }
  virtual void LeaveCS() { FCS.Release(); }

  // Ends the read thread's wait for data so that its next pass begins (any thread).
  void WakeReadThread();
  // Stops the read thread and waits for it (unless called on it). Destroying the client does the same:
  // the thread makes virtual calls on the whole client, so it ends in the most derived destructor, this
  // one for a client of this class and TkyrWSCustomClient's (final) for the WebSocket client's.
  void EndReadThread();

 protected:
  virtual void DoOnThread();
  virtual void DoOnRead();
  virtual void DoOnReadException(const std::exception& aException);

 private:
  void FreeReadThread();

  TkyrCriticalSection FCS;
  std::mutex FReadLock;  // guards the FTCPRead slot
  // Last: the thread touches the members above and the I/O handler of the base, and is over before
  // either goes.
  TkyrOwnedThread<TkyrTCPReadThread, TkyrThreadStop::tsJoin> FTCPRead{FReadLock};
};

// The WebSocket client's TCP client; adds nothing but ending its read thread while it is whole.
class TkyrWSCustomClient final : public TkyrIdTCPClient {
 public:
  TkyrWSCustomClient() = default;
  ~TkyrWSCustomClient() override { EndReadThread(); }
  TkyrWSCustomClient(const TkyrWSCustomClient&) = delete;
  TkyrWSCustomClient& operator=(const TkyrWSCustomClient&) = delete;
};

}  // namespace kyr
