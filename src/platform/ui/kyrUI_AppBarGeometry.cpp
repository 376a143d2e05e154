/*
 * Works out, from plain rectangles and points, which edge a dragged bar is meant for, where it
 * then lies, how it slides there and how much of a monitor the reserved strips leave. EdgeStrip
 * does the cutting for both DockedRect and AutohideRect, so a shown bar and its hidden remainder
 * hug the same side. StrutForRect and FreeArea are the two ends of one encoding: the first writes
 * a strip as a distance from the whole screen's edge, the second takes such strips off one
 * monitor. No state is kept between calls.
 */
#include "platform/ui/kyrUI_AppBarGeometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kyr::platform {

bool IsScreenEdge(TAppBarEdge aEdge) {
  return aEdge == TAppBarEdge::abeLeft || aEdge == TAppBarEdge::abeTop || aEdge == TAppBarEdge::abeRight ||
         aEdge == TAppBarEdge::abeBottom;
}

TAppBarEdge EdgeFromPoint(TPoint aPoint, bool aCtrlDown, const TRect& aWorkArea, const TRect& aMonitor,
                          int aScrollBarWidth, int aScrollBarHeight) {
  // Ctrl wins over the position, so a bar can be left floating right at a screen edge.
  if (aCtrlDown) return TAppBarEdge::abeFloat;
  // If the work area is narrower or lower than two scroll bars, inner turns inside out and
  // contains no point, so the diagonals decide everywhere.
  const TRect inner{aWorkArea.Left + aScrollBarWidth, aWorkArea.Top + aScrollBarHeight,
                    aWorkArea.Right - aScrollBarWidth, aWorkArea.Bottom - aScrollBarHeight};
  if (inner.Contains(aPoint)) return TAppBarEdge::abeFloat;
  const TPoint center = aMonitor.Center();
  // 64-bit products: a point far off a large monitor must not overflow the comparison.
  const std::int64_t dx = aPoint.X - center.X;
  const std::int64_t dy = aPoint.Y - center.Y;
  const std::int64_t w = aMonitor.Width();
  const std::int64_t h = aMonitor.Height();
  // Cross-multiplying compares |dx|/w with |dy|/h without a division. On a 1920x1080 monitor at
  // 0,0 the point (1900, 100) has dx 940 and dy -440: 1080 * 940 = 1015200 is not below 1920 * 440
  // = 844800, so the bar goes right.
  if (h * std::llabs(dx) < w * std::llabs(dy)) return dy < 0 ? TAppBarEdge::abeTop : TAppBarEdge::abeBottom;
  return dx < 0 ? TAppBarEdge::abeLeft : TAppBarEdge::abeRight;
}

// Moves only the side that faces the middle of the screen; the other three stay on the free area.
// In an area of 0,0 to 1920,1040 a bottom strip of 120 gets Top 920. The thickness is not limited
// to the area, and a non-edge returns the whole area.
TRect EdgeStrip(TAppBarEdge aEdge, const TRect& aFreeArea, int aThickness) {
  TRect r = aFreeArea;
  switch (aEdge) {
    case TAppBarEdge::abeLeft:
      r.Right = r.Left + aThickness;
      break;
    case TAppBarEdge::abeTop:
      r.Bottom = r.Top + aThickness;
      break;
    case TAppBarEdge::abeRight:
      r.Left = r.Right - aThickness;
      break;
    case TAppBarEdge::abeBottom:
      r.Top = r.Bottom - aThickness;
      break;
    case TAppBarEdge::abeUnknown:
    case TAppBarEdge::abeFloat:
      break;
  }
  return r;
}

namespace {

bool IsVerticalEdge(TAppBarEdge aEdge) {
  return aEdge == TAppBarEdge::abeLeft || aEdge == TAppBarEdge::abeRight;
}

}  // namespace

TRect DockedRect(TAppBarEdge aEdge, const TRect& aFreeArea, int aAppbarWidth, int aAppbarHeight) {
  return EdgeStrip(aEdge, aFreeArea, IsVerticalEdge(aEdge) ? aAppbarWidth : aAppbarHeight);
}

TRect AutohideRect(TAppBarEdge aEdge, const TRect& aFreeArea, int aBorderWidth, int aBorderHeight) {
  return EdgeStrip(aEdge, aFreeArea, IsVerticalEdge(aEdge) ? 2 * aBorderWidth : 2 * aBorderHeight);
}

