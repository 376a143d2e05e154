#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kyrBase_Classes.h"
#include "base/kyrBase_Helpers.h"
#include "base/kyrTCP_Classes.h"
#include "base/kyrWebSocket_Helpers.h"
#include "base/kyrWebSocket_Options.h"
#include "websocket/kyrWebSocket_Classes.h"
#include "websocket/kyrWebSocket_Classes_SyncObjs.h"
#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {

class TkyrWSAPI;
class TkyrWSProtocol;

using TkyrWSConnectEvent = std::function<void(TkyrWSConnection* Connection)>;
using TkyrWSDisconnectEvent = std::function<void(TkyrWSConnection* Connection, int Code)>;
using TkyrWSMessageEvent = std::function<void(TkyrWSConnection* Connection, const std::string& Text)>;
using TkyrWSBinaryEvent = std::function<void(TkyrWSConnection* Connection, const TBytes& Data)>;
using TkyrWSFragmentedEvent =
    std::function<void(TkyrWSConnection* Connection, const TBytes& Data, TOpcode OpCode, bool Continuation)>;
using TkyrWSErrorEvent = std::function<void(TkyrWSConnection* Connection, const std::string& Error)>;
using TkyrExceptionEvent = std::function<void(TkyrWSConnection* Connection, const std::exception& E)>;
using TkyrWSHandshakeEvent =
    std::function<void(TkyrWSConnection* Connection, std::vector<std::string>& Headers)>;

// Locks and notify mode shared by every component of the socket family.
class TkyrSocketComponent_Base : public TkyrComponent_Base {
 public:
  virtual void EnterCS() { FCS.Acquire(); }
  virtual void EnterCS(int aIndex);
  virtual void LeaveCS() { FCS.Release(); }
  virtual void LeaveCS(int aIndex);
  virtual bool AssignedCS() const { return true; }
  virtual bool AssignedCS(int aIndex) const;

  TwsNotifyEvent GetNotifyEvents() const { return FNotifyEvents.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }

  // Sets the connection's FFreed and frees it.
  virtual void FreeConnection(TkyrSocketConnection_Base* aConnection);

 protected:
  TkyrCriticalSection FCS;
  std::array<TkyrCriticalSection, TkyrSocketConnection_Base::CSArraySize> FCSArray;

 private:
  // We build an executable, so events go to the main thread unless told otherwise.
  std::atomic<TwsNotifyEvent> FNotifyEvents{neAsynchronous};
};

// The application-facing events and the notify mode that decides on which thread each one runs; the
// deferred and held events themselves live in a composed delivery unit (detail/EventDelivery.h).
class TkyrWSComponent_Base : public TkyrSocketComponent_Base {
 public:
  TkyrWSComponent_Base();
  TkyrWSComponent_Base(const TkyrWSComponent_Base&) = delete;
  TkyrWSComponent_Base& operator=(const TkyrWSComponent_Base&) = delete;
  ~TkyrWSComponent_Base() override;

  TkyrWSConnectEvent OnConnect;
  TkyrWSDisconnectEvent OnDisconnect;
  TkyrWSMessageEvent OnMessage;
  TkyrWSBinaryEvent OnBinary;
  TkyrWSFragmentedEvent OnFragmented;
  TkyrWSErrorEvent OnError;
  TkyrExceptionEvent OnException;

  // While true, message, binary and fragment events are held instead of raised.
  bool GetQueueMessages() const;
  // Setting it false releases the held events on the calling thread: texts, then binaries, then fragments.
  virtual void SetQueueMessages(bool aValue);
  // Frees every held message, binary and fragment event.
  void QueueClear() { DoClearQueueMessages(); }

  // How long a producer in neSynchronous mode (and one raising OnHandshake) waits for the main thread to take
  // the event, in ms; 0 or less: until it is taken or the component is destroyed. An event not taken in
  // time is delivered later, as in neAsynchronous (OnHandshake then fails, see DoNotifyHandshake).
  int GetSynchronizeTimeout() const { return FSynchronizeTimeout.load(); }
  void SetSynchronizeTimeout(int aValue) { FSynchronizeTimeout.store(aValue); }

  // Reports an error and drops the connection; never raises.
  void NotifyError(TkyrWSConnection* aConnection, const std::string& aText);
  // Reports an exception and drops the connection; never raises. aE may be null.
  virtual void NotifyException(TkyrWSConnection* aConnection, const std::string& aText,
                               const std::exception* aE);

  // Forgets every deferred and held event of a connection that is being freed.
  virtual void ForgetConnection(const TkyrWSConnection* aConnection);
  // Frees a connection this component owns (attached parts own none).
  void FreeConnection(TkyrSocketConnection_Base* aConnection) override;

