// The trade bar window itself docked on a real X desktop (Xvfb with an EWMH window manager): a column
// on the left and right edges, a strip that fits the row at the top, stay-on-top kept when undocked,
// the floating place kept in the settings file and clamped into the screen, auto-hide from the window
// menu, and the tray icon's tooltip and menu. Built once per window manager and scale (KYR_DOCK_WM,
// KYR_DOCK_SCALE): the work area is read in the X server's pixels, the bar's geometry in Qt's.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QToolButton>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "app/FBinanceTradeBar.h"
#include "app/uTradeBarINIFiles.h"
#include "settings_test_support.h"
#include "x11_desktop.h"

#ifndef KYR_DOCK_WM
#define KYR_DOCK_WM "openbox"
#endif
#ifndef KYR_DOCK_SCALE
#define KYR_DOCK_SCALE 1
#endif
#ifndef KYR_DOCK_SUITE
#define KYR_DOCK_SUITE TradeBarDocking
#endif

namespace {

using namespace kyrtest::x11;  // NOLINT(google-build-using-namespace)
using tradebar::TAppBarEdge;
using tradebar::TFRMCoinbaseTradeBar;
using tradebar::testing::ReadFileText;
using tradebar::testing::TTempFolder;
using tradebar::testing::WriteFileText;

// Xvfb's screen in device pixels: 1280 x 800 Qt pixels at any scale.
constexpr int kScale = KYR_DOCK_SCALE;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

std::string Area(int aLeft, int aTop, int aWidth, int aHeight) {
  std::ostringstream text;
  text << aLeft * kScale << ", " << aTop * kScale << ", " << aWidth * kScale << ", " << aHeight * kScale;
  return text.str();
}

std::string WindowState(const QWidget& aWindow) {
  return RunCommand("xprop -id " + Hex(aWindow.winId()) + " _NET_WM_STATE");
}

// The Binance bar as the program makes it, without its login.
class TDockingBar : public TFRMCoinbaseTradeBar {
 public:
  TDockingBar() : TFRMCoinbaseTradeBar(nullptr, false) {}
};

bool Above(const QWidget& aWindow) {
  return WindowState(aWindow).find("_NET_WM_STATE_ABOVE") != std::string::npos;
}

class KYR_DOCK_SUITE : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kScale != 1) ::setenv("QT_SCALE_FACTOR", std::to_string(kScale).c_str(), 1);
    const std::string screen =
        std::to_string(kWidth * kScale) + "x" + std::to_string(kHeight * kScale) + "x24";
    const std::string wm = KYR_DOCK_WM;
    std::vector<std::string> command{wm};
    if (wm == "openbox") {
      command.emplace_back("--sm-disable");
    } else if (wm == "fluxbox") {
      // Without its own tool bar, which would take a strip of the screen for itself.
      FWindowManagerConfig = std::make_unique<TTempFolder>();
      const std::filesystem::path rc = FWindowManagerConfig->Path() / "fluxbox-init";
      WriteFileText(rc, "session.screen0.toolbar.visible: false\nsession.screen0.slit.autoHide: true\n");
      command.insert(command.end(), {"-rc", rc.string()});
    }
    TX11Desktop::Start(command, screen);
  }
  static void TearDownTestSuite() {
    TX11Desktop::Stop();
    FWindowManagerConfig.reset();
  }
  static inline std::unique_ptr<TTempFolder> FWindowManagerConfig;

  void SetUp() override { TX11Desktop::Check(Area(0, 0, kWidth, kHeight)); }
  void TearDown() override { QCoreApplication::processEvents(); }

  // The bar as the program starts it (without the login), from the settings written first.
  std::unique_ptr<TDockingBar> StartBar(const std::string& aWindowSection = "") {
    WriteFileText(FSettings, "[FRMCoinbaseTradeBar]\nSize=0.01\n" + aWindowSection);
    tradebar::SetTradeBarINIFilePath(FSettings);
    auto bar = std::make_unique<TDockingBar>();
    bar->show();
    EXPECT_TRUE(WaitFor([&] { return bar->windowHandle() != nullptr && bar->windowHandle()->isExposed(); }));
    return bar;
  }

  // The bar lies wholly inside the screen.
  static bool InsideScreen(const QWidget& aBar) {
    return QRect(0, 0, kWidth, kHeight).contains(aBar.geometry());
  }

  TTempFolder FFolder;
  std::filesystem::path FSettings = FFolder.Path() / "tradebar.ini";
};

