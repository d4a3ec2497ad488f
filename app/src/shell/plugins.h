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
Plugins default_plugins(AppHandle& app, std::shared_ptr<Stores> stores);

}  // namespace app_lib::shell
