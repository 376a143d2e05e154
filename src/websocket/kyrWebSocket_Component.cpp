/*
 * Turns what happens on a connection into calls of the application's handlers, on the thread the
 * notify mode asks for. A DoNotify method either calls the matching DoEvent method at once
 * (neNoSync) or packs the payload into a notify object for the delivery unit, which later comes
 * back through TDelivery to the same DoEvent methods. TkyrWSComponent adds routing in front of
 * this: a negotiated subprotocol comes first, then the attached API, then the component's own
 * handlers. The disconnect path also frees the connection, so it has to follow the connection's
 * other events. The client layer can put that free off by one disconnect. Destructors set the
 * destroying flag before anything else, and the notify methods test it first.
 */
#include "websocket/kyrWebSocket_Component.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stop_token>
#include <typeinfo>
#include <utility>

#include "websocket/detail/EventDelivery.h"
#include "websocket/kyrWebSocket_API_Base.h"
#include "websocket/kyrWebSocket_Protocol_Base.h"

namespace kyr {

namespace {

bool ValidIndex(int aIndex) {
  return aIndex >= 0 && static_cast<std::size_t>(aIndex) < TkyrSocketConnection_Base::CSArraySize;
}

// A std::exception can't be copied through its base without losing the derived part, so just the
// text survives, in a new Exception. A null aE or an empty what() falls back to aText: an aE whose
// what() is "" with aText "read failed" gives Exception("read failed"). Handlers in the deferred
// modes therefore can't tell exception types apart.
std::unique_ptr<std::exception> CopyException(const std::string& aText, const std::exception* aE) {
  const char* what = aE != nullptr ? aE->what() : nullptr;
  return std::make_unique<Exception>(what != nullptr && *what != '\0' ? std::string(what) : aText);
}

// The class name of an object, without our namespace.
std::string ClassNameOf(const TkyrWSAPI& aObject) {
  // typeid on a reference to a polymorphic object names the object's real class, not TkyrWSAPI.
  const char* mangled = typeid(aObject).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // When demangling fails the mangled name is used, so the error text in RegisterAPI still names
  // something.
  std::string result = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): the demangler allocates with malloc
  const std::string prefix = "kyr::";
  // Searching backwards from position 0 can match at the very start and nowhere else, so a "kyr::"
  // deeper in the name, as in a template argument, stays.
  if (result.rfind(prefix, 0) == 0) result.erase(0, prefix.size());
  return result;
}

// The negotiated subprotocol; most connections have none, and then the check takes no lock.
std::string NegotiatedProtocol(const TkyrWSConnection& aConnection) {
  return aConnection.Protocol.IsEmpty() ? std::string() : aConnection.Protocol.Get();
}

}  // namespace

// ---------------------------------------------------------------- TkyrSocketComponent_Base

void TkyrSocketComponent_Base::EnterCS(int aIndex) {
  // An index outside 0 to CSArraySize - 1 takes no lock at all, and LeaveCS ignores it in the same
  // way, so the pair stays balanced and at() never throws here.
  if (ValidIndex(aIndex)) FCSArray.at(static_cast<std::size_t>(aIndex)).Acquire();
}

void TkyrSocketComponent_Base::LeaveCS(int aIndex) {
  if (ValidIndex(aIndex)) FCSArray.at(static_cast<std::size_t>(aIndex)).Release();
}

bool TkyrSocketComponent_Base::AssignedCS(int aIndex) const {
  return ValidIndex(aIndex);
}

void TkyrSocketComponent_Base::FreeConnection(TkyrSocketConnection_Base* aConnection) {
  if (aConnection != nullptr) aConnection->Free();
}

// ---------------------------------------------------------------- TkyrWSComponent_Base

static_assert(static_cast<int>(detail::TEventKind::Connect) == 0 &&
                  static_cast<int>(detail::TEventKind::Exception) == 6 && detail::cEventKinds == 7,
              "the delivery unit's kinds follow the component's");

// Links the delivery unit with its component: the unit asks here for the current mode, time-out
// and shutdown state, and hands events back here to be raised. Unit is declared before FOwner and
// so is constructed first; a host method called from the unit's constructor would read FOwner
// before it is set.
class TkyrWSComponent_Base::TDelivery final : public detail::TEventDeliveryHost {
 public:
  explicit TDelivery(TkyrWSComponent_Base& aOwner) : Unit(*this), FOwner(aOwner) {}
  TDelivery(const TDelivery&) = delete;
  TDelivery& operator=(const TDelivery&) = delete;
  ~TDelivery() = default;

  bool DeliveryStopped() const override { return FOwner.IsDestroying(); }
  bool DeliveryWaits() const override { return FOwner.GetNotifyEvents() == neSynchronous; }
  int DeliveryTimeout() const override { return FOwner.GetSynchronizeTimeout(); }
  std::stop_token DeliveryShutdown() const override { return FOwner.GetShutdownToken(); }
  bool OwnsConnections() const override { return FOwner.FOwnsConnections; }

