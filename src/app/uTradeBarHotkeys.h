// The rules for the bar's keyboard shortcuts, on the key-sequence text the settings file keeps (Qt's
// portable form, "Ctrl+1", "Ctrl+Shift+B"). A shortcut places an order, so typing must never place
// one by accident: it needs Ctrl, Alt or Meta, and two buttons never share one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tradebar {

// One key combination split into its modifiers and its key.
struct TkyrHotkey {
  bool Ctrl = false;
  bool Shift = false;
  bool Alt = false;
  bool Meta = false;
  std::string Key;  // "1", "B", "F5", "+"

  int Modifiers() const { return int{Ctrl} + int{Shift} + int{Alt} + int{Meta}; }
};

// The combination of aText; false for an empty text, more than one combination ("Ctrl+1, Ctrl+2"),
// an unknown modifier or a missing key.
bool ParseHotkey(std::string_view aText, TkyrHotkey& aHotkey);

// Another button's shortcut: the button's caption and its shortcut as kept.
struct TkyrButtonHotkey {
  std::string Button;
  std::string Hotkey;
};

// A shortcut the bar takes while it has the focus, for a button among others (aOthers). Empty when
// aText is allowed (an empty text is: no shortcut); otherwise the sentence saying why not.
std::string CheckHotkey(std::string_view aText, const std::vector<TkyrButtonHotkey>& aOthers);

// A shortcut that works whatever window has the focus: typing in another program must never send
// it, so it needs two modifiers or more (never Ctrl with a digit or letter alone). Empty when aText
// is allowed (or empty); otherwise the sentence saying why not.
std::string CheckGlobalHotkey(std::string_view aText);

}  // namespace tradebar
