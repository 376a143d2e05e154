/*
 * Lends idle libcurl handles to requests and closes them once their idle time-out has passed.
 * Acquire pops from the back of FIdle, Release pushes there, and one background thread running
 * Reap removes expired entries; FLock guards the list and the stop flag. Socket log names sit in a
 * separate map under FSocketLock, filled by SocketOpened and consumed by CloseSocket when the
 * descriptor closes.
 */
#include "http/kyrHTTP_ConnectionPool.h"

#include <unistd.h>

#include "base/kyrBase_Helpers.h"
#include "http/kyrHTTP_Log.h"

namespace kyr {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TkyrHTTPConnectionPool::TkyrHTTPConnectionPool() {
  InitCurl();
}

TkyrHTTPConnectionPool::~TkyrHTTPConnectionPool() {
  std::vector<CURL*> handles;
  {
    std::lock_guard<std::mutex> guard(FLock);
    // Set under FLock so that the reaper cannot test the flag, miss the notification and then wait
    // forever.
    FStopping = true;
    for (const TIdle& idle : FIdle) handles.push_back(idle.Handle);
    FIdle.clear();
  }
  FWake.notify_all();
  if (FReaper.joinable()) FReaper.join();
  CloseHandles(handles);
}

CURL* TkyrHTTPConnectionPool::Acquire() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FIdle.empty()) {
      CURL* handle = FIdle.back().Handle;
      FIdle.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void TkyrHTTPConnectionPool::Release(CURL* aHandle, bool aKeep, int aIdleTimeoutMs) {
  if (aHandle == nullptr) return;
  if (aKeep && aIdleTimeoutMs > 0) {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FStopping) {
      FIdle.push_back(TIdle{aHandle, GetTicks(), aIdleTimeoutMs});
      // The thread starts with the first handle kept, so a pool that keeps none has no thread.
      if (!FReaper.joinable()) {
        FReaper = std::thread([this] { Reap(); });
      } else if (FReaperWaitsForever) {
        // A reaper waiting for a deadline finds the new handle when it wakes; waking it on every
        // request would cost a thread switch per request.
        FWake.notify_all();
      }
      return;
    }
  }
  std::vector<CURL*> handles{aHandle};
  CloseHandles(handles);
}

std::size_t TkyrHTTPConnectionPool::IdleCount() {
  std::lock_guard<std::mutex> guard(FLock);
  return FIdle.size();
}

void TkyrHTTPConnectionPool::CloseHandles(std::vector<CURL*>& aHandles) {
  for (CURL* handle : aHandles) curl_easy_cleanup(handle);
  aHandles.clear();
}

void TkyrHTTPConnectionPool::Reap() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FStopping) {
    std::vector<CURL*> expired;
    std::int64_t nextDue = -1;
    const std::uint64_t now = GetTicks();
    for (auto it = FIdle.begin(); it != FIdle.end();) {
      // A handle with a 5000 ms time-out that has been idle for 3000 ms has 2000 left; at zero or
      // below it expires.
      const std::int64_t left = it->IdleTimeoutMs - GetTickDiff(it->ReleasedAt, now);
      if (left <= 0) {
        expired.push_back(it->Handle);
        it = FIdle.erase(it);
      } else {
        nextDue = nextDue < 0 ? left : std::min(nextDue, left);
        ++it;
      }
    }
    if (!expired.empty()) {
      // Closing can take time, so it runs without FLock and does not hold up Acquire or Release;
      // the list may change meanwhile, hence the fresh scan.
      lock.unlock();
      CloseHandles(expired);
      lock.lock();
      continue;
    }
    if (nextDue < 0) {
      FReaperWaitsForever = true;
      FWake.wait(lock);
      FReaperWaitsForever = false;
    } else {
      FWake.wait_for(lock, std::chrono::milliseconds(nextDue));
    }
  }
}

void TkyrHTTPConnectionPool::SocketOpened(curl_socket_t aSocket, const std::string& aLogFile) {
  std::lock_guard<std::mutex> guard(FSocketLock);
  if (aLogFile.empty()) {
    FSocketLogs.erase(aSocket);
  } else {
    FSocketLogs[aSocket] = aLogFile;
  }
}

int TkyrHTTPConnectionPool::CloseSocket(void* aClient, curl_socket_t aSocket) {
  auto* pool = static_cast<TkyrHTTPConnectionPool*>(aClient);
  std::string logFile;
  {
    // The entry is removed before the descriptor is closed: after that the number can be reused by
    // another thread, and a late erase would drop the new socket's entry.
    std::lock_guard<std::mutex> guard(pool->FSocketLock);
    auto it = pool->FSocketLogs.find(aSocket);
    if (it != pool->FSocketLogs.end()) {
      logFile = std::move(it->second);
      pool->FSocketLogs.erase(it);
    }
  }
  const int result = ::close(aSocket);
  if (!logFile.empty()) AppendLogStat(logFile, "Disconnected.");
  return result;
}

}  // namespace kyr
