/*
 * Reads and writes the stored switch for the tray icon and offers both as ipc commands. A change
 * is checked and saved under the preferences lock, then handed to the desktop code, which shows or
 * hides the icon. Reading goes straight to the store and takes no lock here.
 */
#include "tray/menu_bar_icon.h"

#include <nlohmann/json.hpp>

#include "preferences/app_preferences.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "shell/store.h"
#include "tray/desktop.h"

namespace app_lib::tray {
namespace {

constexpr auto kTarget = "app_lib::tray";
constexpr auto kKey = "menu_bar_icon";

std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(app_preferences::kStoreFile);
}

bool get_menu_bar_icon(shell::AppHandle& app) { return menu_bar_icon_enabled(app); }

}  // namespace

bool menu_bar_icon_enabled(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) return true;
  auto value = (*store)->get(kKey);
  // The type test has to come before get<bool>(), which throws on a JSON value of another type.
  return !(value && value->is_boolean() && !value->get<bool>());
}

std::expected<void, std::string> set_menu_bar_icon(shell::AppHandle& app, bool enabled) {
  {
    // The same lock as the taskbar switch: the two never both go off.
    auto lock = app_preferences::lock_changes();
    if (!enabled && !app_preferences::load_app_preferences(app).show_in_dock) {
      return std::unexpected(std::string("Turn on Show in Dock first, so Brisel stays reachable."));
    }
    auto store = open_store(app);
    if (!store) return std::unexpected(store.error());
    if (auto saved = (*store)->set(kKey, enabled); !saved) return std::unexpected(saved.error());
  }
  // Reached only once the value is saved and the lock released. A failure here is just logged: the
  // caller still gets success, and the stored choice stands.
  if (auto applied = desktop::apply_menu_bar_icon(app, enabled); !applied) {
    brisel_core::log::warn(kTarget, "Tray: failed to set visibility: {}", applied.error());
  }
  return {};
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("set_menu_bar_icon", Mode::Async, Area::Shell, set_menu_bar_icon, "enabled"));
  table.add(ipc::command("get_menu_bar_icon", Mode::Async, Area::Shell, get_menu_bar_icon));
}

}  // namespace app_lib::tray
