// The switch that shows or hides the tray icon, kept under "menu_bar_icon" in app_preferences.json,
// and the commands that read and change it.
#pragma once

#include <expected>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::tray {

// The stored switch: true unless the key holds false (absent, not a boolean, or a store that
// cannot be opened all count as on).
bool menu_bar_icon_enabled(shell::AppHandle& app);

// Stores the switch and shows or hides the icon at once. Hiding is refused while the taskbar
// entry is switched off, so the application always stays reachable.
std::expected<void, std::string> set_menu_bar_icon(shell::AppHandle& app, bool enabled);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::tray