  // Unpacks what the DoNotify methods packed. The meaning of Int depends on the kind: a close code
  // for a disconnect, an opcode for a fragment. The call goes through the virtual DoEvent methods,
  // so a deferred message can still end up held when the main thread gets to it.
  void RaiseDeferred(detail::TEventKind aKind, TkyrWSConnection* aConnection,
                     const TkyrWSNotifyObject& aObject) override {
    switch (aKind) {
      case detail::TEventKind::Connect:
        FOwner.DoEventConnect(aConnection);
        break;
      case detail::TEventKind::Disconnect:
        // With RaiseEvent false the object raises nothing; it was queued just to keep the
        // connection's release in its place in the order.
        if (aObject.RaiseEvent) FOwner.DoEventDisconnect(aConnection, aObject.Int);
        break;
      case detail::TEventKind::Message:
        FOwner.DoEventMessage(aConnection, aObject.Text);
        break;
      case detail::TEventKind::Binary:
        FOwner.DoEventBinary(aConnection, aObject.Stream);
        break;
      case detail::TEventKind::Fragmented:
        FOwner.DoEventFragmented(aConnection, aObject.Stream, static_cast<TOpcode>(aObject.Int),
                                 aObject.Text1 == "1");
        break;
      case detail::TEventKind::Error:
        FOwner.DoEventError(aConnection, aObject.Text);
        break;
      case detail::TEventKind::Exception:
        FOwner.DoEventException(aConnection, aObject.Text, aObject.RawException.get());
        break;
    }
  }

  // Calls the handlers directly, not through DoEventMessage and its siblings: those ask Hold
  // first, and could put an event that is being released back among the held ones.
  void RaiseHeld(detail::THeldKind aKind, const TkyrWSNotifyObject& aObject) override {
    switch (aKind) {
      case detail::THeldKind::Text:
        if (FOwner.OnMessage) FOwner.OnMessage(aObject.Connection, aObject.Text);
        break;
      case detail::THeldKind::Binary:
        if (FOwner.OnBinary) FOwner.OnBinary(aObject.Connection, aObject.Stream);
        break;
      case detail::THeldKind::Fragment:
        if (FOwner.OnFragmented)
          FOwner.OnFragmented(aObject.Connection, aObject.Stream, static_cast<TOpcode>(aObject.Int),
                              aObject.Text1 == "1");
        break;
    }
  }

  void ReleaseConnection(TkyrWSConnection* aConnection) override { FOwner.ReleaseConnection(aConnection); }
  void ReportError(TkyrWSConnection* aConnection, const std::string& aText) override {
    FOwner.NotifyError(aConnection, aText);
  }
  void ReportException(TkyrWSConnection* aConnection, const std::string& aText,
                       const std::exception* aE) override {
    FOwner.NotifyException(aConnection, aText, aE);
  }

  detail::TkyrEventDelivery Unit;

 private:
  TkyrWSComponent_Base& FOwner;
};

// TDelivery is complete in this source file alone, so the constructor and the destructor, which
// both need its full definition for the unique_ptr, are defined here.
TkyrWSComponent_Base::TkyrWSComponent_Base() : FDelivery(std::make_unique<TDelivery>(*this)) {}

TkyrWSComponent_Base::~TkyrWSComponent_Base() {
  // Comes first so that the unit sees DeliveryStopped and CanNotify refuses new events while the
  // rest is cleaned up.
  SetDestroying();
  // Pending disconnect notifications still own their connections.
  auto list = NotifyList(nkDisconnect, false);
  if (!list || !FOwnsConnections) return;
  // A set, because the same connection may be waiting in more than one entry and must be freed
  // once.
  std::set<TkyrWSConnection*> connections;
  for (auto& item : list->TakeAll())
    if (item && item->Connection != nullptr) connections.insert(item->Connection);
  for (auto* connection : connections) {
    if (connection->FFreed.load()) continue;
    // The events of other kinds that still name this connection have to go before it is freed. The
    // derived parts of this object are already destroyed here, so the base version is the one that
    // can run.
    TkyrWSComponent_Base::ForgetConnection(connection);
    connection->Free();
  }
}

bool TkyrWSComponent_Base::GetQueueMessages() const {
  return FDelivery->Unit.Holding();
}

void TkyrWSComponent_Base::SetQueueMessages(bool aValue) {
  if (FDelivery->Unit.SetHolding(aValue)) DoReleaseQueueMessages();
}

void TkyrWSComponent_Base::DoReleaseQueueMessages() {
  FDelivery->Unit.ReleaseHeld();
}

