#pragma once
// What the docking bar asks of the desktop: reserve a strip of the screen for the bar, say how much
// of a monitor is still free for it, and keep it above other windows. The X11 implementation speaks
// EWMH to the window manager; tests use a fake.

#include "platform/ui/kyrUI_AppBarGeometry.h"

namespace kyr::platform {

class IAppBarShell {
 public:
  virtual ~IAppBarShell() = default;

  // The bar becomes a docked bar (registered) or stops being one; Remove gives its strip back.
  virtual void New() = 0;
  virtual void Remove() = 0;
  // aRect (a monitor's bounds) shrunk to what the bars docked before this one leave free.
  virtual TRect QueryPos(TAppBarEdge aEdge, const TRect& aRect) = 0;
  // The work area of the monitor aMonitor: what every docked bar, this one included, leaves free.
  virtual TRect WorkArea(const TRect& aMonitor) = 0;
  // Reserves aRect on aEdge; the desktop may adjust aRect.
  virtual void SetPos(TAppBarEdge aEdge, TRect& aRect) = 0;
  // Whether the bar may hide itself on aEdge; false when the edge already has an auto-hide bar.
  virtual bool SetAutohideBar(TAppBarEdge aEdge, bool aAutohide) = 0;
  // Keeps the window above normal windows (true) or lets them cover it (false).
  virtual void SetAbove(bool aAbove) = 0;
};

}  // namespace kyr::platform