  // Delivery by notify mode; the payload is taken from the connection.
  virtual void DoNotifyConnect(TkyrWSConnection* aConnection);
  virtual void DoNotifyDisconnect(TkyrWSConnection* aConnection);
  virtual void DoNotifyMessage(TkyrWSConnection* aConnection);
  // The same with the text the frame layer hands over (the connection's MsgReceived, as an argument): on
  // neNoSync it reaches OnMessage as it is, with no copy and no lock.
  virtual void DoNotifyMessageText(TkyrWSConnection* aConnection, const std::string& aText);
  virtual void DoNotifyBinary(TkyrWSConnection* aConnection);
  virtual void DoNotifyFragmented(TkyrWSConnection* aConnection, const TBytes& aData, TOpcode aOpCode,
                                  bool aContinuation);
  virtual void DoNotifyError(TkyrWSConnection* aConnection);
  virtual void DoNotifyException(TkyrWSConnection* aConnection);

 protected:
  enum TkyrWSNotifyKind : std::uint8_t {
    nkConnect,
    nkDisconnect,
    nkMessage,
    nkBinary,
    nkFragmented,
    nkError,
    nkException,
    nkCount
  };

  virtual void DoEventConnect(TkyrWSConnection* aConnection);
  virtual void DoEventDisconnect(TkyrWSConnection* aConnection, int aCloseCode);
  virtual void DoEventMessage(TkyrWSConnection* aConnection, const std::string& aText);
  virtual void DoEventBinary(TkyrWSConnection* aConnection, const TBytes& aData);
  virtual void DoEventFragmented(TkyrWSConnection* aConnection, const TBytes& aData, TOpcode aOpCode,
                                 bool aContinuation);
  virtual void DoEventError(TkyrWSConnection* aConnection, const std::string& aText);
  // Without an exception object (or with one without message) a temporary one is made from aText.
  virtual void DoEventException(TkyrWSConnection* aConnection, const std::string& aText,
                                const std::exception* aE);
  // An exception event that belongs to no connection, delivered by the notify mode.
  virtual void DoNotifyExceptionNoConnection(const std::string& aText, const std::exception* aE);
  virtual void DoReleaseQueueMessages();
  virtual void DoClearQueueMessages();

  // Disconnect delivery; without aRaise only the connection is freed, in the same order as an event would be.
  void DeliverDisconnect(TkyrWSConnection* aConnection, bool aRaise);
  // Hands a notify object to the main thread by the notify mode.
  void Defer(TkyrWSNotifyKind aKind, std::unique_ptr<TkyrWSNotifyObject> aObject);
  // Runs aRaise on the main thread: queued in asynchronous mode; in synchronous mode waited for up to the
  // synchronize time-out (or until shutdown), then queued should the main thread not have taken it.
  void PostToMainThread(const TkyrMethod& aRaise);
  // Runs on the main thread: raises the waiting events of one kind in order. Never raises: a handler's
  // exception is reported through OnError or OnException (ReportHandlerFailure).
  void Drain(TkyrWSNotifyKind aKind);
  // Where an exception from a handler that the library raised on the main thread goes, as the client
  // reports it on its own threads: connect through NotifyException; message, binary, fragment and
  // disconnect through NotifyError (a disconnect without its connection, which is gone); a failing
  // OnError or OnException handler is not reported again.
  void ReportHandlerFailure(TkyrWSNotifyKind aKind, TkyrWSConnection* aConnection, const std::string& aText,
                            const std::exception* aE) noexcept;
  std::shared_ptr<TkyrWSObjectList> NotifyList(TkyrWSNotifyKind aKind, bool aCreate);
  bool CanNotify(const TkyrWSConnection* aConnection) const;
  // Frees a connection once its disconnect has been delivered: through its owning component.
  void ReleaseConnection(TkyrWSConnection* aConnection);

  // Components that never own connections (attached parts) clear it.
  bool FOwnsConnections = true;
  // Lets queued main-thread work see that the component is gone.
  std::shared_ptr<int> FLife = std::make_shared<int>(0);

 private:
  // The deferred and held events (detail::TkyrEventDelivery) with what the component does for them.
  class TDelivery;

  // Half a minute: any live main loop takes an event sooner, and a producer that waits longer stops
  // answering pings.
  std::atomic<int> FSynchronizeTimeout{30000};
  const std::unique_ptr<TDelivery> FDelivery;
};

// Protocol selection of a component.
struct TkyrWSDrafts {
  // The old draft handshake is never used.
  bool Hixie76 = false;
};

struct TkyrWSSpecifications {
  TkyrWSDrafts Drafts;
  bool RFC6455 = true;
  bool RFC8441 = false;