void TkyrWSComponent_Base::DoClearQueueMessages() {
  FDelivery->Unit.ClearHeld();
}

void TkyrWSComponent_Base::NotifyError(TkyrWSConnection* aConnection, const std::string& aText) {
  try {
    if (IsDestroying()) return;
    // With OnError unset nothing is stored or routed, and just the drop below remains.
    if (OnError) {
      if (aConnection == nullptr) {
        // Without a connection there is nothing to route by or to defer with, so the handler runs
        // at once on the calling thread, whatever the notify mode. NotifyException differs here:
        // it sends such an event to the main thread in the deferred modes.
        DoEventError(nullptr, aText);
        return;
      }
      // DoNotifyError takes no text of its own but reads it from the connection, so it has to be
      // stored first.
      aConnection->MsgError.Set(aText);
      DoNotifyError(aConnection);
    }
  } catch (...) {  // reporting never raises
  }
  // The connection is dropped even when the handler failed.
  try {
    // The destroying flag is tested again because a handler has run since the first test.
    if (aConnection != nullptr && !IsDestroying()) aConnection->DropConnection();
  } catch (...) {  // reporting never raises
  }
}

void TkyrWSComponent_Base::NotifyException(TkyrWSConnection* aConnection, const std::string& aText,
                                           const std::exception* aE) {
  try {
    if (IsDestroying()) return;
    if (OnException) {
      if (aConnection == nullptr) {
        DoNotifyExceptionNoConnection(aText, aE);
        return;
      }
      aConnection->MsgException.Set(aText);
      // This stores the caller's pointer without taking ownership. It has to be cleared on both
      // ways out, since the exception may be gone once this method returns; that is why a throwing
      // handler is caught, the pointer reset and the exception passed on to the outer catch.
      aConnection->RawException.Set(aE);
      try {
        DoNotifyException(aConnection);
      } catch (...) {
        aConnection->RawException.Set(nullptr);
        throw;
      }
      // The reported exception lives only during this call; deferred events hold their own copy.
      aConnection->RawException.Set(nullptr);
    }
  } catch (...) {  // reporting never raises
  }
  try {
    if (aConnection != nullptr && !IsDestroying()) aConnection->DropConnection();
  } catch (...) {  // reporting never raises
  }
}

void TkyrWSComponent_Base::ForgetConnection(const TkyrWSConnection* aConnection) {
  FDelivery->Unit.ForgetConnection(aConnection);
}

void TkyrWSComponent_Base::FreeConnection(TkyrSocketConnection_Base* aConnection) {
  if (aConnection == nullptr || !FOwnsConnections) return;
  // The virtual call reaches the attached protocols and API too in TkyrWSComponent. It has to come
  // before the free, or an event still queued there would later hand a handler a dead pointer.
  if (auto* connection = dynamic_cast<TkyrWSConnection*>(aConnection)) ForgetConnection(connection);
  TkyrSocketComponent_Base::FreeConnection(aConnection);
}

void TkyrWSComponent_Base::ReleaseConnection(TkyrWSConnection* aConnection) {
  // The FFreed test makes a second release of a connection harmless while the object still exists.
  // FreeConnection is virtual, so a client may keep the connection for a while instead of freeing
  // it here.
  if (aConnection != nullptr && FOwnsConnections && !aConnection->FFreed.load()) FreeConnection(aConnection);
}

bool TkyrWSComponent_Base::CanNotify(const TkyrWSConnection* aConnection) const {
  return !IsDestroying() && aConnection != nullptr && !aConnection->FIsInternal.load();
}

std::shared_ptr<TkyrWSObjectList> TkyrWSComponent_Base::NotifyList(TkyrWSNotifyKind aKind, bool aCreate) {
  // The cast works because both enums list the kinds in the same order. The static_assert above
  // ties down the first kind (0), the last (6) and the count (7), so a change in the middle has to
  // be made in both enums.
  return FDelivery->Unit.List(static_cast<detail::TEventKind>(aKind), aCreate);
}

void TkyrWSComponent_Base::Defer(TkyrWSNotifyKind aKind, std::unique_ptr<TkyrWSNotifyObject> aObject) {
  FDelivery->Unit.Defer(static_cast<detail::TEventKind>(aKind), std::move(aObject));
}

void TkyrWSComponent_Base::PostToMainThread(const TkyrMethod& aRaise) {
  FDelivery->Unit.PostToMainThread(aRaise);
}

void TkyrWSComponent_Base::Drain(TkyrWSNotifyKind aKind) {
  FDelivery->Unit.Drain(static_cast<detail::TEventKind>(aKind));
}

void TkyrWSComponent_Base::ReportHandlerFailure(TkyrWSNotifyKind aKind, TkyrWSConnection* aConnection,
                                                const std::string& aText, const std::exception* aE) noexcept {
  FDelivery->Unit.ReportHandlerFailure(static_cast<detail::TEventKind>(aKind), aConnection, aText, aE);
}

