#pragma once

#include "websocket/kyrWebSocket_Client.h"

namespace kyr {

// The WebSocket client component that applications create, configure and switch on and off; they set
// its events rather than derive from it. It is the one class made from the client chain: final, and the
// only one that may construct a TkyrWSClient, so its destructor is the first that runs on any client.
class TkyrWebSocketClient final : public TkyrWSClient {
 public:
  TkyrWebSocketClient() = default;
  // The client's threads make virtual calls on the whole object; they end here, before the first base
  // destructor changes its dynamic type under them.
  ~TkyrWebSocketClient() override { Shutdown(); }
  TkyrWebSocketClient(const TkyrWebSocketClient&) = delete;
  TkyrWebSocketClient& operator=(const TkyrWebSocketClient&) = delete;
};

}  // namespace kyr
