#pragma once

#include <atomic>
#include <string>

#include "websocket/kyrWebSocket_Component.h"

namespace kyr {

// An API component attached to a WebSocket component: it sees the connection's events first.
class TkyrWSAPI : public TkyrWSComponent_Base {
 public:
  TkyrWSAPI();

  // False: the API takes every event. True: it sees the texts first and the component raises its own events.
  std::atomic<bool> RawMessages{false};

  // Receives the text of every message before the component's own event (RawMessages true).
  virtual void DoNotifyRawMessage(TkyrWSConnection* aConnection, const std::string& aText);
};

class TkyrWSComponent_Client;

// The base of the APIs that a client component accepts.
class TkyrWSAPI_client : public TkyrWSAPI {
 public:
  TkyrWSAPI_client() = default;
  TkyrWSAPI_client(const TkyrWSAPI_client&) = delete;
  TkyrWSAPI_client& operator=(const TkyrWSAPI_client&) = delete;
  // Detaches from its client, so that the client never reaches a freed API.
  ~TkyrWSAPI_client() override;

  TkyrWSComponent_Client* GetClient() const { return FClient.load(); }
  virtual void SetClient(TkyrWSComponent_Client* aClient) { FClient.store(aClient); }
  // The endpoint the API needs; empty when it has none.
  virtual std::string GetURL() const { return {}; }
  // The activation hook: runs when the client is switched active while not connected, before its own
  // connection steps. An exception ends the attempt like any activation failure.
  virtual void DoBeforeConnect() {}

 private:
  std::atomic<TkyrWSComponent_Client*> FClient{nullptr};
};

}  // namespace kyr
