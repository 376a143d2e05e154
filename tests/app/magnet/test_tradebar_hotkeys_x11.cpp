// The bar's keyboard shortcuts pressed as a user presses them (xdotool on Xvfb with openbox): a
// shortcut acts like one click of its button, also while the size field has the focus; a key held
// down is one press; a hidden or switched-off button's shortcut does nothing; the settings file keeps
// them, and one that breaks the rules is left out. The "Shortcut..." item sets one through its dialog.
#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <string>

#include "app/FBinanceTradeBar.h"
#include "app/FTradeBarHotkey.h"
#include "app/FTradeBarOrder.h"
#include "app/uTradeBarINIFiles.h"
#include "settings_test_support.h"
#include "x11_desktop.h"

namespace {

using namespace kyrtest::x11;  // NOLINT(google-build-using-namespace)
using tradebar::TFRMCoinbaseTradeBar;
using tradebar::testing::ReadFileText;
using tradebar::testing::TTempFolder;
using tradebar::testing::WriteFileText;

// The Binance bar without its login; its buttons' own handlers are replaced by counters, so that a
// press is seen without an exchange.
class THotkeyBar : public TFRMCoinbaseTradeBar {
 public:
  THotkeyBar() : TFRMCoinbaseTradeBar(nullptr, false) {
    for (QToolButton* button : {Order1, Order2, Order3, btnCancelOpenOrders}) {
      QObject::disconnect(button, &QToolButton::clicked, this, nullptr);
      QObject::connect(button, &QToolButton::clicked, this, [this, button] { ++Clicks[button]; });
    }
  }
  using TFRMCoinbaseTradeBar::Hotkey;
  std::map<QToolButton*, int> Clicks;
};

class TradeBarHotkeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TX11Desktop::Start({"openbox", "--sm-disable"}, "1280x800x24"); }
  static void TearDownTestSuite() { TX11Desktop::Stop(); }
  void SetUp() override {
    TX11Desktop::Check("0, 0, 1280, 800");
    if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  }

  std::unique_ptr<THotkeyBar> StartBar(const std::string& aSettings) {
    WriteFileText(FSettings, aSettings);
    tradebar::SetTradeBarINIFilePath(FSettings);
    auto bar = std::make_unique<THotkeyBar>();
    bar->show();
    EXPECT_TRUE(WaitFor([&] { return bar->windowHandle() != nullptr && bar->windowHandle()->isExposed(); }));
    // The user clicks into the size field, as before typing a size.
    const QPoint field = bar->txtSize->mapToGlobal(bar->txtSize->rect().center());
    RunCommand("xdotool mousemove " + std::to_string(field.x()) + " " + std::to_string(field.y()) +
               " click 1");
    EXPECT_TRUE(WaitFor([&] { return bar->isActiveWindow() && bar->txtSize->hasFocus(); }));
    return bar;
  }

  static void Press(const std::string& aKeys) {
    RunCommand("xdotool key --clearmodifiers " + aKeys);
    WaitFor([] { return false; }, 300);
  }

  TTempFolder FFolder;
  std::filesystem::path FSettings = FFolder.Path() / "tradebar.ini";
};

TEST_F(TradeBarHotkeys, AShortcutIsOneClickOfAButtonThatCanBeClicked) {
  auto bar = StartBar(
      "[Order1]\nHotkey=Ctrl+1\n[Order2]\nHotkey=Ctrl+2\nVisible=0\n[Order3]\nHotkey=Ctrl+3\nEnabled=0\n"
      "[btnCancelOpenOrders]\nHotkey=Alt+Shift+C\n");
  Press("ctrl+1");
  EXPECT_EQ(bar->Clicks[bar->Order1], 1);
  EXPECT_EQ(bar->txtSize->text(), "0.00");  // nothing typed into the field
  Press("alt+shift+c");
  EXPECT_EQ(bar->Clicks[bar->btnCancelOpenOrders], 1);
  // Held down for a while: the key repeats, the order does not.
  RunCommand("xdotool keydown ctrl+1 sleep 1 keyup ctrl+1");
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(bar->Clicks[bar->Order1], 2);
  Press("ctrl+2");
  Press("ctrl+3");
  EXPECT_EQ(bar->Clicks[bar->Order2], 0);  // hidden
  EXPECT_EQ(bar->Clicks[bar->Order3], 0);  // switched off
  // A busy button (its request running) does nothing either.
  bar->Order1->setEnabled(false);
  Press("ctrl+1");
  EXPECT_EQ(bar->Clicks[bar->Order1], 2);
}

