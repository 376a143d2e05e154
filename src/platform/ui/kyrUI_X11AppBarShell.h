#pragma once
// The docking bar on an X11 desktop through EWMH: a docked bar is a dock-type window whose
// _NET_WM_STRUT_PARTIAL (and the older _NET_WM_STRUT) reserves its strip on its own monitor, so
// the window manager shrinks _NET_WORKAREA and maximised windows keep out of it; a floating bar is
// a utility window. Both ask for _NET_WM_STATE_ABOVE.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ui/kyrUI_AppBarShell.h"

struct xcb_connection_t;

namespace kyr::platform {

class TX11AppBarShell final : public IAppBarShell {
 public:
  // Window managers read a window's type when it is mapped: aRemap unmaps and maps the window again
  // (through the toolkit that owns it) after the type has changed. The rectangles the bar gives and
  // gets are in the toolkit's pixels, which a scaled desktop makes larger than the X server's:
  // aDeviceScale says how many device pixels one of them is (1 when not given).
  TX11AppBarShell(xcb_connection_t* aConnection, std::uint32_t aWindow, std::function<void()> aRemap,
                  std::function<double()> aDeviceScale = {});

  void New() override;
  void Remove() override;
  TRect QueryPos(TAppBarEdge aEdge, const TRect& aRect) override;
  TRect WorkArea(const TRect& aMonitor) override;
  void SetPos(TAppBarEdge aEdge, TRect& aRect) override;
  bool SetAutohideBar(TAppBarEdge aEdge, bool aAutohide) override;
  void SetAbove(bool aAbove) override;

  // Whether an X event (an xcb_generic_event_t) tells that the space left for docked bars may have
  // changed: another bar came, went or changed its strut, or the work area changed.
  bool IsShellChange(const void* aEvent) const;

  // The whole screen (the root window, in device pixels), and the struts of the managed windows: all of them
  // (ours included), or only those mapped before ours.
  TRect ScreenRect() const;
  std::vector<TStrutPartial> ReadStruts(bool aAll) const;

 private:
  std::uint32_t Atom(const char* aName) const;
  void SetWindowType(const char* aType);
  // A client message about our window to the window manager (on the root window).
  void SendToWindowManager(const char* aMessage, const std::array<std::uint32_t, 5>& aData);
  // Have the X server report property changes of another client's window (its strut).
  void ListenToProperties(std::uint32_t aWindow) const;
  double DeviceScale() const;

  xcb_connection_t* FConnection;
  std::uint32_t FWindow;
  std::uint32_t FRoot = 0;
  std::function<void()> FRemap;
  std::function<double()> FDeviceScale;
  std::uint32_t FClientListAtom = 0;
  std::uint32_t FWorkAreaAtom = 0;
  std::uint32_t FStrutPartialAtom = 0;
  std::uint32_t FStrutAtom = 0;
  std::uint32_t FDesktopAtom = 0;
  // The strut last written: writing the same again would wake every other bar for nothing, and
  // they would answer in kind.
  TStrutPartial FStrut{};
  bool FStrutSet = false;
};

}  // namespace kyr::platform
