#include "websocket/kyrTCP_Client.h"

#include <chrono>
#include <thread>
#include <utility>

#include "platform/net/kyrNet_Exceptions.h"

namespace kyr {

// ---- TkyrTCPReadThread ------------------------------------------------------------------------------

TkyrTCPReadThread::TkyrTCPReadThread(TkyrIdTCPClient* aClient)
    : TkyrIdThread(false, true, std::string()), TCPMode(aClient->TCPMode), FClient(aClient) {}

TkyrTCPReadThread::~TkyrTCPReadThread() {
  TerminateAndWait();
}

void TkyrTCPReadThread::Terminate() {
  // A stop asked for before the first pass is kept too: the loop then never runs a pass.
  TkyrIdThread::Terminate();
  // A thread that has ended (and may be freeing itself) has nothing to wake, and its client may be gone.
  if (!Stopped()) FClient->WakeReadThread();
}

void TkyrTCPReadThread::DoReadMessage() {
  if (!OnReadMessage) return;
  if (!TryBeginExecuting()) return;
  try {
    OnReadMessage();
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void TkyrTCPReadThread::DoReadException(const std::exception& aException) {
  if (!OnReadException) return;
  SetIsExecuting(true);
  try {
    OnReadException(aException);
  } catch (...) {  // the pass is over either way
  }
  SetIsExecuting(false);
}

void TkyrTCPReadThread::Pass() {
  FExecuted.store(true);
  if (!Terminated() && OnReadThread) OnReadThread();
  if (!ReadSocket.load()) {
    WaitUnlessTerminated(1);
    return;
  }
  platform::TIOHandler* handler = FClient->IOHandler();
  if (handler == nullptr) {
    WaitUnlessTerminated(1);
    return;
  }
  if (!Terminated() && handler->InputBufferIsEmpty()) {
    FClient->EnterCS();
    try {
      // Sleeps until bytes come, the connection ends or WakeReader is called; Terminate calls it, and so
      // does a send held for this thread (its pass starts with OnReadThread).
      handler->CheckForDataOnSource(-1);
    } catch (...) {
      FClient->LeaveCS();
      throw;
    }
    FClient->LeaveCS();
  }
  if (!Terminated() && !handler->InputBufferIsEmpty()) DoReadMessage();
  if (Terminated()) return;
  handler->CheckForDisconnect(true);
}

void TkyrTCPReadThread::Run() {
  try {
    Pass();
  } catch (const std::exception& e) {  // a closed socket (ESilentException) included
    if (TCPMode == tcpmCommands) {
      ReadSocket.store(false);
    } else if (!Terminated()) {
      Terminate();
    }
    DoReadException(e);
  }
}

// ---- TkyrIdTCPClient --------------------------------------------------------------------------------

void TkyrIdTCPClient::EndReadThread() {
  FTCPRead.Reset();
}

void TkyrIdTCPClient::FreeReadThread() {
  std::unique_ptr<TkyrTCPReadThread> readThread;
  {
    std::lock_guard guard(FReadLock);
    readThread = FTCPRead.Exchange(nullptr);
  }
  FreeIdThread(readThread);
}

TkyrTCPReadThread* TkyrIdTCPClient::TCPRead() {
  std::lock_guard guard(FReadLock);
  if (FTCPRead.Get() == nullptr) {
    auto thread = std::make_unique<TkyrTCPReadThread>(this);
    thread->OnReadMessage = [this] { DoOnRead(); };
    thread->OnReadThread = [this] { DoOnThread(); };
    thread->OnReadException = [this](const std::exception& E) { DoOnReadException(E); };
    // Started once its events are in place, so the thread never sees them change.
    thread->Start();
    FTCPRead.Exchange(std::move(thread));
  }
  return FTCPRead.Get();
}

TkyrTCPReadThread* TkyrIdTCPClient::ReadThread() {
  std::lock_guard guard(FReadLock);
  return FTCPRead.Get();
}

void TkyrIdTCPClient::WakeReadThread() {
  if (platform::TIOHandler* handler = IOHandler()) handler->WakeReader();
}

void TkyrIdTCPClient::DoOnThread() {
  if (OnThread) OnThread();
}

void TkyrIdTCPClient::DoOnRead() {
  if (OnRead) OnRead();
}

void TkyrIdTCPClient::DoOnReadException(const std::exception& aException) {
  if (OnReadException) OnReadException(aException);
}

void TkyrIdTCPClient::Connect() {
  FreeReadThread();
  platform::TTCPClient::Connect();
  if (TCPMode == tcpmCommands) {
    TCPRead()->ReadSocket.store(true);
    return;
  }
  try {
    // The events are in place before the thread may read: ReadSocket is set last.
    TCPRead()->ReadSocket.store(true);
  } catch (...) {
    try {
      Disconnect(true);
    } catch (...) {  // the connect has failed either way
    }
  }
}

void TkyrIdTCPClient::Disconnect(bool aNotifyPeer) {
  TkyrTCPReadThread* readThread = ReadThread();
  if (readThread != nullptr) {
    if (TCPMode == tcpmCommands) {
      readThread->ReadSocket.store(false);
    } else if (!readThread->Terminated()) {
      readThread->Terminate();
      if (!readThread->IsCurrentThread()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  platform::TTCPClient::Disconnect(aNotifyPeer);
  if (platform::TIOHandler* handler = IOHandler(); handler != nullptr && !handler->InputBufferIsEmpty())
    handler->InputBuffer().Clear();
  if (TCPMode == tcpmDefault && readThread != nullptr) {
    if (!readThread->Terminated()) readThread->Terminate();
    // From inside the thread's own handler there is nothing to wait for.
    if (!readThread->IsCurrentThread() && !readThread->IsExecuting()) readThread->WaitFor();
  }
}

}  // namespace kyr
