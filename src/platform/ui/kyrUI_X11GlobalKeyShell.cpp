/*
 * Translates key symbols into the server's key codes, asks for grabs on those codes and picks the
 * resulting events out of the connection's stream. KeyCodes reads the keyboard mapping and
 * NumLockMask builds on it. No mapping is cached, so a lookup costs a round trip and reflects the
 * layout at that moment. Grab waits for the server's verdict, while Ungrab only sends its request.
 */
#include "platform/ui/kyrUI_X11GlobalKeyShell.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace kyr::platform {

namespace {

constexpr std::uint32_t kNumLockKeySym = 0xff7f;
constexpr std::uint8_t kBadAccess = 10;

struct TFree {
  void operator()(void* aPointer) const { std::free(aPointer); }  // NOLINT(cppcoreguidelines-no-malloc)
};
template <class T>
using TReply = std::unique_ptr<T, TFree>;

}  // namespace

TX11GlobalKeyShell::TX11GlobalKeyShell(xcb_connection_t* aConnection, std::uint32_t aRoot)
    : FConnection(aConnection), FRoot(aRoot) {
  if (FRoot == 0) {
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(FConnection));
    if (screens.rem > 0) FRoot = screens.data->root;
  }
}

std::vector<std::uint8_t> TX11GlobalKeyShell::KeyCodes(std::uint32_t aKeySym) {
  std::vector<std::uint8_t> codes;
  const xcb_setup_t* setup = xcb_get_setup(FConnection);
  const std::uint8_t first = setup->min_keycode;
  // Both ends count: codes 8 to 255 make 248, which fits the request's 8-bit field.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  const TReply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      FConnection, xcb_get_keyboard_mapping(FConnection, first, static_cast<std::uint8_t>(count)), nullptr));
  // A width of zero would break the division below.
  if (!mapping || mapping->keysyms_per_keycode == 0) return codes;
  const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int length = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
  const int perCode = mapping->keysyms_per_keycode;
  for (int i = 0; i < length; ++i) {
    if (keysyms[i] != aKeySym) continue;
    // The table is flat, perCode symbols to a code: with first 8 and perCode 7, index 15 belongs
    // to code 10. Codes come out ascending, so comparing with the last one is enough to drop
    // repeats.
    const auto code = static_cast<std::uint8_t>(first + i / perCode);
    if (codes.empty() || codes.back() != code) codes.push_back(code);
  }
  return codes;
}

std::uint16_t TX11GlobalKeyShell::NumLockMask() {
  const std::vector<std::uint8_t> numLock = KeyCodes(kNumLockKeySym);
  if (numLock.empty()) return 0;
  const TReply<xcb_get_modifier_mapping_reply_t> mapping(
      xcb_get_modifier_mapping_reply(FConnection, xcb_get_modifier_mapping(FConnection), nullptr));
  // Num Lock has a key here but its bit is unknown, hence the default instead of 0.
  if (!mapping) return GlobalKeyDefaultNumLock;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
  const int perModifier = mapping->keycodes_per_modifier;
  // One row per modifier, from Shift to Mod5: a match in row 4 gives 16, which is Mod2.
  for (int modifier = 0; modifier < 8; ++modifier) {
    for (int i = 0; i < perModifier; ++i) {
      const xcb_keycode_t code = codes[modifier * perModifier + i];
      for (const std::uint8_t wanted : numLock) {
        // Unused slots of a row hold 0.
        if (code != 0 && code == wanted)
          return static_cast<std::uint16_t>(1U << static_cast<unsigned>(modifier));
      }
    }
  }
  return 0;
}

// The server compares modifiers exactly: a grab with aState 4 stays silent while Num Lock, at 16,
// makes the state 20.
TGlobalKeyGrab TX11GlobalKeyShell::Grab(std::uint8_t aCode, std::uint16_t aState) {
  const xcb_void_cookie_t cookie =
      xcb_grab_key_checked(FConnection, 1, FRoot, aState, aCode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  // Blocks until the server has answered; null means the grab was accepted.
  const TReply<xcb_generic_error_t> error(xcb_request_check(FConnection, cookie));
  if (!error) return TGlobalKeyGrab::Taken;
  return error->error_code == kBadAccess ? TGlobalKeyGrab::HeldByAnother : TGlobalKeyGrab::Failed;
}

void TX11GlobalKeyShell::Ungrab(std::uint8_t aCode, std::uint16_t aState) {
  xcb_ungrab_key(FConnection, aCode, FRoot, aState);
  // Without the flush the request could linger in xcb's output buffer and the key stay grabbed.
  xcb_flush(FConnection);
}

bool TX11GlobalKeyShell::KeyEventOf(const void* aEvent, bool& aPress, std::uint8_t& aCode,
                                    std::uint16_t& aState, std::uint32_t& aTime) const {
  const auto* generic = static_cast<const xcb_generic_event_t*>(aEvent);
  // The top bit marks events made by SendEvent and is not part of the type.
  const std::uint8_t type = generic->response_type & 0x7fU;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  // Press and release events share one layout.
  const auto* key = static_cast<const xcb_key_press_event_t*>(aEvent);
  // The output arguments stay untouched whenever false is returned.
  if (key->event != FRoot) return false;
  aPress = type == XCB_KEY_PRESS;
  aCode = key->detail;
  // The modifiers as they were just before this event, lock and pointer button bits included.
  aState = key->state;
  aTime = key->time;
  return true;
}

}  // namespace kyr::platform
