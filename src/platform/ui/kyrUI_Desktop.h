#pragma once
// Which desktop the bar runs on. A native Wayland client can neither keep itself on top nor place
// itself, so where an X server is reachable (XWayland included) the bar uses Qt's xcb platform.

namespace kyr::platform {

// What the bar says where it cannot dock.
inline constexpr const char* AppBarDockingNeedsX11 = "Docking to a screen edge needs X11";

// Call before the application object exists: when DISPLAY is set and the user chose no platform
// (neither QT_QPA_PLATFORM nor a -platform argument), Qt's xcb platform is selected.
// Returns whether xcb was selected here.
bool SelectXcbPlatform(int argc, char** argv);

}  // namespace kyr::platform
