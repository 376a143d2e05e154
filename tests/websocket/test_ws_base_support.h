#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/kyrBase_Helpers.h"
#include "websocket/kyrWebSocket_Classes.h"

namespace kyr::test {

// A connection without transport: it records what would have been written.
class TTestConnection : public TkyrWSConnection {
 public:
  struct TSent {
    char Kind;  // 'T' text, 'B' binary, 'P' ping
    std::string Text;
    std::thread::id Thread;
  };

  explicit TTestConnection(std::atomic<int>* aDestroyed = nullptr) : FDestroyed(aDestroyed) {}
  ~TTestConnection() override {
    if (FDestroyed != nullptr) ++*FDestroyed;
  }

  std::vector<TSent> Sent() {
    std::lock_guard guard(FLock);
    return FSent;
  }

  std::atomic<int> Drops{0};
  // The next send fails with this text.
  std::string FailWith;

  bool GetActive() const override { return true; }
  std::string GetIP() override { return "127.0.0.1"; }
  std::string GetLocalIP() override { return "127.0.0.1"; }
  int GetLocalPort() override { return 50000; }
  int GetPort() override { return 80; }
  TwsIPVersion GetIPVersion() override { return ipV4; }
  std::string GetURL() override { return "/"; }
  void DropConnection() override {
    ++Drops;
    SetDisconnected(true);
  }

 protected:
  void DoWriteData(const std::string& aText, int /*aSize*/, TwsStreaming /*aStreaming*/) override {
    Record('T', aText);
  }
  void DoWriteData(const TBytes& aStream, int /*aSize*/, TwsStreaming /*aStreaming*/) override {
    Record('B', std::string(aStream.begin(), aStream.end()));
  }
  void DoPing(const std::string& aText) override {
    TkyrWSConnection::DoPing(aText);
    Record('P', aText);
  }

 private:
  void Record(char aKind, const std::string& aText) {
    if (!FailWith.empty()) throw std::runtime_error(FailWith);
    std::lock_guard guard(FLock);
    FSent.push_back({aKind, aText, std::this_thread::get_id()});
  }

  std::atomic<int>* FDestroyed;
  std::mutex FLock;
  std::vector<TSent> FSent;
};

// A main loop the test turns by hand, one posted method at a time, as a GUI loop pumped from a handler
// would. The thread that makes it is its main thread.
class TStepDispatcher : public TkyrMainThreadDispatcher {
 public:
  void Post(TkyrMethod aMethod) override {
    std::lock_guard guard(FLock);
    FItems.push_back(std::move(aMethod));
  }
  bool IsMainThread() const override { return std::this_thread::get_id() == FMain; }
  bool RunOne() {
    TkyrMethod method;
    {
      std::lock_guard guard(FLock);
      if (FItems.empty()) return false;
      method = std::move(FItems.front());
      FItems.pop_front();
    }
    method();
    return true;
  }
  void RunAll() {
    while (RunOne()) {
    }
  }

 private:
  std::thread::id FMain = std::this_thread::get_id();
  std::mutex FLock;
  std::deque<TkyrMethod> FItems;
};

}  // namespace kyr::test
