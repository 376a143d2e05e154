// The docking bar's rules without a display: the geometry functions as tables, and the state
// machine on a fake window and a fake desktop that reserve strips the way an EWMH window manager does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/ui/kyrUI_AppBarEngine.h"
#include "platform/ui/kyrUI_Desktop.h"

namespace kyr::platform {
// Checks the docking bar's rules in two layers. Pure geometry functions are compared with tables
// of literal rectangles; then the engine runs inside a fake bar that hands its calls to a fake
// desktop holding struts in memory. A drag goes through DragTo into Moving and takes effect at
// ExitSizeMove, while SetEdge docks at once; either way the outcome is read back from the bar's
// bounds and the desktop's stored strut. PrintTo must stay in this namespace, since GoogleTest
// finds it by argument-dependent lookup and prints failed rectangles with it.
void PrintTo(const TRect& aRect, std::ostream* aStream) {
  *aStream << "{" << aRect.Left << ", " << aRect.Top << ", " << aRect.Right << ", " << aRect.Bottom << "}";
}
}  // namespace kyr::platform

namespace {

using namespace kyr::platform;

// Right and Bottom are exclusive: the last pixel column is 1279, which is why strut ranges further
// down end at 1279 or 799. The fakes use this one rectangle both as the monitor and as the whole
// screen.
const TRect kScreen{0, 0, 1280, 800};

// A desktop that keeps the struts of other bars and of ours, as the window manager would.
class TFakeShell : public IAppBarShell {
 public:
  void New() override { Registered = true; }
  // Registration and strut go together, so a test can tell a full undocking from one that leaves
  // the strip reserved.
  void Remove() override {
    Registered = false;
    Own.reset();
  }
  // Leaves our own strut out. With it, a bar docked at the top with 70 pixels would be told that
  // the free area starts at 70 and would step down below its own strip.
  TRect QueryPos(TAppBarEdge /*aEdge*/, const TRect& aRect) override {
    return FreeArea(aRect, kScreen, Others);
  }
  // Counts our own strut as well, unlike QueryPos, because this is the area left over for ordinary
  // windows.
  TRect WorkArea(const TRect& aMonitor) override {
    std::vector<TStrutPartial> all = Others;
    if (Own) all.push_back(*Own);
    return FreeArea(aMonitor, kScreen, all);
  }
  // Replaces the earlier strut, so moving from one edge to another never holds two strips. The
  // rectangle is accepted as proposed and not adjusted.
  void SetPos(TAppBarEdge aEdge, TRect& aRect) override { Own = StrutForRect(aEdge, aRect, kScreen); }
  // Only a request to switch auto-hide on can be refused; switching it off succeeds even with
  // RefuseAutohide set.
  bool SetAutohideBar(TAppBarEdge /*aEdge*/, bool aAutohide) override {
    return !aAutohide || !RefuseAutohide;
  }
  void SetAbove(bool aAbove) override { Above = aAbove; }

  bool Registered = false;
  bool Above = false;
  bool RefuseAutohide = false;
  // Empty means that no strip is held, which differs from a strut of zeros.
  std::optional<TStrutPartial> Own;
  std::vector<TStrutPartial> Others;
};

// Turns the engine's questions to its window into plain fields: a test sets the cursor, keys,
// activity or consent beforehand and reads the placements afterwards.
class TFakeBar : public TAppBarEngine {
 public:
  // The shell may be null, which stands for a desktop that cannot reserve strips. The bar does not
  // own it, and the shell has to outlive the bar because the destructor still gives the strip
  // back.
  explicit TFakeBar(IAppBarShell* aShell) { SetShell(aShell); }
  // Released here and not left to the base class: once this destructor has finished, virtual calls
  // no longer reach the overrides below.
  ~TFakeBar() override { ReleaseAppBar(); }
  TFakeBar(const TFakeBar&) = delete;
  TFakeBar& operator=(const TFakeBar&) = delete;

