#pragma once
// The docking bar's state and behaviour: floating, docked to a screen edge, auto-hidden, and the
// magnet that snaps a dragged bar to an edge. A window class derives from it and supplies the few
// window operations below; the desktop side goes through IAppBarShell. Nothing here knows a widget
// toolkit or X11, so the whole state machine runs in tests without a display.

#include <cstdint>

#include "platform/ui/kyrUI_AppBarGeometry.h"
#include "platform/ui/kyrUI_AppBarShell.h"

namespace kyr::platform {

// Sizes the rules take from the desktop (scroll-bar sizes for the dead zone of EdgeFromPoint, the
// border that an auto-hidden bar keeps on screen).
struct TAppBarMetrics {
  int ScrollBarWidth = 16;
  int ScrollBarHeight = 16;
  int BorderWidth = 1;
  int BorderHeight = 1;
};

class TAppBarEngine {
 public:
  TAppBarEngine() = default;
  virtual ~TAppBarEngine() = default;
  TAppBarEngine(const TAppBarEngine&) = delete;
  TAppBarEngine& operator=(const TAppBarEngine&) = delete;

  TAppBarEdge GetEdge() const { return FEdge; }
  void SetEdge(TAppBarEdge Value);
  bool GetAutohide() const { return FAutohide; }
  void SetAutohide(bool Value);
  int GetAppbarWidth() const { return FAppbarWidth; }
  void SetAppbarWidth(int Value) { FAppbarWidth = Value; }
  int GetAppbarHeight() const { return FAppbarHeight; }
  void SetAppbarHeight(int Value) { FAppbarHeight = Value; }
  bool GetDragByMouse() const { return FDragByMouse; }
  void SetDragByMouse(bool Value) { FDragByMouse = Value; }
  bool GetMagnet() const { return FMagnet; }
  void SetMagnet(bool Value) { FMagnet = Value; }

  TAppBarEdge GetProposedEdge() const { return FProposedEdge; }
  bool GetAppbarCreated() const { return FAppbarCreated; }
  const TRect& GetFloatRect() const { return FFloatRect; }
  // The floating position and size to return to, restored from an earlier session; an empty one
  // is ignored (the bar's bounds when it docks are taken then).
  void SetFloatRect(const TRect& aRect);
  // Docking needs a desktop that reserves screen strips; without one the bar only floats.
  bool CanDock() const { return FShell != nullptr; }

  void GetDockedRect(TAppBarEdge aEdge, TRect& aRect);
  void GetAutohideRect(TAppBarEdge aEdge, TRect& aRect);
  void UpdateAppBarPosition();
  void ShowAutohideBar(bool aShow, bool aForce);
  void SlideWindow(const TRect& aRect);
  TAppBarEdge EdgeFromPoint(TPoint aPoint);
  // Where a point (client coordinates) of the bar moves or resizes it; aOverChild: a child control
  // that handles the mouse itself lies under the point.
  THitZone HitTest(TPoint aPoint, bool aOverChild, bool aPrimaryButtonDown);

  // Window events, raised by the window class.
  // The window is being moved by the mouse to aProposed with the cursor at aCursor; the magnet may
  // replace aProposed.
  void Moving(TPoint aCursor, TRect& aProposed);
  // A move or resize by the mouse has ended.
  void ExitSizeMove();
  // The auto-hide timer fired.
  void AutohideTimer();
  // The mouse touched the bar.
  void MouseEntered() { ShowAutohideBar(true, false); }
  // The desktop changed the free area (another bar came or went).
  void ShellPosChanged();
  // A full-screen application opened (true) or closed (false) on the bar's monitor.
  void DoFullScreenApp(bool aOpened);
  void SetTopMost();

 protected:
  // Allow the change to ANewEdge; the window class raises its OnEdgeChange here.
  virtual bool DoEdgeChange(TAppBarEdge ANewEdge);

  // Must be called before the window goes: a docked bar gives its strip back.
  void ReleaseAppBar();
  // The desktop side; null where docking is impossible.
  void SetShell(IAppBarShell* aShell) { FShell = aShell; }
  IAppBarShell* GetShell() const { return FShell; }

  // The window lays itself out for aEdge before it takes that edge's place (a column docked left or
  // right, a row elsewhere) and may set the strip's size to fit (AppbarWidth, AppbarHeight).
  virtual void ArrangeForEdge(TAppBarEdge /*aEdge*/) {}

  // Window operations (screen coordinates).
  virtual TRect GetBounds() const = 0;
  virtual void SetBounds(const TRect& aRect) = 0;
  // One frame of a slide: move without activating or restacking, and repaint at once.
  virtual void SlideFrame(const TRect& aRect) = 0;
  // The monitor that holds most of the window, and the one under a point.
  virtual TRect GetMonitorRect() const = 0;
  virtual TRect GetMonitorRectAt(TPoint aPoint) const = 0;
  virtual bool IsActiveWindow() const = 0;
  virtual TPoint GetCursorPos() const = 0;
  virtual bool IsCtrlDown() const = 0;
  // Whether the desktop shows window contents while moving them (else the slide is skipped).
  virtual bool GetDragFullWindows() const = 0;
  virtual std::uint64_t GetTickCount() const = 0;
  virtual void StartAutohideTimer() = 0;
  virtual void StopAutohideTimer() = 0;
  virtual TAppBarMetrics GetMetrics() const = 0;

 private:
  void RegisterAppBar();
  void UnregisterAppBar();
  bool IsShown() const;
  // The floating rectangle, kept inside the work area of a monitor that exists.
  TRect VisibleFloatRect();

  TAppBarEdge FEdge = TAppBarEdge::abeFloat;
  TAppBarEdge FProposedEdge = TAppBarEdge::abeUnknown;
  bool FAppbarCreated = false;
  TRect FFloatRect;
  bool FFloatRectRestored = false;  // FFloatRect came from SetFloatRect and the bar has not docked yet
  int FAppbarWidth = 120;
  int FAppbarHeight = 120;
  bool FAutohide = false;
  bool FDragByMouse = true;
  bool FMagnet = false;
  bool FDestroying = false;
  IAppBarShell* FShell = nullptr;
};

}  // namespace kyr::platform
