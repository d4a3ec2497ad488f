// The shell's plugins, in the order they are registered.
#pragma once

#include <functional>
#include <memory>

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

}  // namespace app_lib::shell
