// Warm connections of one client component: idle libcurl handles, each keeping its connections,
// lent to one request at a time and closed after an idle time-out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace kyr {

class TkyrHTTPConnectionPool {
 public:
  TkyrHTTPConnectionPool();
  ~TkyrHTTPConnectionPool();
  TkyrHTTPConnectionPool(const TkyrHTTPConnectionPool&) = delete;
  TkyrHTTPConnectionPool& operator=(const TkyrHTTPConnectionPool&) = delete;

  // The most recently used idle handle (its connections stay warm), or a new one.
  CURL* Acquire();
  // Gives a handle back. aKeep false, or an idle time-out of 0, closes it and its connections.
  void Release(CURL* aHandle, bool aKeep, int aIdleTimeoutMs);

  // A socket opened by a request that logs to aLogFile; its closing is logged there, however
  // much later that happens. Thread-safe.
  void SocketOpened(curl_socket_t aSocket, const std::string& aLogFile);
  // libcurl's close-socket callback; clientp is the pool, which outlives every handle it lends.
  static int CloseSocket(void* aClient, curl_socket_t aSocket);

  std::size_t IdleCount();

 private:
  struct TIdle {
    CURL* Handle;
    std::uint64_t ReleasedAt;
    int IdleTimeoutMs;
  };
  void Reap();
  void CloseHandles(std::vector<CURL*>& aHandles);

  std::mutex FLock;
  std::condition_variable FWake;
  std::vector<TIdle> FIdle;  // most recently released last
  bool FStopping = false;
  bool FReaperWaitsForever = false;
  std::thread FReaper;
  std::mutex FSocketLock;
  std::map<curl_socket_t, std::string> FSocketLogs;
};

// libcurl's process-wide initialisation, once.
void InitCurl();

}  // namespace kyr
