#include "notifications/system.h"

#include "log/log.h"

namespace app_lib::notifications::system {
namespace {
constexpr auto kTarget = "app_lib::notifications::system";
}  // namespace

shell::PluginNotification plugin_notification(const types::Notification& n) {
  shell::PluginNotification out;
  out.title = n.title;
  out.body = n.subtitle ? *n.subtitle + "\n" + n.body : n.body;
  out.action_type_id = n.action_type_id;
  out.extras.assign(n.extra.begin(), n.extra.end());
  return out;
}

std::expected<void, std::string> SystemNotificationHandler::show_notification(types::Notification notification) {
  brisel_core::log::info(kTarget, "Attempting to show a notification");
  // The shell registers its plugin before the set-up hook; a process without a desktop shell (a
  // tool, a test) has none, which is a failure to show rather than a crash.
  auto plugin = app_->state().get<shell::NotificationPlugin>();
  if (!plugin) return std::unexpected(std::string("Failed to show notification: the notification plugin is not available"));
  brisel_core::log::info(kTarget, "Handing the notification to the plugin");
  if (auto shown = plugin->show(plugin_notification(notification)); !shown) {
    brisel_core::log::error(kTarget, "The notification plugin failed to show a notification: {}", shown.error());
    return std::unexpected("Failed to show notification: " + shown.error());
  }
  brisel_core::log::info(kTarget, "Notification shown");
  return {};
}

std::expected<bool, std::string> SystemNotificationHandler::request_permission() {
  brisel_core::log::info(kTarget, "Requesting notification permission");
  brisel_core::log::info(kTarget, "Notification permission state: granted={}", true);
  return true;
}

void SystemNotificationHandler::clear_all_notifications() { brisel_core::log::info(kTarget, "Clearing all notifications"); }

}  // namespace app_lib::notifications::system
