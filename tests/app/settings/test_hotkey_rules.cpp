// The rules a button's keyboard shortcut follows, on the text the settings file keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/uTradeBarHotkeys.h"

namespace tradebar {
namespace {

TEST(HotkeyRules, ParsesQtsPortableText) {
  TkyrHotkey key;
  ASSERT_TRUE(ParseHotkey("Ctrl+Shift+B", key));
  EXPECT_TRUE(key.Ctrl && key.Shift && !key.Alt && !key.Meta);
  EXPECT_EQ(key.Key, "B");
  // Ctrl and Shift are set and Alt and Meta are not, so the count is 2; the key itself is not
  // counted.
  EXPECT_EQ(key.Modifiers(), 2);
  // The plus sign is both separator and key: the first one ends "Ctrl", the second is the key, so
  // cutting at each plus would lose it.
  ASSERT_TRUE(ParseHotkey("Ctrl++", key));
  EXPECT_EQ(key.Key, "+");
  ASSERT_TRUE(ParseHotkey("alt+f5", key));
  EXPECT_TRUE(key.Alt);
  // Modifier names match in either case, but the key keeps the spelling it was given: "f5", not
  // "F5".
  EXPECT_EQ(key.Key, "f5");
  for (const char* bad : {"", "Ctrl+", "Hyper+1", "Ctrl+1, Ctrl+2"})
    EXPECT_FALSE(ParseHotkey(bad, key)) << bad;
}

TEST(HotkeyRules, TypingNeverPlacesAnOrderAndTwoButtonsNeverShareOne) {
  const std::vector<TkyrButtonHotkey> others{{"Buy now", "Ctrl+1"}, {"Cancel Orders", "Alt+Shift+C"}};
  struct Case {
    const char* Hotkey;
    const char* Refusal;  // a part of the sentence; empty: taken
  };
  // An empty shortcut is accepted, as none at all. The last "Ctrl+1" and "Alt+Shift+C" rows differ
  // from the entries above in case or modifier order and must still collide.
  const Case cases[] = {
      {"", ""},
      {"Ctrl+2", ""},
      {"Meta+S", ""},
      {"Alt+F5", ""},
      {"1", "needs Ctrl, Alt or Meta"},
      {"Shift+B", "needs Ctrl, Alt or Meta"},
      {"F5", "needs Ctrl, Alt or Meta"},
      {"Ctrl+1", "already the shortcut of \"Buy now\""},
      {"ctrl+1", "already the shortcut of \"Buy now\""},
      {"Shift+Alt+c", "already the shortcut of \"Cancel Orders\""},
      {"Ctrl+1, Ctrl+2", "not one key combination"},
  };
  for (const Case& c : cases) {
    const std::string refusal = CheckHotkey(c.Hotkey, others);
    // The empty case needs its own comparison: find("") succeeds at position 0 in whatever refusal
    // comes back, so the search below would pass for a wrongly refused shortcut.
    if (*c.Refusal == '\0') {
      EXPECT_EQ(refusal, "") << c.Hotkey;
    } else {
      EXPECT_NE(refusal.find(c.Refusal), std::string::npos) << c.Hotkey << ": " << refusal;
    }
  }
}

// Whatever window has the focus: one modifier with a key is what typing elsewhere sends.
TEST(HotkeyRules, AGlobalShortcutNeedsTwoModifiers) {
  struct Case {
    const char* Hotkey;
    bool Taken;
  };
  const Case cases[] = {
      {"", true},        {"Ctrl+Alt+1", true}, {"Ctrl+Shift+B", true},   {"Meta+Alt+F5", true},
      {"Ctrl+1", false}, {"Ctrl+B", false},    {"Alt+F5", false},        {"Meta+S", false},
      {"F5", false},     {"Ctrl+", false},     {"Ctrl+Alt+1, X", false},
  };
  for (const Case& c : cases) {
    const std::string refusal = CheckGlobalHotkey(c.Hotkey);
    EXPECT_EQ(refusal.empty(), c.Taken) << c.Hotkey << ": " << refusal;
  }
  // The table checks acceptance alone; this pins the reason given for a single modifier.
  EXPECT_NE(CheckGlobalHotkey("Ctrl+1").find("needs two modifiers"), std::string::npos);
}

}  // namespace
}  // namespace tradebar
