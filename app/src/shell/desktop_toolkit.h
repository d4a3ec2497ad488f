// Puts the toolkit's own halves in as the back end's hooks (shell/toolkit_calls.h). A file that
// includes this one reaches every toolkit half, so it compiles alone, out of the batches.
#pragma once

#ifndef BRISEL_DESKTOP_SIDE
#error "shell/desktop_toolkit.h is the desktop side's: a file that includes it belongs to app_desktop, so name it in APP_DESKTOP_FILES in app/CMakeLists.txt"
#endif

#include "shell/toolkit_calls.h"

namespace app_lib::shell {

// The toolkit's halves as hooks.
ToolkitCalls desktop_toolkit_calls();

// The desktop shell calls it when it starts; a test that drives the toolkit without the shell
// holds them in a ToolkitCallsScope of its own.
void install_desktop_toolkit();

}  // namespace app_lib::shell
