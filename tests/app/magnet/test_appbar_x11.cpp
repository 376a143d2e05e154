// The docking bar on a real X server with a real EWMH window manager: Xvfb and openbox, started on a
// free display by the fixture. The strip is checked the way any other program sees it, through the
// root window's _NET_WORKAREA read by xprop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <memory>
#include <string>

#include "app/uMagnetForm.h"
#include "x11_desktop.h"

namespace {

using namespace kyrtest::x11;  // NOLINT(google-build-using-namespace)
using tradebar::TAppBar;
using tradebar::TAppBarEdge;

class AppBarX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TX11Desktop::Start({"openbox", "--sm-disable"}, "1280x800x24"); }
  static void TearDownTestSuite() { TX11Desktop::Stop(); }
  void SetUp() override { TX11Desktop::Check(kFullScreen); }

  // A bar as the trade bar sets it up: 200 x 40 floating, docked strips of 140 and 70 pixels.
  static std::unique_ptr<TAppBar> MakeBar() {
    auto bar = std::make_unique<TAppBar>();
    bar->SetAppbarWidth(140);
    bar->SetAppbarHeight(70);
    bar->setStyleSheet("background: #2060a0;");
    bar->setGeometry(300, 300, 200, 40);
    bar->show();
    EXPECT_TRUE(WaitFor([&] { return bar->isVisible() && bar->windowHandle()->isExposed(); })) << RunCommand(
        "xwininfo -id " + Hex(bar->winId()) + " 2>&1; xprop -id " + Hex(bar->winId()) + " 2>&1");
    return bar;
  }

  static constexpr const char* kFullScreen = "0, 0, 1280, 800";
};

TEST_F(AppBarX11, DockingAtTopReservesTheStripAndUndockingGivesItBack) {
  auto bar = MakeBar();
  ASSERT_TRUE(bar->CanDock());
  EXPECT_TRUE(bar->DockingUnavailableReason().isEmpty());
  Screenshot("floating");

  bar->SetEdge(TAppBarEdge::abeTop);
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 70); })) << bar->geometry().y();
  EXPECT_NE(
      RunCommand("xprop -id " + Hex(bar->winId()) + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DOCK"),
      std::string::npos);

  // A maximised window keeps out of the strip, and the docked bar stays above it even when active.
  QWidget normal;
  normal.setWindowTitle("maximised");
  normal.setStyleSheet("background: #e0e0e0;");
  normal.showMaximized();
  ASSERT_TRUE(WaitFor([&] {
    return normal.windowHandle()->isExposed() && normal.frameGeometry().top() >= 70;
  })) << normal.frameGeometry().top();
  normal.activateWindow();
  normal.raise();
  const auto barAboveNormal = [&] {
    const std::string stacking = RunCommand("xprop -root _NET_CLIENT_LIST_STACKING");
    const size_t barAt = stacking.find(Hex(bar->winId()));
    const size_t normalAt = stacking.find(Hex(normal.winId()));
    return barAt != std::string::npos && normalAt != std::string::npos && barAt > normalAt;
  };
  EXPECT_TRUE(WaitFor(barAboveNormal)) << RunCommand("xprop -root _NET_CLIENT_LIST_STACKING");
  Screenshot("docked-top-maximised-below");

  bar->SetAutohide(true);
  EXPECT_TRUE(WaitForWorkArea("0, 2, 1280, 798")) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 2); })) << bar->geometry().height();
  Screenshot("auto-hidden");
  // The mouse touching the hidden bar slides it out; the timer slides it back once the mouse left.
  if (!FindProgram("xdotool").empty()) {
    RunCommand("xdotool mousemove 640 0");
    EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 70); }))
        << bar->geometry().height();
    EXPECT_EQ(WorkArea(), "0, 2, 1280, 798");  // shown over the windows, not pushing them
    RunCommand("xdotool mousemove 640 500");
    EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 2); })) << bar->geometry().height();
  }
  bar->SetAutohide(false);
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();

  bar->SetEdge(TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitForWorkArea(kFullScreen)) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(300, 300, 200, 40); }))
      << bar->geometry().x() << "," << bar->geometry().y();
}

TEST_F(AppBarX11, ClosingADockedBarGivesTheStripBack) {
  auto bar = MakeBar();
  bar->SetEdge(TAppBarEdge::abeLeft);
  EXPECT_TRUE(WaitForWorkArea("140, 0, 1140, 800")) << WorkArea();
  bar.reset();
  EXPECT_TRUE(WaitForWorkArea(kFullScreen)) << WorkArea();
}

// A second bar on the same edge docks beside the first one's strip and takes its place when the
// first one leaves (the work area change reaches it like a shell notification).
TEST_F(AppBarX11, SecondBarOnTheSameEdgeDocksBelowTheFirstAndMovesUpWhenItLeaves) {
  auto first = MakeBar();
  auto second = MakeBar();
  first->SetEdge(TAppBarEdge::abeTop);
  ASSERT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
  second->SetEdge(TAppBarEdge::abeTop);
  EXPECT_TRUE(WaitForWorkArea("0, 140, 1280, 660")) << WorkArea();
  EXPECT_TRUE(WaitFor([&] { return second->geometry() == QRect(0, 70, 1280, 70); }))
      << second->geometry().y();

  first->SetEdge(TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitFor([&] { return second->geometry() == QRect(0, 0, 1280, 70); })) << second->geometry().y();
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
}

// The mouse of a real user: the magnet snaps the dragged bar to the top, the release docks it, and
// pulling it away hangs its floating size under the cursor.
TEST_F(AppBarX11, MagnetDragDocksAndPullingAwayFloatsAgain) {
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  auto bar = MakeBar();
  bar->SetMagnet(true);
  RunCommand(
      "xdotool mousemove 400 320 sleep 0.2 mousedown 1 sleep 0.1 mousemove 420 300 sleep 0.1 mousemove 500 "
      "200 "
      "sleep 0.1 mousemove 640 3 sleep 0.2 mouseup 1");
  EXPECT_TRUE(WaitForWorkArea("0, 70, 1280, 730")) << WorkArea();
  EXPECT_EQ(bar->GetEdge(), TAppBarEdge::abeTop);
  EXPECT_TRUE(WaitFor([&] { return bar->geometry() == QRect(0, 0, 1280, 70); })) << bar->geometry().height();

  // The inner edge resizes the docked bar; the strip follows (and the height is not stored).
  RunCommand(
      "xdotool mousemove 640 67 sleep 0.2 mousedown 1 sleep 0.1 mousemove 640 90 sleep 0.1 mousemove 640 100 "
      "sleep 0.2 mouseup 1");
  EXPECT_TRUE(WaitForWorkArea("0, 103, 1280, 697")) << WorkArea();
  EXPECT_EQ(bar->GetAppbarHeight(), 103);
  EXPECT_EQ(bar->GetEdge(), TAppBarEdge::abeTop);

  RunCommand(
      "xdotool mousemove 640 35 sleep 0.2 mousedown 1 sleep 0.1 mousemove 640 300 sleep 0.1 mousemove 650 "
      "320 "
      "sleep 0.2 mouseup 1");
  EXPECT_TRUE(WaitForWorkArea(kFullScreen)) << WorkArea();
  EXPECT_EQ(bar->GetEdge(), TAppBarEdge::abeFloat);
  EXPECT_TRUE(WaitFor([&] { return bar->geometry().size() == QSize(200, 40); }))
      << bar->geometry().width() << "x" << bar->geometry().height();
  EXPECT_NEAR(bar->geometry().center().x(), 645, 10);
}

}  // namespace