  // A drag step: the window proposes its move, the magnet may change it, the window goes there.
  void DragTo(TPoint aCursor) {
    // Set before Moving so that GetCursorPos agrees with the point passed in.
    Cursor = aCursor;
    // The bar is held 20 pixels right of and 10 below its top left corner, so a cursor at 400,310
    // proposes 380,300. The size is the current one, so the first step off an edge still proposes
    // the full strip size.
    TRect proposed = TRect::FromSize(aCursor.X - 20, aCursor.Y - 10, Bounds.Width(), Bounds.Height());
    // Bounds still holds the place before this step while the engine decides; the engine may
    // rewrite the proposal in place.
    Moving(aCursor, proposed);
    Bounds = proposed;
  }

  TRect Bounds = TRect::FromSize(300, 300, 200, 40);
  TPoint Cursor;
  bool Ctrl = false;
  bool Active = false;
  bool Allow = true;
  bool TimerRunning = false;
  // Mutable because the const clock reading below advances it; without that a slide waiting for
  // time to pass would not end.
  mutable std::uint64_t Ticks = 1000;
  // Steps of a slide are kept apart from the direct placements in BoundsSet, so a test can check
  // the path and the final position separately. DragTo writes to neither.
  std::vector<TRect> Frames;
  std::vector<TRect> BoundsSet;

 protected:
  bool DoEdgeChange(TAppBarEdge /*ANewEdge*/) override { return Allow; }
  TRect GetBounds() const override { return Bounds; }
  void SetBounds(const TRect& aRect) override {
    Bounds = aRect;
    BoundsSet.push_back(aRect);
  }
  void SlideFrame(const TRect& aRect) override {
    Frames.push_back(aRect);
    Bounds = aRect;
  }
  TRect GetMonitorRect() const override { return kScreen; }
  TRect GetMonitorRectAt(TPoint /*aPoint*/) const override { return kScreen; }
  bool IsActiveWindow() const override { return Active; }
  TPoint GetCursorPos() const override { return Cursor; }
  bool IsCtrlDown() const override { return Ctrl; }
  bool GetDragFullWindows() const override { return true; }
  // Every reading of the clock moves it on by 70 ms, so a slide has a handful of frames.
  std::uint64_t GetTickCount() const override { return Ticks += 70; }
  void StartAutohideTimer() override { TimerRunning = true; }
  void StopAutohideTimer() override { TimerRunning = false; }
  // Default metrics: the pixel values expected from the engine, such as a hidden bar 2 pixels
  // high, depend on them.
  TAppBarMetrics GetMetrics() const override { return {}; }
  void ArrangeForEdge(TAppBarEdge aEdge) override { Arranged.push_back(aEdge); }

