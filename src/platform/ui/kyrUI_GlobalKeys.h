#pragma once
// Keyboard shortcuts that work whatever window has the focus. On X11 a client grabs a key combination
// on the root window; the server then sends that combination to it alone. A grab matches the modifier
// state exactly, so Caps Lock and Num Lock, which are modifiers too, need grabs of their own. Another
// client may hold the combination already (BadAccess): that is reported, never taken for success.
// The rules and the engine here know no toolkit; the X11 calls live behind IGlobalKeyShell.

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace kyr::platform {

// Modifier bits of an X key event's state.
constexpr std::uint16_t GlobalKeyShift = 1U << 0U;
constexpr std::uint16_t GlobalKeyLock = 1U << 1U;  // Caps Lock
constexpr std::uint16_t GlobalKeyControl = 1U << 2U;
constexpr std::uint16_t GlobalKeyAlt = 1U << 3U;   // Mod1
constexpr std::uint16_t GlobalKeyMeta = 1U << 6U;  // Mod4, the "Windows" key
// Where Num Lock usually sits when the server's modifier map does not say.
constexpr std::uint16_t GlobalKeyDefaultNumLock = 1U << 4U;  // Mod2

// One combination: an X keysym and the modifiers that must be down (Shift, Control, Alt, Meta).
struct TGlobalKey {
  std::uint32_t KeySym = 0;
  std::uint16_t Modifiers = 0;
};

// The keysym of a key named as a portable key-sequence text names it ("1", "B", "F5", "PgUp", "+");
// 0 for a name without one.
std::uint32_t GlobalKeySym(std::string_view aKey);

// The modifier states to grab for aModifiers so that Caps Lock and Num Lock do not matter.
std::vector<std::uint16_t> GlobalKeyGrabStates(std::uint16_t aModifiers, std::uint16_t aNumLock);

enum class TGlobalKeyGrab : std::uint8_t {
  Taken,
  HeldByAnother,  // another program has the combination (the server answered BadAccess)
  NoSuchKey,      // the keyboard has no key for the keysym
  Failed,         // any other error
};

class IGlobalKeyShell {
 public:
  virtual ~IGlobalKeyShell() = default;
  // The modifier bit of Num Lock on this server (0: none).
  virtual std::uint16_t NumLockMask() = 0;
  // The key codes that produce aKeySym (at any level); empty when none does.
  virtual std::vector<std::uint8_t> KeyCodes(std::uint32_t aKeySym) = 0;
  virtual TGlobalKeyGrab Grab(std::uint8_t aCode, std::uint16_t aState) = 0;
  virtual void Ungrab(std::uint8_t aCode, std::uint16_t aState) = 0;
};

// The grabs of a set of combinations, each under the caller's number, and the presses they bring.
class TGlobalKeyEngine {
 public:
  explicit TGlobalKeyEngine(IGlobalKeyShell& aShell) : FShell(aShell) {}
  ~TGlobalKeyEngine() { Clear(); }
  TGlobalKeyEngine(const TGlobalKeyEngine&) = delete;
  TGlobalKeyEngine& operator=(const TGlobalKeyEngine&) = delete;

  // Grabs aKey for aId, with every lock variant. Anything short of all of them is given back at
  // once: a combination that works only while Num Lock is off would look broken, not taken.
  TGlobalKeyGrab Add(int aId, const TGlobalKey& aKey);
  // Gives back every grab.
  void Clear();
  bool Empty() const { return FKeys.empty(); }

  // A key event on the root window; the number of the combination pressed, or -1 for a release, a
  // key the server repeats while it is held, or a combination that is not ours.
  int KeyEvent(bool aPress, std::uint8_t aCode, std::uint16_t aState, std::uint32_t aTime);

 private:
  struct TGrabbed {
    std::uint8_t Code;
    std::uint16_t Modifiers;
    int Id;
  };
  IGlobalKeyShell& FShell;
  std::uint16_t FNumLock = 0;
  bool FNumLockKnown = false;
  std::vector<TGrabbed> FKeys;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> FGrabs;  // every state grabbed, to give back
  std::set<std::uint8_t> FHeld;                                // pressed and not yet released
  std::map<std::uint8_t, std::uint32_t> FReleased;             // the time of each key's last release
};

}  // namespace kyr::platform
