// The one gate through which the back end raises operating-system notifications: consent, the
// recorded permission, do-not-disturb and the per-kind switches decide, on the manager's own copy
// of the settings, which it keeps in step with the settings file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "notifications/settings.h"
#include "notifications/system.h"
#include "notifications/types.h"
#include "shell/app_handle.h"

namespace app_lib::notifications::manager {

using settings::NotificationSettings;

// The pages' status question.
struct NotificationStats {
  bool consent_given = false;
  bool system_permission_granted = false;
  bool manual_dnd_active = false;
  bool system_dnd_active = false;  // the system's own state is not read here
  bool meeting_reminders_enabled = false;
};
void to_json(nlohmann::json& j, const NotificationStats& stats);

class NotificationManager {
 public:
  // Fails only when the settings store cannot be made; a settings file that cannot be read or
  // rewritten leaves the defaults (no consent, no permission) as the copy.
  static std::expected<std::shared_ptr<NotificationManager>, std::string> create(shell::AppHandle& app);

  // Once per manager: concurrent calls run one after the other and the later ones return at once.
  // Records the permission in the file (not in the copy); fails only when that write fails.
  std::expected<void, std::string> initialize();
  bool is_initialized() const;

  // Runs initialize first when it has not run. A notification held back by the gate is success.
  std::expected<void, std::string> show_notification(types::Notification notification);
  bool should_show_notification(const types::Notification& notification) const;
  bool is_dnd_active() const;

  // Each writes the file first and changes the copy only when that succeeded.
  std::expected<void, std::string> set_consent(bool value);
  std::expected<void, std::string> set_manual_dnd(bool value);
  std::expected<bool, std::string> request_permission();
  // Refuses a reminder above 1440 minutes; otherwise the record replaces file and copy whole.
  std::expected<void, std::string> update_settings(const NotificationSettings& settings);

  NotificationSettings get_settings() const;
  NotificationStats get_stats() const;
  // Straight to the bridge: no gate, no initialisation.
  std::expected<void, std::string> show_test_notification();

  system::SystemNotificationHandler& bridge() { return bridge_; }

 private:
  NotificationManager(shell::AppHandle& app, settings::ConsentManager store, NotificationSettings copy)
      : app_(&app), bridge_(app), store_(std::move(store)), settings_(std::move(copy)) {}

  shell::AppHandle* app_;
  system::SystemNotificationHandler bridge_;
  settings::ConsentManager store_;
  // Held by every file change of this manager from the file's load to its save, so two of them
  // never lose each other's change.
  std::mutex file_mutex_;
  mutable std::shared_mutex settings_mutex_;
  NotificationSettings settings_;
  mutable std::shared_mutex initialized_mutex_;
  bool initialized_ = false;
};

// Registered empty at start; filled when notifications start, never emptied. Users hold `lock`
// shared for one manager call; only the start-up takes it exclusively, to store a manager.
struct NotificationManagerSlot {
  std::shared_mutex lock;
  std::shared_ptr<NotificationManager> manager;
};

}  // namespace app_lib::notifications::manager