 public:
  std::vector<TAppBarEdge> Arranged;
};

// A point docks once it is within 16 pixels of a work area side; the diagonals then choose the
// edge. From the centre 640,400 the point 0,0 gives 800 * 640 = 1280 * 400, and a tie goes to left
// or right. At 1,0 it is 800 * 639 = 511200 against 512000, so the top wins. With a strip at the
// top the limit moves along: 70 + 16 = 86 is the first row that floats.
TEST(AppBarGeometry, EdgeFromPoint) {
  const TRect docked{0, 70, 1280, 800};  // a bar of 70 pixels already at the top
  struct TCase {
    TPoint Point;
    bool Ctrl;
    TRect WorkArea;
    TAppBarEdge Expected;
  };
  const TCase cases[] = {
      {{640, 3}, true, kScreen, TAppBarEdge::abeFloat},  // Ctrl never docks
      {{640, 400}, false, kScreen, TAppBarEdge::abeFloat},
      {{640, 16}, false, kScreen, TAppBarEdge::abeFloat},  // inside by a scroll bar's height
      {{640, 15}, false, kScreen, TAppBarEdge::abeTop},
      {{640, 784}, false, kScreen, TAppBarEdge::abeBottom},
      {{15, 400}, false, kScreen, TAppBarEdge::abeLeft},
      {{1264, 400}, false, kScreen, TAppBarEdge::abeRight},
      {{0, 0}, false, kScreen, TAppBarEdge::abeLeft},        // on the diagonal: 800 * 640 == 1280 * 400
      {{1280, 800}, false, kScreen, TAppBarEdge::abeRight},  // the other diagonal's end
      {{0, 800}, false, kScreen, TAppBarEdge::abeLeft},
      {{1, 0}, false, kScreen, TAppBarEdge::abeTop},  // just off the diagonal
      {{640, 85}, false, docked, TAppBarEdge::abeTop},
      {{640, 86}, false, docked, TAppBarEdge::abeFloat},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(EdgeFromPoint(c.Point, c.Ctrl, c.WorkArea, kScreen, 16, 16), c.Expected)
        << "point " << c.Point.X << "," << c.Point.Y;
  }
}

TEST(AppBarGeometry, DockedAndAutohideRectangles) {
  // No side but the right one lies on the screen's border, so a function that measured from the
  // screen instead of the free area would fail.
  const TRect free{10, 70, 1280, 780};
  struct TCase {
    TAppBarEdge Edge;
    TRect Docked;
    TRect Hidden;
  };
  const TCase cases[] = {
      {TAppBarEdge::abeLeft, {10, 70, 150, 780}, {10, 70, 12, 780}},
      {TAppBarEdge::abeTop, {10, 70, 1280, 140}, {10, 70, 1280, 76}},
      {TAppBarEdge::abeRight, {1140, 70, 1280, 780}, {1278, 70, 1280, 780}},
      {TAppBarEdge::abeBottom, {10, 710, 1280, 780}, {10, 774, 1280, 780}},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(DockedRect(c.Edge, free, 140, 70), c.Docked) << static_cast<int>(c.Edge);
    // The borders 1 and 3 differ on purpose: a hidden side bar is 2 * 1 = 2 wide and a hidden top
    // or bottom bar 2 * 3 = 6 high, so swapped arguments show up.
    EXPECT_EQ(AutohideRect(c.Edge, free, 1, 3), c.Hidden) << static_cast<int>(c.Edge);
  }
}

TEST(AppBarGeometry, HitTestZones) {
  using enum THitZone;
  const TRect floating = TRect::FromSize(0, 0, 200, 40);
  const TRect top = TRect::FromSize(0, 0, 1280, 70);
  const TRect side = TRect::FromSize(0, 0, 140, 800);
  struct TCase {
    TAppBarEdge Edge;
    TRect Client;
    TPoint Point;
    bool Button;
    THitZone Expected;
  };
  // The near borders cover offsets 0 to 4, the far ones the last 4 pixels: at height 40 that is
  // rows 36 to 39. Corners reach further than the borders, so 3,35 is already the bottom left
  // corner while 100,35 is not yet the bottom. Away from the borders, a pressed button turns
  // client into caption, which lets the bar be dragged by its surface.
  const TCase cases[] = {
      {TAppBarEdge::abeFloat, floating, {0, 0}, false, hzTopLeft},
      {TAppBarEdge::abeFloat, floating, {5, 5}, false, hzTopLeft},
      {TAppBarEdge::abeFloat, floating, {3, 20}, false, hzLeft},
      {TAppBarEdge::abeFloat, floating, {3, 35}, false, hzBottomLeft},
      {TAppBarEdge::abeFloat, floating, {195, 2}, false, hzTopRight},
      {TAppBarEdge::abeFloat, floating, {199, 20}, false, hzRight},
      {TAppBarEdge::abeFloat, floating, {196, 39}, false, hzBottomRight},
      {TAppBarEdge::abeFloat, floating, {100, 4}, false, hzTop},
      {TAppBarEdge::abeFloat, floating, {100, 5}, false, hzClient},
      {TAppBarEdge::abeFloat, floating, {100, 35}, true, hzCaption},
      {TAppBarEdge::abeFloat, floating, {100, 36}, true, hzBottom},
      {TAppBarEdge::abeTop, top, {0, 0}, true, hzCaption},  // docked: only the inner edge resizes
      {TAppBarEdge::abeTop, top, {640, 65}, false, hzClient},
      {TAppBarEdge::abeTop, top, {640, 66}, false, hzBottom},
      {TAppBarEdge::abeBottom, top, {640, 4}, false, hzTop},
      {TAppBarEdge::abeBottom, top, {640, 69}, true, hzCaption},
      {TAppBarEdge::abeLeft, side, {136, 400}, false, hzRight},
      {TAppBarEdge::abeLeft, side, {2, 2}, false, hzClient},
      {TAppBarEdge::abeRight, side, {4, 400}, false, hzLeft},
      {TAppBarEdge::abeRight, side, {139, 799}, true, hzCaption},
      {TAppBarEdge::abeUnknown, floating, {0, 0}, true, hzCaption},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(HitTestZone(c.Edge, c.Point, c.Client, true, c.Button, true), c.Expected)
        << "edge " << static_cast<int>(c.Edge) << " point " << c.Point.X << "," << c.Point.Y;
  }
  // DragByMouse off: the client area stays client; a child control keeps the mouse everywhere.
  EXPECT_EQ(HitTestZone(TAppBarEdge::abeFloat, {100, 20}, floating, true, true, false), hzClient);
  EXPECT_EQ(HitTestZone(TAppBarEdge::abeFloat, {0, 0}, floating, false, true, true), hzClient);
}

TEST(AppBarGeometry, SlideInterpolationTruncatesTowardZeroAndEndsOnTarget) {
  const TRect from = TRect::FromSize(300, 300, 200, 40);
  const TRect to = TRect::FromSize(0, 0, 1280, 70);
  EXPECT_EQ(SlideRect(from, to, 0, 400), from);
  // Half way, each of position and size is interpolated on its own: the width is 200 + 1080 / 2 =
  // 740 and the height 40 + 30 / 2 = 55.
  EXPECT_EQ(SlideRect(from, to, 200, 400), TRect::FromSize(150, 150, 740, 55));
  // 300 - 300 * 399 / 400 = 300 - 299 (299.25 truncated); 200 - (-1080 * 399 / 400) = 200 + 1077.
  EXPECT_EQ(SlideRect(from, to, 399, 400), TRect::FromSize(1, 1, 1277, 69));
  EXPECT_EQ(SlideRect(from, to, 400, 400), to);
  // A late frame is held at the target; carried on in a straight line, Left would be 300 - 300 *
  // 5000 / 400 = -3450.
  EXPECT_EQ(SlideRect(from, to, 5000, 400), to);
}

TEST(AppBarGeometry, StrutsReserveTheStripOnTheBarsMonitorOnly) {
  // Two monitors side by side, the right one shorter; the screen spans both.
  const TRect screen{0, 0, 2560, 800};
  const TRect left{0, 0, 1280, 800};
  const TRect right{1280, 0, 2560, 600};
  // The twelve numbers are the widths at left, right, top and bottom, then a start and end pair
  // for each side in the same order. The ends are inclusive, hence 1279 for a bar whose Right is
  // 1280.
  const TStrutPartial top = StrutForRect(TAppBarEdge::abeTop, TRect::FromSize(0, 0, 1280, 70), screen);
  EXPECT_EQ(top, (TStrutPartial{0, 0, 70, 0, 0, 0, 0, 0, 0, 1279, 0, 0}));
  // Strut widths count from the edge of the whole screen, not of the monitor: 800 - 530 = 270,
  // made of the 70 pixel bar and the 200 rows below the shorter monitor.
  const TStrutPartial bottom = StrutForRect(TAppBarEdge::abeBottom, TRect{1280, 530, 2560, 600}, screen);
  EXPECT_EQ(bottom, (TStrutPartial{0, 0, 0, 270, 0, 0, 0, 0, 0, 0, 1280, 2559}));
  const TStrutPartial leftStrut = StrutForRect(TAppBarEdge::abeLeft, TRect{0, 0, 140, 800}, screen);
  EXPECT_EQ(leftStrut, (TStrutPartial{140, 0, 0, 0, 0, 799, 0, 0, 0, 0, 0, 0}));
  const TStrutPartial rightStrut = StrutForRect(TAppBarEdge::abeRight, TRect{2420, 0, 2560, 600}, screen);
  EXPECT_EQ(rightStrut, (TStrutPartial{0, 140, 0, 0, 0, 0, 0, 599, 0, 0, 0, 0}));
  EXPECT_EQ(StrutForRect(TAppBarEdge::abeFloat, left, screen), TStrutPartial{});

  // The bottom strut covers only columns 1280 to 2559, so the left monitor keeps its full height
  // and loses just the 70 rows at its top.
  EXPECT_EQ(FreeArea(left, screen, {top, bottom}), (TRect{0, 70, 1280, 800}));
  EXPECT_EQ(FreeArea(right, screen, {top, bottom}), (TRect{1280, 0, 2560, 530}));
  // The left strut ends at column 140, before this monitor begins, so only the right one counts:
  // 2560 - 140 = 2420.
  EXPECT_EQ(FreeArea(right, screen, {leftStrut, rightStrut}), (TRect{1280, 0, 2420, 600}));
  EXPECT_EQ(FreeArea(left, screen, {leftStrut, rightStrut}), (TRect{140, 0, 1280, 800}));
}

class AppBarEngine : public ::testing::Test {
 protected:
  // Declared before Bar, so it is built first and destroyed last; the bar's destructor still calls
  // it.
  TFakeShell Shell;
  TFakeBar Bar{&Shell};

