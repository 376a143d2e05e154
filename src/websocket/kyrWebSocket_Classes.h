#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "base/kyrWebSocket_Helpers.h"
#include "websocket/kyrWebSocket_Classes_Queues.h"
#include "websocket/kyrWebSocket_Classes_SyncObjs.h"
#include "websocket/kyrWebSocket_Extensions.h"

namespace kyr {

class TkyrWSConnection;
class TkyrWSComponent_Base;

using TkyrDateTime = std::chrono::system_clock::time_point;

// Events of a connection, assigned by the component that owns it.
using TkyrWSConnectionUpdateEvent = std::function<void(TkyrWSConnection* Connection)>;
using TkyrWSConnectionMessageEvent =
    std::function<void(TkyrWSConnection* Connection, const std::string& Text)>;
using TkyrWSConnectionBinaryEvent = std::function<void(TkyrWSConnection* Connection, const TBytes& Data)>;
using TkyrWSConnectionFragmentedEvent =
    std::function<void(TkyrWSConnection* Connection, const TBytes& Data, TOpcode OpCode, bool Continuation)>;
using TkyrWSConnectionHandshakeEvent =
    std::function<void(TkyrWSConnection* Connection, std::vector<std::string>& Headers)>;
using TkyrWSConnectionSubscriptionEvent =
    std::function<void(TkyrWSConnection* Connection, const std::string& Subscription)>;

// State shared by every connection of the socket family. Created and freed by the owning component.
class TkyrSocketConnection_Base {
 public:
  static constexpr std::size_t CSArraySize = 6;

  TkyrSocketConnection_Base() = default;
  TkyrSocketConnection_Base(const TkyrSocketConnection_Base&) = delete;
  TkyrSocketConnection_Base& operator=(const TkyrSocketConnection_Base&) = delete;
  virtual ~TkyrSocketConnection_Base() = default;

  virtual void EnterCS() { FCS.Acquire(); }
  virtual void EnterCS(int aIndex);
  virtual void LeaveCS() { FCS.Release(); }
  virtual void LeaveCS(int aIndex);

  virtual bool GetActive() const = 0;
  // 32 hexadecimal digits, made on first read.
  virtual std::string GetGuid();
  virtual std::string GetIP() = 0;
  virtual std::string GetLocalIP() = 0;
  virtual int GetLocalPort() = 0;
  virtual int GetPort() = 0;
  virtual TwsIPVersion GetIPVersion() = 0;
  TwsTransport GetTransport() const { return FTransport.load(); }
  virtual void SetTransport(TwsTransport aTransport) { FTransport.store(aTransport); }

  // The connection is closing or closed; no more sends.
  bool GetDisconnected() const { return FDisconnected.load(); }
  virtual void SetDisconnected(bool aValue) { FDisconnected.store(aValue); }

  // Marks the object as being freed, then destroys it.
  void Free();

  std::atomic<std::int64_t> RecBytes{0};
  std::atomic<std::int64_t> SendBytes{0};
  // The exception being reported by NotifyException (not owned).
  TkyrLockedValue<const std::exception*> RawException;
  // Free for the application (not owned).
  void* Data = nullptr;

  // An internal connection raises no events.
  std::atomic<bool> FIsInternal{false};
  // The object is being freed through Free.
  std::atomic<bool> FFreed{false};
  std::atomic<TwsIPVersion> FIPVersion{ipV4};

 protected:
  TkyrCriticalSection FCS;
  std::array<TkyrCriticalSection, CSArraySize> FCSArray;

 private:
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<bool> FDisconnected{false};
  std::mutex FGuidLock;
  std::string FGuid;
};

class TkyrTCPConnection_Base : public TkyrSocketConnection_Base {
 public:
  // The last text message, set before its event (written by the read thread, read anywhere; see
  // TkyrReceivedText for what other threads see).
  TkyrReceivedText MsgReceived;
  // The last binary message; only the thread that delivers the message touches it.
  TBytes MsgBinaryReceived;
  // The message being reported by NotifyException.
  TkyrLockedValue<std::string> MsgException;
  // Set when the owner stops the read thread.
  std::atomic<bool> MustDisconnect{false};

  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer = eofScanNone;
  const TBytes& GetTCPEndOfFrame() const { return FTCPEndOfFrame; }
  void AddTCPEndOfFrame(std::uint8_t aByte) { FTCPEndOfFrame.push_back(aByte); }
  void ClearTCPEndOfFrame() { FTCPEndOfFrame.clear(); }

