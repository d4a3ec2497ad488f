// Puts the toolkit's own halves in as the back end's hooks (shell/toolkit_calls.h). A file that
// includes this one reaches every toolkit half, so it compiles alone, out of the batches.
#pragma once

namespace app_lib::shell {

// The desktop shell calls it when it starts; a test that drives the toolkit without the shell
// calls it itself.
void install_desktop_toolkit();

}  // namespace app_lib::shell
