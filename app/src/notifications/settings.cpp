#include "notifications/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "log/log.h"
#include "recording/atomic_file.h"
#include "shell/store.h"

namespace app_lib::notifications::settings {
namespace {

namespace fs = std::filesystem;
constexpr auto kTarget = "app_lib::notifications::settings";

const char* set_variable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

std::expected<fs::path, std::string> settings_file_path() {
  fs::path config;
  if (const char* xdg = set_variable("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else if (const char* home = set_variable("HOME")) {
    config = fs::path(home) / ".config";
  } else {
    return std::unexpected(std::string("Could not find config directory"));
  }
  return config / "brisel" / "notifications.json";
}

std::expected<ConsentManager, std::string> ConsentManager::create(shell::AppHandle& app) {
  auto path = settings_file_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return ConsentManager(app, std::move(*path));
}

std::expected<NotificationSettings, std::string> ConsentManager::load_settings() const {
  std::error_code ec;
  if ([[maybe_unused]] auto status = fs::status(path_, ec); ec) {
    brisel_core::log::info(kTarget, "No notification settings file found, using defaults");
    return NotificationSettings{};
  }
  std::ifstream in(path_, std::ios::binary);
  if (!in.is_open()) return std::unexpected("could not open " + path_.string());
  std::ostringstream text;
  // An empty file leaves the fail bit set here; the parser then says what is wrong with it.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected("could not read " + path_.string());
  auto settings = NotificationSettings::parse(text.str());
  if (!settings) {
    // Kept as found before anything is saved over it: the choices it held are the user's.
    (void)shell::keep_damaged_copy(path_, settings.error());
    return std::unexpected(settings.error());
  }
  brisel_core::log::info(kTarget, "Loaded notification settings from disk");
  return settings;
}

std::expected<void, std::string> ConsentManager::save_settings(const NotificationSettings& settings) const {
  namespace atomic_file = brisel_core::recording::atomic_file;
  if (auto written = atomic_file::write_via(path_, atomic_file::unique_temporary_for(path_), settings.to_pretty_json()); !written) {
    return written;
  }
  brisel_core::log::info(kTarget, "Saved notification settings to disk");
  return {};
}

bool ConsentManager::has_consent() const {
  auto settings = load_settings();
  return settings && settings->consent_given;
}

template <typename Set>
std::expected<void, std::string> ConsentManager::update(Set set) const {
  NotificationSettings settings = load_settings().value_or(NotificationSettings{});
  set(settings);
  return save_settings(settings);
}

std::expected<void, std::string> ConsentManager::set_consent(bool value) const {
  auto saved = update([value](NotificationSettings& s) { s.consent_given = value; });
  if (saved) brisel_core::log::info(kTarget, "Updated notification consent: {}", value);
  return saved;
}

std::expected<void, std::string> ConsentManager::set_system_permission(bool value) const {
  auto saved = update([value](NotificationSettings& s) { s.system_permission_granted = value; });
  if (saved) brisel_core::log::info(kTarget, "Updated system notification permission: {}", value);
  return saved;
}

std::expected<void, std::string> ConsentManager::set_manual_dnd_mode(bool value) const {
  auto saved = update([value](NotificationSettings& s) { s.manual_dnd_mode = value; });
  if (saved) brisel_core::log::info(kTarget, "Set manual DND mode: {}", value);
  return saved;
}

std::expected<NotificationSettings, std::string> ConsentManager::get_settings_with_migration() const {
  NotificationSettings settings = load_settings().value_or(NotificationSettings{});
  if (auto saved = save_settings(settings); !saved) return std::unexpected(saved.error());
  return settings;
}

}  // namespace app_lib::notifications::settings
