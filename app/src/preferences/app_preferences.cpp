/*
 * Keeps five on/off preferences as one JSON record and the theme as a separate string, both in the
 * same key-value store, and offers commands to read and change them. A setter for one switch
 * loads, changes and saves the record under a shared lock, and touches the HUD, taskbar or
 * detector only after the save has succeeded and the lock is released. Reading falls back to
 * defaults, while a failed save is returned to the caller.
 */
#include "preferences/app_preferences.h"

#include <nlohmann/json.hpp>

#include <array>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "dictation/hud.h"
#include "meeting_detector/detector.h"
#include "shell/store.h"
#include "tray/menu_bar_icon.h"

namespace app_lib::app_preferences {
namespace {

constexpr auto kTarget = "app_lib::app_preferences";
constexpr auto kPreferencesKey = "preferences";
constexpr auto kThemeKey = "theme";

// The order must match fields_of(): names and members are paired by index, and the array form of
// the record uses the same order.
constexpr std::array<const char*, 5> kFields = {"launch_at_startup", "always_show_hud", "show_in_dock", "auto_add_to_dictionary",
                                                "auto_detect_meetings"};

// The pointers lead into `p` and are valid only as long as it is.
std::array<bool*, 5> fields_of(AppPreferences& p) {
  return {&p.launch_at_startup, &p.always_show_hud, &p.show_in_dock, &p.auto_add_to_dictionary, &p.auto_detect_meetings};
}

// Not recursive: a thread that already holds it must not call a function that locks it again. The
// load and save functions do not lock, so they can be called under it.
std::mutex change_mutex;

std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(kStoreFile);
}

// Loads the record, lets `change` set one switch and saves it, all under the change lock.
template <typename Change>
std::expected<void, std::string> change_preferences(shell::AppHandle& app, Change change) {
  // Loading has to happen under the lock as well. If two commands loaded the same record and
  // changed different switches, the later save would undo the earlier one.
  auto lock = lock_changes();
  // If the stored record is missing or does not read, this gives the defaults, and the saved
  // record is those plus the one change.
  AppPreferences prefs = load_app_preferences(app);
  change(prefs);
  return save_app_preferences(app, prefs);
}

AppPreferences get_app_preferences(shell::AppHandle& app) { return load_app_preferences(app); }

// Replaces the whole record without loading it first, and only stores it; the HUD, taskbar and
// detector are left to the commands for single switches.
std::expected<void, std::string> set_app_preferences(shell::AppHandle& app, AppPreferences preferences) {
  auto lock = lock_changes();
  return save_app_preferences(app, preferences);
}

std::expected<void, std::string> set_always_show_hud(shell::AppHandle& app, bool always_show) {
  if (auto saved = change_preferences(app, [&](AppPreferences& p) { p.always_show_hud = always_show; }); !saved) return saved;
  if (always_show) {
    dictation::hud::show_idle(app);
  } else {
    dictation::hud::hide(app);
  }
  // Sent after the save and the HUD call, so listeners hear only of a value that was stored.
  app.emit("always-show-hud-changed", always_show);
  return {};
}

std::expected<void, std::string> set_show_in_dock(shell::AppHandle& app, bool show) {
  {
    // Does not use change_preferences() because the icon check belongs under the same lock as the
    // save: other code that takes lock_changes() cannot run between the two.
    auto lock = lock_changes();
    // Hiding the taskbar entry is refused while the menu bar icon is off, as the user would
    // otherwise have neither; showing it needs no check.
    if (!show && !tray::menu_bar_icon_enabled(app)) {
      return std::unexpected(std::string("Turn on the menu bar icon first, so Brisel stays reachable."));
    }
    AppPreferences prefs = load_app_preferences(app);
    prefs.show_in_dock = show;
    if (auto saved = save_app_preferences(app, prefs); !saved) return saved;
  }
  // A failure here is only logged, so the command still succeeds with the preference stored.
  apply_show_in_dock(app, show);
  return {};
}

std::expected<void, std::string> set_auto_detect_meetings(shell::AppHandle& app, bool enabled) {
  if (auto saved = change_preferences(app, [&](AppPreferences& p) { p.auto_detect_meetings = enabled; }); !saved) return saved;
  // The change lock is already free, so waiting for the detector to end does not hold up other
  // preference changes.
  if (enabled) {
    meeting_detector::start(app);
  } else {
    // Replies only once a running detector has ended.
    meeting_detector::stop(app);
  }
  return {};
}

std::string get_theme_preference(shell::AppHandle& app) { return load_theme_preference(app); }

// An unknown theme is not an error: "blue" is stored, applied and returned as "system", so the
// caller learns the value in effect.
std::expected<std::string, std::string> set_theme_preference(shell::AppHandle& app, std::string theme) {
  const std::string normalised = normalise_theme(theme);
  {
    // The theme has its own key and is written whole, so nothing needs loading first.
    auto lock = lock_changes();
    auto store = open_store(app);
    if (!store) return std::unexpected("Failed to access preferences store: " + store.error());
    if (auto saved = (*store)->set(kThemeKey, normalised); !saved) return std::unexpected("Failed to persist theme: " + saved.error());
  }
  apply_window_theme(app, normalised);
  app.emit("theme-changed", normalised);
  return normalised;
}

}  // namespace

