#pragma once

#include <string>

#include "websocket/kyrWebSocket_Classes_SyncObjs.h"
#include "websocket/kyrWebSocket_Component.h"

namespace kyr {

// A subprotocol component: receives the events of connections that negotiated its name.
class TkyrWSProtocol : public TkyrWSComponent_Base {
 public:
  TkyrWSProtocol();
  explicit TkyrWSProtocol(const std::string& aProtocol);

  // One name, or several separated by commas.
  TkyrLockedValue<std::string> Protocol;
  // Offered and matched as Guid + "." + name when set.
  TkyrLockedValue<std::string> Guid;

  // The negotiated name is this component's (without regard to case, alone or after Guid and ".").
  bool Matches(const std::string& aProtocol) const;
  // The names offered, each after Guid and "." when a Guid is set.
  std::vector<std::string> OfferedNames() const;
};

}  // namespace kyr
