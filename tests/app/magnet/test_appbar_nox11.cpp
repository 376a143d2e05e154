// With no X server the bar cannot reserve a strip: it floats, refuses the edges and says why.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/uMagnetForm.h"

namespace {

TEST(AppBarWithoutX11, FloatsAndSaysDockingNeedsX11) {
  static int argc = 3;
  static char arg0[] = "test_appbar_nox11";
  static char arg1[] = "-platform";
  static char arg2[] = "offscreen";
  static char* argv[] = {arg0, arg1, arg2, nullptr};
  QApplication application(argc, argv);

  tradebar::TAppBar bar;
  bar.setGeometry(300, 300, 200, 40);
  bar.show();
  EXPECT_FALSE(bar.CanDock());
  EXPECT_FALSE(bar.DockingUnavailableReason().isEmpty());
  bool asked = false;
  bar.OnEdgeChange = [&](tradebar::TAppBar*, tradebar::TAppBarEdge, bool&) { asked = true; };
  bar.SetEdge(tradebar::TAppBarEdge::abeTop);
  EXPECT_EQ(bar.GetEdge(), tradebar::TAppBarEdge::abeFloat);
  EXPECT_FALSE(asked);
  EXPECT_EQ(bar.geometry(), QRect(300, 300, 200, 40));
  EXPECT_TRUE(bar.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

}  // namespace
