#include "platform/ui/kyrUI_X11AppBarShell.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace kyr::platform {

namespace {

// _NET_WM_DESKTOP of a window on every virtual desktop.
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

struct TFree {
  void operator()(void* aPointer) const { std::free(aPointer); }  // NOLINT(cppcoreguidelines-no-malloc)
};
template <typename T>
using TReply = std::unique_ptr<T, TFree>;

// The CARDINAL/WINDOW array of a property, empty when absent or of another format.
std::vector<std::uint32_t> ReadCardinals(xcb_connection_t* aConnection, xcb_window_t aWindow,
                                         xcb_atom_t aProperty, std::uint32_t aMaxItems) {
  std::vector<std::uint32_t> values;
  const xcb_get_property_cookie_t cookie =
      xcb_get_property(aConnection, 0, aWindow, aProperty, XCB_GET_PROPERTY_TYPE_ANY, 0, aMaxItems);
  xcb_generic_error_t* error = nullptr;  // a window that is gone by now has no properties
  const TReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(aConnection, cookie, &error));
  const TReply<xcb_generic_error_t> ignored(error);
  if (!reply || reply->format != 32) return values;
  const int length = xcb_get_property_value_length(reply.get()) / 4;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  values.assign(data, data + length);
  return values;
}

}  // namespace

TX11AppBarShell::TX11AppBarShell(xcb_connection_t* aConnection, std::uint32_t aWindow,
                                 std::function<void()> aRemap, std::function<double()> aDeviceScale)
    : FConnection(aConnection),
      FWindow(aWindow),
      FRemap(std::move(aRemap)),
      FDeviceScale(std::move(aDeviceScale)) {
  const xcb_setup_t* setup = xcb_get_setup(FConnection);
  const xcb_screen_iterator_t screen = xcb_setup_roots_iterator(setup);
  if (screen.data != nullptr) FRoot = screen.data->root;
  // The window may sit on another screen of the display than the first one.
  const TReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, FWindow), nullptr));
  if (tree) FRoot = tree->root;
  FClientListAtom = Atom("_NET_CLIENT_LIST");
  FWorkAreaAtom = Atom("_NET_WORKAREA");
  FStrutPartialAtom = Atom("_NET_WM_STRUT_PARTIAL");
  FStrutAtom = Atom("_NET_WM_STRUT");
  FDesktopAtom = Atom("_NET_WM_DESKTOP");
}

bool TX11AppBarShell::IsShellChange(const void* aEvent) const {
  const auto* event = static_cast<const xcb_generic_event_t*>(aEvent);
  if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
  const auto* notify = static_cast<const xcb_property_notify_event_t*>(aEvent);
  if (notify->window == FRoot) return notify->atom == FClientListAtom || notify->atom == FWorkAreaAtom;
  return notify->window != FWindow && (notify->atom == FStrutPartialAtom || notify->atom == FStrutAtom);
}

std::uint32_t TX11AppBarShell::Atom(const char* aName) const {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(FConnection, 0, static_cast<std::uint16_t>(std::strlen(aName)), aName);
  const TReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(FConnection, cookie, nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

void TX11AppBarShell::SetWindowType(const char* aType) {
  const xcb_atom_t type = Atom(aType);
  xcb_change_property(FConnection, XCB_PROP_MODE_REPLACE, FWindow, Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                      32, 1, &type);
  xcb_flush(FConnection);
  if (FRemap) FRemap();
}

void TX11AppBarShell::New() {
  // A docked bar is on every virtual desktop, and so is its strip. EWMH: a window that is not mapped yet
  // says so in its property, read when it is mapped; for a mapped one the client asks the window
  // manager, which has it mapped again for its new type by then (requests arrive in order).
  xcb_change_property(FConnection, XCB_PROP_MODE_REPLACE, FWindow, FDesktopAtom, XCB_ATOM_CARDINAL, 32, 1,
                      &kAllDesktops);
  SetWindowType("_NET_WM_WINDOW_TYPE_DOCK");
  SendToWindowManager("_NET_WM_DESKTOP", {kAllDesktops, 1, 0, 0, 0});
}

void TX11AppBarShell::Remove() {
  xcb_delete_property(FConnection, FWindow, FStrutPartialAtom);
  xcb_delete_property(FConnection, FWindow, FStrutAtom);
  FStrutSet = false;
  SetWindowType("_NET_WM_WINDOW_TYPE_UTILITY");
  // Floating again: on the desktop in view only.
  const std::vector<std::uint32_t> current =
      ReadCardinals(FConnection, FRoot, Atom("_NET_CURRENT_DESKTOP"), 1);
  if (current.size() == 1) SendToWindowManager("_NET_WM_DESKTOP", {current[0], 1, 0, 0, 0});
}

TRect TX11AppBarShell::ScreenRect() const {
  const TReply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(FConnection, xcb_get_geometry(FConnection, FRoot), nullptr));
  if (!geometry) return {};
  return TRect::FromSize(0, 0, geometry->width, geometry->height);
}

void TX11AppBarShell::ListenToProperties(std::uint32_t aWindow) const {
  // The mask is this connection's own on that window, and the connection is the toolkit's: a window
  // of this very process (another bar, a dialog) keeps every event it already asked for.
  xcb_generic_error_t* error = nullptr;
  const TReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(FConnection, xcb_get_window_attributes(FConnection, aWindow), &error));
  const TReply<xcb_generic_error_t> ignored(error);
  if (!attributes || (attributes->your_event_mask & XCB_EVENT_MASK_PROPERTY_CHANGE) != 0) return;
  const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The window may be gone by now; that error concerns nobody.
  xcb_discard_reply(
      FConnection,
      xcb_change_window_attributes_checked(FConnection, aWindow, XCB_CW_EVENT_MASK, &mask).sequence);
}

