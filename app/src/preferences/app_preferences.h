// The application's on/off switches and the window theme, kept under "preferences" and "theme" in
// the store file app_preferences.json. Other owners keep their own keys in the same file; every
// writer changes only its key and leaves the others as they are.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <mutex>
#include <string>

#include "shell/app_handle.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::app_preferences {

struct AppPreferences {
  bool launch_at_startup = false;
  bool always_show_hud = true;
  bool show_in_dock = true;
  bool auto_add_to_dictionary = true;
  bool auto_detect_meetings = false;
  bool operator==(const AppPreferences&) const = default;
};

// The five keys in the order above.
void to_json(nlohmann::json& out, const AppPreferences& prefs);
// Strict: all five keys present with booleans (others ignored), or an array of exactly five
// booleans in field order. Throws the JSON library's error otherwise (the dispatcher reports it).
void from_json(const nlohmann::json& in, AppPreferences& prefs);
// The same reading, with the reason when the value is refused.
std::expected<AppPreferences, std::string> read_app_preferences(const nlohmann::json& value);

// The store file all these keys live in.
inline constexpr const char* kStoreFile = "app_preferences.json";

// Never fails: a store that cannot be opened, a missing key or an unreadable value gives the
// defaults (the last two with a warning).
AppPreferences load_app_preferences(shell::AppHandle& app);
// "Failed to access preferences store: {}" or "Failed to persist preferences: {}".
std::expected<void, std::string> save_app_preferences(shell::AppHandle& app, const AppPreferences& prefs);
// "light", "dark" or "system"; never fails.
std::string load_theme_preference(shell::AppHandle& app);
// "dark" and "light" stay; every other text becomes "system".
std::string normalise_theme(std::string_view theme);

// Shows or hides the application in the taskbar (the Dock icon's counterpart); a refusal is logged.
void apply_show_in_dock(shell::AppHandle& app, bool show);
// Themes the main window; without one nothing happens, a refusal is logged.
void apply_window_theme(shell::AppHandle& app, const std::string& theme);

// Held by every read-change-write of the preferences file's switches, so that no change is lost
// and the taskbar entry and the tray icon are never both switched off by two racing requests.
std::unique_lock<std::mutex> lock_changes();

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::app_preferences
