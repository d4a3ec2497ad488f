// The desktop's list of application windows, read from the X server with a connection of its own
// (the window manager's `_NET_CLIENT_LIST`), for the meeting detector. Read through xcb, so it is
// the desktop side's (app_desktop): the back end asks the application's desktop
// (shell/desktop.h `list_windows`).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app_lib::platform::x11_windows {

// One window: the owning application's name and the window's title, each absent when unknown.
struct WindowInfo {
  std::optional<std::string> owner_name;
  std::optional<std::string> window_title;
};

// The managed windows in the window manager's order (oldest first) that are shown on screen:
// viewable and not hidden (minimised). Owner: the class part of `WM_CLASS`, else the command name
// of the process `_NET_WM_PID` names. Title: `_NET_WM_NAME`, else `WM_NAME`, as UTF-8. A window
// with neither is left out. No display, or a window manager without the list, gives an empty
// list. Never fails; may be called from any thread.
std::vector<WindowInfo> enumerate_windows();

}  // namespace app_lib::platform::x11_windows
