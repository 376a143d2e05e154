// Global shortcuts without a display: key names to keysyms, the lock variants grabbed, a combination
// another program holds given back whole, and the presses the engine passes on (a held key once).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/ui/kyrUI_GlobalKeys.h"

namespace kyr::platform {
namespace {

class TFakeShell : public IGlobalKeyShell {
 public:
  std::uint16_t NumLock = GlobalKeyDefaultNumLock;
  std::set<std::pair<std::uint8_t, std::uint16_t>> Grabs;
  std::set<std::pair<std::uint8_t, std::uint16_t>> HeldElsewhere;

  std::uint16_t NumLockMask() override { return NumLock; }
  std::vector<std::uint8_t> KeyCodes(std::uint32_t aKeySym) override {
    // "1" on key 10, "a" on key 38, F5 on key 71; nothing else.
    if (aKeySym == '1') return {10};
    if (aKeySym == 'a') return {38};
    if (aKeySym == 0xffc2) return {71};
    return {};
  }
  TGlobalKeyGrab Grab(std::uint8_t aCode, std::uint16_t aState) override {
    if (HeldElsewhere.count({aCode, aState}) != 0) return TGlobalKeyGrab::HeldByAnother;
    Grabs.insert({aCode, aState});
    return TGlobalKeyGrab::Taken;
  }
  void Ungrab(std::uint8_t aCode, std::uint16_t aState) override { Grabs.erase({aCode, aState}); }
};

constexpr std::uint16_t kCtrlAlt = GlobalKeyControl | GlobalKeyAlt;

TEST(GlobalKeyRules, KeyNamesBecomeKeySyms) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"1", '1'},      {"B", 'b'},      {"b", 'b'},       {"+", '+'},      {"F1", 0xffbe},
      {"F12", 0xffc9}, {"F35", 0xffe0}, {"PgUp", 0xff55}, {"Del", 0xffff}, {"Space", ' '},
      {"F0", 0},       {"F36", 0},      {"Fx", 0},        {"Nothing", 0},  {"", 0}};
  for (const auto& [name, keysym] : cases) EXPECT_EQ(GlobalKeySym(name), keysym) << name;
}

TEST(GlobalKeyRules, EveryLockVariantIsGrabbedAndGivenBack) {
  TFakeShell shell;
  {
    TGlobalKeyEngine engine(shell);
    EXPECT_EQ(engine.Add(1, {'1', kCtrlAlt}), TGlobalKeyGrab::Taken);
    const std::uint16_t num = GlobalKeyDefaultNumLock;
    const std::set<std::pair<std::uint8_t, std::uint16_t>> expected{{10, kCtrlAlt},
                                                                    {10, kCtrlAlt | GlobalKeyLock},
                                                                    {10, kCtrlAlt | num},
                                                                    {10, kCtrlAlt | num | GlobalKeyLock}};
    EXPECT_EQ(shell.Grabs, expected);
    EXPECT_EQ(engine.Add(2, {'z', kCtrlAlt}), TGlobalKeyGrab::NoSuchKey);
  }
  EXPECT_TRUE(shell.Grabs.empty()) << "the engine gives its grabs back when it goes";
  // A server without Num Lock: the Caps Lock variant only.
  shell.NumLock = 0;
  TGlobalKeyEngine engine(shell);
  EXPECT_EQ(engine.Add(1, {'a', kCtrlAlt}), TGlobalKeyGrab::Taken);
  EXPECT_EQ(shell.Grabs.size(), 2U);
}

TEST(GlobalKeyRules, ACombinationHeldElsewhereIsReportedAndNothingOfItKept) {
  TFakeShell shell;
  // Another program holds it only with Num Lock on: the press would work half the time.
  shell.HeldElsewhere.insert({10, kCtrlAlt | GlobalKeyDefaultNumLock});
  TGlobalKeyEngine engine(shell);
  EXPECT_EQ(engine.Add(1, {'1', kCtrlAlt}), TGlobalKeyGrab::HeldByAnother);
  EXPECT_TRUE(shell.Grabs.empty());
  EXPECT_EQ(engine.KeyEvent(true, 10, kCtrlAlt, 100), -1);
  EXPECT_EQ(engine.Add(2, {0xffc2, kCtrlAlt}), TGlobalKeyGrab::Taken);
  EXPECT_EQ(shell.Grabs.size(), 4U);
}

TEST(GlobalKeyRules, APressIsPassedOnOnceWhateverTheLocks) {
  TFakeShell shell;
  TGlobalKeyEngine engine(shell);
  ASSERT_EQ(engine.Add(7, {'1', kCtrlAlt}), TGlobalKeyGrab::Taken);
  ASSERT_EQ(engine.Add(8, {'1', kCtrlAlt | GlobalKeyShift}), TGlobalKeyGrab::Taken);
  const std::uint16_t locks = GlobalKeyLock | GlobalKeyDefaultNumLock;
  EXPECT_EQ(engine.KeyEvent(true, 10, kCtrlAlt | locks, 100), 7);
  EXPECT_EQ(engine.KeyEvent(true, 10, kCtrlAlt | locks, 130), -1) << "repeat while held";
  EXPECT_EQ(engine.KeyEvent(false, 10, kCtrlAlt, 160), -1);
  // Without detectable auto-repeat a held key is a release and a press at one time.
  EXPECT_EQ(engine.KeyEvent(true, 10, kCtrlAlt, 160), -1);
  EXPECT_EQ(engine.KeyEvent(false, 10, kCtrlAlt, 300), -1);
  EXPECT_EQ(engine.KeyEvent(true, 10, kCtrlAlt | GlobalKeyShift | 0x100, 400), 8) << "a mouse button down";
  EXPECT_EQ(engine.KeyEvent(false, 10, kCtrlAlt, 420), -1);
  EXPECT_EQ(engine.KeyEvent(true, 10, GlobalKeyControl, 500), -1) << "another combination";
  engine.Clear();
  EXPECT_EQ(engine.KeyEvent(true, 10, kCtrlAlt, 600), -1);
}

}  // namespace
}  // namespace kyr::platform