// Left and right: a column narrower than a third of the screen, inside it, its controls one under the
// other, and the work area loses exactly the column's width; at the top the strip is the row's height.
TEST_F(KYR_DOCK_SUITE, EveryEdgeReservesExactlyTheBarsStripAndTheBarLiesInsideTheScreen) {
  auto bar = StartBar();
  ASSERT_TRUE(bar->CanDock());
  for (const TAppBarEdge edge : {TAppBarEdge::abeLeft, TAppBarEdge::abeRight}) {
    bar->SetEdge(edge);
    const int width = bar->GetAppbarWidth();
    EXPECT_LT(width, kWidth / 3);
    const std::string expected = edge == TAppBarEdge::abeLeft ? Area(width, 0, kWidth - width, kHeight)
                                                              : Area(0, 0, kWidth - width, kHeight);
    EXPECT_TRUE(WaitForWorkArea(expected)) << WorkArea() << " for a column " << width << " wide";
    EXPECT_TRUE(WaitFor([&] { return bar->geometry().width() == width && InsideScreen(*bar); }))
        << bar->geometry().x() << "," << bar->geometry().y() << " " << bar->geometry().width() << "x"
        << bar->geometry().height();
    EXPECT_GT(bar->txtSize->geometry().top(), bar->txtSymbol->geometry().bottom());
    EXPECT_GT(bar->btnCancelOpenOrders->geometry().top(), bar->Order1->geometry().bottom());
    EXPECT_EQ(bar->Order1->geometry().left(), bar->btnCancelOpenOrders->geometry().left());
    Screenshot(edge == TAppBarEdge::abeLeft ? "tradebar-docked-left" : "tradebar-docked-right");
  }

  bar->SetEdge(TAppBarEdge::abeTop);
  const int height = bar->GetAppbarHeight();
  EXPECT_LE(height, bar->sizeHint().height() + 2);
  EXPECT_LT(height, 70);
  EXPECT_TRUE(WaitForWorkArea(Area(0, height, kWidth, kHeight - height)))
      << WorkArea() << " for a row " << height;
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, kWidth, height); }))
      << bar->geometry().width() << "x" << bar->geometry().height();
  EXPECT_EQ(bar->Order1->geometry().top(), bar->btnCancelOpenOrders->geometry().top());

  bar->SetEdge(TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitForWorkArea(Area(0, 0, kWidth, kHeight))) << WorkArea();
}

// "Always Visible" holds through docking and undocking, by the menu's "Magnet Form" or a call.
TEST_F(KYR_DOCK_SUITE, UndockingKeepsTheBarAboveOtherWindows) {
  auto bar = StartBar("AlwaysVisible=1\n");
  ASSERT_TRUE(WaitFor([&] { return Above(*bar); })) << WindowState(*bar);
  bar->mnuFormMagnet->setChecked(false);
  bar->mnuFormMagnet->trigger();  // a checkable item: checks it
  ASSERT_TRUE(WaitFor([&] { return bar->GetEdge() == TAppBarEdge::abeTop; }));
  bar->mnuFormMagnet->trigger();  // unchecks: floating again
  ASSERT_EQ(bar->GetEdge(), TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitFor([&] { return Above(*bar); })) << WindowState(*bar);
  bar->SetEdge(TAppBarEdge::abeRight);
  bar->SetEdge(TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitFor([&] { return Above(*bar); })) << WindowState(*bar);
}