  void SetUp() override {
    // The width applies to strips at left and right, the height to those at top and bottom.
    Bar.SetAppbarWidth(140);
    Bar.SetAppbarHeight(70);
  }
};

TEST_F(AppBarEngine, MagnetDocksAtTopOnReleaseAndRestoresTheFloatSizeWhenPulledAway) {
  Bar.SetMagnet(true);
  Bar.DragTo({400, 310});
  Bar.DragTo({420, 320});
  EXPECT_EQ(Bar.GetProposedEdge(), TAppBarEdge::abeFloat);
  // One step behind the bar, now at 400,310: the engine saved the bounds it found when Moving was
  // called, before DragTo applied the new ones.
  EXPECT_EQ(Bar.GetFloatRect(), TRect::FromSize(380, 300, 200, 40));  // follows the floating bar
  EXPECT_FALSE(Shell.Registered);

  Bar.DragTo({640, 3});
  EXPECT_EQ(Bar.GetProposedEdge(), TAppBarEdge::abeTop);
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(0, 0, 1280, 70));  // snapped to the strip while dragging
  EXPECT_FALSE(Shell.Registered);                          // but registered only on release

  Bar.ExitSizeMove();
  EXPECT_EQ(Bar.GetEdge(), TAppBarEdge::abeTop);
  EXPECT_TRUE(Shell.Registered);
  ASSERT_TRUE(Shell.Own.has_value());
  EXPECT_EQ((*Shell.Own)[2], 70U);
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(0, 0, 1280, 70));
  EXPECT_TRUE(Shell.Above);

  // Pulled off the edge: the last floating size hangs centred under the cursor, top at the cursor.
  Bar.DragTo({700, 400});
  // 700 - 200 / 2 = 600. The proposal was a full strip at 680,390; the engine replaced it with the
  // remembered size.
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(600, 400, 200, 40));
  Bar.DragTo({710, 420});
  Bar.ExitSizeMove();
  EXPECT_EQ(Bar.GetEdge(), TAppBarEdge::abeFloat);
  EXPECT_FALSE(Shell.Registered);
  EXPECT_FALSE(Shell.Own.has_value());
  // The bar has its floating size again, so the second step's ordinary proposal stands: 710 - 20
  // and 420 - 10.
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(690, 410, 200, 40));  // where it was dropped
}

