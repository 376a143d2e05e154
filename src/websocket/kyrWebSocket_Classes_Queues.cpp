/*
 * Copies queue options and keeps queued objects in a locked list: Add appends, TakeAll hands over
 * everything at once, oldest first.
 */
#include "websocket/kyrWebSocket_Classes_Queues.h"

#include <mutex>
#include <utility>

namespace kyr {

void TkyrWSQueueOptions::Assign(const TkyrWSQueueOptions& aSource) {
  Text.Assign(aSource.Text);
  Binary.Assign(aSource.Binary);
  Ping.Assign(aSource.Ping);
}

bool TkyrWSQueueOptions::AnyQueued() const {
  return Text.Level != qmNone || Binary.Level != qmNone || Ping.Level != qmNone;
}

void TkyrQueueObject::SetStream(const TBytes& aSource) {
  FStream = aSource;
}

void TkyrQueueList::Add(std::unique_ptr<TkyrQueueObject> aObject) {
  std::lock_guard guard(FLock);
  FList.push_back(std::move(aObject));
  // Stored under the lock, so concurrent adds cannot leave an outdated size behind.
  FCount.store(FList.size());
}

std::vector<std::unique_ptr<TkyrQueueObject>> TkyrQueueList::TakeAll() {
  std::vector<std::unique_ptr<TkyrQueueObject>> result;
  std::lock_guard guard(FLock);
  // Exchanges only the vectors' internals, so the lock is held briefly however many objects wait.
  result.swap(FList);
  FCount.store(0);
  return result;
}

void TkyrQueueList::Clear() {
  // Freed outside the lock: a large held stream should not block producers.
  auto held = TakeAll();
  held.clear();
}

bool TkyrQueueList::IsEmpty() const {
  // Takes no lock: another thread may change the list before the caller acts on the answer.
  return FCount.load() == 0;
}

std::size_t TkyrQueueList::Count() const {
  return FCount.load();
}

}  // namespace kyr
