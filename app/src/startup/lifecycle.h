// How the application reacts to its windows, to run events and to a second launch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop_shell.h"

namespace app_lib::lifecycle {

// Hides the main window however the user sent it away (`how`: its close button, the menu's Hide
// or its accelerator), and tells where it went when no tray shows Brisel. Main thread only.
void hide_main_window(shell::AppHandle& app, std::string_view how);

// Closing "main" hides it (as hide_main_window); minimizing it tells where it went as hiding it
// does; its focus drives the foreground gate, and a return to the front starts one cloud resume
// pass. Other windows' events are left alone.
void on_window_event(shell::AppHandle& app, shell::WindowEvent& event);

// Exit runs the clean-up; opened files go to the import inbox; reopening focuses "main".
void on_run_event(shell::AppHandle& app, const shell::RunEvent& event);

// A second launch brings the running instance's main window forward. The files it names reach the
// running instance as an Opened run event of their own.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace app_lib::lifecycle
