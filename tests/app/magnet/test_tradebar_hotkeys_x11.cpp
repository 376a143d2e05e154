// The bar's keyboard shortcuts pressed as a user presses them (xdotool on Xvfb with openbox): a
// shortcut acts like one click of its button, also while the size field has the focus; a key held
// down is one press; a hidden or switched-off button's shortcut does nothing; the settings file keeps
// them, and one that breaks the rules is left out. The "Shortcut..." item sets one through its dialog.
// Global shortcuts work while another program's window has the focus, and a combination another
// program holds is reported.
#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <xcb/xcb.h>

#include <memory>
#include <string>

#include "app/FBinanceTradeBar.h"
#include "app/FTradeBarHotkey.h"
#include "app/FTradeBarOrder.h"
#include "app/uTradeBarINIFiles.h"
#include "platform/ui/kyrUI_X11GlobalKeyShell.h"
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
  QStringList Reports;

 protected:
  void ShowInformationMessage(const QString& aText) override { Reports << aText; }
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

// Another program's window has the focus: the bar's global shortcut still clicks its button, once for a
// held key, while a shortcut the rules keep local (one modifier) stays with the bar.
TEST_F(TradeBarHotkeys, AGlobalShortcutWorksWithAnotherWindowFocused) {
  if (FindProgram("xmessage").empty()) GTEST_SKIP() << "xmessage is not installed";
  auto bar = StartBar(
      "[FRMCoinbaseTradeBar]\nGlobalHotkeys=1\n[Order1]\nHotkey=Ctrl+Alt+1\n[Order2]\nHotkey=Ctrl+2\n"
      "[btnCancelOpenOrders]\nHotkey=Ctrl+Shift+F7\n");
  EXPECT_TRUE(bar->mnuFormGlobalHotkeys->isChecked());
  EXPECT_TRUE(bar->GlobalHotkeysProblems().contains("Order2")) << bar->GlobalHotkeysProblems().toStdString();
  EXPECT_TRUE(bar->GlobalHotkeysProblems().contains("needs two modifiers"));
  EXPECT_FALSE(bar->GlobalHotkeysProblems().contains("Order1"));
  EXPECT_TRUE(bar->lblOrderStatus->text().contains("Order2")) << "reported at start, in the status line";

  TChild other(
      {FindProgram("xmessage"), "-geometry", "300x100+200+400", "-name", "kyrother", "another program"});
  std::string window;
  ASSERT_TRUE(WaitFor([&] {
    window = RunCommand("xdotool search --onlyvisible --classname kyrother 2>/dev/null | head -n 1");
    return !window.empty();
  }));
  RunCommand("xdotool mousemove 260 430 click 1 windowactivate --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(WaitFor([&] { return !bar->isActiveWindow(); }));
  ASSERT_EQ(RunCommand("xdotool getactivewindow"), std::to_string(std::stoul(window)));

  Press("ctrl+alt+1");
  EXPECT_EQ(bar->Clicks[bar->Order1], 1);
  Press("ctrl+shift+F7");
  EXPECT_EQ(bar->Clicks[bar->btnCancelOpenOrders], 1);
  RunCommand("xdotool keydown ctrl+alt+1 sleep 1 keyup ctrl+alt+1");
  WaitFor([] { return false; }, 300);
  EXPECT_EQ(bar->Clicks[bar->Order1], 2) << "a held key is one press";
  Press("ctrl+2");
  EXPECT_EQ(bar->Clicks[bar->Order2], 0) << "a local shortcut needs the bar's focus";
  EXPECT_FALSE(bar->isActiveWindow());
  // Hidden in the tray, the bar still answers.
  bar->hide();
  Press("ctrl+alt+1");
  EXPECT_EQ(bar->Clicks[bar->Order1], 3);
  bar->show();
  RunCommand("xdotool windowactivate --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(WaitFor([&] { return !bar->isActiveWindow(); }));

  // Turned off: the combination is the other program's again.
  bar->mnuFormGlobalHotkeys->trigger();
  EXPECT_FALSE(bar->mnuFormGlobalHotkeys->isChecked());
  EXPECT_NE(ReadFileText(FSettings).find("GlobalHotkeys=0"), std::string::npos) << ReadFileText(FSettings);
  Press("ctrl+alt+1");
  EXPECT_EQ(bar->Clicks[bar->Order1], 3);
}

// A combination another client has grabbed: turning global shortcuts on says so and names the
// button; the others are taken, and once the other client lets go the combination is the bar's.
TEST_F(TradeBarHotkeys, ACombinationAnotherProgramHoldsIsReported) {
  xcb_connection_t* rival = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(rival), 0);
  auto shell = std::make_unique<kyr::platform::TX11GlobalKeyShell>(rival);
  auto held = std::make_unique<kyr::platform::TGlobalKeyEngine>(*shell);
  ASSERT_EQ(held->Add(1, {'9', kyr::platform::GlobalKeyControl | kyr::platform::GlobalKeyAlt}),
            kyr::platform::TGlobalKeyGrab::Taken);

  auto bar = StartBar("[Order1]\nHotkey=Ctrl+Alt+9\n[Order3]\nHotkey=Ctrl+Alt+3\n");
  EXPECT_FALSE(bar->mnuFormGlobalHotkeys->isChecked());
  bar->mnuFormGlobalHotkeys->trigger();
  EXPECT_TRUE(bar->mnuFormGlobalHotkeys->isChecked());
  ASSERT_EQ(bar->Reports.size(), 1);
  EXPECT_TRUE(bar->Reports[0].contains("Order1: \"Ctrl+Alt+9\" is held by another program"))
      << bar->Reports[0].toStdString();
  EXPECT_FALSE(bar->Reports[0].contains("Order3"));
  EXPECT_EQ(bar->mnuFormGlobalHotkeys->text(), "Global Hotkeys (some not taken)");
  Press("ctrl+alt+3");
  EXPECT_EQ(bar->Clicks[bar->Order3], 1);

  held.reset();
  shell.reset();
  xcb_disconnect(rival);
  bar->mnuFormGlobalHotkeys->trigger();  // off
  bar->mnuFormGlobalHotkeys->trigger();  // on again
  EXPECT_EQ(bar->Reports.size(), 1) << bar->Reports.back().toStdString();
  EXPECT_TRUE(bar->GlobalHotkeysProblems().isEmpty());
  Press("ctrl+alt+9");
  EXPECT_EQ(bar->Clicks[bar->Order1], 1);
}

}  // namespace
