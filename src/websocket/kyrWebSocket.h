#pragma once

#include "websocket/kyrWebSocket_Client.h"

namespace kyr {

// The WebSocket client component that applications create.
class TkyrWebSocketClient : public TkyrWSClient {
 public:
  TkyrWebSocketClient() = default;
  ~TkyrWebSocketClient() override = default;
  TkyrWebSocketClient(const TkyrWebSocketClient&) = delete;
  TkyrWebSocketClient& operator=(const TkyrWebSocketClient&) = delete;
};

}  // namespace kyr
