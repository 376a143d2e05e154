#include "websocket/detail/EventDelivery.h"

#include <utility>
#include <vector>

#include "base/kyrBase_Exception.h"

namespace kyr::detail {

namespace {

std::unique_ptr<std::exception> CopyFailure(const std::string& aText, const std::exception* aE) {
  const char* what = aE != nullptr ? aE->what() : nullptr;
  return std::make_unique<Exception>(what != nullptr && *what != '\0' ? std::string(what) : aText);
}

}  // namespace

std::shared_ptr<TkyrWSObjectList> TkyrEventDelivery::List(TEventKind aKind, bool aCreate) {
  std::lock_guard guard(FListsLock);
  auto& list = FLists.at(static_cast<std::size_t>(aKind));
  if (!list && aCreate) list = std::make_shared<TkyrWSObjectList>();
  return list;
}

void TkyrEventDelivery::Defer(TEventKind aKind, std::unique_ptr<TkyrWSNotifyObject> aObject) {
  List(aKind, true)->Add(std::move(aObject));
  std::weak_ptr<int> life = FLife;
  auto drain = [this, life, aKind] {
    if (!life.expired()) Drain(aKind);
  };
  // Should the main thread not take it in time, the event stays in its list and is delivered later.
  PostToMainThread(drain);
}

void TkyrEventDelivery::PostToMainThread(const TkyrMethod& aRaise) {
  if (!FHost.DeliveryWaits()) {
    QueueEvent(aRaise);
    return;
  }
  const std::stop_token shutdown = FHost.DeliveryShutdown();
  // Nothing of the unit is touched once the wait has ended: its component may be being destroyed.
  if (SynchronizeEvent(aRaise, FHost.DeliveryTimeout(), shutdown) || shutdown.stop_requested()) return;
  QueueEvent(aRaise);
}

void TkyrEventDelivery::Drain(TEventKind aKind) {
  if (FHost.DeliveryStopped()) return;
  auto list = List(aKind, false);
  if (!list) return;
  // The list outlives the unit should a handler destroy its component.
  const std::weak_ptr<int> life = FLife;
  std::atomic<bool>& running = FDraining.at(static_cast<std::size_t>(aKind));
  if (running.exchange(true)) return;
  // Each event is taken out under the list's lock and raised outside it: a thread delivering the next
  // event never waits for a handler (a modal dialog in OnMessage, a deactivation from a handler).
  while (const TkyrWSNotifyObject* item = list->BeginFirst()) {
    RaiseCurrent(aKind, *list, *item);
    if (life.expired()) return;
    list->EndCurrent();
  }
  running.store(false);
}

void TkyrEventDelivery::RaiseCurrent(TEventKind aKind, const TkyrWSObjectList& aList,
                                     const TkyrWSNotifyObject& aObject) {
  // Read under the list's lock: the connection may be freed (and forgotten) while the handler runs.
  TkyrWSConnection* connection = aList.CurrentConnection();
  // The connection has been freed since the event was deferred.
  if (connection == nullptr) return;
  const std::weak_ptr<int> life = FLife;
  const bool owns = FHost.OwnsConnections();
  std::string failure;
  std::unique_ptr<std::exception> failureObject;
  try {
    FHost.RaiseDeferred(aKind, connection, aObject);
  } catch (const std::exception& e) {
    failure = e.what();
    failureObject = CopyFailure(failure, &e);
  } catch (...) {
    failure = "Unknown exception in an event handler.";
    failureObject = CopyFailure(failure, nullptr);
  }
  if (aKind == TEventKind::Disconnect) {
    // The disconnect frees its connection after the event, whatever the handler did.
    if (!life.expired())
      FHost.ReleaseConnection(connection);
    else if (owns && !connection->FFreed.load())
      connection->Free();
    connection = nullptr;
  } else {
    connection = aList.CurrentConnection();
  }
  if (failureObject && !life.expired()) ReportHandlerFailure(aKind, connection, failure, failureObject.get());
}

void TkyrEventDelivery::ReportHandlerFailure(TEventKind aKind, TkyrWSConnection* aConnection,
                                             const std::string& aText, const std::exception* aE) noexcept {
  try {
    switch (aKind) {
      case TEventKind::Connect:
        FHost.ReportException(aConnection, aText, aE);
        break;
      case TEventKind::Error:
      case TEventKind::Exception:
        break;
      default:
        FHost.ReportError(aConnection, aText);
        break;
    }
  } catch (...) {  // reporting never raises
  }
}

bool TkyrEventDelivery::Holding() const {
  std::lock_guard guard(FHeldLock);
  return FHolding.load(std::memory_order_relaxed);
}

bool TkyrEventDelivery::SetHolding(bool aValue) {
  std::lock_guard guard(FHeldLock);
  if (FReleasing) return false;
  if (aValue || !FHolding.load(std::memory_order_relaxed)) {
    FHolding.store(aValue, std::memory_order_release);
    return false;
  }
  FReleasing = true;
  return true;
}

void TkyrEventDelivery::ReleaseHeld() {
  while (true) {
    std::unique_ptr<TkyrWSNotifyObject> item;
    std::size_t kind = 0;
    {
      std::lock_guard guard(FHeldLock);
      for (; kind < FHeld.size(); ++kind) {
        if (FHeld.at(kind) && (item = FHeld.at(kind)->TakeFirst())) break;
      }
      if (!item) {
        FHolding.store(false, std::memory_order_release);
        FReleasing = false;
        return;
      }
    }
    try {
      FHost.RaiseHeld(static_cast<THeldKind>(kind), *item);
    } catch (...) {
      std::lock_guard guard(FHeldLock);
      FReleasing = false;
      throw;
    }
  }
}

void TkyrEventDelivery::ClearHeld() {
  // Freed outside the lock: a held object's destruction never runs under it.
  std::array<std::vector<std::unique_ptr<TkyrWSNotifyObject>>, cHeldKinds> held;
  std::lock_guard guard(FHeldLock);
  for (std::size_t i = 0; i < FHeld.size(); ++i)
    if (FHeld.at(i)) held.at(i) = FHeld.at(i)->TakeAll();
}

void TkyrEventDelivery::ForgetConnection(const TkyrWSConnection* aConnection) {
  for (std::size_t kind = 0; kind < cEventKinds; ++kind)
    if (auto list = List(static_cast<TEventKind>(kind), false)) list->ForgetConnection(aConnection);
  std::lock_guard guard(FHeldLock);
  for (auto& list : FHeld)
    if (list) list->ForgetConnection(aConnection);
}

}  // namespace kyr::detail
