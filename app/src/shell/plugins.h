// The shell's plugins, in the order they are registered.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "shell/plugin.h"
#include "shell/store.h"

namespace app_lib::shell {

class AppHandle;

// single instance, updater, global shortcut, autostart, notifications, key-value store, file
// dialogs, process control. `stores` backs the key-value store plugin.
// Also the shell's own groups: event, app, path, resources, and the menu and tray groups, which
// have no command the pages call. The window group comes with the desktop shell.
Plugins default_plugins(AppHandle& app, std::shared_ptr<Stores> stores);

// Whether a page asked to restart the application; the process then starts itself again after
// its exit clean-up.
bool restart_requested();

// The program the restart starts: after an update swapped the program's folder, /proc/self/exe
// still names the old program, so the installed one is started by its path. None: this program.
void set_restart_program(std::optional<std::filesystem::path> program);
std::optional<std::filesystem::path> restart_program();

// What holds a restart back: while `busy` answers true (a recording runs, or is being stopped and
// saved) a page's restart waits, so an update never cuts a recording off.
void set_restart_guard(std::function<bool()> busy);

}  // namespace app_lib::shell
