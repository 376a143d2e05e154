#pragma once
// Global shortcuts on an X11 server: passive key grabs on the root window of the toolkit's own
// connection, so that the presses arrive with the toolkit's other events.

#include <cstdint>
#include <vector>

#include "platform/ui/kyrUI_GlobalKeys.h"

struct xcb_connection_t;

namespace kyr::platform {

class TX11GlobalKeyShell final : public IGlobalKeyShell {
 public:
  // aRoot 0: the first screen's root window.
  explicit TX11GlobalKeyShell(xcb_connection_t* aConnection, std::uint32_t aRoot = 0);

  std::uint16_t NumLockMask() override;
  std::vector<std::uint8_t> KeyCodes(std::uint32_t aKeySym) override;
  TGlobalKeyGrab Grab(std::uint8_t aCode, std::uint16_t aState) override;
  void Ungrab(std::uint8_t aCode, std::uint16_t aState) override;

  // A key press or release on our root window (an xcb_generic_event_t): true and its parts, or false
  // for any other event.
  bool KeyEventOf(const void* aEvent, bool& aPress, std::uint8_t& aCode, std::uint16_t& aState,
                  std::uint32_t& aTime) const;

 private:
  xcb_connection_t* FConnection;
  std::uint32_t FRoot;
};

}  // namespace kyr::platform