  void Assign(const TkyrWSSpecifications& aSource) {
    RFC6455 = aSource.RFC6455;
    RFC8441 = aSource.RFC8441;
  }
};

// Adds the dispatch to attached subprotocol and API components, the handshake event and the option objects.
// Heartbeat and watchdog options and timers are added with the client.
class TkyrWSComponent : public TkyrWSComponent_Base {
 public:
  TkyrWSComponent();
  ~TkyrWSComponent() override;

  TkyrWSSpecifications Specifications;
  TkyrWSLogFile LogFile;
  TkyrTCPKeepAlive TCPKeepAlive;
  TkyrWSExtensions Extensions;

  TkyrWSHandshakeEvent OnHandshake;

  // Not owned; receives the component's notify mode.
  void RegisterProtocol(TkyrWSProtocol* aObject);
  // Makes a plain subprotocol component with that name and this component's seven handlers.
  void RegisterProtocol(const std::string& aProtocol);
  void UnRegisterProtocol(TkyrWSProtocol* aObject);
  void UnRegisterProtocol(const std::string& aProtocol);
  // One API at a time; not owned.
  virtual void RegisterAPI(TkyrWSAPI* aObject);
  virtual void UnRegisterAPI(TkyrWSAPI* aObject);
  TkyrWSAPI* GetAPI() const { return FAPI.load(); }

  // The registered subprotocol names, comma-separated, each after its component's Guid and "." when set.
  std::string GetProtocol();

  void ForgetConnection(const TkyrWSConnection* aConnection) override;

  void DoNotifyConnect(TkyrWSConnection* aConnection) override;
  void DoNotifyDisconnect(TkyrWSConnection* aConnection) override;
  void DoNotifyMessage(TkyrWSConnection* aConnection) override;
  void DoNotifyMessageText(TkyrWSConnection* aConnection, const std::string& aText) override;
  void DoNotifyBinary(TkyrWSConnection* aConnection) override;
  void DoNotifyFragmented(TkyrWSConnection* aConnection, const TBytes& aData, TOpcode aOpCode,
                          bool aContinuation) override;
  void DoNotifyError(TkyrWSConnection* aConnection) override;
  void DoNotifyException(TkyrWSConnection* aConnection) override;
  // Raises OnHandshake with the connection's HeadersResponse; the caller always waits for it. In the
  // deferred modes, when the main thread does not take it within SynchronizeTimeout (or the component is
  // destroyed meanwhile), the handler never runs and kyr::Exception is raised, so that the handshake does
  // not go on as if it had.
  virtual void DoNotifyHandshake(TkyrWSConnection* aConnection);

 protected:
  void DoEventHandshake(TkyrWSConnection* aConnection, std::vector<std::string>& aHeaders);
  // The registered subprotocol components that match the negotiated name.
  std::vector<TkyrWSProtocol*> MatchingProtocols(const std::string& aProtocol);
  std::vector<TkyrWSProtocol*> Protocols();

 private:
  // Raises OnHandshake for a connection still waiting in FSyncHandshake and takes it out of the list.
  void RaiseHandshake(TkyrWSConnection* aConnection);

  TkyrThreadList<TkyrWSProtocol*> FProtocolObjectList;
  std::mutex FOwnedProtocolsLock;
  std::vector<std::unique_ptr<TkyrWSProtocol>> FOwnedProtocols;
  std::atomic<TkyrWSAPI*> FAPI{nullptr};
  TkyrThreadList<TkyrWSConnection*> FSyncHandshake;
};

// The client-side parts of the component base; the client component builds on it.
class TkyrWSComponent_Client : public TkyrWSComponent {
 public:
  TkyrWSComponent_Client();
  ~TkyrWSComponent_Client() override;

  // True exactly when NotifyEvents is neNoSync: the disconnect may then run inside the connection's own code,
  // so each connection is freed one disconnect later.
  bool GetFreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(); }
  void SetFreeConnectionOnDestroy(bool aValue) { FFreeConnectionOnDestroy.store(aValue); }

  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void FreeConnection(TkyrSocketConnection_Base* aConnection) override;
  // Accepts only client APIs; raises "Error API: %s not supported." otherwise.
  void RegisterAPI(TkyrWSAPI* aObject) override;
  void UnRegisterAPI(TkyrWSAPI* aObject) override;

  virtual void SetURL(const std::string& aURL);

 protected:
  std::string FURL;

 private:
  std::atomic<bool> FFreeConnectionOnDestroy{false};
  std::mutex FDelayedLock;
  TkyrSocketConnection_Base* FDelayedFreeConnection = nullptr;
};

}  // namespace kyr
