#pragma once
// The docking bar's geometry and rules: pure functions on screen rectangles, free of any window
// system, so that every rule can be checked without a display.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyr::platform {

enum class TAppBarEdge { abeLeft = 0, abeTop = 1, abeRight = 2, abeBottom = 3, abeUnknown = 4, abeFloat = 5 };

// True for the four screen edges (a docked bar), false for abeUnknown and abeFloat.
bool IsScreenEdge(TAppBarEdge aEdge);

struct TPoint {
  int X = 0;
  int Y = 0;
  bool operator==(const TPoint&) const = default;
};

// Screen rectangle with exclusive right and bottom: Width is Right - Left.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;

  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  bool Contains(TPoint aPoint) const {
    return aPoint.X >= Left && aPoint.X < Right && aPoint.Y >= Top && aPoint.Y < Bottom;
  }
  TPoint Center() const { return {Left + Width() / 2, Top + Height() / 2}; }
  static TRect FromSize(int aLeft, int aTop, int aWidth, int aHeight) {
    return {aLeft, aTop, aLeft + aWidth, aTop + aHeight};
  }
  bool operator==(const TRect&) const = default;
};

// What a point of the bar does under the mouse: the default client area, moving the window
// (caption) or resizing it from an edge or corner.
enum class THitZone {
  hzClient,
  hzCaption,
  hzLeft,
  hzRight,
  hzTop,
  hzBottom,
  hzTopLeft,
  hzTopRight,
  hzBottomLeft,
  hzBottomRight
};

inline constexpr int AppBarBorderZone = 5;
inline constexpr int AppBarSlideMilliseconds = 400;
inline constexpr int AppBarAutohideTimerMilliseconds = 400;

// The edge a bar dragged to aPoint proposes. aWorkArea and aMonitor belong to the monitor under the
// point; the work area is shrunk by a scroll bar's width left and right and its height at top and
// bottom, and inside that nothing docks. Outside, the monitor's diagonals decide; a point exactly
// on a diagonal docks left or right.
TAppBarEdge EdgeFromPoint(TPoint aPoint, bool aCtrlDown, const TRect& aWorkArea, const TRect& aMonitor,
                          int aScrollBarWidth, int aScrollBarHeight);

// The strip of aThickness pixels that a bar docked on aEdge keeps of aFreeArea.
TRect EdgeStrip(TAppBarEdge aEdge, const TRect& aFreeArea, int aThickness);

// The docked rectangle: AppbarWidth for left and right, AppbarHeight for top and bottom.
TRect DockedRect(TAppBarEdge aEdge, const TRect& aFreeArea, int aAppbarWidth, int aAppbarHeight);

// The auto-hidden rectangle: two border widths (left, right) or two border heights (top, bottom).
TRect AutohideRect(TAppBarEdge aEdge, const TRect& aFreeArea, int aBorderWidth, int aBorderHeight);

// Hit testing of a point in client coordinates of a bar whose client rectangle is aClient.
// aDefaultIsClient: the point lies on the bar itself, not on a child control that keeps the mouse.
THitZone HitTestZone(TAppBarEdge aEdge, TPoint aPoint, const TRect& aClient, bool aDefaultIsClient,
                     bool aPrimaryButtonDown, bool aDragByMouse);

// One frame of the slide from aFrom to aTo after aElapsed of aDuration milliseconds (integer
// arithmetic, truncating toward zero). The caller ends on aTo exactly.
TRect SlideRect(const TRect& aFrom, const TRect& aTo, std::int64_t aElapsed, std::int64_t aDuration);

// A floating rectangle moved so that it hangs centred under aCursor with its top at the cursor.
TRect FloatRectUnderCursor(const TRect& aFloatRect, TPoint aCursor);

// aRect moved (and, where it is larger, shrunk) so that it lies wholly inside aArea: a floating bar
// restored from a session on another screen layout, or pulled off an edge, stays where it can be seen.
TRect ClampRectInto(const TRect& aRect, const TRect& aArea);

// A rectangle as settings keep it, "left,top,width,height" in whole pixels; nullopt for a text that
// is not one or a rectangle without area.
std::optional<TRect> RectFromText(std::string_view aText);
std::string RectToText(const TRect& aRect);

// A rectangle in another unit: every coordinate multiplied by aScale and rounded (logical pixels of
// a scaled desktop to device pixels, and back with 1 / aScale).
TRect ScaleRect(const TRect& aRect, double aScale);

// The twelve values of _NET_WM_STRUT_PARTIAL: left, right, top, bottom, then start and end of each
// (left_start_y, left_end_y, right_start_y, right_end_y, top_start_x, top_end_x, bottom_start_x,
// bottom_end_x). Struts count from the edges of the whole screen (aScreen), ends are inclusive.
using TStrutPartial = std::array<std::uint32_t, 12>;

// The strut that reserves aRect of a bar docked on aEdge; all zero for a non-edge.
TStrutPartial StrutForRect(TAppBarEdge aEdge, const TRect& aRect, const TRect& aScreen);

// What is left of aMonitor once the struts are taken off (the monitor's work area). Struts whose
// range misses the monitor do not touch it.
TRect FreeArea(const TRect& aMonitor, const TRect& aScreen, const std::vector<TStrutPartial>& aStruts);

}  // namespace kyr::platform
