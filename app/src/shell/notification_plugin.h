// The shell's notification plugin as the back end reaches it: registered in the managed state
// (under this type) by the program's start (startup/run.cpp), before the set-up hook runs, so the
// notification bridge finds it there. A program without the desktop side registers none, or one
// of its own.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::shell {

// One notification as the plugin builds it from its defaults.
struct PluginNotification {
  std::string title;
  std::string body;
  std::optional<std::string> action_type_id;
  // Key and value, the value as text.
  std::vector<std::pair<std::string, std::string>> extras;
  // Buttons as action id and label, shown when the service offers buttons; the id "default" is a
  // click on the notification itself.
  std::vector<std::pair<std::string, std::string>> actions;
  // Runs on the main thread with the id of the action the user chose.
  std::function<void(const std::string& action)> on_action;
};

class NotificationPlugin {
 public:
  virtual ~NotificationPlugin() = default;
  // Shows it; the error is the display text of the reason it could not be shown. A service that
  // does not answer within a short bound counts as not showing it. Any thread; the main loop's
  // thread is never kept waiting (see desktop_notification_plugin).
  virtual std::expected<void, std::string> show(const PluginNotification& notification) = 0;
  // "granted", "denied" or "prompt": what the system lets the application do.
  virtual std::string permission_state() = 0;
  // Whether a notification service is there to show them now: a daemon owns its name on the
  // session bus, or the bus starts one on demand.
  virtual bool service_ready() = 0;
};

// The desktop's notification service over D-Bus: title and body as the summary and body; the
// action type id (hint "action-type-id") and every extra (hint under its own key) as text hints;
// the actions when the service has the "actions" capability, the notification then shown until
// the user closes it (no expiry) and kept until the service closes it, so that a later click
// still reaches `on_action`.
// The service is asked on a thread of the plugin's own: `show` waits for its answer at most
// `bound`, after which the notification counts as not shown and is not shown later either (one
// the service shows late is closed again). Asked on the main loop's thread, `show` does not wait
// at all: the notification goes to the service, and the answer is success, unknown.
// Permission is always granted: the desktop has no such gate. Through libnotify, so it is the
// desktop side's (app_desktop).
inline constexpr std::chrono::milliseconds kNotificationAnswerBound{3000};
std::shared_ptr<NotificationPlugin> desktop_notification_plugin(std::chrono::milliseconds bound = kNotificationAnswerBound);

}  // namespace app_lib::shell
