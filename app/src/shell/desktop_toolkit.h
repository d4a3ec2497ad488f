// Puts the toolkit's own halves in as the back end's hooks (shell/toolkit_calls.h). A file that
// includes this one reaches every toolkit half, so it compiles alone, out of the batches.
#pragma once

#ifndef BRISEL_DESKTOP_SIDE
#error "shell/desktop_toolkit.h is the desktop side's: a file that includes it belongs to app_desktop, so name it in APP_DESKTOP_FILES in app/CMakeLists.txt"
#endif

namespace app_lib::shell {

// The desktop shell calls it when it starts; a test that drives the toolkit without the shell
// calls it itself.
void install_desktop_toolkit();

}  // namespace app_lib::shell
