// The file the user's notification settings persist in: `notifications.json` in the folder
// `brisel` of the per-user configuration folder. The store keeps no copy: every operation goes to
// the file, and any number of stores may point at it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "settings/notifications.h"
#include "shell/app_handle.h"

namespace app_lib::notifications::settings {

using brisel_core::settings::notifications::NotificationSettings;

// $XDG_CONFIG_HOME/brisel/notifications.json, else ~/.config/brisel/notifications.json; the error
// "Could not find config directory" when neither variable names a folder.
std::expected<std::filesystem::path, std::string> settings_file_path();

class ConsentManager {
 public:
  // Finds the file's place and creates its folder; fails with "Could not find config directory"
  // or the file system's reason.
  static std::expected<ConsentManager, std::string> create(shell::AppHandle& app);

  // The file's record, or the defaults when there is none, or while it is there but cannot be read
  // (the user is told once; no save goes over it). A file that does not parse is a failure,
  // never silently the defaults.
  std::expected<NotificationSettings, std::string> load_settings() const;
  // Replaces the whole file with the record, through a temporary file and a rename.
  std::expected<void, std::string> save_settings(const NotificationSettings& settings) const;
  // consent_given of the file; false when it does not load.
  bool has_consent() const;
  // Read-modify-write of one flag; a file that does not parse is kept beside itself and replaced
  // by the defaults with that flag set. A file that is there but cannot be read is never
  // replaced: the change is refused (and the user told once).
  std::expected<void, std::string> set_consent(bool value) const;
  std::expected<void, std::string> set_system_permission(bool value) const;
  std::expected<void, std::string> set_manual_dnd_mode(bool value) const;
  // The file's settings (the defaults when it does not load), written back so the file holds the
  // current form; a file that cannot be read answers the defaults and is not written.
  std::expected<NotificationSettings, std::string> get_settings_with_migration() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  ConsentManager(shell::AppHandle& app, std::filesystem::path path) : app_(&app), path_(std::move(path)) {}
  template <typename Set>
  std::expected<void, std::string> update(Set set) const;

  shell::AppHandle* app_;
  std::filesystem::path path_;
};

}  // namespace app_lib::notifications::settings
