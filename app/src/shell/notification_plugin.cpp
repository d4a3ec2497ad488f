#include "shell/notification_plugin.h"

#include <libnotify/notify.h>

#include <mutex>

namespace app_lib::shell {
namespace {

// The application name the desktop shows beside each notification.
constexpr const char* kAppName = "Brisel";
// Hint under which a notification carries its action type id.
constexpr const char* kActionTypeHint = "action-type-id";

class DesktopNotificationPlugin final : public NotificationPlugin {
 public:
  std::expected<void, std::string> show(const PluginNotification& n) override {
    // The library keeps one connection and one application name for the process; the calls are
    // made one at a time.
    std::lock_guard lock(mutex_);
    auto shown = show_once(n);
    if (shown) return shown;
    // The library holds on to the service it reached first: once the desktop's notification
    // daemon has been restarted, every later call would fail. Starting the library afresh finds
    // the service that runs now; a second failure is the answer.
    if (notify_is_initted()) notify_uninit();
    return show_once(n);
  }

  std::string permission_state() override { return "granted"; }

 private:
  static std::expected<void, std::string> show_once(const PluginNotification& n) {
    if (!notify_is_initted() && !notify_init(kAppName)) return std::unexpected(std::string("the notification library did not start"));
    NotifyNotification* notification = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    if (n.action_type_id) notify_notification_set_hint_string(notification, kActionTypeHint, n.action_type_id->c_str());
    for (const auto& [key, value] : n.extras) notify_notification_set_hint_string(notification, key.c_str(), value.c_str());
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    g_object_unref(notification);
    if (!shown) {
      std::string reason = error && error->message ? error->message : "the notification service did not answer";
      if (error) g_error_free(error);
      return std::unexpected(std::move(reason));
    }
    return {};
  }

  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<NotificationPlugin> desktop_notification_plugin() { return std::make_shared<DesktopNotificationPlugin>(); }

}  // namespace app_lib::shell