TEST_F(AppBarEngine, SingleStepDragsKeepAFloatSizeAndTheDropPosition) {
  Bar.SetMagnet(true);
  // The first motion already reaches the edge, so the floating size has to be taken from the
  // bounds before this step.
  Bar.DragTo({640, 3});
  Bar.ExitSizeMove();
  ASSERT_EQ(Bar.GetEdge(), TAppBarEdge::abeTop);
  // A single step off the edge (the window system merged the motion) and the release: the bar
  // stays where it was dropped.
  Bar.DragTo({700, 400});
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(600, 400, 200, 40));
  Bar.ExitSizeMove();
  EXPECT_EQ(Bar.GetEdge(), TAppBarEdge::abeFloat);
  // Not 300,300, the place from before docking: the release has to keep the drop position even
  // though no further motion reported it.
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(600, 400, 200, 40));
}

TEST_F(AppBarEngine, CtrlOrNoMagnetNeverDocks) {
  Bar.SetMagnet(true);
  Bar.Ctrl = true;
  Bar.DragTo({640, 3});
  Bar.ExitSizeMove();
  EXPECT_EQ(Bar.GetEdge(), TAppBarEdge::abeFloat);
  // 640 - 20 and 3 - 10: a drag that does not dock is not clamped, so the bar may stick out above
  // the screen.
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(620, -7, 200, 40));

  Bar.Ctrl = false;
  Bar.SetMagnet(false);
  Bar.DragTo({640, 3});
  Bar.ExitSizeMove();
  EXPECT_EQ(Bar.GetEdge(), TAppBarEdge::abeFloat);
  EXPECT_FALSE(Shell.Registered);
}

