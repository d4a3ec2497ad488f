// The application builder and its event loop.
#pragma once

namespace app_lib {

// Builds the desktop shell (plugins, managed state, handlers, the application context on its own
// thread) and runs the event loop; returns the process exit code when the application quits.
int run(int argc, char** argv);

}  // namespace app_lib
