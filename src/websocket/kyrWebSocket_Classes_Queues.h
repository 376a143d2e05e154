#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "base/kyrWebSocket_Helpers.h"
#include "websocket/kyrWebSocket_Classes_SyncObjs.h"

namespace kyr {

// Which queue level holds one kind of send.
class TkyrWSQueue {
 public:
  TwsQueueMsgLevels Level = qmNone;

  void Assign(const TkyrWSQueue& aSource) { Level = aSource.Level; }
};

class TkyrWSQueueOptions {
 public:
  TkyrWSQueue Text;
  TkyrWSQueue Binary;
  TkyrWSQueue Ping;

  virtual ~TkyrWSQueueOptions() = default;
  TkyrWSQueueOptions() = default;
  TkyrWSQueueOptions(const TkyrWSQueueOptions&) = default;
  TkyrWSQueueOptions& operator=(const TkyrWSQueueOptions&) = default;
  TkyrWSQueueOptions(TkyrWSQueueOptions&&) = default;
  TkyrWSQueueOptions& operator=(TkyrWSQueueOptions&&) = default;

  void Assign(const TkyrWSQueueOptions& aSource);
  // Some kind of send is held in a queue.
  bool AnyQueued() const;
};

class TkyrWSQueueClient_Options : public TkyrWSQueueOptions {};

// One held send.
class TkyrQueueObject {
 public:
  TOpcode OpCode = opText;
  std::string Text;
  int Size = 0;
  TwsStreaming Streaming = stmNone;

  const TBytes& GetStream() const { return FStream; }
  // Copies the whole source, so that the sender may reuse its buffer at once.
  void SetStream(const TBytes& aSource);

 private:
  TBytes FStream;
};

// A locked list of held sends. It owns its objects: clearing or destroying it frees them.
class TkyrQueueList {
 public:
  TkyrQueueList() = default;
  TkyrQueueList(const TkyrQueueList&) = delete;
  TkyrQueueList& operator=(const TkyrQueueList&) = delete;
  ~TkyrQueueList() = default;

  void Add(std::unique_ptr<TkyrQueueObject> aObject);
  // Moves every held object out under the lock and leaves the list empty.
  std::vector<std::unique_ptr<TkyrQueueObject>> TakeAll();
  // Frees every held object.
  void Clear();
  bool IsEmpty() const;
  std::size_t Count() const;

 private:
  mutable TkyrCriticalSection FLock;
  std::vector<std::unique_ptr<TkyrQueueObject>> FList;
  std::atomic<std::size_t> FCount{0};
};

}  // namespace kyr
