/*
 * Turns named key combinations into grabs on the X server and key events back into the caller's
 * numbers. Add looks up the key code, grabs it once for each lock state from GlobalKeyGrabStates
 * and records the combination; KeyEvent strips those same lock bits again before it searches the
 * recorded ones. Both sides must therefore agree on the Num Lock bit, which is asked for once, at
 * the first Add.
 */
#include "platform/ui/kyrUI_GlobalKeys.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace kyr::platform {

namespace {

// Rows are searched by name in turn, so their order does not matter.
struct TNamedKey {
  std::string_view Name;
  std::uint32_t KeySym;
};

// The names of the portable key-sequence text for keys that are not one character, and their keysyms.
constexpr std::array<TNamedKey, 16> kNamedKeys{{{"Space", 0x0020},
                                                {"Esc", 0xff1b},
                                                {"Tab", 0xff09},
                                                {"Backspace", 0xff08},
                                                {"Return", 0xff0d},
                                                {"Enter", 0xff8d},
                                                {"Ins", 0xff63},
                                                {"Del", 0xffff},
                                                {"Home", 0xff50},
                                                {"End", 0xff57},
                                                {"PgUp", 0xff55},
                                                {"PgDown", 0xff56},
                                                {"Left", 0xff51},
                                                {"Up", 0xff52},
                                                {"Right", 0xff53},
                                                {"Down", 0xff54}}};

// Passing both ends makes names of different length unequal. The casts matter because std::tolower
// is undefined for a negative char.
bool SameName(std::string_view aLeft, std::string_view aRight) {
  return std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), aRight.end(), [](char aL, char aR) {
    return std::tolower(static_cast<unsigned char>(aL)) == std::tolower(static_cast<unsigned char>(aR));
  });
}

}  // namespace

std::uint32_t GlobalKeySym(std::string_view aKey) {
  if (aKey.size() == 1) {
    const auto c = static_cast<unsigned char>(aKey.front());
    // Latin-1 keysyms are the characters' codes; a letter's key is named by its small letter.
    if (c >= 0x20 && c < 0x7f) return std::tolower(c);
    // Control characters and bytes from 0x7f up have no key here.
    return 0;
  }
  for (const TNamedKey& named : kNamedKeys) {
    if (SameName(aKey, named.Name)) return named.KeySym;
  }
  // A lone "F" was already answered above as the letter.
  if (aKey.size() >= 2 && (aKey.front() == 'F' || aKey.front() == 'f')) {
    int number = 0;
    for (const char c : aKey.substr(1)) {
      if (c < '0' || c > '9') return 0;
      number = number * 10 + (c - '0');
      // Checked after each digit, so a long run of digits cannot overflow number. F5 gives 0xffbe
      // + 4 = 0xffc2; F0 drops through to the 0 at the end.
      if (number > 35) return 0;
    }
    if (number >= 1) return 0xffbe + static_cast<std::uint32_t>(number - 1);
  }
  return 0;
}

std::vector<std::uint16_t> GlobalKeyGrabStates(std::uint16_t aModifiers, std::uint16_t aNumLock) {
  std::vector<std::uint16_t> states{aModifiers, static_cast<std::uint16_t>(aModifiers | GlobalKeyLock)};
  // A Num Lock bit that is absent, equal to Caps Lock or already among the modifiers would only
  // repeat states. For Control (0x04) with Num Lock on 0x10 the result is 0x04, 0x06, 0x14 and
  // 0x16.
  if (aNumLock != 0 && aNumLock != GlobalKeyLock && (aModifiers & aNumLock) == 0) {
    states.push_back(static_cast<std::uint16_t>(aModifiers | aNumLock));
    states.push_back(static_cast<std::uint16_t>(aModifiers | aNumLock | GlobalKeyLock));
  }
  return states;
}

TGlobalKeyGrab TGlobalKeyEngine::Add(int aId, const TGlobalKey& aKey) {
  if (!FNumLockKnown) {
    FNumLock = FShell.NumLockMask();
    FNumLockKnown = true;
  }
  const std::vector<std::uint8_t> codes =
      aKey.KeySym != 0 ? FShell.KeyCodes(aKey.KeySym) : std::vector<std::uint8_t>{};
  if (codes.empty()) return TGlobalKeyGrab::NoSuchKey;
  // The first key that makes the keysym is the one a user presses; others (a keypad's) stay free.
  const std::uint8_t code = codes.front();
  // Holds this call's grabs until all have succeeded; only then do they join FGrabs, so a failed
  // Add leaves the earlier combinations untouched.
  std::vector<std::pair<std::uint8_t, std::uint16_t>> taken;
  for (const std::uint16_t state : GlobalKeyGrabStates(aKey.Modifiers, FNumLock)) {
    const TGlobalKeyGrab result = FShell.Grab(code, state);
    if (result != TGlobalKeyGrab::Taken) {
      for (const auto& [grabbedCode, grabbedState] : taken) FShell.Ungrab(grabbedCode, grabbedState);
      return result;
    }
    taken.emplace_back(code, state);
  }
  FGrabs.insert(FGrabs.end(), taken.begin(), taken.end());
  FKeys.push_back({code, aKey.Modifiers, aId});
  return TGlobalKeyGrab::Taken;
}

// The destructor runs this as well, so the shell must outlive the engine. The Num Lock bit stays
// known for a later Add.
void TGlobalKeyEngine::Clear() {
  for (const auto& [code, state] : FGrabs) FShell.Ungrab(code, state);
  FGrabs.clear();
  FKeys.clear();
  FHeld.clear();
  FReleased.clear();
}

int TGlobalKeyEngine::KeyEvent(bool aPress, std::uint8_t aCode, std::uint16_t aState, std::uint32_t aTime) {
  if (!aPress) {
    FHeld.erase(aCode);
    // Kept so that a press bearing the same time can be told from a new one.
    FReleased[aCode] = aTime;
    return -1;
  }
  // A held key repeats as presses alone, or (without detectable auto-repeat) as a release and a
  // press at the same time: either way it is one press.
  const bool repeat = FHeld.count(aCode) != 0 || (FReleased.count(aCode) != 0 && FReleased[aCode] == aTime);
  // Marked as held even for a repeat, since the release before it has just cleared the mark. Press
  // at 100, release and press at 600: the first returns the number, the second -1.
  FHeld.insert(aCode);
  if (repeat) return -1;
  const auto locks = static_cast<std::uint16_t>(GlobalKeyLock | FNumLock);
  // The low eight bits are the modifiers; the higher ones carry pointer buttons and the keyboard
  // group. State 0x16 with Num Lock on 0x10 becomes 0x04, plain Control. Another modifier held as
  // well stays in and prevents a match.
  const auto modifiers = static_cast<std::uint16_t>(aState & ~locks & 0xffU);
  for (const TGrabbed& key : FKeys) {
    if (key.Code == aCode && key.Modifiers == modifiers) return key.Id;
  }
  return -1;
}

}  // namespace kyr::platform
