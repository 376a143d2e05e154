#pragma once

#include "websocket/kyrWebSocket_Client.h"

namespace kyr {

// The WebSocket client component that applications create.
class TkyrWebSocketClient : public TkyrWSClient {
 public:
  TkyrWebSocketClient() = default;
  // Its threads make virtual calls on the whole object: they end before its dynamic type changes.
  ~TkyrWebSocketClient() override { Shutdown(); }
  TkyrWebSocketClient(const TkyrWebSocketClient&) = delete;
  TkyrWebSocketClient& operator=(const TkyrWebSocketClient&) = delete;
};

}  // namespace kyr
