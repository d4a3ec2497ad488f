// The window that says why the application cannot start, shown before any page (the pages may be
// what cannot start) and built from the toolkit alone.
#pragma once

#include <functional>

#include "shell/problem_notice.h"

namespace app_lib::shell {

// Builds the window (a GtkWidget*, not yet shown) with "Open the folder" (when the notice names
// one), the notice's `go_on` button (when it has one) and "Quit"; `done` runs once, when the
// window ends however it ends, after `chose_go_on` when that button ended it. Main thread only.
void* make_problem_window(const ProblemNotice& notice, std::function<void()> done, std::function<void()> chose_go_on = nullptr);

// Shows the window and waits until the user quits or closes it, or a quit signal (SIGTERM,
// SIGINT) comes, in a loop of its own; the process's other windows are hidden meanwhile. Main
// thread only, with the toolkit started; the toolkit's desktop answers show_problem_window with it
// (shell/desktop.h). True when the user chose the notice's `go_on` button; false when the window
// was quit, closed or ended by a signal.
bool run_problem_window(const ProblemNotice& notice);

}  // namespace app_lib::shell
