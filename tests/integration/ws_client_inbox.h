/*
 * Collects what a client's events deliver, so that a test can wait for it and then check it.
 * Attach points the client's handlers at the inbox: messages and exception texts go into vectors
 * under one lock, connects and disconnects into atomic counters. The handlers keep a pointer to
 * the inbox, so it must outlive the client.
 */
#pragma once
// What a client's events delivered, for tests of the published client against real peers.

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/kyrWebSocket.h"

namespace kyrtest {

struct TInbox {
  std::mutex Lock;
  std::vector<std::string> Texts;
  std::vector<kyr::TBytes> Binaries;
  std::vector<std::string> Exceptions;
  std::atomic<int> Connects{0};
  std::atomic<int> Disconnects{0};

  void Attach(kyr::TkyrWebSocketClient& aClient) {
    aClient.SetNotifyEvents(kyr::neNoSync);
    aClient.OnConnect = [this](kyr::TkyrWSConnection*) { ++Connects; };
    aClient.OnDisconnect = [this](kyr::TkyrWSConnection*, int) { ++Disconnects; };
    aClient.OnMessage = [this](kyr::TkyrWSConnection*, const std::string& aText) {
      std::lock_guard guard(Lock);
      Texts.push_back(aText);
    };
    aClient.OnBinary = [this](kyr::TkyrWSConnection*, const kyr::TBytes& aData) {
      std::lock_guard guard(Lock);
      Binaries.push_back(aData);
    };
    aClient.OnException = [this](kyr::TkyrWSConnection*, const std::exception& E) {
      std::lock_guard guard(Lock);
      Exceptions.emplace_back(E.what());
    };
  }
  // Locks by itself, so a caller must not hold Lock.
  std::size_t TextCount() {
    std::lock_guard guard(Lock);
    return Texts.size();
  }
};

}  // namespace kyrtest
