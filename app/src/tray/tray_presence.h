// The toolkit's half of tray_host: whether a tray on this desktop shows icons, asked of the
// session bus and the X display, and whether a taskbar lists windows. The toolkit's desktop answers with it (shell/desktop_toolkit.cpp);
// the rest of the program asks tray_host::present().
#pragma once

namespace app_lib::tray::tray_host {

// A status-notifier host registered on the session bus, or an X system tray on the display.
// Main thread only.
bool tray_shown_on_desktop();

// A window of the dock type (a panel, a taskbar, a dock) among the window manager's windows
// (EWMH `_NET_CLIENT_LIST`, `_NET_WM_WINDOW_TYPE_DOCK`). Main thread only.
bool taskbar_shown_on_desktop();

}  // namespace app_lib::tray::tray_host