TEST_F(TradeBarHotkeys, AShortcutAgainstTheRulesInTheFileIsLeftOut) {
  auto bar = StartBar("[Order1]\nHotkey=1\n[Order2]\nHotkey=Ctrl+5\n[Order3]\nHotkey=ctrl+5\n");
  EXPECT_EQ(bar->Hotkey(bar->Order1), "");
  EXPECT_EQ(bar->Hotkey(bar->Order2), "Ctrl+5");
  EXPECT_EQ(bar->Hotkey(bar->Order3), "");  // the first button keeps it
  Press("1");
  EXPECT_TRUE(bar->txtSize->text().contains('1'))
      << bar->txtSize->text().toStdString();  // typed, not an order
  EXPECT_EQ(bar->Clicks[bar->Order1], 0);
  Press("ctrl+5");
  EXPECT_EQ(bar->Clicks[bar->Order2], 1);
  EXPECT_EQ(bar->Clicks[bar->Order3], 0);
}

// The button's drop-down: "Shortcut..." refuses a combination another button has, with the reason,
// then takes another one; the settings file keeps it and the new shortcut works at once.
TEST_F(TradeBarHotkeys, TheShortcutItemSetsOneThroughItsDialog) {
  auto bar = StartBar("[Order1]\nHotkey=Ctrl+1\n");
  int step = 0;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<tradebar::TFRMTradeBarHotkey*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    if (step == 0) {
      dialog->edtHotkey->setKeySequence(QKeySequence("Ctrl+1"));
      dialog->btnOk->click();
      EXPECT_TRUE(dialog->lblHotkeyError->isVisible());
      EXPECT_TRUE(dialog->lblHotkeyError->text().contains("already the shortcut of"))
          << dialog->lblHotkeyError->text().toStdString();
      step = 1;
    } else {
      dialog->edtHotkey->setKeySequence(QKeySequence("Ctrl+Alt+7"));
      dialog->btnOk->click();
      answer.stop();
    }
  });
  answer.start(20);
  // The item acts on the button the mouse last entered.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(bar->btnCancelOpenOrders, &enter);
  emit bar->popupMenuOrders->aboutToShow();
  bar->mnuButtonShortcut->trigger();
  EXPECT_EQ(bar->Hotkey(bar->btnCancelOpenOrders), "Ctrl+Alt+7");
  EXPECT_NE(ReadFileText(FSettings).find("[btnCancelOpenOrders]\nHotkey=Ctrl+Alt+7"), std::string::npos)
      << ReadFileText(FSettings);
  bar->activateWindow();
  WaitFor([&] { return bar->isActiveWindow(); });
  Press("ctrl+alt+7");
  EXPECT_EQ(bar->Clicks[bar->btnCancelOpenOrders], 1);
}

// "Edit Order": the editor's shortcut field refuses Cancel Orders' shortcut, takes another one, and the
// bar answers to it at once.
TEST_F(TradeBarHotkeys, TheOrderEditorSetsTheButtonsShortcut) {
  auto bar = StartBar("[Order1]\nDescription=Buy\nOrderType=1\n[btnCancelOpenOrders]\nHotkey=Ctrl+Shift+X\n");
  int step = 0;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* editor = qobject_cast<tradebar::TFRMTradeBarOrder*>(QApplication::activeModalWidget());
    if (editor == nullptr) return;
    editor->edtHotkey->setKeySequence(QKeySequence(step == 0 ? "Ctrl+Shift+X" : "Ctrl+Alt+8"));
    editor->btnOk->click();
    if (step++ == 0) {
      EXPECT_TRUE(editor->isVisible());
      EXPECT_TRUE(editor->lblError->text().contains("Cancel Orders"))
          << editor->lblError->text().toStdString();
    } else {
      answer.stop();
    }
  });
  answer.start(20);
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(bar->Order1, &enter);
  emit bar->popupMenuOrders->aboutToShow();
  bar->mnuEditOrder->trigger();
  EXPECT_EQ(step, 2);
  EXPECT_EQ(bar->Hotkey(bar->Order1), "Ctrl+Alt+8");
  EXPECT_NE(ReadFileText(FSettings).find("Hotkey=Ctrl+Alt+8"), std::string::npos) << ReadFileText(FSettings);
  bar->activateWindow();
  WaitFor([&] { return bar->isActiveWindow(); });
  Press("ctrl+alt+8");
  EXPECT_EQ(bar->Clicks[bar->Order1], 1);
  EXPECT_EQ(bar->Clicks[bar->btnCancelOpenOrders], 0);
}

}  // namespace
