// The window that says why the application cannot start, shown before any page (the pages may be
// what cannot start) and built from the toolkit alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::shell {

struct ProblemNotice {
  std::string title;                            // the window's title
  std::string headline;                         // what is wrong, in one plain sentence
  std::vector<std::string> lines;               // where the files are, what was kept, what to do
  std::optional<std::filesystem::path> folder;  // offered with "Open the folder" when set
  // The label of a button beside "Quit" that lets the launch go on anyway, when there is one.
  std::optional<std::string> go_on;
};

// The notice as one text: the headline, then each line.
std::string problem_text(const ProblemNotice& notice);

// Builds the window (a GtkWidget*, not yet shown) with "Open the folder" (when the notice names
// one), the notice's `go_on` button (when it has one) and "Quit"; `done` runs once, when the
// window ends however it ends, after `chose_go_on` when that button ended it. Main thread only.
void* make_problem_window(const ProblemNotice& notice, std::function<void()> done, std::function<void()> chose_go_on = nullptr);

// Shows the window and waits until the user quits or closes it, or a quit signal (SIGTERM,
// SIGINT) comes, in a loop of its own; the process's other windows are hidden meanwhile. Main thread only, with the toolkit started.
// Reaches the toolkit through the hook the desktop shell installs (shell/toolkit_calls.h):
// nothing happens before it is installed.
void show_problem_window(const ProblemNotice& notice);
// The toolkit's half of show_problem_window, installed as its hook. True when the user chose the
// notice's `go_on` button; false when the window was quit, closed or ended by a signal.
bool run_problem_window(const ProblemNotice& notice);

}  // namespace app_lib::shell