TEST_F(AppBarEngine, DockingByCallSlidesToTheStripAndUndockingRestoresTheFloatRect) {
  Bar.SetEdge(TAppBarEdge::abeTop);
  // Several frames prove that the bar slid and did not jump; the fake clock makes this independent
  // of real time.
  ASSERT_GE(Bar.Frames.size(), 3U);
  EXPECT_EQ(Bar.Frames.front(), TRect::FromSize(300, 300, 200, 40));  // the clock read at t0
  EXPECT_EQ(Bar.BoundsSet.back(), TRect::FromSize(0, 0, 1280, 70));   // always ends on the exact strip
  for (size_t i = 1; i < Bar.Frames.size(); ++i) EXPECT_LE(Bar.Frames[i].Top, Bar.Frames[i - 1].Top);

  // Another bar already on the left: the strip starts after it.
  Shell.Others.push_back(StrutForRect(TAppBarEdge::abeLeft, TRect{0, 0, 50, 800}, kScreen));
  Bar.SetEdge(TAppBarEdge::abeBottom);
  EXPECT_EQ(Bar.Bounds, (TRect{50, 730, 1280, 800}));
  // Index 3 is the width at the bottom, index 10 the column where that strip starts, just after
  // the other bar.
  EXPECT_EQ((*Shell.Own)[3], 70U);
  EXPECT_EQ((*Shell.Own)[10], 50U);

  Bar.SetEdge(TAppBarEdge::abeFloat);
  EXPECT_FALSE(Shell.Registered);
  // The move from top to bottom did not overwrite the floating place with the bounds of the top
  // strip.
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(300, 300, 200, 40));
}

// The floating place of an earlier session: kept when the bar docks at its start, and brought inside
// the work area (a bar of a wider screen, or one pulled off a strip) when it floats again.
TEST_F(AppBarEngine, RestoredFloatRectIsKeptThroughDockingAndClampedIntoTheWorkArea) {
  // Wider than the screen and outside it on two sides, so both the shrinking and the shifting are
  // needed later.
  Bar.SetFloatRect(TRect::FromSize(-640, 900, 1600, 40));
  Bar.SetEdge(TAppBarEdge::abeLeft);
  EXPECT_EQ(Bar.Arranged, std::vector<TAppBarEdge>{TAppBarEdge::abeLeft});  // laid out before it docks
  Shell.Others.push_back(StrutForRect(TAppBarEdge::abeTop, TRect{0, 0, 1280, 30}, kScreen));
  Bar.SetEdge(TAppBarEdge::abeFloat);
  // The width shrinks to 1280 and Top becomes 800 - 40 = 760. Left is 0 and not 140, so the bar's
  // own left strip was already given back when the work area was read.
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(0, 760, 1280, 40));
  // The corrected place is stored too, so the next docking starts from a rectangle that fits.
  EXPECT_EQ(Bar.GetFloatRect(), Bar.Bounds);
  EXPECT_EQ(Bar.Arranged.back(), TAppBarEdge::abeFloat);

  // Docked again by a call: the floating place is the bar's own bounds once more.
  Bar.Bounds = TRect::FromSize(200, 200, 300, 40);
  Bar.SetEdge(TAppBarEdge::abeTop);
  Bar.SetEdge(TAppBarEdge::abeFloat);
  // The rectangle set by hand counted for one docking only; afterwards the bounds at the moment of
  // docking are saved again.
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(200, 200, 300, 40));
}