  // Ends the connection without a close frame after an error; the transport overrides it.
  virtual void DropConnection() {}

 private:
  TBytes FTCPEndOfFrame;
};

// The WebSocket connection base: state, options, outgoing queues and ping bookkeeping.
class TkyrWSConnection : public TkyrTCPConnection_Base {
 public:
  TkyrWSConnection();
  ~TkyrWSConnection() override;

  // Negotiated extensions, a copy of the component's set.
  TkyrWSExtensions Extensions;
  virtual void SetExtensions(const TkyrWSExtensions& aValue) { Extensions.Assign(aValue); }

  // Which sends are held in a queue, and at which level (set before the connection starts).
  TkyrWSQueueOptions QueueOptions;
  void SetQueueOptions(const TkyrWSQueueOptions& aValue) { QueueOptions.Assign(aValue); }

  // Close code received or sent; passed to OnDisconnect.
  std::atomic<int> CloseCode{0};
  TkyrLockedValue<std::string> CloseReason;
  // The error text being reported by NotifyError.
  TkyrLockedValue<std::string> MsgError;

  // Options, set by the owner before the connection starts reading.
  TwsSpecification Specification = spRFC6455;
  bool Masked = false;
  bool ValidateUTF8 = false;
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool CleanDisconnect = true;
  // Largest message accepted, in bytes (0: no limit beyond 31 bits).
  std::int64_t MaxMessageSize = std::int64_t{16} << 20;

  // Subprotocol: before a client handshake the list offered, afterwards the one negotiated.
  TkyrLockedValue<std::string> Protocol;

  virtual std::string GetURL() = 0;

  // Used by subprotocol components only.
  std::deque<std::string> FProtocolData;

  // Channel names subscribed on this connection (guarded by indexed lock 0).
  std::vector<std::string> GetSubscriptions();
  TkyrLockedValue<std::string> LastSubscription;
  TkyrLockedValue<std::string> LastUnSubscription;

  // Ping bookkeeping; the epoch (a default time point) means "none".
  std::atomic<TkyrDateTime> LastPing{TkyrDateTime{}};
  std::atomic<TkyrDateTime> LastPong{TkyrDateTime{}};
  std::atomic<TkyrDateTime> FirstPing{TkyrDateTime{}};
  // Payload of the last pong that matched a sent ping.
  TkyrLockedValue<std::string> FPong;

  // On a client, the handshake lines sent.
  std::vector<std::string>& HeadersResponse() { return FHeadersResponse; }

  // The opening handshake has completed.
  bool GetEnabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue) { FEnabled.store(aValue); }

  // Setting it true drops every held send of the three levels.
  void SetDisconnected(bool aValue) override;

  TkyrWSConnectionUpdateEvent OnUpdate;
  TkyrWSConnectionMessageEvent OnMessage;
  TkyrWSConnectionBinaryEvent OnBinary;
  TkyrWSConnectionHandshakeEvent OnHandshake;
  TkyrWSConnectionSubscriptionEvent OnSubscription;
  TkyrWSConnectionSubscriptionEvent OnUnSubscription;
  TkyrWSConnectionFragmentedEvent OnFragmented;

  // Whether the component raises connect and disconnect events for this connection.
  std::atomic<bool> FNotifyConnection{true};
  std::atomic<bool> FNotifyDisconnection{true};

  // The component that owns this connection (not owned); errors of queued sends go to it.
  TkyrWSComponent_Base* GetOwner() const { return FOwner.load(); }
  void SetOwner(TkyrWSComponent_Base* aOwner) { FOwner.store(aOwner); }

  // Sends a text or binary message, or holds it in its queue level.
  void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(const TBytes& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone);
  void Ping(const std::string& aText);
  // True when a pong with aText arrived within aTimeOut ms of this ping (a pong stored before it does not
  // count); aTimeOut <= 0 returns false after sending.
  bool Ping(const std::string& aText, int aTimeOut);
  // Sends aText and waits up to aTimeOut ms for the next text message; empty on time-out.
  std::string WriteAndWaitData(const std::string& aText, int aTimeOut);

  virtual void Disconnect();
  virtual void Disconnect(int aCloseCode);
  virtual void DoClose(int aCloseCode);
  virtual void Close();
  virtual void Close(int aCloseCode);

