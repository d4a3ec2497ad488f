#include "notifications/settings.h"

#include <cstdlib>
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

namespace {

// Why the file gave no record: it is there and could not be read (`unreadable`), or it did not
// parse.
struct NotRead {
  bool unreadable = false;
  std::string why;
  // Whether the user is told of a file that does not read (a damaged one no copy of which could
  // be kept reads; it only takes no save).
  bool tell = true;
};

std::expected<NotificationSettings, NotRead> read_settings(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if ((ec && ec == std::errc::no_such_file_or_directory) || (!ec && !fs::exists(status))) {
    brisel_core::log::info(kTarget, "No notification settings file found, using defaults");
    return NotificationSettings{};
  }
  if (ec) return std::unexpected(NotRead{true, ec.message()});
  // A read that fails part-way is the file not read, never a shorter (damaged) text.
  auto text = shell::read_settings_file(path);
  if (!text) return std::unexpected(NotRead{true, text.error()});
  auto settings = NotificationSettings::parse(*text);
  if (!settings) {
    // Kept as found before anything is saved over it: the choices it held are the user's.
    // Without a copy (a full disk) nothing is saved over its text: the copy is tried again at the next save.
    if (!shell::keep_damaged_copy(path, settings.error()) && !text->empty()) return std::unexpected(NotRead{true, shell::kDamagedNotKept, false});
    return std::unexpected(NotRead{false, settings.error()});
  }
  brisel_core::log::info(kTarget, "Loaded notification settings from disk");
  return *settings;
}

// A file that is there but cannot be read holds the user's choices all the same: nothing is saved
// over it, and the user is told once.
std::string refused(const fs::path& path, const NotRead& failure) {
  if (failure.tell) shell::tell_unreadable(path, failure.why);
  return shell::unreadable_refusal(path, failure.why);
}

// Nothing when a save may go to the file: it reads, and read all through this run. What the run
// holds of a file that did not (the manager's copy, the pages' whole records) was made from the
// defaults.
std::expected<void, std::string> writable(const fs::path& path) {
  auto found = read_settings(path);
  if (!found && found.error().unreadable) return std::unexpected(refused(path, found.error()));
  if (shell::unreadable_this_run(path)) return std::unexpected(shell::unreadable_refusal(path, ""));
  return {};
}

}  // namespace

std::expected<NotificationSettings, std::string> ConsentManager::load_settings() const {
  auto found = read_settings(path_);
  if (!found) {
    // The defaults answer while it cannot be read: no save goes over it meanwhile.
    if (found.error().unreadable && found.error().tell) {
      shell::tell_unreadable(path_, found.error().why);
      return NotificationSettings{};
    }
    return std::unexpected(found.error().why);
  }
  return *found;
}

std::expected<void, std::string> ConsentManager::save_settings(const NotificationSettings& settings) const {
  namespace atomic_file = brisel_core::recording::atomic_file;
  // Every save comes here: a file that is there and cannot be read is never written over.
  if (auto may = writable(path_); !may) return may;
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
  if (auto may = writable(path_); !may) return may;
  auto found = read_settings(path_);
  NotificationSettings settings = found.value_or(NotificationSettings{});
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
  auto found = read_settings(path_);
  // The defaults answer meanwhile, and the file that does not read stays as it is.
  if (!found && found.error().unreadable) {
    (void)refused(path_, found.error());
    return NotificationSettings{};
  }
  NotificationSettings settings = found.value_or(NotificationSettings{});
  // Read again after it could not be: what it holds answers, and is written at a later start.
  if (shell::unreadable_this_run(path_)) return settings;
  if (auto saved = save_settings(settings); !saved) return std::unexpected(saved.error());
  return settings;
}

}  // namespace app_lib::notifications::settings
