#include "platform/ui/kyrUI_AppBarEngine.h"

namespace kyr::platform {

bool TAppBarEngine::DoEdgeChange(TAppBarEdge /*ANewEdge*/) {
  return true;
}

void TAppBarEngine::SetEdge(TAppBarEdge Value) {
  if (Value == FEdge) return;
  // Without a desktop that reserves strips the bar stays floating; nobody is asked about a change
  // that cannot happen.
  if (IsScreenEdge(Value) && !CanDock()) return;
  if (!DoEdgeChange(Value)) return;
  // Docked by a call rather than by dragging: the bounds before the window rearranges for the edge
  // are the floating place to return to, unless the bar docks at its start with an earlier session's.
  if (IsScreenEdge(Value) && !IsScreenEdge(FEdge) && FProposedEdge == TAppBarEdge::abeUnknown &&
      !FFloatRectRestored) {
    FFloatRect = GetBounds();
  }
  FFloatRectRestored = false;
  ArrangeForEdge(Value);
  FEdge = Value;
  if (!IsScreenEdge(Value)) {
    UnregisterAppBar();
  } else {
    RegisterAppBar();
    UpdateAppBarPosition();
  }
}

void TAppBarEngine::SetAutohide(bool Value) {
  if (Value == FAutohide) return;
  FAutohide = Value;
  if (IsScreenEdge(FEdge)) UpdateAppBarPosition();
}

void TAppBarEngine::SetFloatRect(const TRect& aRect) {
  if (aRect.IsEmpty()) return;
  FFloatRect = aRect;
  FFloatRectRestored = true;
}

void TAppBarEngine::RegisterAppBar() {
  if (FAppbarCreated || !IsScreenEdge(FEdge) || FShell == nullptr) return;
  FShell->New();
  FAppbarCreated = true;
  FProposedEdge = TAppBarEdge::abeUnknown;
}

void TAppBarEngine::UnregisterAppBar() {
  if (!FAppbarCreated) return;
  StopAutohideTimer();
  FShell->Remove();
  FAppbarCreated = false;
  if (!FDestroying) SetBounds(VisibleFloatRect());
}

TRect TAppBarEngine::VisibleFloatRect() {
  if (FFloatRect.IsEmpty()) return GetBounds();
  // The monitor under the rectangle's middle, or the bar's own where none is (a screen of an earlier
  // layout that is gone).
  const TRect monitor = GetMonitorRectAt(FFloatRect.Center());
  const TRect area = FShell != nullptr ? FShell->WorkArea(monitor) : monitor;
  FFloatRect = ClampRectInto(FFloatRect, area.IsEmpty() ? monitor : area);
  return FFloatRect;
}

void TAppBarEngine::ReleaseAppBar() {
  FDestroying = true;
  // The strip goes back without asking OnEdgeChange: a handler may belong to a window that is
  // already gone, and a refusal would leave the strip reserved for a window that no longer exists.
  if (IsScreenEdge(FEdge)) FEdge = TAppBarEdge::abeUnknown;
  UnregisterAppBar();
}

void TAppBarEngine::GetDockedRect(TAppBarEdge aEdge, TRect& aRect) {
  RegisterAppBar();
  aRect = GetMonitorRect();
  if (FShell != nullptr) aRect = FShell->QueryPos(aEdge, aRect);
  aRect = DockedRect(aEdge, aRect, FAppbarWidth, FAppbarHeight);
}

void TAppBarEngine::GetAutohideRect(TAppBarEdge aEdge, TRect& aRect) {
  aRect = GetMonitorRect();
  if (FShell != nullptr) aRect = FShell->QueryPos(aEdge, aRect);
  const TAppBarMetrics metrics = GetMetrics();
  aRect = AutohideRect(aEdge, aRect, metrics.BorderWidth, metrics.BorderHeight);
}

void TAppBarEngine::UpdateAppBarPosition() {
  if (FShell == nullptr || !IsScreenEdge(FEdge)) return;
  TRect rect;
  GetDockedRect(FEdge, rect);
  if (!FShell->SetAutohideBar(FEdge, FAutohide)) FAutohide = false;
  if (FAutohide) {
    GetAutohideRect(FEdge, rect);
  } else {
    GetDockedRect(FEdge, rect);
  }
  FShell->SetPos(FEdge, rect);
  SetTopMost();
  if (FAutohide && IsActiveWindow()) {
    ShowAutohideBar(true, true);
    return;
  }
  SlideWindow(rect);
}

bool TAppBarEngine::IsShown() const {
  const TRect bounds = GetBounds();
  return bounds.Width() == FAppbarWidth || bounds.Height() == FAppbarHeight;
}

void TAppBarEngine::ShowAutohideBar(bool aShow, bool aForce) {
  if (!FAutohide || !IsScreenEdge(FEdge)) return;
  if (!aForce && aShow == IsShown()) return;
  TRect rect;
  if (aShow) {
    GetDockedRect(FEdge, rect);
    StartAutohideTimer();
  } else {
    GetAutohideRect(FEdge, rect);
    StopAutohideTimer();
  }
  SlideWindow(rect);
}

void TAppBarEngine::SlideWindow(const TRect& aRect) {
  const TRect current = GetBounds();
  if (GetDragFullWindows() && current != aRect) {
    const std::uint64_t start = GetTickCount();
    for (std::uint64_t now = start; now < start + AppBarSlideMilliseconds; now = GetTickCount()) {
      SlideFrame(SlideRect(current, aRect, static_cast<std::int64_t>(now - start), AppBarSlideMilliseconds));
    }
  }
  SetBounds(aRect);
}

void TAppBarEngine::AutohideTimer() {
  if (!FAutohide || !IsScreenEdge(FEdge)) return;
  if (!IsActiveWindow() && !GetBounds().Contains(GetCursorPos())) ShowAutohideBar(false, false);
}

TAppBarEdge TAppBarEngine::EdgeFromPoint(TPoint aPoint) {
  const TRect monitor = GetMonitorRectAt(aPoint);
  const TRect workArea = FShell != nullptr ? FShell->WorkArea(monitor) : monitor;
  const TAppBarMetrics metrics = GetMetrics();
  return platform::EdgeFromPoint(aPoint, IsCtrlDown(), workArea, monitor, metrics.ScrollBarWidth,
                                 metrics.ScrollBarHeight);
}

THitZone TAppBarEngine::HitTest(TPoint aPoint, bool aOverChild, bool aPrimaryButtonDown) {
  const TRect bounds = GetBounds();
  return HitTestZone(FEdge, aPoint, TRect::FromSize(0, 0, bounds.Width(), bounds.Height()), !aOverChild,
                     aPrimaryButtonDown, FDragByMouse);
}

void TAppBarEngine::Moving(TPoint aCursor, TRect& aProposed) {
  if (!FMagnet) return;
  const TAppBarEdge edge = CanDock() ? EdgeFromPoint(aCursor) : TAppBarEdge::abeFloat;
  // The preview of an edge shows the bar as it will be docked there (a column left and right).
  const bool rearrange = edge != FProposedEdge;
  if (edge == TAppBarEdge::abeFloat) {
    if (rearrange) ArrangeForEdge(edge);
    if (IsScreenEdge(FProposedEdge) || (FProposedEdge == TAppBarEdge::abeUnknown && IsScreenEdge(FEdge))) {
      aProposed = FloatRectUnderCursor(FFloatRect, aCursor);
    } else if (FProposedEdge == TAppBarEdge::abeFloat) {
      FFloatRect = GetBounds();
    }
  } else {
    // A drag that reaches an edge on its first step has not yet recorded the floating size; without
    // it, pulling the bar off again would leave it with no size at all.
    if (FProposedEdge == TAppBarEdge::abeUnknown && !IsScreenEdge(FEdge)) FFloatRect = GetBounds();
    if (rearrange) ArrangeForEdge(edge);
    GetDockedRect(edge, aProposed);
  }
  FProposedEdge = edge;
}

void TAppBarEngine::ExitSizeMove() {
  if (FAppbarCreated && (FProposedEdge == FEdge || FProposedEdge == TAppBarEdge::abeUnknown)) {
    const TRect bounds = GetBounds();
    if (FEdge == TAppBarEdge::abeTop || FEdge == TAppBarEdge::abeBottom) {
      FAppbarHeight = bounds.Height();
    } else if (FEdge == TAppBarEdge::abeLeft || FEdge == TAppBarEdge::abeRight) {
      FAppbarWidth = bounds.Width();
    }
    UpdateAppBarPosition();
    FProposedEdge = TAppBarEdge::abeUnknown;
    return;
  }
  // A bar pulled off its edge is released where the user dropped it. The float rectangle only
  // follows the bar from the second step of a drag on, and motion events may be merged into one.
  if (FProposedEdge == TAppBarEdge::abeFloat && FAppbarCreated) FFloatRect = GetBounds();
  if (FProposedEdge != TAppBarEdge::abeUnknown) SetEdge(FProposedEdge);
  FProposedEdge = TAppBarEdge::abeUnknown;
}

void TAppBarEngine::ShellPosChanged() {
  if (FAppbarCreated) UpdateAppBarPosition();
}

void TAppBarEngine::DoFullScreenApp(bool aOpened) {
  if (FShell != nullptr) FShell->SetAbove(!aOpened);
}

void TAppBarEngine::SetTopMost() {
  if (FShell != nullptr) FShell->SetAbove(true);
}

}  // namespace kyr::platform
