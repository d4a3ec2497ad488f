#include "notifications/system.h"

#include <nlohmann/json.hpp>

#include "context/app_config.h"
#include "log/log.h"
#include "shell/page_moves.h"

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

namespace {

// A meeting's "written up" notification opens that meeting: a click on it or Open shows its page,
// Send its page with the Send menu open, in the main window brought back to the front. The move is
// made within the pages: a recording may be running, and a reload would drop what its page holds.
void add_meeting_actions(shell::AppHandle& app, const types::Notification& n, shell::PluginNotification& out) {
  const auto meeting = n.extra.find("meetingId");
  if (meeting == n.extra.end() || !n.action_type_id || !n.action_type_id->starts_with("outcome-ready")) return;
  out.actions = {{"default", "Open"}, {"open", "Open"}, {"send", "Send"}};
  out.on_action = [&app, id = meeting->second](const std::string& action) {
    const std::string query = action == "send" ? "&send=1" : "";
    app.focus_main_window();
    const std::string script = shell::in_page_move_script(
        "'/meeting-details?id=' + encodeURIComponent(" + nlohmann::json(id).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) +
        ") + " + nlohmann::json(query).dump());
    if (!app.evaluate_script(context::kMainWindow.label, script)) brisel_core::log::warn(kTarget, "The main window is gone: the meeting is not shown");
  };
}

}  // namespace

std::expected<void, std::string> SystemNotificationHandler::show_notification(types::Notification notification) {
  brisel_core::log::info(kTarget, "Attempting to show a notification");
  // The shell registers its plugin before the set-up hook; a process without a desktop shell (a
  // tool, a test) has none, which is a failure to show rather than a crash.
  auto plugin = app_->state().get<shell::NotificationPlugin>();
  if (!plugin) return std::unexpected(std::string("Failed to show notification: the notification plugin is not available"));
  brisel_core::log::info(kTarget, "Handing the notification to the plugin");
  auto shown_notification = plugin_notification(notification);
  add_meeting_actions(*app_, notification, shown_notification);
  if (auto shown = plugin->show(shown_notification); !shown) {
    brisel_core::log::error(kTarget, "The notification plugin failed to show a notification: {}", shown.error());
    return std::unexpected("Failed to show notification: " + shown.error());
  }
  brisel_core::log::info(kTarget, "Notification shown");
  return {};
}

std::expected<bool, std::string> SystemNotificationHandler::request_permission() {
  brisel_core::log::info(kTarget, "Requesting notification permission");
  // The desktop has no permission to give: notifications count as permitted. Whether they can
  // show is another matter, which the pages ask of is_notification_system_ready; a service that
  // starts later shows them from then on, so the answer stays true without one.
  if (auto plugin = app_->state().get<shell::NotificationPlugin>(); plugin && !plugin->service_ready()) {
    brisel_core::log::warn(kTarget, "No notification service runs on this desktop: notifications are permitted but cannot show until one runs");
  }
  brisel_core::log::info(kTarget, "Notification permission state: granted={}", true);
  return true;
}

void SystemNotificationHandler::clear_all_notifications() { brisel_core::log::info(kTarget, "Clearing all notifications"); }

}  // namespace app_lib::notifications::system
