#include "websocket/kyrWebSocket_API_Base.h"

namespace kyr {

// An attached API never owns the connections it hears about: the component it is attached to frees them.
TkyrWSAPI::TkyrWSAPI() {
  FOwnsConnections = false;
}

TkyrWSAPI_client::~TkyrWSAPI_client() {
  SetDestroying();
  if (auto* client = GetClient()) client->UnRegisterAPI(this);
}

void TkyrWSAPI::DoNotifyRawMessage(TkyrWSConnection* /*aConnection*/, const std::string& /*aText*/) {}

}  // namespace kyr