void to_json(nlohmann::json& out, const AppPreferences& prefs) {
  // fields_of() needs a mutable record, hence the copy of the const one.
  AppPreferences copy = prefs;
  const auto fields = fields_of(copy);
  out = nlohmann::json::object();
  for (size_t i = 0; i < kFields.size(); ++i) out[kFields[i]] = *fields[i];
}

// Accepts an object with all five names or an array of exactly five booleans; the first problem
// found ends the read. Unknown object keys are ignored.
std::expected<AppPreferences, std::string> read_app_preferences(const nlohmann::json& value) {
  AppPreferences prefs;
  // These point into `prefs`, so writing through them fills the record that is returned.
  const auto fields = fields_of(prefs);
  if (value.is_object()) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) return std::unexpected("missing field `" + std::string(kFields[i]) + "`");
      if (!it->is_boolean()) return std::unexpected("invalid type for `" + std::string(kFields[i]) + "`: expected a boolean");
      *fields[i] = it->get<bool>();
    }
    return prefs;
  }
  if (value.is_array()) {
    if (value.size() != kFields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct AppPreferences with 5 elements");
    }
    // By position, [true, false, false, false, true] sets launch_at_startup and
    // auto_detect_meetings.
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!value[i].is_boolean()) return std::unexpected("invalid type for element " + std::to_string(i) + ": expected a boolean");
      *fields[i] = value[i].get<bool>();
    }
    return prefs;
  }
  return std::unexpected(std::string("invalid type: expected struct AppPreferences"));
}

// The JSON library expects an exception where read_app_preferences() returns an error; `prefs` is
// assigned only after a full read.
void from_json(const nlohmann::json& in, AppPreferences& prefs) {
  auto read = read_app_preferences(in);
  if (!read) throw nlohmann::json::other_error::create(501, read.error(), &in);
  prefs = *read;
}

// Always gives a usable record. A missing one yields the defaults silently, while an unavailable
// store or a record that does not read is logged too.
AppPreferences load_app_preferences(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) {
    brisel_core::log::warn(kTarget, "AppPreferences: failed to access preferences store: {}, using defaults", store.error());
    return {};
  }
  auto value = (*store)->get(kPreferencesKey);
  if (!value) return {};
  auto prefs = read_app_preferences(*value);
  if (!prefs) {
    (*store)->keep_damaged("the preferences do not read: " + prefs.error());
    brisel_core::log::warn(kTarget, "AppPreferences: failed to deserialize preferences: {}, using defaults", prefs.error());
    return {};
  }
  return *prefs;
}

// Takes no lock itself: a caller that saves a record it loaded must hold lock_changes() from the
// load to the save.
std::expected<void, std::string> save_app_preferences(shell::AppHandle& app, const AppPreferences& prefs) {
  auto store = open_store(app);
  if (!store) return std::unexpected("Failed to access preferences store: " + store.error());
  if (auto saved = (*store)->set(kPreferencesKey, nlohmann::json(prefs)); !saved) {
    return std::unexpected("Failed to persist preferences: " + saved.error());
  }
  return {};
}

// The comparison is exact, so "Dark" also becomes "system".
std::string normalise_theme(std::string_view theme) {
  if (theme == "dark" || theme == "light") return std::string(theme);
  return "system";
}

std::string load_theme_preference(shell::AppHandle& app) {
  auto store = open_store(app);
  if (!store) return "system";
  auto value = (*store)->get(kThemeKey);
  if (!value || !value->is_string()) return "system";
  // Normalised on reading as well, so an unknown value in the store does not reach the window.
  return normalise_theme(value->get_ref<const std::string&>());
}

void apply_show_in_dock(shell::AppHandle& app, bool show) {
  if (auto applied = app.set_taskbar_visible(show); !applied) {
    brisel_core::log::warn(kTarget, "AppPreferences: failed to set activation policy: {}", applied.error());
  }
}

void apply_window_theme(shell::AppHandle& app, const std::string& theme) {
  // Without a main window there is nothing to apply, and the call ends without a warning.
  if (!app.has_window("main")) return;
  if (auto applied = app.set_window_theme("main", theme); !applied) {
    brisel_core::log::warn(kTarget, "AppPreferences: failed to set window theme: {}", applied.error());
  }
}

// The mutex is held as long as the returned lock lives, so keep it in a variable; a discarded
// result unlocks at once.
std::unique_lock<std::mutex> lock_changes() { return std::unique_lock(change_mutex); }

// The names are those of the handler's parameters after `app`; each setter here takes one.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_app_preferences", Mode::Async, Area::Shell, get_app_preferences));
  table.add(ipc::command("set_app_preferences", Mode::Async, Area::Shell, set_app_preferences, "preferences"));
  table.add(ipc::command("set_always_show_hud", Mode::Async, Area::Shell, set_always_show_hud, "always_show"));
  table.add(ipc::command("set_show_in_dock", Mode::Async, Area::Shell, set_show_in_dock, "show"));
  table.add(ipc::command("set_auto_detect_meetings", Mode::Async, Area::Shell, set_auto_detect_meetings, "enabled"));
  table.add(ipc::command("get_theme_preference", Mode::Async, Area::Shell, get_theme_preference));
  table.add(ipc::command("set_theme_preference", Mode::Async, Area::Shell, set_theme_preference, "theme"));
}

}  // namespace app_lib::app_preferences
