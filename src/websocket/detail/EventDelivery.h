#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/kyrBase_Helpers.h"
#include "websocket/kyrWebSocket_Classes.h"

// How the component bases hand events to the application off the producing thread: deferred events wait
// in one list per kind until the main thread drains it, held events wait while QueueMessages is on, and a
// handler's failure on the main thread is reported instead of reaching the event loop. The unit decides
// nothing about notify modes; the component says when to defer and what raising an event means.
namespace kyr::detail {

// The order of the kinds is the order of the component's own kind list.
enum class TEventKind : std::uint8_t { Connect, Disconnect, Message, Binary, Fragmented, Error, Exception };
inline constexpr std::size_t cEventKinds = 7;

// The held lists, released in this order.
enum class THeldKind : std::uint8_t { Text, Binary, Fragment };
inline constexpr std::size_t cHeldKinds = 3;

// What the owning component does for the unit.
class TEventDeliveryHost {
 public:
  TEventDeliveryHost() = default;
  TEventDeliveryHost(const TEventDeliveryHost&) = delete;
  TEventDeliveryHost& operator=(const TEventDeliveryHost&) = delete;

  // The component is being destroyed: drains raise nothing more.
  virtual bool DeliveryStopped() const = 0;
  // A producer waits for the main thread to take its event (neSynchronous), for up to DeliveryTimeout ms
  // or until DeliveryShutdown is requested.
  virtual bool DeliveryWaits() const = 0;
  virtual int DeliveryTimeout() const = 0;
  virtual std::stop_token DeliveryShutdown() const = 0;
  // Whether a deferred disconnect's connection may be freed without the component, should the component
  // be gone once its handler returns.
  virtual bool OwnsConnections() const = 0;

  // Raises a deferred event on the main thread; may throw.
  virtual void RaiseDeferred(TEventKind aKind, TkyrWSConnection* aConnection,
                             const TkyrWSNotifyObject& aObject) = 0;
  // Raises a held event through the application's handler; may throw.
  virtual void RaiseHeld(THeldKind aKind, const TkyrWSNotifyObject& aObject) = 0;
  // Frees a connection whose deferred disconnect has been raised.
  virtual void ReleaseConnection(TkyrWSConnection* aConnection) = 0;
  // Where a handler's failure goes; neither raises.
  virtual void ReportError(TkyrWSConnection* aConnection, const std::string& aText) = 0;
  virtual void ReportException(TkyrWSConnection* aConnection, const std::string& aText,
                               const std::exception* aE) = 0;

 protected:
  ~TEventDeliveryHost() = default;
};

class TkyrEventDelivery {
 public:
  explicit TkyrEventDelivery(TEventDeliveryHost& aHost) : FHost(aHost) {}
  TkyrEventDelivery(const TkyrEventDelivery&) = delete;
  TkyrEventDelivery& operator=(const TkyrEventDelivery&) = delete;
  ~TkyrEventDelivery() = default;

  // ---- deferred events

  // Appends to the kind's list and posts its drain to the main thread.
  void Defer(TEventKind aKind, std::unique_ptr<TkyrWSNotifyObject> aObject);
  // Runs aRaise on the main thread: queued, or when the host waits, waited for up to its time-out (or
  // until its shutdown), then queued should the main thread not have taken it.
  void PostToMainThread(const TkyrMethod& aRaise);
  // Runs on the main thread: raises the waiting events of one kind in order. Never raises. A handler
  // that pumps the main loop does not re-enter: the running drain raises the later events. The unit may
  // be destroyed by a handler; the drain then ends.
  void Drain(TEventKind aKind);
  // The kind's list, made on request.
  std::shared_ptr<TkyrWSObjectList> List(TEventKind aKind, bool aCreate);
  // Reports a handler's failure as the client reports it on its own threads: connect as an exception;
  // message, binary, fragment and disconnect as an error; a failing error or exception handler is not
  // reported again, since that could go on for ever.
  void ReportHandlerFailure(TEventKind aKind, TkyrWSConnection* aConnection, const std::string& aText,
                            const std::exception* aE) noexcept;

  // ---- held events

  // The usual case, not holding, costs one acquire load and no lock; a hold that begins meanwhile is no
  // different from one that begins just after the event.
  bool MayHold() const { return FHolding.load(std::memory_order_acquire); }
  // Appends aMake()'s object to a held list when holding; false (and aMake not called) otherwise.
  template <class TMake>
  bool Hold(THeldKind aKind, const TMake& aMake) {
    if (!MayHold()) return false;
    std::lock_guard guard(FHeldLock);
    if (!FHolding.load(std::memory_order_relaxed)) return false;
    auto& list = FHeld.at(static_cast<std::size_t>(aKind));
    if (!list) list = std::make_unique<TkyrWSObjectList>();
    list->Add(aMake());
    return true;
  }
  bool Holding() const;
  // Turning holding on, or off while nothing is held, takes effect at once: false. Turning it off while
  // events are held starts their release, which the caller then runs with ReleaseHeld: true. During a
  // release the call changes nothing.
  bool SetHolding(bool aValue);
  // Raises the held events on the calling thread, texts, then binaries, then fragments. Holding stays on
  // meanwhile, so events that arrive keep their order behind the held ones. Should a handler raise, the
  // rest stays held (SetHolding(false) releases it) and the exception reaches the caller.
  void ReleaseHeld();
  // Frees every held event.
  void ClearHeld();

  // Forgets every deferred and held event of a connection that is being freed.
  void ForgetConnection(const TkyrWSConnection* aConnection);

 private:
  void RaiseCurrent(TEventKind aKind, const TkyrWSObjectList& aList, const TkyrWSNotifyObject& aObject);

  TEventDeliveryHost& FHost;
  // Lets queued drains and running handlers see that the unit is gone.
  std::shared_ptr<int> FLife = std::make_shared<int>(0);

  std::mutex FListsLock;  // guards the list slots, not the lists (each has its own lock)
  std::array<std::shared_ptr<TkyrWSObjectList>, cEventKinds> FLists;
  // A drain of the kind is running; set and cleared on the main thread.
  std::array<std::atomic<bool>, cEventKinds> FDraining{};

  mutable std::mutex FHeldLock;  // guards FHeld and FReleasing, and every write of FHolding
  std::array<std::unique_ptr<TkyrWSObjectList>, cHeldKinds> FHeld;
  // Written under FHeldLock with release stores; read without it (acquire) once per event, and again
  // under it before anything is held.
  std::atomic<bool> FHolding{false};
  bool FReleasing = false;
};

}  // namespace kyr::detail