std::vector<TStrutPartial> TX11AppBarShell::ReadStruts(bool aAll) const {
  std::vector<TStrutPartial> struts;
  const TRect screen = ScreenRect();
  const xcb_atom_t partial = FStrutPartialAtom;
  const xcb_atom_t legacy = FStrutAtom;
  std::vector<std::uint32_t> windows = ReadCardinals(FConnection, FRoot, FClientListAtom, 4096);
  const auto own = std::find(windows.begin(), windows.end(), FWindow);
  if (aAll) {
    if (own == windows.end()) windows.push_back(FWindow);
  } else {
    // The list is in the order the windows were mapped, and a bar is mapped again when it docks: the
    // bars before ours docked earlier and keep the places nearer the edge. Without that order two
    // bars on one edge would keep stepping over each other.
    windows.erase(own, windows.end());
  }
  for (const std::uint32_t window : windows) {
    if (window != FWindow) ListenToProperties(window);
    std::vector<std::uint32_t> values = ReadCardinals(FConnection, window, partial, 12);
    TStrutPartial strut{};
    if (values.size() == 12) {
      std::copy(values.begin(), values.end(), strut.begin());
    } else if (values = ReadCardinals(FConnection, window, legacy, 4); values.size() == 4) {
      // The older form reserves along the whole screen edge.
      const auto w = static_cast<std::uint32_t>(screen.Width() - 1);
      const auto h = static_cast<std::uint32_t>(screen.Height() - 1);
      strut = {values[0], values[1], values[2], values[3], 0, h, 0, h, 0, w, 0, w};
    } else {
      continue;
    }
    struts.push_back(strut);
  }
  return struts;
}

double TX11AppBarShell::DeviceScale() const {
  const double scale = FDeviceScale ? FDeviceScale() : 1.0;
  return scale > 0 ? scale : 1.0;
}

TRect TX11AppBarShell::QueryPos(TAppBarEdge /*aEdge*/, const TRect& aRect) {
  const double scale = DeviceScale();
  return ScaleRect(FreeArea(ScaleRect(aRect, scale), ScreenRect(), ReadStruts(false)), 1 / scale);
}

TRect TX11AppBarShell::WorkArea(const TRect& aMonitor) {
  const double scale = DeviceScale();
  return ScaleRect(FreeArea(ScaleRect(aMonitor, scale), ScreenRect(), ReadStruts(true)), 1 / scale);
}

void TX11AppBarShell::SetPos(TAppBarEdge aEdge, TRect& aRect) {
  // A window manager forgets a window's desktop when the window is unmapped (hidden to the tray, say):
  // shown again, the docked bar asks for every desktop once more.
  const std::vector<std::uint32_t> desktop = ReadCardinals(FConnection, FWindow, FDesktopAtom, 1);
  if (desktop.size() == 1 && desktop[0] != kAllDesktops)
    SendToWindowManager("_NET_WM_DESKTOP", {kAllDesktops, 1, 0, 0, 0});
  // The window manager counts the strip in the X server's pixels.
  const TStrutPartial strut = StrutForRect(aEdge, ScaleRect(aRect, DeviceScale()), ScreenRect());
  if (FStrutSet && strut == FStrut) return;
  xcb_change_property(FConnection, XCB_PROP_MODE_REPLACE, FWindow, FStrutPartialAtom, XCB_ATOM_CARDINAL, 32,
                      12, strut.data());
  xcb_change_property(FConnection, XCB_PROP_MODE_REPLACE, FWindow, FStrutAtom, XCB_ATOM_CARDINAL, 32, 4,
                      strut.data());
  FStrut = strut;
  FStrutSet = true;
  xcb_flush(FConnection);
}

// X11 keeps no register of auto-hide bars per edge; every edge accepts one.
bool TX11AppBarShell::SetAutohideBar(TAppBarEdge /*aEdge*/, bool /*aAutohide*/) {
  return true;
}

void TX11AppBarShell::SetAbove(bool aAbove) {
  // _NET_WM_STATE_ADD or _NET_WM_STATE_REMOVE, then the state; source: an application.
  SendToWindowManager("_NET_WM_STATE", {aAbove ? 1U : 0U, Atom("_NET_WM_STATE_ABOVE"), 0, 1, 0});
}

void TX11AppBarShell::SendToWindowManager(const char* aMessage, const std::array<std::uint32_t, 5>& aData) {
  // EWMH: a client changes its mapped window's state by a message to the root, which the window manager
  // takes.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = FWindow;
  message.type = Atom(aMessage);
  std::copy(aData.begin(), aData.end(), std::begin(message.data.data32));
  xcb_send_event(FConnection, 0, FRoot,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(FConnection);
}

}  // namespace kyr::platform
