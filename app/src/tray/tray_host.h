// Whether the desktop shows tray icons, and what Brisel says when it does not: closing or hiding
// the main window only hides it, and without a tray nothing on screen would say where it went.
#pragma once

#include "shell/app_handle.h"

namespace app_lib::tray::tray_host {

// Whether a tray shows icons now: a status-notifier host registered on the session bus, or an X
// system tray on the display, as the application's desktop tells (shell/desktop.h; without a
// desktop, none). Main thread only.
bool present(shell::AppHandle& app);

// After the main window was hidden on a desktop without a tray, each time: a notification (or,
// without a notification service, a message) that Brisel keeps running and that starting it
// again brings the window back. Main thread only.
void tell_where_the_window_went(shell::AppHandle& app);

}  // namespace app_lib::tray::tray_host
