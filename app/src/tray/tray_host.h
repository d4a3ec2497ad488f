// Whether the desktop shows tray icons, and what Brisel says when nothing shows its window:
// closing or hiding the main window only hides it, and without a tray nothing on screen would say
// where it went; a minimized window without a taskbar or a tray is as lost.
#pragma once

#include "shell/app_handle.h"

namespace app_lib::tray::tray_host {

// Whether a tray shows icons now: a status-notifier host registered on the session bus, or an X
// system tray on the display, as the application's desktop tells (shell/desktop.h; without a
// desktop, none). Main thread only.
bool present(shell::AppHandle& app);

// How the main window left the screen: hidden (its close button, the menu's Hide, its
// accelerator), or minimized by the window manager.
enum class Departure { Hidden, Minimized };

// After the main window left the screen, each time, when nothing on the desktop shows it (no
// tray; for a minimized window, no taskbar either): a notification (or, without a notification
// service, a message) that Brisel keeps running and that opening it again from the desktop's
// applications, or running it, brings the window back (a second launch raises the first copy's
// window). The service is asked off the main thread; one that does not answer in time counts as
// none, and the program's own message says it instead, one such message on screen at a time. Main
// thread only.
void tell_where_the_window_went(shell::AppHandle& app, Departure how);

}  // namespace app_lib::tray::tray_host
