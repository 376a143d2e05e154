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
  platform::TIOHandler* lHandler = FClient->IOHandler();
  if (lHandler == nullptr) {
    WaitUnlessTerminated(1);
    return;
  }
  if (!Terminated() && lHandler->InputBufferIsEmpty()) {
    FClient->EnterCS();
    try {
      lHandler->CheckForDataOnSource(10);
    } catch (...) {
      FClient->LeaveCS();
      throw;
    }
    FClient->LeaveCS();
  }
  if (!Terminated() && !lHandler->InputBufferIsEmpty()) DoReadMessage();
  if (Terminated()) return;
  lHandler->CheckForDisconnect(true);
}

void TkyrTCPReadThread::Run() {
  try {
    Pass();
  } catch (const platform::ESilentException& E) {
    if (TCPMode == tcpmCommands) {
      ReadSocket.store(false);
    } else if (!Terminated()) {
      Terminate();
    }
    DoReadException(E);
  } catch (const std::exception& E) {
    if (TCPMode == tcpmCommands) {
      ReadSocket.store(false);
    } else if (!Terminated()) {
      Terminate();
    }
    DoReadException(E);
  }
}

// ---- TkyrIdTCPClient --------------------------------------------------------------------------------

TkyrIdTCPClient::~TkyrIdTCPClient() {
  EndReadThread();
}

void TkyrIdTCPClient::EndReadThread() {
  std::unique_ptr<TkyrTCPReadThread> lThread;
  {
    std::lock_guard lGuard(FReadLock);
    lThread = std::move(FTCPRead);
  }
  if (!lThread) return;
  if (lThread->IsCurrentThread()) {
    FreeIdThread(lThread);
    return;
  }
  // The thread reaches into this client: it must be over, handler or not, before the client goes.
  lThread->Terminate();
  lThread->WaitFor();
}

void TkyrIdTCPClient::FreeReadThread() {
  std::unique_ptr<TkyrTCPReadThread> lThread;
  {
    std::lock_guard lGuard(FReadLock);
    lThread = std::move(FTCPRead);
  }
  FreeIdThread(lThread);
}

TkyrTCPReadThread* TkyrIdTCPClient::TCPRead() {
  std::lock_guard lGuard(FReadLock);
  if (!FTCPRead) {
    FTCPRead = std::make_unique<TkyrTCPReadThread>(this);
    FTCPRead->OnReadMessage = [this] { DoOnRead(); };
    FTCPRead->OnReadThread = [this] { DoOnThread(); };
    FTCPRead->OnReadException = [this](const std::exception& E) { DoOnReadException(E); };
    // Started once its events are in place, so the thread never sees them change.
    FTCPRead->Start();
  }
  return FTCPRead.get();
}

TkyrTCPReadThread* TkyrIdTCPClient::ReadThread() {
  std::lock_guard lGuard(FReadLock);
  return FTCPRead.get();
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
  TkyrTCPReadThread* lThread = ReadThread();
  if (lThread != nullptr) {
    if (TCPMode == tcpmCommands) {
      lThread->ReadSocket.store(false);
    } else if (!lThread->Terminated()) {
      lThread->Terminate();
      if (!lThread->IsCurrentThread()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  platform::TTCPClient::Disconnect(aNotifyPeer);
  if (platform::TIOHandler* lHandler = IOHandler(); lHandler != nullptr && !lHandler->InputBufferIsEmpty())
    lHandler->InputBuffer().Clear();
  if (TCPMode == tcpmDefault && lThread != nullptr) {
    if (!lThread->Terminated()) lThread->Terminate();
    // From inside the thread's own handler there is nothing to wait for.
    if (!lThread->IsCurrentThread() && !lThread->IsExecuting()) lThread->WaitFor();
  }
}

}  // namespace kyr