TEST(AppBarGeometry, ClampScaleAndSettingsText) {
  const TRect area{0, 30, 1280, 800};
  EXPECT_EQ(ClampRectInto(TRect::FromSize(100, 100, 300, 40), area), TRect::FromSize(100, 100, 300, 40));
  EXPECT_EQ(ClampRectInto(TRect::FromSize(-640, 900, 1600, 40), area), TRect::FromSize(0, 760, 1280, 40));
  // Each axis is shifted alone and the size kept: 1280 - 300 = 980 across, and down to the area's
  // top at 30.
  EXPECT_EQ(ClampRectInto(TRect::FromSize(1200, 0, 300, 40), area), TRect::FromSize(980, 30, 300, 40));
  EXPECT_EQ(ScaleRect(TRect{10, 20, 139, 800}, 2), (TRect{20, 40, 278, 1600}));
  // Edges are scaled, not sizes, and halves round up: 10.5 becomes 11 and 139.5 becomes 140.
  EXPECT_EQ(ScaleRect(TRect{21, 41, 279, 1601}, 0.5), (TRect{11, 21, 140, 801}));

  // The text holds left, top, width and height, not the right and bottom edges that TRect stores.
  EXPECT_EQ(RectFromText("100,200,1250,40"), TRect::FromSize(100, 200, 1250, 40));
  EXPECT_EQ(RectFromText("-640, 900, 1600, 40"), TRect::FromSize(-640, 900, 1600, 40));
  // Parsing is all or nothing: a missing, empty or extra field, trailing characters, or a width or
  // height that is not positive gives no rectangle.
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,2,3,4", "1,2,0,4", "1,2,3,-4", "1,,3,4", "1,2,3,4x"}) {
    EXPECT_FALSE(RectFromText(bad)) << bad;
  }
  EXPECT_EQ(RectToText(TRect::FromSize(-5, 7, 300, 40)), "-5,7,300,40");
  EXPECT_EQ(RectFromText(RectToText(TRect::FromSize(-5, 7, 300, 40))), TRect::FromSize(-5, 7, 300, 40));
}

TEST_F(AppBarEngine, ResizingTheDockedBarChangesItsHeight) {
  Bar.SetEdge(TAppBarEdge::abeTop);
  Bar.Bounds = TRect::FromSize(0, 0, 1280, 90);  // the inner edge dragged down
  // The release takes the height from the current bounds, so the new 90 replaces the configured 70
  // and the strut is set again to match.
  Bar.ExitSizeMove();
  EXPECT_EQ(Bar.GetAppbarHeight(), 90);
  EXPECT_EQ((*Shell.Own)[2], 90U);
  EXPECT_EQ(Bar.GetEdge(), TAppBarEdge::abeTop);
}

TEST_F(AppBarEngine, EdgeChangeRefusedOrImpossibleLeavesTheEdge) {
  Bar.Allow = false;
  Bar.SetEdge(TAppBarEdge::abeTop);
  EXPECT_EQ(Bar.GetEdge(), TAppBarEdge::abeFloat);
  // Consent comes before registration, so a refusal leaves no trace on the desktop.
  EXPECT_FALSE(Shell.Registered);

  // No desktop that reserves strips (no X server): the bar floats and the magnet proposes nothing.
  TFakeBar alone(nullptr);
  EXPECT_FALSE(alone.CanDock());
  // Allow is still true for this bar, so it is the null shell alone that prevents docking.
  alone.SetEdge(TAppBarEdge::abeTop);
  EXPECT_EQ(alone.GetEdge(), TAppBarEdge::abeFloat);
  alone.SetMagnet(true);
  alone.DragTo({640, 3});
  alone.ExitSizeMove();
  EXPECT_EQ(alone.GetEdge(), TAppBarEdge::abeFloat);
  EXPECT_EQ(alone.Bounds, TRect::FromSize(620, -7, 200, 40));
}

