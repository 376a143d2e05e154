/*
 * Splits shortcut text into modifiers and a key, and decides whether a shortcut is allowed. Both
 * checks pass an empty text as "no shortcut" and send the rest through ParseHotkey. CheckHotkey
 * then wants a modifier other than Shift and no clash with another button, while CheckGlobalHotkey
 * wants two modifiers. Nothing is kept between calls.
 */
#include "app/uTradeBarHotkeys.h"

#include <algorithm>
#include <cctype>

namespace tradebar {

namespace {

bool SameText(std::string_view aLeft, std::string_view aRight) {
  return aLeft.size() == aRight.size() &&
         std::equal(aLeft.begin(), aLeft.end(), aRight.begin(), [](char aL, char aR) {
           // std::tolower is undefined for negative values, hence the casts.
           return std::tolower(static_cast<unsigned char>(aL)) ==
                  std::tolower(static_cast<unsigned char>(aR));
         });
}

// Two texts for the same combination ("ctrl+shift+b" and "Shift+Ctrl+B") are one shortcut.
bool SameHotkey(const TkyrHotkey& aLeft, const TkyrHotkey& aRight) {
  return aLeft.Ctrl == aRight.Ctrl && aLeft.Shift == aRight.Shift && aLeft.Alt == aRight.Alt &&
         aLeft.Meta == aRight.Meta && SameText(aLeft.Key, aRight.Key);
}

}  // namespace

bool ParseHotkey(std::string_view aText, TkyrHotkey& aHotkey) {
  // Modifiers are filled in as they are found, so after a false result aHotkey may be half filled.
  aHotkey = {};
  if (aText.empty() || aText.find(", ") != std::string_view::npos) return false;
  while (true) {
    const std::size_t plus = aText.find('+');
    // The key is what follows the last modifier; "+" itself may be the key ("Ctrl++").
    if (plus == std::string_view::npos || plus + 1 == aText.size()) break;
    const std::string_view modifier = aText.substr(0, plus);
    if (SameText(modifier, "Ctrl")) {
      aHotkey.Ctrl = true;
    } else if (SameText(modifier, "Shift")) {
      aHotkey.Shift = true;
    } else if (SameText(modifier, "Alt")) {
      aHotkey.Alt = true;
    } else if (SameText(modifier, "Meta")) {
      aHotkey.Meta = true;
    } else {
      return false;
    }
    // "Ctrl+Shift+B" leaves "Shift+B", then "B". "Ctrl++" leaves "+", which ends the loop as the
    // key.
    aText.remove_prefix(plus + 1);
  }
  // What is left is the key alone: "+" itself, or a name without one ("Ctrl+" names no key).
  if (aText.empty() || (aText.size() > 1 && aText.find('+') != std::string_view::npos)) return false;
  aHotkey.Key = std::string(aText);
  return true;
}

std::string CheckHotkey(std::string_view aText, const std::vector<TkyrButtonHotkey>& aOthers) {
  if (aText.empty()) return {};
  TkyrHotkey hotkey;
  if (!ParseHotkey(aText, hotkey)) return "\"" + std::string(aText) + "\" is not one key combination.";
  // Shift does not count here, since Shift with a letter is ordinary typing.
  if (!hotkey.Ctrl && !hotkey.Alt && !hotkey.Meta) {
    return "\"" + std::string(aText) + "\" needs Ctrl, Alt or Meta: typing alone must never place an order.";
  }
  for (const TkyrButtonHotkey& other : aOthers) {
    TkyrHotkey taken;
    // A kept text that does not parse cannot clash. The button being edited must not be in
    // aOthers, or its own shortcut counts as taken.
    if (ParseHotkey(other.Hotkey, taken) && SameHotkey(hotkey, taken))
      return "\"" + std::string(aText) + "\" is already the shortcut of \"" + other.Button + "\".";
  }
  return {};
}

std::string CheckGlobalHotkey(std::string_view aText) {
  if (aText.empty()) return {};
  TkyrHotkey hotkey;
  if (!ParseHotkey(aText, hotkey)) return "\"" + std::string(aText) + "\" is not one key combination.";
  // Shift counts here, so Ctrl+Shift+B passes. Clashes between buttons are left to CheckHotkey.
  if (hotkey.Modifiers() < 2) {
    return "\"" + std::string(aText) +
           "\" needs two modifiers to work in every window (e.g. Ctrl+Alt+1): other programs take one "
           "modifier with a key as typing.";
  }
  return {};
}

}  // namespace tradebar
