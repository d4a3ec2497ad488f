// The desktop's list of application windows, read from the X server with a connection of its own
// (the window manager's `_NET_CLIENT_LIST`), for the meeting detector; and the window the keyboard
// types into, for the paste at the cursor. Read through xcb, so it is the desktop side's
// (app_desktop): the back end asks the application's desktop (shell/desktop.h `list_windows`,
// `keyboard_focus`).
#pragma once

#include <cstdint>
#include <expected>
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

// The window that has the X input focus, when it is one that takes typed keys: not None, not
// PointerRoot (keys would go to whatever lies under the pointer), not the root; viewable; inside a
// top-level window that draws and shows on the screen. A window manager with nothing to focus
// gives the focus to a window of its own, mapped off the screen (openbox's at -100,-100, 1x1),
// which the last rule leaves out. The error says in plain words where the focus is instead, or
// that there is no display. Never fails otherwise; may be called from any thread.
std::expected<std::uint32_t, std::string> keyboard_focus();

// The X client that made `window`: its id with the window's own bits cleared (the server's resource
// mask), equal for every window one program's connection made. The mask is read once. Any thread.
std::uint32_t client_of(std::uint32_t window);

}  // namespace app_lib::platform::x11_windows