TEST_F(AppBarEngine, AutohideShrinksToTwoBordersShowsOnContactAndHidesOnTimer) {
  Bar.SetEdge(TAppBarEdge::abeTop);
  Bar.SetAutohide(true);
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(0, 0, 1280, 2));
  // The strut shrinks with the bar, so other windows get the freed 68 rows.
  EXPECT_EQ((*Shell.Own)[2], 2U);

  // The cursor has to be set by hand before each call, since the timer step asks where it is and
  // hides the bar only when it is outside.
  Bar.Cursor = {640, 0};
  Bar.MouseEntered();
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(0, 0, 1280, 70));
  EXPECT_TRUE(Bar.TimerRunning);
  Bar.AutohideTimer();  // cursor still on the bar
  EXPECT_EQ(Bar.Bounds.Height(), 70);

  Bar.Cursor = {640, 400};
  Bar.Active = true;
  Bar.AutohideTimer();  // the active bar stays out
  EXPECT_EQ(Bar.Bounds.Height(), 70);
  Bar.Active = false;
  Bar.AutohideTimer();
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(0, 0, 1280, 2));
  // Hiding ends the polling; the next contact starts it again through MouseEntered.
  EXPECT_FALSE(Bar.TimerRunning);

  Bar.SetAutohide(false);
  EXPECT_EQ(Bar.Bounds, TRect::FromSize(0, 0, 1280, 70));
  EXPECT_EQ((*Shell.Own)[2], 70U);
}

TEST_F(AppBarEngine, RefusedAutohideSwitchesItOff) {
  Shell.RefuseAutohide = true;
  Bar.SetEdge(TAppBarEdge::abeRight);
  Bar.SetAutohide(true);
  // The refusal also clears the setting, so the bar stays at its full 140 pixels and does not
  // claim to be hiding.
  EXPECT_FALSE(Bar.GetAutohide());
  EXPECT_EQ(Bar.Bounds, (TRect{1140, 0, 1280, 800}));
}

TEST_F(AppBarEngine, DestructionGivesTheStripBackEvenWhenEdgeChangesAreRefused) {
  // A separate shell outside the inner block, so that it can still be examined after the bar is
  // gone.
  TFakeShell shell;
  {
    TFakeBar bar(&shell);
    bar.SetEdge(TAppBarEdge::abeLeft);
    ASSERT_TRUE(shell.Registered);
    // Refusal would block an ordinary SetEdge; the release in the destructor must not ask.
    bar.Allow = false;
    bar.BoundsSet.clear();
  }
  EXPECT_FALSE(shell.Registered);
  EXPECT_FALSE(shell.Own.has_value());
}

// XWayland (xcb) wherever an X server is reachable, unless the user chose a platform.
TEST(AppBarDesktop, SelectsXcbOnlyWithADisplayAndNoChoiceOfTheUser) {
  // A null Display or Chosen means the variable is unset; Result is what QT_QPA_PLATFORM should
  // hold afterwards, null for unset.
  struct TCase {
    const char* Display;
    const char* Chosen;
    bool PlatformArgument;
    bool Selected;
    const char* Result;
  };
  const TCase cases[] = {
      {nullptr, nullptr, false, false, nullptr}, {"", nullptr, false, false, nullptr},
      {":5", nullptr, false, true, "xcb"},       {":5", "wayland", false, false, "wayland"},
      {":5", nullptr, true, false, nullptr},
  };
  for (const TCase& c : cases) {
    // The environment is shared by the whole process, so each row sets or removes both variables
    // and inherits nothing from the row before.
    if (c.Display != nullptr) {
      ::setenv("DISPLAY", c.Display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    if (c.Chosen != nullptr) {
      ::setenv("QT_QPA_PLATFORM", c.Chosen, 1);
    } else {
      ::unsetenv("QT_QPA_PLATFORM");
    }
    char arg0[] = "tradebar";
    char arg1[] = "-platform";
    char arg2[] = "offscreen";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    // argv holds the platform option in every row; a count of 1 hides it, so the function has to
    // respect the count.
    EXPECT_EQ(SelectXcbPlatform(c.PlatformArgument ? 3 : 1, argv), c.Selected)
        << (c.Display ? c.Display : "-");
    const char* result = std::getenv("QT_QPA_PLATFORM");
    // EXPECT_STREQ accepts null and treats two nulls as equal, which covers the rows where the
    // variable must stay unset.
    EXPECT_STREQ(result, c.Result);
  }
  ::unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
