// The toolkit's desktop (shell/desktop.h): its dialogs, problem window, tray indicator, shortcut
// grabs and clipboard, and the X display's keys and window list. A file that includes this one reaches every toolkit half, so it compiles
// alone, out of the batches.
#pragma once

#ifndef BRISEL_DESKTOP_SIDE
#error "shell/desktop_toolkit.h is the desktop side's: a file that includes it belongs to app_desktop, so name it in APP_DESKTOP_FILES in app/CMakeLists.txt"
#endif

#include <memory>

#include "shell/app_handle.h"
#include "shell/desktop.h"

namespace app_lib::shell {

// The toolkit's desktop for `app`, which outlives it (the desktop shell puts it in `app` once the
// toolkit is started; a test that drives the toolkit without the shell puts it in itself). Its
// calls keep each one's thread rule (shell/desktop.h).
std::shared_ptr<Desktop> make_toolkit_desktop(AppHandle& app);

}  // namespace app_lib::shell