THitZone HitTestZone(TAppBarEdge aEdge, TPoint aPoint, const TRect& aClient, bool aDefaultIsClient,
                     bool aPrimaryButtonDown, bool aDragByMouse) {
  // A child that handles the mouse itself comes first, even within the resize border.
  if (!aDefaultIsClient) return THitZone::hzClient;
  // This is the answer for the bar's interior; the switch below replaces it near a border, so
  // resizing wins over dragging.
  THitZone zone = (aPrimaryButtonDown && aDragByMouse) ? THitZone::hzCaption : THitZone::hzClient;
  const int x = aPoint.X;
  const int y = aPoint.Y;
  const int width = aClient.Width();
  const int height = aClient.Height();
  switch (aEdge) {
    // A docked bar resizes only at the side away from the screen edge. In a client 120 wide,
    // docked left, x from 116 on gives hzRight.
    case TAppBarEdge::abeLeft:
      if (x > aClient.Right - AppBarBorderZone) zone = THitZone::hzRight;
      break;
    case TAppBarEdge::abeTop:
      if (y > aClient.Bottom - AppBarBorderZone) zone = THitZone::hzBottom;
      break;
    case TAppBarEdge::abeRight:
      if (x < aClient.Left + AppBarBorderZone) zone = THitZone::hzLeft;
      break;
    case TAppBarEdge::abeBottom:
      if (y < aClient.Top + AppBarBorderZone) zone = THitZone::hzTop;
      break;
    case TAppBarEdge::abeUnknown:
      break;
    // The floating tests compare with width and height alone, so they rely on a client rectangle
    // that starts at 0,0. Corners are settled in the left and right columns first; only points
    // between those columns reach the plain top and bottom tests.
    case TAppBarEdge::abeFloat:
      if (x <= AppBarBorderZone) {
        zone = y <= AppBarBorderZone            ? THitZone::hzTopLeft
               : y >= height - AppBarBorderZone ? THitZone::hzBottomLeft
                                                : THitZone::hzLeft;
      } else if (x >= width - AppBarBorderZone) {
        zone = y <= AppBarBorderZone            ? THitZone::hzTopRight
               : y >= height - AppBarBorderZone ? THitZone::hzBottomRight
                                                : THitZone::hzRight;
      } else {
        if (y < AppBarBorderZone) zone = THitZone::hzTop;
        // Tested after the top, so on a bar too low to hold both bands the bottom wins.
        if (y > height - AppBarBorderZone) zone = THitZone::hzBottom;
      }
      break;
  }
  return zone;
}

TRect SlideRect(const TRect& aFrom, const TRect& aTo, std::int64_t aElapsed, std::int64_t aDuration) {
  // Also keeps a zero duration away from the division below.
  if (aDuration <= 0 || aElapsed >= aDuration) return aTo;
  const auto step = [&](std::int64_t aCur, std::int64_t aTarget) {
    // Truncating the distance covered leaves a frame short of its target, not past it. A bar
    // hiding at the right edge from Left 1800, width 120 to Left 1918, width 2 is after 100 of 400
    // ms at 1829 with width 91: both changes of 29.5 are cut to 29, so its right side stays on
    // 1920.
    return static_cast<int>(aCur - (aCur - aTarget) * aElapsed / aDuration);
  };
  return TRect::FromSize(step(aFrom.Left, aTo.Left), step(aFrom.Top, aTo.Top),
                         step(aFrom.Width(), aTo.Width()), step(aFrom.Height(), aTo.Height()));
}

TRect FloatRectUnderCursor(const TRect& aFloatRect, TPoint aCursor) {
  return TRect::FromSize(aCursor.X - aFloatRect.Width() / 2, aCursor.Y, aFloatRect.Width(),
                         aFloatRect.Height());
}

TStrutPartial StrutForRect(TAppBarEdge aEdge, const TRect& aRect, const TRect& aScreen) {
  TStrutPartial s{};
  // A negative distance or coordinate becomes 0 instead of wrapping to a huge unsigned value.
  const auto u = [](int aValue) { return static_cast<std::uint32_t>(std::max(aValue, 0)); };
  switch (aEdge) {
    case TAppBarEdge::abeLeft:
      s[0] = u(aRect.Right - aScreen.Left);
      s[4] = u(aRect.Top);
      s[5] = u(aRect.Bottom - 1);
      break;
    case TAppBarEdge::abeRight:
      s[1] = u(aScreen.Right - aRect.Left);
      s[6] = u(aRect.Top);
      s[7] = u(aRect.Bottom - 1);
      break;
    case TAppBarEdge::abeTop:
      s[2] = u(aRect.Bottom - aScreen.Top);
      s[8] = u(aRect.Left);
      s[9] = u(aRect.Right - 1);
      break;
    // For a bar from 0,960 to 1920,1080 on a screen that ends at 1080, s[3] is 120 and the range
    // is 0 to 1919; the 1 taken off turns the exclusive right into an inclusive end.
    case TAppBarEdge::abeBottom:
      s[3] = u(aScreen.Bottom - aRect.Top);
      s[10] = u(aRect.Left);
      s[11] = u(aRect.Right - 1);
      break;
    case TAppBarEdge::abeUnknown:
    case TAppBarEdge::abeFloat:
      break;
  }
  return s;
}

