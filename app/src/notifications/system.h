// The bridge from a notification record to the shell's notification plugin.
#pragma once

#include <expected>
#include <string>

#include "notifications/types.h"
#include "shell/app_handle.h"
#include "shell/notification_plugin.h"

namespace app_lib::notifications::system {

// What reaches the plugin: title; the body, after the subtitle and a line feed when there is one;
// the action type id; every extra. Id, type, priority, timeout, icon, sound and actions do not.
shell::PluginNotification plugin_notification(const types::Notification& notification);

class SystemNotificationHandler {
 public:
  explicit SystemNotificationHandler(shell::AppHandle& app) : app_(&app) {}

  // Fails with "Failed to show notification: " and the plugin's reason.
  std::expected<void, std::string> show_notification(types::Notification notification);
  // The system is not asked: the plugin's notifications count as permitted, with a warning in the
  // log when no notification service is there to show them.
  std::expected<bool, std::string> request_permission();
  // Withdraws nothing: only logs that it was asked.
  void clear_all_notifications();

 private:
  shell::AppHandle* app_;
};

}  // namespace app_lib::notifications::system
