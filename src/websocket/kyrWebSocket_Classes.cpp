/*
 * Keeps the transport-independent state of a connection and moves its outgoing messages, channel
 * subscriptions and deferred events between threads. A send or ping goes straight to the virtual
 * DoWriteData or DoPing, or, when its kind has a queue level, is stored by QueueObject and later
 * replayed by ProcessQueues through the same virtual calls. Marking the connection disconnected
 * empties those queues and turns new entries away. Subscriptions change under indexed lock 0, and
 * their events follow after its release. TkyrWSObjectList passes event objects from producers to a
 * drain, and can blank their pointers to a connection that is going away.
 */
#include "websocket/kyrWebSocket_Classes.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "websocket/kyrWebSocket_Component.h"

namespace kyr {

namespace {

// Strict splitting at commas: blanks are part of a name; empty names are skipped.
std::vector<std::string> SplitChannels(std::string_view aChannels) {
  std::vector<std::string> result;
  std::size_t start = 0;
  // For "a,,b" the passes start at 0, 2 and 3: "a" is kept, the empty name at 2 is skipped, "b" is
  // kept, and start becomes 5, past the size of 4, which ends the loop. An empty text takes one
  // pass and yields nothing.
  while (start <= aChannels.size()) {
    std::size_t end = aChannels.find(',', start);
    if (end == std::string_view::npos) end = aChannels.size();
    if (end > start) result.emplace_back(aChannels.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

bool ValidIndex(int aIndex) {
  // The sign is tested before the cast, since a negative int would turn into a huge unsigned
  // value. Valid indexes are 0 to 5.
  return aIndex >= 0 && static_cast<std::size_t>(aIndex) < TkyrSocketConnection_Base::CSArraySize;
}

// Waits up to aTimeOut ms, polling every millisecond, for aDone.
template <typename F>
bool PollFor(int aTimeOut, F aDone) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeOut);
  while (true) {
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // time-out, and once more after the last sleep.
    if (aDone()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// ---------------------------------------------------------------- TkyrSocketConnection_Base

void TkyrSocketConnection_Base::EnterCS(int aIndex) {
  // An index out of range takes no lock and raises nothing; LeaveCS applies the same test, so a
  // pair of calls with the same index stays balanced.
  if (ValidIndex(aIndex)) FCSArray.at(static_cast<std::size_t>(aIndex)).Acquire();
}

void TkyrSocketConnection_Base::LeaveCS(int aIndex) {
  if (ValidIndex(aIndex)) FCSArray.at(static_cast<std::size_t>(aIndex)).Release();
}

std::string TkyrSocketConnection_Base::GetGuid() {
  // Two threads that read first at the same moment must get the same value, so the test and the
  // creation share one lock.
  std::lock_guard guard(FGuidLock);
  if (FGuid.empty()) FGuid = NewGuid();
  return FGuid;
}

void TkyrSocketConnection_Base::Free() {
  // Set before the delete, so code reached from the destructors can tell that the object is going.
  // The object must come from new, and nobody may touch it after this call.
  FFreed.store(true);
  delete this;
}

// ---------------------------------------------------------------- TkyrWSConnection

TkyrWSConnection::TkyrWSConnection() = default;

TkyrWSConnection::~TkyrWSConnection() = default;

void TkyrWSConnection::SetDisconnected(bool aValue) {
  // The flag goes up before the lists are cleared: QueueObject tests it first, so a send that
  // starts after this point is not held.
  TkyrTCPConnection_Base::SetDisconnected(aValue);
  if (!aValue) return;
  // The held sends of a closing connection are dropped, not sent.
  for (auto level : {qmLevel0, qmLevel1, qmLevel2}) {
    if (auto* list = GetQueueList(level, false)) list->Clear();
  }
}

std::vector<std::string> TkyrWSConnection::GetSubscriptions() {
  // The caller gets a copy, which it can walk without the lock while other threads subscribe.
  EnterCS(0);
  std::vector<std::string> result = FSubscriptions;
  LeaveCS(0);
  return result;
}

TkyrQueueList* TkyrWSConnection::GetQueueList(TwsQueueMsgLevels aLevel, bool aCreate) {
  std::unique_ptr<TkyrQueueList>* slot = nullptr;
  switch (aLevel) {
    case qmLevel0:
      slot = &FQueueLevel0;
      break;
    case qmLevel1:
      slot = &FQueueLevel1;
      break;
    case qmLevel2:
      slot = &FQueueLevel2;
      break;
    case qmNone:
      return nullptr;
  }
  if (slot == nullptr) return nullptr;
  // The lock covers only the slot, not the use of the list. The returned pointer stays good for
  // the life of the connection, because a list once made is never replaced or reset.
  std::lock_guard guard(FQueuesLock);
  if (!*slot && aCreate) *slot = std::make_unique<TkyrQueueList>();
  return slot->get();
}

void TkyrWSConnection::QueueObject(TwsQueueMsgLevels aLevel, std::unique_ptr<TkyrQueueObject> aObject) {
  // Nothing is held for a connection that will never send again.
  if (GetDisconnected()) return;
  if (auto* list = GetQueueList(aLevel, true)) list->Add(std::move(aObject));
  // Woken after the object is in its list, so that the thread finds it there.
  WakeSender();
}

void TkyrWSConnection::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  const TwsQueueMsgLevels level = QueueOptions.Text.Level;
  if (level == qmNone) {
    DoWriteData(aText, aSize, aStreaming);
    return;
  }
  auto object = std::make_unique<TkyrQueueObject>();
  object->OpCode = opText;
  object->Text = aText;
  object->Size = aSize;
  object->Streaming = aStreaming;
  QueueObject(level, std::move(object));
}

void TkyrWSConnection::WriteData(const TBytes& aStream, int aSize, TwsStreaming aStreaming) {
  const TwsQueueMsgLevels level = QueueOptions.Binary.Level;
  if (level == qmNone) {
    DoWriteData(aStream, aSize, aStreaming);
    return;
  }
  auto object = std::make_unique<TkyrQueueObject>();
  object->OpCode = opBinary;
  object->SetStream(aStream);
  object->Size = aSize;
  object->Streaming = aStreaming;
  QueueObject(level, std::move(object));
}

void TkyrWSConnection::Ping(const std::string& aText) {
  if (QueueOptions.Ping.Level != qmNone)
    QueuePing(aText);
  else
    DoPing(aText);
}

bool TkyrWSConnection::Ping(const std::string& aText, int aTimeOut) {
  // The pong of an earlier ping with the same text must not answer this one.
  FPong.Set({});
  Ping(aText);
  if (aTimeOut <= 0) return false;
  return PollFor(aTimeOut, [&] { return FPong.Equals(aText); });
}

std::string TkyrWSConnection::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  // Watching before the send: the answer cannot arrive before the read thread knows to store it.
  const TkyrReceivedText::TWatch watch(MsgReceived);
  MsgReceived.Set({});
  WriteData(aText);
  if (aTimeOut <= 0) return {};
  std::string answer;
  PollFor(aTimeOut, [&] {
    answer = MsgReceived.Get();
    // An empty text stands for "nothing yet", which is why the stored text is reset before the
    // send.
    return !answer.empty();
  });
  return answer;
}

void TkyrWSConnection::Disconnect() {
  // At this level closing only marks the state and drops held sends; the close code overloads
  // below ignore their argument.
  SetDisconnected(true);
}

void TkyrWSConnection::Disconnect(int /*aCloseCode*/) {
  SetDisconnected(true);
}

void TkyrWSConnection::DoClose(int /*aCloseCode*/) {
  SetDisconnected(true);
}

void TkyrWSConnection::Close() {
  SetDisconnected(true);
}

void TkyrWSConnection::Close(int /*aCloseCode*/) {
  SetDisconnected(true);
}

void TkyrWSConnection::QueuePing(const std::string& aText) {
  auto object = std::make_unique<TkyrQueueObject>();
  object->OpCode = opPing;
  object->Text = aText;
  object->Size = 0;
  object->Streaming = stmNone;
  QueueObject(QueueOptions.Ping.Level, std::move(object));
}

void TkyrWSConnection::DoPing(const std::string& /*aText*/) {
  const auto now = std::chrono::system_clock::now();
  TkyrDateTime none{};
  // Succeeds only while FirstPing is still the epoch. With pings at 10:00 and 10:05, FirstPing
  // stays 10:00 and LastPing becomes 10:05.
  FirstPing.compare_exchange_strong(none, now);
  LastPing.store(now);
}

void TkyrWSConnection::ProcessQueues() {
  for (auto level : {qmLevel0, qmLevel1, qmLevel2}) {
    auto* list = GetQueueList(level, false);
    // Before the handshake has completed the items stay in their list for a later call, since an
    // unqueued send would do nothing then and the message would be lost.
    if (list == nullptr || list->IsEmpty() || !GetEnabled()) continue;
    // After a failed send the later levels are not tried.
    if (!ProcessQueue(list)) return;
  }
}

bool TkyrWSConnection::ProcessQueue(TkyrQueueList* aList) {
  // The lock is held only while the items are moved out; the sends run outside it.
  auto items = aList->TakeAll();
  try {
    for (auto& item : items) {
      switch (item->OpCode) {
        case opPing:
          DoPing(item->Text);
          break;
        case opBinary:
          DoWriteData(item->GetStream(), item->Size, item->Streaming);
          break;
        default:
          DoWriteData(item->Text, item->Size, item->Streaming);
          break;
      }
      // Each message is freed once it has been sent, so a long queue does not keep all its data
      // until the end. If a send throws, the rest are destroyed with the local vector and are not
      // put back.
      item.reset();
    }
  } catch (const std::exception& e) {
    if (auto* owner = GetOwner())
      owner->NotifyError(this, e.what());
    else
      DropConnection();
    return false;
  }
  return true;
}

void TkyrWSConnection::DoSubscribe(std::string_view aChannels) {
  std::vector<std::string> added;
  EnterCS(0);
  try {
    for (auto& channel : SplitChannels(aChannels)) {
      // Keeps the names unique. With "a" already subscribed, "a,b,b" adds "b" once and raises one
      // event.
      if (std::find(FSubscriptions.begin(), FSubscriptions.end(), channel) != FSubscriptions.end()) continue;
      FSubscriptions.push_back(channel);
      LastSubscription.Set(channel);
      added.push_back(std::move(channel));
    }
  } catch (...) {
    // The lock is not tied to a scope, so an exception, such as a failed allocation, must release
    // it by hand before it travels on.
    LeaveCS(0);
    throw;
  }
  LeaveCS(0);
  // Outside the lock: a handler that waits for another thread touching the list cannot deadlock.
  if (OnSubscription)
    for (const auto& channel : added) OnSubscription(this, channel);
}

void TkyrWSConnection::DoUnSubscribe(std::string_view aChannels) {
  std::vector<std::string> removed;
  EnterCS(0);
  try {
    for (auto& channel : SplitChannels(aChannels)) {
      auto it = std::find(FSubscriptions.begin(), FSubscriptions.end(), channel);
      if (it == FSubscriptions.end()) continue;
      // One erase is enough, because DoSubscribe never stores a name twice.
      FSubscriptions.erase(it);
      LastUnSubscription.Set(channel);
      removed.push_back(std::move(channel));
    }
  } catch (...) {
    LeaveCS(0);
    throw;
  }
  LeaveCS(0);
  if (OnUnSubscription)
    for (const auto& channel : removed) OnUnSubscription(this, channel);
}

bool TkyrWSConnection::Subscribed(std::string_view aChannels) {
  // Only a truly empty text counts as subscribed; "," splits into no names and gives false.
  if (aChannels.empty()) return true;
  const auto channels = SplitChannels(aChannels);
  EnterCS(0);
  const bool found = std::any_of(channels.begin(), channels.end(), [this](const std::string& aChannel) {
    return std::find(FSubscriptions.begin(), FSubscriptions.end(), aChannel) != FSubscriptions.end();
  });
  LeaveCS(0);
  return found;
}

// ---------------------------------------------------------------- TkyrWSObjectList

void TkyrWSObjectList::Add(std::unique_ptr<TkyrWSNotifyObject> aObject) {
  std::lock_guard guard(FLock);
  FList.push_back(std::move(aObject));
}

std::vector<std::unique_ptr<TkyrWSNotifyObject>> TkyrWSObjectList::TakeAll() {
  std::vector<std::unique_ptr<TkyrWSNotifyObject>> result;
  std::lock_guard guard(FLock);
  // The swap takes the whole list in one short step, so producers wait only for that and not for
  // the work on the items.
  result.swap(FList);
  return result;
}

std::unique_ptr<TkyrWSNotifyObject> TkyrWSObjectList::TakeFirst() {
  std::lock_guard guard(FLock);
  if (FList.empty()) return nullptr;
  auto result = std::move(FList.front());
  FList.erase(FList.begin());
  return result;
}

TkyrWSNotifyObject* TkyrWSObjectList::BeginFirst() {
  // Declared before the guard and so destroyed after it: the previous object, with its data, is
  // freed once the lock is released.
  std::unique_ptr<TkyrWSNotifyObject> done;
  std::lock_guard guard(FLock);
  done = std::move(FCurrent);
  if (FList.empty()) return nullptr;
  // The object stays reachable in FCurrent while its handler runs, so ForgetConnection can still
  // clear its Connection. The returned pointer is valid until the next BeginFirst or EndCurrent.
  FCurrent = std::move(FList.front());
  FList.erase(FList.begin());
  return FCurrent.get();
}

void TkyrWSObjectList::EndCurrent() {
  std::unique_ptr<TkyrWSNotifyObject> done;
  std::lock_guard guard(FLock);
  done = std::move(FCurrent);
}

TkyrWSConnection* TkyrWSObjectList::CurrentConnection() const {
  std::lock_guard guard(FLock);
  return FCurrent ? FCurrent->Connection : nullptr;
}

void TkyrWSObjectList::ForgetConnection(const TkyrWSConnection* aConnection) {
  std::lock_guard guard(FLock);
  // The objects stay in the list with a null Connection, so whoever takes them must test it.
  for (auto& item : FList)
    if (item && item->Connection == aConnection) item->Connection = nullptr;
  if (FCurrent && FCurrent->Connection == aConnection) FCurrent->Connection = nullptr;
}

void TkyrWSObjectList::Clear() {
  // Taken out first, so the objects are freed outside the lock. The object being raised is not in
  // the list and survives this call.
  auto items = TakeAll();
  items.clear();
}

bool TkyrWSObjectList::IsEmpty() const {
  std::lock_guard guard(FLock);
  // The object being raised is not counted, here or in Count, and the answer may be outdated as
  // soon as the lock is released.
  return FList.empty();
}

std::size_t TkyrWSObjectList::Count() const {
  std::lock_guard guard(FLock);
  return FList.size();
}

}  // namespace kyr