TRect FreeArea(const TRect& aMonitor, const TRect& aScreen, const std::vector<TStrutPartial>& aStruts) {
  TRect r = aMonitor;
  // A range [start, end] (inclusive) touches the span [lo, hi) when they overlap.
  const auto touches = [](std::uint32_t aStart, std::uint32_t aEnd, int aLo, int aHi) {
    // Widening to 64 bits keeps the comparison signed, so a monitor at negative coordinates works.
    // A range ending at 1919 misses a monitor that starts at 1920.
    return static_cast<std::int64_t>(aStart) < aHi && static_cast<std::int64_t>(aEnd) >= aLo;
  };
  for (const TStrutPartial& s : aStruts) {
    // Strips on one side do not add up: max and min keep the one reaching furthest in, so left
    // struts of 50 and 120 leave Left at 120.
    if (s[0] > 0 && touches(s[4], s[5], aMonitor.Top, aMonitor.Bottom))
      r.Left = std::max(r.Left, aScreen.Left + static_cast<int>(s[0]));
    if (s[1] > 0 && touches(s[6], s[7], aMonitor.Top, aMonitor.Bottom))
      r.Right = std::min(r.Right, aScreen.Right - static_cast<int>(s[1]));
    if (s[2] > 0 && touches(s[8], s[9], aMonitor.Left, aMonitor.Right))
      r.Top = std::max(r.Top, aScreen.Top + static_cast<int>(s[2]));
    if (s[3] > 0 && touches(s[10], s[11], aMonitor.Left, aMonitor.Right))
      r.Bottom = std::min(r.Bottom, aScreen.Bottom - static_cast<int>(s[3]));
  }
  return r;
}

TRect ClampRectInto(const TRect& aRect, const TRect& aArea) {
  // The size has to be cut first: with width no larger than the area's, Right - width cannot fall
  // below Left, and std::clamp needs its bounds in that order.
  const int width = std::min(aRect.Width(), aArea.Width());
  const int height = std::min(aRect.Height(), aArea.Height());
  const int left = std::clamp(aRect.Left, aArea.Left, aArea.Right - width);
  const int top = std::clamp(aRect.Top, aArea.Top, aArea.Bottom - height);
  return TRect::FromSize(left, top, width, height);
}

TRect ScaleRect(const TRect& aRect, double aScale) {
  // Edges are rounded, not sizes, so rectangles that share an edge still share it after scaling.
  // The width may differ by a pixel from the scaled width.
  const auto scaled = [aScale](int aValue) { return static_cast<int>(std::lround(aValue * aScale)); };
  return {scaled(aRect.Left), scaled(aRect.Top), scaled(aRect.Right), scaled(aRect.Bottom)};
}

std::optional<TRect> RectFromText(std::string_view aText) {
  int values[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = aText.find(',');
    // The first three fields must be followed by a comma and the fourth must not, which rejects
    // both "1,2,3" and "1,2,3,4,5".
    if ((comma == std::string_view::npos) != (i == 3)) return std::nullopt;
    std::string_view field = aText.substr(0, comma);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), values[i]);
    // The whole field must be used up, so "12px" or a space after the number fails, as does a
    // number too large for int.
    if (error != std::errc() || end != field.data() + field.size() || field.empty()) return std::nullopt;
    aText = comma == std::string_view::npos ? std::string_view() : aText.substr(comma + 1);
  }
  if (values[2] <= 0 || values[3] <= 0) return std::nullopt;
  return TRect::FromSize(values[0], values[1], values[2], values[3]);
}

// Writes width and height, not right and bottom, to match RectFromText. A rectangle without area
// is written too, but reads back as nullopt.
std::string RectToText(const TRect& aRect) {
  return std::to_string(aRect.Left) + "," + std::to_string(aRect.Top) + "," + std::to_string(aRect.Width()) +
         "," + std::to_string(aRect.Height());
}

}  // namespace kyr::platform