  // Sends the held messages in level order, first in first out within a level; the read thread calls it.
  void ProcessQueues();

  // The list changes under indexed lock 0; OnSubscription and OnUnSubscription run after it is released,
  // one per name that changed, in order.
  void DoSubscribe(std::string_view aChannels);
  void DoUnSubscribe(std::string_view aChannels);
  // True when any of the comma-separated names is subscribed, or when aChannels is empty.
  bool Subscribed(std::string_view aChannels);

 protected:
  virtual void QueuePing(const std::string& aText);
  // A send was held for the thread that sends held messages (the read thread): wakes it, since it sleeps
  // until data or a wake-up comes. Nothing here; a connection over a transport overrides it.
  virtual void WakeSender() {}
  // Records the ping times; the transport sends the frame.
  virtual void DoPing(const std::string& aText);
  // Unqueued sends; they do nothing while the connection is not Enabled.
  virtual void DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(const TBytes& aStream, int aSize, TwsStreaming aStreaming) = 0;

  // The list of a queue level (0 to 2), made on first use when aCreate.
  TkyrQueueList* GetQueueList(TwsQueueMsgLevels aLevel, bool aCreate);
  void QueueObject(TwsQueueMsgLevels aLevel, std::unique_ptr<TkyrQueueObject> aObject);

 private:
  // False when a send failed (reported; the connection is dropped).
  bool ProcessQueue(TkyrQueueList* aList);

  std::atomic<bool> FEnabled{false};
  std::atomic<TkyrWSComponent_Base*> FOwner{nullptr};
  std::vector<std::string> FSubscriptions;
  std::vector<std::string> FHeadersResponse;
  std::mutex FQueuesLock;
  std::unique_ptr<TkyrQueueList> FQueueLevel0;
  std::unique_ptr<TkyrQueueList> FQueueLevel1;
  std::unique_ptr<TkyrQueueList> FQueueLevel2;
};

// One deferred or held event.
class TkyrWSNotifyObject {
 public:
  TkyrWSConnection* Connection = nullptr;  // not owned
  // Close code of a disconnect, opcode of a fragment.
  int Int = 0;
  // Deferred exception events own a copy of the exception, so the handler always gets a live one.
  std::unique_ptr<std::exception> RawException;
  // Copy of binary or fragment data.
  TBytes Stream;
  std::string Text;
  // "1" when a fragment is a continuation, otherwise "0".
  std::string Text1;
  // A disconnect that only frees its connection (the event went to an attached component) clears it.
  bool RaiseEvent = true;
};

// A locked list of notify objects; it owns them. Appending accepts duplicates.
class TkyrWSObjectList {
 public:
  TkyrWSObjectList() = default;
  TkyrWSObjectList(const TkyrWSObjectList&) = delete;
  TkyrWSObjectList& operator=(const TkyrWSObjectList&) = delete;
  ~TkyrWSObjectList() = default;

  void Add(std::unique_ptr<TkyrWSNotifyObject> aObject);
  // The list's lock; held only for moments, never while a handler runs.
  TkyrCriticalSection& Lock() { return FLock; }
  // Call with the lock held.
  std::vector<std::unique_ptr<TkyrWSNotifyObject>>& Items() { return FList; }
  std::vector<std::unique_ptr<TkyrWSNotifyObject>> TakeAll();
  // The first object, or null when the list is empty.
  std::unique_ptr<TkyrWSNotifyObject> TakeFirst();

  // A drain's way through the list, so that producers never wait for a handler: BeginFirst moves the
  // first object, under the lock, into the slot of the object being raised (null when the list is empty)
  // and frees the one left there; the handler runs outside the lock; EndCurrent frees the object.
  TkyrWSNotifyObject* BeginFirst();
  void EndCurrent();
  // The connection of the object being raised, null once it has been forgotten (read under the lock).
  TkyrWSConnection* CurrentConnection() const;

  // Forgets every reference to aConnection (it is being freed), also in the object being raised.
  void ForgetConnection(const TkyrWSConnection* aConnection);
  void Clear();
  bool IsEmpty() const;
  std::size_t Count() const;

 private:
  mutable TkyrCriticalSection FLock;
  std::vector<std::unique_ptr<TkyrWSNotifyObject>> FList;
  std::unique_ptr<TkyrWSNotifyObject> FCurrent;
};

}  // namespace kyr