void TkyrWSComponent_Base::DoNotifyConnect(TkyrWSConnection* aConnection) {
  if (!CanNotify(aConnection) || !aConnection->FNotifyConnection.load()) return;
  if (GetNotifyEvents() == neNoSync) {
    DoEventConnect(aConnection);
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  Defer(nkConnect, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyDisconnect(TkyrWSConnection* aConnection) {
  DeliverDisconnect(aConnection, true);
}

void TkyrWSComponent_Base::DeliverDisconnect(TkyrWSConnection* aConnection, bool aRaise) {
  if (IsDestroying() || aConnection == nullptr) return;
  // CanNotify isn't used here: an internal connection, or one with disconnect notification off,
  // raises no event but must still be freed.
  if (aConnection->FIsInternal.load() || !aConnection->FNotifyDisconnection.load()) {
    ReleaseConnection(aConnection);
    return;
  }
  if (GetNotifyEvents() == neNoSync) {
    // A handler that throws must not leak the connection, so it is released on this path too
    // before the exception goes on to the caller.
    try {
      if (aRaise) DoEventDisconnect(aConnection, aConnection->CloseCode.load());
    } catch (...) {
      ReleaseConnection(aConnection);
      throw;
    }
    ReleaseConnection(aConnection);
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  // The close code is copied now, so the handler gets the value from the time of the disconnect
  // even if the connection's own field changes before the event is raised.
  item->Int = aConnection->CloseCode.load();
  item->RaiseEvent = aRaise;
  Defer(nkDisconnect, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyMessage(TkyrWSConnection* aConnection) {
  if (!CanNotify(aConnection)) return;
  if (GetNotifyEvents() == neNoSync) {
    // Delivered from a text buffer this thread keeps, so a message costs a copy but no allocation. A
    // handler that causes a nested delivery on the same thread gets a text of its own for it.
    thread_local std::string text;
    // Both variables belong to the thread, not to one component, so a handler that makes another
    // component deliver a message on this thread counts as nested too.
    thread_local bool inUse = false;
    // The outer handler still holds a reference to text; copying the nested message into it would
    // change the string under that handler.
    if (inUse) {
      DoEventMessage(aConnection, aConnection->MsgReceived.Get());
      return;
    }
    // The destructor clears the flag even when the handler throws. If it stayed set, this thread
    // would take the allocating path for every later message.
    struct TInUse {
      explicit TInUse(bool& aFlag) : Flag(aFlag) { Flag = true; }
      ~TInUse() { Flag = false; }
      TInUse(const TInUse&) = delete;
      TInUse& operator=(const TInUse&) = delete;
      bool& Flag;
    } const inUseGuard(inUse);
    aConnection->MsgReceived.CopyTo(text);
    DoEventMessage(aConnection, text);
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  // Copied now, because by the time the main thread raises the event the connection may already
  // hold the next message.
  item->Text = aConnection->MsgReceived.Get();
  Defer(nkMessage, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyMessageText(TkyrWSConnection* aConnection, const std::string& aText) {
  if (!CanNotify(aConnection)) return;
  if (GetNotifyEvents() == neNoSync) {
    DoEventMessage(aConnection, aText);
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  item->Text = aText;
  Defer(nkMessage, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyBinary(TkyrWSConnection* aConnection) {
  if (!CanNotify(aConnection)) return;
  if (GetNotifyEvents() == neNoSync) {
    DoEventBinary(aConnection, aConnection->MsgBinaryReceived);
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  item->Stream = aConnection->MsgBinaryReceived;
  Defer(nkBinary, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyFragmented(TkyrWSConnection* aConnection, const TBytes& aData,
                                              TOpcode aOpCode, bool aContinuation) {
  if (!CanNotify(aConnection)) return;
  if (GetNotifyEvents() == neNoSync) {
    DoEventFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  item->Stream = aData;
  item->Int = aOpCode;
  // The notify object carries the continuation flag as text. RaiseDeferred and RaiseHeld compare
  // it with "1", so the writer and both readers have to agree.
  item->Text1 = aContinuation ? "1" : "0";
  Defer(nkFragmented, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyError(TkyrWSConnection* aConnection) {
  if (!CanNotify(aConnection)) return;
  if (GetNotifyEvents() == neNoSync) {
    DoEventError(aConnection, aConnection->MsgError.Get());
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  item->Text = aConnection->MsgError.Get();
  Defer(nkError, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyException(TkyrWSConnection* aConnection) {
  if (!CanNotify(aConnection)) return;
  if (GetNotifyEvents() == neNoSync) {
    DoEventException(aConnection, aConnection->MsgException.Get(), aConnection->RawException.Get());
    return;
  }
  auto item = std::make_unique<TkyrWSNotifyObject>();
  item->Connection = aConnection;
  item->Text = aConnection->MsgException.Get();
  item->RawException = CopyException(item->Text, aConnection->RawException.Get());
  Defer(nkException, std::move(item));
}

void TkyrWSComponent_Base::DoNotifyExceptionNoConnection(const std::string& aText, const std::exception* aE) {
  if (IsDestroying()) return;
  if (GetNotifyEvents() == neNoSync) {
    DoEventException(nullptr, aText, aE);
    return;
  }
  // Shared and not unique, because the lambda is passed on as a named object and turned into a
  // TkyrMethod, which copies it; a unique_ptr in its capture would not compile.
  std::shared_ptr<std::exception> copy = CopyException(aText, aE);
  std::weak_ptr<int> life = FLife;
  auto raise = [this, life, aText, copy] {
    try {
      // The order matters: life is tested first because IsDestroying reads the component itself,
      // which may be gone. The second test covers the time when the destructor is running but
      // FLife still exists.
      if (!life.expired() && !IsDestroying()) DoEventException(nullptr, aText, copy.get());
    } catch (...) {  // a failing OnException handler is not reported again; the event loop never sees it
    }
  };
  PostToMainThread(raise);
}

void TkyrWSComponent_Base::DoEventConnect(TkyrWSConnection* aConnection) {
  if (OnConnect) OnConnect(aConnection);
}

void TkyrWSComponent_Base::DoEventDisconnect(TkyrWSConnection* aConnection, int aCloseCode) {
  if (OnDisconnect) OnDisconnect(aConnection, aCloseCode);
}

void TkyrWSComponent_Base::DoEventMessage(TkyrWSConnection* aConnection, const std::string& aText) {
  // Hold gets a function that builds the item, not the item, so it can decide whether the copy of
  // the text is needed. The function captures by reference and must run within this call. A true
  // result means the event was stored and the handler must not run now.
  const bool held = FDelivery->Unit.Hold(detail::THeldKind::Text, [&] {
    auto item = std::make_unique<TkyrWSNotifyObject>();
    item->Connection = aConnection;
    item->Text = aText;
    return item;
  });
  if (!held && OnMessage) OnMessage(aConnection, aText);
}

void TkyrWSComponent_Base::DoEventBinary(TkyrWSConnection* aConnection, const TBytes& aData) {
  const bool held = FDelivery->Unit.Hold(detail::THeldKind::Binary, [&] {
    auto item = std::make_unique<TkyrWSNotifyObject>();
    item->Connection = aConnection;
    item->Stream = aData;
    return item;
  });
  if (!held && OnBinary) OnBinary(aConnection, aData);
}

void TkyrWSComponent_Base::DoEventFragmented(TkyrWSConnection* aConnection, const TBytes& aData,
                                             TOpcode aOpCode, bool aContinuation) {
  const bool held = FDelivery->Unit.Hold(detail::THeldKind::Fragment, [&] {
    auto item = std::make_unique<TkyrWSNotifyObject>();
    item->Connection = aConnection;
    item->Stream = aData;
    item->Int = aOpCode;
    item->Text1 = aContinuation ? "1" : "0";
    return item;
  });
  if (!held && OnFragmented) OnFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TkyrWSComponent_Base::DoEventError(TkyrWSConnection* aConnection, const std::string& aText) {
  if (OnError) OnError(aConnection, aText);
}

void TkyrWSComponent_Base::DoEventException(TkyrWSConnection* aConnection, const std::string& aText,
                                            const std::exception* aE) {
  if (!OnException) return;
  const char* what = aE != nullptr ? aE->what() : nullptr;
  // Handlers take the exception by reference and can't be given a null. With aE null and aText
  // "connect failed" they get a temporary Exception with that text, valid only during the call; an
  // aE with a message is passed as it is, with its own type.
  if (what != nullptr && *what != '\0') {
    OnException(aConnection, *aE);
    return;
  }
  const Exception made(aText);
  OnException(aConnection, made);
}

// ---------------------------------------------------------------- TkyrWSComponent

TkyrWSComponent::TkyrWSComponent() {
  // Two callers may wait for a handshake on the same connection, and each needs an entry of its
  // own for its posted call to take out.
  FSyncHandshake.Duplicates = dupAccept;
}

TkyrWSComponent::~TkyrWSComponent() {
  // Set here already, not just in the base destructor: between the two the owned protocols and the
  // other members of this class are destroyed, and the dispatch methods must not use them by then.
  SetDestroying();
}

void TkyrWSComponent::RegisterProtocol(TkyrWSProtocol* aObject) {
  if (aObject == nullptr) return;
  // The mode is set before the object enters the list, since a dispatching thread can pick it up
  // from then on. It is copied once: a later SetNotifyEvents on this component doesn't reach the
  // protocol.
  aObject->SetNotifyEvents(GetNotifyEvents());
  FProtocolObjectList.Add(aObject);
}

void TkyrWSComponent::RegisterProtocol(const std::string& aProtocol) {
  auto protocol = std::make_unique<TkyrWSProtocol>(aProtocol);
  // The handlers are copied as they are now. If OnMessage is assigned after
  // RegisterProtocol("chat"), the "chat" protocol keeps the old, perhaps empty, one.
  protocol->OnConnect = OnConnect;
  protocol->OnDisconnect = OnDisconnect;
  protocol->OnMessage = OnMessage;
  protocol->OnBinary = OnBinary;
  protocol->OnFragmented = OnFragmented;
  protocol->OnError = OnError;
  protocol->OnException = OnException;
  RegisterProtocol(protocol.get());
  std::lock_guard guard(FOwnedProtocolsLock);
  // Moving the unique_ptr leaves the object where it is, so the pointer already in the dispatch
  // list stays valid.
  FOwnedProtocols.push_back(std::move(protocol));
}

void TkyrWSComponent::UnRegisterProtocol(TkyrWSProtocol* aObject) {
  if (aObject == nullptr) return;
  // Taken out of the dispatch list before an owned object is destroyed, so no later snapshot
  // contains it. For an object the caller owns, the erase below matches nothing and the object
  // lives on.
  FProtocolObjectList.Remove(aObject);
  std::lock_guard guard(FOwnedProtocolsLock);
  std::erase_if(FOwnedProtocols, [aObject](const auto& aOwned) { return aOwned.get() == aObject; });
}

void TkyrWSComponent::UnRegisterProtocol(const std::string& aProtocol) {
  // Protocols returns a copy, so entries can be removed from the real list during the loop. All
  // components with this name go, not just the first.
  for (auto* protocol : Protocols())
    if (protocol->Protocol.Equals(aProtocol)) UnRegisterProtocol(protocol);
}

void TkyrWSComponent::RegisterAPI(TkyrWSAPI* aObject) {
  if (aObject == nullptr) return;
  aObject->SetNotifyEvents(GetNotifyEvents());
  FAPI.store(aObject);
}

void TkyrWSComponent::UnRegisterAPI(TkyrWSAPI* aObject) {
  TkyrWSAPI* expected = aObject;
  // Clears the slot only if aObject is still the registered API; a different one stays. The local
  // copy is needed because a failed exchange writes the current value into its first argument.
  FAPI.compare_exchange_strong(expected, nullptr);
}

// Returns a copy taken under the lock, so handlers run with the list unlocked and may register or
// unregister protocols themselves.
std::vector<TkyrWSProtocol*> TkyrWSComponent::Protocols() {
  auto& list = FProtocolObjectList.LockList();
  std::vector<TkyrWSProtocol*> result = list;
  FProtocolObjectList.UnlockList();
  return result;
}

std::vector<TkyrWSProtocol*> TkyrWSComponent::MatchingProtocols(const std::string& aProtocol) {
  auto result = Protocols();
  std::erase_if(result, [&aProtocol](TkyrWSProtocol* aObject) { return !aObject->Matches(aProtocol); });
  return result;
}

std::string TkyrWSComponent::GetProtocol() {
  std::string result;
  for (auto* protocol : Protocols()) {
    for (const auto& name : protocol->OfferedNames()) {
      // The comma goes in front of each name once there is text: "a", "b" and "c" give "a,b,c",
      // and with no protocols the result is empty.
      if (!result.empty()) result += ',';
      result += name;
    }
  }
  return result;
}

void TkyrWSComponent::ForgetConnection(const TkyrWSConnection* aConnection) {
  TkyrWSComponent_Base::ForgetConnection(aConnection);
  // Attached parts may already be gone while this component is destroyed.
  if (IsDestroying()) return;
  for (auto* protocol : Protocols()) protocol->ForgetConnection(aConnection);
  if (auto* api = GetAPI()) api->ForgetConnection(aConnection);
}

void TkyrWSComponent::DoNotifyConnect(TkyrWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    // Every matching protocol gets the event. When none matches, no one does: a connection with a
    // negotiated name falls back to the component's own handlers on disconnect, but not here.
    for (auto* object : MatchingProtocols(protocol)) object->DoNotifyConnect(aConnection);
    return;
  }
  if (auto* api = GetAPI()) {
    api->DoNotifyConnect(aConnection);
    // An API with RawMessages set shares the connection, so the component's own OnConnect is
    // raised as well; without it the API takes the event alone.
    if (!api->RawMessages.load()) return;
  }
  TkyrWSComponent_Base::DoNotifyConnect(aConnection);
}

void TkyrWSComponent::DoNotifyDisconnect(TkyrWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  // The attached part raises its event; this component still frees the connection, after that event.
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    auto matching = MatchingProtocols(protocol);
    if (matching.empty()) {
      DeliverDisconnect(aConnection, true);
    } else {
      // Just the first match raises the event here, while the other kinds of event go to all of
      // them. The free is queued after it on this component, which owns the connection.
      matching.front()->DoNotifyDisconnect(aConnection);
      DeliverDisconnect(aConnection, false);
    }
    return;
  }
  if (auto* api = GetAPI()) {
    api->DoNotifyDisconnect(aConnection);
    DeliverDisconnect(aConnection, api->RawMessages.load());
    return;
  }
  DeliverDisconnect(aConnection, true);
}

void TkyrWSComponent::DoNotifyMessage(TkyrWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (auto* object : MatchingProtocols(protocol)) object->DoNotifyMessage(aConnection);
    return;
  }
  if (auto* api = GetAPI()) {
    if (!api->RawMessages.load()) {
      api->DoNotifyMessage(aConnection);
      return;
    }
    // In raw mode the API sees the text first, through its own raw method, and then the
    // component's OnMessage gets the same message.
    api->DoNotifyRawMessage(aConnection, aConnection->MsgReceived.Get());
  }
  TkyrWSComponent_Base::DoNotifyMessage(aConnection);
}

void TkyrWSComponent::DoNotifyMessageText(TkyrWSConnection* aConnection, const std::string& aText) {
  if (IsDestroying() || aConnection == nullptr) return;
  // Attached protocols and APIs take the message from the connection as before; only the component's
  // own event takes the text as it comes.
  if (!aConnection->Protocol.IsEmpty() || GetAPI() != nullptr) {
    // This path ignores aText and reads MsgReceived, so the caller must have stored the same text
    // on the connection before the call.
    DoNotifyMessage(aConnection);
    return;
  }
  TkyrWSComponent_Base::DoNotifyMessageText(aConnection, aText);
}

void TkyrWSComponent::DoNotifyBinary(TkyrWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (auto* object : MatchingProtocols(protocol)) object->DoNotifyBinary(aConnection);
    return;
  }
  auto* api = GetAPI();
  // Unlike a text message, a binary one skips the API altogether when RawMessages is set and goes
  // just to the component. Fragments, errors and exceptions follow the same rule.
  if (api != nullptr && !api->RawMessages.load()) {
    api->DoNotifyBinary(aConnection);
    return;
  }
  TkyrWSComponent_Base::DoNotifyBinary(aConnection);
}

void TkyrWSComponent::DoNotifyFragmented(TkyrWSConnection* aConnection, const TBytes& aData, TOpcode aOpCode,
                                         bool aContinuation) {
  if (IsDestroying() || aConnection == nullptr) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (auto* object : MatchingProtocols(protocol))
      object->DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  auto* api = GetAPI();
  if (api != nullptr && !api->RawMessages.load()) {
    api->DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  TkyrWSComponent_Base::DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TkyrWSComponent::DoNotifyError(TkyrWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (auto* object : MatchingProtocols(protocol)) object->DoNotifyError(aConnection);
    return;
  }
  auto* api = GetAPI();
  if (api != nullptr && !api->RawMessages.load()) {
    api->DoNotifyError(aConnection);
    return;
  }
  TkyrWSComponent_Base::DoNotifyError(aConnection);
}

void TkyrWSComponent::DoNotifyException(TkyrWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  const std::string protocol = NegotiatedProtocol(*aConnection);
  if (!protocol.empty()) {
    for (auto* object : MatchingProtocols(protocol)) object->DoNotifyException(aConnection);
    return;
  }
  auto* api = GetAPI();
  if (api != nullptr && !api->RawMessages.load()) {
    api->DoNotifyException(aConnection);
    return;
  }
  TkyrWSComponent_Base::DoNotifyException(aConnection);
}

void TkyrWSComponent::DoNotifyHandshake(TkyrWSConnection* aConnection) {
  if (IsDestroying() || aConnection == nullptr) return;
  if (GetNotifyEvents() == neNoSync) {
    // The headers are passed by reference, so what the handler adds or changes lands in the
    // connection's own response headers.
    DoEventHandshake(aConnection, aConnection->HeadersResponse());
    return;
  }
  // The entry is the permission to raise the event: RaiseHandshake acts only if it can still
  // remove it. It is added before the call is posted, or a quick main thread would find nothing to
  // raise.
  FSyncHandshake.Append(aConnection);
  std::weak_ptr<int> life = FLife;
  // A local copy, so the token can still be asked after the wait, when the component may already
  // be destroyed.
  const std::stop_token shutdown = GetShutdownToken();
  // Each waiting caller's own posted call raises its connection's event, so every caller returns only
  // once its handler has run, whatever a handler that pumps the main loop lets run meanwhile.
  const bool ran = SynchronizeEvent(
      [this, life, aConnection] {
        if (!life.expired()) RaiseHandshake(aConnection);
      },
      GetSynchronizeTimeout(), shutdown);
  if (ran) return;
  // After a timeout the entry is withdrawn, so the posted call does nothing if it runs late. After
  // a shutdown request no member may be touched, as the component may be gone.
  if (!shutdown.stop_requested()) FSyncHandshake.Remove(aConnection);
  throw Exception("OnHandshake was not raised: the main thread did not take the event in time.");
}

void TkyrWSComponent::RaiseHandshake(TkyrWSConnection* aConnection) {
  if (IsDestroying()) return;
  // Taken out under the list's lock, raised outside it.
  if (FSyncHandshake.Remove(aConnection) < 0) return;
  DoEventHandshake(aConnection, aConnection->HeadersResponse());
}

void TkyrWSComponent::DoEventHandshake(TkyrWSConnection* aConnection, std::vector<std::string>& aHeaders) {
  if (OnHandshake) OnHandshake(aConnection, aHeaders);
}

// ---------------------------------------------------------------- TkyrWSComponent_Client

TkyrWSComponent_Client::TkyrWSComponent_Client() {
  Extensions.SetMode(appClient);
  // SetNotifyEvents keeps this flag in step later, but it doesn't run during construction. The
  // default mode is neAsynchronous, so a new client starts with false.
  FFreeConnectionOnDestroy.store(GetNotifyEvents() == neNoSync);
}

TkyrWSComponent_Client::~TkyrWSComponent_Client() {
  SetDestroying();
  // Detaches the API as well, so that it doesn't keep a pointer to a client that no longer exists.
  if (auto* api = GetAPI()) UnRegisterAPI(api);
  TkyrSocketConnection_Base* kept = nullptr;
  {
    std::lock_guard guard(FDelayedLock);
    kept = std::exchange(FDelayedFreeConnection, nullptr);
  }
  // The qualified call goes past this class's own FreeConnection, which could put the connection
  // back into the slot just emptied.
  if (kept != nullptr) TkyrWSComponent::FreeConnection(kept);
}

void TkyrWSComponent_Client::SetNotifyEvents(TwsNotifyEvent aValue) {
  TkyrWSComponent::SetNotifyEvents(aValue);
  SetFreeConnectionOnDestroy(aValue == neNoSync);
}

void TkyrWSComponent_Client::FreeConnection(TkyrSocketConnection_Base* aConnection) {
  if (aConnection == nullptr) return;
  if (!GetFreeConnectionOnDestroy()) {
    TkyrWSComponent::FreeConnection(aConnection);
    return;
  }
  // The disconnect may be running inside this connection's own code: it is freed one disconnect later.
  TkyrSocketConnection_Base* previous = nullptr;
  {
    std::lock_guard guard(FDelayedLock);
    // Swaps the new connection in and the older one out. With disconnects of A and then B, the
    // first call frees nothing, the second frees A, and B waits for the next disconnect or the
    // destructor. The free itself happens outside the lock.
    previous = std::exchange(FDelayedFreeConnection, aConnection);
  }
  // The same connection can arrive twice, because while it is kept it isn't marked as freed. It
  // then simply stays in the slot; freeing it here would leave a dead pointer there.
  if (previous != nullptr && previous != aConnection) TkyrWSComponent::FreeConnection(previous);
}

void TkyrWSComponent_Client::RegisterAPI(TkyrWSAPI* aObject) {
  if (aObject == nullptr) return;
  auto* api = dynamic_cast<TkyrWSAPI_client*>(aObject);
  // Checked before anything is stored, so a refused API leaves the current one and the URL as they
  // were.
  if (api == nullptr) throw Exception("Error API: " + ClassNameOf(*aObject) + " not supported.");
  TkyrWSComponent::RegisterAPI(aObject);
  api->SetClient(this);
  const std::string url = api->GetURL();
  // An API without a URL of its own keeps the one already set on the client.
  if (!url.empty()) SetURL(url);
}

void TkyrWSComponent_Client::UnRegisterAPI(TkyrWSAPI* aObject) {
  if (aObject == nullptr || GetAPI() != aObject) return;
  TkyrWSComponent::UnRegisterAPI(aObject);
  // The link is cleared only if it still points here; an API that was meanwhile given to another
  // client keeps that one.
  if (auto* api = dynamic_cast<TkyrWSAPI_client*>(aObject); api != nullptr && api->GetClient() == this)
    api->SetClient(nullptr);
}

void TkyrWSComponent_Client::SetURL(const std::string& aURL) {
  FURL = aURL;
}

}  // namespace kyr
