/*
 * Runs the price stream's WebSocket client and turns its callbacks into ticker and
 * connection-state events. Opening, closing, an incoming ticker and a timer each move one shared
 * state through SetState, which reports a change once. FStopping is set before a disconnect, so a
 * wanted close reads as stopped and a lost connection as reconnecting. DoMessage is empty here: a
 * derived class parses the text and hands prices to DoTicker.
 */
#include "app/uTradeBarClient.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tradebar {

namespace {

std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string GetConnectionStateText(TkyrConnectionState aState) {
  switch (aState) {
    case csConnected:
      return "connected";
    case csStale:
      return "stale";
    case csReconnecting:
      return "reconnecting";
    case csStopped:
      break;
  }
  return "stopped";
}

TkyrClient::TkyrClient() = default;

// Overrides of derived classes no longer run at this point, so their destructors call
// ShutdownClient first; the repeat here raises no second stopped event, as SetState drops an
// unchanged state.
TkyrClient::~TkyrClient() {
  SetDestroying();
  ShutdownClient();
  FWSClient.reset();
}

kyr::TkyrWebSocketClient& TkyrClient::GetWSClient() {
  if (FWSClient) return *FWSClient;
  auto client = std::make_unique<kyr::TkyrWebSocketClient>();
  // The ticker is parsed where it arrives; the window queues what it shows.
  client->SetNotifyEvents(kyr::neNoSync);
  client->OnException = [this](kyr::TkyrWSConnection* aConnection, const std::exception& E) {
    DoException(aConnection, E);
  };
  client->OnMessage = [this](kyr::TkyrWSConnection* aConnection, const std::string& aText) {
    DoMessage(aConnection, aText);
  };
  client->OnConnect = [this](kyr::TkyrWSConnection* aConnection) { ConnectionOpened(aConnection); };
  client->OnDisconnect = [this](kyr::TkyrWSConnection* /*aConnection*/, int /*aCode*/) {
    ConnectionClosed();
  };
  client->HeartBeat.Enabled = true;
  client->HeartBeat.Interval = HeartBeatInterval;
  // A half-open connection (no FIN, no data) would otherwise show a frozen price for ever.
  client->HeartBeat.Timeout = 2 * HeartBeatInterval;
  client->WatchDog.Enabled = true;
  client->WatchDog.Interval = WatchDogInterval;
  client->TLSOptions.Version = kyr::tls1_2;
  FWSClient = std::move(client);
  return *FWSClient;
}

void TkyrClient::DoException(kyr::TkyrWSConnection* /*aConnection*/, const std::exception& /*E*/) {
  // Stream errors are not the user's to handle: the watchdog re-establishes a lost connection and the
  // connection-state event tells the window.
}

void TkyrClient::DoMessage(kyr::TkyrWSConnection* /*aConnection*/, const std::string& /*aText*/) {}

void TkyrClient::DoTicker(const std::string& aSymbol, const std::string& aLast) {
  if (aSymbol.empty()) return;
  FLastTicker.store(SteadyMs());
  // The lock is taken only to leave the stale state, which is read again under it because a close
  // may have changed it meanwhile.
  if (FState.load() == csStale) {
    std::lock_guard<std::recursive_mutex> guard(FStateLock);
    if (FState.load() == csStale) SetState(csConnected);
  }
  if (OnTicker) OnTicker(this, aSymbol, aLast);
}

void TkyrClient::DoConnect(kyr::TkyrWSConnection* /*aConnection*/) {}

void TkyrClient::DoConnectionState(TkyrConnectionState aState) {
  if (OnConnectionState) OnConnectionState(this, aState);
}

void TkyrClient::ConnectionOpened(kyr::TkyrWSConnection* aConnection) {
  if (FStopping.load()) return;
  // The new connection gets the full time to deliver its first ticker.
  FLastTicker.store(SteadyMs());
  DoConnect(aConnection);
  {
    std::lock_guard<std::recursive_mutex> guard(FStateLock);
    // Checked again under the lock: a stop may have begun during DoConnect, and its stopped state
    // must not be overwritten.
    if (!FStopping.load()) SetState(csConnected);
  }
  StartStaleTimer();
}

void TkyrClient::ConnectionClosed() {
  std::lock_guard<std::recursive_mutex> guard(FStateLock);
  SetState(FStopping.load() ? csStopped : csReconnecting);
}

void TkyrClient::CheckStale() {
  if (FState.load() != csConnected) return;
  // At the default of 5000 a ticker 5000 ms old still counts as live, one 5001 ms old does not.
  if (SteadyMs() - FLastTicker.load() <= StaleTimeout) return;
  std::lock_guard<std::recursive_mutex> guard(FStateLock);
  if (FState.load() == csConnected && SteadyMs() - FLastTicker.load() > StaleTimeout) SetState(csStale);
}

// Callers hold FStateLock, which keeps the events in the order of the changes; it is recursive, so
// a handler may cause another change on the same thread.
void TkyrClient::SetState(TkyrConnectionState aState) {
  if (FState.exchange(aState) == aState) return;
  DoConnectionState(aState);
}

void TkyrClient::StartStaleTimer() {
  std::lock_guard<std::mutex> guard(FStaleTimerLock);
  if (FStaleTimer || FStopping.load()) return;
  auto timer = std::make_unique<kyr::TkyrTimer>("TradeBarStale");
  // A fifth of the timeout within 1 to 1000: 5000 gives 1000, 500 gives 100, and 3 gives 0, raised
  // to 1.
  timer->SetInterval(std::clamp(StaleTimeout / 5, 1, 1000));
  timer->OnTimer = [this](kyr::TkyrTimer* /*aTimer*/) { CheckStale(); };
  timer->SetEnabled(true);
  FStaleTimer = std::move(timer);
}

void TkyrClient::StopStream() {
  FStopping.store(true);
  if (FWSClient && FWSClient->GetActive()) FWSClient->Disconnect(DisconnectTimeout);
  std::lock_guard<std::recursive_mutex> guard(FStateLock);
  SetState(csStopped);
}

void TkyrClient::ShutdownClient() {
  FStopping.store(true);
  std::unique_ptr<kyr::TkyrTimer> timer;
  {
    std::lock_guard<std::mutex> guard(FStaleTimerLock);
    // Taken out under the lock but freed after it; with FStopping already set, StartStaleTimer
    // cannot create another.
    timer = std::move(FStaleTimer);
  }
  kyr::FreeIdThread(timer);
  if (FWSClient) StopStream();
}

}  // namespace tradebar