// A bar that starts docked (from the last session) and is undocked goes to the floating place of the
// settings file, inside the screen even where that place is not; closing keeps the floating place.
TEST_F(KYR_DOCK_SUITE, RestartedDockedBarUndocksToItsKeptFloatingPlaceInsideTheScreen) {
  {
    auto bar = StartBar("FormMagnet=1\nFormMagnetEdge=1\nFloatRect=100,200,1250,40\n");
    ASSERT_TRUE(WaitFor([&] { return bar->GetEdge() == TAppBarEdge::abeTop && bar->geometry().top() == 0; }));
    bar->SetEdge(TAppBarEdge::abeFloat);
    EXPECT_TRUE(WaitFor([&] { return bar->geometry().topLeft() == QPoint(30, 200); }))
        << bar->geometry().x() << "," << bar->geometry().y();
    EXPECT_TRUE(InsideScreen(*bar));
    bar->move(150, 300);
    WaitFor([&] { return bar->geometry().topLeft() == QPoint(150, 300); });
    bar->close();
  }
  const std::string kept = ReadFileText(FSettings);
  EXPECT_NE(kept.find("FloatRect=150,300,"), std::string::npos) << kept;

  // A place of an earlier, larger screen layout; and the column restored at the left edge.
  auto bar = StartBar("FormMagnet=1\nFormMagnetEdge=0\nFloatRect=-640,900,1600,40\n");
  ASSERT_TRUE(WaitFor([&] { return bar->GetEdge() == TAppBarEdge::abeLeft && InsideScreen(*bar); }));
  EXPECT_LT(bar->geometry().width(), kWidth / 3);
  const int width = bar->GetAppbarWidth();
  EXPECT_TRUE(WaitForWorkArea(Area(width, 0, kWidth - width, kHeight))) << WorkArea();
  bar->SetEdge(TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitFor([&] { return bar->geometry().left() == 0 && InsideScreen(*bar); }))
      << bar->geometry().x() << "," << bar->geometry().y() << " " << bar->geometry().width();
}

// "Auto-hide" in the window menu: saved like "Magnet Form" and restored at the next start.
TEST_F(KYR_DOCK_SUITE, AutohideIsAMenuItemSavedAndRestored) {
  {
    auto bar = StartBar("FormMagnet=1\nFormMagnetEdge=1\n");
    ASSERT_TRUE(WaitFor([&] { return bar->GetEdge() == TAppBarEdge::abeTop; }));
    ASSERT_TRUE(bar->mnuFormAutohide->isEnabled());
    bar->mnuFormAutohide->setChecked(false);
    bar->mnuFormAutohide->trigger();  // checks it
    EXPECT_TRUE(bar->GetAutohide());
    EXPECT_TRUE(WaitForWorkArea(Area(0, 2, kWidth, kHeight - 2)) ||
                WaitForWorkArea(Area(0, 1, kWidth, kHeight - 1)))
        << WorkArea();
    bar->close();
  }
  EXPECT_NE(ReadFileText(FSettings).find("FormAutohide=1"), std::string::npos);
  auto bar = StartBar("FormMagnet=1\nFormMagnetEdge=1\nFormAutohide=1\n");
  EXPECT_TRUE(bar->GetAutohide());
}

// The tray icon says what the bar shows and offers Show, Cancel Orders and Exit.
TEST_F(KYR_DOCK_SUITE, TrayIconHasATooltipAndAMenu) {
  auto bar = StartBar();
  bar->OnTickerEvent(nullptr, "BTCUSDT", "64210.50");
  ASSERT_TRUE(WaitFor([&] { return bar->TrayIcon1->toolTip().contains("64210.50"); }))
      << bar->TrayIcon1->toolTip().toStdString();
  EXPECT_TRUE(bar->TrayIcon1->toolTip().contains("BTCUSDT"));
  EXPECT_TRUE(bar->TrayIcon1->toolTip().contains("connected"));
  bar->SetConnectionState(tradebar::csReconnecting);
  EXPECT_TRUE(WaitFor([&] { return bar->TrayIcon1->toolTip().contains("reconnecting"); }))
      << bar->TrayIcon1->toolTip().toStdString();
  QMenu* menu = bar->TrayIcon1->contextMenu();
  ASSERT_NE(menu, nullptr);
  QStringList items;
  for (QAction* action : menu->actions())
    if (!action->isSeparator()) items << action->text();
  EXPECT_EQ(items, (QStringList{"Show", "Cancel Orders", "Exit"}));
}

}  // namespace
