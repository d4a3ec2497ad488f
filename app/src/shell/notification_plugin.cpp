#include "shell/notification_plugin.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <functional>
#include <mutex>

#include "platform/desktop_banner.h"

#include "platform/session_bus.h"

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

  bool service_ready() override { return platform::session_bus::service_present(kServiceName).value_or(false); }

 private:
  static constexpr const char* kServiceName = "org.freedesktop.Notifications";

  using ActionHandler = std::function<void(const std::string&)>;

  static void on_action(NotifyNotification*, char* action, gpointer data) { (*static_cast<ActionHandler*>(data))(action ? action : ""); }

  static bool server_offers_actions() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* c = caps; c; c = c->next) found = found || g_strcmp0(static_cast<const char*>(c->data), "actions") == 0;
    g_list_free_full(caps, g_free);
    return found;
  }

  // A notification of a meeting is noted with the id the service gave it, so that an erasure or a
  // deletion of the meeting can close it.
  static void note_meeting(const PluginNotification& n, NotifyNotification* notification) {
    for (const auto& [key, value] : n.extras) {
      if (key != "meetingId") continue;
      gint id = 0;
      g_object_get(notification, "id", &id, nullptr);
      if (id > 0) platform::desktop_banner::note_shown(value, static_cast<std::uint32_t>(id));
    }
  }

  static std::expected<void, std::string> show_once(const PluginNotification& n) {
    if (!notify_is_initted() && !notify_init(kAppName)) return std::unexpected(std::string("the notification library did not start"));
    NotifyNotification* notification = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    if (n.action_type_id) notify_notification_set_hint_string(notification, kActionTypeHint, n.action_type_id->c_str());
    for (const auto& [key, value] : n.extras) notify_notification_set_hint_string(notification, key.c_str(), value.c_str());
    const bool with_actions = !n.actions.empty() && n.on_action && server_offers_actions();
    if (with_actions) {
      for (const auto& [id, label] : n.actions) {
        notify_notification_add_action(notification, id.c_str(), label.c_str(), on_action, new ActionHandler(n.on_action),
                                       [](gpointer p) { delete static_cast<ActionHandler*>(p); });
      }
      // Its buttons work only while it is on screen: it stays until the user closes it, not for
      // the service's few seconds, which are too short to read a write-up's title and choose.
      notify_notification_set_timeout(notification, NOTIFY_EXPIRES_NEVER);
      // The library hears the click only while the notification lives: it goes when the service
      // closes it.
      g_signal_connect(notification, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }), nullptr);
    }
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(notification, &error);
    if (shown) note_meeting(n, notification);
    if (!with_actions || !shown) g_object_unref(notification);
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
